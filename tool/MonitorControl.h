// Driver and agent control shared by the service commands: loading and unloading the driver with
// the load-driver privilege, the agent-running test and the agent's stop event.
#pragma once

#include <string>

#include "windows.h"

namespace tavrin::plovic {

inline constexpr const wchar_t* kMonitorFilterName = L"TavrinMonitor";
inline constexpr const wchar_t* kAgentServiceName = L"TavrinAgent";
inline constexpr const wchar_t* kLogServiceName = L"LogProcessorService";
inline constexpr const wchar_t* kStaticEngineServiceName = L"TavrinStaticEngine";
inline constexpr const wchar_t* kAgentStopEventName = L"Global\\StopCorvaneEvent";
inline constexpr const wchar_t* kAgentImageName = L"Corvane.exe";

// FilterLoad / FilterUnload of "TavrinMonitor" with SeLoadDriverPrivilege enabled for the call;
// the HRESULT of the filter call, or of the token step that kept it from being made.
HRESULT loadMonitorDriver();
HRESULT unloadMonitorDriver();

// The current state of the service "TavrinAgent" (SERVICE_RUNNING, ...); throws when it cannot be
// queried.
DWORD agentState();
// Whether the service "TavrinAgent" is running; throws when it cannot be queried.
bool isAgentRunning();

// Sets "Global\StopCorvaneEvent"; false (logged) when it cannot be opened or set. Does not wait.
bool signalAgentStop();

} // namespace tavrin::plovic
