// config_collect_dumps: Windows Error Reporting's local dumps of the agent program, written to the
// agent's user crash-dump folder, and touched only while they point there.
#pragma once

#include <string>

#include "port/registry/RegKey.h"
#include "tool/EnableDisableCommandsHandler.h"

namespace tavrin::plovic {

// The agent's own LocalDumps key: the values hold for the agent program only.
inline constexpr const wchar_t* kAgentLocalDumpsKey =
    L"Software\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\Corvane.exe";

class ConfigCollectDumps : public EnableDisableCommandsHandler {
public:
    ConfigCollectDumps();

    bool enable() override;
    bool disable() override;
    void status() override;

private:
    RegKey key_;
};

} // namespace tavrin::plovic
