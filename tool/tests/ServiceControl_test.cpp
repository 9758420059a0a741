// Service and driver control against the platform's service manager and the real kernel host:
// the driver loaded, queried and unloaded, the agent (its stand-in) started, asked to stop through
// its event and killed, the outside services started and stopped.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/testsupport/ChildProcess.h"
#include "platform/testsupport/Eventually.h"
#include "protocol/MonitorProtocol.h"
#include "platform/testsupport/Services.h"
#include "port/errors/Win32Error.h"
#include "support/ToolMachine.h"
#include "windows.h"
#include "host/machine.h"

using tooltest::exitStatus;
using tooltest::runTool;

namespace {

bool driverLoaded() {
    HFILTER filter = nullptr;
    const HRESULT hr = FilterCreate(L"TavrinMonitor", &filter);
    if (filter) FilterClose(filter);
    return hr == S_OK;
}

// The build id the loaded driver reports on its port.
std::string driverBuildId() {
    HANDLE port = INVALID_HANDLE_VALUE;
    if (FAILED(FilterConnectCommunicationPort(L"\\TavrinMonitorPort", 0, nullptr, 0, nullptr, &port))) return {};
    uint32_t code = MsgStatus;
    StatusReply reply{};
    DWORD returned = 0;
    const HRESULT hr = FilterSendMessage(port, &code, sizeof code, &reply, sizeof reply, &returned);
    CloseHandle(port);
    return SUCCEEDED(hr) ? std::string(reply.buildId) : std::string();
}

DWORD agentState() {
    testsupport::ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    testsupport::ScHandle agent(OpenServiceW(manager, L"TavrinAgent", SERVICE_QUERY_STATUS));
    SERVICE_STATUS status{};
    return agent.h && QueryServiceStatus(agent, &status) ? status.dwCurrentState : 0;
}

DWORD waitForAgentState(DWORD state) {
    testsupport::ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    testsupport::ScHandle agent(OpenServiceW(manager, L"TavrinAgent", SERVICE_QUERY_STATUS));
    return testsupport::waitForServiceState(agent, state).dwCurrentState;
}


} // namespace

