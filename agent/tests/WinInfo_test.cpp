// The OS-event graph items: what they read from the live system, their ids and their JSON.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "agent/WinInfo.h"
#include "port/checksums/MurmurHash.h"
#include "port/strings/Strings.h"
#include "port/system/TimeUtilities.h"
#include "port/testsupport/LogCapture.h"
#include "agent/testsupport/AgentTesting.h"
#include "platform/testsupport/FakeHost.h"

namespace {

using testsupport::expectedJson;
using testsupport::MachineRoot;
using testsupport::devicePathOf;
using tavrin::FileInfo;
using tavrin::LogLevel;
using tavrin::ProcessInfo;
using testsupport::LogCapture;

// A process id no process has (above the kernel's largest).
constexpr uint32_t kNoSuchProcess = 0x7FFFFF01;

// Gives the text form of a node's id, so each expected JSON uses the id the node was given instead
// of a fixed value.
std::wstring idText(const DataUid& id) { return id.toString(); }

// Per the cases, "executable" follows a lower-case ".exe" ending: PROG.EXE is Other, ".exe" alone
// counts, and "exe" alone does not.
TEST(FileInfo, ExecutableTestHashAndNetworkTable) {
    MachineRoot root;
    LogCapture log;
    const std::string exe = root.writeFile("tools/prog.exe", "abc");
    // Both files have the same three bytes, so their content hashes are equal even though only one
    // of them counts as executable.
    const std::string upper = root.writeFile("tools/PROG.EXE", "abc");
    // Writing a file inside folder.exe makes that name a directory, so hashing its path logs one
    // ERROR record while the path still counts as executable.
    const std::string folder = root.writeFile("tools/folder.exe/inner", "x");
    struct Case {
        std::wstring path;
        bool executable;
        std::string contentHash;
        size_t errors; // ERROR records of the hash
    } cases[] = {
        {devicePathOf(exe), true, "a9993e364706816aba3e25717850c26c9cd0d89d", 0},
        {devicePathOf(upper), false, "a9993e364706816aba3e25717850c26c9cd0d89d", 0},
        {L"", false, "", 0},
        {L"exe", false, "", 0},
        {L".exe", true, "", 0},
        {devicePathOf(root.driveC() + "/tools/missing.exe"), true, "", 0},
        {devicePathOf(root.driveC() + "/nowhere/missing.exe"), true, "", 0},
        // The network redirector's path is a UNC path: not read, twenty 0xFF bytes.
        {L"\\Device\\Mup\\server\\share\\tool.exe", true, std::string(40, 'f'), 0},
        {devicePathOf(root.driveC() + "/tools/folder.exe"), true, "", 1},
    };
    for (const Case& c : cases) {
        // Clearing the log for each case means the ERROR count below belongs to that case's path
        // alone.
        log.clear();
        FileInfo file(c.path);
        const web::json::value json = file.toJson();
        // expectedJson fills {0} to {4} in list order; the expected size is "0" and the permission
        // empty in every case, the three-byte files included.
        EXPECT_EQ(json, expectedJson(R"({"event_type":"node.win.file","id":"{0}","group_id":"00000000",
            "malicious_content":false,"data":{"content_hash":"{1}","extension_type":"{2}","permission":"","size":"0",
            "is_executable":{3},"is_system":false,"path":"{4}","verification_type":"Other"}})",
                                     {idText(file.id), utf8ToUtf16(c.contentHash),
                                      c.executable ? L"Executable" : L"Other", c.executable ? L"true" : L"false",
                                      c.path}))
            << json.serialize();
        // Even the empty path yields a non-null id and a valid node, so validity here does not
        // depend on the file existing.
        EXPECT_FALSE(file.id.isNull());
        EXPECT_TRUE(file.isValid());
        // Only ERROR records from the "WinInfo" source naming this exact path are counted.
        EXPECT_EQ(log.count(LogLevel::Error, L"Error given when trying to calculate hash for \"" + c.path + L"\"",
                            "WinInfo"),
                  c.errors)
            << log.dump();
    }
    // Every file node has an id of its own.
    EXPECT_NE(FileInfo(devicePathOf(exe)).id, FileInfo(devicePathOf(exe)).id);
}

