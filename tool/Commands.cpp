/*
 * Holds the tool's command words in one ordered map, built once, that ties each word to a
 * description and a factory of its command object. getCommands hands out copies of that map. A
 * caller looks up a word, calls the factory for a fresh handler and runs it. The help command
 * walks a copy and prints every entry not marked hidden.
 */
#include "tool/Commands.h"

#include <iostream>

#include "tool/ConfigCollectDumps.h"
#include "tool/ConfigurationCommands.h"
#include "tool/InstallerCommands.h"
#include "tool/RegistryFlag.h"
#include "tool/ServiceCommands.h"

namespace tavrin::plovic {

const char* const HiddenDescription = "Hidden";

namespace {

// The arguments are captured by value, so each call of the factory makes a new handler with the
// same arguments.
template <typename T, typename... A>
CommandHandlerFactory make(A... args) {
    return [=]() -> std::unique_ptr<BaseCommandsHandler> { return std::make_unique<T>(args...); };
}

const std::map<std::string, CommandEntry>& table() {
    // A function-local static, so the map is built on the first call only and later calls return
    // the same object.
    static const std::map<std::string, CommandEntry> commands = [] {
        // "configure" and its hidden alias "config" share this one factory, so both run the same
        // command.
        const CommandHandlerFactory configure = make<AgentParamsConfig>();
        return std::map<std::string, CommandEntry>{
            {"help", {"Print this message", make<UsageHelp>()}},
            {"status", {"Show the agent's status", make<AgentMonitorStatus>()}},
            {"check_requirements", {HiddenDescription, make<CheckReq>()}},
            {"unload", {"Unload the Kernel Module", make<ServiceUnload>()}},
            {"load", {"Load the monitor driver or the agent UM service", make<ServiceLoad>()}},
            {"reload", {"Unload and then load any specific modules", make<ServiceReload>()}},
            {"configure",
             {std::string("Show agent's configuration (no parameters). Update agent's configuration (") +
                  "-p <configuration parameter> -v <new value>. ",
              configure}},
            {"config", {HiddenDescription, configure}},
            {"load_config", {HiddenDescription, make<AgentParamsLoadConfig>()}},
            {"agent_id", {"Print agent ID", make<PrintAgentID>()}},
            {"ever_connected_to_management", {HiddenDescription, make<EverConnectedToManagement>()}},
            {"config_collect_dumps",
             {"Enable or disable agent dumps collection ( -e enable -d disable )", make<ConfigCollectDumps>()}},
            {"clean_after_upgrade", {HiddenDescription, make<CleanAfterUpgrade>()}},
            {"kill_agent", {HiddenDescription, make<KillAgent>()}},
            {"on_access", {HiddenDescription, make<RegistryFlagEnableDisable>(&OnAccessFlag)}},
            {"static_engine", {HiddenDescription, make<RegistryFlagEnableDisable>(&StaticEngineFlag)}},
            {"wait_for_agent_unload", {HiddenDescription, make<WaitForAgentUnload>()}},
        };
    }();
    return commands;
}

} // namespace

std::map<std::string, CommandEntry> getCommands() { return table(); }

int UsageHelp::run(int, char**) {
    std::cout << "Usage:\n";
    // The map orders words by std::string comparison, so help lists them in byte order.
    for (const auto& [word, entry] : getCommands()) {
        // This compares text, not pointers: any entry whose description reads "Hidden" is left
        // out, and the command still runs when it is named.
        if (entry.description == HiddenDescription) continue;
        std::cout << '\t' << word << "    \t" << entry.description << '\n';
    }
    std::cout.flush();
    return 0;
}

} // namespace tavrin::plovic
