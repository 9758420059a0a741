/*
 * Runs the driver's load and unload with a temporary privilege change, and queries or signals the
 * agent service. withLoadDriverPrivilege takes the thread token, or the process token when the
 * thread has none. It then enables SeLoadDriverPrivilege, makes the filter call and puts back the
 * earlier privilege state. The agent functions open the service manager or the stop event afresh
 * on each call.
 */
#include "tool/MonitorControl.h"

#include "port/logging/Log.h"
#include "port/sync/Handle.h"
#include "tool/ServiceHandle.h"

namespace tavrin::plovic {

namespace {

// Runs the filter call with the load-driver privilege enabled, restoring the previous state after.
HRESULT withLoadDriverPrivilege(HRESULT (*filterCall)(const wchar_t*)) {
    win32::ScopedHandle token;
    // A thread that is not impersonating has no token and fails with ERROR_NO_TOKEN; only that
    // failure falls back to the process token.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, token.receive())) {
        if (GetLastError() != ERROR_NO_TOKEN ||
            !OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.receive()))
            return HRESULT_FROM_WIN32(GetLastError());
    }
    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!LookupPrivilegeValueW(nullptr, L"SeLoadDriverPrivilege", &wanted.Privileges[0].Luid))
        return HRESULT_FROM_WIN32(GetLastError());
    TOKEN_PRIVILEGES previous{};
    DWORD previousSize = 0;
    if (!AdjustTokenPrivileges(token.get(), FALSE, &wanted, sizeof previous, &previous, &previousSize))
        return HRESULT_FROM_WIN32(GetLastError());
    // AdjustTokenPrivileges succeeds even when the token lacks the privilege and reports that only
    // through GetLastError, so this check is what catches a caller without it.
    if (GetLastError() == ERROR_NOT_ALL_ASSIGNED) return HRESULT_FROM_WIN32(ERROR_NOT_ALL_ASSIGNED);

    const HRESULT result = filterCall(kMonitorFilterName);

    // A failed restore is only logged; the filter call's result is still returned.
    if (!AdjustTokenPrivileges(token.get(), FALSE, &previous, 0, nullptr, nullptr) ||
        GetLastError() == ERROR_NOT_ALL_ASSIGNED)
        LOG_AT(LogLevel::Warn, "Utilities", L"Error 0x%08x restoring previous privilege state.", GetLastError());
    return result;
}

} // namespace

HRESULT loadMonitorDriver() { return withLoadDriverPrivilege(&FilterLoad); }
HRESULT unloadMonitorDriver() { return withLoadDriverPrivilege(&FilterUnload); }

DWORD agentState() {
    ServiceHandle manager = ServiceHandle::openManager();
    ServiceHandle agent = ServiceHandle::openService(manager, kAgentServiceName, SERVICE_QUERY_STATUS);
    return agent.queryStatus().dwCurrentState;
}

bool isAgentRunning() { return agentState() == SERVICE_RUNNING; }

bool signalAgentStop() {
    win32::ScopedHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, kAgentStopEventName));
    if (!event.get()) {
        LOG_AT(LogLevel::Error, "AgentStop", L"Can't open stop event %d", GetLastError());
        return false;
    }
    LOG_AT(LogLevel::Info, "AgentStop", L"AgentShutDown: Signaling AGENT_STOP_EVENT");
    if (!SetEvent(event.get())) {
        LOG_AT(LogLevel::Error, "AgentStop", L"Can't signal stop event %d", GetLastError());
        return false;
    }
    return true;
}

} // namespace tavrin::plovic