TEST(ProcessInfo, ReadsTheLiveProcessAndItsCommandLine) {
    MachineRoot root;
    const std::string program = testsupport::uniqueProgram(root, "Program Files/Tools/sleeper.exe");
    // The image's folder has a blank: the command line quotes it.
    auto child = testsupport::startProgram(program, {"3600", "5"});
    // The child keeps running while the test reads it live; its arguments follow the quoted image
    // on the command line, while the JSON's "arguments" holds only "3600 5".
    const uint32_t pid = static_cast<uint32_t>(child->pid());

    ProcessInfo process(pid, true);
    EXPECT_EQ(process.parentPid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(process.imagePath, devicePathOf(program));
    EXPECT_EQ(process.commandLine, L"\"" + utf8ToUtf16(program) + L"\" 3600 5") << process.commandLine;
    EXPECT_NE(process.sessionId, ProcessInfo::kUnknown);
    EXPECT_TRUE(process.isValid());

    const web::json::value json = process.toJson();
    // The pid is spliced in as a bare number, while executable_file_id and group_id stay at the
    // zero id.
    EXPECT_EQ(json, expectedJson(R"({"event_type":"node.win.process","id":"{0}","group_id":"00000000",
        "data":{"arguments":"3600 5","display_name":"sleeper.exe","pid":)" +
                                     std::to_string(pid) + R"(,"is_suspended":false,"is_root":true,
        "is_dot_net":false,"executable_file_id":"00000000"}})",
                                 {idText(process.id)}))
        << json.serialize();

    // The node id belongs to the process id for the whole run.
    EXPECT_EQ(ProcessInfo(pid, false).id, process.id);
    // The id follows the pid: the next pid number gives a different node id.
    EXPECT_NE(ProcessInfo(pid + 1, false).id, process.id);
    // The parent of the node is this test's process, read in detail.
    const ProcessInfo parent = ProcessInfo::parentInfo(process);
    EXPECT_EQ(parent.pid, static_cast<uint32_t>(getpid()));
    // rfind yields npos when no backslash exists, and npos + 1 wraps to 0, so the whole path would
    // be compared then.
    EXPECT_EQ(parent.imagePath.substr(parent.imagePath.rfind(L'\\') + 1), L"agent_tests");
}

TEST(ProcessInfo, AProcessThatCannotBeOpenedKeepsTheUnknownValues) {
    MachineRoot root;
    // Nothing can be opened under this pid, so every field read from the live process stays unset.
    ProcessInfo process(kNoSuchProcess, true);
    EXPECT_EQ(process.parentPid, ProcessInfo::kUnknown);
    EXPECT_EQ(process.sessionId, ProcessInfo::kUnknown);
    EXPECT_TRUE(process.imagePath.empty());
    EXPECT_TRUE(process.commandLine.empty());
    EXPECT_FALSE(process.isValid());
    const FILETIME none = ProcessInfo::creationTime(kNoSuchProcess);
    // OR-ing both halves is zero only when both are zero, that is, when no creation time was
    // found.
    EXPECT_EQ(none.dwLowDateTime | none.dwHighDateTime, 0u);
    // Both strings come from the empty image path and command line, so they are empty rather than
    // missing.
    EXPECT_EQ(process.data()["display_name"].as_string(), "");
    EXPECT_EQ(process.data()["arguments"].as_string(), "");
}

