// A port peer for the tests of the ports' peer checks (the tests run it as another account).
//   fltport_peer connect <port name>   prints the HRESULT of connecting ("0x80070005")
//   fltport_peer connect-on-signal <port name>
//                                      prints "ready", connects when SIGUSR1 comes, then as connect
//   fltport_peer serve <port name>     serves the port, prints "serving", runs until killed
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "filtermgr/PortClient.h"
#include "nt/fltports.h"

namespace {

NTSTATUS onConnect(PFLT_PORT, PVOID, PVOID, ULONG, PVOID* cookie) {
    *cookie = nullptr;
    return STATUS_SUCCESS;
}
VOID onDisconnect(PVOID) {}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::string mode = argv[1];
    std::u16string name;
    for (const char* p = argv[2]; *p; ++p) name += static_cast<char16_t>(*p);
    if (mode == "connect-on-signal") {
        // Blocked before "ready": a signal sent after that line waits for sigwait.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        std::printf("ready\n");
        std::fflush(stdout);
        int sig = 0;
        if (sigwait(&set, &sig) != 0) return 1;
        mode = "connect";
    }
    if (mode == "connect") {
        std::unique_ptr<platform::ports::PortClient> client;
        HRESULT hr = platform::ports::PortClient::connect(name, nullptr, 0, &client);
        std::printf("0x%08x\n", static_cast<unsigned>(hr));
        return 0;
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
        std::printf(NT_SUCCESS(st) ? "serving\n" : "failed 0x%08x\n", static_cast<unsigned>(st));
        std::fflush(stdout);
        if (!NT_SUCCESS(st)) return 1;
        for (;;) ::pause();
    }
    return 2;
}
