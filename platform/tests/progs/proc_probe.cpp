// Helper of the processes tests that runs as another user: tries to open a process or its main
// thread with an access mask and exits with 0 when that works, else with the Win32 error.
//   proc_probe open PID ACCESS | proc_probe openthread TID ACCESS
//   proc_probe image PID: opens the file the process runs (0 when it could, 5 when access to the
//   file was denied, 1 for any other failure, 99 when the process could not be opened)
#include <cstdlib>
#include <string>

#include "windows.h"

int main(int argc, char** argv) {
    if (argc < 3) return 100;
    std::string mode = argv[1];
    if (mode == "image") {
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
        if (!process) return 99;
        HANDLE image = nullptr;
        const NTSTATUS status = NtQueryInformationProcess(process, ProcessImageFileHandle, &image, sizeof image, nullptr);
        CloseHandle(process);
        if (status == STATUS_ACCESS_DENIED) return 5;
        if (status != STATUS_SUCCESS) return 1;
        CloseHandle(image);
        return 0;
    }
    if (argc < 4) return 100;
    DWORD id = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
    DWORD access = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
    HANDLE h = mode == "open" ? OpenProcess(access, FALSE, id) : OpenThread(access, FALSE, id);
    if (!h) return static_cast<int>(GetLastError());
    CloseHandle(h);
    return 0;
}
