/*
 * Exercises the Win32 service API on a Linux host, where service processes are inspected through
 * /proc and ended with signals. The Services fixture builds a scratch TestRoot with a "side"
 * folder that probe services write result files into, and it opens the service manager once per
 * test. Each test registers services through the fixture, opens them by name, starts them, and
 * calls waitForState before reading the SERVICE_STATUS_PROCESS fields. The fixture records every
 * registered name, so TearDown can SIGKILL any process that is still running. Other scenarios run
 * in child processes under the nobody account or a TestAccount, and these report their results as
 * text lines.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/testsupport/ChildProcess.h"
#include "platform/testsupport/Eventually.h"
#include "platform/testsupport/Services.h"
#include "platform/testsupport/TestAccount.h"
#include "platform/testsupport/TestRoot.h"
#include "windows.h"
#include "host/machine.h"
#include "host/text.h"
#include "host/services.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ScHandle;
using testsupport::TestRoot;

namespace {

// Gives the image path that is registered for a test program, as testsupport::serviceImage builds
// it.
std::wstring windowsPathOf(const std::string& program) { return testsupport::serviceImage(program); }

// If the file is missing or cannot be opened, the loop never runs and the result is empty. The
// eventually() wait in ServiceSideProtocol depends on this, since it polls until a result file has
// content.
std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class Services : public ::testing::Test {
protected:
    // The steps run in order: the side folder exists before any probe service starts, and the
    // manager handle is opened last.
    void SetUp() override {
        SKIP_UNLESS_ROOT("the services run as LocalSystem (root) and LocalService (nobody)");
        root_ = std::make_unique<TestRoot>();
        side_ = root_->path() + "/side";
        fs::create_directories(side_);
        fs::permissions(side_, fs::perms::all); // services running as nobody write here too
        scm_ = std::make_unique<ScHandle>(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        // A fatal failure here stops the test body from running, but TearDown still runs.
        ASSERT_NE(scm_->h, nullptr);
    }

    // Processes are found through the manager's reported pid rather than tracked directly. A
    // service that never started, or that already stopped, reports pid 0 and is skipped.
    void TearDown() override {
        // End what the tests started and left running.
        for (auto& name : started_) {
            // scm_ is null when SetUp returned before opening the manager, for example when it
            // skipped because the test is not running as root.
            if (!scm_) break;
            ScHandle svc(OpenServiceW(*scm_, name.c_str(), SERVICE_QUERY_STATUS));
            SERVICE_STATUS_PROCESS s{};
            DWORD needed = 0;
            if (svc.h && QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s), sizeof s, &needed) &&
                s.dwProcessId)
                ::kill(static_cast<pid_t>(s.dwProcessId), SIGKILL);
        }
        // The manager handle is closed before the scratch root is destroyed.
        scm_.reset();
        root_.reset();
    }

    // The name is recorded only after a successful registration. That includes services a test
    // never starts, which TearDown then checks and finds with pid 0.
    void registerService(const std::wstring& name, const std::wstring& imagePath, DWORD type = SERVICE_WIN32_OWN_PROCESS,
                         DWORD start = SERVICE_DEMAND_START, const std::wstring& account = L"") {
        ASSERT_TRUE(testsupport::registerService(name, imagePath, type, start, account));
        started_.push_back(name);
    }

    // This uses EXPECT instead of ASSERT, so a failed query still returns a zeroed struct to the
    // caller, and the comparisons that follow then report the mismatch.
    SERVICE_STATUS_PROCESS query(SC_HANDLE svc) {
        SERVICE_STATUS_PROCESS s{};
        DWORD needed = 0;
        EXPECT_TRUE(QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s), sizeof s, &needed));
        return s;
    }

    // Blocks until the service reaches the given state, using testsupport's wait, and returns the
    // last status seen. Callers still assert on dwCurrentState, because the returned status may
    // not be the requested one.
    SERVICE_STATUS_PROCESS waitForState(SC_HANDLE svc, DWORD state) { return testsupport::waitForServiceState(svc, state); }

    std::unique_ptr<TestRoot> root_;
    std::unique_ptr<ScHandle> scm_;
    std::string side_;
    // Holds every name that registerService added, in order, so TearDown can visit each one.
    std::vector<std::wstring> started_;
};

} // namespace

TEST_F(Services, StartQueryStopLifecycle) {
    registerService(L"IdleOne", windowsPathOf("idle_service"));
    // The name is opened in lowercase while it was registered as "IdleOne". Success here shows
    // that name lookup ignores case.
    ScHandle svc(OpenServiceW(*scm_, L"idleone", SERVICE_ALL_ACCESS));
    ASSERT_NE(svc.h, nullptr);

    SERVICE_STATUS_PROCESS s = query(svc);
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
    // A service that was registered but never started reports ERROR_SERVICE_NEVER_STARTED, not 0.
    EXPECT_EQ(s.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_NEVER_STARTED));
    EXPECT_EQ(s.dwProcessId, 0u);

    ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
    s = waitForState(svc, SERVICE_RUNNING);
    ASSERT_EQ(s.dwCurrentState, SERVICE_RUNNING);
    // idle_service accepts exactly stop and shutdown. The SHUTDOWN control at the end of this test
    // relies on that.
    EXPECT_EQ(s.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    ASSERT_NE(s.dwProcessId, 0u);
    // The running process must be the idle_service binary, in the form runnableByAnyAccount gives
    // for it.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(s.dwProcessId) + "/exe"),
              testsupport::runnableByAnyAccount(testsupport::binPath("idle_service")));
    EXPECT_EQ(platform::serviceNameOfProcess(s.dwProcessId), std::optional<std::wstring>(L"IdleOne"));
    // The test's own process is not a service, so looking it up yields no name.
    EXPECT_EQ(platform::serviceNameOfProcess(static_cast<DWORD>(::getpid())), std::nullopt);

    // Starting a service that is already running fails and does not touch the running process.
    EXPECT_FALSE(StartServiceW(svc, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

    SERVICE_STATUS st{};
    EXPECT_TRUE(ControlService(svc, SERVICE_CONTROL_INTERROGATE, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    s = waitForState(svc, SERVICE_STOPPED);
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(s.dwWin32ExitCode, 0u);
    EXPECT_EQ(s.dwProcessId, 0u);
    // Once the service has stopped, a second STOP is refused as not active.
    EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));

    // What the service reported, in order.
    auto history = platform::serviceStatusHistory(L"IdleOne");
    // Exactly three reports are kept, in order. The history holds what the service itself
    // reported; a START_PENDING report would make the size 4.
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(history[1].dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(history[2].dwCurrentState, SERVICE_STOPPED);

    // And it starts again.
    ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
    EXPECT_EQ(waitForState(svc, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    // Since SHUTDOWN is accepted, it brings the restarted service down just as STOP did.
    EXPECT_TRUE(ControlService(svc, SERVICE_CONTROL_SHUTDOWN, &st));
    EXPECT_EQ(waitForState(svc, SERVICE_STOPPED).dwCurrentState, SERVICE_STOPPED);
}

TEST_F(Services, ProcessThatDiesIsReportedStopped) {
    registerService(L"IdleKilled", windowsPathOf("idle_service"));
    ScHandle svc(OpenServiceW(*scm_, L"IdleKilled", SERVICE_ALL_ACCESS));
    ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
    SERVICE_STATUS_PROCESS s = waitForState(svc, SERVICE_RUNNING);
    ASSERT_NE(s.dwProcessId, 0u);
    ::kill(static_cast<pid_t>(s.dwProcessId), SIGKILL);
    s = waitForState(svc, SERVICE_STOPPED);
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
    // The manager notices that the process ended and records ERROR_PROCESS_ABORTED instead of 0.
    EXPECT_EQ(s.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
    EXPECT_EQ(s.dwProcessId, 0u);
    SERVICE_STATUS st{};
    EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
}

TEST_F(Services, OnlyAdministratorsStartOrStop) {
    registerService(L"IdleGuarded", windowsPathOf("idle_service"));
    ScHandle svc(OpenServiceW(*scm_, L"IdleGuarded", SERVICE_ALL_ACCESS));
    ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
    ASSERT_EQ(waitForState(svc, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);

    // The control socket lives under the lowercased service name.
    std::string socket = root_->path() + "/services/idleguarded/run/control";
    // The client runs as nobody, tries each operation, and prints one result line for each. Each
    // find() below only checks that its line appears somewhere in the output.
    ChildProcess client({testsupport::binPath("services_client"), "IdleGuarded", socket},
                        {.user = testsupport::nobodyUid(), .group = testsupport::nobodyGid()});
    std::string out = client.readAll();
    EXPECT_NE(out.find("open-start 5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("query 4\n"), std::string::npos) << out;
    EXPECT_NE(out.find("interrogate 1 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("raw-stop 5\n"), std::string::npos) << out; // the dispatcher checks the sender too
    // The service is still running after nobody's attempts, so none of them stopped it.
    EXPECT_EQ(query(svc).dwCurrentState, SERVICE_RUNNING);
}

// Another account may read a service's status (as every user may query it) and so lock its status
// file: neither the administrator's queries and controls nor the service's own reports wait for it.
TEST_F(Services, LocksOnTheStatusFileMakeNobodyWait) {
    testsupport::TestAccount account;
    ASSERT_TRUE(account.ok());
    registerService(L"IdleLocked", windowsPathOf("idle_service"));
    {
        ScHandle svc(OpenServiceW(*scm_, L"IdleLocked", SERVICE_ALL_ACCESS));
        ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
        ASSERT_EQ(waitForState(svc, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    }
    const std::string status = root_->path() + "/services/idlelocked/status";
    // Another account takes a flock on the status file, then an OFD read lock through a second
    // squatter. Each squatter prints "ready" once it holds its lock, so the admin client starts
    // only after both locks are in place.
    ChildProcess exclusive({testsupport::binPath("lock_squatter"), "flock", status}, account.asThisAccount());
    ASSERT_EQ(exclusive.readLine(), "ready");
    ChildProcess shared({testsupport::binPath("lock_squatter"), "ofd", "read", status, "0", "0"},
                        account.asThisAccount());
    ASSERT_EQ(shared.readLine(), "ready");
    // The administrator's side in a process of its own: a call that waited for ever could not be
    // taken back from the test.
    ChildProcess admin({testsupport::binPath("services_client"), "IdleLocked", "-", "stop"});
    // The lines must arrive in this order: the query result, the stop result, and then
    // confirmation that the service stopped.
    EXPECT_EQ(admin.readLine(), "query 4");
    EXPECT_EQ(admin.readLine(), "stop 1");
    EXPECT_EQ(admin.readLine(), "stopped");
}

// A user who connects to the control socket and then sends nothing does not hold up the controls
// of an administrator behind it.
TEST_F(Services, SilentSenderDoesNotHoldUpControls) {
    // A 3000 ms control timeout is written, then reloaded so the manager uses it for the controls
    // below.
    platform::writeSetting("settings", "ServiceControlTimeoutMs", "3000");
    platform::reloadMachineSettings();
    registerService(L"IdleBusy", windowsPathOf("idle_service"));
    ScHandle svc(OpenServiceW(*scm_, L"IdleBusy", SERVICE_ALL_ACCESS));
    ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
    ASSERT_EQ(waitForState(svc, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);

    std::string socket = root_->path() + "/services/idlebusy/run/control";
    ChildProcess silent({testsupport::binPath("services_client"), "IdleBusy", socket, "silent"},
                        {.user = testsupport::nobodyUid(), .group = testsupport::nobodyGid()});
    // The stop is sent only after the silent client has connected, so it arrives behind an open
    // connection that never sends anything.
    ASSERT_TRUE(silent.waitForLine("connected"));
    SERVICE_STATUS st{};
    EXPECT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    // An exit code of 0 shows that the stop went through the service's own handler and did not
    // time out.
    EXPECT_EQ(waitForState(svc, SERVICE_STOPPED).dwWin32ExitCode, 0u);
    // The silent client stays connected until it is killed here.
    silent.signal(SIGKILL);
}

// The control socket lies in a folder that belongs to the service's account. A socket planted
// there that leads to another service's dispatcher does not receive the controls: a control
// reaches only the process the manager started for the service.
TEST_F(Services, ControlsReachOnlyTheServiceProcess) {
    registerService(L"IdleTarget", windowsPathOf("idle_service"));
    registerService(L"IdleDecoy", windowsPathOf("idle_service"));
    ScHandle target(OpenServiceW(*scm_, L"IdleTarget", SERVICE_ALL_ACCESS));
    ScHandle decoy(OpenServiceW(*scm_, L"IdleDecoy", SERVICE_ALL_ACCESS));
    for (SC_HANDLE svc : {target.h, decoy.h}) {
        ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
        ASSERT_EQ(waitForState(svc, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
    }
    // This is the decoy's real socket. The target's socket name is replaced with a link to it.
    std::string planted = root_->path() + "/services/idledecoy/run/control";
    for (bool hardLink : {false, true}) {
        SCOPED_TRACE(hardLink ? "hard link" : "symbolic link");
        fs::path socket = root_->path() + "/services/idletarget/run/control";
        // The target's real socket is removed first, because the link cannot be created while a
        // file holds its name. On the second pass, this removes the symbolic link left by the
        // first.
        fs::remove(socket);
        if (hardLink)
            fs::create_hard_link(planted, socket);
        else
            fs::create_symlink(planted, socket);
        SERVICE_STATUS st{};
        // The control is refused without reaching the decoy. Both services still running shows
        // that neither one received the stop.
        EXPECT_FALSE(ControlService(target, SERVICE_CONTROL_STOP, &st));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
        EXPECT_EQ(query(decoy).dwCurrentState, SERVICE_RUNNING);
        EXPECT_EQ(query(target).dwCurrentState, SERVICE_RUNNING);
    }
}

TEST_F(Services, NamesTheDatabaseDoesNotHold) {
    HKEY key = nullptr;
    // This key exists under Services but has no Type value. The case table below expects it to be
    // treated as no service at all.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\NotAService", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    struct Case {
        const wchar_t* name;
        DWORD error;
    } cases[] = {
        {L"NoSuchService", ERROR_SERVICE_DOES_NOT_EXIST},
        {L"NotAService", ERROR_SERVICE_DOES_NOT_EXIST}, // a key without a type
        {L"a\\b", ERROR_INVALID_NAME},
        {L"..", ERROR_INVALID_NAME},
        {L"", ERROR_INVALID_NAME},
    };
    for (auto& c : cases) {
        // The error is cleared first, so a value left by an earlier call cannot make the check
        // below pass.
        SetLastError(0);
        EXPECT_EQ(OpenServiceW(*scm_, c.name, SERVICE_QUERY_STATUS), nullptr);
        EXPECT_EQ(GetLastError(), c.error) << platform::wideToUtf8(c.name);
    }
    // Only the default database, given as a null name, can be opened.
    EXPECT_EQ(OpenSCManagerW(nullptr, L"OtherDatabase", SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DATABASE_DOES_NOT_EXIST));
}

TEST_F(Services, DispatcherOutsideTheManagerFails) {
    // The probe runs directly, not started by the manager. It prints the dispatcher call's return
    // value and last error.
    ChildProcess probe({testsupport::binPath("services_probe"), "dispatcher"});
    EXPECT_EQ(probe.readLine(), std::optional<std::string>("dispatcher 0 1063"));
}

TEST_F(Services, ServiceSideProtocol) {
    // The extra arguments tell the probe to act as a service and write its result files into
    // side_.
    registerService(L"ProbeOwn", windowsPathOf("services_probe") + L" service " + platform::utf8ToWide(side_));
    // OtherProbe is registered only so the probe's attempt to register a handler under that name
    // fails with a different error than for an unknown name.
    registerService(L"OtherProbe", windowsPathOf("services_probe"));
    ScHandle svc(OpenServiceW(*scm_, L"ProbeOwn", SERVICE_ALL_ACCESS));
    const wchar_t* args[] = {L"alpha", L"two words"};
    // Two start arguments are passed, the second containing a space. main.txt joins the name and
    // arguments with spaces, so it reads "ProbeOwn alpha two words".
    ASSERT_TRUE(StartServiceW(svc, 2, args)) << GetLastError();
    ASSERT_EQ(waitForState(svc, SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);

    // An own-process service runs the table's first entry under its own name, with the start
    // arguments; registrations for other names fail.
    EXPECT_EQ(lines(side_ + "/main.txt"), std::vector<std::string>{"ProbeOwn alpha two words"});
    EXPECT_EQ(lines(side_ + "/register.txt"),
              (std::vector<std::string>{"NoSuchService 1060", "OtherProbe 1083", "own ok"}));
    EXPECT_EQ(lines(side_ + "/token.txt"), std::vector<std::string>{"service-sid 1"});

    // Each case gives the expected outcome of one control: error 0 means ControlService succeeds,
    // and reachesHandler means the handler logs the code to controls.txt.
    struct Case {
        DWORD control;
        DWORD error; // 0: succeeds
        bool reachesHandler;
    } cases[] = {
        {SERVICE_CONTROL_INTERROGATE, 0, true},
        {128, 0, true},
        {129, ERROR_CALL_NOT_IMPLEMENTED, true},            // the handler's own answer
        {SERVICE_CONTROL_PAUSE, ERROR_INVALID_SERVICE_CONTROL, false}, // not accepted
        {SERVICE_CONTROL_SHUTDOWN, ERROR_INVALID_SERVICE_CONTROL, false},
        {300, ERROR_INVALID_PARAMETER, false},
    };
    std::vector<std::string> expected;
    for (auto& c : cases) {
        SERVICE_STATUS st{};
        SetLastError(0);
        BOOL ok = ControlService(svc, c.control, &st);
        EXPECT_EQ(ok, c.error == 0) << c.control;
        if (!ok) {
            EXPECT_EQ(GetLastError(), c.error) << c.control;
        }
        // Only controls that reach the handler are expected in the log, in the order they were
        // sent. Here that is {"4", "128", "129"}, because SERVICE_CONTROL_INTERROGATE is 4. A
        // rejected 129 is still logged, because the handler itself gave the error.
        if (c.reachesHandler) expected.push_back(std::to_string(c.control));
    }
    EXPECT_EQ(lines(side_ + "/controls.txt"), expected);

    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(waitForState(svc, SERVICE_STOPPED).dwCurrentState, SERVICE_STOPPED);
    // The dispatcher returned once the service reported stopped.
    testsupport::eventually([&] { return !lines(side_ + "/dispatcher.txt").empty(); });
    EXPECT_EQ(lines(side_ + "/dispatcher.txt"), std::vector<std::string>{"1 0"});
}

TEST_F(Services, StartFailures) {
    // A 500 ms start timeout keeps the NeverConnects case short. It is reloaded before any start.
    platform::writeSetting("settings", "ServiceStartTimeoutMs", "500");
    platform::reloadMachineSettings();
    std::wstring probe = windowsPathOf("services_probe");
    struct Case {
        const wchar_t* name;
        std::wstring image;
        DWORD type, start;
        DWORD error;
    } cases[] = {
        {L"Missing", L"C:\\nowhere\\missing.exe", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, ERROR_PATH_NOT_FOUND},
        {L"NeverConnects", probe + L" noconnect", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
         ERROR_SERVICE_REQUEST_TIMEOUT},
        {L"EndsAtOnce", probe + L" exit", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, ERROR_PROCESS_ABORTED},
        {L"NotInTable", probe + L" share " + platform::utf8ToWide(side_), SERVICE_WIN32_SHARE_PROCESS,
         SERVICE_DEMAND_START, ERROR_PROCESS_ABORTED},
        {L"Disabled", probe, SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED, ERROR_SERVICE_DISABLED},
        {L"ADriver", probe, SERVICE_FILE_SYSTEM_DRIVER, SERVICE_DEMAND_START, ERROR_NOT_SUPPORTED},
    };
    // The cases share side_, and only NotInTable's image receives it, so the dispatcher.txt
    // checked after the loop comes from that probe alone.
    for (auto& c : cases) {
        SCOPED_TRACE(platform::wideToUtf8(c.name));
        registerService(c.name, c.image, c.type, c.start);
        ScHandle svc(OpenServiceW(*scm_, c.name, SERVICE_ALL_ACCESS));
        SetLastError(0);
        // Every case fails at start. Afterwards the service must settle at STOPPED with no process
        // left.
        EXPECT_FALSE(StartServiceW(svc, 0, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
        SERVICE_STATUS_PROCESS s = waitForState(svc, SERVICE_STOPPED);
        EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
        EXPECT_EQ(s.dwProcessId, 0u);
    }
    // The share-process program's dispatcher found no entry of its name.
    EXPECT_EQ(lines(side_ + "/dispatcher.txt"), std::vector<std::string>{"0 1083"});
}

TEST_F(Services, RunsAsTheServiceAccountWithItsServiceSid) {
    // The service runs under the LocalService account instead of the default one.
    registerService(L"ProbeLocal", windowsPathOf("services_probe") + L" service " + platform::utf8ToWide(side_),
                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, L"NT AUTHORITY\\LocalService");
    ScHandle svc(OpenServiceW(*scm_, L"ProbeLocal", SERVICE_ALL_ACCESS));
    ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
    SERVICE_STATUS_PROCESS s = waitForState(svc, SERVICE_RUNNING);
    ASSERT_EQ(s.dwCurrentState, SERVICE_RUNNING);
    struct stat st{};
    // The owner of /proc/<pid> is the uid the process runs as, which is expected to be nobody.
    ASSERT_EQ(::stat(("/proc/" + std::to_string(s.dwProcessId)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, testsupport::nobodyUid());
    // Running under LocalService, the process still reports holding its service SID, the same as
    // under the default account.
    EXPECT_EQ(lines(side_ + "/token.txt"), std::vector<std::string>{"service-sid 1"});
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_EQ(waitForState(svc, SERVICE_STOPPED).dwWin32ExitCode, 0u);
}
