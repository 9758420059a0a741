/*
 * Sets up a test machine whose registry ConfigsBaseDir points at the Windows configuration folder,
 * and maps document names to the matching host paths under the TestRoot; writeDocument and
 * documentText go through PersistentJson's encoding, so tests write and read documents in their
 * stored form.
 */
#include "config/testsupport/ConfigRoot.h"

#include <filesystem>
#include <stdexcept>

#include "port/documents/PersistentJson.h"
#include "windows.h"

namespace testsupport {

ConfigRoot::ConfigRoot() {
    setMachineString(L"SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor\\Config", L"ConfigsBaseDir", kConfigFolder);
    // path("") is the folder itself, so this creates it.
    std::filesystem::create_directories(path(""));
}

std::string ConfigRoot::path(const std::string& fileName) const {
    // For example path("config.json") gives driveC() + "/ProgramData/Tavrin/Config/config.json".
    return root_.driveC() + "/ProgramData/Tavrin/Config/" + fileName;
}

std::string ConfigRoot::bytes(const std::string& fileName) const { return readFile(path(fileName)); }

bool ConfigRoot::exists(const std::string& fileName) const { return std::filesystem::exists(path(fileName)); }

void ConfigRoot::writeBytes(const std::string& fileName, const std::string& bytes) const {
    root_.writeFile("drive_c/ProgramData/Tavrin/Config/" + fileName, bytes);
}

void ConfigRoot::writeDocument(const std::string& fileName, const std::wstring& jsonText, bool scrambled) const {
    writeBytes(fileName, tavrin::PersistentJson::encodeDocument(jsonText, scrambled));
}

std::wstring ConfigRoot::documentText(const std::string& fileName) const {
    return tavrin::PersistentJson::decodeDocument(bytes(fileName));
}

void ConfigRoot::setMachineString(const std::wstring& key, const std::wstring& name, const std::wstring& value) {
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr) !=
        ERROR_SUCCESS)
        throw std::runtime_error("cannot create a machine registry key");
    // The byte count includes the terminating null, as REG_SZ data expects.
    const LSTATUS status = RegSetValueExW(handle, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    // The handle is closed before a failed set throws, so neither outcome leaks it.
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS) throw std::runtime_error("cannot set a machine registry value");
}

} // namespace testsupport
