// Processes, threads, toolhelp, modules, NT routines, time, versions, names, system information,
// shutdown requests.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/testsupport/ChildProcess.h"
#include "platform/testsupport/Eventually.h"
#include "platform/testsupport/TestRoot.h"
#include "windows.h"
#include "host/machine.h"
#include "host/text.h"
#include "host/process.h"

using testsupport::eventually;
using testsupport::TestRoot;

namespace {

std::wstring helperWindowsPath() { return platform::toWindowsPath(testsupport::binPath("proc_helper")); }

std::wstring quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

// Starts the helper with the given arguments (already a command-line tail); fails the test when it
// cannot be started.
PROCESS_INFORMATION startHelper(const std::wstring& tail, DWORD flags = 0) {
    // The helper path is quoted so that a blank in the build folder cannot split the program name,
    // and the tail follows after one blank exactly as given. Quoting is plain wrapping: a path
    // holding a quote or ending in a backslash would split differently.
    std::wstring line = quoted(helperWindowsPath()) + L" " + tail;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // EXPECT is used rather than ASSERT because gtest's ASSERT macros return from the enclosing
    // function and so work only in functions returning void. A failed start marks the test failed,
    // and the zero-initialised pi is still returned.
    PROCESS_INFORMATION pi{};
    // line.data() gives the writable buffer that CreateProcessW requires for its command line.
    // flags pass straight through, for example CREATE_NO_WINDOW or CREATE_SUSPENDED.
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi))
        << GetLastError();
    // The caller owns both handles in pi and must release them, normally through closeBoth, once
    // it is done waiting on or querying the child.
    return pi;
}

// Releases the thread handle and then the process handle. Afterwards pi.dwProcessId is still
// usable as a plain number, which the reaping and thread tests depend on, but neither handle may
// be used again.
void closeBoth(PROCESS_INFORMATION& pi) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

// Splits text on '\n' and drops the separators. For "a\nb\n": start 0 gives "a", start 2 gives
// "b", and start reaches 4, the size, so no empty last entry appears. "a\n\nb" keeps the empty
// middle line, and empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a trailing newline runs to the end of the text.
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        // When end was set to the text size, start becomes size + 1. That is not below size, so
        // the loop ends.
        start = end + 1;
    }
    return out;
}

// The check relies on Linux keeping /proc/<pid> until the process has been reaped. A zombie still
// has its directory, so this separates "collected" from merely "exited".
bool processGone(DWORD pid) {
    return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Each entry of /proc/<pid>/task is one thread. With the error_code overload, a missing process
// does not throw: the iterator compares equal to the end iterator, and the count is 0.
size_t threadCount(DWORD pid) {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        (void)e;
        ++n;
    }
    return n;
}

// Runs the helper program `program` with `args` as the user nobody and returns its exit status.
int runAsNobody(const std::vector<std::string>& argv) {
    // The vector is copied so that the first element can be replaced by the runnableByAnyAccount
    // result without changing the caller's vector.
    std::vector<std::string> program = argv;
    if (!program.empty()) program[0] = testsupport::runnableByAnyAccount(program[0]);
    // Everything the child needs is looked up and laid out before the fork: the child of a process
    // that may run other threads makes system calls only.
    struct passwd* pw = ::getpwnam("nobody");
    // When getpwnam finds no "nobody" entry, the same fixed numeric id is used for both the user
    // and the group.
    const uid_t uid = pw ? pw->pw_uid : 65534;
    const gid_t gid = pw ? pw->pw_gid : 65534;
    // args points into the strings owned by program, so program must stay alive until execv has
    // run. The trailing nullptr is the terminator that execv requires.
    std::vector<char*> args;
    for (auto& a : program) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child only drops privileges, execs and, on failure, calls _exit. _exit skips the atexit
    // handlers and destructors the child inherited from the test process. Exit codes 120 and 121
    // tell a failed privilege drop from a failed exec.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group is changed before the user, because once the user id is no longer root the
        // process may no longer change its group. setuid would then succeed while the group stayed
        // root's.
        if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(120);
        ::execv(args[0], args.data());
        ::_exit(121);
    }
    // waitpid blocks until the child ends. A child killed by a signal is reported as -1, so
    // callers comparing against 0 or 5 fail for it.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}


// The loader data's address in the process block, in the 32-bit and the 64-bit layout.
std::pair<uint32_t, uint64_t> loaderData(HANDLE process) {
    // Both the query and the block read must succeed. Otherwise the all-ones pair is returned,
    // which cannot be confused with the zero pair a forked copy without loader data reports.
    PROCESS_BASIC_INFORMATION pbi{};
    uint8_t peb[472] = {};
    SIZE_T got = 0;
    if (NtQueryInformationProcess(process, ProcessBasicInformation, &pbi, sizeof pbi, nullptr) != STATUS_SUCCESS ||
        !ReadProcessMemory(process, pbi.PebBaseAddress, peb, sizeof peb, &got))
        return {0xFFFFFFFF, 0xFFFFFFFF};
    // Both fields come from the same single copy of the block, so the two layouts can be compared
    // with each other.
    uint32_t ldr32 = 0;
    uint64_t ldr64 = 0;
    // memcpy from the byte buffer avoids the misaligned, aliasing-breaking reads that casting peb
    // + offset to an integer pointer would cause.
    std::memcpy(&ldr32, peb + 0x0C, sizeof ldr32);
    std::memcpy(&ldr64, peb + 0x18, sizeof ldr64);
    return {ldr32, ldr64};
}

// The command line in the process block (32-bit layout); "?" when it cannot be read.
std::wstring commandLineOf(HANDLE process) {
    // Three reads are chained: the process block, then the parameter block its 32-bit field points
    // to, then the text buffer the parameters point to. Any failed step gives "?", which callers
    // compare against.
    PROCESS_BASIC_INFORMATION pbi{};
    uint8_t peb[472] = {}, params[72] = {};
    SIZE_T got = 0;
    if (NtQueryInformationProcess(process, ProcessBasicInformation, &pbi, sizeof pbi, nullptr) != STATUS_SUCCESS ||
        !ReadProcessMemory(process, pbi.PebBaseAddress, peb, sizeof peb, &got))
        return L"?";
    uint32_t params32 = 0, buffer = 0;
    uint16_t length = 0;
    std::memcpy(&params32, peb + 0x10, 4);
    // The 32-bit address is widened through uintptr_t to form a pointer. It is only handed to
    // ReadProcessMemory and never dereferenced in this process.
    if (!ReadProcessMemory(process, reinterpret_cast<void*>(static_cast<uintptr_t>(params32)), params, sizeof params, &got))
        return L"?";
    // The length field counts bytes, not characters. The string is sized in bytes and the UTF-16LE
    // conversion halves it, so a length of 8 gives 4 wide characters.
    std::memcpy(&length, params + 0x40, 2);
    std::memcpy(&buffer, params + 0x44, 4);
    std::string bytes(length, '\0');
    if (!ReadProcessMemory(process, reinterpret_cast<void*>(static_cast<uintptr_t>(buffer)), bytes.data(), length, &got))
        return L"?";
    return platform::utf16leToWide(bytes.data(), bytes.size());
}

// A copy of /bin/sleep with bytes of its own at the end, runnable by every account.
std::string sleepCopy(const std::string& path, const std::string& own) {
    // The appended bytes give each copy content that differs from /bin/sleep and from other
    // copies. Tests can then check that a read returned this very file. The whole content is
    // returned for that comparison.
    std::string content = testsupport::readFile("/bin/sleep") + own;
    // trunc replaces any earlier file completely. The temporary stream is flushed and closed at
    // the end of the statement, before chmod and before the tests start the copy.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), 0755);
    return content;
}

// Compares the kernel's /proc/<pid>/exe link with image as exact strings, so image must be in the
// canonical form the kernel shows. When the link cannot be read, read_symlink returns an empty
// path, and the result is false for any non-empty image.
bool runsImage(DWORD pid, const std::string& image) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string() == image;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Command lines

TEST(CommandLine, SplitsByTheWindowsRules) {
    // Each case pairs a raw command line with the argument vector the splitter must produce. The
    // empty line must give no arguments at all, not one empty argument.
    struct Case {
        const wchar_t* line;
        std::vector<std::wstring> args;
    } cases[] = {
        {L"prog a b", {L"prog", L"a", L"b"}},
        {L"  prog\t a  ", {L"prog", L"a"}},
        {L"\"C:\\Program Files\\x.exe\" -a \"b c\"", {L"C:\\Program Files\\x.exe", L"-a", L"b c"}},
        {L"C:\\dir\\a\"b c", {L"C:\\dir\\a\"b", L"c"}},              // a quote inside the program name is kept
        {L"p a\\\\b", {L"p", L"a\\\\b"}},                            // backslashes alone are literal
        {L"p \"a\\\"b\"", {L"p", L"a\"b"}},                         // \" is a quote
        {L"p a\\\\\"b c\"", {L"p", L"a\\b c"}},                     // \\" is a backslash, then a quote
        {L"p \"a\\\\\\\"b\"", {L"p", L"a\\\"b"}},                   // \\\" is a backslash and a quote
        {L"p \"\"", {L"p", L""}},                                   // an empty argument
        {L"p \"a\"\"b\" c", {L"p", L"a\"b c"}},                       // "" inside quotes: a quote, quoting ends
        {L"p a\"b c\"d e", {L"p", L"ab cd", L"e"}},
        {L"p ; $(rm -rf x) `id` &&", {L"p", L";", L"$(rm", L"-rf", L"x)", L"`id`", L"&&"}},
        {L"", {}},
    };
    // The raw line is streamed on failure so the failing case can be identified in the output.
    for (auto& c : cases) EXPECT_EQ(platform::splitWindowsCommandLine(c.line), c.args) << c.line;
}

TEST(CommandLine, JoinGivesTheArgumentsBack) {
    // Joining must quote and escape each argument so that splitting returns it unchanged. By the
    // split rules above, a backslash run that ends up before a closing quote must be doubled, for
    // example in "trail blank\". Tabs and shell characters must also survive the round trip.
    std::vector<std::wstring> args = {L"C:\\Program Files\\x.exe", L"plain", L"with blank", L"",  L"q\"uote",
                                      L"trail\\",               L"trail blank\\", L"\\\\\"", L"a\tb", L"$(x);y"};
    EXPECT_EQ(platform::splitWindowsCommandLine(platform::joinWindowsCommandLine(args)), args);
}

// ---------------------------------------------------------------------------------------------
// Creating, waiting for and ending processes

