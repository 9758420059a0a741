#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/testsupport/ChildProcess.h"
#include "port/service/CrashHandler.h"
#include "platform/testsupport/MinidumpReader.h"
#include "platform/testsupport/TestRoot.h"
#include "port/errors/Win32Error.h"
#include "port/testsupport/LogpipeTestDoc.h"
#include "host/text.h"

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::Minidump;
using testsupport::TestRoot;

namespace {

struct DumpFolder {
    TestRoot root;
    fs::path linux = fs::path(root.driveC()) / "ProgramData/Tavrin/CrashDumps";
    std::wstring windows = L"C:\\ProgramData\\Tavrin\\CrashDumps";

    DumpFolder() { fs::create_directories(linux); }

    // A file with the given size and last-write time (seconds since the epoch).
    void file(const std::string& name, size_t size, time_t mtime) {
        root.writeFile("drive_c/ProgramData/Tavrin/CrashDumps/" + name, std::string(size, 'd'));
        struct utimbuf t{mtime, mtime};
        ::utime((linux / name).c_str(), &t);
    }
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (auto& e : fs::directory_iterator(linux)) out.insert(e.path().filename().string());
        return out;
    }
};

struct ProbeRun {
    int status = -1;
    std::string output;
};

ProbeRun crash(const DumpFolder& f, const std::string& mode, const std::string& timeoutMs = "2000") {
    ChildProcess child({testsupport::binPath("crashhandler_probe"), platform::wideToUtf8(f.windows), mode, timeoutMs});
    ProbeRun r;
    r.output = child.readAll(std::chrono::seconds(60));
    r.status = child.wait(std::chrono::seconds(60)).value_or(-1);
    return r;
}

bool diedBySegv(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV; }

} // namespace

