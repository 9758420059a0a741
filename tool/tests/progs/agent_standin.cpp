// Test equipment: the agent service's stand-in for the control tool's tests. It runs as the service
// "TavrinAgent", creates the agent stop event as the agent does, reports running, and stops when
// the event is set (or on a STOP control).
#include <mutex>
#include <thread>

#include "port/service/AgentStop.h"
#include "windows.h"

namespace {

std::mutex g_lock;
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, NO_ERROR, 0, 0, 0};

void report(DWORD state, DWORD accepted) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_status.dwCurrentState == SERVICE_STOPPED) return;
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted = accepted;
    SetServiceStatus(g_handle, &g_status);
}

DWORD handler(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) report(SERVICE_STOPPED, 0);
    return NO_ERROR;
}

void serviceMain(DWORD argc, wchar_t** argv) {
    if (argc < 1) return;
    g_handle = RegisterServiceCtrlHandlerExW(argv[0], handler, nullptr);
    if (!g_handle) return;
    HANDLE stop = tavrin::getAgentStopEvent();
    if (!stop) {
        report(SERVICE_STOPPED, 0);
        return;
    }
    report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    std::thread([stop] {
        WaitForSingleObject(stop, INFINITE);
        report(SERVICE_STOPPED, 0);
    }).detach();
}

} // namespace

int main() {
    wchar_t name[] = L"TavrinAgent";
    SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
