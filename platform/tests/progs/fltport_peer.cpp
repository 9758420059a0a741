// A port peer of another account, for the tests of the ports' peer checks.
//   fltport_peer [--as-nobody] connect <port name> <expected HRESULT>   exit 0 when connecting gives it
//   fltport_peer [--as-nobody] serve <port name> <ready file>           serves the port until killed
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "../filtermgr/PortClient.h"
#include "nt/fltports.h"

namespace {

NTSTATUS onConnect(PFLT_PORT, PVOID, PVOID, ULONG, PVOID* cookie) {
    *cookie = nullptr;
    return STATUS_SUCCESS;
}
VOID onDisconnect(PVOID) {}

std::u16string toUtf16(const char* ascii) {
    std::u16string s;
    for (const char* p = ascii; *p; ++p) s += static_cast<char16_t>(*p);
    return s;
}

} // namespace

int main(int argc, char** argv) {
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "--as-nobody") == 0) {
        ++i;
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            std::perror("dropping to nobody");
            return 2;
        }
    }
    if (argc - i != 3) return 2;
    std::string mode = argv[i];
    std::u16string name = toUtf16(argv[i + 1]);
    if (mode == "connect") {
        std::unique_ptr<platform::ports::PortClient> client;
        HRESULT hr = platform::ports::PortClient::connect(name, nullptr, 0, &client);
        HRESULT want = static_cast<HRESULT>(std::strtoul(argv[i + 2], nullptr, 0));
        if (hr != want) std::fprintf(stderr, "connect gave 0x%08x\n", static_cast<unsigned>(hr));
        return hr == want ? 0 : 1;
    }
    if (mode == "serve") {
        UNICODE_STRING us;
        RtlInitUnicodeString(&us, name.c_str());
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        static char filterObject;
        PFLT_PORT port = nullptr;
        NTSTATUS st = FltCreateCommunicationPort(reinterpret_cast<PFLT_FILTER>(&filterObject), &port, &oa, nullptr,
                                                 onConnect, onDisconnect, nullptr, 1);
        if (!NT_SUCCESS(st)) {
            std::fprintf(stderr, "create gave 0x%08x\n", static_cast<unsigned>(st));
            return 1;
        }
        std::ofstream(argv[i + 2]) << "ready";
        for (;;) ::pause();
    }
    return 2;
}
