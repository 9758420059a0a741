// Feature switches ("on_access", "static_engine") and dump collection ("config_collect_dumps"):
// registry states before a command, the command, the states, texts and exit codes after it; the
// driver's port told of a change.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "port/errors/Win32Error.h"
#include "shared/RegistryStore.h"
#include "support/ToolMachine.h"
#include "tool/ConfigCollectDumps.h"
#include "win/text.h"
#include "windows.h"
#include "host/machine.h"
#include "host/text.h"

using tooltest::exitStatus;
using tooltest::runTool;

namespace {


// The tool's own error text in WithoutTheDriversConfigurationKey spells this path with a lowercase
// "services", so that message is written out in full there instead of being built from this
// constant.
const std::wstring kConfigKey = L"SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor\\Config";

// Returns nullopt when the value is absent, so a test can tell "never written" apart from a stored
// 0. Status reads an absent value as Enabled, so the two cases must not be merged.
std::optional<uint32_t> flag(const wchar_t* name) {
    if (!tooltest::machineDwordExists(kConfigKey, name)) return std::nullopt;
    return tooltest::machineDword(kConfigKey, name);
}

// An empty optional deletes the value. This puts the registry back in the absent state that a
// default-reading status and a "nothing written" check both rely on.
void setFlag(const wchar_t* name, std::optional<uint32_t> value) {
    if (value)
        tooltest::setMachineDword(kConfigKey, name, *value);
    else
        tooltest::deleteMachineValue(kConfigKey, name);
}

std::string recordedMessages(const tooltest::ToolMachine& machine) {
    return testsupport::readFile(machine.path() + "/recorded-messages");
}

} // namespace

// Each feature is run with every alias. Each enabling run starts from a stored 0 and each
// disabling run from a stored 1, so the value seen afterwards can only have come from the command.
TEST(FeatureSwitches, EveryAliasOnEachSide) {
    SKIP_UNLESS_ROOT("machine setup and the kernel host need root");
    tooltest::ToolMachine machine;
    struct Feature {
        const char* word;
        const wchar_t* value;
        const char* name;
    } features[] = {{"on_access", L"OnAccess", "On Access"}, {"static_engine", L"StaticEngine", "Static Engine"}};
    const char* enabling[] = {"--absolutely", "--yep", "--on", "--yes", "-e", "--enable"};
    const char* disabling[] = {"--never", "--nein", "--dont", "--off", "--no", "-d", "--disable"};
    for (const auto& f : features) {
        for (const char* alias : enabling) {
            SCOPED_TRACE(std::string(f.word) + " " + alias);
            // Starting from 0 means a 1 afterwards proves that this alias wrote the value.
            setFlag(f.value, 0);
            const auto r = runTool({f.word, alias});
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.out, std::string(f.name) + " is successfully enabled\n");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(flag(f.value), 1u);
        }
        for (const char* alias : disabling) {
            SCOPED_TRACE(std::string(f.word) + " " + alias);
            setFlag(f.value, 1);
            const auto r = runTool({f.word, alias});
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.out, std::string(f.name) + " is successfully disabled\n");
            EXPECT_EQ(flag(f.value), 0u);
        }
        // Both sides: nothing is written.
        setFlag(f.value, std::nullopt);
        // Enable and disable together are rejected. Because the run starts from an absent value,
        // any write at all, 0 or 1, would show up as a present value.
        const auto r = runTool({f.word, "-e", "--off"});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Incorrect input\n");
        EXPECT_EQ(flag(f.value), std::nullopt);
    }
}