TEST(CreateProcess, ArgumentsReachTheChildLiterallyWithoutAShell) {
    TestRoot root;
    std::string out = root.path() + "/argv.txt";
    // The tail mixes a command substitution that would create a file named pwned, backquotes,
    // quoting and a glob. If any shell read the line, touch would run and pwned would exist, and *
    // might expand.
    std::wstring tail = L"argv " + quoted(platform::utf8ToWide(out)) +
                        L" ; \"$(touch " + platform::utf8ToWide(root.path()) + L"/pwned)\" `id` \"a b\" c\\\"d *";
    PROCESS_INFORMATION pi = startHelper(tail);
    // The ten-second bound makes a hung helper fail the test instead of blocking it.
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    // code starts at 1 so that a value never written by GetExitCodeProcess cannot pass as the
    // expected 0.
    DWORD code = 1;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 0u);
    closeBoth(pi);
    // The expected list starts after the helper's mode word and output path. "a b" stays one
    // argument, c\"d becomes c"d, and * is passed literally because no shell expands it.
    std::vector<std::string> want = {";", "$(touch " + root.path() + "/pwned)", "`id`", "a b", "c\"d", "*"};
    EXPECT_EQ(lines(testsupport::readFile(out)), want);
    // This is the file the embedded touch would have created.
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/pwned"));
}

TEST(CreateProcess, ExitCodeIsStillActiveUntilTheChildEnds) {
    TestRoot root;
    PROCESS_INFORMATION pi = startHelper(L"sleep 300");
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    // STILL_ACTIVE is returned as the exit code while the child runs. That is why it is read
    // immediately after the start, before the helper can finish.
    EXPECT_EQ(code, STILL_ACTIVE);
    // A zero timeout polls the process handle without blocking and must report that the child has
    // not ended.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 0u);
    // The id reported for the handle must be the one CreateProcessW returned for it.
    EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
    closeBoth(pi);

    // pi is reused after closeBoth. A non-zero exit status must come through unchanged as the exit
    // code.
    pi = startHelper(L"exit 77");
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 77u);
    closeBoth(pi);
}

TEST(CreateProcess, EndedChildrenAreReapedWithoutAWait) {
    TestRoot root;
    std::vector<DWORD> pids;
    for (int i = 0; i < 3; ++i) {
        // Each child's handles are closed at once, so the platform itself must collect the ended
        // process; nobody here waits for it.
        PROCESS_INFORMATION pi = startHelper(L"exit 0");
        pids.push_back(pi.dwProcessId);
        closeBoth(pi); // nobody waits or asks for the exit code
    }
    // The check goes through eventually rather than being made once, because a child may not have
    // been collected yet when the loop reaches it.
    for (DWORD pid : pids) EXPECT_TRUE(eventually([&] { return processGone(pid); })) << "zombie " << pid;
}

