// Process notifications become OS-event graphs and threats; the threat manager's notifications.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>

#include "agent/Mitigator.h"
#include "agent/ProcessEvents.h"
#include "port/strings/Strings.h"
#include "port/system/TimeUtilities.h"
#include "port/testsupport/LogCapture.h"
#include "agent/testsupport/AgentTesting.h"
#include "platform/testsupport/ChildProcess.h"
#include "platform/testsupport/Eventually.h"
#include "platform/testsupport/FakeHost.h"

namespace {

using testsupport::expectedJson;
using testsupport::MachineRoot;
using testsupport::devicePathOf;
using testsupport::RecordingChannel;
using tavrin::LogLevel;
using tavrin::ProcessInfo;
using tavrin::Sha1Digest;
using tavrin::Threat;
using tavrin::ThreatType;
using testsupport::LogCapture;
using web::json::value;

// Process ids no process has (above the kernel's largest).
constexpr uint32_t kSimulated = 0x7FFF1000;

// Builds lowercase hex with two characters per byte, high nibble first, so a byte of 0x5A becomes
// "5a". The result matches the digest text in file nodes' content_hash.
std::wstring hex(const Sha1Digest& digest) {
    static const wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring s;
    for (uint8_t b : digest) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 15]);
    }
    return s;
}

// Turns a JSON string into a wide string through UTF-8, so ids read from emitted items can be
// compared with the wide ids the helpers build.
std::wstring text(const value& v) { return utf8ToUtf16(v.as_string()); }

// Fills only the type, the two pids, the digest and the image path; value-initialisation zeroes
// every other field. The path is copied one char16_t per wchar_t, so callers keep it short enough
// for imagePath.
ProcessNotification notificationOf(uint32_t type, uint32_t pid, uint32_t parentPid, const Sha1Digest& digest,
                                   const std::wstring& path) {
    ProcessNotification n{};
    n.type = type;
    n.processId = pid;
    n.parentProcessId = parentPid;
    std::memcpy(n.imageDigest, digest.data(), digest.size());
    for (size_t i = 0; i < path.size(); ++i) n.imagePath[i] = static_cast<char16_t>(path[i]);
    // The length is in bytes, not characters: a 10-character path gives 20.
    n.imagePathLength = static_cast<uint32_t>(path.size() * 2);
    return n;
}

// Gives the group id of a live process, built from its pid and the creation time read now, so it
// only matches while that same process runs.
std::wstring instanceOf(uint32_t pid) {
    return tavrin::processInstanceId(pid, ProcessInfo::creationTime(pid)).toString();
}
// Gives the id that process nodes and edges use for a pid.
std::wstring nodeOf(uint32_t pid) { return ProcessInfo(pid, false).id.toString(); }

// Each test gets a fresh machine root, log capture, recording channel, threat manager and
// ProcessEvents. Graphs and threats land in the channel, where the tests read them back.
class ProcessEventsTest : public ::testing::Test {
protected:
    // A real parent is started so that its pid has live process information (image, arguments,
    // creation time) for the graph to read. The tests expect its arguments to read "3600".
    void SetUp() override {
        parentImage = testsupport::uniqueProgram(root, "apps/parent.exe");
        parentProcess = testsupport::startProgram(parentImage);
        parentPid = static_cast<uint32_t>(parentProcess->pid());
        // The tool is only written, never run, so simulated children can point at an existing
        // image whose digest the test can compute.
        toolImage = root.writeFile("apps/tool.exe", "a program that is only a file");
    }