TEST(ServiceControl, DriverLoadsReportsItsBuildAndUnloads) {
    SKIP_UNLESS_ROOT("machine setup, the kernel host and services need root");
    tooltest::ToolMachine machine;
    auto r = runTool({"load", "-m"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Loading TavrinMonitor\n");
    ASSERT_TRUE(driverLoaded());
    const std::string buildId = driverBuildId();
    ASSERT_FALSE(buildId.empty());

    r = runTool({"status"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "TavrinMonitor is loaded\nMonitor Build id: " + buildId + "\nTavrinAgent is not loaded\n");
    EXPECT_EQ(r.err, "");

    // A second load finds the filter loaded.
    r = runTool({"load", "--load_monitor"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Loading TavrinMonitor\nFailed to start TavrinMonitor with HRESULT = 0x80070420\n");

    r = runTool({"unload", "-m"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "TavrinMonitor was successfully unloaded\n");
    EXPECT_FALSE(driverLoaded());
    HANDLE port = INVALID_HANDLE_VALUE;
    EXPECT_EQ(static_cast<uint32_t>(FilterConnectCommunicationPort(L"\\TavrinMonitorPort", 0, nullptr, 0, nullptr, &port)),
              0x80070002u);

    r = runTool({"status"});
    EXPECT_EQ(r.out, "TavrinMonitor is not loaded\nTavrinAgent is not loaded\n");
    // No switch: nothing to do.
    r = runTool({"unload"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
}

TEST(ServiceControl, AgentStopsThroughItsEventWhichAWaitingProcessSees) {
    SKIP_UNLESS_ROOT("machine setup, the kernel host and services need root");
    tooltest::ToolMachine machine;
    auto r = runTool({"load", "-a"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Loading TavrinAgent...\nTavrinAgent was successfully loaded\n");
    ASSERT_EQ(waitForAgentState(SERVICE_RUNNING), SERVICE_RUNNING);
    // Loading a running agent is a success too.
    r = runTool({"load", "--load_agent"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Loading TavrinAgent...\nTavrinAgent was successfully loaded\n");
    EXPECT_EQ(runTool({"status"}).out, "TavrinMonitor is not loaded\nTavrinAgent is loaded\n");

    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\StopCorvaneEvent");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    r = runTool({"unload", "-a"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Unloading TavrinAgent\nTavrinAgent was successfully stopped\n");
    EXPECT_EQ(WaitForSingleObject(event, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(event);
    EXPECT_EQ(waitForAgentState(SERVICE_STOPPED), SERVICE_STOPPED);

    r = runTool({"unload", "-a"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "TavrinAgent is not running\n");
}

// A driver that is not loaded is where unload wants it: no failure, and with the agent's step the
// agent's stop decides.
TEST(ServiceControl, UnloadingADriverThatIsNotLoadedIsNoFailure) {
    SKIP_UNLESS_ROOT("machine setup, the kernel host and services need root");
    tooltest::ToolMachine machine;
    ASSERT_FALSE(driverLoaded());
    auto r = runTool({"unload", "--unload_monitor"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "TavrinMonitor is not loaded\n");
    EXPECT_EQ(r.err, "");

    ASSERT_EQ(runTool({"load", "-a"}).code, 0);
    ASSERT_EQ(waitForAgentState(SERVICE_RUNNING), SERVICE_RUNNING);
    r = runTool({"unload", "-m", "-a"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "TavrinMonitor is not loaded\nUnloading TavrinAgent\nTavrinAgent was successfully stopped\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(waitForAgentState(SERVICE_STOPPED), SERVICE_STOPPED);
}

namespace {

// While it exists, the recording stand-in of the driver refuses to be unloaded.
struct RefusedUnload {
    std::string file;
    explicit RefusedUnload(const tooltest::ToolMachine& machine) : file(machine.path() + "/refuse-unload") {
        std::ofstream(file) << "1";
    }
    ~RefusedUnload() { std::filesystem::remove(file); }
};

void useRecordingMonitor() {
    tooltest::setMachineString(L"SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor", L"ImagePath",
                               platform::toWindowsPath(testsupport::binPath("RecordingMonitor.sys")));
}

} // namespace

// A driver that stays loaded is a failure, which a later step's success does not take back.
TEST(ServiceControl, UnloadFailsWhenTheDriverStaysLoadedEvenIfTheAgentStops) {
    SKIP_UNLESS_ROOT("machine setup, the kernel host and services need root");
    tooltest::ToolMachine machine;
    useRecordingMonitor();
    ASSERT_EQ(runTool({"load", "-m", "-a"}).code, 0);
    ASSERT_TRUE(driverLoaded());
    ASSERT_EQ(waitForAgentState(SERVICE_RUNNING), SERVICE_RUNNING);
    {
        RefusedUnload refused(machine);
        const auto r = runTool({"unload", "-m", "-a"});
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(std::regex_match(r.out, std::regex("TavrinMonitor was not successfully stopped, HRESULT: 0x[0-9a-f]{8}\n"
                                                       "Unloading TavrinAgent\nTavrinAgent was successfully stopped\n")))
            << r.out;
        EXPECT_TRUE(driverLoaded());
        EXPECT_EQ(waitForAgentState(SERVICE_STOPPED), SERVICE_STOPPED);
    }
    const auto r = runTool({"unload", "-m"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "TavrinMonitor was successfully unloaded\n");
    EXPECT_FALSE(driverLoaded());
}

TEST(ServiceControl, ReloadRefusesALineTheLoadWouldRefuseBeforeUnloadingAnything) {
    SKIP_UNLESS_ROOT("machine setup, the kernel host and services need root");
    tooltest::ToolMachine machine;
    ASSERT_EQ(runTool({"load", "-m"}).code, 0);
    ASSERT_TRUE(driverLoaded());

    auto r = runTool({"reload", "--unload_monitor"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("PARSE ERROR"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(driverLoaded());

    r = runTool({"reload", "-m"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "TavrinMonitor was successfully unloaded\nLoading TavrinMonitor\n");
    EXPECT_TRUE(driverLoaded());
    EXPECT_FALSE(driverBuildId().empty());
}

TEST(ServiceControl, KillAgentEndsTheServiceProcess) {
    SKIP_UNLESS_ROOT("machine setup, the kernel host and services need root");
    tooltest::ToolMachine machine;
    ASSERT_EQ(runTool({"load", "-a"}).code, 0);
    ASSERT_EQ(waitForAgentState(SERVICE_RUNNING), SERVICE_RUNNING);
    const auto r = runTool({"kill_agent"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(waitForAgentState(SERVICE_STOPPED), SERVICE_STOPPED);
    EXPECT_EQ(agentState(), SERVICE_STOPPED);
}

TEST(ServiceControl, OutsideServicesStartAndStopByName) {
    SKIP_UNLESS_ROOT("machine setup, the kernel host and services need root");
    tooltest::ToolMachine machine;
    auto r = runTool({"load", "-l", "-s"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "LogProcessorService started successfully\nTavrinStaticEngine started successfully\n");
    r = runTool({"unload", "--unload_log", "--unload_static"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "LogProcessorService stopped successfully\nTavrinStaticEngine stopped successfully\n");
    // Stopping a stopped service is a Windows failure: the remaining steps do not run.
    r = runTool({"unload", "-l", "-a"});
    EXPECT_EQ(r.code, exitStatus(-1));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(win32::Win32Error(ERROR_SERVICE_NOT_ACTIVE, L"Win32 Error").what()) + "\n");
}

// The tool waits for the agent service's own process, whatever its image is called (the
// stand-in's is not Corvane.exe), and never for another program named Corvane.exe, such as the
// agent of another machine root on this host.
TEST(ServiceControl, WaitForAgentUnloadWaitsForTheAgentServicesProcess) {
    SKIP_UNLESS_ROOT("machine setup, the kernel host and services need root");
    tooltest::ToolMachine machine;
    const std::string image = machine.root().driveC() + "/CORVANE.EXE";
    std::filesystem::copy_file("/bin/sleep", image);
    testsupport::ChildProcess other({image, "120"}, {.captureOutput = false});
    ASSERT_TRUE(other.started());

    // The agent service is stopped: there is nothing to wait for.
    auto r = runTool({"wait_for_agent_unload"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Failed.\n");

    ASSERT_EQ(runTool({"load", "-a"}).code, 0);
    testsupport::ChildProcess waiter({testsupport::binPath("Plovic.exe"), "wait_for_agent_unload"});
    ASSERT_TRUE(waiter.waitForLine("Waiting for agent to exit...")) << waiter.readAll(std::chrono::seconds(1));
    EXPECT_FALSE(waiter.wait(std::chrono::milliseconds(300)).has_value());
    ASSERT_EQ(runTool({"unload", "-a"}).code, 0);
    EXPECT_TRUE(waiter.waitForLine("Success."));
    const auto status = waiter.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_FALSE(other.wait(std::chrono::milliseconds(0)).has_value());
}

// Without an agent service to ask, the tool finds the agent by its image name among this
// machine's processes: another machine root's agent on the same host is never waited for.
TEST(ServiceControl, WaitForAgentUnloadFindsAnAgentWithoutServiceByName) {
    SKIP_UNLESS_ROOT("machine setup, the kernel host and services need root");
    testsupport::TestRoot otherMachine;
    tooltest::ToolMachine machine;
    const std::string otherImage = otherMachine.driveC() + "/CORVANE.EXE";
    std::filesystem::copy_file("/bin/sleep", otherImage);
    testsupport::ChildProcess otherAgent({"/usr/bin/env", "PLATFORM_ROOT=" + otherMachine.path(), otherImage, "120"},
                                         {.captureOutput = false});
    ASSERT_TRUE(otherAgent.started());
    ASSERT_TRUE(testsupport::eventually([&] {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/" + std::to_string(otherAgent.pid()) + "/exe", error) == otherImage;
    }));
    tooltest::deleteMachineKey(L"SYSTEM\\CurrentControlSet\\Services\\TavrinAgent");
    auto r = runTool({"wait_for_agent_unload"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Failed.\n");

    const std::string image = machine.root().driveC() + "/CORVANE.EXE";
    std::filesystem::copy_file("/bin/sleep", image);
    testsupport::ChildProcess agent({image, "120"}, {.captureOutput = false});
    ASSERT_TRUE(agent.started());
    testsupport::ChildProcess waiter({testsupport::binPath("Plovic.exe"), "wait_for_agent_unload"});
    ASSERT_TRUE(waiter.waitForLine("Waiting for agent to exit...")) << waiter.readAll(std::chrono::seconds(1));
    EXPECT_FALSE(waiter.wait(std::chrono::milliseconds(0)).has_value());
    agent.signal(SIGKILL);
    EXPECT_TRUE(waiter.waitForLine("Success."));
    const auto status = waiter.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_FALSE(otherAgent.wait(std::chrono::milliseconds(0)).has_value());
}

namespace {

// An environment variable of this process (and so of the tool, and of the services it starts) for
// the life of the object.
struct ScopedEnvironment {
    std::string name;
    ScopedEnvironment(std::string variable, const std::string& value) : name(std::move(variable)) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnvironment() { ::unsetenv(name.c_str()); }
};

DWORD agentProcessId() {
    testsupport::ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    testsupport::ScHandle agent(OpenServiceW(manager, L"TavrinAgent", SERVICE_QUERY_STATUS));
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    return agent.h && QueryServiceStatusEx(agent, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                           sizeof status, &needed)
               ? status.dwProcessId
               : 0;
}

} // namespace

// An agent that is still stopping is neither loaded nor free to be loaded: status says it is
// stopping, and load waits for the stop to end and then starts it anew.
TEST(ServiceControl, LoadWaitsForAnAgentThatIsStillStopping) {
    SKIP_UNLESS_ROOT("machine setup, the kernel host and services need root");
    tooltest::ToolMachine machine;
    ScopedEnvironment slowStop("AGENT_STANDIN_STOP_MS", "3000");
    ASSERT_EQ(runTool({"load", "-a"}).code, 0);
    ASSERT_EQ(waitForAgentState(SERVICE_RUNNING), SERVICE_RUNNING);
    const DWORD first = agentProcessId();
    ASSERT_EQ(runTool({"unload", "-a"}).out, "Unloading TavrinAgent\nTavrinAgent was successfully stopped\n");
    ASSERT_EQ(waitForAgentState(SERVICE_STOP_PENDING), SERVICE_STOP_PENDING);
    EXPECT_EQ(runTool({"status"}).out, "TavrinMonitor is not loaded\nTavrinAgent is stopping\n");

    const auto r = runTool({"load", "-a"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Loading TavrinAgent...\nTavrinAgent was successfully loaded\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(agentState(), SERVICE_RUNNING);
    EXPECT_NE(agentProcessId(), first);
    EXPECT_EQ(runTool({"status"}).out, "TavrinMonitor is not loaded\nTavrinAgent is loaded\n");
}

// An agent whose start ends before it runs is not reported loaded: exit code 1, and the steps
// after it still run.
TEST(ServiceControl, LoadFailsWhenTheAgentDoesNotReachRunning) {
    SKIP_UNLESS_ROOT("machine setup, the kernel host and services need root");
    tooltest::ToolMachine machine;
    ScopedEnvironment failingStart("AGENT_STANDIN_FAIL_START", "1");
    const auto r = runTool({"load", "-a", "-l"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Loading TavrinAgent...\nLogProcessorService started successfully\n");
    EXPECT_EQ(r.err, "TavrinAgent was not loaded: its service is stopped\n");
    EXPECT_EQ(agentState(), SERVICE_STOPPED);
}

TEST(ServiceControl, AnAgentWithoutItsStopEventCannotBeAskedToStop) {
    SKIP_UNLESS_ROOT("machine setup, the kernel host and services need root");
    tooltest::ToolMachine machine;
    // A running agent service that made no stop event: the idle service in its place.
    tooltest::setMachineString(L"SYSTEM\\CurrentControlSet\\Services\\TavrinAgent", L"ImagePath",
                               testsupport::serviceImage("idle_service"));
    ASSERT_EQ(runTool({"load", "-a"}).code, 0);
    ASSERT_EQ(waitForAgentState(SERVICE_RUNNING), SERVICE_RUNNING);
    const auto r = runTool({"unload", "-a"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Unloading TavrinAgent\n");
    EXPECT_EQ(r.err, "TavrinAgent failed to stop\n");
    EXPECT_EQ(agentState(), SERVICE_RUNNING);
}
