#include "support/FuzzMachine.h"

#include <filesystem>
#include <fstream>

#include "config/testsupport/ConfigRoot.h"

namespace fuzzsupport {

namespace {

testsupport::ConfigRoot& machine() {
    // Destroyed at exit (libFuzzer ends a bounded run with exit), which removes the root.
    static testsupport::ConfigRoot root;
    return root;
}

} // namespace

void prepareMachine() { machine(); }

const std::string& driveC() {
    static const std::string folder = machine().root().driveC();
    return folder;
}

bool writeDriveC(const std::string& relative, const void* data, size_t size) {
    const std::filesystem::path path = driveC() + "/" + relative;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out.flush());
}

} // namespace fuzzsupport
