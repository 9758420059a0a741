// Server commands as typed objects: one struct per command kind, built by CommandsFactory from an
// element of a keep-alive reply's "commands". The command handler picks the code to run by the
// object's dynamic type.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "port/strings/DataUid.h"

namespace tavrin::Command {

// The kind of a command; 0 stands for a name the command-name table lacks.
enum class CommandType : int32_t {
    // The factory starts every lookup from this kind and returns no object while it stays Invalid.
    Invalid = 0,
    SoftwareUpdate = 1,
    KillThreat = 2,
    Shutdown = 3,
    MitigationQuarantineNetwork = 4,
    MitigationUnQuarantineNetwork = 5,
    MitigationQuarantineThreat = 6,
    MitigationUnQuarantineThreat = 7,
    FetchStory = 8,
    MitigationRemediateThreat = 9,
    MitigationRollbackThreat = 10,
    FetchLogsLatest = 11,
    FetchLogsFullReport = 12,
    SetGroupStatusThreat = 13,
    SetGroupStatusCloudVerifiedThreat = 14,
    SetGroupStatusBenign = 15,
    Uninstall = 16,
    UninstallApproved = 17,
    AlertRestart = 18,
    AlertBroadcast = 19,
    // No struct in this header carries this kind, and CommandsFactory throws when it reaches it.
    FileUploadSettings = 20,
    ControlPurgeDB = 21,
    ControlEventsThrottling = 22,
    ControlEventsQueueFlush = 23,
    ControlUploadSettingsSendResearchData = 24,
    ControlUploadSettingsPurgeResearchData = 25,
    ControlUploadSettingsSendCrashDumps = 26,
    ControlUploadSettingsPurgeCrashDumps = 27,
};

// A command: its identifier ("id"), which also names the path its result is posted to.
struct Base {
    // Every command derives from here, so the handler can hold any kind through a Base pointer and
    // ask it for type().
    explicit Base(std::wstring commandId) : id(std::move(commandId)) {}
    // Pure, so only the leaf templates, which know their kind, can be instantiated.
    virtual CommandType type() const = 0;
    virtual ~Base() = default;

    std::wstring id;
};

// A command about one threat group ("groupId").
struct BaseWithGroupId : Base {
    // The group arrives as an already parsed DataUid; the factory's withGroup helper parses it
    // before construction.
    BaseWithGroupId(std::wstring commandId, const DataUid& group) : Base(std::move(commandId)), groupId(group) {}

