// The idle service: a program that only answers the service manager. Machine setup registers it
// for the product's services that lie outside this system ("LogProcessorService",
// "TavrinStaticEngine"), so that they can be started, stopped and queried.
#include <cstdio>
#include <mutex>

#include "windows.h"

namespace {

std::mutex g_lock;
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, NO_ERROR, 0, 0, 0};

void report(DWORD state, DWORD accepted) {
    std::lock_guard<std::mutex> g(g_lock);
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted = accepted;
    SetServiceStatus(g_handle, &g_status);
}

DWORD handler(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        report(SERVICE_STOP_PENDING, 0);
        report(SERVICE_STOPPED, 0);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void serviceMain(DWORD argc, wchar_t** argv) {
    if (argc < 1) return;
    g_handle = RegisterServiceCtrlHandlerExW(argv[0], handler, nullptr);
    if (!g_handle) return;
    report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
}

} // namespace

int main() {
    wchar_t name[] = L"IdleService";
    SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        std::fprintf(stderr, "idle_service: runs only as a service (error %u)\n", GetLastError());
        return 1;
    }
    return 0;
}
