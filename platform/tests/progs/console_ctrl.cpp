// Test helper: registers console control handlers and reports every call on standard output.
//   console_ctrl <handled|unhandled|ignore|two>
// handled: one handler answering TRUE; unhandled: one answering FALSE; ignore: a TRUE handler and
// Ctrl-C ignored; two: "older" answers TRUE, "newer" (added later) answers FALSE.
// Prints "ready <main thread id>" once set up, then "<name> <event> <thread id>" per call.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "windows.h"

namespace {
long tid() { return syscall(SYS_gettid); }

void report(const char* name, DWORD event) {
    std::printf("%s %u %ld\n", name, event, tid());
    std::fflush(stdout);
}

BOOL handled(DWORD event) {
    report("handler", event);
    return TRUE;
}
BOOL unhandled(DWORD event) {
    report("handler", event);
    return FALSE;
}
BOOL older(DWORD event) {
    report("older", event);
    return TRUE;
}
BOOL newer(DWORD event) {
    report("newer", event);
    return FALSE;
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string mode = argv[1];
    bool ok = true;
    if (mode == "handled") ok = SetConsoleCtrlHandler(handled, TRUE);
    if (mode == "unhandled") ok = SetConsoleCtrlHandler(unhandled, TRUE);
    if (mode == "ignore") ok = SetConsoleCtrlHandler(handled, TRUE) && SetConsoleCtrlHandler(nullptr, TRUE);
    if (mode == "two") ok = SetConsoleCtrlHandler(older, TRUE) && SetConsoleCtrlHandler(newer, TRUE);
    if (!ok) return 3;
    std::printf("ready %ld\n", tid());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}
