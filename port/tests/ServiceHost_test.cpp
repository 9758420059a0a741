/*
 * Runs the servicehost_probe program as real services under the service manager, and as a plain
 * console process, to check what ServiceHost reports and when it calls start and stop. The
 * HostedService fixture needs root: it opens the manager, registers and starts one probe service
 * per case, and records its pid so TearDown can kill any probe that is left. After a run, each
 * case compares the full status history recorded for the service with an expected list of Report
 * values, and reads the probe's output file, which counts the stop calls and shows log lines.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/testsupport/ChildProcess.h"
#include "platform/testsupport/Eventually.h"
#include "port/service/ServiceHost.h"
#include "platform/testsupport/Services.h"
#include "platform/testsupport/TestRoot.h"
#include "host/text.h"
#include "host/services.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ScHandle;
using testsupport::TestRoot;

namespace {

// Every recorded status must carry the share-process service type.
constexpr DWORD kShared = SERVICE_WIN32_SHARE_PROCESS;

// Holds the six SERVICE_STATUS fields that are compared; the defaulted == compares them member by
// member.
struct Report {
    DWORD state, accepted, exit, specific, checkPoint, waitHint;
    bool operator==(const Report&) const = default;
};

// Lets gtest print a mismatching Report field by field.
std::ostream& operator<<(std::ostream& out, const Report& r) {
    return out << "{state " << r.state << ", accepted " << r.accepted << ", exit " << r.exit << ", specific "
               << r.specific << ", checkpoint " << r.checkPoint << ", hint " << r.waitHint << "}";
}

// The reports of the host's protocol.
const Report kStartPending{SERVICE_START_PENDING, 0, 0, 0, 1, 1000};
// Accepted controls are bit flags: 5 is SERVICE_ACCEPT_STOP (1) together with
// SERVICE_ACCEPT_SHUTDOWN (4), and 4 is shutdown alone.
Report running(bool acceptsStop) { return {SERVICE_RUNNING, acceptsStop ? 5u : 4u, 0, 0, 0, 0}; }
// The checkpoint counts up with each stop-pending report, with a 10000 ms wait hint.
Report stopPending(DWORD checkPoint) { return {SERVICE_STOP_PENDING, 0, 0, 0, checkPoint, 10000}; }
const Report kStopped{SERVICE_STOPPED, 0, 0, 0, 0, 0};
// A failure is reported as ERROR_SERVICE_SPECIFIC_ERROR, with the code itself in the specific
// field.
Report stoppedWith(DWORD code) { return {SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, code, 0, 0}; }

class HostedService : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNLESS_ROOT("the hosted services run as LocalSystem, which is root here");
        root_ = std::make_unique<TestRoot>();
        scm_ = std::make_unique<ScHandle>(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        ASSERT_NE(scm_->h, nullptr);
    }
    void TearDown() override {
        // SIGKILL ends any probe still alive, so none outlives the test; the manager handle is
        // released before the test root.
        for (DWORD pid : pids_) ::kill(static_cast<pid_t>(pid), SIGKILL);
        scm_.reset();
        root_.reset();
    }

    // Registers and starts the probe as service `name` with the given arguments.
    std::unique_ptr<ScHandle> start(const std::wstring& name, const std::wstring& args) {
        EXPECT_TRUE(testsupport::registerService(name, testsupport::serviceImage("servicehost_probe", args)));
        auto svc = std::make_unique<ScHandle>(OpenServiceW(*scm_, name.c_str(), SERVICE_ALL_ACCESS));
        EXPECT_TRUE(StartServiceW(*svc, 0, nullptr)) << GetLastError();
        SERVICE_STATUS_PROCESS s{};
        DWORD needed = 0;
        QueryServiceStatusEx(*svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s), sizeof s, &needed);
        // The pid is recorded only when the manager already reports one; 0 is skipped.
        if (s.dwProcessId) pids_.push_back(s.dwProcessId);
        return svc;
    }

    std::vector<Report> history(const std::wstring& name) {
        std::vector<Report> out;
        for (auto& s : platform::serviceStatusHistory(name)) {
            EXPECT_EQ(s.dwServiceType, kShared);
            out.push_back({s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode,
                           s.dwCheckPoint, s.dwWaitHint});
        }
        return out;
    }

    // The probe's output once it has returned from the dispatcher.
    std::string outputAfterReturn(const std::wstring& name) {
        // The output directory uses the lower-cased name: "HostedElsewhere" becomes
        // "hostedelsewhere".
        std::string lower = platform::wideToUtf8(name);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string path = root_->path() + "/services/" + lower + "/output";
        std::string out;
        // The result of eventually is ignored: on timeout the last read is returned, which may
        // lack "returned".
        testsupport::eventually([&] {
            out = testsupport::readFile(path);
            return out.find("returned\n") != std::string::npos;
        });
        return out;
    }

    // Counts whole lines that equal the given line: "stop" does not match a line "stop before the
    // wait".
    static size_t count(const std::string& text, const std::string& line) {
        size_t n = 0;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) n += l == line;
        return n;
    }

    std::unique_ptr<TestRoot> root_;
    std::unique_ptr<ScHandle> scm_;
    std::vector<DWORD> pids_;
};

} // namespace

// Every combination of start result, STOP acceptance and control, against the real service
// manager: what the manager answers and the exact reports the host made.
TEST_F(HostedService, StatusReportsForEachStartResultAndControl) {
    // 3 start results × 2 acceptance settings × 4 controls give 24 services, Hosted0 through
    // Hosted23.
    const char* starts[] = {"ok", "7", "throw"};
    // 128 lies in the user-defined control range.
    DWORD controls[] = {SERVICE_CONTROL_STOP, SERVICE_CONTROL_SHUTDOWN, SERVICE_CONTROL_INTERROGATE, 128};
    int n = 0;
    for (const char* startResult : starts)
        for (bool accepts : {true, false})
            for (DWORD control : controls) {
                std::wstring name = L"Hosted" + std::to_wstring(n++);
                SCOPED_TRACE(std::string("start ") + startResult + ", acceptsStop " + (accepts ? "1" : "0") +
                             ", control " + std::to_string(control));
                auto svc = start(name, L"service " + name + L" " + platform::utf8ToWide(startResult) + (accepts ? L" 1" : L" 0"));
                // Only "ok" starts; "7" and "throw" leave the service STOPPED before any control
                // is sent.
                bool started = std::string(startResult) == "ok";
                testsupport::waitForServiceState(*svc, started ? SERVICE_RUNNING : SERVICE_STOPPED);

                SERVICE_STATUS st{};
                SetLastError(0);
                BOOL ok = ControlService(*svc, control, &st);
                DWORD error = ok ? 0 : GetLastError();
                // For example, ok with acceptsStop 0 and STOP fails with
                // ERROR_INVALID_SERVICE_CONTROL and the service keeps running; INTERROGATE and 128
                // succeed without stopping it.
                bool stops = started && (control == SERVICE_CONTROL_SHUTDOWN || (control == SERVICE_CONTROL_STOP && accepts));
                DWORD expectedError = !started                                      ? ERROR_SERVICE_NOT_ACTIVE
                                      : control == SERVICE_CONTROL_STOP && !accepts ? ERROR_INVALID_SERVICE_CONTROL
                                                                                    : 0;
                EXPECT_EQ(error, expectedError);
                if (stops) { // the answer's status: the report of the handler, or already the end
                    EXPECT_TRUE(st.dwCurrentState == SERVICE_STOP_PENDING || st.dwCurrentState == SERVICE_STOPPED)
                        << st.dwCurrentState;
                }
                // A service still running is ended with SHUTDOWN, which it always accepts.
                if (started && !stops) {
                    ASSERT_TRUE(ControlService(*svc, SERVICE_CONTROL_SHUTDOWN, &st)) << GetLastError();
                }
                EXPECT_EQ(testsupport::waitForServiceState(*svc, SERVICE_STOPPED).dwCurrentState, SERVICE_STOPPED);
                std::string output = outputAfterReturn(name);

                // A started service reports start pending, running, two stop pendings and stopped;
                // a failed start goes from start pending straight to a stopped report carrying 7
                // or kExceptionExitCode.
                std::vector<Report> expected{kStartPending};
                if (started) {
                    expected.insert(expected.end(), {running(accepts), stopPending(1), stopPending(2), kStopped});
                    EXPECT_EQ(count(output, "stop"), 1u) << output;
                } else if (std::string(startResult) == "7") {
                    expected.push_back(stoppedWith(7));
                } else {
                    expected.push_back(stoppedWith(ServiceHost::kExceptionExitCode));
                    EXPECT_NE(output.find("log Service " + platform::wideToUtf8(name) +
                                          ": start threw std::runtime_error: start failed on purpose"),
                              std::string::npos)
                        << output;
                }
                if (!started) {
                    // start failed, so stop was never called.
                    EXPECT_EQ(count(output, "stop"), 0u) << output;
                }
                EXPECT_EQ(history(name), expected);
            }
}

// The stop path's guards: a second STOP while stopping only repeats STOP_PENDING, two stop paths
// at once run stop() once, a failing stop() is reported with its code, a STOP that comes before
// the wait on the stop event is registered stops the service once and the wait is released, and
// without the registered wait a STOP still stops the service (on a thread of the handler's).
TEST_F(HostedService, StopPaths) {
    struct Case {
        const wchar_t* behaviour;
        // stopTwice has a third stop pending from its second STOP, and the failing stops end with
        // their code in the stopped report.
        std::vector<Report> tail; // after start pending and running
        const char* logPart;
    } cases[] = {
        {L"stopTwice", {stopPending(1), stopPending(2), stopPending(3), kStopped}, nullptr},
        {L"twoPaths", {stopPending(1), stopPending(2), kStopped}, nullptr},
        {L"stop5", {stopPending(1), stopPending(2), stoppedWith(5)}, nullptr},
        {L"stopThrows", {stopPending(1), stopPending(2), stoppedWith(ServiceHost::kExceptionExitCode)},
         "stop threw std::logic_error: stop failed on purpose"},
        {L"stopEarly", {stopPending(1), stopPending(2), kStopped}, "wait released"},
        {L"noWait", {stopPending(1), stopPending(2), kStopped}, "cannot wait for its stop event (5)"},
    };
    for (auto& c : cases) {
        std::wstring name = std::wstring(L"Stop") + c.behaviour;
        SCOPED_TRACE(platform::wideToUtf8(name));
        auto svc = start(name, L"service " + name + L" ok 1 " + c.behaviour);
        // stopEarly stops itself, so no STOP is sent and the test only waits for STOPPED.
        bool stopsItself = std::wstring(c.behaviour) == L"stopEarly";
        if (!stopsItself) {
            ASSERT_EQ(testsupport::waitForServiceState(*svc, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
            SERVICE_STATUS st{};
            ASSERT_TRUE(ControlService(*svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
        }
        EXPECT_EQ(testsupport::waitForServiceState(*svc, SERVICE_STOPPED).dwCurrentState, SERVICE_STOPPED);
        std::string output = outputAfterReturn(name);
        // In every case stop appears exactly once, and no line reads "stop before the wait".
        EXPECT_EQ(count(output, "stop"), 1u) << output;
        EXPECT_EQ(count(output, "stop before the wait"), 0u) << output;
        std::vector<Report> expected{kStartPending, running(true)};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(history(name), expected);
        if (c.logPart) {
            EXPECT_NE(output.find(c.logPart), std::string::npos) << output;
        }
    }
}

TEST_F(HostedService, UnknownNameReportsNothing) {
    // An own-process service runs the program's first entry under the service's own name; the
    // host has no entry of that name.
    auto svc = start(L"HostedElsewhere", L"service SomeOtherName ok 1");
    // Gives the probe time to report anything at all before the history is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(history(L"HostedElsewhere").empty());
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceStatusEx(*svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s), sizeof s, &needed));
    // The service stays in START_PENDING, and the probe never prints start.
    EXPECT_EQ(s.dwCurrentState, SERVICE_START_PENDING); // as the manager left it
    std::string out = testsupport::readFile(root_->path() + "/services/hostedelsewhere/output");
    EXPECT_EQ(out.find("start"), std::string::npos) << out;
}

TEST(ServiceHostConsole, CtrlCStopsAndOtherEventsDoNothing) {
    struct Case {
        const char* start;
    } cases[] = {{"ok"}, {"7"}}; // a failed start still waits for Ctrl-C, then stops
    TestRoot root;
    for (auto& c : cases) {
        SCOPED_TRACE(c.start);
        ChildProcess child({testsupport::binPath("servicehost_probe"), "console", "ConsoleService", c.start});
        // The probe prints start, onStarted and ready in this order before it waits for a console
        // event.
        ASSERT_TRUE(child.waitForLine("start"));
        ASSERT_TRUE(child.waitForLine("onStarted"));
        ASSERT_TRUE(child.waitForLine("ready"));
        child.signal(SIGQUIT); // Ctrl-Break: handled, nothing else
        // A 300 ms read that yields no line, with the child still running, shows that Ctrl-Break
        // did nothing.
        EXPECT_EQ(child.readLine(300ms), std::nullopt);
        EXPECT_FALSE(child.wait(0ms));
        // SIGINT acts as Ctrl-C: stop runs, the host returns, and the process exits with 0, for
        // both an "ok" and a "7" start.
        child.signal(SIGINT);
        EXPECT_EQ(child.readLine(), std::optional<std::string>("stop"));
        EXPECT_EQ(child.readLine(), std::optional<std::string>("returned"));
        auto status = child.wait();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
}

TEST(ServiceHostConsole, StartExceptionLeavesTheConsoleRun) {
    TestRoot root;
    ChildProcess child({testsupport::binPath("servicehost_probe"), "console", "ConsoleService", "throw"});
    ASSERT_TRUE(child.waitForLine("start"));
    auto status = child.wait();
    ASSERT_TRUE(status);
    // The exception from start escapes the console run and aborts the process before ready is ever
    // printed.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT); // uncaught: the caller's to handle
    EXPECT_EQ(child.readAll().find("ready"), std::string::npos);
}

TEST(ServiceHostDispatcher, OutsideTheManagerReturnsFalse) {
    TestRoot root;
    ChildProcess child({testsupport::binPath("servicehost_probe"), "service", "Anything", "ok", "1"});
    // Outside the manager the dispatcher fails with 1063
    // (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT), and the probe still returns.
    EXPECT_TRUE(child.waitForLine("dispatcher 1063"));
    EXPECT_TRUE(child.waitForLine("returned"));
}