// A node whose live read found no process stays without one: a process that comes under its id
// later is another process, whose creation time and image are not the node's.
TEST(ProcessInfo, ANodeThatFoundNoProcessTakesNothingOfTheNextOneUnderItsId) {
    MachineRoot root;
    // The fake process table lets the test add a process under a chosen pid after the first node
    // has been read.
    testsupport::FakeProcTable procs(root.root());
    const uint32_t pid = 5000001;
    // This node is read before any process exists under the pid, so it is invalid from the start.
    const ProcessInfo node(pid, true);
    EXPECT_FALSE(node.isValid());
    // A process with a nonzero start time now appears under the same pid that the earlier node
    // already failed to find.
    procs.add({.pid = pid, .comm = "successor", .exe = root.root().driveC() + "/successor.exe", .starttime = 700});
    const ProcessInfo successor(pid, true); // the table shows it: a node read now finds it
    EXPECT_NE(fileTimeValue(successor.instanceCreationTime()), 0u);

    // The earlier node still reports no creation time: it does not take the new process's values.
    EXPECT_EQ(fileTimeValue(node.instanceCreationTime()), 0u);
    std::array<uint8_t, 20> digest{};
    DWORD error = 0;
    EXPECT_FALSE(node.runningImageDigest(digest, error));
    // Reading the image digest through the node fails with ERROR_FILE_NOT_FOUND instead of
    // reaching the successor's file.
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(ProcessInfo, FromANotificationTakesParentAndPathFromIt) {
    MachineRoot root;
    const std::string program = testsupport::uniqueProgram(root, "work/sleeper.exe");
    auto child = testsupport::startProgram(program);
    ProcessNotification notification{};
    notification.type = NotifyProcessCreated;
    notification.processId = static_cast<uint32_t>(child->pid());
    // 1234 is not the real parent (this test process), so matching it proves the parent is taken
    // from the notification.
    notification.parentProcessId = 1234;
    // A path outside the basic plane travels as a surrogate pair.
    const std::u16string path = u"\\Device\\HarddiskVolume1\\caf\u00e9\U0001F600.exe";
    // The path is 34 UTF-16 units (the emoji takes two), so 68 bytes are copied and the length is
    // given in bytes.
    std::memcpy(notification.imagePath, path.data(), path.size() * 2);
    notification.imagePathLength = static_cast<uint32_t>(path.size() * 2);

    const ProcessInfo detailed = ProcessInfo::fromNotification(notification, true);
    EXPECT_EQ(detailed.imagePath, L"\\Device\\HarddiskVolume1\\caf\u00e9\U0001F600.exe");
    EXPECT_EQ(detailed.parentPid, 1234u);
    // The notification carries no command line, so the detailed read takes it from the running
    // child.
    EXPECT_NE(detailed.commandLine.find(L"3600"), std::wstring::npos);
    EXPECT_EQ(detailed.data()["display_name"].as_string(), utf16ToUtf8(L"caf\u00e9\U0001F600.exe"));

    const ProcessInfo brief = ProcessInfo::fromNotification(notification, false);
    EXPECT_TRUE(brief.commandLine.empty());
    EXPECT_EQ(brief.sessionId, ProcessInfo::kUnknown);
    // The id does not depend on how much was read: brief and detailed nodes for one pid share it.
    EXPECT_EQ(brief.id, detailed.id);
}

ProcessNotification creationOf(uint32_t pid, const std::wstring& imagePath) {
    ProcessNotification notification{};
    notification.type = NotifyProcessCreated;
    notification.processId = pid;
    notification.parentProcessId = 1234;
    const std::u16string units(imagePath.begin(), imagePath.end()); // paths of the basic plane
    // The length is in bytes, two per UTF-16 unit, as the notification expects.
    std::memcpy(notification.imagePath, units.data(), units.size() * 2);
    notification.imagePathLength = static_cast<uint32_t>(units.size() * 2);
    return notification;
}

// A created process's command line is its program's: a process that does not run the notified
// image (yet) gives none, never its creator's or another program's.
TEST(ProcessInfo, FromACreationTheCommandLineIsOnlyThatOfTheNotifiedProgram) {
    MachineRoot root;
    LogCapture log;
    const std::string program = testsupport::uniqueProgram(root, "work/sleeper.exe");
    const std::string other = testsupport::uniqueProgram(root, "work/other.exe");
    auto running = testsupport::startProgram(program, {"3600", "7"});
    // The forked copy runs this test binary, never the notified program, so its command line must
    // not be reported.
    const pid_t copy = fork(); // a copy of this test program that starts no program
    if (copy == 0) {
        // The copy only waits here until the SIGKILL below ends it.
        for (;;) pause();
    }
    // fork returns -1 on failure, and no case can then be run.
    ASSERT_GT(copy, 0);
    const struct {
        const char* name;
        uint32_t pid;
        std::string notified;
        std::wstring commandLine;
    } cases[] = {
        {"runs the notified program", static_cast<uint32_t>(running->pid()), program,
         utf8ToUtf16(program) + L" 3600 7"},
        {"a copy made by fork that has not started it", static_cast<uint32_t>(copy), program, L""},
        {"runs another program", static_cast<uint32_t>(running->pid()), other, L""},
        {"no such process", kNoSuchProcess, program, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each read is bounded by a 50 ms deadline; the cases that expect no command line must
        // still end empty by then.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        const ProcessInfo process = ProcessInfo::fromCreation(creationOf(c.pid, devicePathOf(c.notified)), deadline);
        EXPECT_EQ(process.commandLine, c.commandLine);
        // Path and parent always come from the notification, whichever case applies.
        EXPECT_EQ(process.imagePath, devicePathOf(c.notified));
        EXPECT_EQ(process.parentPid, 1234u);
        // The session is known for every real process, including the fork copy and the one running
        // another program; only the missing pid leaves it unknown.
        EXPECT_EQ(process.sessionId != ProcessInfo::kUnknown, c.pid != kNoSuchProcess);
    }
    kill(copy, SIGKILL);
    // Reaping the killed copy keeps it from lingering as a zombie of the test process.
    waitpid(copy, nullptr, 0);
    // None of the mismatching cases may log a warning.
    EXPECT_EQ(log.count(LogLevel::Warn), 0u) << log.dump();
}

// The image node of a process carries the digest of the file the process runs, read through the
// process, whatever has its name by now; a process that has ended leaves it empty, silently.
TEST(FileInfo, TheImageOfAProcessIsTheFileItRuns) {
    MachineRoot root;
    LogCapture log;
    const std::string program = testsupport::uniqueProgram(root, "work/runner.exe");
    // The digest is taken before the file is replaced, so it is that of the bytes the child
    // actually runs.
    const tavrin::Sha1Digest ran = testsupport::digestOf(program);
    auto child = testsupport::startProgram(program);
    const ProcessInfo process(static_cast<uint32_t>(child->pid()), true);
    ASSERT_EQ(unlink(program.c_str()), 0);
    // The same name now holds different bytes, so a hash taken by path would differ from ran.
    root.writeFile("work/runner.exe", "another file under that name");

    const FileInfo image = FileInfo::imageOf(process);
    EXPECT_EQ(image.path, devicePathOf(program));
    // The digest matches the running image, so it was read through the process rather than through
    // the path.
    EXPECT_EQ(image.contentHash, ran);

    child.reset(); // ends the process
    // Once the process has ended, the image node keeps its path but gets an empty hash.
    EXPECT_EQ(FileInfo::imageOf(process).contentHash, FileInfo::ContentHash{});
    EXPECT_EQ(FileInfo::imageOf(ProcessInfo(kNoSuchProcess, true)).contentHash, FileInfo::ContentHash{});
    // Neither an ended nor a missing process produces an ERROR record.
    EXPECT_EQ(log.count(LogLevel::Error), 0u) << log.dump();
}

TEST(ProcessInfo, AnUnpairedSurrogateInTheNotifiedPathBecomesTheReplacementCharacter) {
    MachineRoot root;
    const struct {
        std::u16string units;
        std::wstring path;
    } cases[] = {
        {u"C:\\a" + std::u16string(1, 0xD83D) + u"b.exe", L"C:\\a\uFFFDb.exe"},   // high surrogate alone
        {u"C:\\" + std::u16string(1, 0xDE00) + u".exe", L"C:\\\uFFFD.exe"},         // low surrogate alone
        {u"C:\\x" + std::u16string(1, 0xD83D), L"C:\\x\uFFFD"},                     // cut off at the end
        {u"C:\\\U0001F600.exe", L"C:\\\U0001F600.exe"},                            // a pair stays one character
    };
    for (const auto& c : cases) {
        ProcessNotification notification{};
        notification.type = NotifyProcessCreated;
        // With no live process under this pid, the path comes only from the notification's units.
        notification.processId = kNoSuchProcess;
        std::memcpy(notification.imagePath, c.units.data(), c.units.size() * 2);
        notification.imagePathLength = static_cast<uint32_t>(c.units.size() * 2);
        const ProcessInfo process = ProcessInfo::fromNotification(notification, false);
        EXPECT_EQ(process.imagePath, c.path) << utf16ToUtf8(c.path);
        // substr(3) drops "C:\", so the display name is the rest: for "C:\x" plus the lone high
        // surrogate, it is "x" followed by the replacement character.
        EXPECT_EQ(process.data()["display_name"].as_string(), utf16ToUtf8(c.path.substr(3)));
    }
}

TEST(ProcessInstanceId, IsTheHashOfPidAndCreationTimeInLittleEndianWords) {
    const uint8_t zeroTime[12] = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Twelve bytes are hashed: the pid, then dwLowDateTime, then dwHighDateTime, each as four
    // little-endian bytes; a zero time leaves only the pid's first byte, 4.
    EXPECT_EQ(tavrin::processInstanceId(4, FILETIME{0, 0}).value(), murmurHash64(zeroTime, sizeof zeroTime));
    // For pid 0x01020304 the first word is laid out as 04 03 02 01, and each FILETIME word follows
    // the same way.
    const uint8_t words[12] = {0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x0C, 0x0B, 0x0A, 0x09};
    EXPECT_EQ(tavrin::processInstanceId(0x01020304, FILETIME{0x05060708, 0x090A0B0C}).value(),
              murmurHash64(words, sizeof words));
    // The same process id at two creation times: two instances.
    EXPECT_NE(tavrin::processInstanceId(100, FILETIME{1, 0}), tavrin::processInstanceId(100, FILETIME{2, 0}));
}

TEST(ProcessCreationEdges, CarryTheCreationTimeOnlyWhenKnown) {
    MachineRoot root;
    const std::string program = testsupport::uniqueProgram(root, "work/sleeper.exe");
    auto child = testsupport::startProgram(program);
    const uint32_t pid = static_cast<uint32_t>(child->pid());

    tavrin::ProcessCreationEvent edge(pid);
    // An edge is invalid until both its source and its target ids are set.
    EXPECT_FALSE(edge.isValid());
    edge.source.assign(DataUid(0x11, 0));
    edge.target.assign(DataUid(0x2222, 0x1));
    EXPECT_TRUE(edge.isValid());
    // The timestamp is the child's live creation time in ISO 8601 form.
    const std::wstring time = toIso8601(ProcessInfo::creationTime(pid));
    // Ids print as eight hex digits, with a nonzero second part placed ahead: DataUid(0x2222, 0x1)
    // prints as "100002222".
    EXPECT_EQ(edge.toJson(), expectedJson(R"({"event_type":"edge.win.process.creation","source":"00000011",
        "target":"100002222","data":{},"timestamp":"{0}"})",
                                          {time}))
        << edge.toJson().serialize();

    // A process that has ended (or never was): no creation time, no "timestamp".
    tavrin::RootProcessCreationEvent root2(kNoSuchProcess);
    root2.target.assign(DataUid(1, 0));
    // The source is never assigned, so it prints as the zero id, and with no creation time there
    // is no timestamp key.
    EXPECT_EQ(root2.toJson(), expectedJson(R"({"event_type":"edge.win.process.root.creation","source":"00000000",
        "target":"00000001","data":{}})"))
        << root2.toJson().serialize();
}

