// The registry writes of tavrin::RegKey, which only the control tool has.
#include "port/registry/RegKey.h"

#include <cwchar>

#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"

namespace tavrin {

namespace {

// Turns a non-success status into a logged Win32Error carrying the status as its code, so each
// write below throws instead of returning an error.
[[noreturn]] void fail(LSTATUS status) {
    THROW_LOGGED_AT("RegKey", win32::Win32Error, static_cast<DWORD>(status), L"Win32 Error");
}

} // namespace

void RegKey::createKey() {
    // A key that is already open or created is kept, so a second call does nothing.
    if (handle_) return;
    HKEY created = nullptr;
    // KEY_WOW64_64KEY makes a 32-bit process reach the 64-bit registry view, the same one a 64-bit
    // process sees.
    const LSTATUS status = RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &created, nullptr);
    if (status != ERROR_SUCCESS) fail(status);
    handle_ = created;
}

void RegKey::deleteValue(const std::wstring& name) {
    open(KEY_SET_VALUE);
    const LSTATUS status = RegDeleteValueW(handle_, name.c_str());
    if (status != ERROR_SUCCESS) fail(status);
}

void RegKey::setValue(const std::wstring& name, const std::vector<uint8_t>& bytes) {
    open(KEY_SET_VALUE);
    const LSTATUS status = RegSetValueExW(handle_, name.c_str(), 0, REG_DWORD, bytes.empty() ? nullptr : bytes.data(),
                                          static_cast<DWORD>(bytes.size()));
    if (status != ERROR_SUCCESS) fail(status);
}

void RegKey::setDwordValue(const std::wstring& name, DWORD value) {
    // Bytes are laid out low byte first, the order REG_DWORD stores: 0x12345678 becomes 78 56 34
    // 12.
    setValue(name, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                    static_cast<uint8_t>(value >> 24)});
}

void RegKey::setStringValue(const std::wstring& name, const std::wstring& value) {
    open(KEY_SET_VALUE);
    const LSTATUS status =
        RegSetValueExW(handle_, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((std::wcslen(value.c_str()) + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) fail(status);
}

} // namespace tavrin
