// Test equipment: a machine root whose configuration folder is C:\ProgramData\Tavrin\Config\ (the
// registry's ConfigsBaseDir, as the installer sets it), with helpers for the documents in it.
#pragma once

#include <string>

#include "platform/testsupport/TestRoot.h"

namespace testsupport {

class ConfigRoot {
public:
    ConfigRoot();

    static constexpr const wchar_t* kConfigFolder = L"C:\\ProgramData\\Tavrin\\Config\\";

    TestRoot& root() { return root_; }
    // The Linux path of a document in the configuration folder.
    std::string path(const std::string& fileName) const;
    std::string bytes(const std::string& fileName) const;
    bool exists(const std::string& fileName) const;
    void writeBytes(const std::string& fileName, const std::string& bytes) const;
    // A document file holding the JSON text, plain or scrambled.
    void writeDocument(const std::string& fileName, const std::wstring& jsonText, bool scrambled) const;
    // The JSON text of a document file.
    std::wstring documentText(const std::string& fileName) const;
    // Sets a REG_SZ value under HKEY_LOCAL_MACHINE (the key is created).
    static void setMachineString(const std::wstring& key, const std::wstring& name, const std::wstring& value);

private:
    TestRoot root_;
};

} // namespace testsupport
