// Configuration commands run as real processes against the documents of a machine root, and the
// dotted-path access they are built on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "platform/testsupport/ChildProcess.h"
#include "port/errors/Win32Error.h"
#include "port/strings/Strings.h"
#include "support/ToolMachine.h"
#include "tool/ConfigurationCommands.h"
#include "tool/DottedPath.h"
#include "win/text.h"
#include "windows.h"
#include "host/machine.h"
#include "host/text.h"

using tooltest::exitStatus;
using tooltest::runTool;

namespace {


// One value of a document after the command: file, dotted path, its JSON text.
struct Expect {
    std::string file;
    std::wstring path;
    std::string json;
};

std::string valueAt(const tooltest::ToolMachine& machine, const Expect& e) {
    web::json::value document = machine.document(e.file);
    try {
        return tavrin::findValueByPath(e.path, document).serialize();
    } catch (const std::exception& ex) {
        return std::string("<") + ex.what() + ">";
    }
}

const std::string kConfig = "config.json";
const std::string kUser = "UserConfig.json";

} // namespace

TEST(ConfigureCommand, PrintsSetsAndClearsByDottedPath) {
    tooltest::ToolMachine machine;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
        std::vector<Expect> after;
    } cases[] = {
        // Printing a value: its JSON text.
        {{"configure", "keepAliveInterval"}, 0, "30\n", "", {}},
        {{"configure", "agent.keepAliveInterval"}, 0, "30\n", "", {}},
        {{"configure", "server.mgmtServer"}, 0, "\"http://127.0.0.1:8080\"\n", "", {}},
        // Integers, by position and by option.
        {{"configure", "agent.keepAliveInterval", "45"}, 0, "", "", {{kConfig, L"keepAliveInterval", "45"}}},
        {{"config", "-p", "agent.keepAliveInterval", "-v", "+46"}, 0, "", "", {{kConfig, L"keepAliveInterval", "46"}}},
        {{"configure", "-p", "AGENT.keepAliveInterval", "--value", "47"}, 0, "", "", {{kConfig, L"keepAliveInterval", "47"}}},
        // Option and position mixed: the usage hint, as it has always read.
        {{"configure", "-p", "agent.keepAliveInterval", "48"}, 1, "",
         "Not enough arguments \n Usage: Plovic.exe configure -p   - v <new value>\n", {{kConfig, L"keepAliveInterval", "47"}}},
        {{"configure", "keepAliveInterval", "-c"}, 0, "", "", {{kConfig, L"keepAliveInterval", "30"}}},
        {{"configure", "keepAliveInterval", "50"}, 0, "", "", {{kConfig, L"keepAliveInterval", "50"}}},
        {{"configure", "keepAliveInterval", "$$CLEAR_VARIABLE$$"}, 0, "", "", {{kConfig, L"keepAliveInterval", "30"}}},
        // A section's member; clearing it restores its default and nothing else.
        {{"configure", "communicatorConfig.eventsPerSystemTrace", "7"}, 0, "", "",
         {{kConfig, L"communicatorConfig.eventsPerSystemTrace", "7"}}},
        {{"configure", "processListRate", "12"}, 0, "", "", {{kConfig, L"processListRate", "12"}}},
        {{"configure", "-c", "-p", "communicatorConfig.eventsPerSystemTrace"}, 0, "", "",
         {{kConfig, L"communicatorConfig.eventsPerSystemTrace", "100"}, {kConfig, L"processListRate", "12"}}},
        // Booleans and strings.
        {{"configure", "learningMode", "ENABLE"}, 0, "", "", {{kConfig, L"learningMode", "true"}}},
        {{"configure", "learningMode", "no"}, 0, "", "", {{kConfig, L"learningMode", "false"}}},
        {{"configure", "learningMode", "Yes"}, 0, "", "", {{kConfig, L"learningMode", "true"}}},
        {{"configure", "version", "abc"}, 0, "", "", {{kConfig, L"version", "\"abc\""}}},
        {{"configure", "version"}, 0, "\"abc\"\n", "", {}},
        // Refusals: exit 1, the reason on standard error, nothing changed.
        {{"configure", "learningMode", "off"}, 1, "", "Invalid configuration parameter [ learningMode ] (Value is not a boolean)\n",
         {{kConfig, L"learningMode", "true"}}},
        {{"configure", "keepAliveInterval", "45.0"}, 1, "",
         "Invalid configuration parameter [ keepAliveInterval ] (Value is not a number)\n", {{kConfig, L"keepAliveInterval", "30"}}},
        {{"configure", "keepAliveInterval", " 45"}, 1, "",
         "Invalid configuration parameter [ keepAliveInterval ] (Value is not a number)\n", {}},
        // Numbers out of their range (config/README.md): refused, nothing written.
        {{"configure", "keepAliveInterval", "-1"}, 1, "",
         "Invalid configuration parameter [ keepAliveInterval ] (Value out of range, allowed 0 to 86400)\n",
         {{kConfig, L"keepAliveInterval", "30"}}},
        {{"configure", "keepAliveInterval", "4294967296"}, 1, "",
         "Invalid configuration parameter [ keepAliveInterval ] (Value out of range, allowed 0 to 86400)\n", {}},
        {{"configure", "softwareInventoryInterval", "0"}, 1, "",
         "Invalid configuration parameter [ softwareInventoryInterval ] (Value out of range, allowed 60 to 86400)\n",
         {{kConfig, L"softwareInventoryInterval", "3600"}}},
        {{"configure", "communicatorConfig.eventsPerSystemTrace", "10001"}, 1, "",
         "Invalid configuration parameter [ communicatorConfig.eventsPerSystemTrace ] (Value out of range, allowed 0 to "
         "10000)\n",
         {}},
        {{"configure", "keepAliveInterval", "99999999999999999999"}, 1, "",
         "Invalid configuration parameter [ keepAliveInterval ] (Value out of range, allowed 0 to 86400)\n", {}},
        // A checksum takes every 32-bit value (2^31 and more are stored negative).
        {{"configure", "networkInfoCrc", "4294967295"}, 0, "", "", {{kConfig, L"networkInfoCrc", "-1"}}},
        {{"configure", "communicatorConfig", "1"}, 1, "",
         "Invalid configuration parameter [ communicatorConfig ] (Value doesn't match any JSON value)\n", {}},
        {{"configure", "agent.noSuchKey", "1"}, 1, "", "Invalid configuration parameter [ agent.noSuchKey ] (Key not found)\n", {}},
        {{"configure", "keepAliveInterval.x", "1"}, 1, "",
         "Invalid configuration parameter [ keepAliveInterval.x ] (not an object)\n", {}},
        // The user configuration: URL checks before anything is written.
        {{"configure", "server.mgmtServer", "http://10.1.2.3:8443/"}, 1, "", "Please drop the '/' from the end of the URL\n",
         {{kUser, L"mgmtServer", "\"http://127.0.0.1:8080\""}}},
        {{"configure", "server.mgmtServer", "ftp://10.1.2.3"}, 1, "", "Invalid URL ftp://10.1.2.3\n",
         {{kUser, L"mgmtServer", "\"http://127.0.0.1:8080\""}}},
        {{"configure", "server.proxy", "foo"}, 1, "", "Invalid URL foo\n", {{kUser, L"proxy", "\"\""}}},
        {{"configure", "server.mgmtServer", "https://mgmt.example:8443"}, 0, "", "",
         {{kUser, L"mgmtServer", "\"https://mgmt.example:8443\""}}},
        {{"configure", "server.proxy", "http://proxy.example:3128"}, 0, "", "", {{kUser, L"proxy", "\"http://proxy.example:3128\""}}},
        // Proxy keywords are kept in lower case, as the agent compares them.
        {{"configure", "SERVER.proxy", "NONE"}, 0, "", "", {{kUser, L"proxy", "\"none\""}}},
        {{"configure", "server.proxy", "Auto"}, 0, "", "", {{kUser, L"proxy", "\"auto\""}}},
        // The path itself names a JSON key as written.
        {{"configure", "server.Proxy", "none"}, 1, "", "Invalid configuration parameter [ server.Proxy ] (Key not found)\n", {}},
        {{"configure", "server.proxy", "-c"}, 0, "", "", {{kUser, L"proxy", "\"\""}}},
        {{"configure", "server.noSuchKey", "x"}, 1, "", "Invalid configuration parameter [ server.noSuchKey ] (Key not found)\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const web::json::value configBefore = machine.document(kConfig), userBefore = machine.document(kUser);
        const auto r = runTool(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        for (const auto& e : c.after) EXPECT_EQ(valueAt(machine, e), e.json) << platform::wideToUtf8(e.path);
        if (c.code != 0) {
            EXPECT_EQ(machine.document(kConfig).serialize(), configBefore.serialize());
            EXPECT_EQ(machine.document(kUser).serialize(), userBefore.serialize());
        }
    }
}

// No events per system trace means: every system trace carries the items up to the next graph's
// end. A value with a meaning is taken.
TEST(ConfigureCommand, ZeroEventsPerSystemTraceIsTaken) {
    tooltest::ToolMachine machine;
    auto r = runTool({"configure", "communicatorConfig.eventsPerSystemTrace", "0"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(valueAt(machine, {kConfig, L"communicatorConfig.eventsPerSystemTrace", ""}), "0");
    r = runTool({"configure", "communicatorConfig.eventsPerSystemTrace"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "0\n");
}

// A lone sign passes the integer recogniser but holds no number: refused as any other text that is
// not one, and nothing is written.
TEST(ConfigureCommand, ALoneSignIsNotANumber) {
    tooltest::ToolMachine machine;
    ASSERT_EQ(runTool({"configure", "agent.keepAliveInterval", "45"}).code, 0);
    const std::string before = testsupport::readFile(machine.configPath(kConfig));
    for (const std::string sign : {"-", "+"}) {
        SCOPED_TRACE(sign);
        const auto r = runTool({"configure", "agent.keepAliveInterval", sign});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Invalid configuration parameter [ agent.keepAliveInterval ] (Value is not a number)\n");
        EXPECT_EQ(testsupport::readFile(machine.configPath(kConfig)), before);
    }
    EXPECT_EQ(valueAt(machine, {kConfig, L"keepAliveInterval", ""}), "45");
}

TEST(ConfigureCommand, WithoutArgumentsPrintsBothDocuments) {
    tooltest::ToolMachine machine;
    ASSERT_EQ(runTool({"configure", "server.proxy", "system"}).code, 0);
    const auto r = runTool({"configure"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    const std::string head = "server.mgmtServer\thttp://127.0.0.1:8080\nserver.proxy\tsystem\nallowUnsignedAssets\tfalse\n"
                             "communicatorConfig.tryReconnectInterval\t30\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_NE(r.out.find("\nkeepAliveInterval\t30\n"), std::string::npos);
    EXPECT_EQ(r.out.find("installationConfig"), std::string::npos);
    const std::string tail = "version\t1.8.4\nwscRegistration\tfalse\n\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    // 2 user lines, 35 agent lines, the closing line feed.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 38);
}

// The parser's own help and version switches print their text and end the command with 0, as for
// every other command.
TEST(ConfigureCommand, TheParsersHelpAndVersionEndTheCommandWithZero) {
    tooltest::ToolMachine machine;
    for (const char* word : {"configure", "config"}) {
        for (const char* flag : {"--help", "-h", "--version"}) {
            SCOPED_TRACE(std::string(word) + " " + flag);
            const auto r = runTool({word, flag});
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.err, "");
            if (std::string(flag) == "--version")
                EXPECT_NE(r.out.find("version: 1.0"), std::string::npos) << r.out;
            else
                EXPECT_NE(r.out.find("--parameter <property>"), std::string::npos) << r.out;
        }
    }
}

// A document the tool cannot read (another process holds it), or cannot write, fails the command
// with exit code 1 and the reason, and the file keeps its content: the tool never answers from, or
// saves, the defaults in its place.
TEST(ConfigureCommand, ADocumentThatCannotBeReadOrWrittenFailsTheCommand) {
    tooltest::ToolMachine machine;
    ASSERT_EQ(runTool({"configure", "keepAliveInterval", "45"}).code, 0);
    ASSERT_EQ(runTool({"configure", "server.proxy", "none"}).code, 0);
    ASSERT_EQ(runTool({"agent_id"}).code, 0);
    const std::string inUse = win32::win32Category().message(ERROR_SHARING_VIOLATION);
    const std::string folder = "C:\\ProgramData\\Tavrin\\Config\\";
    struct Case {
        std::string file;
        DWORD share; // of the other process's open
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {kConfig, 0, {"configure", "agent.keepAliveInterval"}, "Cannot read " + folder + kConfig + ": " + inUse},
        {kConfig, 0, {"configure"}, "Cannot read " + folder + kConfig + ": " + inUse},
        {kUser, 0, {"configure", "agent.keepAliveInterval"}, "Cannot read " + folder + kUser + ": " + inUse},
        {"AgentUid.json", 0, {"agent_id"}, "Cannot read " + folder + "AgentUid.json: " + inUse},
        // Read, but not written: the save that gave up is a failure too.
        {kConfig, FILE_SHARE_READ, {"configure", "keepAliveInterval", "50"}, "Cannot write " + folder + kConfig + ": " + inUse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " with " + c.file + " held");
        const std::string before = testsupport::readFile(machine.configPath(c.file));
        // A holder that shares reading only reads itself, or the tool's read would be refused too.
        const DWORD access = c.share == 0 ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
        HANDLE holder = CreateFileW(platform::utf8ToWide(folder + c.file).c_str(), access, c.share, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        const auto r = runTool(c.args);
        CloseHandle(holder);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err + "\n");
        EXPECT_EQ(testsupport::readFile(machine.configPath(c.file)), before);
    }
    EXPECT_EQ(valueAt(machine, {kConfig, L"keepAliveInterval", ""}), "45");
    EXPECT_EQ(valueAt(machine, {kUser, L"proxy", ""}), "\"none\"");
}

namespace {

// The immutable flag of a folder (nothing in it can be created, replaced or removed, by root
// neither) for the life of the object; `set` tells whether the file system has the flag.
class ImmutableFolder {
public:
    explicit ImmutableFolder(const std::string& path) : path_(path) { set = change(true); }
    ~ImmutableFolder() {
        if (set) change(false);
    }
    bool set = false;

private:
    bool change(bool on) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }
    std::string path_;
};

} // namespace

// A command that only reads a document prints what it read although the document, which is saved
// again whenever it is loaded, cannot be written (a warning on standard error); a command that
// changes it still fails.
TEST(ConfigureCommand, AQueryPrintsWhatItReadWhenTheFolderCannotBeWritten) {
    SKIP_UNLESS_ROOT("the immutable flag of a folder");
    tooltest::ToolMachine machine;
    ASSERT_EQ(runTool({"configure", "keepAliveInterval", "45"}).code, 0);
    ASSERT_EQ(runTool({"configure", "server.proxy", "none"}).code, 0);
    const std::string uid = runTool({"agent_id"}).out;
    ASSERT_FALSE(uid.empty());
    // An identifier that was never saved: made again from the machine, and not written.
    std::filesystem::remove(machine.configPath("AgentUid.json"));
    ImmutableFolder frozen(machine.root().driveC() + "/ProgramData/Tavrin/Config");
    if (!frozen.set) GTEST_SKIP() << "the file system has no immutable flag";

    const std::string folder = "C:\\ProgramData\\Tavrin\\Config\\";
    const auto cannotWrite = [&](const std::string& file, bool warning) {
        return "Cannot write " + folder + file + ": " + win32::win32Category().message(ERROR_ACCESS_DENIED) +
               (warning ? " (nothing was changed)" : "") + "\n";
    };
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out; // its beginning
        std::string err;
    } cases[] = {
        {{"configure", "keepAliveInterval"}, 0, "45\n", cannotWrite(kUser, true) + cannotWrite(kConfig, true)},
        {{"configure", "server.proxy"}, 0, "\"none\"\n", cannotWrite(kUser, true)},
        {{"config"}, 0, "server.mgmtServer\thttp://127.0.0.1:8080\nserver.proxy\tnone\nallowUnsignedAssets\tfalse\n",
         cannotWrite(kUser, true) + cannotWrite(kConfig, true)},
        {{"agent_id"}, 0, uid, cannotWrite("AgentUid.json", true)},
        // Changes: the document that changes must be written.
        {{"configure", "keepAliveInterval", "50"}, 1, "", cannotWrite(kUser, true) + cannotWrite(kConfig, false)},
        {{"configure", "server.proxy", "auto"}, 1, "", cannotWrite(kUser, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto r = runTool(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(valueAt(machine, {kConfig, L"keepAliveInterval", ""}), "45");
    EXPECT_EQ(valueAt(machine, {kUser, L"proxy", ""}), "\"none\"");
    EXPECT_FALSE(std::filesystem::exists(machine.configPath("AgentUid.json")));
}

// Without the registry value that names the configuration folder, the folder beside the program
// stands in; where there is none, a query prints the defaults and says what it could not read and
// write, and a change fails.
TEST(ConfigureCommand, WithoutTheConfigurationFolderAQueryPrintsTheDefaults) {
    tooltest::ToolMachine machine;
    const std::string besideTheTool =
        std::filesystem::path(testsupport::binPath("Plovic.exe")).parent_path().string() + "/config";
    if (std::filesystem::exists(besideTheTool)) GTEST_SKIP() << besideTheTool << " exists";
    ASSERT_EQ(runTool({"configure", "keepAliveInterval", "45"}).code, 0);
    tooltest::deleteMachineValue(L"SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor\\Config", L"ConfigsBaseDir");
    const std::string folder = platform::wideToUtf8(platform::toWindowsPath(besideTheTool)) + "\\";
    const std::string notFound = win32::win32Category().message(ERROR_PATH_NOT_FOUND);
    const std::string noValue = "Cannot read the configuration folder from the registry (ConfigsBaseDir: " +
                                std::string(win32::Win32Error(ERROR_FILE_NOT_FOUND, L"Win32 Error").what()) +
                                "); using " + folder + "\n";
    const std::string cannotWrite = "Cannot write " + folder + kUser + ": " + notFound + " (nothing was changed)\n" +
                                    "Cannot write " + folder + kConfig + ": " + notFound + " (nothing was changed)\n";

    auto r = runTool({"configure", "keepAliveInterval"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "30\n");
    EXPECT_EQ(r.err, noValue + cannotWrite);
    r = runTool({"configure", "keepAliveInterval", "50"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, noValue + "Cannot write " + folder + kUser + ": " + notFound + " (nothing was changed)\n" +
                         "Cannot write " + folder + kConfig + ": " + notFound + "\n");
    EXPECT_FALSE(std::filesystem::exists(besideTheTool));
    EXPECT_EQ(valueAt(machine, {kConfig, L"keepAliveInterval", ""}), "45");
}

// A document that is not JSON (or not of the document's keys) is kept aside, whole, under a name
// with the time; the tool says so on standard error and goes on with the default values.
TEST(ConfigureCommand, AMalformedDocumentIsKeptAsideAndTheToolSaysSo) {
    tooltest::ToolMachine machine;
    struct Case {
        std::string file;
        bool scrambled;
        std::string text;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {kConfig, true, R"({"keepAliveInterval": 45, )", {"configure", "agent.keepAliveInterval"}, "30\n"},
        {kConfig, true, R"({"keepAliveInterval": "45"})", {"configure", "keepAliveInterval"}, "30\n"},
        {kUser, false, R"(["http://mgmt.example"])", {"configure", "server.mgmtServer"}, "\"http://127.0.0.1:8080\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + ": " + c.text);
        const std::string bytes = tavrin::PersistentJson::encodeDocument(platform::utf8ToWide(c.text), c.scrambled);
        machine.root().writeFile("drive_c/ProgramData/Tavrin/Config/" + c.file, bytes);
        const auto r = runTool(c.args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, c.out);
        std::smatch found;
        const std::string folder = "C:\\\\ProgramData\\\\Tavrin\\\\Config\\\\";
        const std::regex notice("Cannot read " + folder + std::regex_replace(c.file, std::regex("\\."), "\\.") +
                                " \\(.+\\): it was kept as " + folder +
                                "(.+\\.\\d{8}T\\d{6}Z(?:-\\d+)?\\.bad) and replaced with default values\n");
        ASSERT_TRUE(std::regex_match(r.err, found, notice)) << r.err;
        EXPECT_EQ(testsupport::readFile(machine.configPath(found[1].str())), bytes);
        // In its place, a document of the defaults.
        EXPECT_EQ(runTool(c.args).out, c.out);
        EXPECT_EQ(runTool(c.args).err, "");
    }
}

// A value of the wrong type stops the reading at its key: what was read before it stays, and the
// message says which values those are, so that nobody takes a value printed after it for a default.
TEST(ConfigureCommand, AMalformedDocumentsMessageNamesTheValuesKeptFromIt) {
    tooltest::ToolMachine machine;
    struct Case {
        std::string file;
        bool scrambled;
        std::string text;
        std::vector<std::string> args;
        std::string out;
        std::string kept; // as the message lists them
    } cases[] = {
        {kUser, false, R"({"mgmtServer": "http://mgmt.invalid:8080", "proxy": 5})", {"configure", "server.mgmtServer"},
         "\"http://mgmt.invalid:8080\"\n", "mgmtServer"},
        {kConfig, true, R"({"keepAliveInterval": 45, "learningMode": "yes", "processListRate": 3})",
         {"configure", "keepAliveInterval"}, "45\n", "keepAliveInterval"},
        {kConfig, true, R"({"communicatorConfig": {"eventsPerSystemTrace": 7, "tryReconnectInterval": 31},)"
                        R"( "crashDumpIsMuted": true, "infectedStatus": 1})",
         {"configure", "communicatorConfig.tryReconnectInterval"}, "31\n",
         "communicatorConfig.eventsPerSystemTrace, communicatorConfig.tryReconnectInterval, crashDumpIsMuted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + ": " + c.text);
        machine.root().writeFile("drive_c/ProgramData/Tavrin/Config/" + c.file,
                                 tavrin::PersistentJson::encodeDocument(platform::utf8ToWide(c.text), c.scrambled));
        const auto r = runTool(c.args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, c.out);
        const std::string folder = "C:\\\\ProgramData\\\\Tavrin\\\\Config\\\\";
        const std::regex notice("Cannot read " + folder + std::regex_replace(c.file, std::regex("\\."), "\\.") +
                                " \\(.+\\): it was kept as " + folder + ".+\\.bad; kept from it: " + c.kept +
                                "; every other value is the default\n");
        EXPECT_TRUE(std::regex_match(r.err, notice)) << r.err;
        // What was kept is in the document written in its place.
        const auto again = runTool(c.args);
        EXPECT_EQ(again.out, c.out);
        EXPECT_EQ(again.err, "");
    }
}

// The configuration folder and its documents are for SYSTEM and the Administrators (0700 and
// 0600 here, as the installer's ACL makes them)...
TEST(ConfigureCommand, TheConfigurationFolderIsForAdministratorsOnly) {
    tooltest::ToolMachine machine;
    ASSERT_EQ(runTool({"configure", "server.proxy", "http://proxy.example:3128"}).code, 0);
    ASSERT_EQ(runTool({"configure", "keepAliveInterval", "45"}).code, 0);
    ASSERT_EQ(runTool({"agent_id"}).code, 0);
    const auto mode = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
    };
    const std::string folder = machine.root().driveC() + "/ProgramData/Tavrin/Config";
    EXPECT_EQ(mode(folder), 0700u);
    for (const std::string& file : {kConfig, kUser, std::string("AgentUid.json")})
        EXPECT_EQ(mode(machine.configPath(file)), 0600u) << file;
}

// ... so another account of the machine can neither read the proxy setting or the agent's
// identifier nor hold the files open.
TEST(ConfigureCommand, AnotherAccountCannotReadTheConfiguration) {
    SKIP_UNLESS_ROOT("runs a program as another account");
    tooltest::ToolMachine machine;
    ASSERT_EQ(runTool({"configure", "server.proxy", "http://proxy.example:3128"}).code, 0);
    ASSERT_EQ(runTool({"agent_id"}).code, 0);
    const uid_t user = machine.createUserAccount();
    // What the account may read beside the folder, it reads; nothing of the folder.
    machine.root().writeFile("drive_c/ProgramData/Tavrin/readable.txt", "x");
    ::chmod((machine.root().driveC() + "/ProgramData/Tavrin/readable.txt").c_str(), 0644);
    const auto readAs = [&](const std::string& path) {
        testsupport::ChildProcess cat({"/bin/cat", path}, {.captureOutput = false, .user = user});
        const auto status = cat.wait();
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    };
    ASSERT_TRUE(readAs(machine.root().driveC() + "/ProgramData/Tavrin/readable.txt"));
    for (const std::string& file : {kConfig, kUser, std::string("AgentUid.json")})
        EXPECT_FALSE(readAs(machine.configPath(file))) << file;
}

TEST(LoadConfigCommand, EachStringMemberIsOneConfigureCall) {
    tooltest::ToolMachine machine;
    machine.root().writeFile("drive_c/import.json",
                             R"({"server.proxy": "auto", "learningMode": true, "keepAliveInterval": "",)"
                             R"( "agent.keepAliveInterval": "60", "noSuchKey": "1"})");
    machine.root().writeFile("drive_c/array.json", "[{\"keepAliveInterval\": \"5\"}]");
    machine.root().writeFile("drive_c/null.json", "null");
    machine.root().writeFile("drive_c/broken.json", "{\"keepAliveInterval\": ");
    machine.root().writeFile("drive_c/surrogate.json", "{\"keepAliveInterval\": \"\\ud800\"}");
    // Members in name order: agent.keepAliveInterval is set before keepAliveInterval prints it.
    auto r = runTool({"load_config", "-i", "C:\\import.json"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "60\nignoring key \"learningMode\", not a string\nfailed to set key \"noSuchKey\"\n");
    EXPECT_EQ(r.err, "Invalid configuration parameter [ noSuchKey ] (Key not found)\n");
    EXPECT_EQ(valueAt(machine, {kConfig, L"keepAliveInterval", ""}), "60");
    EXPECT_EQ(valueAt(machine, {kUser, L"proxy", ""}), "\"auto\"");
    EXPECT_EQ(valueAt(machine, {kConfig, L"learningMode", ""}), "false");

    struct Case {
        std::string file;
        std::string err;
    } refused[] = {
        {"C:\\array.json", "Import file is in the wrong format (expected object).\n"},
        {"C:\\null.json", "Import file is in the wrong format (expected object).\n"},
        {"C:\\broken.json", "Failed to parse import file.\n"},
        {"C:\\surrogate.json", "Failed to parse import file.\n"},
        {"C:\\missing.json", "Cannot open file to be imported.\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.file);
        r = runTool({"load_config", "--infile", c.file});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    r = runTool({"load_config"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("PARSE ERROR"), std::string::npos);
    EXPECT_EQ(valueAt(machine, {kConfig, L"keepAliveInterval", ""}), "60");
}

TEST(AgentIdCommand, PrintsTheMachinesIdentifierAndKeepsIt) {
    tooltest::ToolMachine machine;
    const auto first = runTool({"agent_id", "ignored"});
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.err, "");
    EXPECT_TRUE(std::regex_match(first.out, std::regex("[0-9a-f]{40}\n"))) << first.out;
    EXPECT_EQ(machine.document("AgentUid.json").at("_uid").as_string() + "\n", first.out);
    EXPECT_EQ(runTool({"agent_id"}).out, first.out);
    // Made from the machine: the same again once the file is gone.
    std::filesystem::remove(machine.configPath("AgentUid.json"));
    EXPECT_EQ(runTool({"agent_id"}).out, first.out);
}

TEST(EverConnectedCommand, AnswersFromTheAgentsRecordOfItsRegistration) {
    tooltest::ToolMachine machine;
    auto r = runTool({"ever_connected_to_management"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out + r.err, "");
    tooltest::setMachineDword(tavrin::plovic::kAgentParametersKey, tavrin::plovic::kEverConnectedValue, 1);
    r = runTool({"ever_connected_to_management"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out + r.err, "");
    tooltest::setMachineDword(tavrin::plovic::kAgentParametersKey, tavrin::plovic::kEverConnectedValue, 0);
    EXPECT_EQ(runTool({"ever_connected_to_management"}).code, 1);
}

// ---- Dotted paths on a document in memory ---------------------------------------------------------------

namespace {

// A document that is never written (read-only), holding every JSON type.
class TestDocument : public tavrin::PersistentJson {
public:
    TestDocument() : PersistentJson(L"test.json", false, true) { setDefaults(); }
    void toJson(web::json::value& object) const override { object = json; }
    // As every document: keys that are present take their values, absent ones keep theirs.
    void fromJson(const web::json::value& object) override {
        for (const auto& [key, value] : object.as_object()) json[key] = value;
    }
    void setDefaults() override {
        json = web::json::value::parse(R"({"ratio": 1.5, "count": 3, "on": false, "name": "n", "list": ["a"],)"
                                       R"( "specialImages": {"spawners": [], "browsers": []}, "nothing": null})");
    }
    web::json::value json;
};

} // namespace

TEST(DottedPath, TextBecomesTheTypeTheValueHas) {
    TestDocument doc;
    struct Case {
        std::wstring path;
        std::string text;
        std::string after; // the value's JSON, or the rejection's text
    } cases[] = {
        {L"ratio", "-2.25", "-2.25"},
        {L"ratio", "3.", "3"},
        {L"ratio", "5", "5"},
        {L"ratio", ".5", "Value is not a floating point"},
        {L"ratio", "1e3", "Value is not a floating point"},
        {L"count", "+45", "45"},
        {L"count", "forty", "Value is not a number"},
        {L"on", "TRUE", "true"},
        {L"on", "disable", "false"},
        {L"on", "1", "true"},
        {L"on", "off", "Value is not a boolean"},
        {L"name", "text with blanks", "\"text with blanks\""},
        {L"list", "b", "[\"a\",\"b\"]"},
        {L"specialImages.spawners", "C:\\x.exe",
         R"([{"description":"","ekuType":0,"path":"C:\\x.exe","publisher":""}])"},
        {L"specialImages", "x", "Value doesn't match any JSON value"},
        {L"nothing", "x", "Value doesn't match any JSON value"},
        {L"count.x", "1", "not an object"},
        {L"missing", "1", "Key not found"},
        {L"", "1", "Key not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::wideToUtf8(c.path) + " = " + c.text);
        try {
            tavrin::setValueFromText(doc, c.path, c.text);
            EXPECT_EQ(doc.getValue(c.path).serialize(), c.after);
        } catch (const web::json::json_exception& e) {
            EXPECT_EQ(std::string(e.what()), c.after);
        }
    }
    for (const char* sign : {"-", "+"}) {
        try {
            tavrin::setValueFromText(doc, L"count", sign);
            ADD_FAILURE() << sign << " was taken";
        } catch (const web::json::json_exception& e) {
            EXPECT_EQ(std::string(e.what()), "Value is not a number") << sign;
        }
    }
    EXPECT_THROW(tavrin::setValueFromText(doc, L"count", "99999999999"), std::out_of_range);
    EXPECT_EQ(doc.getValue(L"count").serialize(), "45");
}

TEST(DottedPath, RemovingAKeyRestoresItsDefaultOnly) {
    TestDocument doc;
    tavrin::setValueFromText(doc, L"count", "9");
    tavrin::setValueFromText(doc, L"name", "changed");
    doc.removeValue(L"count");
    EXPECT_EQ(doc.getValue(L"count").serialize(), "3");
    EXPECT_EQ(doc.getValue(L"name").serialize(), "\"changed\"");
    EXPECT_THROW(doc.removeValue(L"count.x"), web::json::json_exception);
    EXPECT_THROW(doc.removeValue(L"missing"), web::json::json_exception);
}

TEST(DottedPath, Recognisers) {
    for (const wchar_t* yes : {L"5", L"+5", L"-5", L"-", L"+", L"007"}) EXPECT_TRUE(tavrin::isIntegerText(yes)) << yes;
    for (const wchar_t* no : {L"", L" 5", L"5 ", L"4.5", L"x", L"5-"}) EXPECT_FALSE(tavrin::isIntegerText(no)) << no;
    for (const wchar_t* yes : {L"5", L"-2.25", L"3.", L"+0.0"}) EXPECT_TRUE(tavrin::isFloatText(yes)) << yes;
    for (const wchar_t* no : {L"", L".5", L"1e3", L"-", L"1.2.3", L" 1"}) EXPECT_FALSE(tavrin::isFloatText(no)) << no;
}

TEST(ServerUrl, HttpAndHttpsAddressesThatNameAHost) {
    for (const wchar_t* yes : {L"http://127.0.0.1:8080", L"https://mgmt.example", L"http://proxy:3128/path"})
        EXPECT_TRUE(tavrin::plovic::isValidServerUrl(yes)) << yes;
    for (const wchar_t* no : {L"ftp://10.1.2.3", L"foo", L"http://", L"http://bad host"})
        EXPECT_FALSE(tavrin::plovic::isValidServerUrl(no)) << no;
}
