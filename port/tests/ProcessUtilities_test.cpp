// System uptime, names, versions, module and image paths, runCommand, killing processes by threads.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "port/system/KillProcess.h"
#include "port/system/ProcessUtilities.h"
#include "port/system/System.h"
#include "port/system/SystemInformationUtils.h"
#include "platform/testsupport/Eventually.h"
#include "platform/testsupport/TestRoot.h"
#include "port/system/ThreadsEnumerator.h"
#include "port/errors/Win32Error.h"
#include "port/testsupport/LogCapture.h"
#include "host/machine.h"
#include "host/text.h"

using testsupport::eventually;
using testsupport::TestRoot;

namespace {

// Command lines given to CreateProcessW and runCommand use Windows-style paths, so the proc_helper
// binary is passed through platform::toWindowsPath.
std::wstring helper() { return platform::toWindowsPath(testsupport::binPath("proc_helper")); }

// A pid counts as gone only once its /proc entry disappears, which happens after the process has
// been reaped, so a zombie still counts as present.
bool gone(DWORD pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Counts the entries of /proc/<pid>/task, one per thread; if the directory cannot be opened, the
// error code stops the loop and the result is 0.
size_t threadCount(DWORD pid) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

// A child with `threads` threads that runs until killed.
PROCESS_INFORMATION startThreads(int threads) {
    // The helper path is quoted so that a path with blanks stays one argument; for 4 threads the
    // line is `"<helper>" threads 4`.
    std::wstring line = L"\"" + helper() + L"\" threads " + std::to_wstring(threads);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW takes a writable command-line buffer, hence line.data() on a non-const
    // string; the handles in pi belong to the caller.
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // Waits until every requested thread exists, so callers that enumerate threads see the full
    // count; EXPECT rather than ASSERT lets pi still be returned.
    EXPECT_TRUE(eventually([&] { return threadCount(pi.dwProcessId) == static_cast<size_t>(threads); }));
    return pi;
}

} // namespace

// runCommand returns the child's exit code when told to wait, and STILL_ACTIVE when it is not told
// to wait and the child is still running; each call logs the command once at Info under
// "Utilities".
TEST(RunCommand, ExitCodesArgumentsAndNoZombie) {
    TestRoot root;
    testsupport::LogCapture log;
    EXPECT_EQ(runCommand(L"\"" + helper() + L"\" exit 7", true), 7u);
    EXPECT_EQ(runCommand(L"\"" + helper() + L"\" sleep 500", false), STILL_ACTIVE);
    EXPECT_EQ(log.count(tavrin::LogLevel::Info, L"Executing command: \"" + helper() + L"\" exit 7", "Utilities"), 1u)
        << log.dump();

    // In argv mode the helper writes each following argument on its own line to the named file, so
    // the file shows exactly what reached the child.
    std::string out = root.path() + "/argv.txt";
    std::wstring tail = L"argv " + platform::utf8ToWide(out) + L" ; \"$(touch " + platform::utf8ToWide(root.path()) +
                        L"/pwned)\" `id` |";
    EXPECT_EQ(runCommand(L"\"" + helper() + L"\" " + tail, true), 0u);
    EXPECT_EQ(testsupport::readFile(out), ";\n$(touch " + root.path() + "/pwned)\n`id`\n|\n");
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/pwned"));

    // A child that was never waited for leaves no zombie once it ends.
    std::wstring line = L"\"" + helper() + L"\" exit 0";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // Both handles are closed at once, so nothing in the test ever waits on this child.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // Not waited for: still running, or (on a fast machine) already ended with its 0.
    const DWORD code = runCommand(line, false);
    EXPECT_TRUE(code == STILL_ACTIVE || code == 0) << code;
    // A disappearing /proc entry proves the unwaited child was reaped.
    EXPECT_TRUE(eventually([&] { return gone(pi.dwProcessId); }));
}

// root.driveC() is the directory that C: maps to under the test root, and the copy is placed there
// under a path containing blanks.
TEST(RunCommand, QuotesAnImagePathWithBlanks) {
    TestRoot root;
    std::filesystem::create_directories(root.driveC() + "/Program Files/Tools");
    std::filesystem::copy_file(testsupport::binPath("proc_helper"), root.driveC() + "/Program Files/Tools/helper.exe");
    // The two-argument form quotes the image path itself, and an image path that is already quoted
    // works the same way: exit 9 and exit 8 come back unchanged.
    EXPECT_EQ(runCommand(L"C:\\Program Files\\Tools\\helper.exe", L"exit 9", true), 9u);
    EXPECT_EQ(runCommand(L"\"C:\\Program Files\\Tools\\helper.exe\"", L"exit 8", true), 8u);

    testsupport::LogCapture log;
    try {
        runCommand(L"C:\\Program Files\\Tools\\helper.exe exit 9", true); // the line names "C:\Program"
        ADD_FAILURE() << "no exception";
    } catch (const win32::Win32Error& e) {
        // The one-argument form takes the line as it stands, so an unquoted blank ends the image
        // name; the failure surfaces as Win32Error ERROR_FILE_NOT_FOUND after one Warn record.
        EXPECT_EQ(e.code().value(), ERROR_FILE_NOT_FOUND);
    }
    EXPECT_EQ(log.count(tavrin::LogLevel::Warn, L"Exception thrown", "Utilities"), 1u) << log.dump();
}

TEST(KillProcessThreads, EndsAChildWithFourThreads) {
    TestRoot root;
    PROCESS_INFORMATION pi = startThreads(4);
    std::vector<DWORD> tids;
    {
        // Each enumerated thread must carry the child's pid as its owner; this block collects the
        // four thread ids.
        tavrin::ThreadsEnumerator threads(pi.dwProcessId);
        for (auto& t : threads) {
            EXPECT_EQ(t.th32OwnerProcessID, pi.dwProcessId);
            tids.push_back(t.th32ThreadID);
        }
    }
    EXPECT_EQ(tids.size(), 4u);
    testsupport::LogCapture log;
    // Killing all four threads returns false here and logs no Warn; the child then ends with exit
    // code 5.
    EXPECT_FALSE(killProcessThreads(pi.dwProcessId));
    EXPECT_EQ(log.count(tavrin::LogLevel::Warn), 0u) << log.dump();
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 5u);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // Once the handles are closed, the child is reaped and its /proc entry goes away.
    EXPECT_TRUE(eventually([&] { return gone(pi.dwProcessId); }));

