// Test helper: holds a file open in another process.
//   files_holder <windows path> <access> <share>    (numbers, 0x... allowed)
// Opens the file with OPEN_EXISTING, prints "open" (or "error <code>") and a line feed, then keeps
// the handle until it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "windows.h"
#include "host/text.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: files_holder <path> <access> <share>\n");
        return 2;
    }
    std::wstring path = platform::utf8ToWide(argv[1]);
    DWORD access = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 0));
    DWORD share = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 0));
    HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::printf("error %u\n", GetLastError());
        std::fflush(stdout);
        return 1;
    }
    std::printf("open\n");
    std::fflush(stdout);
    for (;;) ::pause();
}
