/*
 * Builds the notifications the agent sends. A Notification holds a kind and a JSON body stamped
 * with its creation time, and getPath maps the kind to a server path through one shared table.
 * Each factory creates the notification and then fills its body in place through data().
 * systemTraceBodyText reuses the system-trace factory to produce the same body text from events
 * that are already serialised.
 */
#include "Communicator/Messages.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Communicator/ComputerInfo.h"
#include "Communicator/NetworkInfo.h"
#include "Communicator/ServerProtocol.h"
#include "port/logging/Log.h"
#include "port/strings/Strings.h"
#include "port/system/TimeUtilities.h"

namespace tavrin::Messages {

namespace P = ServerProtocol;

const std::map<NotificationType, std::wstring>& NotificationPathTable() {
    // The map is a function-local static, built on the first call. C++ makes that first
    // initialisation thread-safe, and every later call returns the same map.
    static const std::map<NotificationType, std::wstring> table = {
        {NotificationType::SystemTrace, P::kSystemTracePath},
        {NotificationType::Threat, P::kThreatPath},
        {NotificationType::KeepAlive, P::kKeepAlivePath},
        {NotificationType::MitigationKill, std::wstring(P::kMitigationReportPath) + P::kMitigationKillSuffix},
        {NotificationType::MitigationQuarantine,
         std::wstring(P::kMitigationReportPath) + P::kMitigationQuarantineSuffix},
        {NotificationType::MitigationRemediate, std::wstring(P::kMitigationReportPath) + P::kMitigationRemediateSuffix},
        {NotificationType::MitigationRollback, std::wstring(P::kMitigationReportPath) + P::kMitigationRollbackSuffix},
        {NotificationType::MitigationNetworkQuarantine,
         std::wstring(P::kMitigationReportPath) + P::kMitigationNetworkQuarantineSuffix},
        {NotificationType::ApplicationInventory, P::kApplicationInventoryPath},
        {NotificationType::OnAccess, P::kOnAccessPath},
    };
    return table;
}

Notification::Notification(NotificationType type) : _data(web::json::value::object()), _type(type) {
    // The timestamp is set first, so every body carries one unless a factory replaces the whole
    // body.
    _data["timestamp"] = web::json::value::string(utf16ToUtf8(nowIso8601()));
}

Notification::~Notification() = default;

web::json::value Notification::getData() const { return _data; }

std::wstring Notification::getPath() const {
    const auto& table = NotificationPathTable();
    auto found = table.find(_type);
    return found == table.end() ? std::wstring(P::kSystemTracePath) : found->second;
}

std::shared_ptr<Notification> createKeepAliveNotification(bool processes, bool network,
                                                          const std::function<web::json::value()>& listProcesses) {
    LOG_TRACE(L"Creating Keep-Alive notification");
    auto notification = std::make_shared<Notification>(NotificationType::KeepAlive);
    web::json::value data = web::json::value::object();
    // A non-empty listProcesses is called instead of ComputerInfo::listProcesses, which avoids
    // that listing's sampling wait.
    if (processes) data["running_processes"] = listProcesses ? listProcesses() : ComputerInfo::listProcesses();
    if (network) data["network_information"] = NetworkInfo().toJson();
    // With neither flag, the server still gets a running_processes key, holding an empty array.
    if (!processes && !network) data["running_processes"] = web::json::value::array();
    notification->data()["data"] = std::move(data);
    return notification;
}

std::shared_ptr<Notification> createSoftwareInventoryNotification(const IJSONSerializable& inventory) {
    LOG_TRACE(L"Creating Software Inventory notification");
    auto notification = std::make_shared<Notification>(NotificationType::ApplicationInventory);
    notification->data()["data"] = inventory.toJson();
    return notification;
}

std::shared_ptr<Notification> createThreatNotification(const IJSONSerializable& threat) {
    LOG_TRACE(L"Creating Threat notification");
    auto notification = std::make_shared<Notification>(NotificationType::Threat);
    notification->data()["notification_type"] = web::json::value::string("mgmt.threat");
    notification->data()["data"] = threat.toJson();
    return notification;
}

std::shared_ptr<Notification> createMitigationReportNotification(const DataUid& groupId, bool success) {
    LOG_TRACE(L"Creating Mitigation Report notification");
    // The kind is MitigationKill whatever the outcome, so the report always goes to the kill path.
    auto notification = std::make_shared<Notification>(NotificationType::MitigationKill);
    web::json::value report = web::json::value::object();
    report["groupId"] = web::json::value::string(utf16ToUtf8(groupId.toString()));
    report["status"] = web::json::value::string(success ? "success" : "failure");
    // Assigning the whole body drops the constructor's timestamp, leaving only the two keys.
    notification->data() = std::move(report);
    return notification;
}

std::shared_ptr<Notification> createSystemTraceNotification(const std::vector<web::json::value>& events) {
    LOG_TRACE(L"Creating System Trace notification");
    auto notification = std::make_shared<Notification>(NotificationType::SystemTrace);
    web::json::value data = web::json::value::object();
    data["events"] = web::json::value::array(events);
    notification->data()["data"] = std::move(data);
    return notification;
}

std::string systemTraceBodyText(const std::vector<std::string>& eventTexts) {
    // The empty body comes from the same factory, so its timestamp and layout match what
    // createSystemTraceNotification would give at this moment.
    const std::string empty = createSystemTraceNotification({})->getData().serialize();
    // The body's only array is the events'; a quote inside a string is always escaped, so this text
    // occurs once, where the array is.
    static const std::string kEmptyEvents = "\"events\":[]";
    const size_t at = empty.find(kEmptyEvents);
    if (at == std::string::npos) throw std::logic_error("system-trace body without its events");
    // insertAt points at the ']' of the empty array. With at = 20 and the 11-character marker,
    // insertAt is 30, so the prefix keeps the '['.
    const size_t insertAt = at + kEmptyEvents.size() - 1;
    size_t bytes = empty.size();
    // The reserve counts one comma per text, one more than is needed; it only saves regrowth.
    for (const std::string& text : eventTexts) bytes += text.size() + 1;
    std::string body;
    body.reserve(bytes);
    body.append(empty, 0, insertAt);
    // Texts are joined with commas unchecked, so each must already be one JSON value. ["1", "{}"]
    // gives "events":[1,{}], and no texts give the empty body unchanged.
    for (size_t i = 0; i < eventTexts.size(); ++i) {
        if (i != 0) body += ',';
        body += eventTexts[i];
    }
    body.append(empty, insertAt, std::string::npos);
    return body;
}

} // namespace tavrin::Messages