    // Expected process node: expectedJson fills {0} to {4} in order, while the pid is spliced in
    // as a JSON number rather than a quoted string.
    value processNode(uint32_t pid, const std::wstring& group, const std::wstring& arguments,
                      const std::wstring& displayName, const std::wstring& executableFile) {
        return expectedJson(R"({"event_type":"node.win.process","id":"{0}","group_id":"{1}","data":{
            "arguments":"{2}","display_name":"{3}","pid":)" +
                                std::to_string(pid) + R"(,"is_suspended":false,"is_root":true,"is_dot_net":false,
            "executable_file_id":"{4}"}})",
                            {nodeOf(pid), group, arguments, displayName, executableFile});
    }
    // Expected file node: content_hash is the hex digest of the Linux file's bytes, path is its
    // device form, and malicious_content is true only for a threat's own image.
    value fileNode(const std::wstring& id, const std::wstring& group, const std::string& linuxPath, bool malicious) {
        return expectedJson(R"({"event_type":"node.win.file","id":"{0}","group_id":"{1}","malicious_content":)" +
                                std::string(malicious ? "true" : "false") + R"(,"data":{"content_hash":"{2}",
            "extension_type":"Executable","permission":"","size":"0","is_executable":true,"is_system":false,
            "path":"{3}","verification_type":"Other"}})",
                            {id, group, hex(testsupport::digestOf(linuxPath)), devicePathOf(linuxPath)});
    }

    // Members are constructed in declaration order, so the channel exists before the threat
    // manager and ProcessEvents that are given its address.
    MachineRoot root;
    LogCapture log;
    RecordingChannel channel;
    // ProcessEvents receives both the channel and this manager, so graphs and threats from one
    // handler go to the same channel.
    tavrin::ThreatManager threats{&channel};
    tavrin::ProcessEvents events{&channel, &threats};
    std::string parentImage, toolImage;
    std::unique_ptr<testsupport::ChildProcess> parentProcess;
    // Stays 0 until SetUp has started the parent.
    uint32_t parentPid = 0;
};

// The expected item order is: parent file, child process, child file, parent process, creation
// edge, then the graph end marker.
TEST_F(ProcessEventsTest, ACreationBecomesOneGraphOfSixItems) {
    const Sha1Digest digest = testsupport::digestOf(toolImage);
    events.handleProcessCreation(notificationOf(NotifyProcessCreated, kSimulated, parentPid, digest, devicePathOf(toolImage)));

    // A single creation sends exactly one graph.
    ASSERT_EQ(channel.graphs().size(), 1u);
    const std::vector<value> graph = channel.graphs().at(0);
    ASSERT_EQ(graph.size(), 6u);
    // The file nodes' ids are new: read them from the items.
    const std::wstring parentFileId = text(graph[0].at("id"));
    // The child's file node is item 2 and its id also appears as the child process's
    // executable_file_id.
    const std::wstring fileId = text(graph[2].at("id"));
    // The simulated pid has no process, so its group is built from a zero creation time.
    const std::wstring group = tavrin::processInstanceId(kSimulated, FILETIME{}).toString();
    // The parent is live, so its group comes from its real creation time.
    const std::wstring parentGroup = instanceOf(parentPid);
    EXPECT_EQ(graph[0], fileNode(parentFileId, parentGroup, parentImage, false)) << graph[0].serialize();
    EXPECT_EQ(graph[1], processNode(kSimulated, group, L"", L"tool.exe", fileId)) << graph[1].serialize();
    EXPECT_EQ(graph[2], fileNode(fileId, group, toolImage, false)) << graph[2].serialize();
    // The parent's arguments come from the running process, which was started with "3600".
    EXPECT_EQ(graph[3], processNode(parentPid, parentGroup, L"3600", L"parent.exe", parentFileId))
        << graph[3].serialize();
    // The created process is not running (simulated): no creation time, no "timestamp".
    EXPECT_EQ(graph[4], expectedJson(R"({"event_type":"edge.win.process.creation","source":"{0}","target":"{1}",
        "data":{}})",
                                     {nodeOf(parentPid), nodeOf(kSimulated)}))
        << graph[4].serialize();
    // The end marker is compared as serialised text because it has a different shape from the
    // other items.
    EXPECT_EQ(graph[5].serialize(), "{\"_type\":\"graphEnd\"}");
    // Two distinct files must get two distinct node ids even within one graph.
    EXPECT_NE(parentFileId, fileId);
    // Sending the graph marks the child's digest as reported. The next test relies on this to
    // suppress a second graph for the same image.
    EXPECT_TRUE(channel.isImageReported(digest));
    // A creation produces no notification: threats come only from vetoes.
    EXPECT_TRUE(channel.notifications().empty());
}

