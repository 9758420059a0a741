// Test helper: writes machine settings from another process.
//
//   settings_writer <prefix> <count>
//       writes [written] <prefix><i> = <i> for i < count, one writeSetting each; exit 0 when all succeeded
#include <cstdio>
#include <cstdlib>
#include <string>
#include "host/machine.h"


int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: settings_writer <prefix> <count>\n");
        return 2;
    }
    const std::string prefix = argv[1];
    const int count = std::atoi(argv[2]);
    for (int i = 0; i < count; ++i)
        if (!platform::writeSetting("written", prefix + std::to_string(i), std::to_string(i))) return 1;
    return 0;
}
