// Turns one element of a keep-alive reply's "commands" ({"id", "name", "parameters"}) into a typed
// command object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <cpprest/json.h>

#include "Communicator/Commands.h"

namespace tavrin {

// Lower-case command name -> kind: the 28 names the server sends (two for kind 1).
const std::map<std::wstring, Command::CommandType>& CommandNameTable();

class CommandsFactory {
public:
    static constexpr int32_t kCreated = 0;
    static constexpr int32_t kUnknownName = 4;

    // (command, 0) when built; (empty, 4) for a name the table lacks (after "parameters" was found).
    // The name is compared after lower-casing 'A'-'Z' only. Every other outcome throws:
    // web::json::json_exception for a missing or mistyped "id", "name", "parameters" or parameter,
    // and for an integer parameter given as a number outside the signed 32-bit range that is not
    // written as an integer (integers wrap to 32 bits, fractions are cut toward zero);
    // std::runtime_error (or the standard conversion's exceptions) for a "groupId" that is no
    // identifier; tavrin::Exception "Missing CommandFactory implementation" for kinds 18 and 20.
    static std::pair<std::unique_ptr<Command::Base>, int32_t> createCommand(const web::json::value& command);
};

} // namespace tavrin
