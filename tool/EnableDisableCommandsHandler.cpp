/*
 * Turns a command line into one of a feature switch's three operations. Any enable alias calls
 * enable(), any disable alias calls disable(), and no switch at all calls status(). Subclasses
 * supply the operations and the two help texts, while run parses the line, picks the operation and
 * turns the outcome into an exit code.
 */
#include "tool/EnableDisableCommandsHandler.h"

#include <exception>
#include <memory>
#include <vector>

#include <tclap/CmdLine.h>

#include "port/logging/Log.h"
#include "port/strings/Strings.h"
#include "tool/Console.h"

namespace tavrin::plovic {

int EnableDisableCommandsHandler::run(int argc, char** argv) {
    TCLAP::CmdLine cmd(kParserMessage, kParserDelimiter, kParserVersion);
    // Each switch is kept in a vector so it lives through parse and can be read after it, since
    // cmd refers to every switch given to it.
    std::vector<std::unique_ptr<TCLAP::SwitchArg>> disableSwitches, enableSwitches;
    for (const char* alias : {"never", "nein", "dont", "off", "no"})
        disableSwitches.push_back(std::make_unique<TCLAP::SwitchArg>("", alias, "", cmd, false));
    disableSwitches.push_back(std::make_unique<TCLAP::SwitchArg>("d", "disable", disableDescription, cmd, false));
    for (const char* alias : {"absolutely", "yep", "on", "yes"})
        enableSwitches.push_back(std::make_unique<TCLAP::SwitchArg>("", alias, "", cmd, false));
    enableSwitches.push_back(std::make_unique<TCLAP::SwitchArg>("e", "enable", enableDescription, cmd, false));
    cmd.parse(argc, argv);

    auto anySet = [](const std::vector<std::unique_ptr<TCLAP::SwitchArg>>& switches) {
        for (const auto& s : switches)
            if (s->getValue()) return true;
        return false;
    };
    const bool disableSide = anySet(disableSwitches);
    const bool enableSide = anySet(enableSwitches);
    // Example: "--yes --off" sets both sides, so nothing runs and the answer is 1.
    if (disableSide && enableSide) {
        LOG_AT(LogLevel::Error, "Plovic", L"Incorrect input");
        writeErr(L"Incorrect input");
        return 1;
    }
    if (!disableSide && !enableSide) {
        status();
        return 0;
    }
    // An exception from enable or disable is reported on standard error and becomes exit code 1
    // instead of leaving run.
    try {
        const bool failed = enableSide ? enable() : disable();
        return failed ? 1 : 0;
    } catch (const std::exception& e) {
        LOG_AT(LogLevel::Error, "Plovic", L"Failed operation, error information %S", e.what());
        writeErr(L"Failed operation, error information " + utf8ToUtf16(e.what()));
        return 1;
    }
}

} // namespace tavrin::plovic
