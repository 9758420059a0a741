#include "platform/testsupport/RegistryFixture.h"

#include "shared/RegistryStore.h"
#include "win/errors.h"
#include "win/registry.h"
#include "host/text.h"

namespace testsupport {

namespace {
uint32_t setValue(const std::wstring& fullName, const std::wstring& valueName, DWORD type, const std::string& data) {
    std::shared_ptr<platform::RegistryKey> key;
    DWORD e = platform::createRegistryKey(fullName, key);
    if (e != ERROR_SUCCESS) return e;
    return key->setValue(valueName, type, data);
}
} // namespace

uint32_t registryCreateKey(const std::wstring& fullName) {
    std::shared_ptr<platform::RegistryKey> key;
    return platform::createRegistryKey(fullName, key);
}

uint32_t registrySetString(const std::wstring& fullName, const std::wstring& valueName, const std::wstring& text) {
    return setValue(fullName, valueName, REG_SZ, platform::wideToUtf16le(text + std::wstring(1, L'\0')));
}

uint32_t registrySetDword(const std::wstring& fullName, const std::wstring& valueName, uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return setValue(fullName, valueName, REG_DWORD, bytes);
}

uint64_t registryLastWrite(const std::wstring& fullName) {
    std::shared_ptr<platform::RegistryKey> key;
    if (platform::openRegistryKey(fullName, key) != ERROR_SUCCESS) return 0;
    platform::RegistryKeyData data;
    return key->read(data) == ERROR_SUCCESS ? data.lastWriteTime : 0;
}

} // namespace testsupport