// Among these cases, only an absent value and 1 report Enabled. Both 0 and the unexpected 7 report
// Disabled.
TEST(FeatureSwitches, StatusFromTheStoredValue) {
    SKIP_UNLESS_ROOT("machine setup and the kernel host need root");
    tooltest::ToolMachine machine;
    struct Case {
        std::optional<uint32_t> stored;
        const char* state;
    } cases[] = {{std::nullopt, "Enabled"}, {1, "Enabled"}, {0, "Disabled"}, {7, "Disabled"}};
    for (const auto& c : cases) {
        // Labels the trace "absent" when no value is stored, otherwise with the stored number.
        SCOPED_TRACE(c.stored ? std::to_string(*c.stored) : "absent");
        setFlag(L"OnAccess", c.stored);
        setFlag(L"StaticEngine", c.stored);
        auto r = runTool({"on_access"});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, std::string("On Access is ") + c.state + "\n");
        r = runTool({"static_engine"});
        EXPECT_EQ(r.out, std::string("Static Engine is ") + c.state + "\n");
        // Status writes nothing: an absent value stays absent instead of being filled with a
        // default.
        EXPECT_EQ(flag(L"OnAccess"), c.stored);
    }
}

// With the whole Config key deleted, the status query and the switch fail through different paths.
// The status query fails with exitStatus(-1), and the switch fails with 1 and a "Failed operation"
// prefix.
TEST(FeatureSwitches, WithoutTheDriversConfigurationKey) {
    SKIP_UNLESS_ROOT("machine setup and the kernel host need root");
    tooltest::ToolMachine machine;
    tooltest::deleteMachineKey(kConfigKey);
    // The error 2 printed here is the same ERROR_FILE_NOT_FOUND whose Win32Error text follows it.
    const std::string access = "Failed to access reg key: SYSTEM\\CurrentControlSet\\services\\TavrinMonitor\\Config, error: 2\n";
    const std::string notFound = win32::Win32Error(ERROR_FILE_NOT_FOUND, L"Win32 Error").what();
    // Status cannot read the key: the tool's general failure path.
    auto r = runTool({"on_access"});
    EXPECT_EQ(r.code, exitStatus(-1));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, access + notFound + "\n");
    // A switch that cannot be written is a failed operation.
    r = runTool({"static_engine", "-d"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, access + "Failed operation, error information " + notFound + "\n");
    // The failed write must not recreate the key or the value.
    EXPECT_FALSE(tooltest::machineDwordExists(kConfigKey, L"StaticEngine"));
}