// Deduplication goes by image digest, not by pid: the second creation shares the digest and sends
// nothing.
TEST_F(ProcessEventsTest, TheSameImageTwiceYieldsOneGraph) {
    const Sha1Digest digest = testsupport::digestOf(toolImage);
    events.handleProcessCreation(notificationOf(NotifyProcessCreated, kSimulated, parentPid, digest, devicePathOf(toolImage)));
    events.handleProcessCreation(
        notificationOf(NotifyProcessCreated, kSimulated + 1, parentPid, digest, devicePathOf(toolImage)));
    EXPECT_EQ(channel.graphs().size(), 1u);
    // Another image is reported.
    const std::string other = root.writeFile("apps/other.exe", "another program");
    // A new file has a new digest, so this creation sends a second graph.
    events.handleProcessCreation(notificationOf(NotifyProcessCreated, kSimulated + 2, parentPid,
                                                testsupport::digestOf(other), devicePathOf(other)));
    ASSERT_EQ(channel.graphs().size(), 2u);
    // Item 1 of a graph is the child process node, so its pid identifies which creation produced
    // the graph.
    EXPECT_EQ(channel.graphs()[1][1].at("data").at("pid").as_integer(), static_cast<int>(kSimulated + 2));
}

// Opening a FIFO for reading blocks until a writer appears. A handler that opened the image path
// would therefore hang here instead of failing.
TEST_F(ProcessEventsTest, TheImageIsNeverReadItsDigestIsTheDrivers) {
    // Whatever lies at the image's path now (another account may have put a FIFO there right
    // after the exec), the graph and the threat carry the digest the driver took at the exec.
    const std::string planted = root.driveC() + "/apps/planted.exe";
    // mkfifo returns 0 on success. Nothing ever writes to this FIFO.
    ASSERT_EQ(mkfifo(planted.c_str(), 0666), 0);
    Sha1Digest driverDigest;
    // The digest matches no file on disk, so finding it in the output proves it came from the
    // notification.
    driverDigest.fill(0x5A);
    // Both handlers run on another thread, so a hang can be caught by the timeout below.
    auto handled = std::async(std::launch::async, [&] {
        events.handleProcessCreation(
            notificationOf(NotifyProcessCreated, kSimulated + 6, parentPid, driverDigest, devicePathOf(planted)));
        events.handleProcessVeto(
            notificationOf(NotifyProcessBlocked, kSimulated + 7, parentPid, driverDigest, devicePathOf(planted)));
    });
    // Twenty seconds is the bound for both handlers together.
    if (handled.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "a handler opened the FIFO";
        // The test aborts because leaving this scope would destroy the std::async future, whose
        // destructor waits for the stuck task.
        std::abort();
    }
    // The creation gave the one graph and the veto gave the one notification.
    ASSERT_EQ(channel.graphs().size(), 1u);
    // Item 2 of a creation graph is the child's file node.
    EXPECT_EQ(text(channel.graphs()[0][2].at("data").at("content_hash")), hex(driverDigest));
    ASSERT_EQ(channel.notifications().size(), 1u);
    // Item 3 of a threat's detailed_description is the blocked process's file node.
    const value threatImage = channel.notifications()[0].body.at("data").at("detailed_description").at(3);
    EXPECT_EQ(text(threatImage.at("data").at("content_hash")), hex(driverDigest));
    // The FIFO at the path must not cause an error log.
    EXPECT_EQ(log.count(LogLevel::Error), 0u) << log.dump();
}

