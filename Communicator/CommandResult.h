// The answer to one server command: carried out, failed (with a reason), or invalid (a command the
// agent does not know). Posted to "/commands/<command identifier>". A handler that goes on with a
// command on a task of its own answers "deferred" and posts the command's result itself when it is
// done (Communicator::postCommandResult).
#pragma once

#include <cstdint>
#include <string>

#include "port/documents/IJSONSerializable.h"

namespace tavrin {

enum CommandStatus : int32_t {
    CommandStatusOk = 0,
    CommandStatusError = 1,
    CommandStatusInvalid = 2,
    // The result follows later; nothing is posted for this one.
    CommandStatusDeferred = 3,
};

class CommandResult : public IJSONSerializable {
public:
    CommandResult() = default;
    CommandResult(std::wstring commandId, CommandStatus status, std::wstring message);
    CommandResult(const CommandResult&) = default;
    CommandResult& operator=(const CommandResult&) = default;
    ~CommandResult() = default;

    static CommandResult success(const std::wstring& commandId);
    static CommandResult failure(const std::wstring& commandId, const std::wstring& message);
    static CommandResult invalid(const std::wstring& commandId);
    static CommandResult deferred(const std::wstring& commandId);

    // Ok: {"status": "status.ok", "result": {}}; error: {"status": "status.error", "result":
    // {"errorReason": message}}. Any other status throws tavrin::Exception "CommandResult: invalid
    // command status" (no exception record). The identifier is not part of the JSON.
    web::json::value toJson() const override;

    std::wstring commandId;
    CommandStatus status = CommandStatusInvalid;
    std::wstring message;
};

} // namespace tavrin
