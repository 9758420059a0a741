// Test equipment of the persistent documents: a small document and the configuration folder of a
// test machine root.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include <windows.h>

#include "port/documents/PersistentJson.h"

namespace testsupport {

// "C:\cfg\" as the configuration folder of the current machine root (the folder is created).
inline bool useConfigFolder(const std::string& driveC) {
    std::error_code error;
    // create_directories reports no error when the folder already exists, so repeated calls get
    // past this step.
    std::filesystem::create_directories(driveC + "/cfg", error);
    if (error) return false;
    HKEY key = nullptr;
    // When the key cannot be created or opened nothing is open, so returning here needs no
    // RegCloseKey.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor\\Config", 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const std::wstring value = L"C:\\cfg\\";
    // The size counts the terminator, (7 + 1) × sizeof(wchar_t) bytes, as REG_SZ data expects.
    LSTATUS rc = RegSetValueExW(key, L"ConfigsBaseDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    // The key is closed whatever the write returned, and rc alone decides the result.
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

class TestDoc : public tavrin::PersistentJson {
public:
    explicit TestDoc(bool scrambled = false, bool readOnly = false, std::wstring name = L"test.json")
        : PersistentJson(std::move(name), scrambled, readOnly) {
        // The three fields have no initialisers, so calling setDefaults here gives them values
        // before any load.
        setDefaults();
    }
    void toJson(web::json::value& out) const override { fields().toJson(*this, out); }
    void fromJson(const web::json::value& in) override { fields().fromJson(*this, in); }
    void setDefaults() override {
        alpha = false;
        count = 7;
        text = L"default";
    }

    bool alpha;
    uint32_t count;
    std::wstring text;

private:
    static const tavrin::FieldTable<TestDoc>& fields() {
        // Built on the first call and shared by every TestDoc. toJson and fromJson both go through
        // it, so a field left out of this table is neither saved nor loaded.
        static const tavrin::FieldTable<TestDoc> table("alpha, count, text",
                                                       {
                                                           tavrin::field(L"alpha", &TestDoc::alpha),
                                                           tavrin::field(L"count", &TestDoc::count),
                                                           tavrin::field(L"text", &TestDoc::text),
                                                       });
        return table;
    }
};

} // namespace testsupport
