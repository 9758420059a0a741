/*
 * Tests of the agent's parameter document, each built on a fresh ConfigRoot whose folder holds the
 * document's files: the text that print gives, the file that construction writes back (scrambled,
 * every key, unknown keys dropped), how values of each member type travel through JSON, the range
 * check with its once-per-key WARN, reading that stops at a value of the wrong type, files that
 * cannot be parsed or opened, the folder getters built on baseDir, and the members that are read
 * and written without the holder's lock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/AgentParams.h"
#include "config/UserConfig.h"
#include "port/documents/FormatConstants.h"
#include "config/testsupport/ConfigRoot.h"
#include "port/testsupport/LogCapture.h"
#include "host/machine.h"
#include "host/text.h"

namespace {

using tavrin::LogLevel;
using tavrin::Structs::AgentParams;
using testsupport::ConfigRoot;
using web::json::value;

// The defaults as print gives them: 35 lines of name, TAB and value, booleans as true or false, in
// name order with a section's members in its place as "section.member". installationConfig prints
// no line, communicatorConfig prints four of its members and staticConfig one, though the file
// holds more.
const wchar_t* const kDefaultPrint =
    L"allowUnsignedAssets\tfalse\n"
    L"communicatorConfig.tryReconnectInterval\t30\n"
    L"communicatorConfig.flushBuffersIntervalMS\t30000\n"
    L"communicatorConfig.researchDataUploadInterval\t600\n"
    L"communicatorConfig.lastSoftCrc\t0\n"
    L"crashDumpIsMuted\tfalse\n"
    L"crashOnError\tfalse\n"
    L"encryptionExists\tfalse\n"
    L"filterSystemEvents\ttrue\n"
    L"filterThreatsWithOplockNotGranted\ttrue\n"
    L"infectedStatus\tfalse\n"
    L"keepAliveFailCount\t4\n"
    L"keepAliveInterval\t30\n"
    L"learningMode\tfalse\n"
    L"logicClassifier\ttrue\n"
    L"muteCrashDumpsExpiration\t0\n"
    L"muteResearchDataExpiration\t0\n"
    L"networkInfoCrc\t0\n"
    L"processListRate\t10\n"
    L"purgeCrashDumps\tfalse\n"
    L"purgeResearchData\tfalse\n"
    L"researchCollect\ttrue\n"
    L"researchDataIsMuted\tfalse\n"
    L"researchUpload\ttrue\n"
    L"sendAllOSEvents\tfalse\n"
    L"sendApplicationInventory\tfalse\n"
    L"sendExecutablesOnce\ttrue\n"
    L"sendRapidLogging\tfalse\n"
    L"sendThreatLogs\tfalse\n"
    L"softwareInventoryCrc\t0\n"
    L"softwareInventoryInterval\t3600\n"
    L"softwareInventoryMaxCount\t1500\n"
    L"staticConfig.maxFileSize\t31457280\n"
    L"version\t1.8.4\n"
    L"wscRegistration\tfalse\n";

// The whole output of print, with or without a prefix, as one string to compare.
std::wstring printed(const AgentParams& params, const std::wstring& prefix = {}) {
    std::wostringstream out;
    params.print(out, prefix);
    return out.str();
}

// The top-level key names of a JSON object; as_object throws if the value is no object.
std::set<std::string> keysOf(const value& object) {
    std::set<std::string> keys;
    for (const auto& member : object.as_object()) keys.insert(member.first);
    return keys;
}

TEST(AgentParams, DefaultsPrintThe35Lines) {
    ConfigRoot config;
    AgentParams params;
    EXPECT_EQ(printed(params), kDefaultPrint);

    // With a prefix every name gets "prefix." in front, sections included.
    std::wstring expected;
    // getline drops each '\n', so it is added back; kDefaultPrint ends in '\n', so no empty last
    // line is read and given the prefix.
    std::wistringstream lines(kDefaultPrint);
    for (std::wstring line; std::getline(lines, line);) expected += L"agent." + line + L"\n";
    EXPECT_EQ(printed(params, L"agent"), expected);
    EXPECT_NE(expected.find(L"agent.communicatorConfig.lastSoftCrc\t0\n"), std::wstring::npos);
}

// With no config.json, construction writes the file: scrambled, and holding every key and not only
// those that print shows.
TEST(AgentParams, AMissingFileIsWrittenBackScrambledWithEveryKey) {
    ConfigRoot config;
    ASSERT_FALSE(config.exists("config.json"));
    AgentParams params;
    const std::string bytes = config.bytes("config.json");
    ASSERT_GE(bytes.size(), 4u);
    // Only the first four bytes are compared with the marker; the rest of the file is read back
    // through documentText.
    EXPECT_EQ(bytes.substr(0, 4), std::string(reinterpret_cast<const char*>(tavrin::format::kDocumentScrambleMarker), 4));

    const value file = value::parse(platform::wideToUtf8(config.documentText("config.json")));
    // 33 top-level keys, installationConfig among them although print gives it no line.
    EXPECT_EQ(keysOf(file),
              (std::set<std::string>{
                  "allowUnsignedAssets", "communicatorConfig", "crashDumpIsMuted", "crashOnError", "encryptionExists",
                  "filterSystemEvents", "filterThreatsWithOplockNotGranted", "infectedStatus", "installationConfig",
                  "keepAliveFailCount", "keepAliveInterval", "learningMode", "logicClassifier",
                  "muteCrashDumpsExpiration", "muteResearchDataExpiration", "networkInfoCrc", "processListRate",
                  "purgeCrashDumps", "purgeResearchData", "researchCollect", "researchDataIsMuted", "researchUpload",
                  "sendAllOSEvents", "sendApplicationInventory", "sendExecutablesOnce", "sendRapidLogging",
                  "sendThreatLogs", "softwareInventoryCrc", "softwareInventoryInterval", "softwareInventoryMaxCount",
                  "staticConfig", "version", "wscRegistration"}));
    // The file holds all eight members of communicatorConfig, against the four that print shows.
    EXPECT_EQ(file.at("communicatorConfig").serialize(),
              "{\"agentApiVersion\":\"1.6\",\"eventsPerSystemTrace\":100,\"flushBuffersIntervalMS\":30000,"
              "\"lastSoftCrc\":0,\"notificationInitialBackoffMS\":10000,\"notificationMaxIntervalMS\":180000,"
              "\"researchDataUploadInterval\":600,\"tryReconnectInterval\":30}");
    EXPECT_EQ(file.at("staticConfig").serialize(), "{\"maxFileSize\":31457280}");
    // installationConfig is written with its nested driver and service objects and the paths
    // unexpanded, with %ProgramData% and %ProgramFiles% as they stand.
    EXPECT_EQ(file.at("installationConfig").serialize(),
              "{\"baseDir\":\"%ProgramData%\\\\Tavrin\\\\\",\"behaviorsLog\":\"behavior.json\","
              "\"crashDumpsDir\":\"CrashDumps\",\"driver\":{\"display\":\"Tavrin Agent Driver\"},"
              "\"installationBaseDir\":\"%ProgramFiles%\\\\Halvora\\\\\",\"logFile\":\"agent.txt\","
              "\"logsDir\":\"logs\\\\\",\"maxCountCrashdumps\":10,\"service\":{\"description\":\"Halvora\","
              "\"display\":\"Tavrin Agent Service\",\"name\":\"TavrinAgent\",\"timeout\":20000},"
              "\"userCrashDumpsDir\":\"UserCrashDumps\"}");
    EXPECT_EQ(file.at("version").as_string(), "1.8.4");
    EXPECT_EQ(file.at("keepAliveInterval").as_integer(), 30);
}

// The file is written plain (false) and still read; its known values are taken, at the top level
// and inside a section alike.
TEST(AgentParams, AnOlderFileGetsTheMissingKeysAndLosesUnknownOnes) {
    ConfigRoot config;
    config.writeDocument("config.json",
                         L"{\"bogus\":1,\"keepAliveInterval\":45,\"communicatorConfig\":{\"extra\":true,"
                         L"\"eventsPerSystemTrace\":7}}",
                         false);
    AgentParams params;
    EXPECT_EQ(params.keepAliveInterval, 45u);
    EXPECT_EQ(params.readEventsPerSystemTrace(), 7u);
    const value file = value::parse(platform::wideToUtf8(config.documentText("config.json")));
    // After the save at construction the file has the full 33 keys: "bogus" and the section's
    // "extra" are gone, and missing ones such as version are filled from the defaults.
    EXPECT_EQ(file.size(), 33u);
    EXPECT_FALSE(file.has_field("bogus"));
    EXPECT_FALSE(file.at("communicatorConfig").has_field("extra"));
    EXPECT_EQ(file.at("version").as_string(), "1.8.4");
    EXPECT_EQ(file.at("keepAliveInterval").as_integer(), 45);
}

TEST(AgentParams, RoundTripOfTheMemberTypes) {
    ConfigRoot config;
    AgentParams params;

    // Unsigned 32-bit values of 2^31 and more are written negative, read back unchanged and printed
    // unsigned (a checksum takes every 32-bit value).
    params.exchangeNetworkInfoCrc(0x80000000u);
    params.softwareInventoryCrc = 0xFFFFFFFFu;
    value out = value::object();
    params.toJson(out);
    EXPECT_EQ(out.at("networkInfoCrc").serialize(), "-2147483648");
    EXPECT_EQ(out.at("softwareInventoryCrc").serialize(), "-1");
    EXPECT_NE(printed(params).find(L"\nnetworkInfoCrc\t2147483648\n"), std::wstring::npos);
    EXPECT_NE(printed(params).find(L"\nsoftwareInventoryCrc\t4294967295\n"), std::wstring::npos);
    params.setDefaults();
    // Reading the negative numbers back after setDefaults restores the unsigned values exactly, so
    // the reverse mapping is checked and not a leftover value.
    params.fromJson(out);
    EXPECT_EQ(params.readNetworkInfoCrc(), 0x80000000u);
    EXPECT_EQ(params.softwareInventoryCrc, 0xFFFFFFFFu);

    // A fraction is cut toward zero; an 8-bit member and a signed one keep their values.
    params.fromJson(value::parse("{\"keepAliveInterval\":30.9,\"softwareInventoryCrc\":4294967295,"
                                 "\"installationConfig\":{\"maxCountCrashdumps\":255,\"service\":{\"timeout\":5}}}"));
    EXPECT_EQ(params.keepAliveInterval, 30u);
    EXPECT_EQ(params.softwareInventoryCrc, 0xFFFFFFFFu);
    EXPECT_EQ(params.installationConfig.maxCountCrashdumps, 255);
    EXPECT_EQ(params.installationConfig.service.timeout, 5);
    EXPECT_EQ(params.installationConfig.service.name, L"TavrinAgent");

    // Texts and booleans.
    params.fromJson(value::parse("{\"version\":\"2.0 \\u00e9\",\"learningMode\":true}"));
    EXPECT_EQ(params.version, L"2.0 \u00e9");
    EXPECT_TRUE(params.learningMode);
    out = value::object();
    params.toJson(out);
    EXPECT_EQ(out.at("version").as_string(), "2.0 \xc3\xa9");
    EXPECT_TRUE(out.at("learningMode").as_bool());
}

// Every number is held to its range (config/README.md): a value outside it (wrapped, negative, zero
// where zero would spin, beyond a day, beyond 32 bits, NaN) is refused with a WARN and the member
// keeps its value, while the other keys of the same object are taken.
TEST(AgentParams, ANumberOutOfItsRangeIsRefusedAndTheValueBeforeKept) {
    // keepAliveInterval starts at 45 so that a refused value would be seen against a value that is
    // not the default.
    ConfigRoot config;
    AgentParams params;
    params.keepAliveInterval = 45;
    const struct {
        const char* json;
        const wchar_t* logged;
    } rows[] = {
        {"{\"keepAliveInterval\":-1}", L"keepAliveInterval = -1"},
        {"{\"keepAliveInterval\":86401}", L"keepAliveInterval = 86401"},
        {"{\"keepAliveInterval\":4294967296}", L"keepAliveInterval = 4294967296"},
        {"{\"keepAliveInterval\":1e30}", L"keepAliveInterval = 1e+30"},
        {"{\"softwareInventoryInterval\":0}", L"softwareInventoryInterval = 0"},
        {"{\"processListRate\":-2147483648}", L"processListRate = -2147483648"},
        {"{\"networkInfoCrc\":4294967296}", L"networkInfoCrc = 4294967296"},
        {"{\"communicatorConfig\":{\"eventsPerSystemTrace\":10001}}", L"communicatorConfig.eventsPerSystemTrace = 10001"},
        {"{\"communicatorConfig\":{\"notificationMaxIntervalMS\":-5}}",
         L"communicatorConfig.notificationMaxIntervalMS = -5"},
        {"{\"installationConfig\":{\"maxCountCrashdumps\":300}}", L"installationConfig.maxCountCrashdumps = 300"},
        {"{\"installationConfig\":{\"service\":{\"timeout\":-5}}}", L"installationConfig.service.timeout = -5"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        value before = value::object();
        params.toJson(before);
        // A new capture for each row, so each row's WARN count starts at zero.
        testsupport::LogCapture log;
        // A later key of the same object is still taken.
        value change = value::parse(row.json);
        // version follows every row's key in key-list order, so a refusal must not stop the rest
        // of the object from being read.
        change["version"] = value::string("after");
        params.fromJson(change);
        EXPECT_EQ(log.count(LogLevel::Warn, std::wstring(L"Configuration value out of range, refused: ") + row.logged),
                  1u)
            << log.dump();
        value now = value::object();
        params.toJson(now);
        EXPECT_EQ(now.at("version").as_string(), "after");
        // Once version is set back, the whole document must equal its state before the row: the
        // refused member kept its value.
        now["version"] = before.at("version");
        EXPECT_EQ(now, before);
    }
    // NaN cannot come out of JSON text, so it is built as a value; the member keeps 10, which is
    // both its default and its value before.
    value nan = value::object();
    nan["processListRate"] = value::number(std::numeric_limits<double>::quiet_NaN());
    params.fromJson(nan);
    EXPECT_EQ(params.readProcessListRate(), 10u);
    // The edges of a range are taken; 0 events per system trace has a meaning of its own (a batch
    // ends at the next graph end).
    params.fromJson(value::parse("{\"keepAliveInterval\":86400,\"softwareInventoryInterval\":60,"
                                 "\"communicatorConfig\":{\"eventsPerSystemTrace\":10000}}"));
    EXPECT_EQ(params.keepAliveInterval, 86400u);
    EXPECT_EQ(params.softwareInventoryInterval, 60u);
    EXPECT_EQ(params.readEventsPerSystemTrace(), 10000u);
    params.fromJson(value::parse("{\"communicatorConfig\":{\"eventsPerSystemTrace\":0}}"));
    EXPECT_EQ(params.readEventsPerSystemTrace(), 0u);
    // checkValue gives true for a number in its key's range, throws json_exception for one outside
    // it, and gives false for version, a key whose value is no number.
    EXPECT_TRUE(params.checkValue(L"communicatorConfig.eventsPerSystemTrace", value::number(0)));
    EXPECT_THROW(params.checkValue(L"keepAliveInterval", value::number(-1)), web::json::json_exception);
    EXPECT_TRUE(params.checkValue(L"keepAliveInterval", value::number(0)));
    EXPECT_FALSE(params.checkValue(L"version", value::number(-1)));
}

// A refused value is logged the first time it is read for its key, not each time again (the server
// sends its configuration with every keep-alive, the file is read at each reload); another refused
// value of the key, or the same value for another key, is logged once too. What a document
// remembers is its own.
TEST(AgentParams, ARefusedValueIsLoggedOncePerKey) {
    // Counts in the table add up over the rows, because the capture is never cleared inside the
    // loop.
    ConfigRoot config;
    AgentParams params;
    testsupport::LogCapture log;
    const auto refused = [&](const wchar_t* what) {
        return log.count(LogLevel::Warn, std::wstring(L"Configuration value out of range, refused: ") + what);
    };
    // Expected running totals after each read, for the four refused key-and-value pairs the loop
    // looks for.
    const struct {
        const char* json;
        size_t keepAliveMinusOne, keepAliveMinusTwo, rateMinusOne, timeoutMinusOne;
    } reads[] = {
        {R"({"keepAliveInterval":-1})", 1, 0, 0, 0},
        {R"({"keepAliveInterval":-1})", 1, 0, 0, 0},
        {R"({"keepAliveInterval":-2})", 1, 1, 0, 0},
        {R"({"keepAliveInterval":-1,"processListRate":-1})", 1, 1, 1, 0},
        {R"({"keepAliveInterval":45,"processListRate":-1})", 1, 1, 1, 0},
        {R"({"keepAliveInterval":-1,"installationConfig":{"service":{"timeout":-1}}})", 1, 1, 1, 1},
        {R"({"installationConfig":{"service":{"timeout":-1}}})", 1, 1, 1, 1},
    };
    for (const auto& read : reads) {
        SCOPED_TRACE(read.json);
        params.fromJson(value::parse(read.json));
        EXPECT_EQ(refused(L"keepAliveInterval = -1"), read.keepAliveMinusOne) << log.dump();
        EXPECT_EQ(refused(L"keepAliveInterval = -2"), read.keepAliveMinusTwo) << log.dump();
        EXPECT_EQ(refused(L"processListRate = -1"), read.rateMinusOne) << log.dump();
        EXPECT_EQ(refused(L"installationConfig.service.timeout = -1"), read.timeoutMinusOne) << log.dump();
    }
    // Row five's 45 is the last value in range for keepAliveInterval; every later -1 is refused
    // and leaves it unchanged.
    EXPECT_EQ(params.keepAliveInterval, 45u);

    // Many different values: each is logged once.
    for (int i = 0; i < 200; ++i)
        params.fromJson(value::parse("{\"processListRate\":" + std::to_string(100000 + i) + "}"));
    EXPECT_EQ(refused(L"processListRate = 1"), 200u);

    // Another document (the agent's next start, the control tool) logs its own refusals.
    log.clear();
    // A second AgentParams starts with no memory of refusals, so the -1 that params logged long
    // ago is logged again here.
    AgentParams other;
    other.fromJson(value::parse(R"({"keepAliveInterval":-1})"));
    EXPECT_EQ(refused(L"keepAliveInterval = -1"), 1u) << log.dump();
}

// A file with an out-of-range number loads with that key's default, and the save at construction
// writes the default back: the stored format stays what it was.
TEST(AgentParams, AFileWithAWrappedIntervalLoadsTheDefault) {
    // keepAliveInterval -1 and softwareInventoryInterval 0 are refused (two WARN lines) and keep
    // the defaults 30 and 3600; processListRate 7 is in range and taken.
    ConfigRoot config;
    config.writeDocument("config.json", L"{\"keepAliveInterval\":-1,\"softwareInventoryInterval\":0,\"processListRate\":7}",
                         true);
    testsupport::LogCapture log;
    AgentParams params;
    EXPECT_EQ(params.keepAliveInterval, 30u);
    EXPECT_EQ(params.softwareInventoryInterval, 3600u);
    EXPECT_EQ(params.readProcessListRate(), 7u);
    EXPECT_EQ(log.count(LogLevel::Warn, L"Configuration value out of range, refused: "), 2u) << log.dump();
    // The save at construction replaces the -1 in the file with the default 30.
    EXPECT_NE(config.documentText("config.json").find(L"\"keepAliveInterval\":30"), std::wstring::npos);
}

TEST(AgentParams, AWrongTypeKeepsTheKeysBeforeItAndASectionThatIsNoObjectReadsNothing) {
    ConfigRoot config;
    AgentParams params;
    // In key-list order crashOnError comes before keepAliveInterval, version after it.
    EXPECT_THROW(params.fromJson(value::parse(
                     "{\"crashOnError\":true,\"keepAliveInterval\":\"30\",\"version\":\"9\",\"wscRegistration\":true}")),
                 web::json::json_exception);
    EXPECT_TRUE(params.crashOnError);
    EXPECT_EQ(params.version, L"1.8.4");
    EXPECT_FALSE(params.wscRegistration);

    params.setDefaults();
    // Sections given a number, an array and a string are skipped without an exception and keep
    // their defaults, and keepAliveInterval after them is still read.
    EXPECT_NO_THROW(params.fromJson(value::parse(
        "{\"communicatorConfig\":5,\"staticConfig\":[1],\"installationConfig\":\"x\",\"keepAliveInterval\":7}")));
    EXPECT_EQ(params.keepAliveInterval, 7u);
    EXPECT_EQ(params.communicatorConfig.tryReconnectInterval, 30u);
    EXPECT_EQ(params.staticConfig.maxFileSize, 31457280u);

    // The same through the file: one ERROR line of the loader, the earlier keys taken.
    config.writeDocument("config.json", L"{\"allowUnsignedAssets\":true,\"keepAliveInterval\":\"30\",\"version\":\"9\"}",
                         true);
    const std::string written = config.bytes("config.json");
    testsupport::LogCapture log;
    AgentParams fromFile;
    EXPECT_TRUE(fromFile.allowUnsignedAssets);
    EXPECT_EQ(fromFile.version, L"1.8.4");
    // The loader reports the failure as one ERROR line instead of letting the exception out of the
    // constructor, and allowUnsignedAssets, read before the bad key, is kept.
    EXPECT_EQ(log.count(LogLevel::Error, L"JSON format != object format"), 1u) << log.dump();
    // The file is kept aside whole; the one in its place holds the values read and the defaults.
    ASSERT_FALSE(fromFile.setAsidePath().empty());
    const std::wstring aside = fromFile.setAsidePath();
    // setAsidePath is a full path; only the name after its last backslash is passed to ConfigRoot,
    // which looks in its folder, and the copy must match the original bytes exactly.
    EXPECT_EQ(config.bytes(platform::wideToUtf8(aside.substr(aside.find_last_of(L'\\') + 1))), written);
    EXPECT_EQ(value::parse(platform::wideToUtf8(config.documentText("config.json"))).at("version").as_string(), "1.8.4");
}

// A document whose file cannot be read (another process holds it) keeps its defaults and does not
// write them over the file.
template <typename Document>
void expectUnreadableFileKept(ConfigRoot& config, const std::string& fileName, bool scrambled) {
    SCOPED_TRACE(fileName);
    config.writeDocument(fileName, L"{\"keepAliveInterval\":45,\"proxy\":\"none\"}", scrambled);
    const std::string before = config.bytes(fileName);
    // Share mode 0 opens the file exclusively, so the document's own open fails for as long as
    // this handle is held.
    HANDLE holder = CreateFileW((std::wstring(ConfigRoot::kConfigFolder) + platform::utf8ToWide(fileName)).c_str(),
                                GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    Document document;
    // The handle is closed only after construction, so the load and the save decision both run
    // while the file is locked.
    CloseHandle(holder);
    EXPECT_EQ(document.lastLoadResult(), tavrin::PersistentJson::LoadResult::Unreadable);
    EXPECT_FALSE(document.fileIsSafeToReplace());
    EXPECT_EQ(config.bytes(fileName), before);
}

TEST(AgentParams, AFileThatCannotBeReadIsNotReplaced) {
    ConfigRoot config;
    // Any sleep of PersistentJson returns at once while the file is held, so the waits cost no
    // time; nullptr puts the normal sleep back afterwards.
    tavrin::PersistentJson::setSleepForTests([](DWORD) {});
    expectUnreadableFileKept<AgentParams>(config, "config.json", true);
    // UserConfig's file is written plain, AgentParams' scrambled, as each document stores it.
    expectUnreadableFileKept<tavrin::Structs::UserConfig>(config, "UserConfig.json", false);
    tavrin::PersistentJson::setSleepForTests(nullptr);
}

TEST(AgentParams, FolderGettersJoinTheExpandedBaseDir) {
    ConfigRoot config;
    AgentParams params;
    auto& install = params.installationConfig;
    // Guards the expected paths below: if the variable were not expanded they would be built on
    // the literal text.
    const std::wstring programData = platform::expandWindowsEnvironment(L"%ProgramData%");
    ASSERT_NE(programData, L"%ProgramData%");
    // The default logsDir "logs\" keeps its trailing backslash, while "CrashDumps" has none.
    EXPECT_EQ(install.getLogsDir(), programData + L"\\Tavrin\\logs\\");
    EXPECT_EQ(install.getCrashDumpsDir(), programData + L"\\Tavrin\\CrashDumps");
    EXPECT_EQ(install.getUserCrashDumpsDir(), programData + L"\\Tavrin\\UserCrashDumps");

    // A new baseDir from JSON drops the cached expansion; the other members stay.
    params.fromJson(value::parse("{\"installationConfig\":{\"baseDir\":\"C:\\\\X\\\\\"}}"));
    EXPECT_EQ(install.getLogsDir(), L"C:\\X\\logs\\");
    EXPECT_EQ(install.crashDumpsDir, L"CrashDumps");

    // Joining rules shown by example: "C:\X" and "/l/" give "C:\X\l\" (one separator, slashes of
    // the part turned into backslashes); a bare "C:" gets no separator, so "l" gives "C:l" while
    // "\d" gives "C:\d"; a base ending in "/" keeps its slashes and adds none.
    struct Case {
        const char* json;
        std::wstring logs;
        std::wstring crashDumps;
    } cases[] = {
        {"{\"baseDir\":\"C:\\\\X\",\"logsDir\":\"/l/\",\"crashDumpsDir\":\"d\"}", L"C:\\X\\l\\", L"C:\\X\\d"},
        {"{\"baseDir\":\"C:\",\"logsDir\":\"l\",\"crashDumpsDir\":\"\\\\d\"}", L"C:l", L"C:\\d"},
        {"{\"baseDir\":\"%ProgramData%/T/\",\"logsDir\":\"a/b\",\"crashDumpsDir\":\"c\"}", programData + L"/T/a\\b",
         programData + L"/T/c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // fromJson of the section alone, on the object that params holds, changes the paths that
        // the getters return.
        install.fromJson(value::parse(c.json));
        EXPECT_EQ(install.getLogsDir(), c.logs);
        EXPECT_EQ(install.getCrashDumpsDir(), c.crashDumps);
    }
}

// Eight threads ask for the first expansion at the same time; all must get the same text, equal to
// one direct expansion. No document is needed, so a plain TestRoot is used.
TEST(AgentParams, ConcurrentFirstExpansionsAgree) {
    testsupport::TestRoot root;
    tavrin::Structs::ExpandablePath path(L"%ProgramData%\\Tavrin\\");
    std::vector<std::wstring> results(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) threads.emplace_back([&, i] { results[i] = path.expanded(); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, results[0]);
    EXPECT_EQ(results[0], platform::expandWindowsEnvironment(L"%ProgramData%\\Tavrin\\"));
}

TEST(AgentParams, LocklessMembersAreExchangedAtomically) {
    ConfigRoot config;
    AgentParams params;
    // The exchange returns the previous value: 0 at first, then the 5 just stored.
    EXPECT_EQ(params.exchangeNetworkInfoCrc(5), 0u);
    EXPECT_EQ(params.exchangeNetworkInfoCrc(6), 5u);
    params.writePurgeCrashDumps(true);
    EXPECT_TRUE(params.readPurgeCrashDumps());
    value out = value::object();
    // toJson sees the values set through the atomic calls.
    params.toJson(out);
    EXPECT_EQ(out.at("networkInfoCrc").as_integer(), 6);
    EXPECT_TRUE(out.at("purgeCrashDumps").as_bool());
}

} // namespace
