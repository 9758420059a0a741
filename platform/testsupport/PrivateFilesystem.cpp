#include "platform/testsupport/PrivateFilesystem.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>

namespace testsupport {

namespace {

// The calling thread leaves the machine's mount namespace once; mounts made afterwards stay in
// its own copy.
bool ownMountNamespace() {
    static thread_local const bool made =
        unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return made;
}

} // namespace

PrivateFilesystem::PrivateFilesystem(const std::string& mountPoint, const std::string& size) : path_(mountPoint) {
    std::error_code ignored;
    std::filesystem::create_directories(path_, ignored);
    if (!ownMountNamespace() || mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) != 0)
        throw std::runtime_error("no filesystem of the test's own at " + path_ + ": " + strerror(errno));
}

PrivateFilesystem::~PrivateFilesystem() { umount2(path_.c_str(), MNT_DETACH); }

} // namespace testsupport
