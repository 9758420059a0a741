// The tool's entry: command words, the help text, the administrator check and the exit codes, each
// run as a real process of Plovic.exe.
#include <gtest/gtest.h>

#include "port/errors/Win32Error.h"
#include "support/ToolMachine.h"

using tooltest::exitStatus;
using tooltest::runTool;

namespace {

// The help text expected on stdout, compared byte for byte, so the tabs, the spacing after each
// word and the space before the newline after "value>." all matter.
const std::string kHelp =
    "Usage:\n"
    "\tagent_id    \tPrint agent ID\n"
    "\tconfig_collect_dumps    \tEnable or disable agent dumps collection ( -e enable -d disable )\n"
    "\tconfigure    \tShow agent's configuration (no parameters). Update agent's configuration (-p <configuration "
    "parameter> -v <new value>. \n"
    "\thelp    \tPrint this message\n"
    "\tload    \tLoad the monitor driver or the agent UM service\n"
    "\treload    \tUnload and then load any specific modules\n"
    "\tstatus    \tShow the agent's status\n"
    "\tunload    \tUnload the Kernel Module\n";

// Every command word the administrator check is tried against, including words that help does not
// list, such as check_requirements, config and kill_agent.
const std::vector<std::string> kEveryWord = {
    "help",         "status",       "check_requirements", "unload",          "load",
    "reload",       "configure",    "config",             "load_config",     "agent_id",
    "ever_connected_to_management", "config_collect_dumps", "clean_after_upgrade", "kill_agent",
    "on_access",    "static_engine", "wait_for_agent_unload",
};

} // namespace

// No arguments or an unknown word end with 1639 and the help text, while help ends with 0. Words
// match in any case, and help ignores whatever follows it.
TEST(ToolEntry, CommandWordsSelectTheCommandOrTheHelp) {
    tooltest::ToolMachine machine;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
    } cases[] = {
        {{}, 1639, kHelp},
        {{"HELP"}, 0, kHelp},
        {{"help", "--anything", "goes"}, 0, kHelp},
        {{"start"}, 1639, kHelp},
        {{"Start", "-m"}, 1639, kHelp},
        // Hidden words run although help does not list them: the agent is stopped, so nothing to kill.
        {{"kill_agent"}, 0, ""},
        {{"KILL_AGENT"}, 0, ""},
    };
    for (const auto& c : cases) {
        // Labels any failed expectation with the arguments of the case it came from.
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto result = runTool(c.args);
        EXPECT_EQ(result.code, exitStatus(c.code));
        EXPECT_EQ(result.out, c.out);
        // No case, whether it succeeds or not, writes anything to stderr.
        EXPECT_EQ(result.err, "");
    }
}

TEST(ToolEntry, AWindowsFailureEndsWithMinusOneAndItsText) {
    tooltest::ToolMachine machine;
    // Removing the agent's service key makes the service lookups fail with
    // ERROR_SERVICE_DOES_NOT_EXIST.
    tooltest::deleteMachineKey(L"SYSTEM\\CurrentControlSet\\Services\\TavrinAgent");
    // The expected message comes from the tool's own Win32Error type, so the test follows that
    // type's wording instead of copying it.
    const std::string text = win32::Win32Error(ERROR_SERVICE_DOES_NOT_EXIST, L"Win32 Error").what();
    // Both kill_agent and load -a must end with -1 and only that message on stderr.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"kill_agent"}, {"load", "-a"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const auto result = runTool(args);
        EXPECT_EQ(result.code, exitStatus(-1));
        EXPECT_EQ(result.err, text + "\n");
    }
    // status reports the same failure itself and still succeeds.
    const auto status = runTool({"status"});
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.out, "TavrinMonitor is not loaded\n");
    EXPECT_EQ(status.err, "Error: " + text + "\n");
}

TEST(ToolEntry, NobodyButAnAdministratorGetsAnything) {
    // The test needs root because it creates a second user account to run the tool as.
    SKIP_UNLESS_ROOT("running the tool as a second account");
    tooltest::ToolMachine machine;
    const uid_t user = machine.createUserAccount();
    // The runs include no arguments, an unknown word and HELP. This shows the check comes before
    // both the help and the usage fallback.
    std::vector<std::vector<std::string>> runs = {{}, {"start"}, {"HELP"}};
    for (const auto& word : kEveryWord) runs.push_back({word});
    runs.push_back({"configure", "keepAliveInterval", "1"});
    runs.push_back({"unload", "-m", "-a"});
    for (const auto& args : runs) {
        SCOPED_TRACE(testing::PrintToString(args));
        const auto result = runTool(args, user);
        // Every run, valid or not, ends with 740, empty stdout and the single administrator
        // message.
        EXPECT_EQ(result.code, exitStatus(740));
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "This program must be run as administrator\n");
    }
    // Nothing ran: no document was made in the configuration folder.
    EXPECT_TRUE(machine.document("config.json").is_null());
    EXPECT_TRUE(machine.document("AgentUid.json").is_null());
}
