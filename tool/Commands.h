// The command table: command word -> description and the factory of its command object.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tool/BaseCommandsHandler.h"

namespace tavrin::plovic {

using CommandHandlerFactory = std::function<std::unique_ptr<BaseCommandsHandler>()>;

struct CommandEntry {
    std::string description;
    CommandHandlerFactory factory;
};

// Entries with this description run like the others but are left out of the help output.
extern const char* const HiddenDescription;

// A copy of the table (built once): words in lower case, ordered byte by byte.
std::map<std::string, CommandEntry> getCommands();

// "help": the listed words and their descriptions on standard output.
class UsageHelp : public BaseCommandsHandler {
public:
    int run(int argc, char** argv) override;
};

} // namespace tavrin::plovic