TEST_F(ProcessEventsTest, AParentThatHasEndedGivesNoParentFile) {
    // This pid is above the kernel's largest, so it has no live process.
    const uint32_t goneParent = kSimulated + 50;
    events.handleProcessCreation(notificationOf(NotifyProcessCreated, kSimulated + 3, goneParent,
                                                testsupport::digestOf(toolImage), devicePathOf(toolImage)));
    ASSERT_EQ(channel.graphs().size(), 1u);
    const std::vector<value> graph = channel.graphs().at(0);
    // With no parent process there is no parent file node, so the graph has five items instead of
    // six.
    ASSERT_EQ(graph.size(), 5u);
    EXPECT_EQ(graph[0].at("event_type").as_string(), "node.win.process");
    EXPECT_EQ(graph[1].at("event_type").as_string(), "node.win.file");
    // The vanished parent gets a zero creation time for its group, empty arguments and name, and
    // the file id shown.
    EXPECT_EQ(graph[2], processNode(goneParent, tavrin::processInstanceId(goneParent, FILETIME{}).toString(), L"", L"",
                                    L"00000000"))
        << graph[2].serialize();
    EXPECT_EQ(graph[3].at("event_type").as_string(), "edge.win.process.creation");
    EXPECT_EQ(graph[4].serialize(), "{\"_type\":\"graphEnd\"}");
}

// Two graphs of children of one parent: a parent that executes another program under the same id
// between them shows that program, its arguments and its file in the second.
TEST_F(ProcessEventsTest, AParentThatExecutesAnotherProgramShowsItInTheNextGraph) {
    // The shell polls for this file and execs next only once it exists, so the test controls when
    // the image changes.
    const std::string go = root.driveC() + "/go";
    const std::string next = testsupport::uniqueProgram(root, "apps/next.exe");
    testsupport::ChildProcess shell(
        {"/bin/sh", "-c", "while [ ! -e " + go + " ]; do sleep 0.02; done; exec " + next + " 3600 1"});
    const uint32_t shellPid = static_cast<uint32_t>(shell.pid());
    // /proc/<pid>/exe shows the resolved target, so /bin/sh is canonicalised before comparing.
    const std::string sh = std::filesystem::canonical("/bin/sh");
    // A read error gives an empty path, so the check is false once the process has gone.
    const auto runs = [&](const std::string& image) {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/" + std::to_string(shellPid) + "/exe", error).string() == image;
    };
    // The shell must be running sh before the first graph so that its parent file is sh.
    ASSERT_TRUE(testsupport::eventually([&] { return runs(sh); }));
    const std::string other = root.writeFile("apps/other.exe", "another program");
    events.handleProcessCreation(notificationOf(NotifyProcessCreated, kSimulated + 10, shellPid,
                                                testsupport::digestOf(toolImage), devicePathOf(toolImage)));
    // Creating the flag lets the loop end and the exec happen. The size check confirms the write.
    ASSERT_TRUE(root.writeFile("go", "go").size());
    // The exec switches the image first and lays out the arguments after.
    ASSERT_TRUE(testsupport::eventually([&] {
        const std::string arguments = testsupport::readFile("/proc/" + std::to_string(shellPid) + "/cmdline");
        return runs(next) && arguments.compare(0, next.size(), next) == 0;
    }));
    events.handleProcessCreation(notificationOf(NotifyProcessCreated, kSimulated + 11, shellPid,
                                                testsupport::digestOf(other), devicePathOf(other)));

    ASSERT_EQ(channel.graphs().size(), 2u);
    // An exec keeps the pid and the start time, so both graphs share one group.
    const std::wstring group = instanceOf(shellPid);
    const std::vector<value> first = channel.graphs()[0];
    ASSERT_EQ(first.size(), 6u);
    // In the first graph the parent file is sh, with the shell's group.
    EXPECT_EQ(text(first[0].at("data").at("content_hash")), hex(testsupport::digestOf(sh)));
    EXPECT_EQ(text(first[0].at("data").at("path")), devicePathOf(sh));
    EXPECT_EQ(text(first[0].at("group_id")), group);
    // The display name is the file name of the image the parent was running at that time.
    EXPECT_EQ(text(first[3].at("data").at("display_name")), utf8ToUtf16(std::filesystem::path(sh).filename()));
    const std::vector<value> second = channel.graphs()[1];
    ASSERT_EQ(second.size(), 6u);
    const std::wstring nextFileId = text(second[0].at("id"));
    EXPECT_EQ(second[0], fileNode(nextFileId, group, next, false)) << second[0].serialize();
    // The arguments after the program path are joined by a space.
    EXPECT_EQ(second[3], processNode(shellPid, group, L"3600 1", L"next.exe", nextFileId)) << second[3].serialize();

    // Ended, it is read anew, and found gone: no parent file.
    shell.signal(SIGKILL);
    ASSERT_TRUE(shell.wait().has_value());
    const std::string third = root.writeFile("apps/third.exe", "a third program");
    events.handleProcessCreation(notificationOf(NotifyProcessCreated, kSimulated + 12, shellPid,
                                                testsupport::digestOf(third), devicePathOf(third)));
    ASSERT_EQ(channel.graphs().size(), 3u);
    const std::vector<value> last = channel.graphs()[2];
    // The parent is gone again, so there is no parent file and only five items.
    ASSERT_EQ(last.size(), 5u);
    EXPECT_EQ(last[2], processNode(shellPid, tavrin::processInstanceId(shellPid, FILETIME{}).toString(), L"", L"",
                                   L"00000000"))
        << last[2].serialize();
}