TEST(CreateProcess, FindsBareNamesOnTheWindowsPathAndNeverGuessesPrefixes) {
    TestRoot root;
    std::string bin = std::filesystem::path(testsupport::binPath("proc_helper")).parent_path();
    // The machine's PATH setting gets a folder that does not exist first and the helper's folder
    // second. A bare name must skip the missing folder and be found in the next one.
    ASSERT_TRUE(platform::writeSetting("environment", "PATH", "C:\\nothing;" + platform::wideToUtf8(platform::toWindowsPath(bin))));
    std::string out = root.path() + "/argv.txt";
    // The program is named by its bare file name only, with no folder and no extension. "found" is
    // the argument the helper writes back.
    std::wstring line = L"proc_helper argv " + quoted(platform::utf8ToWide(out)) + L" found";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << GetLastError();
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    closeBoth(pi);
    // The helper wrote the one remaining argument followed by a newline.
    EXPECT_EQ(testsupport::readFile(out), "found\n");

    // An unquoted path with blanks names the program up to the first blank only: the longer
    // blank-separated prefixes are never tried.
    std::filesystem::create_directories(root.driveC() + "/tools/my dir");
    // The program really exists at the full path that contains a blank. The start must still fail:
    // only "C:\tools\my" is looked up, and it does not exist.
    std::filesystem::copy_file(testsupport::binPath("proc_helper"), root.driveC() + "/tools/my dir/prog.exe");
    std::wstring unquoted = L"C:\\tools\\my dir\\prog.exe exit 3";
    // si and pi are reused from the earlier start. On failure, nothing in pi is used.
    EXPECT_FALSE(CreateProcessW(nullptr, unquoted.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // A bare name found in no PATH folder fails with the same error as a missing full path.
    std::wstring missing = L"no_such_program_here arg";
    EXPECT_FALSE(CreateProcessW(nullptr, missing.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(CreateProcess, ApplicationNameAndCurrentFolder) {
    TestRoot root;
    std::string out = root.path() + "/cwd.txt";
    std::wstring app = helperWindowsPath();
    // With an application name given, the first word of the command line is not used to find the
    // program. The helper is started from app even though the line names "ignored-name".
    std::wstring line = L"ignored-name cwd " + quoted(platform::utf8ToWide(out));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, L"C:\\",
                               &si, &pi))
        << GetLastError();
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    closeBoth(pi);
    EXPECT_EQ(testsupport::readFile(out), root.driveC());

    // A current folder that does not exist is refused before any child is started, with
    // ERROR_DIRECTORY.
    EXPECT_FALSE(CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, L"C:\\missing", &si, &pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    // CREATE_SUSPENDED is refused outright with ERROR_NOT_SUPPORTED rather than ignored, so
    // callers never get a child that runs when they expect it to be stopped.
    EXPECT_FALSE(CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                                &si, &pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST(TerminateProcess, EndsTheChildWithTheGivenCode) {
    TestRoot root;
    PROCESS_INFORMATION pi = startHelper(L"sleep 60000");
    // A second handle is opened by id with only the rights needed: PROCESS_TERMINATE to end the
    // child, SYNCHRONIZE to wait on it, and limited query.
    HANDLE opened = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                pi.dwProcessId);
    ASSERT_NE(opened, nullptr);
    ASSERT_TRUE(TerminateProcess(opened, 42));
    ASSERT_EQ(WaitForSingleObject(opened, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    // The exit code is read through the original handle, so both handles must reflect the same
    // ended process.
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 42u);
    // Terminating a process that has already ended fails with ERROR_ACCESS_DENIED.
    EXPECT_FALSE(TerminateProcess(pi.hProcess, 1)); // already ended
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(opened);
    closeBoth(pi);
}

TEST(OpenProcess, ErrorsAndAccess) {
    TestRoot root;
    // Id 0 and an id far above any in use must both be refused with ERROR_INVALID_PARAMETER rather
    // than opening something.
    struct Case {
        DWORD pid;
        DWORD error;
    } cases[] = {{0, ERROR_INVALID_PARAMETER}, {0x7FFFFFF0u, ERROR_INVALID_PARAMETER}};
    for (auto& c : cases) {
        EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, c.pid), nullptr);
        EXPECT_EQ(GetLastError(), c.error) << c.pid;
    }
    // A handle opened for waiting only cannot terminate or read the image.
    PROCESS_INFORMATION pi = startHelper(L"sleep 60000");
    // This handle carries SYNCHRONIZE only, so it may be waited on but allows nothing else.
    HANDLE waitOnly = OpenProcess(SYNCHRONIZE, FALSE, pi.dwProcessId);
    ASSERT_NE(waitOnly, nullptr);
    EXPECT_FALSE(TerminateProcess(waitOnly, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    wchar_t buf[MAX_PATH];
    // Reading the image name needs query rights, which this handle lacks, so the call returns 0
    // with ERROR_ACCESS_DENIED.
    EXPECT_EQ(GetProcessImageFileNameW(waitOnly, buf, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(waitOnly);
    // The helper is ended through the full-rights handle and waited for, so the long sleep does
    // not outlive the test.
    ASSERT_TRUE(TerminateProcess(pi.hProcess, 1));
    WaitForSingleObject(pi.hProcess, 10000);
    closeBoth(pi);
}

TEST(OpenProcess, OtherUsersMayOnlyWaitAndQueryLimited) {
    SKIP_UNLESS_ROOT("run a helper as nobody");
    TestRoot root;
    // The helper runs under the test's own account, which is root given the skip above. The probes
    // run as nobody, a different account.
    PROCESS_INFORMATION pi = startHelper(L"sleep 60000");
    std::string pid = std::to_string(pi.dwProcessId);
    std::string probe = testsupport::binPath("proc_probe");
    // Exit codes of proc_probe: 0 opened, 5 access denied.
    EXPECT_EQ(runAsNobody({probe, "open", pid, std::to_string(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION)}), 0);
    EXPECT_EQ(runAsNobody({probe, "open", pid, std::to_string(PROCESS_TERMINATE)}), 5);
    EXPECT_EQ(runAsNobody({probe, "open", pid, std::to_string(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ)}), 5);
    EXPECT_EQ(runAsNobody({probe, "openthread", pid, std::to_string(THREAD_TERMINATE)}), 5);
    // The refused requests must have left the helper running.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 10000);
    closeBoth(pi);
}

// ---------------------------------------------------------------------------------------------
// Threads

// Another process's exit code, once seen, is what the handle reports for good: after its parent has
// collected it too, when nothing of it is left to read and its id may name another process.
TEST(OpenProcess, TheExitCodeOfAnotherProcessStaysAfterItsParentCollectedIt) {
    int go[2];
    // The pipe is a start signal. The child blocks in read until the parent closes the write end,
    // so the parent can open the child and see STILL_ACTIVE before the child exits.
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The child must close its own copy of the write end first. read returns end-of-file only
        // once every copy of that end is closed, so keeping one would leave the child blocked for
        // good.
        char c = 0;
        ::close(go[1]);
        (void)!::read(go[0], &c, 1);
        ::_exit(42);
    }
    ASSERT_GT(child, 0);
    ::close(go[0]);
    // The handle is opened while the child is surely alive and its id cannot name anything else.
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(child));
    ASSERT_NE(process, nullptr) << GetLastError();
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    ::close(go[1]); // the child reads the end and exits
    // The wait ends once the child has exited, but the child is not yet collected. This process is
    // its parent and collects it only at the waitpid below.
    ASSERT_EQ(WaitForSingleObject(process, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    // Waiting to be collected, it shows its status.
    EXPECT_TRUE(eventually([&] { return GetExitCodeProcess(process, &code) && code == 42; })) << code;
    // After waitpid the kernel has dropped the child entirely. The handle must still report 42
    // from what it saw before.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(process);
}

// The calling process's id is asked of the kernel once: a child made by fork has its own.
TEST(Processes, AForkedChildHasItsOwnProcessId) {
    ASSERT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
    ASSERT_EQ(GetProcessId(GetCurrentProcess()), static_cast<DWORD>(::getpid()));
    // Both queries were checked against getpid before the fork, so any difference in the child can
    // come only from a value kept from the parent.
    const pid_t child = ::fork();
    if (child == 0) {
        // In the child, getpid returns the child's new id. An id remembered from the parent would
        // differ from it.
        const DWORD own = static_cast<DWORD>(::getpid());
        // wrong counts the failed checks and becomes the exit status, so the parent sees 0 only
        // when every check in the child held.
        int wrong = 0;
        wrong += GetCurrentProcessId() != own;
        wrong += GetProcessId(GetCurrentProcess()) != own;
        // Its own id opens itself, the process that can be queried and waited on.
        HANDLE self = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, own);
        // A zero-timeout wait on a handle to itself must time out, because the process holding the
        // handle is running.
        wrong += self == nullptr || GetProcessId(self) != own || WaitForSingleObject(self, 0) != WAIT_TIMEOUT;
        ::_exit(wrong);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that crashed or was killed fails here rather than leaving a meaningless status to
    // compare.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "queries of the child that named another process";
}

TEST(Threads, TerminatingOneThreadOfAnotherProcessEndsIt) {
    TestRoot root;
    PROCESS_INFORMATION pi = startHelper(L"threads 4");
    // The snapshot is taken only after /proc shows all four threads, so none is missed because it
    // had not started yet.
    ASSERT_TRUE(eventually([&] { return threadCount(pi.dwProcessId) == 4; }));

    // Threads are still filtered by owner below, because the entries are not assumed to belong to
    // the given process only.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, pi.dwProcessId);
    ASSERT_NE(snap, INVALID_HANDLE_VALUE);
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    std::vector<DWORD> tids;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == pi.dwProcessId) tids.push_back(te.th32ThreadID);
    // The end of the thread list is signalled by ERROR_NO_MORE_FILES, not by any other error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    CloseHandle(snap);
    ASSERT_EQ(tids.size(), 4u);
    // The first thread listed has the process's own id, as the main thread does on Linux.
    EXPECT_EQ(tids[0], pi.dwProcessId);

    // tids[2] is not the main thread. Terminating any single thread of another process ends the
    // whole process, with that thread's code 5 as its exit code.
    HANDLE t = OpenThread(THREAD_TERMINATE, FALSE, tids[2]);
    ASSERT_NE(t, nullptr) << GetLastError();
    ASSERT_TRUE(TerminateThread(t, 5));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 5u);
    // Terminating a thread that is already gone still succeeds, since there is nothing left to
    // end.
    EXPECT_TRUE(TerminateThread(t, 5)); // gone already: nothing left to end
    CloseHandle(t);
    closeBoth(pi);
    // Only after the handles are closed and the process is collected are its thread ids gone.
    EXPECT_TRUE(eventually([&] { return processGone(pi.dwProcessId); }));
    // A thread that has ended cannot be opened.
    EXPECT_EQ(OpenThread(THREAD_TERMINATE, FALSE, tids[1]), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Threads, ThreadsOfTheCallingProcessCannotBeTerminated) {
    // Terminating a thread of the calling process is refused with ERROR_NOT_SUPPORTED instead of
    // ending any thread.
    EXPECT_FALSE(TerminateThread(GetCurrentThread(), 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    // The pseudo handle for the current thread resolves to the id GetCurrentThreadId reports.
    EXPECT_EQ(GetThreadId(GetCurrentThread()), GetCurrentThreadId());
}

// ---------------------------------------------------------------------------------------------
// Lists of processes

TEST(Toolhelp, ProcessSnapshotListsTheIdleProcessAndThisOne) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snap, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W e{};
    // A size one byte short is rejected with ERROR_BAD_LENGTH before any entry is returned. The
    // correct size then reads the first entry from the same snapshot.
    e.dwSize = sizeof e - 1;
    EXPECT_FALSE(Process32FirstW(snap, &e));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
    e.dwSize = sizeof e;
    ASSERT_TRUE(Process32FirstW(snap, &e));
    // The first entry is the idle process, with id 0 and the fixed name "[System Process]".
    EXPECT_EQ(e.th32ProcessID, 0u);
    EXPECT_STREQ(e.szExeFile, L"[System Process]");
    bool self = false;
    // Only this process's entry is checked: its parent id must match getppid, its name must be the
    // test binary's, and at least one thread must be counted.
    while (Process32NextW(snap, &e)) {
        if (e.th32ProcessID != GetCurrentProcessId()) continue;
        self = true;
        EXPECT_EQ(e.th32ParentProcessID, static_cast<DWORD>(::getppid()));
        EXPECT_STREQ(e.szExeFile, L"platform_tests");
        EXPECT_GE(e.cntThreads, 1u);
    }
    // The walk ends with ERROR_NO_MORE_FILES, the same end signal as the thread list.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(self);
    CloseHandle(snap);
}

TEST(EnumProcesses, ListsIdsAndCutsAtTheBuffer) {
    std::vector<DWORD> ids(4096);
    DWORD bytes = 0;
    // The buffer size and the returned count are both in bytes, 4 per id, so bytes / 4 is the
    // number of ids. 4096 slots give 16384 bytes.
    ASSERT_TRUE(EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * 4), &bytes));
    ids.resize(bytes / 4);
    // The idle process, id 0, comes first, as in the snapshot.
    EXPECT_EQ(ids.front(), 0u);
    EXPECT_NE(std::find(ids.begin(), ids.end(), GetCurrentProcessId()), ids.end());
    // A buffer with room for two ids does not make the call fail. The list is cut to exactly 8
    // bytes, so a full buffer is the only sign that ids were left out.
    DWORD two[2];
    ASSERT_TRUE(EnumProcesses(two, sizeof two, &bytes));
    EXPECT_EQ(bytes, sizeof two);
}

// A machine root is a machine: its lists hold the processes started in it (PLATFORM_ROOT naming
// it, by any name), never another root's, nor those of the default root.
TEST(EnumProcesses, ListsOnlyThisMachinesProcesses) {
    // other exists only to provide the path of a root that is not the one these children must be
    // counted in.
    TestRoot other;
    TestRoot root;
    // A link in the root to the root itself goes with the root.
    const std::string link = root.path() + "/this-root";
    // The link lives inside the root and points back at it, so naming the root through the link
    // must still count as this root.
    std::filesystem::create_directory_symlink(root.path(), link);
    struct Started {
        const char* what;
        // Each list holds the arguments that go between /usr/bin/env and the sleep command.
        std::vector<std::string> environment; // given to /usr/bin/env before the program
        // listed says whether the child must appear in both process lists.
        bool listed;
    } cases[] = {
        {"inherits this root", {}, true},
        {"names this root through a link", {"PLATFORM_ROOT=" + link + "/"}, true},
        {"names another root", {"PLATFORM_ROOT=" + other.path()}, false},
        {"names no root (the default one)", {"-u", "PLATFORM_ROOT"}, false},
    };
    std::vector<std::unique_ptr<testsupport::ChildProcess>> children;
    for (const auto& c : cases) {
        // Each child starts through /usr/bin/env so its PLATFORM_ROOT can be set, or removed with
        // -u, before sleep runs.
        std::vector<std::string> args{"/usr/bin/env"};
        args.insert(args.end(), c.environment.begin(), c.environment.end());
        args.insert(args.end(), {"/bin/sleep", "60"});
        // Output is not captured, because these children write nothing the test reads.
        children.push_back(std::make_unique<testsupport::ChildProcess>(args, testsupport::ChildProcess::Options{
                                                                                  .captureOutput = false}));
        ASSERT_TRUE(children.back()->started());
        // Its environment is the one env gave it once sleep runs.
        const std::string exe = "/proc/" + std::to_string(children.back()->pid()) + "/exe";
        // The link is compared by file name only, because /bin/sleep may resolve to a different
        // full path.
        ASSERT_TRUE(eventually([&] {
            std::error_code error;
            return std::filesystem::read_symlink(exe, error).filename() == "sleep";
        }));
    }
    // The buffer is larger than in the earlier test so that busy machines do not cut the list
    // before the children.
    std::vector<DWORD> ids(65536);
    DWORD bytes = 0;
    ASSERT_TRUE(EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * 4), &bytes));
    ids.resize(bytes / 4);
    // The snapshot's process ids are gathered into a set for the membership checks below.
    std::set<DWORD> snapshot;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snap, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) snapshot.insert(e.th32ProcessID);
    CloseHandle(snap);
    // Children were pushed in case order, so index i pairs each child with its case.
    for (size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const DWORD pid = static_cast<DWORD>(children[i]->pid());
        // EnumProcesses and the toolhelp snapshot must agree with each other and with the case's
        // expectation.
        EXPECT_EQ(std::find(ids.begin(), ids.end(), pid) != ids.end(), cases[i].listed);
        EXPECT_EQ(snapshot.count(pid) == 1, cases[i].listed);
    }
    // This process is, whatever its environment said when it started.
    EXPECT_NE(std::find(ids.begin(), ids.end(), GetCurrentProcessId()), ids.end());
    EXPECT_EQ(snapshot.count(GetCurrentProcessId()), 1u);
    // Threads are listed for every process: a caller that holds an id finds that process's threads.
    std::set<DWORD> owners;
    // The thread snapshot is taken for all processes, not just this machine's, and only its owner
    // ids are kept.
    snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    ASSERT_NE(snap, INVALID_HANDLE_VALUE);
    THREADENTRY32 t{};
    t.dwSize = sizeof t;
    for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t)) owners.insert(t.th32OwnerProcessID);
    CloseHandle(snap);
    // Each child, listed or not, must own at least one thread entry; a count of 1 in the set means
    // present.
    for (const auto& child : children) EXPECT_EQ(owners.count(static_cast<DWORD>(child->pid())), 1u);
    // The children are killed so that their one-minute sleeps do not outlive the test.
    for (auto& child : children) child->signal(SIGKILL);
}

// ---------------------------------------------------------------------------------------------
// Images, modules, times, sessions

TEST(Images, ProcessImageIsTheDevicePathOfItsExecutable) {
    TestRoot root;
    // The expected value is the device-path form of the canonical executable, which is the form
    // GetProcessImageFileNameW returns.
    std::wstring want = platform::toDevicePath(std::filesystem::canonical("/proc/self/exe"));
    wchar_t buf[MAX_PATH];
    DWORD n = GetProcessImageFileNameW(GetCurrentProcess(), buf, MAX_PATH);
    // The return value is the length in characters, without the terminating null.
    ASSERT_EQ(n, want.size());
    EXPECT_EQ(std::wstring(buf), want);
    // A buffer exactly as long as the name leaves no room for the terminating null, so the call
    // returns 0 with ERROR_INSUFFICIENT_BUFFER instead of cutting the name.
    EXPECT_EQ(GetProcessImageFileNameW(GetCurrentProcess(), buf, static_cast<DWORD>(want.size())), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    // A child's image stays known after the child has ended.
    PROCESS_INFORMATION pi = startHelper(L"exit 0");
    // The wait makes sure the child has ended before its image is queried.
    WaitForSingleObject(pi.hProcess, 10000);
    ASSERT_GT(GetProcessImageFileNameW(pi.hProcess, buf, MAX_PATH), 0u);
    EXPECT_EQ(std::wstring(buf), platform::toDevicePath(testsupport::binPath("proc_helper")));
    DWORD size = MAX_PATH;
    // QueryFullProcessImageNameW with flag 0 gives the Win32 path form, while
    // GetProcessImageFileNameW gives the device form. Both are checked for the same ended child.
    ASSERT_TRUE(QueryFullProcessImageNameW(pi.hProcess, 0, buf, &size));
    EXPECT_EQ(std::wstring(buf), helperWindowsPath());
    closeBoth(pi);
}

// An exec replaces the image of a process: a handle opened before it shows the new one, and the
// last one once the process has ended.
TEST(Images, AHandleShowsTheImageTheProcessRunsNow) {
    TestRoot root;
    const std::string go = root.path() + "/go";
    // The shell loops until the go file exists and then execs sleep. The same process, under the
    // same id, switches image at a moment the test controls.
    testsupport::ChildProcess shell({"/bin/sh", "-c", "while [ ! -e " + go + " ]; do sleep 0.02; done; exec /bin/sleep 60"});
    const DWORD pid = static_cast<DWORD>(shell.pid());
    const std::string sh = std::filesystem::canonical("/bin/sh");
    // The process is opened only once it is seen running sh, so the first check compares against a
    // settled image.
    ASSERT_TRUE(eventually([&] { return runsImage(pid, sh); }));
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    ASSERT_NE(process, nullptr);
    // shown gives "?" when the query fails, so a failure shows up in the comparison instead of as
    // an empty string.
    const auto shown = [&] {
        wchar_t buf[MAX_PATH] = {};
        return GetProcessImageFileNameW(process, buf, MAX_PATH) ? std::wstring(buf) : std::wstring(L"?");
    };
    EXPECT_EQ(shown(), platform::toDevicePath(sh));
    const std::string sleep = std::filesystem::canonical("/bin/sleep");
    // Creating the go file ends the shell's loop, and the exec then replaces its image with sleep.
    std::ofstream(go) << "go";
    ASSERT_TRUE(eventually([&] { return shown() == platform::toDevicePath(sleep); }));
    // After the kill and the collection, the handle must go on showing sleep, the last image the
    // process ran.
    shell.signal(SIGKILL);
    ASSERT_TRUE(shell.wait().has_value());
    EXPECT_EQ(shown(), platform::toDevicePath(sleep));
    CloseHandle(process);
}

TEST(Images, ModuleFileNameTruncatesLikeWindows) {
    TestRoot root;
    std::wstring want = platform::toWindowsPath(std::filesystem::canonical("/proc/self/exe"));
    // The buffer has room for the name plus its terminator, so the full length comes back.
    std::vector<wchar_t> buf(want.size() + 1);
    EXPECT_EQ(GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())), want.size());
    EXPECT_EQ(std::wstring(buf.data()), want);
    // With room for 5 characters, 4 are copied and null-terminated. The call returns the buffer
    // size, 5, and sets ERROR_INSUFFICIENT_BUFFER instead of failing, as Windows does.
    EXPECT_EQ(GetModuleFileNameW(nullptr, buf.data(), 5), 5u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::wstring(buf.data()), want.substr(0, 4));

    HMODULE modules[4];
    DWORD needed = 0;
    // Room for four modules is given, but needed reports the bytes for one, so only the main image
    // is listed.
    ASSERT_TRUE(EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &needed));
    EXPECT_EQ(needed, sizeof(HMODULE));
    wchar_t base[MAX_PATH];
    ASSERT_GT(GetModuleBaseNameW(GetCurrentProcess(), modules[0], base, MAX_PATH), 0u);
    // The base name is the test binary's file name as it stands, with no extension added.
    EXPECT_STREQ(base, L"platform_tests");
    PROCESS_MEMORY_COUNTERS pmc{};
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc));
    EXPECT_GT(pmc.PagefileUsage, 0u);
    EXPECT_GT(pmc.WorkingSetSize, 0u);
}

