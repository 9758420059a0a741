// Test helper for the service manager.
//   services_probe dispatcher          calls the dispatcher directly; prints "dispatcher <result> <error>"
//   services_probe service <side>      a service: records its arguments, registrations and controls
//   services_probe share <side>        a dispatcher table without the service's name
//   services_probe noconnect           never connects a dispatcher
//   services_probe exit                ends at once
// <side> is a Linux folder for the records: main.txt, register.txt, controls.txt, dispatcher.txt.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "windows.h"
#include "host/text.h"

namespace {

std::string g_side;
std::mutex g_lock;
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, NO_ERROR, 0, 0, 0};

void append(const std::string& file, const std::string& line) {
    std::ofstream(g_side + "/" + file, std::ios::app) << line << "\n";
}

void report(DWORD state, DWORD accepted) {
    std::lock_guard<std::mutex> g(g_lock);
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted = accepted;
    SetServiceStatus(g_handle, &g_status);
}

DWORD handler(DWORD control, DWORD, LPVOID, LPVOID) {
    append("controls.txt", std::to_string(control));
    switch (control) {
    case SERVICE_CONTROL_STOP:
        report(SERVICE_STOP_PENDING, 0);
        report(SERVICE_STOPPED, 0);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
    case 128: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void serviceMain(DWORD argc, wchar_t** argv) {
    std::string args;
    for (DWORD i = 0; i < argc; ++i) args += (i ? " " : "") + platform::wideToUtf8(argv[i]);
    append("main.txt", args);
    // Whether the process carries its service SID.
    BYTE sid[80];
    DWORD sidSize = sizeof sid, domainSize = 64;
    wchar_t domain[64];
    SID_NAME_USE use;
    BOOL member = FALSE;
    std::wstring account = std::wstring(L"NT SERVICE\\") + argv[0];
    if (LookupAccountNameW(nullptr, account.c_str(), sid, &sidSize, domain, &domainSize, &use))
        CheckTokenMembership(nullptr, sid, &member);
    append("token.txt", std::string("service-sid ") + (member ? "1" : "0"));
    for (const wchar_t* name : {L"NoSuchService", L"OtherProbe"}) {
        SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(name, handler, nullptr);
        append("register.txt", platform::wideToUtf8(name) + " " + (h ? "ok" : std::to_string(GetLastError())));
    }
    g_handle = RegisterServiceCtrlHandlerExW(argv[0], handler, nullptr);
    append("register.txt", std::string("own ") + (g_handle ? "ok" : std::to_string(GetLastError())));
    report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
}

} // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    g_side = argc > 2 ? argv[2] : ".";
    wchar_t name[] = L"ProbeTable";
    SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
    if (mode == "dispatcher") {
        BOOL ok = StartServiceCtrlDispatcherW(table);
        std::printf("dispatcher %d %u\n", ok, GetLastError());
        return 0;
    }
    if (mode == "service" || mode == "share") {
        BOOL ok = StartServiceCtrlDispatcherW(table);
        append("dispatcher.txt", std::to_string(ok) + " " + std::to_string(ok ? 0 : GetLastError()));
        return 0;
    }
    if (mode == "noconnect") std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}
