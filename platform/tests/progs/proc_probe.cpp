// Helper of the processes tests that runs as another user: tries to open a process or its main
// thread with an access mask and exits with 0 when that works, else with the Win32 error.
//   proc_probe open PID ACCESS | proc_probe openthread TID ACCESS
#include <cstdlib>
#include <string>

#include "windows.h"

int main(int argc, char** argv) {
    if (argc < 4) return 100;
    std::string mode = argv[1];
    DWORD id = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
    DWORD access = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
    HANDLE h = mode == "open" ? OpenProcess(access, FALSE, id) : OpenThread(access, FALSE, id);
    if (!h) return static_cast<int>(GetLastError());
    CloseHandle(h);
    return 0;
}