TEST(Times, CreationTimeIsStableAndRecent) {
    TestRoot root;
    FILETIME before{};
    GetSystemTimeAsFileTime(&before);
    PROCESS_INFORMATION pi = startHelper(L"sleep 60000");
    FILETIME c1{}, e1{}, k1{}, u1{}, c2{}, e2{}, k2{}, u2{};
    ASSERT_TRUE(GetProcessTimes(pi.hProcess, &c1, &e1, &k1, &u1));
    // A second handle with limited rights must see the very same creation time as the handle from
    // CreateProcessW.
    HANDLE other = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pi.dwProcessId);
    ASSERT_TRUE(GetProcessTimes(other, &c2, &e2, &k2, &u2));
    EXPECT_EQ(platform::fileTimeValue(c1), platform::fileTimeValue(c2));
    // Boot time has whole-second precision: allow a little more than a second either way.
    int64_t delta = static_cast<int64_t>(platform::fileTimeValue(c1)) - static_cast<int64_t>(platform::fileTimeValue(before));
    EXPECT_LT(std::llabs(delta), 30000000ll);
    // The exit time stays 0 while the process is running.
    EXPECT_EQ(platform::fileTimeValue(e1), 0u);
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 10000);
    GetExitCodeProcess(pi.hProcess, nullptr);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    // After the end, the creation time is unchanged, and the exit time is no earlier than the
    // moment before the start.
    ASSERT_TRUE(GetProcessTimes(pi.hProcess, &c2, &e2, &k2, &u2));
    EXPECT_EQ(platform::fileTimeValue(c1), platform::fileTimeValue(c2));
    EXPECT_GE(platform::fileTimeValue(e2), platform::fileTimeValue(before));
    CloseHandle(other);
    closeBoth(pi);
}

// A process that runs on the processor: its times grow while it runs and stay once it has ended and
// been collected.
TEST(Times, TheTimesOfAnotherProcessGrowWhileItRunsAndStayAfterItsEnd) {
    TestRoot root;
    const pid_t busy = ::fork();
    if (busy == 0) {
        // The volatile counter keeps the compiler from removing the endless loop. The child never
        // returns into test code and ends only through SIGKILL below.
        for (volatile unsigned long n = 0;; n = n + 1) {
        }
    }
    ASSERT_GT(busy, 0);
    // Limited query rights are enough to read another process's times.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(busy));
    ASSERT_NE(process, nullptr) << GetLastError();
    // times returns the kernel and user times as a pair, in 100 ns units.
    const auto times = [&] {
        FILETIME c{}, e{}, k{}, u{};
        EXPECT_TRUE(GetProcessTimes(process, &c, &e, &k, &u));
        return std::pair<uint64_t, uint64_t>{platform::fileTimeValue(k), platform::fileTimeValue(u)};
    };
    // 100 ms of the processor, in units of 100 ns.
    ASSERT_TRUE(eventually([&] { return times().second >= 1000000; }, std::chrono::seconds(20)));
    // The running sample is taken after at least 100 ms of user time has been seen.
    const auto running = times();
    ::kill(busy, SIGKILL);
    ::waitpid(busy, nullptr, 0);
    // After the kill and the collection the times must still be readable and no smaller than while
    // the process ran.
    const auto ended = times();
    EXPECT_GE(ended.first, running.first);
    EXPECT_GE(ended.second, running.second);
    CloseHandle(process);
}

