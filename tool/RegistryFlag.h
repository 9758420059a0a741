// Feature switches kept as REG_DWORD values under the driver's configuration key ("on_access",
// "static_engine"); the loaded driver is told of each change through its port.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "port/registry/RegKey.h"
#include "tool/EnableDisableCommandsHandler.h"

namespace tavrin::plovic {

struct RegistryFlagDescriptor {
    std::wstring keyPath;  // under HKEY_LOCAL_MACHINE
    std::wstring valueName;
    uint32_t enableValue;
    uint32_t disableValue;
    std::string enableDescription;
    std::string disableDescription;
    std::wstring displayName;
    std::function<void(uint32_t)> onChange; // after each successful write; may be empty
    std::function<bool()> isInstalled;      // when set and false, the feature is not installed
};

extern const RegistryFlagDescriptor OnAccessFlag;
extern const RegistryFlagDescriptor StaticEngineFlag;

class RegistryFlagEnableDisable : public EnableDisableCommandsHandler {
public:
    explicit RegistryFlagEnableDisable(const RegistryFlagDescriptor* descriptor);

    bool enable() override;
    bool disable() override;
    void status() override;

private:
    bool write(uint32_t value, const wchar_t* notInstalledFormat, const wchar_t* doneFormat);

    const RegistryFlagDescriptor* descriptor_;
    RegKey key_;
    std::wstring keyPath_;
};

// "SYSTEM\CurrentControlSet\Services\TavrinMonitor\Config\".
std::wstring monitorConfigKeyPath();
// Writes the DWORD under the driver's configuration key and, when the driver is loaded, sends it
// MsgConfigChanged (its answer is ignored). A failed connection to a loaded driver throws.
void setMonitorConfigValue(const std::wstring& valueName, uint32_t value);
void onAccessChanged(uint32_t value);
void staticEngineChanged(uint32_t value);

} // namespace tavrin::plovic
