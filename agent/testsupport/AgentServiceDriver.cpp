/*
 * Drives the agent through the service-control API. serveAgent writes the server's address into
 * the user configuration and sets a one-second keep-alive. start opens the manager and service
 * handles on first use and waits for the running state; stop, expectStopped and waitStopped send
 * the stop control and wait for the stopped state. stopLeftRunning, run from the destructor, does
 * nothing unless both handles exist, and falls back to SIGKILL of the reported process when a stop
 * request does not take. Failures are reported as non-fatal test failures, and the caller gets 0
 * or an empty status.
 */
#include "agent/testsupport/AgentServiceDriver.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cpprest/json.h>

#include "config/UserConfig.h"
#include "port/strings/Strings.h"

namespace testsupport {

void serveAgent(mgmtserver::MgmtServer& server) {
    // The server hands this configuration to the agent, giving a one-second keep-alive interval.
    server.setConfiguration(web::json::value::parse(R"({"keepAliveInterval":1})"));
    tavrin::Structs::UserConfig user;
    user.mgmtServer = utf8ToUtf16(server.url());
    // Saving the user configuration is what makes the agent, once started, talk to this server's
    // address.
    user.save();
}

pid_t AgentServiceDriver::start() {
    // The handle is created once and reused by later starts and by stop.
    if (!manager_) manager_ = std::make_unique<ScHandle>(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager_->h) {
        ADD_FAILURE() << "OpenSCManager: " << GetLastError();
        return 0;
    }
    if (!service_) service_ = std::make_unique<ScHandle>(OpenServiceW(manager_->h, L"TavrinAgent", SERVICE_ALL_ACCESS));
    if (!service_->h) {
        ADD_FAILURE() << "OpenService TavrinAgent: " << GetLastError();
        return 0;
    }
    if (!StartServiceW(service_->h, 0, nullptr)) {
        ADD_FAILURE() << "StartService TavrinAgent: " << GetLastError();
        return 0;
    }
    // The returned status carries the agent's process id, which is only meaningful when the state
    // is SERVICE_RUNNING.
    const SERVICE_STATUS_PROCESS status = waitForServiceState(service_->h, SERVICE_RUNNING);
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING)) << machine_.agentLog();
    return status.dwCurrentState == SERVICE_RUNNING ? static_cast<pid_t>(status.dwProcessId) : 0;
}

void AgentServiceDriver::stop() {
    ASSERT_TRUE(service_ && service_->h) << "the agent's service was never started";
    SERVICE_STATUS status{};
    // ASSERT_TRUE returns from stop on failure, so expectStopped is not run when the stop control
    // was refused.
    ASSERT_TRUE(ControlService(service_->h, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    expectStopped();
}

void AgentServiceDriver::expectStopped() {
    const SERVICE_STATUS_PROCESS status = waitStopped();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << machine_.agentLog();
    // A stopped service with a nonzero Win32 exit code still fails here, so an agent that stops
    // with an error is caught.
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
}

SERVICE_STATUS_PROCESS AgentServiceDriver::waitStopped() {
    if (!service_ || !service_->h) {
        ADD_FAILURE() << "the agent's service was never started";
        // An empty status has a current state of 0, which is never SERVICE_STOPPED, so
        // expectStopped fails on it too.
        return {};
    }
    return waitForServiceState(service_->h, SERVICE_STOPPED);
}

void AgentServiceDriver::stopLeftRunning() {
    if (!manager_ || !service_ || !service_->h) return;
    // A zero time-out only reads the current status, letting an already stopped service return
    // without sending a control.
    SERVICE_STATUS_PROCESS status = waitForServiceState(service_->h, SERVICE_STOPPED, std::chrono::milliseconds(0));
    if (status.dwCurrentState == SERVICE_STOPPED) return;
    SERVICE_STATUS plain{};
    ControlService(service_->h, SERVICE_CONTROL_STOP, &plain);
    status = waitForServiceState(service_->h, SERVICE_STOPPED);
    // The kill is sent only when a stopped state never came and the manager still reports a
    // process id; an id of 0 means there is no process to end.
    if (status.dwCurrentState != SERVICE_STOPPED && status.dwProcessId != 0)
        ::kill(static_cast<pid_t>(status.dwProcessId), SIGKILL);
}

} // namespace testsupport
