// The command factory: one element of a keep-alive reply's "commands" as the server sends it
// ({"id", "name", "parameters"}), built into a typed command. An input is the element's UTF-8 JSON
// text.
//
// Checks: the factory refuses a command only in the ways it names (json_exception for a missing or
// mistyped member, runtime_error / invalid_argument / out_of_range for a group identifier that is
// none, tavrin::Exception for the two kinds it has no implementation for); any other exception
// escapes and ends the run. A built command has the kind the name table gives its ASCII-lower-cased
// name, the input's identifier, a non-null group where it takes one and the integer parameters as
// given; a name the table lacks gives no command and status 4.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "Communicator/CommandsFactory.h"
#include "port/errors/Throw.h"
#include "port/strings/Strings.h"
#include "support/FuzzCheck.h"

namespace {

namespace C = tavrin::Command;
using C::CommandType;
using web::json::value;

std::wstring lowerAscii(std::wstring text) {
    for (wchar_t& c : text)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return text;
}

// The parameter's value when it is a JSON integer inside the signed 32-bit range.
bool smallInteger(const value& parameters, const char* name, int32_t& out) {
    if (!parameters.is_object() || !parameters.has_field(name)) return false;
    const value& v = parameters.at(name);
    if (!v.is_number() || !v.as_number().is_integral() || !v.as_number().is_int32()) return false;
    out = v.as_number().to_int32();
    return true;
}

bool takesGroup(CommandType kind) {
    switch (kind) {
    case CommandType::KillThreat:
    case CommandType::MitigationQuarantineThreat:
    case CommandType::MitigationUnQuarantineThreat:
    case CommandType::FetchStory:
    case CommandType::MitigationRemediateThreat:
    case CommandType::MitigationRollbackThreat:
    case CommandType::SetGroupStatusThreat:
    case CommandType::SetGroupStatusCloudVerifiedThreat:
    case CommandType::SetGroupStatusBenign:
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    value command;
    try {
        command = value::parse(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const web::json::json_exception&) {
        return 0;
    } catch (const std::range_error&) {
        return 0; // a \u escape of a lone surrogate
    }

    std::pair<std::unique_ptr<C::Base>, int32_t> made;
    try {
        made = tavrin::CommandsFactory::createCommand(command);
    } catch (const web::json::json_exception&) {
        return 0;
    } catch (const std::runtime_error&) {
        return 0; // a group identifier that is none
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const std::out_of_range&) {
        return 0;
    } catch (const tavrin::Exception&) {
        // Only the kinds without an implementation.
        const auto& table = tavrin::CommandNameTable();
        const auto found = table.find(lowerAscii(utf8ToUtf16(command.at("name").as_string())));
        FUZZ_CHECK(found != table.end());
        FUZZ_CHECK(found->second == CommandType::AlertRestart || found->second == CommandType::FileUploadSettings);
        return 0;
    }

    // Whatever came back, "id", "name" and "parameters" were there with these types.
    const std::wstring id = utf8ToUtf16(command.at("id").as_string());
    const std::wstring name = lowerAscii(utf8ToUtf16(command.at("name").as_string()));
    const value& parameters = command.at("parameters");
    const auto& table = tavrin::CommandNameTable();
    const auto found = table.find(name);
    if (found == table.end()) {
        FUZZ_CHECK(made.first == nullptr);
        FUZZ_CHECK(made.second == tavrin::CommandsFactory::kUnknownName);
        return 0;
    }
    FUZZ_CHECK(made.second == tavrin::CommandsFactory::kCreated);
    FUZZ_CHECK(made.first != nullptr);
    const C::Base& built = *made.first;
    FUZZ_CHECK(built.type() == found->second);
    FUZZ_CHECK(built.id == id);
    if (takesGroup(built.type())) {
        const auto* withGroup = dynamic_cast<const C::BaseWithGroupId*>(&built);
        FUZZ_CHECK(withGroup != nullptr);
        FUZZ_CHECK(!withGroup->groupId.isNull());
    }

    int32_t given = 0;
    if (const auto* kill = dynamic_cast<const C::KillThreat*>(&built); kill && smallInteger(parameters, "pid", given))
        FUZZ_CHECK(kill->pid == given);
    if (const auto* purge = dynamic_cast<const C::ControlPurgeDB*>(&built);
        purge && smallInteger(parameters, "age", given))
        FUZZ_CHECK(purge->age == given);
    if (const auto* throttling = dynamic_cast<const C::ControlEventsThrottling*>(&built)) {
        FUZZ_CHECK(throttling->sendOSEvents == parameters.at("sendOSEvents").as_bool());
        if (smallInteger(parameters, "expiration", given)) FUZZ_CHECK(throttling->expiration == given);
    }
    if (const auto* update = dynamic_cast<const C::SoftwareUpdate*>(&built))
        FUZZ_CHECK(update->url == utf8ToUtf16(parameters.at("url").as_string()));
    if (const auto* broadcast = dynamic_cast<const C::AlertBroadcast*>(&built))
        FUZZ_CHECK(broadcast->message == utf8ToUtf16(parameters.at("message").as_string()));
    return 0;
}