    // A process without threads left: nothing to do, nothing survives.
    tavrin::ThreadsEnumerator none(pi.dwProcessId);
    // For a pid with no threads the enumeration is an empty range, and killProcessThreads again
    // returns false.
    EXPECT_TRUE(none.begin() == none.end());
    EXPECT_FALSE(killProcessThreads(pi.dwProcessId));
}

TEST(KillProcessThreads, AProcessOfAnotherUserSurvivesWithWarnings) {
    SKIP_UNLESS_ROOT("run the killer as nobody");
    TestRoot root;
    PROCESS_INFORMATION pi = startThreads(4);
    std::string out = root.writeFile("killer.txt", "");
    // Every permission bit except the execute bits is kept, so the unprivileged killer can write
    // its result into this root-owned file.
    std::filesystem::permissions(out, std::filesystem::perms::all & ~std::filesystem::perms::others_exec &
                                          ~std::filesystem::perms::group_exec & ~std::filesystem::perms::owner_exec);
    const std::string killer = testsupport::runnableByAnyAccount(testsupport::binPath("port_killer"));
    const std::string target = std::to_string(pi.dwProcessId);
    struct passwd* pw = ::getpwnam("nobody");
    // If there is no passwd entry for "nobody", the uid and gid fall back to 65534.
    const uid_t uid = pw ? pw->pw_uid : 65534;
    const gid_t gid = pw ? pw->pw_gid : 65534;
    pid_t pid = ::fork();
    if (pid == 0) {
        // setgid must come before setuid, because after dropping root the group can no longer be
        // changed; exit codes 120 and 121 tell a failed privilege drop apart from a failed exec.
        if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(120);
        ::execl(killer.c_str(), killer.c_str(), target.c_str(), out.c_str(), static_cast<char*>(nullptr));
        ::_exit(121);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "killProcessThreads must report survivors";
    EXPECT_EQ(testsupport::readFile(out), "4\n"); // one WARN line per thread
    // A zero-timeout wait that returns WAIT_TIMEOUT shows the target is still running; the test
    // then ends it itself.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

TEST(SystemUtilities, UptimeNamesAndPaths) {
    TestRoot root;
    double uptime = 0;
    std::ifstream("/proc/uptime") >> uptime;
    // getSystemUptime counts 100 ns units: 1234.5 s of /proc/uptime corresponds to 12345000000,
    // and dividing by 1e7 returns to seconds within a 2.5 s tolerance.
    EXPECT_NEAR(static_cast<double>(getSystemUptime()) / 1e7, uptime, 2.5);

    platform::writeSetting("os", "ComputerName", "AGENTBOX");
    platform::writeSetting("os", "DnsDomain", "");
    // The computer names are read from the settings store, so ComputerName written here is
    // returned for the NetBIOS format.
    EXPECT_EQ(getComputerNameByFormat(ComputerNameNetBIOS), L"AGENTBOX");
    testsupport::LogCapture log;
    try {
        getComputerNameByFormat(ComputerNameDnsDomain); // empty: the size query does not say ERROR_MORE_DATA
        ADD_FAILURE() << "no exception";
    } catch (const win32::Win32Error& e) {
        // rfind(prefix, 0) == 0 checks that the message starts with the prefix.
        EXPECT_EQ(std::string(e.what()).rfind("GetComputerNameExW failed", 0), 0u) << e.what();
    }
    EXPECT_EQ(log.count(tavrin::LogLevel::Warn, L"Exception thrown", "SystemInformationUtils"), 1u) << log.dump();

    std::string self = std::filesystem::canonical("/proc/self/exe");
    EXPECT_EQ(getModuleFilePath(), platform::toWindowsPath(self));
    // getModuleFilePath gives the Windows path of the resolved executable, while
    // getProcessImageFileName gives its device-path form.
    EXPECT_EQ(getProcessImageFileName(GetCurrentProcess()), platform::toDevicePath(self));
    HANDLE waitOnly = OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId());
    // A handle opened with SYNCHRONIZE only lacks query rights, so asking for its image name
    // throws.
    EXPECT_THROW(getProcessImageFileName(waitOnly), win32::Win32Error);
    CloseHandle(waitOnly);
    EXPECT_EQ(getProcessSessionId(GetCurrentProcessId()), getProcessSessionId(GetCurrentProcessId()));
    // A pid with no process behind it makes getProcessSessionId throw.
    EXPECT_THROW(getProcessSessionId(0x7FFFFFF0u), win32::Win32Error);

    EXPECT_TRUE(std::regex_match(platform::wideToUtf8(getAgentVersion()), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
    EXPECT_TRUE(std::regex_match(platform::wideToUtf8(getFullAgentVersion()),
                                 std::regex(R"(\d+\.\d+\.\d+\.\d+\+[0-9a-f]{40}-Release\.x86)")));
}

TEST(SystemUtilities, Kernel32VersionAndShutdown) {
    TestRoot root;
    platform::writeSetting("os", "MajorVersion", "6");
    platform::writeSetting("os", "MinorVersion", "3");
    platform::writeSetting("os", "BuildNumber", "9600");
    platform::writeSetting("os", "Revision", "17031");
    // The kernel32 version joins the four settings with dots: 6, 3, 9600 and 17031 become
    // "6.3.9600.17031".
    EXPECT_EQ(getKernel32Version(), L"6.3.9600.17031");

    testsupport::LogCapture log;
    // shutdownSystem logs one Warn under "System" and writes its parameters to shutdown.log under
    // the test root.
    shutdownSystem();
    EXPECT_EQ(log.count(tavrin::LogLevel::Warn, L"Shutting down system", "System"), 1u) << log.dump();
    EXPECT_NE(testsupport::readFile(root.path() + "/shutdown.log").find("reboot=0 force=1 timeout=0 reason=0x80040013"),
              std::string::npos);
}
