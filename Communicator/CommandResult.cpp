/*
 * Builds command results through four named constructors that each fix the status, and turns Ok
 * and Error results into the JSON body posted for a command. Only failure carries a message; the
 * others start with an empty one.
 */
#include "Communicator/CommandResult.h"

#include <utility>

#include "port/errors/Throw.h"
#include "port/strings/Strings.h"

namespace tavrin {

CommandResult::CommandResult(std::wstring id, CommandStatus resultStatus, std::wstring text)
    : commandId(std::move(id)), status(resultStatus), message(std::move(text)) {}

CommandResult CommandResult::success(const std::wstring& commandId) {
    return CommandResult(commandId, CommandStatusOk, L"");
}

CommandResult CommandResult::failure(const std::wstring& commandId, const std::wstring& message) {
    return CommandResult(commandId, CommandStatusError, message);
}

CommandResult CommandResult::invalid(const std::wstring& commandId) {
    return CommandResult(commandId, CommandStatusInvalid, L"");
}

CommandResult CommandResult::deferred(const std::wstring& commandId) {
    return CommandResult(commandId, CommandStatusDeferred, L"");
}

web::json::value CommandResult::toJson() const {
    web::json::value json = web::json::value::object();
    switch (status) {
    case CommandStatusOk:
        json["status"] = web::json::value::string("status.ok");
        json["result"] = web::json::value::object();
        return json;
    case CommandStatusError: {
        web::json::value result = web::json::value::object();
        // The wide message is passed on as UTF-8. For example, failure(id, L"no access")
        // serializes as {"status":"status.error","result":{"errorReason":"no access"}}.
        result["errorReason"] = web::json::value::string(utf16ToUtf8(message));
        json["status"] = web::json::value::string("status.error");
        json["result"] = result;
        return json;
    }
    default:
        throw Exception("CommandResult: invalid command status");
    }
}

} // namespace tavrin
