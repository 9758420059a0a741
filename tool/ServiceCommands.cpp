#include "tool/ServiceCommands.h"

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <tclap/CmdLine.h>

#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"
#include "port/logging/Log.h"
#include "port/strings/Strings.h"
#include "port/sync/Handle.h"
#include "tool/Console.h"
#include "tool/MonitorControl.h"
#include "tool/ServiceHandle.h"
#include "tool/Utilities.h"

#define PLOVIC_LOG(level, ...) LOG_AT(::tavrin::LogLevel::level, "Plovic", __VA_ARGS__)

namespace tavrin::plovic {

namespace {

// Logs the text at the level and writes it to standard output.
void say(LogLevel level, const std::wstring& text) {
    LOG_AT(level, "Plovic", L"%s", text);
    writeOut(text);
}

struct SwitchNames {
    const char* monitor[3];
    const char* agent[3];
    const char* log[3];
    const char* staticEngine[3];
};

ServiceSelection parseSwitches(int argc, char** argv, const SwitchNames& names) {
    TCLAP::CmdLine cmd(kParserMessage, kParserDelimiter, kParserVersion);
    TCLAP::SwitchArg monitor(names.monitor[0], names.monitor[1], names.monitor[2], cmd, false);
    TCLAP::SwitchArg agent(names.agent[0], names.agent[1], names.agent[2], cmd, false);
    TCLAP::SwitchArg log(names.log[0], names.log[1], names.log[2], cmd, false);
    TCLAP::SwitchArg staticEngine(names.staticEngine[0], names.staticEngine[1], names.staticEngine[2], cmd, false);
    cmd.parse(argc, argv);
    return {monitor.getValue(), agent.getValue(), log.getValue(), staticEngine.getValue()};
}

void stopService(const wchar_t* name) {
    ServiceHandle manager = ServiceHandle::openManager();
    ServiceHandle service = ServiceHandle::openService(manager, name, SERVICE_STOP);
    service.stop();
    say(LogLevel::Warn, std::wstring(name) + L" stopped successfully");
}

void startService(const wchar_t* name) {
    ServiceHandle manager = ServiceHandle::openManager();
    ServiceHandle service = ServiceHandle::openService(manager, name, SERVICE_START);
    service.start();
    say(LogLevel::Warn, std::wstring(name) + L" started successfully");
}

// How long load waits for the agent to finish stopping, and then to run (as long as the service
// manager waits for a service to start).
constexpr DWORD kAgentStateWaitMs = 30000;
constexpr DWORD kAgentStatePollMs = 100;

// Queries the service until its state is not `leaving` any more, or the wait is over; the last
// status read.
SERVICE_STATUS waitWhileState(ServiceHandle& service, DWORD leaving, DWORD waitMs) {
    const ULONGLONG end = GetTickCount64() + waitMs;
    SERVICE_STATUS status = service.queryStatus();
    while (status.dwCurrentState == leaving && GetTickCount64() < end) {
        Sleep(kAgentStatePollMs);
        status = service.queryStatus();
    }
    return status;
}

} // namespace

std::wstring serviceStateName(DWORD state) {
    switch (state) {
    case SERVICE_STOPPED: return L"stopped";
    case SERVICE_START_PENDING: return L"starting";
    case SERVICE_STOP_PENDING: return L"stopping";
    case SERVICE_RUNNING: return L"running";
    case SERVICE_CONTINUE_PENDING: return L"resuming";
    case SERVICE_PAUSE_PENDING: return L"pausing";
    case SERVICE_PAUSED: return L"paused";
    default: return L"in state " + std::to_wstring(state);
    }
}

// ---- status ----------------------------------------------------------------------------------------

int AgentMonitorStatus::run(int, char**) {
    try {
        StatusReply reply;
        std::memset(&reply, 0, sizeof reply);
        const bool loaded = queryDriverStatus(&reply);
        writeOut(loaded ? L"TavrinMonitor is loaded" : L"TavrinMonitor is not loaded");
        if (reply.magic == kStatusReplyMagic) {
            writeOut(L"Monitor Build id: " +
                     utf8ToUtf16(std::string(reply.buildId, strnlen(reply.buildId, sizeof reply.buildId))));
        } else if (reply.magic != 0) {
            PLOVIC_LOG(Error, L"Monitor returned wrong magic");
        }
        // A service on its way between stopped and running says so: it is neither loaded nor free
        // to be loaded again.
        const DWORD state = agentState();
        writeOut(state == SERVICE_RUNNING   ? std::wstring(L"TavrinAgent is loaded")
                 : state == SERVICE_STOPPED ? std::wstring(L"TavrinAgent is not loaded")
                                            : L"TavrinAgent is " + serviceStateName(state));
    } catch (const std::exception& e) {
        PLOVIC_LOG(Error, L"Error: %S", e.what());
        writeErr(L"Error: " + utf8ToUtf16(e.what()));
    }
    return 0;
}

// ---- unload ----------------------------------------------------------------------------------------

ServiceSelection ServiceUnload::parse(int argc, char** argv) {
    return parseSwitches(argc, argv,
                         {{"m", "unload_monitor", "Unload TavrinMonitor"},
                          {"a", "unload_agent", "Unload TavrinAgent"},
                          {"l", "unload_log", "Unload LogProcessorService"},
                          {"s", "unload_static", "Unload TavrinStaticEngine"}});
}

int ServiceUnload::execute(const ServiceSelection& selection) {
    // Any step that fails makes the result 1; a later success does not take that back.
    bool failed = false;
    if (selection.monitor) {
        const HRESULT hr = unloadMonitorDriver();
        if (hr == ERROR_FLT_FILTER_NOT_FOUND_HRESULT) {
            // Not loaded: already where the command wants it, as an agent that is not running.
            say(LogLevel::Warn, L"TavrinMonitor is not loaded");
        } else if (FAILED(hr)) {
            say(LogLevel::Warn,
                L"TavrinMonitor was not successfully stopped, HRESULT: 0x" + hex8(static_cast<uint32_t>(hr)));
            failed = true;
        } else {
            say(LogLevel::Warn, L"TavrinMonitor was successfully unloaded");
        }
    }
    if (selection.log) stopService(kLogServiceName);
    if (selection.staticEngine) stopService(kStaticEngineServiceName);
    if (selection.agent) {
        if (!isAgentRunning()) {
            say(LogLevel::Warn, L"TavrinAgent is not running");
        } else {
            say(LogLevel::Warn, L"Unloading TavrinAgent");
            if (signalAgentStop()) {
                say(LogLevel::Warn, L"TavrinAgent was successfully stopped");
            } else {
                PLOVIC_LOG(Error, L"TavrinAgent failed to stop");
                writeErr(L"TavrinAgent failed to stop");
                failed = true;
            }
        }
    }
    return failed ? 1 : 0;
}

int ServiceUnload::run(int argc, char** argv) { return execute(parse(argc, argv)); }

// ---- load ------------------------------------------------------------------------------------------

ServiceSelection ServiceLoad::parse(int argc, char** argv) {
    return parseSwitches(argc, argv,
                         {{"m", "load_monitor", "load TavrinMonitor"},
                          {"a", "load_agent", "load TavrinAgent"},
                          {"l", "load_log", "load LogProcessorService"},
                          {"s", "load_static", "load TavrinStaticEngine"}});
}

int ServiceLoad::execute(const ServiceSelection& selection) {
    int code = 0;
    if (selection.monitor) {
        say(LogLevel::Warn, L"Loading TavrinMonitor");
        const HRESULT hr = loadMonitorDriver();
        if (FAILED(hr)) {
            say(LogLevel::Warn,
                L"Failed to start TavrinMonitor with HRESULT = 0x" + hex8(static_cast<uint32_t>(hr)));
            code = 1;
        }
    }
    if (selection.agent) {
        say(LogLevel::Warn, L"Loading TavrinAgent...");
        ServiceHandle manager = ServiceHandle::openManager();
        ServiceHandle agent =
            ServiceHandle::openService(manager, kAgentServiceName, SERVICE_START | SERVICE_QUERY_STATUS);
        // An agent that is still stopping would count as running for the start, which would then
        // start nothing: it is waited for first.
        DWORD state = waitWhileState(agent, SERVICE_STOP_PENDING, kAgentStateWaitMs).dwCurrentState;
        if (state != SERVICE_STOP_PENDING) {
            agent.start();
            state = waitWhileState(agent, SERVICE_START_PENDING, kAgentStateWaitMs).dwCurrentState;
        }
        if (state == SERVICE_RUNNING) {
            say(LogLevel::Warn, L"TavrinAgent was successfully loaded");
        } else {
            const std::wstring text = L"TavrinAgent was not loaded: its service is " + serviceStateName(state);
            PLOVIC_LOG(Error, L"%s", text);
            writeErr(text);
            code = 1;
        }
    }
    if (selection.log) startService(kLogServiceName);
    if (selection.staticEngine) startService(kStaticEngineServiceName);
    return code;
}

int ServiceLoad::run(int argc, char** argv) { return execute(parse(argc, argv)); }

// ---- reload ----------------------------------------------------------------------------------------

int ServiceReload::run(int argc, char** argv) {
    const ServiceSelection unload = ServiceUnload::parse(argc, argv);
    const ServiceSelection load = ServiceLoad::parse(argc, argv);
    const int code = ServiceUnload::execute(unload);
    if (code != 0) return code;
    return ServiceLoad::execute(load);
}

// ---- kill_agent ------------------------------------------------------------------------------------

int KillAgent::run(int, char**) {
    PLOVIC_LOG(Info, L"Killing TavrinAgent service");
    ServiceHandle manager = ServiceHandle::openManager();
    ServiceHandle agent = ServiceHandle::openService(manager, kAgentServiceName, SERVICE_QUERY_STATUS);
    const SERVICE_STATUS_PROCESS status = agent.queryStatusEx();
    if (status.dwCurrentState != SERVICE_STOPPED) {
        win32::ScopedHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, status.dwProcessId));
        if (!process.get() || !TerminateProcess(process.get(), 1)) THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    }
    return 0;
}

