// The registry store's key files: the text file ".key" of a key folder (its name, last-write time
// and values), which every process of the machine reads and which a person may edit. An input is
// the file's text.
//
// Checks: a file that parses is written again by the store so that it parses to the same key
// (name, last-write time, every value's name, type and bytes, in order), and writing that gives
// the same text again. The file then stands as the driver's Config key, and every value is read the
// ways the programs read it: RegQueryValueExW and RegEnumValueW with their size rules (no buffer:
// the size; a buffer one byte short: ERROR_MORE_DATA and the size; the exact size: the data),
// RegQueryInfoKeyW's largest sizes, the typed reads of RegKey and the configuration folder.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "port/documents/PersistentJson.h"
#include "port/errors/Win32Error.h"
#include "port/registry/RegKey.h"
#include "shared/RegistryStore.h"
#include "support/FuzzCheck.h"
#include "support/FuzzMachine.h"
#include "windows.h"

namespace {

constexpr const wchar_t* kConfigKey = L"SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor\\Config";

bool sameKey(const platform::RegistryKeyData& a, const platform::RegistryKeyData& b) {
    if (a.name != b.name || a.lastWriteTime != b.lastWriteTime || a.values.size() != b.values.size()) return false;
    for (size_t i = 0; i < a.values.size(); ++i)
        if (a.values[i].name != b.values[i].name || a.values[i].type != b.values[i].type ||
            a.values[i].data != b.values[i].data)
            return false;
    return true;
}

std::string& keyFile() {
    static std::string path;
    return path;
}

// Reads one value with every buffer size rule; returns its size in bytes.
DWORD readValue(HKEY key, const std::wstring& name, DWORD expectedType) {
    DWORD type = 0xFFFFFFFF, size = 0;
    FUZZ_CHECK(RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS);
    FUZZ_CHECK(type == expectedType);
    // Exactly sized allocations, so that the address sanitizer sees a write past them.
    std::vector<BYTE> exact(size);
    DWORD got = size;
    FUZZ_CHECK(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, size ? exact.data() : nullptr, &got) ==
               ERROR_SUCCESS);
    FUZZ_CHECK(got == size);
    if (size > 0) {
        std::vector<BYTE> shortBuffer(size - 1);
        BYTE none = 0;
        got = size - 1;
        FUZZ_CHECK(RegQueryValueExW(key, name.c_str(), nullptr, nullptr,
                                    shortBuffer.empty() ? &none : shortBuffer.data(), &got) == ERROR_MORE_DATA);
        FUZZ_CHECK(got == size);
    }
    return size;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::prepareMachine();
    std::shared_ptr<platform::RegistryKey> key;
    FUZZ_CHECK(platform::openRegistryKey(std::wstring(L"\\REGISTRY\\MACHINE\\") + kConfigKey, key) == ERROR_SUCCESS);
    keyFile() = key->folder() + "/.key";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    platform::RegistryKeyData parsed;
    if (!platform::parseKeyFile(text, parsed)) return 0;
    const std::string written = platform::formatKeyFile(parsed);
    platform::RegistryKeyData again;
    FUZZ_CHECK(platform::parseKeyFile(written, again));
    FUZZ_CHECK(sameKey(parsed, again));
    FUZZ_CHECK(platform::formatKeyFile(again) == written);

    {
        std::ofstream out(keyFile(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        FUZZ_CHECK(out.flush());
    }
    HKEY key = nullptr;
    FUZZ_CHECK(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_READ, &key) == ERROR_SUCCESS);
    DWORD values = 0, maxName = 0, maxBytes = 0;
    FUZZ_CHECK(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, &maxName,
                                &maxBytes, nullptr, nullptr) == ERROR_SUCCESS);
    FUZZ_CHECK(values == parsed.values.size());
    for (DWORD i = 0; i < values; ++i) {
        const platform::RegistryValue& v = parsed.values[i];
        FUZZ_CHECK(v.name.size() <= maxName);
        // A value name with a NUL in it cannot be asked for by name.
        if (v.name.find(L'\0') == std::wstring::npos) FUZZ_CHECK(readValue(key, v.name, v.type) <= maxBytes);

        std::vector<wchar_t> name(v.name.size() + 1);
        DWORD nameChars = static_cast<DWORD>(name.size()), type = 0, bytes = 0;
        FUZZ_CHECK(RegEnumValueW(key, i, name.data(), &nameChars, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS);
        FUZZ_CHECK(nameChars == v.name.size() && std::wstring(name.data(), nameChars) == v.name && type == v.type);
        FUZZ_CHECK(bytes <= maxBytes);
        nameChars = static_cast<DWORD>(v.name.size());
        FUZZ_CHECK(RegEnumValueW(key, i, name.data(), &nameChars, nullptr, nullptr, nullptr, nullptr) == ERROR_MORE_DATA);
    }
    RegCloseKey(key);

    tavrin::RegKey reader(HKEY_LOCAL_MACHINE, kConfigKey);
    reader.open(KEY_READ);
    for (const platform::RegistryValue& v : parsed.values) {
        if (v.name.find(L'\0') != std::wstring::npos) continue;
        try {
            reader.getStringValue(v.name);
        } catch (const win32::Win32Error&) {
        }
        try {
            reader.getDwordValue(v.name);
        } catch (const win32::Win32Error&) {
        }
    }
    try {
        const std::wstring folder = tavrin::PersistentJson::readConfigsBaseDir();
        FUZZ_CHECK(folder.size() <= MAX_PATH && folder.find(L'\0') == std::wstring::npos);
    } catch (const win32::Win32Error&) {
    }
    return 0;
}
