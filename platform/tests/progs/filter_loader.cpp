// Test helper: loads or unloads a minifilter as any program of the machine would, and prints the
// HRESULT ("0x%08X").
//
//   filter_loader load|unload <filter name>
#include <cstdio>
#include <string>

#include "win/fltload.h"
#include "win/text.h"
#include "host/text.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: filter_loader load|unload <filter name>\n");
        return 2;
    }
    const std::string what = argv[1];
    const std::wstring name = platform::utf8ToWide(argv[2]);
    HRESULT hr;
    if (what == "load") hr = FilterLoad(name.c_str());
    else if (what == "unload") hr = FilterUnload(name.c_str());
    else return 2;
    std::printf("0x%08X\n", static_cast<unsigned>(hr));
    return 0;
}
