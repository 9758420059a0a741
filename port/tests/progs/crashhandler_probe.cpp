// Test helper: installs the crash handler on a dump folder and crashes.
//   crashhandler_probe <dump folder (Windows path)> <mode> [report timeout ms]
// Modes: crash (with a Log that shows each line), nolog (no Log installed), unwritable (the folder
// is removed before the crash), crashInLog (the crash happens inside a log call, while the Log's
// sink holds its lock: the handler's own log line can never be written), crashInProcessor (the
// agent's log pipeline runs, and the crash happens inside the log processor while it holds its
// lock), pipeline (the agent's log pipeline runs and takes a few INFO lines before the crash).
// Prints "armed", then one line per log line: "<LEVEL> <text>".
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "port/service/CrashHandler.h"
#include "port/documents/FormatConstants.h"
#include "port/logging/InProcessLogger.h"
#include "port/logging/Log.h"
#include "port/testsupport/LogCapture.h"
#include "host/machine.h"
#include "host/text.h"

namespace {

std::mutex g_sinkLock;

__attribute__((noinline, no_sanitize("undefined", "address"))) void nullStore() {
    volatile int* volatile p = nullptr;
    *p = 1;
}

void show(const testsupport::LogLine& line) {
    std::lock_guard<std::mutex> g(g_sinkLock);
    std::printf("%s %s\n", platform::wideToUtf8(line.levelName).c_str(), platform::wideToUtf8(line.text).c_str());
    std::fflush(stdout);
    if (line.text == L"boom") nullStore(); // crashes while holding the sink's lock
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::wstring folder = platform::utf8ToWide(argv[1]);
    std::string mode = argv[2];
    uint32_t timeout = argc > 3 ? static_cast<uint32_t>(std::stoul(argv[3])) : tavrin::CrashHandler::kReportTimeoutMs;
    struct rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    std::unique_ptr<testsupport::LogCapture> log;
    if (mode != "nolog" && mode != "crashInProcessor" && mode != "pipeline") log = std::make_unique<testsupport::LogCapture>(show);
    tavrin::CrashHandler handler(folder, 10, timeout);
    std::unique_ptr<tavrin::InProcessLogger::InstalledLogHolder> pipeline;
    if (mode == "crashInProcessor" || mode == "pipeline") pipeline = tavrin::InProcessLogger::startPipeline();
    std::printf("armed\n");
    std::fflush(stdout);
    if (mode == "unwritable") {
        auto linux = platform::toLinuxPath(folder);
        if (linux) ::rmdir(linux->c_str());
    }
    if (mode == "crashInLog") LOG_INFO(L"boom");
    if (mode == "pipeline")
        for (int i = 0; i < 5; ++i) LOG_INFO(L"before the crash %d", i);
    if (mode == "crashInProcessor") {
        // A record whose data cannot be read: the writer faults while the processor's lock is held.
        EVENT_RECORD bogus{};
        bogus.EventHeader.ProviderId = tavrin::format::kLogProviderGuid;
        bogus.UserData = reinterpret_cast<void*>(16);
        bogus.UserDataLength = 256;
        etw::EtwEventRecord record{&bogus, {}};
        tavrin::InProcessLogger::pipeline()->service()->onEvent(record);
    }
    nullStore();
    return 0;
}
