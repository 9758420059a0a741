// Notifications: one message to the management server, a kind (which decides the server path) and
// a JSON body, with the factories of the bodies the agent sends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cpprest/json.h>

#include "port/documents/IJSONSerializable.h"
#include "port/strings/DataUid.h"

namespace tavrin::Messages {

enum class NotificationType : uint32_t {
    SystemTrace = 1,
    Threat = 2,
    KeepAlive = 3,
    MitigationKill = 4,
    MitigationQuarantine = 5,
    MitigationRemediate = 6,
    MitigationRollback = 7,
    MitigationNetworkQuarantine = 8,
    ApplicationInventory = 9,
    OnAccess = 10,
};

class Notification {
public:
    // The body starts as {"timestamp": the current UTC time, "YYYY-MM-DDTHH:MM:SS.mmm+00:00"}.
    explicit Notification(NotificationType type);
    virtual ~Notification();

    // A copy of the body, as it goes on the wire.
    virtual web::json::value getData() const;
    // The kind's server path; a kind outside the table gives "/notification/system-trace".
    std::wstring getPath() const;
    NotificationType getType() const { return _type; }

    // The factories build the body in place.
    web::json::value& data() { return _data; }

private:
    web::json::value _data;
    NotificationType _type;
};

// The server path of every kind, 1 to 10.
const std::map<NotificationType, std::wstring>& NotificationPathTable();

// Kind 3: {"timestamp", "data": D}. D["running_processes"] = the running processes when
// `processes`; D["network_information"] = the network inventory, collected now, when `network`;
// with neither, D = {"running_processes": []}. `listProcesses` lists the processes (empty: the
// computer information's own listing, which takes at least a second).
std::shared_ptr<Notification> createKeepAliveNotification(bool processes, bool network,
                                                          const std::function<web::json::value()>& listProcesses = {});
// Kind 9: {"timestamp", "data": the inventory's JSON}.
std::shared_ptr<Notification> createSoftwareInventoryNotification(const IJSONSerializable& inventory);
// Kind 2: {"timestamp", "notification_type": "mgmt.threat", "data": the threat's JSON}.
std::shared_ptr<Notification> createThreatNotification(const IJSONSerializable& threat);
// Kind 4: exactly {"groupId": the group as DataUid text, "status": "success" | "failure"}.
std::shared_ptr<Notification> createMitigationReportNotification(const DataUid& groupId, bool success);
// Kind 1: {"timestamp", "data": {"events": [the items, in order]}}.
std::shared_ptr<Notification> createSystemTraceNotification(const std::vector<web::json::value>& events);
// Kind 1's body as text, from the items' JSON texts (each the serialize() of an item): the text that
// serializing createSystemTraceNotification of the parsed items gives, without parsing them.
std::string systemTraceBodyText(const std::vector<std::string>& eventTexts);

} // namespace tavrin::Messages
