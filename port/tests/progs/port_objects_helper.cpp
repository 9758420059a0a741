// Helper process of the shared-memory and object-security tests.
//   port_objects_helper map <name> <byte>      maps the 404-byte block, prints "created|opened <first byte>", writes byte
//   port_objects_helper service-sid            prints getProcessServiceSid or "error <text>"
//   port_objects_helper hold-event <name>      creates the event with default security, prints "ready", waits to be killed
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "port/security/ObjectSecurityManager.h"
#include "port/sync/SharedMemory.h"
#include "port/strings/Strings.h"
#include "host/text.h"

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    std::string cmd = argv[1];
    try {
        if (cmd == "map" && argc == 4) {
            tavrin::SharedMemory memory;
            memory.create(platform::utf8ToWide(argv[2]), 404, nullptr);
            auto view = memory.map(tavrin::SharedMemory::ReadWrite);
            auto* bytes = static_cast<unsigned char*>(view.get());
            std::printf("%s %d\n", memory.created() ? "created" : "opened", bytes[0]);
            bytes[0] = static_cast<unsigned char>(std::atoi(argv[3]));
            return 0;
        }
        if (cmd == "service-sid") {
            std::printf("%s\n", platform::wideToUtf8(tavrin::ObjectSecurityManager::getProcessServiceSid().toString()).c_str());
            return 0;
        }
        if (cmd == "hold-event" && argc == 3) {
            HANDLE h = CreateEventW(nullptr, FALSE, FALSE, platform::utf8ToWide(argv[2]).c_str());
            if (!h) return static_cast<int>(GetLastError());
            std::printf("ready\n");
            std::fflush(stdout);
            for (;;) ::pause();
        }
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
        return 1;
    }
    return 100;
}
