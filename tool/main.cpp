// Plovic.exe: the control tool. The first argument is a command word; everything after it belongs
// to that command.
#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <string>

#include "port/logging/Log.h"
#include "port/strings/Strings.h"
#include "port/system/ComInitializer.h"
#include "tool/Commands.h"
#include "tool/Console.h"
#include "tool/EtwProvider.h"
#include "tool/ToolConfiguration.h"
#include "tool/Utilities.h"
#include "windows.h"

namespace {

// The tool's provider id.
constexpr GUID kToolProviderId = {0x5b1d0c47, 0x2e8a, 0x4f3c, {0x9a, 0x61, 0x0d, 0x7e, 0x42, 0xb8, 0x13, 0xc5}};

// Installs a Log over a provider that writes nowhere, replacing (and destroying) any previous one.
void createLogger() {
    tavrin::Log::install(std::make_unique<tavrin::Log>(std::make_unique<etw::EtwProvider>(kToolProviderId)));
}

int runCommand(int argc, char** argv) {
    using namespace tavrin::plovic;
    const auto commands = getCommands();
    UsageHelp help;
    if (argc < 2) {
        help.run(argc, argv);
        return 1639;
    }
    std::string word = argv[1];
    std::transform(word.begin(), word.end(), word.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    const auto found = commands.find(word);
    if (found == commands.end()) {
        help.run(argc - 1, argv + 1);
        return 1639;
    }
    try {
        std::unique_ptr<BaseCommandsHandler> command = found->second.factory();
        return command->run(argc - 1, argv + 1);
    } catch (const ConfigurationFileError& e) {
        // Logged where it was raised.
        writeErr(utf8ToUtf16(e.what()));
        return 1;
    } catch (const std::exception& e) {
        LOG_AT(tavrin::LogLevel::Error, "Plovic", L"%S", e.what());
        writeErr(utf8ToUtf16(e.what()));
        return -1;
    }
}

} // namespace

int main(int argc, char** argv) {
    createLogger();
    if (tavrin::Log::isInitialized())
        LOG_AT(tavrin::LogLevel::Info, "Plovic", L"Plovic.exe(%d, %s)", argc, GetCommandLineW());
    if (!tavrin::plovic::isUserAdministrator()) {
        LOG_AT(tavrin::LogLevel::Error, "Plovic", L"This program must be run as administrator");
        tavrin::plovic::writeErr(L"This program must be run as administrator");
        return 740;
    }
    int code = 0;
    {
        win32::ComInitializer com;
        code = runCommand(argc, argv);
    }
    // Configuration listener tasks end before the process does.
    tavrin::plovic::releaseAgentParamsHolder();
    return code;
}
