// The mitigator: what it pushes to the driver and saves, the rule of the two lists, and the scan
// that kills listed running processes and reports them.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "agent/FileDigestCache.h"
#include "agent/Mitigator.h"
#include "config/Asset.h"
#include "port/registry/RegKey.h"
#include "port/strings/Strings.h"
#include "port/testsupport/LogCapture.h"
#include "agent/testsupport/AgentTesting.h"
#include "agent/testsupport/KernelSide.h"
#include "platform/testsupport/Eventually.h"
#include "shared/RegistryStore.h"
#include "host/machine.h"
#include "host/text.h"

namespace {

using testsupport::MachineRoot;
using testsupport::devicePathOf;
using testsupport::RecordingChannel;
using tavrin::LogLevel;
using tavrin::Mitigator;
using tavrin::ProcessInfo;
using tavrin::Sha1Digest;
using testsupport::LogCapture;
using web::json::value;

using DigestMap = std::map<Sha1Digest, uint8_t>;

// Used as a process id in the scans and in the driver's `create`; the table below expects exactly
// one path error for it, and the whole-machine test adds one and ten to it so each simulated start
// has its own id.
constexpr uint32_t kSimulated = 0x7FFF2000;
// The same key is read by `savedHashesFile` and written through the platform registry by
// `setSavedHashesPath`, so both see the one `SavedHashesPath` value.
const wchar_t* kDriverConfigKey = L"SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor\\Config";

// Every byte is `fill` except the first, so digests built here order by their first byte alone:
// `digest(0x10)` is 0x10 then nineteen 0x5A bytes and sorts below `digest(0x90)`.
Sha1Digest digest(uint8_t first, uint8_t fill = 0x5A) {
    Sha1Digest d;
    d.fill(fill);
    d[0] = first;
    return d;
}

// Joins the parts in the order given, so a request is written as code, count, records.
std::vector<uint8_t> bytesOf(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}
// Little-endian, lowest byte first: 0x1002 becomes 02 10 00 00.
std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// One 21-byte record: the 20 digest bytes, then the flag of the list the digest belongs to (0 or 1
// in these tests).
std::vector<uint8_t> record(const Sha1Digest& d, uint8_t flag) {
    std::vector<uint8_t> r(d.begin(), d.end());
    r.push_back(flag);
    return r;
}

// The digests of an UpdateHashesRequest.
DigestMap decode(const std::vector<uint8_t>& request) {
    // A request is a 4-byte message code, a 4-byte count at offset 4, then 21-byte records from
    // offset 8. An empty list still carries one zeroed record, so the size check uses one record
    // when the count is 0. The loop bound stops at the end of the buffer if the count claims more
    // records than are there.
    DigestMap map;
    uint32_t count = 0;
    std::memcpy(&count, request.data() + 4, 4);
    // Count 3 gives 8 + 63 = 71 bytes; count 0 gives 8 + 21 = 29, the size checked in the wire
    // test.
    EXPECT_EQ(request.size(), 8 + 21u * (count ? count : 1));
    for (uint32_t i = 0; i < count && 8 + 21 * (i + 1) <= request.size(); ++i) {
        Sha1Digest d;
        std::memcpy(d.data(), request.data() + 8 + 21 * i, 20);
        // Keys of a `std::map` ascend, so each new record must sort above the last one taken to
        // prove the mitigator sent them sorted.
        EXPECT_TRUE(map.empty() || map.rbegin()->first < d) << "records out of order";
        // The flag is the record's 21st byte, just after the 20 digest bytes.
        map[d] = request[8 + 21 * i + 20];
    }
    return map;
}

// `value_or` turns a path with no Linux form into an empty string instead of an exception.
std::string savedHashesFile() {
    tavrin::RegKey key(HKEY_LOCAL_MACHINE, kDriverConfigKey);
    key.open(KEY_QUERY_VALUE);
    return platform::toLinuxPath(key.getStringValue(L"SavedHashesPath")).value_or("");
}

// The file's bytes, in a form comparable with `hashListBody` and the request buffers.
std::vector<uint8_t> fileBytes(const std::string& path) {
    const std::string s = testsupport::readFile(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A null pointer deletes the value; otherwise it is stored as `REG_SZ` in UTF-16LE with its
// terminating NUL appended. Each step asserts, so a registry failure ends the test there.
void setSavedHashesPath(const std::wstring* value) {
    std::shared_ptr<platform::RegistryKey> key;
    ASSERT_EQ(platform::openRegistryKey(L"\\REGISTRY\\MACHINE\\" + std::wstring(kDriverConfigKey), key), 0u);
    if (value)
        ASSERT_EQ(key->setValue(L"SavedHashesPath", REG_SZ, platform::wideToUtf16le(*value + L'\0')), 0u);
    else
        ASSERT_EQ(key->deleteValue(L"SavedHashesPath"), 0u);
}

// Members are built in declaration order, so `channel` exists before `threats` takes its address;
// every notification the mitigator sends through `threats` is recorded by `channel`.
class MitigatorTest : public ::testing::Test {
protected:
    // A scan of these processes only (the whole machine where a test says so).
    Mitigator::Options scanOf(std::vector<DWORD> pids) {
        // The lambda copies `pids`, so the list outlives this call and each scan returns it
        // unchanged; an empty list makes a push scan nothing.
        return Mitigator::Options{[pids] { return pids; }};
    }

    MachineRoot root;
    LogCapture log;
    RecordingChannel channel;
    tavrin::ThreatManager threats{&channel};
};

// Every push is the code 0x1002 followed by the same body that is saved to the file; the code is
// sent but never saved.
TEST_F(MitigatorTest, WireBytesAndTheSavedFile) {
    testsupport::RecordingPort driver;
    ASSERT_EQ(driver.status, 0);
    Mitigator mitigator(&threats, scanOf({}));
    const std::vector<uint8_t> emptyBody = bytesOf({le32(0), std::vector<uint8_t>(21, 0)});

    // Each list is pushed on its own, so two replacements give two requests.
    mitigator.replaceHashList(0, {});
    mitigator.replaceHashList(1, {});
    ASSERT_TRUE(driver.waitForRequests(2));
    for (const auto& request : driver.requests()) {
        // 4 code bytes + 4 count bytes + one zeroed 21-byte record = 29.
        EXPECT_EQ(request.size(), 29u);
        EXPECT_EQ(request, bytesOf({le32(0x1002), emptyBody}));
    }
    EXPECT_EQ(fileBytes(savedHashesFile()), emptyBody);

    // Records in the order of the digests' bytes (0x90 above 0x10), each with its list's flag.
    const Sha1Digest low = digest(0x10), high = digest(0x90), middle = digest(0x50);
    // The set orders the digests itself; the merged push must list low (0x10), middle (0x50), high
    // (0x90), with flags 0, 1, 0.
    mitigator.replaceHashList(0, {high, low});
    mitigator.replaceHashList(1, {middle});
    ASSERT_TRUE(driver.waitForRequests(4));
    const std::vector<uint8_t> body = bytesOf({le32(3), record(low, 0), record(middle, 1), record(high, 0)});
    // `requests()[3]` is the fourth push, the one after both lists were set.
    EXPECT_EQ(driver.requests()[3], bytesOf({le32(0x1002), body}));
    EXPECT_EQ(fileBytes(savedHashesFile()), body);
    // Only the last push holds three entries, so the trace line with 3 appears once, while the
    // push line appears once for each of the four pushes.
    EXPECT_EQ(log.count(LogLevel::Trace, L"Mitigator::updateDuskelHashes 3", "Mitigator"), 1u) << log.dump();
    EXPECT_EQ(log.count(LogLevel::Trace, L"Hash list push to Kernel", "Mitigator"), 4u);
}

// Each step replaces one list and expects the map built from both lists as they now stand. A
// digest on both takes the flag of the list applied last. Dropping it from one list leaves the
// other list's flag. A digest on neither list disappears. In the last step the blocked list
// empties and `a` survives with the allowed flag, 1.
TEST_F(MitigatorTest, TheMapIsRebuiltFromBothListsEveryTime) {
    testsupport::RecordingPort driver;
    Mitigator mitigator(&threats, scanOf({}));
    const Sha1Digest a = digest(1), b = digest(2), c = digest(3);
    struct Step {
        int32_t listType;
        std::set<Sha1Digest> list;
        DigestMap pushed;
    } steps[] = {
        {0, {a, b}, {{a, 0}, {b, 0}}},
        {1, {b, c}, {{a, 0}, {b, 1}, {c, 1}}}, // on both: the list applied last
        {1, {c}, {{a, 0}, {b, 0}, {c, 1}}},    // the allowed list drops b: still blocked
        {0, {a}, {{a, 0}, {c, 1}}},            // on neither list: gone
        {1, {a}, {{a, 1}}},
        {0, {a}, {{a, 0}}},
        {0, {}, {{a, 1}}},
    };
    // Each replacement sends exactly one request, so `n` is the count to wait for and `back()` is
    // this step's push.
    size_t n = 0;
    for (const Step& step : steps) {
        mitigator.replaceHashList(step.listType, step.list);
        ASSERT_TRUE(driver.waitForRequests(++n));
        EXPECT_EQ(decode(driver.requests().back()), step.pushed) << "step " << n;
        // The mitigator's own map, the pushed request and the saved file must all agree after
        // every step.
        EXPECT_EQ(mitigator.digests(), step.pushed) << "step " << n;
        EXPECT_EQ(fileBytes(savedHashesFile()), Mitigator::hashListBody(step.pushed)) << "step " << n;
    }
}

TEST_F(MitigatorTest, FailuresToPushOrSaveAreLoggedAndTheRestGoesOn) {
    // Read before any case changes the registry value, so it names the file the default
    // configuration writes.
    const std::string saved = savedHashesFile();
    const std::set<Sha1Digest> list{digest(7)};
    const std::vector<uint8_t> body = Mitigator::hashListBody({{digest(7), 0}});
    {
        // No driver: nothing to push to, the file is still written.
        Mitigator mitigator(&threats, scanOf({}));
        // The port cannot be opened; HRESULT 0x80070002 is logged once and the file is still
        // written.
        mitigator.replaceHashList(0, list);
        EXPECT_EQ(log.count(LogLevel::Error, L"Failed to open Tavrin Monitor port, HRESULT: 0x80070002", "Mitigator"),
                  1u)
            << log.dump();
        EXPECT_EQ(fileBytes(saved), body);
    }
    {
        // A driver that refuses the list.
        testsupport::RecordingPort driver;
        // The port refuses this message code, so the send fails with HRESULT 0x80070057 and is
        // logged once.
        driver.refusedCode = MsgUpdateHashes;
        Mitigator mitigator(&threats, scanOf({}));
        mitigator.replaceHashList(0, list);
        EXPECT_EQ(log.count(LogLevel::Error, L"Failed to send message to Tavrin Monitor port, HRESULT: 0x80070057",
                            "Mitigator"),
                  1u)
            << log.dump();
    }
    // Both cases leave no usable saved path. The query error is logged once, and the push to the
    // driver still happens with the same bytes.
    struct Case {
        const char* what;
        std::optional<std::wstring> savedPath;
    } cases[] = {
        {"value absent", std::nullopt},
        {"folder missing", std::wstring(L"C:\\no\\such\\folder\\SavedHashes.bin")},
    };
    for (const Case& c : cases) {
        log.clear();
        // `&*` hands over a pointer into the optional, or null so the value is deleted.
        setSavedHashesPath(c.savedPath ? &*c.savedPath : nullptr);
        // A fresh port per case, so `requests()[0]` is this case's push alone.
        testsupport::RecordingPort driver;
        Mitigator mitigator(&threats, scanOf({}));
        mitigator.replaceHashList(0, list);
        EXPECT_EQ(log.count(LogLevel::Error, L"Failed to query SavedHashesPath, err = Win32 Error: ", "Mitigator"), 1u)
            << c.what << "\n"
            << log.dump();
        ASSERT_TRUE(driver.waitForRequests(1)) << c.what;
        EXPECT_EQ(driver.requests()[0], bytesOf({le32(0x1002), body})) << c.what;
    }
}

// An asset that is not a hash list; `parse` does nothing, so only the listener's cast is
// exercised.
class NotAHashList : public tavrin::Asset {
public:
    using Asset::Asset;
    int parse() override { return 0; }
};

// Neither a foreign asset nor a null one is pushed. Each logs the asset's name, and the null one
// has an empty name, which leaves two spaces in its line. The whitelist asset is parsed and pushed
// with the allowed flag, 1.
TEST_F(MitigatorTest, TheAssetListenerTakesHashListsOnly) {
    testsupport::RecordingPort driver;
    Mitigator mitigator(&threats, scanOf({}));
    NotAHashList other(L"1", L"other", L"", {});
    mitigator.onHashListAsset(&other);
    mitigator.onHashListAsset(nullptr);
    EXPECT_EQ(log.count(LogLevel::Error, L"Failed to cast other to hash list", "Mitigator"), 1u) << log.dump();
    EXPECT_EQ(log.count(LogLevel::Error, L"Failed to cast  to hash list", "Mitigator"), 1u) << log.dump();
    EXPECT_TRUE(driver.requests().empty());

    const std::string data = R"([{"hash":"ab00000000000000000000000000000000000001"}])";
    auto list = tavrin::Asset::create(L"2", L"whitelist", L"", std::vector<uint8_t>(data.begin(), data.end()));
    mitigator.onHashListAsset(list.get());
    ASSERT_TRUE(driver.waitForRequests(1));
    // The hex string `ab` followed by zeros and a final `01` parses to these bytes: first 0xab,
    // last 0x01, zeros between.
    Sha1Digest expected{};
    expected[0] = 0xab;
    expected[19] = 0x01;
    EXPECT_EQ(decode(driver.requests()[0]), (DigestMap{{expected, 1}}));
}

TEST_F(MitigatorTest, TheScanKillsARunningChildWhoseImageIsListedAndReportsIt) {
    testsupport::InProcessDriver driver;
    ASSERT_EQ(driver.load(), 0);
    const std::string listed = testsupport::uniqueProgram(root, "scan/listed.exe");
    const std::string allowed = testsupport::uniqueProgram(root, "scan/allowed.exe");
    const std::string unlisted = testsupport::uniqueProgram(root, "scan/unlisted.exe");
    auto listedChild = testsupport::startProgram(listed);
    auto allowedChild = testsupport::startProgram(allowed);
    auto unlistedChild = testsupport::startProgram(unlisted);
    const uint32_t pid = static_cast<uint32_t>(listedChild->pid());
    // A group id is made from a pid and its creation time, so it names that one process instance.
    const std::wstring group = tavrin::processInstanceId(pid, ProcessInfo::creationTime(pid)).toString();
    // The test process is the children's parent; its own group id appears as the parent in the
    // threat graph.
    const uint32_t self = static_cast<uint32_t>(getpid());
    const std::wstring parentGroup = tavrin::processInstanceId(self, ProcessInfo::creationTime(self)).toString();

    // Every running process of the machine is looked at.
    Mitigator mitigator(&threats);
    mitigator.replaceHashList(1, {testsupport::digestOf(allowed)});
    // An allowed list alone flags nothing, so no notification is sent.
    EXPECT_TRUE(channel.notifications().empty());
    // Pushing the blocked list starts the scan that finds and kills `listedChild`.
    mitigator.replaceHashList(0, {testsupport::digestOf(listed)});

    // A wait with no limit returns the exit status; `WIFSIGNALED` shows the child was ended by a
    // signal.
    const auto ended = listedChild->wait();
    ASSERT_TRUE(ended.has_value()) << log.dump();
    EXPECT_TRUE(WIFSIGNALED(*ended)) << *ended;
    // A zero-limit wait with no value means the process is still running.
    EXPECT_FALSE(allowedChild->wait(std::chrono::milliseconds(0)).has_value());
    EXPECT_FALSE(unlistedChild->wait(std::chrono::milliseconds(0)).has_value());

    const auto sent = channel.notifications();
    // Exactly two notifications: the threat first, then the kill report.
    ASSERT_EQ(sent.size(), 2u) << log.dump();
    EXPECT_EQ(sent[0].path, L"/notification/threat");
    const value& threat = sent[0].body.at("data");
    EXPECT_EQ(threat.at("classifier_name").as_string(), "BLACKLIST");
    EXPECT_EQ(threat.at("mitigation_status").as_string(), "mitigation.delayed");
    EXPECT_EQ(utf8ToUtf16(threat.at("malicious_process_id").as_string()), ProcessInfo(pid, false).id.toString());
    EXPECT_EQ(utf8ToUtf16(threat.at("malicious_group_id").as_string()), group);
    const value& graph = threat.at("detailed_description");
    EXPECT_EQ(utf8ToUtf16(graph.at(0).at("group_id").as_string()), parentGroup);       // parent
    EXPECT_EQ(utf8ToUtf16(graph.at(2).at("group_id").as_string()), parentGroup);       // parent's image
    EXPECT_EQ(utf8ToUtf16(graph.at(3).at("data").at("path").as_string()), devicePathOf(listed));
    EXPECT_EQ(sent[1].path, L"/notification/mitigation-report/kill");
    EXPECT_EQ(sent[1].body, testsupport::expectedJson(R"({"groupId":"{0}","status":"success"})", {group}));

    const std::wstring p = std::to_wstring(pid);
    // Each line is logged once. The kernel-mode kill fails, the kill by threads follows, and
    // "Process killed." shows it worked.
    for (const auto& [level, line] : std::vector<std::pair<LogLevel, std::wstring>>{
             {LogLevel::Warn, L"Blacklist flagged a threat:"},
             {LogLevel::Warn, L"    PID: " + p},
             {LogLevel::Warn, L"    Path: " + devicePathOf(listed)},
             {LogLevel::Info, L"Killing PID " + p + L":"},
             {LogLevel::Trace, L"Sending kill command of process " + p},
             {LogLevel::Error, L"Error killing process " + p + L" from kernel-mode. Will try to kill its threads"},
             {LogLevel::Info, L"Process killed."}})
        EXPECT_EQ(log.count(level, line, "Mitigator"), 1u) << utf16ToUtf8(line) << "\n" << log.dump();

    // The driver holds both lists: the listed image cannot start, the allowed one can.
    EXPECT_TRUE(driver.create(kSimulated, self, listed));
    // `create` returns true when the start is blocked; the allowed image starts, though the driver
    // knows both lists.
    EXPECT_FALSE(driver.create(kSimulated + 1, self, allowed));
}

// With no driver loaded, both copies are killed through their threads. The pid in the middle,
// which has no readable path, does not stop the scan. Two success reports follow, and there is no
// "Mitigation failed" line.
TEST_F(MitigatorTest, WithoutTheDriverTheScanKillsByThreadsAndGoesOn) {
    const std::string listed = testsupport::uniqueProgram(root, "scan/listed.exe");
    auto first = testsupport::startProgram(listed);
    auto second = testsupport::startProgram(listed);
    Mitigator mitigator(&threats, scanOf({static_cast<DWORD>(first->pid()), kSimulated, static_cast<DWORD>(second->pid())}));
    mitigator.replaceHashList(0, {testsupport::digestOf(listed)});

    EXPECT_TRUE(first->wait().has_value());
    EXPECT_TRUE(second->wait().has_value());
    EXPECT_EQ(log.count(LogLevel::Error, L"Mitigation failed"), 0u) << log.dump();
    EXPECT_EQ(log.count(LogLevel::Error, L"from kernel-mode. Will try to kill its threads", "Mitigator"), 2u);
    EXPECT_EQ(log.count(LogLevel::Info, L"Process killed.", "Mitigator"), 2u);
    const auto reports = channel.notificationsTo(L"/notification/mitigation-report/kill");
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& report : reports) EXPECT_EQ(report.body.at("status").as_string(), "success");
}

// `scanOf({})` keeps the pushes from killing anything, so `isBlacklistedProcess` is asked about
// each pid directly while both children still run.
TEST_F(MitigatorTest, BlockedListTestTable) {
    const std::string listed = testsupport::uniqueProgram(root, "scan/listed.exe");
    const std::string allowed = testsupport::uniqueProgram(root, "scan/allowed.exe");
    auto listedChild = testsupport::startProgram(listed);
    auto allowedChild = testsupport::startProgram(allowed);
    Mitigator mitigator(&threats, scanOf({}));
    mitigator.replaceHashList(1, {testsupport::digestOf(allowed)});
    mitigator.replaceHashList(0, {testsupport::digestOf(listed)});
    struct Case {
        DWORD pid;
        bool blocked;
        size_t pathErrors;
    } cases[] = {
        {0, false, 0}, // never looked at
        {4, false, 0},
        {kSimulated, false, 1},
        {static_cast<DWORD>(listedChild->pid()), true, 0},
        {static_cast<DWORD>(allowedChild->pid()), false, 0},
        {static_cast<DWORD>(getpid()), false, 0},
    };
    // The total error count must equal the path errors, so no case logs any other error; only
    // `kSimulated` logs one.
    for (const Case& c : cases) {
        log.clear();
        EXPECT_EQ(mitigator.isBlacklistedProcess(c.pid), c.blocked) << c.pid;
        EXPECT_EQ(log.count(LogLevel::Error, L"Failed to retreive the path for PID: " + std::to_wstring(c.pid)),
                  c.pathErrors)
            << log.dump();
        EXPECT_EQ(log.count(LogLevel::Error), c.pathErrors) << log.dump();
    }
}

// Another account runs two programs from a folder of its own and swaps what their names hold: the
// listed program's name now holds a harmless file, the harmless program's name a listed one. The
// scan judges each process by the file it runs.
TEST_F(MitigatorTest, TheScanJudgesTheFileEachProcessRunsNotTheFileNowAtItsName) {
    // The children run as another account, which needs root.
    SKIP_UNLESS_ROOT("run programs as another account");
    const std::string folder = root.driveC() + "/shared";
    const std::string listedBytes = testsupport::uniqueProgram(root, "shared/listed.bin");
    const std::string harmlessBytes = testsupport::uniqueProgram(root, "shared/harmless.bin");
    const std::string listedTool = folder + "/tool.exe", harmlessGame = folder + "/game.exe";
    std::filesystem::copy_file(listedBytes, listedTool);
    std::filesystem::copy_file(harmlessBytes, harmlessGame);
    // The other account owns the folder and the files, so its shell can replace the names below.
    for (const std::string& path : {folder, listedBytes, harmlessBytes, listedTool, harmlessGame})
        ASSERT_EQ(::chown(path.c_str(), testsupport::nobodyUid(), testsupport::nobodyGid()), 0) << path;
    const testsupport::ChildProcess::Options nobody{.user = testsupport::nobodyUid(), .group = testsupport::nobodyGid()};
    testsupport::ChildProcess listedRuns({listedTool, "3600"}, nobody);
    testsupport::ChildProcess harmlessRuns({harmlessGame, "3600"}, nobody);
    // Waits until each child's `/proc/<pid>/exe` names its image, so both run their own files
    // before the swap.
    for (const auto& [child, image] : {std::pair{&listedRuns, listedTool}, std::pair{&harmlessRuns, harmlessGame}})
        ASSERT_TRUE(testsupport::eventually([&] {
            std::error_code error;
            return std::filesystem::read_symlink("/proc/" + std::to_string(child->pid()) + "/exe", error).string() ==
                   image;
        }));
    // Each name is swapped by copying to `.new` and then `mv -f` over it. The name then points to
    // a new file, and the running processes keep the files they started from.
    testsupport::ChildProcess swap({"/bin/sh", "-c",
                                    "cp " + harmlessBytes + " " + listedTool + ".new && mv -f " + listedTool + ".new " +
                                        listedTool + " && cp " + listedBytes + " " + harmlessGame + ".new && mv -f " +
                                        harmlessGame + ".new " + harmlessGame},
                                   nobody);
    // The swap must exit 0; its output is shown if it does not.
    ASSERT_EQ(swap.wait(), std::optional<int>(0)) << swap.readAll();
    // Confirms `game.exe` now holds the listed bytes before the scan starts.
    ASSERT_EQ(testsupport::digestOf(harmlessGame), testsupport::digestOf(listedBytes));

    // Only the two children are scanned. The blocked digest is that of the listed bytes, which
    // `tool.exe`'s process still runs but its name no longer holds.
    Mitigator mitigator(&threats, scanOf({static_cast<DWORD>(listedRuns.pid()), static_cast<DWORD>(harmlessRuns.pid())}));
    mitigator.replaceHashList(0, {testsupport::digestOf(listedBytes)});

    const auto ended = listedRuns.wait();
    ASSERT_TRUE(ended.has_value()) << log.dump();
    EXPECT_TRUE(WIFSIGNALED(*ended)) << *ended;
    EXPECT_FALSE(harmlessRuns.wait(std::chrono::milliseconds(0)).has_value()) << log.dump();
    const auto threatsSent = channel.notificationsTo(L"/notification/threat");
    ASSERT_EQ(threatsSent.size(), 1u) << log.dump();
    // Entry 3 of the graph describes the killed process's image: its path at the name it ran from,
    // and the digest of the file it actually runs.
    const value& image = threatsSent[0].body.at("data").at("detailed_description").at(3).at("data");
    EXPECT_EQ(utf8ToUtf16(image.at("path").as_string()), devicePathOf(listedTool));
    const Sha1Digest listed = testsupport::digestOf(listedBytes);
    EXPECT_EQ(utf8ToUtf16(image.at("content_hash").as_string()), hexEncode(listed.data(), listed.size()));
}

// The mitigator's map empties on an empty push, yet the driver still blocks the image, so the
// zero-count request leaves what the driver holds in place.
TEST_F(MitigatorTest, AnEmptyPushLeavesTheDriversListUnchanged) {
    testsupport::InProcessDriver driver;
    ASSERT_EQ(driver.load(), 0);
    const std::string listed = root.writeFile("apps/listed.exe", "a listed program");
    Mitigator mitigator(&threats, scanOf({}));
    mitigator.replaceHashList(0, {testsupport::digestOf(listed)});
    EXPECT_TRUE(driver.create(kSimulated + 10, 1, listed));
    mitigator.replaceHashList(0, {});
    EXPECT_TRUE(mitigator.digests().empty());
    EXPECT_TRUE(driver.create(kSimulated + 11, 1, listed));
}

// Once the agent stops, reading images is cancelled: a scan under way ends there, with one line,
// and kills nothing it could not judge.
TEST_F(MitigatorTest, AScanEndsOnceReadingIsCancelled) {
    const std::string listed = testsupport::uniqueProgram(root, "scan/listed.exe");
    auto running = testsupport::startProgram(listed);
    // The same pid is listed twice, and still only one cancellation line may appear.
    Mitigator mitigator(&threats, scanOf({static_cast<DWORD>(running->pid()), static_cast<DWORD>(running->pid())}));
    // Reads through the shared cache fail with `ERROR_OPERATION_ABORTED` until `allowReads`. Reads
    // are allowed again right after the push, so later tests using the shared instance can read.
    tavrin::FileDigestCache::instance().cancelReads();
    mitigator.replaceHashList(0, {testsupport::digestOf(listed)});
    tavrin::FileDigestCache::instance().allowReads();
    EXPECT_EQ(log.count(LogLevel::Info, L"Searching for threats cancelled: the agent is stopping", "Mitigator"), 1u)
        << log.dump();
    // A cancelled read must end the scan, not be logged as a digest that could not be calculated.
    EXPECT_EQ(log.count(LogLevel::Warn, L"Hash could not be calculated"), 0u) << log.dump();
    // The process must still be alive after 200 ms: nothing unjudged is killed, and no
    // notification is sent.
    EXPECT_FALSE(running->wait(std::chrono::milliseconds(200)).has_value()); // still running
    EXPECT_TRUE(channel.notifications().empty());
}

} // namespace
