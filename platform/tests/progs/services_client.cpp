// Test helper, run as a user who is not an administrator:
//   services_client <service name> <control socket path>
// Prints what the service manager answers: "open-start <error>", "query <state>",
// "interrogate <result> <error>", and "raw-stop <answer>" for a STOP sent straight to the
// service's control socket, past the manager's own checks.
//   services_client <service name> <control socket path> silent
// Connects to the control socket, prints "connected" and then sends nothing until it is ended.
//   services_client <service name> - stop
// As an administrator: prints "query <state>", stops the service through the manager ("stop <ok>")
// and prints "stopped" once the manager reports it stopped.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "windows.h"
#include "host/text.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::wstring name = platform::utf8ToWide(argv[1]);
    if (argc > 3 && std::string(argv[3]) == "silent") {
        int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, argv[2], sizeof addr.sun_path - 1);
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
        std::printf("connected\n");
        std::fflush(stdout);
        for (;;) ::pause();
    }
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) {
        std::printf("manager %u\n", GetLastError());
        return 1;
    }
    if (argc > 3 && std::string(argv[3]) == "stop") {
        SC_HANDLE svc = OpenServiceW(scm, name.c_str(), SERVICE_ALL_ACCESS);
        SERVICE_STATUS st{};
        if (!svc || !QueryServiceStatus(svc, &st)) return 1;
        std::printf("query %u\n", st.dwCurrentState);
        std::fflush(stdout);
        std::printf("stop %d\n", ControlService(svc, SERVICE_CONTROL_STOP, &st));
        std::fflush(stdout);
        for (int i = 0; i < 1500 && QueryServiceStatus(svc, &st) && st.dwCurrentState != SERVICE_STOPPED; ++i)
            ::usleep(10000);
        if (st.dwCurrentState == SERVICE_STOPPED) std::printf("stopped\n");
        std::fflush(stdout);
        return 0;
    }
    SC_HANDLE start = OpenServiceW(scm, name.c_str(), SERVICE_START);
    std::printf("open-start %u\n", start ? 0 : GetLastError());
    SC_HANDLE query = OpenServiceW(scm, name.c_str(), SERVICE_QUERY_STATUS | SERVICE_INTERROGATE);
    SERVICE_STATUS st{};
    if (query && QueryServiceStatus(query, &st))
        std::printf("query %u\n", st.dwCurrentState);
    else
        std::printf("query-error %u\n", GetLastError());
    BOOL ok = query ? ControlService(query, SERVICE_CONTROL_INTERROGATE, &st) : FALSE;
    std::printf("interrogate %d %u\n", ok, ok ? 0 : GetLastError());

    int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[2], sizeof addr.sun_path - 1);
    uint32_t request[2] = {SERVICE_CONTROL_STOP, 0}, answer = 0xFFFFFFFF;
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(s, request, sizeof request, 0) == sizeof request && ::recv(s, &answer, sizeof answer, 0) == sizeof answer)
        std::printf("raw-stop %u\n", answer);
    else
        std::printf("raw-stop-unreachable\n");
    std::fflush(stdout);
    return 0;
}