// A parent that is another process under the id of the parent of the graph before (that one has
// ended) is read anew: its own creation time and image; a parent changed under the same id shows
// its new image and command line.
TEST_F(ProcessEventsTest, AnotherProcessUnderTheIdOfTheParentBeforeIsReadAnew) {
    // A fake process table lets the test change, under one pid, the image and start time the agent
    // reads.
    testsupport::FakeProcTable procs(root.root(), 1700000000);
    const uint32_t pid = 5000001;
    const std::string first = root.writeFile("apps/first.exe", "the first program");
    const std::string second = root.writeFile("apps/second.exe", "the second program");
    // Worked example: ticks 500 give (1700000000 + 5) * 10^7 + 116444736000000000, split into low
    // and high 32-bit halves. Because ticks / 100 is integer division, 550 would give the same id.
    const auto createdAt = [](uint64_t ticks) {
        const uint64_t value = (1700000000ull + ticks / 100) * 10000000ull + 116444736000000000ull;
        return tavrin::processInstanceId(5000001, FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)})
            .toString();
    };
    int graphs = 0;
    // Each call uses a new digest, 0x10 plus the graph count, so no creation is suppressed as an
    // image already reported. Each call also uses a new simulated child pid.
    const auto graphOf = [&] {
        Sha1Digest digest;
        digest.fill(static_cast<uint8_t>(0x10 + graphs));
        events.handleProcessCreation(
            notificationOf(NotifyProcessCreated, kSimulated + 20 + graphs, pid, digest, devicePathOf(toolImage)));
        // Every call must add exactly one graph.
        EXPECT_EQ(channel.graphs().size(), static_cast<size_t>(++graphs));
        return channel.graphs().back();
    };
    // The parent's arguments are expected to be empty, and both its file node and process node
    // must carry the expected group.
    const auto expectParent = [&](const std::vector<value>& graph, const std::wstring& group,
                                  const std::string& image, const std::wstring& name) {
        ASSERT_EQ(graph.size(), 6u);
        const std::wstring fileId = text(graph[0].at("id"));
        EXPECT_EQ(graph[0], fileNode(fileId, group, image, false)) << graph[0].serialize();
        EXPECT_EQ(graph[3], processNode(pid, group, L"", name, fileId)) << graph[3].serialize();
    };

    procs.add({.pid = pid, .comm = "first", .exe = first, .starttime = 500});
    expectParent(graphOf(), createdAt(500), first, L"first.exe");
    // Same start time with a new image: the group stays, but the image and name must be read
    // again.
    procs.add({.pid = pid, .comm = "second", .exe = second, .starttime = 500}); // the same process, another program
    expectParent(graphOf(), createdAt(500), second, L"second.exe");
    // A new start time means another process under the same pid, so it gets a new group.
    procs.add({.pid = pid, .comm = "first", .exe = first, .starttime = 900}); // another process
    expectParent(graphOf(), createdAt(900), first, L"first.exe");
}