// With a maximum of 10, a crash brings the folder down by at most one file: the oldest non-empty
// ".dmp"; empty ones count but are never chosen; other spellings of the extension do not count.
TEST(CrashHandler, PrunesTheOldestDumpBeyondTheMaximum) {
    struct Case {
        const char* what;
        int nonEmpty;         // old non-empty dumps, old0.dmp the oldest
        bool emptyOldest;     // plus an empty one older than all
        int upperCase;        // plus files ending in ".DMP"
        bool removesOldest;
    } cases[] = {
        {"ten old dumps", 10, false, 0, true},
        {"nine old dumps", 9, false, 0, false},
        {"an empty dump counts but stays", 9, true, 0, true},
        {"upper-case extensions do not count", 9, false, 2, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        DumpFolder f;
        time_t base = 1577836800; // 2020-01-01
        for (int i = 0; i < c.nonEmpty; ++i) f.file("old" + std::to_string(i) + ".dmp", 100, base + 86400 * (i + 1));
        if (c.emptyOldest) f.file("empty.dmp", 0, base);
        for (int i = 0; i < c.upperCase; ++i) f.file("UPPER" + std::to_string(i) + ".DMP", 100, base);
        auto before = f.names();

        ProbeRun r = crash(f, "crash");
        EXPECT_TRUE(diedBySegv(r.status)) << r.status;
        auto after = f.names();
        std::vector<std::string> added;
        for (auto& n : after)
            if (!before.count(n)) added.push_back(n);
        ASSERT_EQ(added.size(), 1u) << r.output;
        EXPECT_EQ(Minidump((f.linux / added[0]).string()).error(), "");
        std::wstring newDump = f.windows + L"\\" + platform::utf8ToWide(added[0]);
        EXPECT_NE(r.output.find("FATAL Agent crashed. Dump file: " + platform::wideToUtf8(newDump)), std::string::npos)
            << r.output;

        std::string oldest = "Too many dump files, removing old one; removed_file: " +
                             platform::wideToUtf8(f.windows) + "\\old0.dmp";
        EXPECT_EQ(after.count("old0.dmp"), c.removesOldest ? 0u : 1u);
        EXPECT_EQ(r.output.find("WARN " + oldest) != std::string::npos, c.removesOldest) << r.output;
        EXPECT_EQ(after.size(), before.size() + (c.removesOldest ? 0 : 1));
        if (c.emptyOldest) {
            EXPECT_EQ(after.count("empty.dmp"), 1u);
        }
    }
}

TEST(CrashHandler, WritesTheDumpWithoutALog) {
    DumpFolder f;
    ProbeRun r = crash(f, "nolog");
    EXPECT_TRUE(diedBySegv(r.status)) << r.status;
    EXPECT_EQ(f.names().size(), 1u);
    EXPECT_EQ(r.output, "armed\n");
}

TEST(CrashHandler, NamesNoFileWhenTheDumpCouldNotBeWritten) {
    DumpFolder f;
    ProbeRun r = crash(f, "unwritable");
    EXPECT_TRUE(diedBySegv(r.status)) << r.status;
    EXPECT_NE(r.output.find("FATAL Agent crashed. Failed to write dump file: " + platform::wideToUtf8(f.windows) + "\\"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("FATAL Agent crashed. Dump file:"), std::string::npos) << r.output;
}

// The crash happens inside a log call that holds the sink's lock, so the handler's FATAL line can
// never be written: the process still ends, by the crash's signal, once the bounded wait is over.
TEST(CrashHandler, CrashWhileHoldingALogLockStillEndsTheProcess) {
    DumpFolder f;
    ProbeRun r = crash(f, "crashInLog", "300");
    EXPECT_TRUE(diedBySegv(r.status)) << r.status;
    EXPECT_EQ(f.names().size(), 1u);
    EXPECT_EQ(r.output.find("FATAL"), std::string::npos) << r.output;
}

// The same with the agent's log pipeline: the crash happens inside the log processor while it holds
// its lock, so the handler's FATAL line waits for that lock for ever.
TEST(CrashHandler, CrashWhileTheLogProcessorHoldsItsLockStillEndsTheProcess) {
    DumpFolder f;
    ASSERT_TRUE(testsupport::useConfigFolder(f.root.driveC()));
    fs::create_directories(fs::path(f.root.driveC()) / "ProgramData/Tavrin/logs");
    ProbeRun r = crash(f, "crashInProcessor", "300");
    EXPECT_TRUE(diedBySegv(r.status)) << r.status << r.output;
    EXPECT_EQ(f.names().size(), 1u);
}

// At a crash, the log files keep every line logged before it and the handler's own lines, the WARN of
// the pruning (which comes after the FATAL line) included.
TEST(CrashHandler, TheLogFilesKeepEverythingUpToTheHandlersOwnLines) {
    DumpFolder f;
    ASSERT_TRUE(testsupport::useConfigFolder(f.root.driveC()));
    std::ofstream(f.root.driveC() + "/cfg/logProcessorService.json", std::ios::binary)
        << tavrin::PersistentJson::encodeDocument(L"{\"mode\": \"text\"}", false);
    const fs::path logs = fs::path(f.root.driveC()) / "ProgramData/Tavrin/logs";
    fs::create_directories(logs);
    for (int i = 0; i < 10; ++i) f.file("old" + std::to_string(i) + ".dmp", 100, 1577836800 + 86400 * (i + 1));

    ProbeRun r = crash(f, "pipeline");
    EXPECT_TRUE(diedBySegv(r.status)) << r.status << r.output;
    std::vector<std::string> lines; // "<level>\t<text>" of each line
    std::istringstream text(testsupport::readFile((logs / "Halvora_0.log").string()));
    for (std::string line; std::getline(text, line);) {
        size_t message = line.rfind('\t'), level = line.rfind('\t', message - 1);
        if (message != std::string::npos && level != std::string::npos) lines.push_back(line.substr(level + 1));
    }
    ASSERT_EQ(lines.size(), 7u) << testsupport::readFile((logs / "Halvora_0.log").string());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(lines[i], "INFO\tbefore the crash " + std::to_string(i));
    EXPECT_EQ(lines[5].rfind("FATAL\tAgent crashed. Dump file: " + platform::wideToUtf8(f.windows) + "\\", 0), 0u)
        << lines[5];
    EXPECT_EQ(lines[6], "WARN\tToo many dump files, removing old one; removed_file: " + platform::wideToUtf8(f.windows) +
                            "\\old0.dmp");
}

TEST(CrashHandler, CreatesTheDumpFolderOwnerOnly) {
    TestRoot root;
    {
        tavrin::CrashHandler handler(L"C:\\ProgramData\\Tavrin\\NewDumps", 10);
        EXPECT_EQ(handler.dumpFolder(), L"C:\\ProgramData\\Tavrin\\NewDumps");
    }
    auto perms = fs::status(fs::path(root.driveC()) / "ProgramData/Tavrin/NewDumps").permissions();
    EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_all);
    root.writeFile("drive_c/blocker", "x");
    EXPECT_THROW(tavrin::CrashHandler(L"C:\\blocker\\dumps", 10), win32::Win32Error);
}