TEST(FeatureSwitches, TheLoadedDriverHearsOfEachChangeOnce) {
    SKIP_UNLESS_ROOT("machine setup and the kernel host need root");
    tooltest::ToolMachine machine;
    // The recording stand-in serves the driver's port in the kernel host.
    std::shared_ptr<platform::RegistryKey> service;
    ASSERT_EQ(platform::openRegistryKey(L"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor", service), 0u);
    ASSERT_EQ(service->setValue(L"ImagePath", REG_EXPAND_SZ,
                                platform::wideToUtf16le(platform::toWindowsPath(testsupport::binPath("RecordingMonitor.sys")) + L'\0')),
              0u);
    ASSERT_EQ(runTool({"load", "-m"}).code, 0);
    EXPECT_EQ(runTool({"status"}).out, "TavrinMonitor is loaded\nMonitor Build id: recording-monitor\nTavrinAgent is not loaded\n");
    // Deleting the file after load means the counts below start from empty and hold only what the
    // switch commands sent.
    std::filesystem::remove(machine.path() + "/recorded-messages");

    auto r = runTool({"on_access", "-d"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "On Access is successfully disabled\n");
    EXPECT_EQ(flag(L"OnAccess"), 0u);
    // Exactly one line per change.
    EXPECT_EQ(recordedMessages(machine), "0e000000\n");
    r = runTool({"static_engine", "--yes"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(recordedMessages(machine), "0e000000\n0e000000\n");
    // Status asks nothing of the driver.
    EXPECT_EQ(runTool({"static_engine"}).out, "Static Engine is Enabled\n");
    EXPECT_EQ(recordedMessages(machine), "0e000000\n0e000000\n");

    // Once the driver is unloaded, the switch still succeeds and writes the registry, but no
    // message line is added.
    ASSERT_EQ(runTool({"unload", "-m"}).code, 0);
    r = runTool({"static_engine", "-d"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(flag(L"StaticEngine"), 0u);
    EXPECT_EQ(recordedMessages(machine), "0e000000\n0e000000\n");
}

// Enabling on_access rewrites config.json. The rewrite keeps the custom keepAliveInterval, drops
// the unknown someOldKey and adds communicatorConfig. Enabling static_engine must leave the file
// byte for byte as it was.
TEST(FeatureSwitches, OnAccessSavesTheAgentConfigurationStaticEngineDoesNot) {
    SKIP_UNLESS_ROOT("machine setup and the kernel host need root");
    tooltest::ToolMachine machine;
    const auto custom = web::json::value::parse(R"({"keepAliveInterval": 77, "someOldKey": 1})");
    machine.writeDocument("config.json", custom, true);
    const std::string before = testsupport::readFile(machine.configPath("config.json"));

    ASSERT_EQ(runTool({"static_engine", "-e"}).code, 0);
    EXPECT_EQ(testsupport::readFile(machine.configPath("config.json")), before);

    ASSERT_EQ(runTool({"on_access", "-e"}).code, 0);
    const web::json::value saved = machine.document("config.json");
    EXPECT_EQ(saved.at("keepAliveInterval").as_integer(), 77);
    EXPECT_FALSE(saved.has_field("someOldKey"));
    EXPECT_TRUE(saved.has_field("communicatorConfig"));
}

// ---- Dump collection ------------------------------------------------------------------------------------

namespace {

// The agent's own LocalDumps key, which the command manages. The machine-wide Windows Error
// Reporting key beside it must stay untouched throughout.
const std::wstring kDumpsKey = tavrin::plovic::kAgentLocalDumpsKey;
const std::wstring kMachineDumpsKey = L"Software\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps";

// The values under a LocalDumps key by name: "DumpFolder" as its text, the others as decimal numbers.
using Dumps = std::map<std::wstring, std::wstring>;

// These are the only four values that are read, written and compared.
const wchar_t* const kDumpValues[] = {L"DumpFolder", L"DumpCount", L"DumpType", L"CustomDumpFlags"};

// An absent value leaves no entry in the map. Comparing two maps therefore checks which values
// exist as well as what they hold.
Dumps readDumps(const std::wstring& key) {
    Dumps d;
    for (const wchar_t* name : kDumpValues) {
        if (!tooltest::machineDwordExists(key, name)) continue;
        d[name] = std::wstring(name) == L"DumpFolder" ? tooltest::machineString(key, name)
                                                     : std::to_wstring(tooltest::machineDword(key, name));
    }
    return d;
}

// All four values are deleted first, so nothing left over from a previous case can leak into this
// one. The numeric values are parsed back from decimal text into DWORDs.
void writeDumps(const std::wstring& key, const Dumps& d) {
    for (const wchar_t* name : kDumpValues) tooltest::deleteMachineValue(key, name);
    for (const auto& [name, value] : d) {
        if (name == L"DumpFolder")
            tooltest::setMachineString(key, name, value);
        else
            tooltest::setMachineDword(key, name, static_cast<uint32_t>(std::stoul(value)));
    }
}

// Printed only when a comparison fails, as "name=value " pairs in name order.
std::string describe(const Dumps& d) {
    std::string s;
    for (const auto& [name, value] : d) s += platform::wideToUtf8(name) + "=" + platform::wideToUtf8(value) + " ";
    return s;
}

} // namespace

TEST(DumpCollection, StatesCommandsAndResults) {
    SKIP_UNLESS_ROOT("machine setup and the kernel host need root");
    tooltest::ToolMachine machine;
    const std::wstring agentFolder = platform::expandWindowsEnvironment(L"%ProgramData%\\Tavrin\\UserCrashDumps");
    std::wstring otherCase = agentFolder;
    // An upper-cased copy of the agent's folder. Status then says "not set by Tavrin Agent", so
    // the folder is matched with case sensitivity.
    for (auto& ch : otherCase) ch = static_cast<wchar_t>(std::towupper(ch));
    const Dumps none{};
    // Enabling writes exactly these values: the expanded folder, a count of 50, a type of 2 and
    // flags of 2.
    const Dumps agents{{L"DumpFolder", agentFolder}, {L"DumpCount", L"50"}, {L"DumpType", L"2"}, {L"CustomDumpFlags", L"2"}};
    const Dumps otherType{{L"DumpType", L"1"}};
    Dumps otherCaseFolder = agents;
    otherCaseFolder[L"DumpFolder"] = otherCase;
    // With DumpCount missing, disable removes DumpFolder, then stops with exit code 1 and a
    // not-found error. DumpType and CustomDumpFlags stay behind, as typeAndFlags.
    Dumps countMissing = agents;
    countMissing.erase(L"DumpCount");
    const Dumps typeAndFlags{{L"DumpType", L"2"}, {L"CustomDumpFlags", L"2"}};
    const std::string notFound = win32::Win32Error(ERROR_FILE_NOT_FOUND, L"Win32 Error").what();
    struct Case {
        const char* name;
        Dumps before;
        std::vector<std::string> args;
        Dumps after;
        int code;
        std::string out, err;
    } cases[] = {
        {"enable on a clean machine", none, {"config_collect_dumps", "-e"}, agents, 0,
         "User dumps are successfully configured\n", ""},
        {"status after the agent's enable", agents, {"config_collect_dumps"}, agents, 0,
         "User dumps are set and configured by Tavrin Agent\n", ""},
        {"a second enable", agents, {"config_collect_dumps", "--enable"}, agents, 0, "",
         "User Dumps are set by another application. Keeping configurations as is.\n"},
        {"enable over another program's type", otherType, {"config_collect_dumps", "--yes"},
         otherType, 0, "",
         "User Dumps are set by another application. Keeping configurations as is.\n"},
        {"status with another program's type", otherType, {"config_collect_dumps"},
         otherType, 0, "User dumps are not configured\n", ""},
        {"disable with another program's type", otherType, {"config_collect_dumps", "-d"},
         otherType, 0, "User dumps are not configured. Nothing to do.\n", ""},
        {"status, the folder in another case", otherCaseFolder, {"config_collect_dumps"}, otherCaseFolder, 0,
         "User dumps are not set by Tavrin Agent\n", ""},
        {"disable, the folder in another case", otherCaseFolder, {"config_collect_dumps", "--off"},
         otherCaseFolder, 0, "", "User dumps are not set by Tavrin Agent. Keeping configurations as is.\n"},
        {"disable the agent's", agents, {"config_collect_dumps", "--disable"}, none, 0, "",
         "User dumps configuration is successfully deleted\n"},
        {"status on a clean machine", none, {"config_collect_dumps"}, none, 0, "User dumps are not configured\n", ""},
        {"disable with a value missing", countMissing, {"config_collect_dumps", "-d"},
         typeAndFlags, 1, "", "Failed to delete local dumps configuration [ " + notFound + " ]\n"},
        {"both sides", none, {"config_collect_dumps", "-e", "-d"}, none, 1, "", "Incorrect input\n"},
    };
    // Another program's machine-wide settings are none of the agent's business.
    const Dumps machineWide{{L"DumpFolder", L"C:\\Elsewhere"}, {L"DumpCount", L"10"}, {L"DumpType", L"2"}};
    // The machine-wide key is written once, before all cases, and compared after the last one, so
    // a stray write by any case would show.
    writeDumps(kMachineDumpsKey, machineWide);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from its own before state, so the cases do not depend on the order they
        // run in.
        writeDumps(kDumpsKey, c.before);
        const auto r = runTool(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        const Dumps after = readDumps(kDumpsKey);
        // On a mismatch, the stored values are printed alongside the failure.
        EXPECT_EQ(after, c.after) << describe(after);
    }
    EXPECT_EQ(readDumps(kMachineDumpsKey), machineWide);
}