TEST_F(ProcessEventsTest, AVetoBecomesAThreatOfType3WithOneGroup) {
    // These bounds bracket the timestamps set during the veto. ISO 8601 strings in one format
    // compare in time order.
    const std::wstring before = nowIso8601();
    events.handleProcessVeto(notificationOf(NotifyProcessBlocked, kSimulated + 4, parentPid,
                                            testsupport::digestOf(toolImage), devicePathOf(toolImage)));
    const std::wstring after = nowIso8601();
    // The warning names the device path and the pid, under the "Agent" category.
    EXPECT_EQ(log.count(LogLevel::Warn, L"Process blocked: " + devicePathOf(toolImage) + L" (" +
                                            std::to_wstring(kSimulated + 4) + L")",
                        "Agent"),
              1u)
        << log.dump();
    // A veto sends a threat only, never a graph.
    EXPECT_TRUE(channel.graphs().empty());
    ASSERT_EQ(channel.notifications().size(), 1u);
    const auto notification = channel.notifications()[0];
    EXPECT_EQ(notification.path, L"/notification/threat");

    const value& body = notification.body;
    const value& data = body.at("data");
    const value& graph = data.at("detailed_description");
    // Items: parent process, blocked process, parent file, blocked file, then two edges from the
    // parent.
    ASSERT_EQ(graph.size(), 6u);
    const std::wstring group = text(data.at("malicious_group_id"));
    const std::wstring fileId = text(data.at("file_id"));
    const std::wstring parentFileId = text(graph.at(2).at("id"));
    // The edge to the blocked process is stamped at handling time, checked against the bracket
    // below.
    const std::wstring edgeTime = text(graph.at(5).at("timestamp"));
    // Every item in the threat, the parent's included, carries the one malicious group.
    EXPECT_NE(group, L"00000000");
    EXPECT_GE(edgeTime, before);
    EXPECT_LE(edgeTime, after);
    EXPECT_GE(text(body.at("timestamp")), before);
    EXPECT_LE(text(body.at("timestamp")), after);

    value expected = expectedJson(R"({"timestamp":"{0}","notification_type":"mgmt.threat","data":{
        "classifier_name":"PREEMPTIVE","description":"","detailed_description":[],"file_id":"{1}",
        "malicious_process_id":"{2}","malicious_group_id":"{3}","mitigation_actions":[],"mitigation_results":{},
        "mitigation_status":"mitigation.preemptive","silent_threat":false}})",
                                  {text(body.at("timestamp")), fileId, nodeOf(kSimulated + 4), group});
    value& items = expected.at("data").at("detailed_description");
    items[0] = processNode(parentPid, group, L"3600", L"parent.exe", parentFileId);
    items[1] = processNode(kSimulated + 4, group, L"", L"tool.exe", fileId);
    items[2] = fileNode(parentFileId, group, parentImage, false);
    // Only the blocked image is marked malicious.
    items[3] = fileNode(fileId, group, toolImage, true);
    // The edge from the parent to its own file is stamped with the parent's creation time.
    items[4] = expectedJson(R"({"event_type":"edge.win.process.root.creation","source":"{0}","target":"{1}",
        "data":{},"timestamp":"{2}"})",
                            {nodeOf(parentPid), parentFileId, toIso8601(ProcessInfo::creationTime(parentPid))});
    items[5] = expectedJson(R"({"event_type":"edge.win.process.root.creation","source":"{0}","target":"{1}",
        "data":{},"timestamp":"{2}"})",
                            {nodeOf(parentPid), nodeOf(kSimulated + 4), edgeTime});
    EXPECT_EQ(body, expected) << body.serialize() << "\n" << expected.serialize();
}

