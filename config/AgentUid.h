// The agent's identifier: "AgentUid.json" in the configuration folder (scrambled), holding the
// machine identifier of HardwareInfo::generateUUID, made once and then kept.
#pragma once

#include <string>

#include "port/documents/PersistentJson.h"

namespace tavrin {

class AgentUid : public PersistentJson {
public:
    // Loads the file; when it holds no identifier (no file, no "_uid", or an empty one) generates
    // one and saves it (unless the file could not be read). Generation failures (win32::Win32Error) leave the constructor; nothing is
    // saved then.
    AgentUid();

    std::wstring getUid() const { return uid_; }

    void toJson(web::json::value& object) const override;
    void fromJson(const web::json::value& object) override;
    // Generates the identifier of this machine.
    void setDefaults() override;

private:
    static const FieldTable<AgentUid>& fields();

    std::wstring uid_;
};

} // namespace tavrin