// ---- wait_for_agent_unload -------------------------------------------------------------------------

namespace {

DWORD processOpenAccess() {
    static const DWORD access = [] {
        OSVERSIONINFOW version{};
        version.dwOSVersionInfoSize = sizeof version;
        const bool vistaOrLater = GetVersionExW(&version) && version.dwMajorVersion >= 6;
        return (vistaOrLater ? PROCESS_QUERY_LIMITED_INFORMATION : PROCESS_QUERY_INFORMATION) | SYNCHRONIZE;
    }();
    return access;
}

// The ids of the running processes; the buffer grows until the list fits with room to spare.
std::vector<DWORD> runningProcesses() {
    std::vector<DWORD> ids(1024);
    for (;;) {
        DWORD bytes = 0;
        if (!EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) {
            PLOVIC_LOG(Error, L"Could not query running processes.");
            writeErr(L"Could not query running processes.");
            return {};
        }
        if (bytes < ids.size() * sizeof(DWORD)) {
            ids.resize(bytes / sizeof(DWORD));
            return ids;
        }
        ids.resize(ids.size() * 2);
    }
}

// An open handle of the first process whose image is "Corvane.exe", or null. The process list holds
// this machine's processes only: another machine root's agent on the host is not among them.
HANDLE findAgentProcessByName() {
    for (DWORD id : runningProcesses()) {
        if (id == 0 || id == 4) continue;
        win32::ScopedHandle process(OpenProcess(processOpenAccess(), FALSE, id));
        if (!process.get()) continue;
        std::vector<wchar_t> image(2048);
        const DWORD length = GetProcessImageFileNameW(process.get(), image.data(), static_cast<DWORD>(image.size()));
        if (length == 0) continue;
        std::wstring name(image.data(), length);
        const size_t slash = name.find_last_of(L'\\');
        if (slash != std::wstring::npos) name.erase(0, slash + 1);
        if (equalsIgnoreCaseAscii(name, kAgentImageName)) {
            return process.release();
        }
    }
    return nullptr;
}

// The process of the agent service while the service manager knows one (null when the service is
// stopped); by image name among this machine's processes only when there is no agent service to
// ask. Another program named "Corvane.exe" of this machine is never taken for the agent service's
// process.
HANDLE findAgentProcess() {
    const auto processOf = [](SC_HANDLE service) -> DWORD {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                                  &needed))
            return 0;
        return status.dwCurrentState == SERVICE_STOPPED ? 0 : status.dwProcessId;
    };
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, kAgentServiceName, SERVICE_QUERY_STATUS) : nullptr;
    const ServiceHandle managerHandle(manager), serviceHandle(service);
    if (!service) return findAgentProcessByName();
    const DWORD id = processOf(service);
    if (id == 0) return nullptr;
    win32::ScopedHandle process(OpenProcess(processOpenAccess(), FALSE, id));
    // The id is still the service's after the open: the handle is of its process, not of one that
    // took over the id of a process that had ended.
    if (!process.get() || processOf(service) != id) return nullptr;
    return process.release();
}

} // namespace

int WaitForAgentUnload::run(int, char**) {
    win32::ScopedHandle agent(findAgentProcess());
    if (agent.get()) {
        say(LogLevel::Info, L"Waiting for agent to exit...");
        if (WaitForSingleObject(agent.get(), INFINITE) == WAIT_OBJECT_0) {
            say(LogLevel::Info, L"Success.");
            return 0;
        }
    }
    PLOVIC_LOG(Error, L"Failed.");
    writeErr(L"Failed.");
    return 1;
}

} // namespace tavrin::plovic