TEST_F(ProcessEventsTest, AVetoWithAnUnknownParentStillHasSixEntries) {
    // kUnknown as parent must still give the six-item layout, with empty parent fields.
    events.handleProcessVeto(notificationOf(NotifyProcessBlocked, kSimulated + 5, ProcessInfo::kUnknown,
                                            testsupport::digestOf(toolImage), devicePathOf(toolImage)));
    ASSERT_EQ(channel.notifications().size(), 1u);
    const value graph = channel.notifications()[0].body.at("data").at("detailed_description");
    ASSERT_EQ(graph.size(), 6u);
    EXPECT_EQ(graph.at(0).at("data").at("pid").as_number().to_uint32(), ProcessInfo::kUnknown);
    EXPECT_EQ(graph.at(0).at("data").at("display_name").as_string(), "");
    EXPECT_EQ(graph.at(2).at("data").at("path").as_string(), "");
    EXPECT_EQ(graph.at(2).at("data").at("content_hash").as_string(), "");
    // With no parent creation time, the parent-to-file edge has no timestamp.
    EXPECT_FALSE(graph.at(4).has_field("timestamp"));
}

// Type 3 is the only case here that stamps edge 5 when serialised. Types 1 and 2 share a
// classifier but differ in status.
TEST(Threat, ClassifierAndMitigationStatusByType) {
    MachineRoot root;
    struct Case {
        uint32_t type;
        const char* classifier;
        const char* status;
        bool edgeTimestamp; // set when serialised
    } cases[] = {
        {0, "", "mitigation.delayed", false},
        {1, "BLACKLIST", "mitigation.delayed", false},
        {2, "BLACKLIST", "mitigation.preemptive", false},
        {3, "PREEMPTIVE", "mitigation.preemptive", true},
        {4, "", "mitigation.delayed", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tavrin::classifierName(static_cast<ThreatType>(c.type)), utf8ToUtf16(c.classifier));
        // The threat is built without a digest, for a pid with no process.
        Threat threat(DataUid(7, 0), ProcessInfo(kSimulated + 6, false));
        threat.type = static_cast<ThreatType>(c.type);
        const value json = threat.toJson();
        EXPECT_EQ(json.at("classifier_name").as_string(), c.classifier) << c.type;
        EXPECT_EQ(json.at("mitigation_status").as_string(), c.status) << c.type;
        EXPECT_EQ(json.at("detailed_description").at(5).has_field("timestamp"), c.edgeTimestamp) << c.type;
        // A process node without a group takes the threat's.
        EXPECT_EQ(json.at("malicious_group_id").as_string(), "00000007");
        // Item 3, the threat's image file node, is malicious whatever the type.
        EXPECT_EQ(json.at("detailed_description").at(3).at("malicious_content").as_bool(), true);
    }
}

