/*
 * Defines the two registry-backed feature switches and the handler that reads and writes them.
 * RegistryFlagEnableDisable opens the descriptor's key in its constructor. enable and disable go
 * through write, which checks isInstalled, stores the DWORD and then runs onChange, while status
 * reads the value back. Both onChange callbacks call setMonitorConfigValue, which writes the value
 * under the driver's Config key and notifies the driver when it is loaded; the on-access callback
 * also saves the agent parameters document.
 */
#include "tool/RegistryFlag.h"

#include "protocol/MonitorProtocol.h"
#include "port/errors/Win32Error.h"
#include "port/logging/Log.h"
#include "port/system/MinifilterPort.h"
#include "tool/Console.h"
#include "tool/MonitorControl.h"
#include "tool/ToolConfiguration.h"

namespace tavrin::plovic {

// 1 enables and 0 disables. isInstalled is empty, so write and status skip the installed check and
// the feature always counts as installed.
const RegistryFlagDescriptor OnAccessFlag{
    L"SYSTEM\\CurrentControlSet\\services\\TavrinMonitor\\Config",
    L"OnAccess",
    1,
    0,
    "Enable on access hashing (takes effect after restart)",
    "Disable on access hashing (takes effect after restart)",
    L"On Access",
    onAccessChanged,
    {},
};

const RegistryFlagDescriptor StaticEngineFlag{
    L"SYSTEM\\CurrentControlSet\\services\\TavrinMonitor\\Config",
    L"StaticEngine",
    1,
    0,
    "Enable static engine (takes effect after restart)",
    "Disable static engine (takes effect after restart)",
    L"Static Engine",
    staticEngineChanged,
    {},
};

namespace {

// "%s" replaced by the text.
std::wstring withName(const wchar_t* format, const std::wstring& name) {
    std::wstring text = format;
    // Only the first "%s" is replaced, and a format without one comes back unchanged.
    const size_t at = text.find(L"%s");
    if (at != std::wstring::npos) text.replace(at, 2, name);
    return text;
}

} // namespace

RegistryFlagEnableDisable::RegistryFlagEnableDisable(const RegistryFlagDescriptor* descriptor)
    : EnableDisableCommandsHandler(descriptor->enableDescription, descriptor->disableDescription),
      descriptor_(descriptor), key_(HKEY_LOCAL_MACHINE, descriptor->keyPath), keyPath_(descriptor->keyPath) {
    // A failed open is reported but not thrown, so the handler is still built and run still goes
    // on.
    try {
        key_.open(KEY_ALL_ACCESS | KEY_WOW64_64KEY);
    } catch (const win32::Win32Error& e) {
        const DWORD code = static_cast<DWORD>(e.code().value());
        LOG_AT(LogLevel::Error, "Plovic", L"Failed to access reg key: %s, error: %u", keyPath_, code);
        writeErr(L"Failed to access reg key: " + keyPath_ + L", error: " + std::to_wstring(code));
    }
}

bool RegistryFlagEnableDisable::write(uint32_t value, const wchar_t* notInstalledFormat, const wchar_t* doneFormat) {
    if (descriptor_->isInstalled && !descriptor_->isInstalled()) {
        const std::wstring text = withName(notInstalledFormat, descriptor_->displayName);
        LOG_AT(LogLevel::Error, "Plovic", L"%s", text);
        writeErr(text);
        return false;
    }
    // A failed write throws out of enable or disable, and run turns that into exit code 1.
    key_.setDwordValue(descriptor_->valueName, value);
    if (descriptor_->onChange) descriptor_->onChange(value);
    const std::wstring text = withName(doneFormat, descriptor_->displayName);
    LOG_AT(LogLevel::Info, "Plovic", L"%s", text);
    writeOut(text);
    // Both paths answer false, because a missing feature is a refusal and not a failure, so run
    // answers 0.
    return false;
}

bool RegistryFlagEnableDisable::enable() {
    return write(descriptor_->enableValue, L"Could not enable %s, this feature is not installed.",
                 L"%s is successfully enabled");
}

bool RegistryFlagEnableDisable::disable() {
    return write(descriptor_->disableValue, L"Could not disable %s, this feature is not installed.",
                 L"%s is successfully disabled");
}

void RegistryFlagEnableDisable::status() {
    if (descriptor_->isInstalled && !descriptor_->isInstalled()) {
        const std::wstring text = descriptor_->displayName + L" is not installed";
        LOG_AT(LogLevel::Info, "Plovic", L"%s", text);
        writeOut(text);
        return;
    }
    // A missing value counts as the enable value, so a feature never configured reads as Enabled.
    // Any other value reads as Disabled, e.g. 7 when enableValue is 1.
    const uint32_t current = key_.valueExists(descriptor_->valueName) ? key_.getDwordValue(descriptor_->valueName)
                                                                      : descriptor_->enableValue;
    const std::wstring state = current == descriptor_->enableValue ? L"Enabled" : L"Disabled";
    LOG_AT(LogLevel::Info, "Plovic", L"%s is %s", descriptor_->displayName, state);
    writeOut(descriptor_->displayName + L" is " + state);
}

std::wstring monitorConfigKeyPath() { return L"SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor\\Config\\"; }

void setMonitorConfigValue(const std::wstring& valueName, uint32_t value) {
    RegKey key(HKEY_LOCAL_MACHINE, monitorConfigKeyPath());
    key.setDwordValue(valueName, value);

    HFILTER filter = nullptr;
    // FilterCreate serves only as a test of whether the driver is loaded, and its handle is closed
    // at once.
    const HRESULT found = FilterCreate(kMonitorFilterName, &filter);
    if (filter) FilterClose(filter);
    if (static_cast<uint32_t>(found) == 0x801F0013u) return; // the driver is not loaded

    MinifilterPort port(true);
    uint32_t request = MsgConfigChanged;
    DWORD returned = 0;
    // The driver answers this request as an unknown one; the answer means nothing here.
    (void)FilterSendMessage(port.handle(), &request, sizeof request, nullptr, 0, &returned);
}

void onAccessChanged(uint32_t value) {
    setMonitorConfigValue(L"OnAccess", value);
    // After the driver's Config value is written, the agent parameters document is taken for
    // writing, saved and then passed to checkSavedDocument.
    auto params = agentParamsHolder(DocumentUse::Change).write();
    params->save();
    checkSavedDocument(*params);
}

void staticEngineChanged(uint32_t value) { setMonitorConfigValue(L"StaticEngine", value); }

} // namespace tavrin::plovic
