#include "config/AgentUid.h"

#include "config/HardwareInfo.h"
#include "port/logging/Log.h"

namespace tavrin {

const FieldTable<AgentUid>& AgentUid::fields() {
    static const FieldTable<AgentUid> table("_uid", {field(L"_uid", &AgentUid::uid_)});
    return table;
}

AgentUid::AgentUid() : PersistentJson(L"AgentUid.json", true, false) {
    load();
    if (uid_.empty()) {
        setDefaults();
        // A file that could not be read (nor kept aside) is not replaced.
        if (fileIsSafeToReplace()) save();
    }
    LOG_INFO(L"AgentUid is %s", uid_);
}

void AgentUid::toJson(web::json::value& object) const { fields().toJson(*this, object); }
void AgentUid::fromJson(const web::json::value& object) { fields().fromJson(*this, object); }

void AgentUid::setDefaults() { uid_ = HardwareInfo::generateUUID(); }

} // namespace tavrin