TEST(ThreatManager, MitigationReportsCarryOnlyGroupAndStatus) {
    MachineRoot root;
    RecordingChannel channel;
    tavrin::ThreatManager threats(&channel);
    struct Case {
        DataUid group;
        bool success;
        const char* body;
    } cases[] = {
        {DataUid(42, 0), false, R"({"groupId":"0000002A","status":"failure"})"},
        {DataUid(0, 0x100), true, R"({"groupId":"10000000000","status":"success"})"},
    };
    for (const Case& c : cases) {
        Threat threat(c.group, ProcessInfo(kSimulated + 7, false));
        // Each report is checked through the channel's latest notification, so reports must arrive
        // in call order.
        threats.reportMitigationStatus(threat, c.success);
        const auto sent = channel.notifications().back();
        EXPECT_EQ(sent.path, L"/notification/mitigation-report/kill");
        EXPECT_EQ(sent.body, value::parse(c.body)) << sent.body.serialize();
    }
}

TEST(ThreatManager, AFailedDeliveryIsLoggedAndDropped) {
    MachineRoot root;
    LogCapture log;
    RecordingChannel channel;
    // Every send through this channel fails.
    channel.failDeliveries = true;
    tavrin::ThreatManager threats(&channel);
    Threat threat(DataUid(9, 0), ProcessInfo(kSimulated + 8, false));
    threats.handleThreat(threat);
    threats.reportMitigationStatus(threat, true);
    // The check polls because the errors may be logged after the calls return. Each method logs
    // exactly one error naming itself.
    EXPECT_TRUE(testsupport::eventually([&] {
        return log.count(LogLevel::Error, L"shutting down (tavrin::ThreatManager::handleThreat)") == 1 &&
               log.count(LogLevel::Error, L"shutting down (tavrin::ThreatManager::reportMitigationStatus)") == 1;
    })) << log.dump();
}

// A full notification queue drops a repeated threat before any first one: the threat of a blocked
// process goes as a repeat once its program has had such a threat in this run, whatever its parent.
TEST(ThreatManager, AThreatOfAProgramReportedBeforeGoesAsARepeat) {
    MachineRoot root;
    RecordingChannel channel;
    tavrin::ThreatManager threats(&channel);
    Sha1Digest listed, other;
    listed.fill(0x11);
    other.fill(0x22);
    using tavrin::NotificationKind;
    // This process and its parent are live, giving real parents for the threats.
    const uint32_t self = static_cast<uint32_t>(getpid());
    const uint32_t parentOfSelf = static_cast<uint32_t>(getppid());
    const struct {
        ThreatType type;
        const Sha1Digest* program;
        uint32_t parent;
        NotificationKind kind;
    } cases[] = {
        {ThreatType::Preemptive, &listed, self, NotificationKind::Kept},
        {ThreatType::Preemptive, &listed, self, NotificationKind::RepeatedThreat},
        {ThreatType::Preemptive, &listed, parentOfSelf, NotificationKind::RepeatedThreat}, // another parent
        {ThreatType::Preemptive, &other, self, NotificationKind::Kept},
        {ThreatType::BlacklistScan, &listed, self, NotificationKind::Kept}, // a scan's threat is never a repeat
        {ThreatType::BlacklistScan, &listed, self, NotificationKind::Kept},
    };
    uint32_t n = 0;
    for (const auto& c : cases) {
        // A distinct pid and group per case keeps every threat otherwise different.
        ProcessInfo process(kSimulated + 20 + n, false);
        process.parentPid = c.parent;
        // All cases share this path, even the one with another digest, so the repeat check goes by
        // digest rather than by path.
        process.imagePath = L"\\Device\\HarddiskVolume1\\apps\\listed.exe";
        Threat threat(DataUid(30 + n, 0), process, *c.program);
        threat.type = c.type;
        threats.handleThreat(threat);
        // Each handleThreat adds exactly one notification before it returns.
        ASSERT_EQ(channel.notifications().size(), n + 1);
        EXPECT_EQ(channel.notifications().back().kind, c.kind) << n;
        ++n;
    }
    // A mitigation report is never dropped by the bound.
    threats.reportMitigationStatus(Threat(DataUid(50, 0), ProcessInfo(kSimulated + 40, false), listed), true);
    EXPECT_EQ(channel.notifications().back().kind, NotificationKind::Kept);
}

} // namespace
