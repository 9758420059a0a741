// Test equipment: the agent service's stand-in for the control tool's tests. It runs as the service
// "TavrinAgent", creates the agent stop event as the agent does, reports running, and stops when
// the event is set (or on a STOP control).
//
// Its environment (the starting tool's) may change that: AGENT_STANDIN_STOP_MS keeps it stopping
// (SERVICE_STOP_PENDING) for that many milliseconds before it reports stopped, and
// AGENT_STANDIN_FAIL_START=1 makes it stop while it starts, as an agent whose start failed.
#include <cstdlib>
#include <mutex>
#include <string>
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
    const char* failStart = std::getenv("AGENT_STANDIN_FAIL_START");
    if (!stop || (failStart && std::string(failStart) == "1")) {
        report(SERVICE_STOPPED, 0);
        return;
    }
    report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    std::thread([stop] {
        WaitForSingleObject(stop, INFINITE);
        const char* stopMs = std::getenv("AGENT_STANDIN_STOP_MS");
        if (stopMs) {
            report(SERVICE_STOP_PENDING, 0);
            Sleep(static_cast<DWORD>(std::strtoul(stopMs, nullptr, 10)));
        }
        report(SERVICE_STOPPED, 0);
    }).detach();
}

} // namespace

int main() {
    wchar_t name[] = L"TavrinAgent";
    SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
