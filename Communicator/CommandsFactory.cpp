/*
 * Maps a command's name, after lower-casing, to its kind through a static table, then builds the
 * matching command struct and copies that kind's parameters into it from the JSON "parameters"
 * object. Reading happens in a fixed order: id, name, table lookup, then "parameters" is fetched
 * before the kind is checked. A command with an unknown name but no "parameters" therefore throws
 * instead of returning kUnknownName. Group commands share one helper that parses "groupId".
 * Numeric fields go through a 32-bit reader that wraps integers and cuts fractions toward zero.
 */
#include "Communicator/CommandsFactory.h"

#include <cmath>
#include <limits>

#include "port/errors/Throw.h"
#include "port/logging/Log.h"
#include "port/strings/Strings.h"

namespace tavrin {

namespace C = Command;
using C::CommandType;

const std::map<std::wstring, CommandType>& CommandNameTable() {
    // Built once on the first call as a function-local static and returned by reference. Keys must
    // be lower-case, because createCommand lowers the incoming name before the lookup.
    static const std::map<std::wstring, CommandType> table{
        {L"agent.upgrade", CommandType::SoftwareUpdate},
        {L"softwareupdate", CommandType::SoftwareUpdate},
        {L"mitigation.killthreat", CommandType::KillThreat},
        {L"mitigation.shutdown", CommandType::Shutdown},
        {L"mitigation.quarantinenetwork", CommandType::MitigationQuarantineNetwork},
        {L"mitigation.unquarantinenetwork", CommandType::MitigationUnQuarantineNetwork},
        {L"mitigation.quarantinethreat", CommandType::MitigationQuarantineThreat},
        {L"mitigation.unquarantinethreat", CommandType::MitigationUnQuarantineThreat},
        {L"fetchstory", CommandType::FetchStory},
        {L"mitigation.remediatethreat", CommandType::MitigationRemediateThreat},
        {L"mitigation.rollbackthreat", CommandType::MitigationRollbackThreat},
        {L"fetchlogs.latest", CommandType::FetchLogsLatest},
        {L"fetchlogs.fullreport", CommandType::FetchLogsFullReport},
        {L"setgroupstatus.threat", CommandType::SetGroupStatusThreat},
        {L"setgroupstatus.cloudverifiedthreat", CommandType::SetGroupStatusCloudVerifiedThreat},
        {L"setgroupstatus.benign", CommandType::SetGroupStatusBenign},
        {L"agent.uninstall", CommandType::Uninstall},
        {L"alert.uninstall-approved", CommandType::UninstallApproved},
        {L"alert.restart", CommandType::AlertRestart},
        {L"alert.broadcast", CommandType::AlertBroadcast},
        {L"control.fileuploadsettings", CommandType::FileUploadSettings},
        {L"control.purgedb", CommandType::ControlPurgeDB},
        {L"control.events.throttling", CommandType::ControlEventsThrottling},
        {L"control.events.queue.flush", CommandType::ControlEventsQueueFlush},
        {L"control.fileuploadsettings.sendresearchdata", CommandType::ControlUploadSettingsSendResearchData},
        {L"control.fileuploadsettings.purgependingresearchdata", CommandType::ControlUploadSettingsPurgeResearchData},
        {L"control.fileuploadsettings.sendcrashdumps", CommandType::ControlUploadSettingsSendCrashDumps},
        {L"control.fileuploadsettings.purgependingmemorydumps", CommandType::ControlUploadSettingsPurgeCrashDumps},
    };
    return table;
}

namespace {

// as_string throws json_exception if the value is not a string; the UTF-8 text is widened to match
// the wide identifiers and names.
std::wstring readString(const web::json::value& value) { return utf8ToUtf16(value.as_string()); }

// A number as a signed 32-bit value: integers wrap to 32 bits, other numbers are cut toward zero
// and must then fit (a conversion of a larger value would be undefined).
int32_t readInt32(const web::json::value& value) {
    const web::json::number& number = value.as_number();
    // Only the low 32 bits are kept; for example, 4294967297 becomes 1.
    if (number.is_integral()) return value.as_integer();
    // For example, 7.9 cuts to 7 and -7.9 to -7; 3e9 cuts to 3000000000, which is above 2147483647
    // and throws.
    const double cut = std::trunc(value.as_double());
    // The negated form also rejects NaN, since every comparison with NaN is false.
    if (!(cut >= static_cast<double>(std::numeric_limits<int32_t>::min()) &&
          cut <= static_cast<double>(std::numeric_limits<int32_t>::max())))
        throw web::json::json_exception("number out of the 32-bit integer range");
    return static_cast<int32_t>(cut);
}

// Only 'A' to 'Z' change: the server's text may hold any character.
void lowerAscii(std::wstring& text) {
    // Works one wchar_t at a time, so "Mitigation.KillThreat" becomes "mitigation.killthreat" and
    // letters outside ASCII are left as they are.
    for (wchar_t& c : text)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
}

template <typename T>
std::unique_ptr<T> withGroup(const std::wstring& id, const web::json::value& parameters) {
    // groupId must be a JSON string; it is parsed before the object exists, so an identifier that
    // does not parse throws and nothing is built.
    const DataUid group = DataUidFromString(readString(parameters.at("groupId")));
    return std::make_unique<T>(id, group);
}

} // namespace

std::pair<std::unique_ptr<C::Base>, int32_t> CommandsFactory::createCommand(const web::json::value& command) {
    // "id" is read first, so a command without it throws before its name is looked at.
    const std::wstring id = readString(command.at("id"));
    std::wstring name = readString(command.at("name"));
    lowerAscii(name);

    CommandType kind = CommandType::Invalid;
    const auto& table = CommandNameTable();
    // An unknown name leaves kind at Invalid, and the switch below turns that into kUnknownName;
    // the lookup itself never throws.
    if (const auto found = table.find(name); found != table.end()) {
        kind = found->second;
    } else {
        LOG_ERROR(L"Invalid command type %s", name);
    }

    // Fetched for every kind, even those that take no parameters, so "parameters" must be present
    // for a command to be either built or reported as unknown.
    const web::json::value& p = command.at("parameters");
    std::unique_ptr<C::Base> made;
    switch (kind) {
    case CommandType::Invalid:
        LOG_ERROR(L"Invalid command name %s", name);
        // The caller gets only the status code, with a null command.
        return {nullptr, kUnknownName};
    case CommandType::Shutdown: made = std::make_unique<C::Shutdown>(id); break;
    case CommandType::MitigationQuarantineNetwork: made = std::make_unique<C::MitigationQuarantineNetwork>(id); break;
    case CommandType::MitigationUnQuarantineNetwork:
        made = std::make_unique<C::MitigationUnQuarantineNetwork>(id);
        break;
    case CommandType::FetchLogsLatest: made = std::make_unique<C::FetchLogsLatest>(id); break;
    case CommandType::FetchLogsFullReport: made = std::make_unique<C::FetchLogsFullReport>(id); break;
    case CommandType::Uninstall: made = std::make_unique<C::Uninstall>(id); break;
    case CommandType::UninstallApproved: made = std::make_unique<C::UninstallApproved>(id); break;
    case CommandType::ControlEventsQueueFlush: made = std::make_unique<C::ControlEventsQueueFlush>(id); break;
    case CommandType::ControlUploadSettingsPurgeResearchData:
        made = std::make_unique<C::ControlUploadSettingsPurgeResearchData>(id);
        break;
    case CommandType::ControlUploadSettingsPurgeCrashDumps:
        made = std::make_unique<C::ControlUploadSettingsPurgeCrashDumps>(id);
        break;
    case CommandType::SoftwareUpdate: {
        auto c = std::make_unique<C::SoftwareUpdate>(id);
        c->url = readString(p.at("url"));
        made = std::move(c);
        break;
    }
    case CommandType::KillThreat: {
        // The group is read and parsed first; pid is then read into the object already built, and
        // if that throws, unique_ptr frees the object.
        auto c = withGroup<C::KillThreat>(id, p);
        c->pid = readInt32(p.at("pid"));
        made = std::move(c);
        break;
    }
    case CommandType::MitigationQuarantineThreat: made = withGroup<C::MitigationQuarantineThreat>(id, p); break;
    case CommandType::MitigationUnQuarantineThreat: made = withGroup<C::MitigationUnQuarantineThreat>(id, p); break;
    case CommandType::FetchStory: made = withGroup<C::FetchStory>(id, p); break;
    case CommandType::MitigationRemediateThreat: made = withGroup<C::MitigationRemediateThreat>(id, p); break;
    case CommandType::MitigationRollbackThreat: made = withGroup<C::MitigationRollbackThreat>(id, p); break;
    case CommandType::SetGroupStatusThreat: made = withGroup<C::SetGroupStatusThreat>(id, p); break;
    case CommandType::SetGroupStatusCloudVerifiedThreat:
        made = withGroup<C::SetGroupStatusCloudVerifiedThreat>(id, p);
        break;
    case CommandType::SetGroupStatusBenign: made = withGroup<C::SetGroupStatusBenign>(id, p); break;
    case CommandType::AlertBroadcast: {
        auto c = std::make_unique<C::AlertBroadcast>(id);
        c->message = readString(p.at("message"));
        made = std::move(c);
        break;
    }
    case CommandType::ControlPurgeDB: {
        auto c = std::make_unique<C::ControlPurgeDB>(id);
        c->age = readInt32(p.at("age"));
        made = std::move(c);
        break;
    }
    case CommandType::ControlEventsThrottling: {
        auto c = std::make_unique<C::ControlEventsThrottling>(id);
        // as_bool throws unless the value is a JSON boolean, so 0 or 1 is not accepted.
        c->sendOSEvents = p.at("sendOSEvents").as_bool();
        c->expiration = readInt32(p.at("expiration"));
        made = std::move(c);
        break;
    }
    case CommandType::ControlUploadSettingsSendResearchData: {
        auto c = std::make_unique<C::ControlUploadSettingsSendResearchData>(id);
        c->enable = p.at("enable").as_bool();
        c->expiration = readInt32(p.at("expiration"));
        made = std::move(c);
        break;
    }
    case CommandType::ControlUploadSettingsSendCrashDumps: {
        auto c = std::make_unique<C::ControlUploadSettingsSendCrashDumps>(id);
        c->enable = p.at("enable").as_bool();
        c->expiration = readInt32(p.at("expiration"));
        made = std::move(c);
        break;
    }
    // With every enumerator listed and no default, compilers can warn when a new kind gets no
    // case.
    case CommandType::AlertRestart:
    case CommandType::FileUploadSettings:
        THROW_LOGGED(Exception, "Missing CommandFactory implementation");
    }
    // Each case that neither throws nor returns early sets made, so the command returned with
    // kCreated is never null.
    return {std::move(made), kCreated};
}

} // namespace tavrin
