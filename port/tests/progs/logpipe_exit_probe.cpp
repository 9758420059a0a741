// Test helper: runs the agent's log pipeline, logs, and ends without taking the pipeline down.
//   logpipe_exit_probe <lines> <end: return|exit>
// Before main, as the agent's entry does, the log's process-wide slots come first (the clean-up of
// the Log and the pipeline, then the slot of the installed Log's holder) and an object of the
// program's own follows; the exit list destroys that object first, and it logs "destroyed at exit"
// then. "return" returns from main; "exit" calls exit() from another thread.
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "port/logging/InProcessLogger.h"
#include "port/logging/Log.h"

namespace {

const bool g_slotsRegistered = (tavrin::InProcessLogger::registerProcessSlots(), true);
std::unique_ptr<tavrin::InProcessLogger::InstalledLogHolder> g_holder;

struct LogsAtExit {
    ~LogsAtExit() { LOG_INFO(L"destroyed at exit"); }
} g_logsAtExit;

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const int lines = std::atoi(argv[1]);
    const std::string end = argv[2];
    g_holder = tavrin::InProcessLogger::startPipeline();
    for (int i = 0; i < lines; ++i) LOG_INFO(L"line %d", i);
    if (end == "exit") std::thread([] { std::exit(0); }).join();
    return 0;
}