TEST(OsEventGraphEndMarker, IsOnlyTheMarker) {
    tavrin::OsEventGraphEndMarker marker;
    // The marker's JSON holds only its type key, with no id, data or event type.
    EXPECT_EQ(marker.toJson().serialize(), "{\"_type\":\"graphEnd\"}");
    EXPECT_EQ(marker.category(), 0x00050001u);
    EXPECT_TRUE(marker.eventType().empty());
    EXPECT_FALSE(marker.isValid()); // its id is never set
}

TEST(OsEvents, AnIdOnceSetCannotBeOverwritten) {
    FileInfo file(L"");
    EXPECT_NO_THROW(file.groupId.assign(DataUid(5, 0)));
    // Assigning the same value again is allowed; only a different value throws.
    EXPECT_NO_THROW(file.groupId.assign(DataUid(5, 0)));
    EXPECT_THROW(file.groupId.assign(DataUid(6, 0)), std::runtime_error);
}

TEST(ProcessInfo, NodeIdsFromConcurrentThreadsAgree) {
    constexpr int kThreads = 8;
    constexpr uint32_t kFirstPid = 0x7FFF0000;
    std::vector<std::vector<DataUid>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread computes ids for the same 200 pids in the same order, so the vectors can
            // be compared whole.
            for (uint32_t pid = kFirstPid; pid < kFirstPid + 200; ++pid) seen[t].push_back(ProcessInfo(pid, false).id);
        });
    for (auto& thread : threads) thread.join();
    // Every thread must have seen the same id for each pid as thread 0.
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
}

} // namespace