    DataUid groupId;
};

namespace detail {

// kType gives the kind without an object, and type() gives it from an object; both come from the
// same template argument, so they always agree.
template <CommandType Kind>
struct Plain : Base {
    static constexpr CommandType kType = Kind;
    using Base::Base;
    CommandType type() const override { return Kind; }
};

// Same as Plain, but the constructor also takes the parsed group identifier.
template <CommandType Kind>
struct WithGroup : BaseWithGroupId {
    static constexpr CommandType kType = Kind;
    using BaseWithGroupId::BaseWithGroupId;
    CommandType type() const override { return Kind; }
};

} // namespace detail

// url stays empty after construction; the factory fills it from the "url" parameter afterwards.
struct SoftwareUpdate : detail::Plain<CommandType::SoftwareUpdate> {
    using Plain::Plain;
    std::wstring url;
};
struct KillThreat : detail::WithGroup<CommandType::KillThreat> {
    using WithGroup::WithGroup;
    // Filled from "pid" through the factory's readInt32, so it holds a signed 32-bit value.
    int32_t pid = 0;
};
struct Shutdown : detail::Plain<CommandType::Shutdown> {
    using Plain::Plain;
};
struct MitigationQuarantineNetwork : detail::Plain<CommandType::MitigationQuarantineNetwork> {
    using Plain::Plain;
};
struct MitigationUnQuarantineNetwork : detail::Plain<CommandType::MitigationUnQuarantineNetwork> {
    using Plain::Plain;
};
struct MitigationQuarantineThreat : detail::WithGroup<CommandType::MitigationQuarantineThreat> {
    using WithGroup::WithGroup;
};
struct MitigationUnQuarantineThreat : detail::WithGroup<CommandType::MitigationUnQuarantineThreat> {
    using WithGroup::WithGroup;
};
struct FetchStory : detail::WithGroup<CommandType::FetchStory> {
    using WithGroup::WithGroup;
};
struct MitigationRemediateThreat : detail::WithGroup<CommandType::MitigationRemediateThreat> {
    using WithGroup::WithGroup;
};
struct MitigationRollbackThreat : detail::WithGroup<CommandType::MitigationRollbackThreat> {
    using WithGroup::WithGroup;
};
struct FetchLogsLatest : detail::Plain<CommandType::FetchLogsLatest> {
    using Plain::Plain;
};
struct FetchLogsFullReport : detail::Plain<CommandType::FetchLogsFullReport> {
    using Plain::Plain;
};
struct SetGroupStatusThreat : detail::WithGroup<CommandType::SetGroupStatusThreat> {
    using WithGroup::WithGroup;
};
struct SetGroupStatusCloudVerifiedThreat : detail::WithGroup<CommandType::SetGroupStatusCloudVerifiedThreat> {
    using WithGroup::WithGroup;
};
struct SetGroupStatusBenign : detail::WithGroup<CommandType::SetGroupStatusBenign> {
    using WithGroup::WithGroup;
};
struct Uninstall : detail::Plain<CommandType::Uninstall> {
    using Plain::Plain;
};
struct UninstallApproved : detail::Plain<CommandType::UninstallApproved> {
    using Plain::Plain;
};
// Never built by the factory; the type only keys the command handler's table.
struct AlertRestart : detail::Plain<CommandType::AlertRestart> {
    using Plain::Plain;
};
struct AlertBroadcast : detail::Plain<CommandType::AlertBroadcast> {
    using Plain::Plain;
    // Text of the "message" parameter, widened from UTF-8.
    std::wstring message;
};
struct ControlPurgeDB : detail::Plain<CommandType::ControlPurgeDB> {
    using Plain::Plain;
    // Read from "age" as a signed 32-bit number; it stays 0 until the factory sets it.
    int32_t age = 0;
};
struct ControlEventsThrottling : detail::Plain<CommandType::ControlEventsThrottling> {
    using Plain::Plain;
    // Both fields default to false and zero until the factory copies "sendOSEvents" and
    // "expiration" into them. expiration goes through readInt32, so it lies in the signed 32-bit
    // range.
    bool sendOSEvents = false;
    int64_t expiration = 0;
};
struct ControlEventsQueueFlush : detail::Plain<CommandType::ControlEventsQueueFlush> {
    using Plain::Plain;
};
struct ControlUploadSettingsSendResearchData : detail::Plain<CommandType::ControlUploadSettingsSendResearchData> {
    using Plain::Plain;
    // Set from "enable" and "expiration"; expiration goes through readInt32, so it lies in the
    // signed 32-bit range.
    bool enable = false;
    int64_t expiration = 0;
};
struct ControlUploadSettingsPurgeResearchData : detail::Plain<CommandType::ControlUploadSettingsPurgeResearchData> {
    using Plain::Plain;
};
struct ControlUploadSettingsSendCrashDumps : detail::Plain<CommandType::ControlUploadSettingsSendCrashDumps> {
    using Plain::Plain;
    // Set from "enable" and "expiration" in the same way as the research-data settings.
    bool enable = false;
    int64_t expiration = 0;
};
struct ControlUploadSettingsPurgeCrashDumps : detail::Plain<CommandType::ControlUploadSettingsPurgeCrashDumps> {
    using Plain::Plain;
};

} // namespace tavrin::Command
