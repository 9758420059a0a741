// IsDebuggerPresent and DebugBreak.
#include <signal.h>

#include <fstream>
#include <string>

#include "windows.h"

// Scans /proc/self/status for its TracerPid line: a nonzero tracer id means a tracer is attached;
// no such line, or no readable file, gives FALSE.
BOOL IsDebuggerPresent() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("TracerPid:", 0) != 0) continue;
        const size_t digit = line.find_first_of("0123456789");
        return digit != std::string::npos && std::stoul(line.substr(digit)) != 0 ? TRUE : FALSE;
    }
    return FALSE;
}

void DebugBreak() { ::raise(SIGTRAP); }