TEST(Sessions, ProcessIdToSessionId) {
    DWORD session = 99;
    EXPECT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    // An id that names no process fails with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(ProcessIdToSessionId(0x7FFFFFF0u, &session));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Ids that name no process, whatever /proc shows under them, are refused by the routines that take
// a process id.
TEST(ProcessIds, AnIdThatNamesNoProcessIsRefused) {
    std::atomic<pid_t> thread{0};
    std::atomic<bool> done{false};
    // The extra thread publishes its kernel thread id and then sleeps in 1 ms steps until done is
    // set. Its id has a /proc entry but names a thread, not a process.
    std::thread other([&] {
        thread = ::gettid();
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // The ids are built only once the thread has published a non-zero id.
    ASSERT_TRUE(eventually([&] { return thread != 0; }));
    std::vector<std::pair<std::string, DWORD>> ids = {
        {"process 0", 0}, {"an unused id", 0x7FFFFFF0u}, {"another thread of this process", static_cast<DWORD>(thread.load())}};
    // The kernel's thread starter, where this machine shows it.
    if (testsupport::readFile("/proc/2/stat").find("(kthreadd)") != std::string::npos) ids.push_back({"a kernel thread", 2});
    for (const auto& [name, id] : ids) {
        SCOPED_TRACE(name);
        // The last error is cleared so that a value left from an earlier call cannot satisfy the
        // check.
        SetLastError(0);
        EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        DWORD session = 99;
        SetLastError(0);
        // For the kernel thread, only OpenProcess must refuse the id; the session query is not
        // checked for it.
        if (name != "a kernel thread") {
            EXPECT_FALSE(ProcessIdToSessionId(id, &session));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
    }
    // The thread must be stopped and joined before it goes out of scope, since destroying a
    // joinable std::thread terminates the program.
    done = true;
    other.join();
}

// ---------------------------------------------------------------------------------------------
// NT routines

TEST(NtRoutines, FoundThroughTheirModule) {
    // Routines are looked up in ntdll by name and cast to the declared type of
    // NtQuerySystemInformation.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    ASSERT_NE(ntdll, nullptr);
    auto query = reinterpret_cast<decltype(&NtQuerySystemInformation)>(GetProcAddress(ntdll, "NtQuerySystemInformation"));
    ASSERT_NE(query, nullptr);
    // An unknown routine name gives null with ERROR_PROC_NOT_FOUND.
    EXPECT_EQ(GetProcAddress(ntdll, "NtNoSuchRoutine"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    // A module that is not provided has no handle, so null is returned.
    EXPECT_EQ(GetModuleHandleW(L"msvcrt.dll"), nullptr);

    SYSTEM_TIMEOFDAY_INFORMATION t{};
    ULONG returned = 0;
    ASSERT_EQ(query(SystemTimeOfDayInformation, &t, sizeof t, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, sizeof t);
    double uptime = 0;
    // The first field of /proc/uptime is the seconds since boot.
    std::ifstream("/proc/uptime") >> uptime;
    // Both times count 100 ns units, so their difference divided by 1e7 is seconds since boot. It
    // must be within 2.5 s of /proc/uptime.
    double reported = static_cast<double>(t.CurrentTime.QuadPart - t.BootTime.QuadPart) / 1e7;
    EXPECT_NEAR(reported, uptime, 2.5);
    // A 24-byte buffer is not the structure's size and gets STATUS_INFO_LENGTH_MISMATCH. An
    // unsupported class gets STATUS_INVALID_INFO_CLASS even with a correct size.
    EXPECT_EQ(query(SystemTimeOfDayInformation, &t, 24, &returned), STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(query(SystemBasicInformation, &t, sizeof t, &returned), STATUS_INVALID_INFO_CLASS);
}

TEST(CommandLine, OwnCommandLineSplitsBackIntoTheArguments) {
    const wchar_t* line = GetCommandLineW();
    ASSERT_NE(line, nullptr);
    // Repeated calls return the same pointer, so callers may keep it.
    EXPECT_EQ(line, GetCommandLineW()); // one text for the whole process
    // /proc/self/cmdline holds the real arguments, each terminated by a NUL byte.
    const std::string raw = testsupport::readFile("/proc/self/cmdline");
    std::vector<std::wstring> expected;
    // For "a\0b c\0", the loop gives {"a", "b c"}. It stops after the last NUL, because start then
    // equals the size.
    for (size_t start = 0; start < raw.size();) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        expected.push_back(platform::utf8ToWide(raw.substr(start, end - start)));
        start = end + 1;
    }
    ASSERT_FALSE(expected.empty());
    // The Windows command line must split back into exactly those arguments, so arguments with
    // blanks or quotes must have been quoted and escaped when the line was built.
    EXPECT_EQ(platform::splitWindowsCommandLine(line), expected);
}

TEST(Modules, DllDirectoryRoutinesFollowTheSystemVersion) {
    TestRoot root;
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    ASSERT_NE(kernel32, nullptr);
    // Per the table, 6.2 and later always export the two routines. 6.1 and 6.0 export them only
    // with the update setting non-empty, and 5.1 never does, even with it.
    struct Case {
        const char* major;
        const char* minor;
        const char* update;
        bool exported;
    } cases[] = {
        {"10", "0", "", true}, {"6", "2", "", true}, {"6", "1", "", false},
        {"6", "1", "1", true}, {"6", "0", "1", true}, {"5", "1", "1", false},
    };
    for (const auto& c : cases) {
        platform::writeSetting("os", "MajorVersion", c.major);
        platform::writeSetting("os", "MinorVersion", c.minor);
        platform::writeSetting("os", "KB2533623", c.update);
        // The settings are reloaded so that the new version is in effect before the lookups.
        platform::reloadMachineSettings();
        SCOPED_TRACE(std::string(c.major) + "." + c.minor + " update " + c.update);
        EXPECT_EQ(GetProcAddress(kernel32, "AddDllDirectory") != nullptr, c.exported);
        EXPECT_EQ(GetProcAddress(kernel32, "RemoveDllDirectory") != nullptr, c.exported);
        // The last error is checked only for refusals, since a successful lookup need not set it.
        if (!c.exported) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
        }
    }
}

TEST(Modules, AddDllDirectoryTakesExistingQualifiedFolders) {
    TestRoot root;
    std::filesystem::create_directories(root.driveC() + "/libs");
    root.writeFile("drive_c/file.dll", "x");
    DLL_DIRECTORY_COOKIE cookie = AddDllDirectory(L"C:\\libs");
    ASSERT_NE(cookie, nullptr);
    // Adding the same folder twice gives two different cookies, and each must be removed on its
    // own.
    DLL_DIRECTORY_COOKIE second = AddDllDirectory(L"C:\\libs");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, cookie);
    EXPECT_TRUE(RemoveDllDirectory(cookie));
    // A cookie that was already removed is refused with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(RemoveDllDirectory(cookie));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(RemoveDllDirectory(second));

    // A relative path and a null path are refused as invalid before the folder is looked at.
    EXPECT_EQ(AddDllDirectory(L"libs"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(AddDllDirectory(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A missing folder gives ERROR_FILE_NOT_FOUND. An existing file that is not a folder gives
    // ERROR_DIRECTORY.
    EXPECT_EQ(AddDllDirectory(L"C:\\missing"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(AddDllDirectory(L"C:\\file.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

TEST(NtRoutines, ParentAndCommandLineThroughTheProcessBlock) {
    TestRoot root;
    // The tail has two blanks before 60000, but the expected command line below has one, and the
    // quoted "two words" stays quoted.
    PROCESS_INFORMATION pi = startHelper(L"sleep  60000 \"two words\"");
    // The child's /proc cmdline must have content before the queries below are made.
    ASSERT_TRUE(eventually([&] { return !testsupport::readFile("/proc/" + std::to_string(pi.dwProcessId) + "/cmdline").empty(); }));
    PROCESS_BASIC_INFORMATION pbi{};
    ULONG returned = 0;
    ASSERT_EQ(NtQueryInformationProcess(pi.hProcess, ProcessBasicInformation, &pbi, sizeof pbi, &returned),
              STATUS_SUCCESS);
    // The parent id in the basic information must be this test process, which started the helper.
    EXPECT_EQ(pbi.InheritedFromUniqueProcessId, GetCurrentProcessId());
    EXPECT_EQ(pbi.UniqueProcessId, pi.dwProcessId);
    // The exit status field holds STILL_ACTIVE while the child runs.
    EXPECT_EQ(static_cast<DWORD>(pbi.ExitStatus), STILL_ACTIVE);

    // The 32-bit layout: parameters at PEB+0x10; command line length at +0x40, buffer at +0x44.
    uint8_t peb[472];
    SIZE_T got = 0;
    ASSERT_TRUE(ReadProcessMemory(pi.hProcess, pbi.PebBaseAddress, peb, sizeof peb, &got));
    uint32_t params32 = 0;
    std::memcpy(&params32, peb + 0x10, 4);
    uint8_t params[72];
    ASSERT_TRUE(ReadProcessMemory(pi.hProcess, reinterpret_cast<void*>(static_cast<uintptr_t>(params32)), params,
                                  sizeof params, &got));
    uint16_t length = 0;
    uint32_t buffer = 0;
    std::memcpy(&length, params + 0x40, 2);
    std::memcpy(&buffer, params + 0x44, 4);
    std::string bytes(length, '\0');
    ASSERT_TRUE(ReadProcessMemory(pi.hProcess, reinterpret_cast<void*>(static_cast<uintptr_t>(buffer)), bytes.data(),
                                  length, &got));
    EXPECT_EQ(platform::utf16leToWide(bytes.data(), bytes.size()),
              helperWindowsPath() + L" sleep 60000 \"two words\"");
    // Past the end of a block the read is cut short.
    std::vector<uint8_t> tooMuch(length + 100);
    EXPECT_FALSE(ReadProcessMemory(pi.hProcess, reinterpret_cast<void*>(static_cast<uintptr_t>(buffer)), tooMuch.data(),
                                   tooMuch.size(), &got));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PARTIAL_COPY));

    // Real memory of the calling process reads through.
    int value = 0x1234567;
    int copy = 0;
    // Through the current-process pseudo handle, an address of this process reads its actual
    // memory.
    ASSERT_TRUE(ReadProcessMemory(GetCurrentProcess(), &value, &copy, sizeof copy, &got));
    EXPECT_EQ(copy, value);
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 10000);
    closeBoth(pi);
}

// The text read after the parameters is the line whose length they gave, even when the process
// changes its arguments between the two reads; once it has been read to its end, the next read of
// the parameters sees the line as it is now.
TEST(NtRoutines, TheCommandLineTextIsTheLineItsParametersMeasured) {
    const std::wstring before = commandLineOf(GetCurrentProcess());
    ASSERT_NE(before, L"?");
    PROCESS_BASIC_INFORMATION pbi{};
    ASSERT_EQ(NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &pbi, sizeof pbi, nullptr),
              STATUS_SUCCESS);
    // commandLineOf's first two reads are repeated here by hand, so the change can be made between
    // measuring the line and reading its text.
    uint8_t peb[472] = {}, params[72] = {};
    SIZE_T got = 0;
    ASSERT_TRUE(ReadProcessMemory(GetCurrentProcess(), pbi.PebBaseAddress, peb, sizeof peb, &got));
    uint32_t params32 = 0, buffer = 0;
    uint16_t length = 0;
    std::memcpy(&params32, peb + 0x10, 4);
    ASSERT_TRUE(ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<void*>(static_cast<uintptr_t>(params32)), params,
                                  sizeof params, &got));
    std::memcpy(&length, params + 0x40, 2);
    std::memcpy(&buffer, params + 0x44, 4);

    // This process's first argument, changed in place (as the kernel shows it) and put back at the end.
    char* first = program_invocation_name;
    const char kept = first[0];
    // The first letter becomes Z, or Y if it already was Z, so the line surely differs while its
    // length stays the same.
    first[0] = kept == 'Z' ? 'Y' : 'Z';
    std::string bytes(length, '\0');
    // The text is read with the length and address measured before the change, and it must still
    // give the old line.
    const bool read =
        ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<void*>(static_cast<uintptr_t>(buffer)), bytes.data(), length, &got);
    // A fresh read that starts from the parameters must see the changed line.
    const std::wstring after = commandLineOf(GetCurrentProcess());
    // The letter is restored before any assertion, so a failing ASSERT cannot return with this
    // process's argument changed.
    first[0] = kept;
    ASSERT_TRUE(read);
    EXPECT_EQ(platform::utf16leToWide(bytes.data(), bytes.size()), before);
    EXPECT_NE(after, before);
    EXPECT_EQ(after.size(), before.size());
}

// A copy made by fork shows its creator's command line until it starts a program of its own; the
// loader data tells the two apart.
TEST(NtRoutines, TheLoaderDataAppearsOnceTheProcessRunsAProgramOfItsOwn) {
    TestRoot root;
    // The copy waits in pause until it is killed and never runs a program of its own.
    const pid_t copy = ::fork();
    if (copy == 0) {
        for (;;) ::pause();
    }
    ASSERT_GT(copy, 0);
    HANDLE forked = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(copy));
    ASSERT_NE(forked, nullptr) << GetLastError();
    // A copy made by fork shows zero loader data in both layouts and the command line of the
    // process that forked it.
    EXPECT_EQ(loaderData(forked), (std::pair<uint32_t, uint64_t>{0, 0}));
    EXPECT_EQ(commandLineOf(forked), std::wstring(GetCommandLineW()));
    CloseHandle(forked);
    ::kill(copy, SIGKILL);
    ::waitpid(copy, nullptr, 0);

    PROCESS_INFORMATION pi = startHelper(L"sleep 60000");
    // The loader data of a started helper can appear after the start, so the check repeats until
    // the 32-bit field is non-zero.
    ASSERT_TRUE(eventually([&] { return loaderData(pi.hProcess).first != 0; }));
    const auto [ldr32, ldr64] = loaderData(pi.hProcess);
    // Both layouts must hold the same address, which therefore fits in 32 bits.
    EXPECT_EQ(static_cast<uint64_t>(ldr32), ldr64);
    // A read of a field alone sees what a read of the whole block sees; a read beside the loader
    // data does not need it.
    PROCESS_BASIC_INFORMATION pbi{};
    ASSERT_EQ(NtQueryInformationProcess(pi.hProcess, ProcessBasicInformation, &pbi, sizeof pbi, nullptr),
              STATUS_SUCCESS);
    // fieldAt reads size bytes at an offset into a zeroed 64-bit value, so a 4-byte read gives the
    // 32-bit field as a number on this little-endian layout. A failed read gives all ones.
    const auto fieldAt = [&](size_t offset, size_t size) {
        uint64_t field = 0;
        SIZE_T read = 0;
        return ReadProcessMemory(pi.hProcess, static_cast<uint8_t*>(pbi.PebBaseAddress) + offset, &field, size, &read)
                   ? field
                   : ~0ull;
    };
    EXPECT_EQ(fieldAt(0x0C, 4), static_cast<uint64_t>(ldr32));
    // The 2 bytes at 0x0E are the upper half of the 32-bit field, so they equal ldr32 >> 16.
    EXPECT_EQ(fieldAt(0x0E, 2), static_cast<uint64_t>(ldr32 >> 16));
    EXPECT_EQ(fieldAt(0x18, 8), ldr64);
    // The upper 4 bytes of the 64-bit field are ldr64 >> 32, which is 0 given the equality above.
    EXPECT_EQ(fieldAt(0x1C, 4), ldr64 >> 32);
    EXPECT_EQ(fieldAt(0x10, 4), 0x00020000u); // the parameters
    // An 8-byte read at 0x10 gives the same value as a 4-byte read there, so the 4 bytes that
    // follow the parameters field are zero.
    EXPECT_EQ(fieldAt(0x10, 8), 0x00020000u);
    uint8_t ldr[8] = {};
    SIZE_T got = 0;
    ASSERT_TRUE(ReadProcessMemory(pi.hProcess, reinterpret_cast<void*>(static_cast<uintptr_t>(ldr32)), ldr, sizeof ldr,
                                  &got));
    // Byte 4 of the loader data must be 1 once it is set up.
    EXPECT_EQ(ldr[4], 1); // initialised
    EXPECT_EQ(commandLineOf(pi.hProcess), helperWindowsPath() + L" sleep 60000");
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 10000);
    closeBoth(pi);
}

// The image file handle opens the file the process runs, not whatever now has its name.
TEST(NtRoutines, TheImageFileHandleOpensTheRunningFile) {
    TestRoot root;
    const std::string program = root.path() + "/drive_c/prog.exe";
    // The copy's content is kept for comparison, and its inode is recorded before the start.
    const std::string original = sleepCopy(program, "running");
    struct stat ran {};
    ASSERT_EQ(::stat(program.c_str(), &ran), 0);
    std::wstring line = quoted(platform::toWindowsPath(program)) + L" 60";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // The unlink waits until the kernel shows the process running this very file.
    ASSERT_TRUE(eventually([&] { return runsImage(pi.dwProcessId, program); }));
    // Another file takes the name of the running one.
    ASSERT_EQ(::unlink(program.c_str()), 0);
    // The running file loses its name: the unlink removes it, and a new file with different
    // content and a new inode takes the name. The running process still holds the old file.
    std::ofstream(program, std::ios::binary) << "another file under that name";

    HANDLE image = nullptr;
    ULONG returned = 0;
    // For ProcessImageFileHandle, the returned length is exactly the size of one handle.
    ASSERT_EQ(NtQueryInformationProcess(pi.hProcess, ProcessImageFileHandle, &image, sizeof image, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, sizeof image);
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(image, &info));
    // The two halves of the file index combine into the inode recorded before the start, which
    // proves the old file was opened and not the new one under its name.
    EXPECT_EQ((static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, static_cast<uint64_t>(ran.st_ino));
    EXPECT_EQ(GetFileType(image), static_cast<DWORD>(FILE_TYPE_DISK));
    // The buffer is 16 bytes larger than the original, so a longer file would show up. It is then
    // cut to what was read.
    std::string content(original.size() + 16, '\0');
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(image, content.data(), static_cast<DWORD>(content.size()), &read, nullptr));
    content.resize(read);
    // EXPECT_TRUE on == keeps the binary content out of the failure message, which shows only the
    // sizes.
    EXPECT_TRUE(content == original) << read << " bytes read of " << original.size();
    EXPECT_TRUE(CloseHandle(image));

    HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pi.dwProcessId);
    ASSERT_NE(limited, nullptr);
    // A handle with limited query rights is refused with STATUS_ACCESS_DENIED. A buffer that is
    // not exactly one handle long gets STATUS_INFO_LENGTH_MISMATCH; the local buffer is two
    // handles long, so the extra byte fits.
    const struct {
        const char* name;
        HANDLE process;
        ULONG length;
        NTSTATUS want;
    } refused[] = {
        {"a handle for limited queries", limited, sizeof(HANDLE), STATUS_ACCESS_DENIED},
        {"a buffer of another size", pi.hProcess, sizeof(HANDLE) + 1, STATUS_INFO_LENGTH_MISMATCH},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        uint8_t buffer[2 * sizeof(HANDLE)] = {};
        EXPECT_EQ(NtQueryInformationProcess(c.process, ProcessImageFileHandle, buffer, c.length, nullptr), c.want);
    }
    CloseHandle(limited);

    // Once the process has ended its id may name another process: no file is opened.
    TerminateProcess(pi.hProcess, 1);
    // The wait makes sure the process has ended before the image is asked for again.
    WaitForSingleObject(pi.hProcess, 10000);
    // After the end no file is opened, and STATUS_PROCESS_IS_TERMINATING is returned.
    EXPECT_EQ(NtQueryInformationProcess(pi.hProcess, ProcessImageFileHandle, &image, sizeof image, nullptr),
              STATUS_PROCESS_IS_TERMINATING);
    closeBoth(pi);
}

// Whoever may not read a program's file cannot read it through a process that runs it, not even
// through a process of its own.
TEST(NtRoutines, TheImageFileOpensOnlyForWhoMayReadIt) {
    SKIP_UNLESS_ROOT("run a program as nobody");
    TestRoot root;
    const std::string program = root.path() + "/unreadable.exe";
    sleepCopy(program, "unreadable");
    // With 0711 only the owner may read the file. Others, including nobody, may execute it but not
    // read it.
    ASSERT_EQ(::chmod(program.c_str(), 0711), 0);
    // The runner itself runs as nobody, so the probe below asks about a process of its own
    // account.
    testsupport::ChildProcess runner({program, "60"}, {.captureOutput = false,
                                                       .user = testsupport::nobodyUid(),
                                                       .group = testsupport::nobodyGid()});
    ASSERT_TRUE(eventually([&] { return runsImage(static_cast<DWORD>(runner.pid()), program); }));
    const std::string pid = std::to_string(runner.pid());
    // nobody's probe is refused with code 5 even though the process is its own, because the
    // account cannot read the file.
    EXPECT_EQ(runAsNobody({testsupport::binPath("proc_probe"), "image", pid}), 5);

    // This test runs as root, which may read the file, so the same request succeeds here.
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(runner.pid()));
    ASSERT_NE(process, nullptr);
    HANDLE image = nullptr;
    EXPECT_EQ(NtQueryInformationProcess(process, ProcessImageFileHandle, &image, sizeof image, nullptr), STATUS_SUCCESS);
    CloseHandle(image);
    CloseHandle(process);
}

// A program cannot keep its own running file from being read through its process: locks it takes
// on that file (here a shared lock over the whole file, which on this platform reads as "denies
// every access") take no part in the image handle, as a running image's section takes no part in
// share modes on Windows.
TEST(NtRoutines, ALockOnItsOwnFileDoesNotHideTheRunningImage) {
    SKIP_UNLESS_ROOT("run a program as nobody");
    TestRoot root;
    const std::string program = root.path() + "/squat.exe";
    std::ifstream source(testsupport::binPath("lock_squatter"), std::ios::binary);
    std::ofstream(program, std::ios::binary) << source.rdbuf();
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    // The squatter runs as nobody and takes a lock on its own running file. Its output is captured
    // so that its ready line can be read.
    testsupport::ChildProcess squatter({program, "ofd", "read", program, "0", "0"},
                                       {.user = testsupport::nobodyUid(), .group = testsupport::nobodyGid()});
    // Reading "ready" makes sure the lock is in place before the checks.
    ASSERT_EQ(squatter.readLine(), "ready");
    // The lock is there: an ordinary open of the file for reading is refused.
    HANDLE opened = CreateFileW(platform::toWindowsPath(program).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(opened, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // The handle is closed only if the open unexpectedly succeeded, so it does not leak.
    if (opened != INVALID_HANDLE_VALUE) CloseHandle(opened);

    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(squatter.pid()));
    ASSERT_NE(process, nullptr);
    HANDLE image = nullptr;
    ASSERT_EQ(NtQueryInformationProcess(process, ProcessImageFileHandle, &image, sizeof image, nullptr), STATUS_SUCCESS);
    // The expected content is read through the host path, where the lock does not stand in the
    // way.
    const std::string original = testsupport::readFile(program);
    std::string content(original.size() + 16, '\0');
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(image, content.data(), static_cast<DWORD>(content.size()), &read, nullptr));
    content.resize(read);
    EXPECT_TRUE(content == original) << read << " bytes read of " << original.size();
    CloseHandle(image);
    CloseHandle(process);
}

// ---------------------------------------------------------------------------------------------
// Time

TEST(Time, FileTimeToSystemTimeTable) {
    // 0 maps to 1601-01-01, day of week 1, and the Unix epoch to 1970-01-01, day 4. 10000000 units
    // of 100 ns are one second, giving 23:59:59 the day before. 0x7FFFFFFFFFFFFFFF is the largest
    // value accepted.
    struct Case {
        ULONGLONG value;
        SYSTEMTIME want; // year, month, day of week, day, hour, minute, second, ms
    } cases[] = {
        {0, {1601, 1, 1, 1, 0, 0, 0, 0}},
        {platform::kUnixEpochAsFileTime, {1970, 1, 4, 1, 0, 0, 0, 0}},
        {platform::kUnixEpochAsFileTime - 10000000ull, {1969, 12, 3, 31, 23, 59, 59, 0}},
        {131012247090070000ull, {2016, 2, 1, 29, 13, 5, 9, 7}},
        {125911584000000000ull, {2000, 1, 6, 1, 0, 0, 0, 0}},
        {0x7FFFFFFFFFFFFFFFull, {30828, 9, 4, 14, 2, 48, 5, 477}},
    };
    for (auto& c : cases) {
        FILETIME ft = platform::makeFileTime(c.value);
        SYSTEMTIME st{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << c.value;
        EXPECT_EQ(std::memcmp(&st, &c.want, sizeof st), 0)
            << c.value << ": " << st.wYear << "-" << st.wMonth << "-" << st.wDay << " dow " << st.wDayOfWeek << " "
            << st.wHour << ":" << st.wMinute << ":" << st.wSecond << "." << st.wMilliseconds;
        // The round trip is checked only for rows up to year 30827, which leaves out the last row.
        if (c.want.wYear <= 30827) {
            FILETIME back{};
            ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
            // SYSTEMTIME keeps only milliseconds, so the value mod 10000, in 100 ns units, is
            // lost. A value ending in 1234 would come back 1234 lower; the rows checked here end
            // in 0000.
            EXPECT_EQ(platform::fileTimeValue(back), c.value - c.value % 10000);
        }
    }
    // A value with the top bit set is negative as a signed count, and is refused with
    // ERROR_INVALID_PARAMETER.
    FILETIME tooBig = platform::makeFileTime(0x8000000000000000ull);
    SYSTEMTIME st{};
    EXPECT_FALSE(FileTimeToSystemTime(&tooBig, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Time, SystemTimeToFileTimeRejectsImpossibleDates) {
    // 1900 is not a leap year by the century rule, and neither is 2015. The other dates are
    // refused for month 13, hour 24, minute 60, millisecond 1000, year 1600 (before 1601), and
    // April 31.
    SYSTEMTIME bad[] = {
        {1900, 2, 0, 29, 0, 0, 0, 0}, {2015, 2, 0, 29, 0, 0, 0, 0}, {2016, 13, 0, 1, 0, 0, 0, 0},
        {2016, 1, 0, 1, 24, 0, 0, 0}, {2016, 1, 0, 1, 0, 60, 0, 0}, {2016, 1, 0, 1, 0, 0, 0, 1000},
        {1600, 12, 0, 31, 0, 0, 0, 0}, {2016, 4, 0, 31, 0, 0, 0, 0},
    };
    for (auto& st : bad) {
        FILETIME ft{};
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    }
    // 2000 is a leap year because it divides by 400, so February 29 is accepted.
    SYSTEMTIME leap{2000, 2, 0, 29, 0, 0, 0, 0};
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&leap, &ft));
}

TEST(Time, LinuxTimesAsFileTimes) {
    // In the cases below, 1 s is 10000000 units of 100 ns, and 999 ns adds 9 whole units, dropping
    // 99 ns. Minus half a second gives minus 5000000. -11644473600 s is the instant file time 0
    // stands for.
    struct Case {
        struct timespec linux;
        ULONGLONG fileTime;
    } cases[] = {
        {{0, 0}, platform::kUnixEpochAsFileTime},
        {{1, 999}, platform::kUnixEpochAsFileTime + 10000009ull}, // whole 100 ns units only
        {{-1, 500000000}, platform::kUnixEpochAsFileTime - 5000000ull},
        {{-11644473600, 0}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::fileTimeFromTimespec(c.linux), c.fileTime) << c.linux.tv_sec;
        struct timespec back = platform::timespecFromFileTime(c.fileTime);
        EXPECT_EQ(back.tv_sec, c.linux.tv_sec);
        // The conversion back keeps only whole 100 ns units, so 999 ns returns as 900.
        EXPECT_EQ(back.tv_nsec, c.linux.tv_nsec / 100 * 100);
    }
    // One second before file time 0 is clamped to 0 rather than wrapping.
    EXPECT_EQ(platform::fileTimeFromTimespec({-11644473601, 0}), 0u); // before 1601
}

TEST(Time, LocalFileTimesShiftByTheHostsOffsetBothWays) {
    // The value is 2000-01-01 00:00 UTC, taken from the time table.
    FILETIME utc = platform::makeFileTime(125911584000000000ull), local{}, back{};
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(platform::fileTimeValue(back), platform::fileTimeValue(utc));
    // The difference is taken unsigned and then cast. An offset west of UTC wraps around and casts
    // back to the right negative number.
    const int64_t shift = static_cast<int64_t>(platform::fileTimeValue(local) - platform::fileTimeValue(utc));
    // Host offsets are whole seconds, so the shift in 100 ns units divides by 10000000.
    EXPECT_EQ(shift % 10000000, 0); // whole seconds of offset
    SetLastError(0);
    EXPECT_FALSE(FileTimeToLocalFileTime(nullptr, &local));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A null output pointer makes the reverse conversion fail as well.
    EXPECT_FALSE(LocalFileTimeToFileTime(&local, nullptr));
}

TEST(Time, ClocksAgree) {
    SYSTEMTIME st{};
    GetSystemTime(&st);
    FILETIME fromSystem{}, now{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &fromSystem));
    GetSystemTimeAsFileTime(&now);
    // now is taken after the system time, which drops parts below a millisecond, so the difference
    // is not negative. It must be under one second.
    EXPECT_LT(platform::fileTimeValue(now) - platform::fileTimeValue(fromSystem), 10000000ull);
    ULONGLONG a = GetTickCount64();
    // At least 20 ms of ticks must pass over a 20 ms sleep.
    Sleep(20);
    EXPECT_GE(GetTickCount64() - a, 20u);
    // CompareFileTime returns exactly -1, 1 or 0, not just any negative or positive value.
    FILETIME x = platform::makeFileTime(5), y = platform::makeFileTime(7);
    EXPECT_EQ(CompareFileTime(&x, &y), -1);
    EXPECT_EQ(CompareFileTime(&y, &x), 1);
    EXPECT_EQ(CompareFileTime(&x, &x), 0);
    TIME_ZONE_INFORMATION tz{};
    // Bias is in minutes, and local time is UTC minus the bias. -120 adds two hours: 2016-02-29
    // 23:30 becomes 2016-03-01 01:30, across the end of a leap-year February. No daylight rule is
    // set.
    tz.Bias = -120; // two hours east of UTC
    SYSTEMTIME utc{2016, 2, 1, 29, 23, 30, 0, 0}, local{};
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&tz, &utc, &local));
    EXPECT_EQ(local.wMonth, 3);
    EXPECT_EQ(local.wDay, 1);
    EXPECT_EQ(local.wHour, 1);
}

// ---------------------------------------------------------------------------------------------
// Versions, names and system information from the machine root

TEST(Versions, FromTheOsProfile) {
    TestRoot root;
    platform::writeSetting("os", "MajorVersion", "6");
    platform::writeSetting("os", "MinorVersion", "1");
    platform::writeSetting("os", "BuildNumber", "7601");
    platform::writeSetting("os", "ServicePackMajor", "1");
    platform::writeSetting("os", "ProductType", "3");
    platform::writeSetting("os", "Revision", "24545");
    OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = sizeof v;
    // The extended structure is passed through the base pointer. With its own size set, it also
    // receives the service pack and the product type.
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&v)));
    EXPECT_EQ(v.dwMajorVersion, 6u);
    EXPECT_EQ(v.dwMinorVersion, 1u);
    EXPECT_EQ(v.wServicePackMajor, 1);
    EXPECT_EQ(v.wProductType, 3);
    RTL_OSVERSIONINFOW r{};
    r.dwOSVersionInfoSize = sizeof r;
    ASSERT_EQ(RtlGetVersion(&r), STATUS_SUCCESS);
    EXPECT_EQ(r.dwBuildNumber, 7601u);
    // A size of 3 matches no version structure and is refused.
    r.dwOSVersionInfoSize = 3;
    EXPECT_EQ(RtlGetVersion(&r), STATUS_INVALID_PARAMETER);

    // The first two cases show that the configured product type is VER_NT_SERVER and not
    // VER_NT_WORKSTATION. 6.1 is at least 6.1 and 5.2 but not 6.2. Service pack 1 is below 2, and
    // build 7601 is below 7602.
    struct Case {
        DWORD type;
        BYTE condition;
        OSVERSIONINFOEXW want;
        bool match;
    } cases[] = {
        {VER_PRODUCT_TYPE, VER_EQUAL, {0, 0, 0, 0, 0, {}, 0, 0, 0, VER_NT_WORKSTATION, 0}, false},
        {VER_PRODUCT_TYPE, VER_EQUAL, {0, 0, 0, 0, 0, {}, 0, 0, 0, VER_NT_SERVER, 0}, true},
        {VER_MAJORVERSION | VER_MINORVERSION, VER_GREATER_EQUAL, {0, 6, 1, 0, 0, {}, 0, 0, 0, 0, 0}, true},
        {VER_MAJORVERSION | VER_MINORVERSION, VER_GREATER_EQUAL, {0, 6, 2, 0, 0, {}, 0, 0, 0, 0, 0}, false},
        {VER_MAJORVERSION | VER_MINORVERSION, VER_GREATER_EQUAL, {0, 5, 2, 0, 0, {}, 0, 0, 0, 0, 0}, true},
        {VER_MAJORVERSION | VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL, {0, 6, 0, 0, 0, {}, 2, 0, 0, 0, 0}, false},
        {VER_BUILDNUMBER, VER_LESS, {0, 0, 0, 7602, 0, {}, 0, 0, 0, 0, 0}, true},
    };
    for (auto& c : cases) {
        OSVERSIONINFOEXW want = c.want;
        want.dwOSVersionInfoSize = sizeof want;
        DWORDLONG mask = 0;
        // The condition is set for each bit present in type, walking single bits up to
        // VER_PRODUCT_TYPE, the highest type bit used here.
        for (DWORD bit = 1; bit <= VER_PRODUCT_TYPE; bit <<= 1)
            if (c.type & bit) mask = VerSetConditionMask(mask, bit, c.condition);
        // A mismatch makes the call fail with ERROR_OLD_WIN_VERSION.
        EXPECT_EQ(VerifyVersionInfoW(&want, c.type, mask) != FALSE, c.match) << c.type;
        if (!c.match) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OLD_WIN_VERSION));
        }
    }

    DWORD handle = 1;
    // handle starts at 1 so that the write of 0 can be seen.
    DWORD size = GetFileVersionInfoSizeW(L"kernel32.dll", &handle);
    ASSERT_GT(size, 0u);
    EXPECT_EQ(handle, 0u);
    std::vector<uint8_t> block(size);
    // The full path with an upper-case name must give the same block as the bare name used for the
    // size.
    ASSERT_TRUE(GetFileVersionInfoW(L"C:\\Windows\\System32\\KERNEL32.DLL", 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    EXPECT_EQ(len, sizeof(VS_FIXEDFILEINFO));
    // The high word is major << 16 | minor, and the low word is build << 16 | revision, here (7601
    // << 16) | 24545.
    EXPECT_EQ(fixed->dwFileVersionMS, (6u << 16) | 1u);
    EXPECT_EQ(fixed->dwFileVersionLS, (7601u << 16) | 24545u);
    // Only the fixed information at the root is provided; a string table query fails.
    EXPECT_FALSE(VerQueryValueW(block.data(), L"\\StringFileInfo", reinterpret_cast<void**>(&fixed), &len));

    // A file holding only "MZ" has no version resource, which gives ERROR_RESOURCE_TYPE_NOT_FOUND.
    // A missing file gives ERROR_FILE_NOT_FOUND.
    root.writeFile("drive_c/other.dll", "MZ");
    EXPECT_EQ(GetFileVersionInfoSizeW(L"C:\\other.dll", &handle), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
    EXPECT_EQ(GetFileVersionInfoSizeW(L"C:\\missing.dll", &handle), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(ComputerNames, SizesAndTheEmptyName) {
    TestRoot root;
    platform::writeSetting("os", "ComputerName", "WORKSTATION7");
    platform::writeSetting("os", "DnsHostname", "workstation7");
    platform::writeSetting("os", "DnsDomain", "");
    DWORD size = 0;
    // A null buffer with size 0 fails with ERROR_MORE_DATA and asks for 13: the 12 characters plus
    // the terminator.
    EXPECT_FALSE(GetComputerNameExW(ComputerNameNetBIOS, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 13u);
    std::wstring name(size, L'\0');
    ASSERT_TRUE(GetComputerNameExW(ComputerNameNetBIOS, name.data(), &size));
    // On success, size holds the 12 characters without the terminator.
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(name.substr(0, size), L"WORKSTATION7");
    size = 64;
    wchar_t buf[64];
    ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsFullyQualified, buf, &size));
    EXPECT_STREQ(buf, L"workstation7");
    // An empty name: the call succeeds at once, with no size to ask for.
    size = 0;
    // An empty domain name succeeds even with a null buffer and size 0, and size stays 0.
    EXPECT_TRUE(GetComputerNameExW(ComputerNameDnsDomain, nullptr, &size));
    EXPECT_EQ(size, 0u);
    // The older call reports a short buffer with ERROR_BUFFER_OVERFLOW, not ERROR_MORE_DATA, and
    // also asks for 13.
    size = 3;
    EXPECT_FALSE(GetComputerNameW(buf, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    EXPECT_EQ(size, 13u);
    // ComputerNameMax is not a valid name type, so it is refused as an invalid parameter whatever
    // the size.
    EXPECT_FALSE(GetComputerNameExW(ComputerNameMax, buf, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(SystemInformation, ProcessorsMemoryAndPowerFromTheRoot) {
    TestRoot root;
    platform::writeSetting("os", "NumberOfProcessors", "4");
    platform::writeSetting("os", "TotalPhysicalMemory", std::to_string(8ull << 30));
    platform::writeSetting("os", "Architecture", "AMD64");
    platform::writeSetting("power", "BatteryFlag", "9");
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    EXPECT_EQ(si.dwNumberOfProcessors, 4u);
    // GetSystemInfo reports x86 while the native call reports the configured AMD64, as Windows
    // does for a 32-bit program on a 64-bit system.
    EXPECT_EQ(si.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_INTEL);
    GetNativeSystemInfo(&si);
    EXPECT_EQ(si.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);

    DWORD length = 0;
    // A null buffer with length 0 asks for the size, failing with ERROR_INSUFFICIENT_BUFFER.
    EXPECT_FALSE(GetLogicalProcessorInformation(nullptr, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // The byte length is divided by the record size to get the number of records.
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records(length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    ASSERT_TRUE(GetLogicalProcessorInformation(records.data(), &length));
    // The bits set in the masks of the core records are added up, and they must total the 4
    // configured processors.
    int logical = 0;
    for (auto& r : records)
        if (r.Relationship == RelationProcessorCore) logical += __builtin_popcountll(r.ProcessorMask);
    EXPECT_EQ(logical, 4);

    MEMORYSTATUSEX mem{};
    // A dwLength one byte short is refused with ERROR_INVALID_PARAMETER.
    mem.dwLength = sizeof mem - 1;
    EXPECT_FALSE(GlobalMemoryStatusEx(&mem));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    mem.dwLength = sizeof mem;
    ASSERT_TRUE(GlobalMemoryStatusEx(&mem));
    // 8ull << 30 is 8 GiB, exactly the configured total.
    EXPECT_EQ(mem.ullTotalPhys, 8ull << 30);
    EXPECT_LE(mem.ullAvailPhys, mem.ullTotalPhys);

    SYSTEM_POWER_STATUS power{};
    ASSERT_TRUE(GetSystemPowerStatus(&power));
    EXPECT_EQ(power.BatteryFlag, 9);
}

// ---------------------------------------------------------------------------------------------
// Shutdown requests

TEST(Shutdown, RecordedInTheRootAndNothingElse) {
    TestRoot root;
    // With no machine name, a zero timeout, force set and no reboot, nothing is shut down. One
    // line is recorded in the root's shutdown.log.
    ASSERT_TRUE(InitiateSystemShutdownExW(nullptr, nullptr, 0, TRUE, FALSE,
                                          SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MAJOR_APPLICATION |
                                              SHTDN_REASON_MINOR_SECURITY));
    std::string log = testsupport::readFile(root.path() + "/shutdown.log");
    // The reason is written in hexadecimal as the OR of the three flags passed, and an empty
    // message is written as nothing before the newline.
    EXPECT_NE(log.find("reboot=0 force=1 timeout=0 reason=0x80040013 message=\n"), std::string::npos) << log;
    // A request for another host fails with ERROR_BAD_NETPATH and records nothing.
    EXPECT_FALSE(InitiateSystemShutdownExW(L"\\\\SOMEOTHERHOST", nullptr, 0, TRUE, FALSE, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH));
    // The log still holds exactly one line, from the first request.
    EXPECT_EQ(lines(testsupport::readFile(root.path() + "/shutdown.log")).size(), 1u);
}

TEST(Shutdown, RunsTheConfiguredCommandOnly) {
    TestRoot root;
    std::string record = root.path() + "/power.txt";
    platform::writeSetting("settings", "RebootCommand", testsupport::binPath("proc_helper") + " record " + record + " reboot");
    // This request asks for a reboot with a 30-second timeout and no force, so the configured
    // reboot command runs.
    ASSERT_TRUE(InitiateSystemShutdownExW(nullptr, L"line\nbreak", 30, FALSE, TRUE, 0));
    EXPECT_TRUE(eventually([&] { return testsupport::readFile(record) == "reboot\n"; }));
    // The newline in the message is written as the two characters \n, so each request stays on one
    // log line.
    EXPECT_NE(testsupport::readFile(root.path() + "/shutdown.log").find("reboot=1 force=0 timeout=30 reason=0x00000000 message=line\\nbreak"),
              std::string::npos);
}

// How many of the whole pages inside [begin, end) are resident.
size_t residentPages(uintptr_t begin, uintptr_t end) {
    // begin is rounded up and end rounded down to page boundaries, so only whole pages are
    // counted. With 4096-byte pages, [5000, 13000) gives first 8192 and last 12288, which is one
    // page.
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t first = (begin + page - 1) / page * page;
    const uintptr_t last = end / page * page;
    if (last <= first) return 0;
    // mincore fills one byte per page, and its lowest bit is set when the page is resident.
    std::vector<unsigned char> present((last - first) / page);
    // A failed call, for example on a range that is not mapped, counts as no resident pages.
    if (::mincore(reinterpret_cast<void*>(first), last - first, present.data()) != 0) return 0;
    size_t n = 0;
    for (unsigned char p : present) n += p & 1;
    return n;
}

TEST(Heap, CompactingGivesFreedMemoryBack) {
    // A handle that names no heap is refused with ERROR_INVALID_HANDLE.
    EXPECT_EQ(HeapCompact(reinterpret_cast<HANDLE>(1234), 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    {
        // Whether this system takes pages back when a program gives them up at all.
        const size_t size = 8u << 20;
        // 8 MiB is mapped and written, so every page is resident, then given up with
        // MADV_DONTNEED. If any page is still resident afterwards, the system does not take pages
        // back, and the test is skipped.
        void* probe = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(probe, MAP_FAILED);
        std::memset(probe, 1, size);
        ::madvise(probe, size, MADV_DONTNEED);
        const uintptr_t at = reinterpret_cast<uintptr_t>(probe);
        const size_t left = residentPages(at, at + size);
        ::munmap(probe, size);
        if (left != 0) GTEST_SKIP() << "pages given up stay resident on this system";
    }
    // 40 MiB of small blocks, of which every hundredth stays: the heap cannot shrink by itself.
    const size_t usedBefore = ::mallinfo2().uordblks;
    // 400000 blocks of 100 bytes make 40 MB, each written so its pages are really in memory.
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 400000; ++i) {
        blocks.emplace_back(new char[100]);
        std::memset(blocks.back().get(), 1, 100);
    }
    // uordblks counts the bytes glibc's malloc has handed out. If it did not grow by at least 30
    // MiB, new char[] is served by another allocator, and compacting this heap would show nothing.
    if (::mallinfo2().uordblks < usedBefore + (30u << 20))
        GTEST_SKIP() << "the blocks do not come from the C library's heap (another allocator is loaded)";
    // The stretches between the blocks that stay: freed, but still in memory until compacted.
    std::vector<std::pair<uintptr_t, uintptr_t>> gaps;
    // A gap runs from the end of one kept block, every hundredth, to the start of the next kept
    // one. Pairs out of address order or 1 MiB or more apart are skipped.
    for (size_t i = 0; i + 100 < blocks.size(); i += 100) {
        const uintptr_t from = reinterpret_cast<uintptr_t>(blocks[i].get()) + 100;
        const uintptr_t to = reinterpret_cast<uintptr_t>(blocks[i + 100].get());
        // 64 bytes are left out at each end, so the kept blocks and the bookkeeping next to them
        // fall outside the measured range.
        if (to > from && to - from < (1u << 20)) gaps.emplace_back(from + 64, to - 64);
    }
    // Every block except each hundredth is freed, leaving the kept ones spread across the heap.
    for (size_t i = 0; i < blocks.size(); ++i)
        if (i % 100 != 0) blocks[i].reset();
    auto residentInGaps = [&] {
        size_t n = 0;
        for (const auto& [from, to] : gaps) n += residentPages(from, to);
        return n;
    };
    // Before compaction, the freed stretches are still resident.
    const size_t before = residentInGaps();
    // More than 1000 resident pages are needed for the ratio below to mean anything.
    ASSERT_GT(before, 1000u) << "the freed stretches were never in memory";
    // Compacting the process heap must give the freed pages back, leaving fewer than a tenth of
    // them resident.
    HeapCompact(GetProcessHeap(), 0);
    const size_t after = residentInGaps();
    EXPECT_LT(after, before / 10) << before << " pages in memory before, " << after << " after";
}
