/*
 * Runs a separate crasher program in many crash modes and checks that each dies by its expected
 * signal while leaving exactly one minidump. The dump's exception, threads, modules, handles and
 * memory must agree with what the crasher wrote into side files. runCrasher starts the child with
 * a mode, the dump folder and a side folder. dumpsIn and words then read back what it produced,
 * and the Minidump reader parses the dump. Further tests cover callbacks and folders that do not
 * cooperate, nested handlers installing and restoring signal actions, and owner-only creation of
 * the dump folder.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>

#include "platform/testsupport/ChildProcess.h"
#include "platform/testsupport/MinidumpReader.h"
#include "platform/testsupport/TestRoot.h"
#include "crashdump/CrashDumpHandler.h"
#include "windows.h"
#include "host/machine.h"

namespace fs = std::filesystem;
using testsupport::Minidump;
using testsupport::TestRoot;

namespace {

// Runs the crasher and returns its wait status; a child that outlives the limit is killed and
// reported as -1.
int runCrasher(const std::vector<std::string>& args) {
    // The crasher binary comes first; the mode and folder arguments follow unchanged, in the
    // caller's order.
    std::vector<std::string> argv{testsupport::binPath("crashdump_crasher")};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::ChildProcess child(argv, {.captureOutput = false});
    return child.wait(std::chrono::seconds(60)).value_or(-1);
}

// Lists only the .dmp files directly inside the folder. The error_code overload is used, so a
// missing or unreadable folder gives an empty list instead of throwing.
std::vector<fs::path> dumpsIn(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == ".dmp") out.push_back(e.path());
    return out;
}

// Splits on any whitespace, so the callback file's fields compare as tokens whatever the spacing
// or trailing newline; empty text gives an empty vector.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The size check runs first so that the offset passed to compare can never underflow when tail is
// longer than s.
bool endsWith(const std::wstring& s, const std::wstring& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A fresh test root with two paths. Only side is created here; the dumps folder is left for the
// code under test to make, which is how its permissions can be checked.
struct Folders {
    TestRoot root;
    // root is declared before these members, so it is constructed first and its path is ready when
    // they are initialized.
    fs::path dumps = fs::path(root.path()) / "dumps";
    fs::path side = fs::path(root.path()) / "side";
    Folders() { fs::create_directories(side); }
};

} // namespace

// One crasher mode paired with the signal that must end the process and the exception code the
// dump must carry for it.
struct CrashCase {
    const char* mode;
    int signal;
    uint32_t exceptionCode;
};

class CrashDeath : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashDeath, DiesBySameSignalLeavingOneConsistentDump) {
    const CrashCase& c = GetParam();
    Folders f;
    // Arguments are the mode, the dump folder and the side folder, where the crasher leaves
    // tid.txt, sleeper.txt, marker.txt and callback.txt for the checks below.
    int status = runCrasher({c.mode, f.dumps.string(), f.side.string()});
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);

    // Type bits are masked off; the folder the handler created must be read, write and execute for
    // its owner and nothing for anyone else.
    EXPECT_EQ(fs::status(f.dumps).permissions() & fs::perms::all, fs::perms::owner_all);
    auto dumps = dumpsIn(f.dumps);
    ASSERT_EQ(dumps.size(), 1u);
    std::string id = dumps[0].stem().string();
    // The file stem is the dump identifier, in lowercase version-4 UUID form. It is compared with
    // the callback's first field further down.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    // The dump file itself is readable and writable by its owner only, with no execute bit.
    EXPECT_EQ(fs::status(dumps[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    Minidump md(dumps[0].string());
    // An empty error string means the reader parsed every part it needed.
    ASSERT_EQ(md.error(), "");
    EXPECT_EQ(md.flags, 0x244u);

    // stoul throws on an empty or non-numeric file, which gtest reports as a failure of this test.
    uint32_t crashTid = static_cast<uint32_t>(std::stoul(testsupport::readFile((f.side / "tid.txt").string())));
    ASSERT_TRUE(md.exception);
    EXPECT_EQ(md.exception->threadId, crashTid);
    EXPECT_EQ(md.exception->code, c.exceptionCode);
    // Only the third of the four parameters is checked: it must carry the signal number.
    ASSERT_EQ(md.exception->parameters.size(), 4u);
    EXPECT_EQ(md.exception->parameters[2], uint64_t(c.signal));
    ASSERT_TRUE(md.exceptionContext);
    // The instruction pointer saved in the exception context must be the exception's address.
    EXPECT_EQ(md.exceptionContext->rip, md.exception->address);
    EXPECT_EQ(md.exceptionContext->flags & 0x10000Fu, 0x10000Fu); // control, integer, segments, floating point

    // The crashing thread is listed with its full context and its stack; a thread blocked in the
    // kernel with the stack and instruction pointers the kernel reports, and its stack.
    const Minidump::Thread* crashing = md.thread(crashTid);
    ASSERT_NE(crashing, nullptr);
    // The thread list's copy of the crashing context agrees with the exception record.
    EXPECT_EQ(crashing->context.rip, md.exception->address);
    EXPECT_GT(crashing->stackSize, 0u);
    EXPECT_LE(crashing->stackStart, crashing->context.rsp);
    uint32_t sleeperTid = static_cast<uint32_t>(std::stoul(testsupport::readFile((f.side / "sleeper.txt").string())));
    const Minidump::Thread* sleeper = md.thread(sleeperTid);
    ASSERT_NE(sleeper, nullptr);
    EXPECT_EQ(sleeper->context.flags, 0x100001u); // control registers only
    EXPECT_GT(sleeper->stackSize, 0u);
    EXPECT_LE(sleeper->stackStart, sleeper->context.rsp);
    // Unlike the crashing thread, the sleeper's stack pointer must fall strictly inside its
    // captured range, from stackStart up to but not including stackStart + stackSize.
    EXPECT_GT(sleeper->stackStart + sleeper->stackSize, sleeper->context.rsp);

    ASSERT_TRUE(md.system);
    EXPECT_EQ(md.system->architecture, 9);
    EXPECT_GE(md.system->processors, 1);
    ASSERT_TRUE(md.processId);

    // Every module needs a nonzero size. The crasher must appear under a Windows-style path ending
    // in its name, and libc under its shared-object name.
    bool crasherModule = false, libc = false;
    for (auto& m : md.modules) {
        crasherModule |= endsWith(m.name, L"\\crashdump_crasher");
        libc |= m.name.find(L"libc.so") != std::wstring::npos;
        EXPECT_GT(m.size, 0u);
    }
    EXPECT_TRUE(crasherModule);
    EXPECT_TRUE(libc);

    bool probe = false;
    for (auto& h : md.handles)
        if (h.type == L"File" && endsWith(h.name, L"\\handle-probe.txt")) probe = h.access == 0x120116u;
    EXPECT_TRUE(probe) << "the probe file, open for writing, is listed with write access only";

    // Private memory holds the heap; referenced memory holds the read-only text the stack points to.
    EXPECT_TRUE(md.memoryContains(testsupport::readFile((f.side / "marker.txt").string())));
    EXPECT_TRUE(md.memoryContains("rodata-marker-7f3a9c"));

    // The dump-written callback ran on a thread of its own with the dump's identifier.
    auto cb = words(testsupport::readFile((f.side / "callback.txt").string()));
    // Five fields: dump id, success flag, the callback's own thread id, the crashing thread id and
    // the signal number.
    ASSERT_EQ(cb.size(), 5u);
    EXPECT_EQ(cb[0], id);
    EXPECT_EQ(cb[1], "1");
    EXPECT_NE(cb[2], cb[3]);
    EXPECT_EQ(cb[3], std::to_string(crashTid));
    EXPECT_EQ(cb[4], std::to_string(c.signal));
}

// Each mode becomes its own test, named by the mode string. Modes that end by the same signal also
// expect the same exception code, as the four SIGABRT rows show.
INSTANTIATE_TEST_SUITE_P(Crashes, CrashDeath,
                         ::testing::Values(CrashCase{"null", SIGSEGV, 0xC0000005u},
                                           CrashCase{"abort", SIGABRT, 0x40000015u},
                                           CrashCase{"purecall", SIGABRT, 0x40000015u},
                                           CrashCase{"uncaught", SIGABRT, 0x40000015u},
                                           CrashCase{"trap", SIGILL, 0xC000001Du},
                                           CrashCase{"divzero", SIGFPE, 0xC0000094u},
                                           CrashCase{"thread", SIGSEGV, 0xC0000005u},
                                           CrashCase{"console", SIGSEGV, 0xC0000005u},
                                           CrashCase{"breakpoint", SIGTRAP, 0x80000003u},
                                           CrashCase{"sigbus", SIGBUS, 0xC0000006u},
                                           CrashCase{"sigsys", SIGSYS, 0xC000001Cu}),
                         [](const auto& info) { return std::string(info.param.mode); });

// How the crash path copes with callbacks and folders that do not cooperate: the process always
// ends by the crash signal.
TEST(CrashDumpHandler, UncooperativeCallbacksAndFolders) {
    // For each mode, the number of dumps that must remain and the value the callback's success
    // field must hold.
    struct Case {
        const char* mode;
        size_t dumps;
        const char* callbackSucceeded; // nullptr: the callback must not run
    } cases[] = {
        {"filter-declines", 0, nullptr},
        {"unwritable", 0, "0"},
        {"hang-callback", 1, "1"},    // the callback never returns: the bounded wait ends it
        {"callback-crashes", 1, "1"}, // the callback itself faults
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Folders f;
        int status = runCrasher({c.mode, f.dumps.string(), f.side.string(), "300"});
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        // Whatever the callback or the folder does, every mode here still ends the crasher by
        // SIGSEGV.
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);
        EXPECT_EQ(dumpsIn(f.dumps).size(), c.dumps);
        auto cb = words(testsupport::readFile((f.side / "callback.txt").string()));
        if (!c.callbackSucceeded) {
            EXPECT_TRUE(cb.empty());
        } else {
            ASSERT_EQ(cb.size(), 5u);
            // In these rows "1" goes with one dump left on disk and "0" with none, the unwritable
            // folder.
            EXPECT_EQ(cb[1], c.callbackSucceeded);
        }
        if (c.dumps) {
            // Even when the callback hangs or faults, the dump that remains must parse without
            // error.
            EXPECT_EQ(Minidump(dumpsIn(f.dumps)[0].string()).error(), "");
        }
    }
}

TEST(CrashDumpHandler, InstallsAndRestoresSignalActions) {
    TestRoot root;
    struct sigaction before{};
    // Records the SIGSEGV action before any handler exists, for comparison once both handlers are
    // destroyed.
    sigaction(SIGSEGV, nullptr, &before);
    {
        // Two handlers share one folder and take null callbacks. inner is destroyed before outer,
        // so the actions must unwind in reverse order for the original one to come back.
        crashdump::CrashDumpHandler outer(platform::toWindowsPath(root.path()), nullptr, nullptr, nullptr);
        crashdump::CrashDumpHandler inner(platform::toWindowsPath(root.path()), nullptr, nullptr, nullptr);
        ASSERT_TRUE(outer.armed());
        ASSERT_TRUE(inner.armed());
        // Each handler keeps its own next dump identifier.
        EXPECT_NE(outer.nextDumpId(), inner.nextDumpId());
        EXPECT_EQ(inner.dumpFolder(), platform::toWindowsPath(root.path()));
        struct sigaction now{};
        // Every crash signal must use the siginfo handler form and SA_ONSTACK, which runs the
        // handler on an alternate signal stack so a fault from stack exhaustion can still be
        // handled.
        for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) {
            sigaction(sig, nullptr, &now);
            EXPECT_TRUE(now.sa_flags & SA_SIGINFO) << sig;
            EXPECT_TRUE(now.sa_flags & SA_ONSTACK) << sig;
        }
    }
    struct sigaction after{};
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(after.sa_flags & ~0x04000000, before.sa_flags & ~0x04000000); // the C library adds its restorer
    // The handler function itself must again be the one that was there before.
    EXPECT_EQ(reinterpret_cast<void*>(after.sa_sigaction), reinterpret_cast<void*>(before.sa_sigaction));
}

TEST(CrashDumpHandler, CreatesDumpFolderOwnerOnly) {
    TestRoot root;
    DWORD error = 0;
    // createDumpFolder takes a Windows path and makes the missing folders on the way to the leaf.
    ASSERT_TRUE(crashdump::createDumpFolder(L"C:\\ProgramData\\Tavrin\\Dumps", &error)) << error;
    fs::path leaf = fs::path(root.driveC()) / "ProgramData/Tavrin/Dumps";
    EXPECT_EQ(fs::status(leaf).permissions() & fs::perms::all, fs::perms::owner_all);
    // Only the leaf is owner-only; a parent made on the way stays readable by others.
    EXPECT_NE(fs::status(leaf.parent_path()).permissions() & fs::perms::others_read, fs::perms::none);
    EXPECT_TRUE(crashdump::createDumpFolder(L"C:\\ProgramData\\Tavrin\\Dumps", &error)); // exists already

    root.writeFile("drive_c/file", "x");
    // A path whose name is taken by a file fails with 183, and a path beneath that file fails with
    // some nonzero code.
    EXPECT_FALSE(crashdump::createDumpFolder(L"C:\\file", &error));
    EXPECT_EQ(error, 183u);
    EXPECT_FALSE(crashdump::createDumpFolder(L"C:\\file\\below", &error));
    EXPECT_NE(error, 0u);
}
