/*
 * Wraps a registry key that is named by a root and a path and opened lazily: open and tryOpen fill
 * handle_ once, and the value readers that call open reuse that handle. getStringValue,
 * subKeyCount, subKey and lastWriteTime use handle_ as it stands, so the key must already be open.
 * Copies carry only root and path and start closed. Moves hand the handle over and null it in the
 * source, so one object alone closes it. Registry failures go through fail, which logs and throws
 * win32::Win32Error with the status code.
 */
#include "port/registry/RegKey.h"

#include <cstring>
#include <vector>

#include "port/errors/Throw.h"
#include "port/errors/UtilitiesBase.h"
#include "port/errors/Win32Error.h"
#include "port/strings/Strings.h"

namespace tavrin {

namespace {

// Shared exit for registry failures; [[noreturn]] lets callers write a one-line status check with
// no return path after it.
[[noreturn]] void fail(LSTATUS status) {
    THROW_LOGGED_AT("RegKey", win32::Win32Error, static_cast<DWORD>(status), L"Win32 Error");
}

// Types whose data is stored as wide text, so getStringValue can take the returned bytes directly
// as wchar_t characters.
bool isStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ || type == REG_LINK; }

} // namespace

RegKey::RegKey(HKEY root, std::wstring path) : root_(root), path_(std::move(path)) {}

RegKey::RegKey(const RegKey& other) : root_(other.root_), path_(other.path_) {}

// Closes this key's own handle before taking the other's root and path, so nothing leaks; the
// result is closed, like a copy-constructed key.
RegKey& RegKey::operator=(const RegKey& other) {
    if (this != &other) {
        close();
        root_ = other.root_;
        path_ = other.path_;
    }
    return *this;
}

RegKey::RegKey(RegKey&& other) noexcept : handle_(other.handle_), root_(other.root_), path_(std::move(other.path_)) {
    other.handle_ = nullptr;
}

// Releases the current handle first, then takes the other's handle and nulls it there, so the
// moved-from destructor finds nothing to close.
RegKey& RegKey::operator=(RegKey&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        root_ = other.root_;
        path_ = std::move(other.path_);
        other.handle_ = nullptr;
    }
    return *this;
}

RegKey::~RegKey() { close(); }

// handle_ is nulled before RegCloseKey is called, so this object never holds a handle that has
// been passed to close.
void RegKey::close() noexcept {
    if (!handle_) return;
    HKEY h = handle_;
    handle_ = nullptr;
    runGuarded(
        [h] {
            LSTATUS status = RegCloseKey(h);
            if (status != ERROR_SUCCESS) fail(status);
        },
        L"tavrin::RegKey::~RegKey");
}

void RegKey::open(REGSAM access) {
    // Turns the not-found case into a thrown ERROR_FILE_NOT_FOUND; other failures were already
    // thrown inside tryOpen.
    if (!tryOpen(access)) fail(ERROR_FILE_NOT_FOUND);
}

bool RegKey::tryOpen(REGSAM access) {
    // When the key is already open, the access asked for now is ignored, so a key opened for
    // querying is not reopened with wider rights here.
    if (handle_) return true;
    HKEY h = nullptr;
    LSTATUS status = RegOpenKeyExW(root_, path_.c_str(), 0, access, &h);
    // A missing key leaves handle_ null, so a later tryOpen tries the open again.
    if (status == ERROR_FILE_NOT_FOUND) return false;
    if (status != ERROR_SUCCESS) fail(status);
    handle_ = h;
    return true;
}

bool RegKey::valueExists(const std::wstring& name) {
    open(KEY_QUERY_VALUE);
    // With only the name passed, the call reports whether the value exists and reads neither its
    // type nor its data.
    LSTATUS status = RegQueryValueExW(handle_, name.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_FILE_NOT_FOUND) return false;
    if (status != ERROR_SUCCESS) fail(status);
    return true;
}

DWORD RegKey::getValueType(const std::wstring& name) {
    open(KEY_QUERY_VALUE);
    DWORD type = REG_NONE;
    LSTATUS status = RegQueryValueExW(handle_, name.c_str(), nullptr, &type, nullptr, nullptr);
    if (status != ERROR_SUCCESS) fail(status);
    return type;
}

DWORD RegKey::getDwordValue(const std::wstring& name) {
    DWORD value = 0;
    getDwordValue(name, value);
    return value;
}

void RegKey::getDwordValue(const std::wstring& name, DWORD& value) {
    open(KEY_QUERY_VALUE);
    // size tells the API that the buffer holds 4 bytes. A larger value fails with ERROR_MORE_DATA
    // and throws. A smaller one leaves the remaining bytes as they were, which the one-argument
    // overload starts at 0.
    DWORD size = sizeof value;
    LSTATUS status = RegQueryValueExW(handle_, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    if (status != ERROR_SUCCESS) fail(status);
}

std::wstring RegKey::getStringValue(const std::wstring& name) {
    DWORD size = 0;
    // This first call only measures: size receives the data length in bytes.
    LSTATUS status = RegQueryValueExW(handle_, name.c_str(), nullptr, nullptr, nullptr, &size);
    if (status != ERROR_SUCCESS) fail(status);
    // Text sizes count sizeof(wchar_t) bytes per character.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 10, L'\0');
    DWORD type = REG_NONE;
    // The buffer holds the measured characters plus 10 spare, so a value that grows a little
    // between the two queries still fits; 12 bytes become 6 + 10 = 16 characters, so 32 bytes are
    // offered.
    size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    status = RegQueryValueExW(handle_, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
    if (status != ERROR_SUCCESS) fail(status);
    std::wstring text;
    if (isStringType(type)) {
        // size now holds the bytes actually written, so 12 bytes become 6 characters, NULs
        // included.
        text.assign(buffer.data(), size / sizeof(wchar_t));
    } else {
        // Other types come as raw bytes: read them as the UTF-16 text they would be on Windows.
        text = fromUtf16le(buffer.data(), size);
    }
    // Only one trailing NUL is dropped; "a\0b\0\0" becomes "a\0b\0", so a multi-string list keeps
    // its separators.
    if (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

DWORD RegKey::subKeyCount() {
    DWORD count = 0;
    // Only the sub-key count is asked for; every other output is passed as null.
    LSTATUS status = RegQueryInfoKeyW(handle_, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) fail(status);
    return count;
}

RegKey RegKey::subKey(DWORD index) {
    // The name buffer holds MAX_PATH characters; a longer sub-key name fails with ERROR_MORE_DATA
    // and throws.
    wchar_t name[MAX_PATH] = {};
    DWORD chars = MAX_PATH;
    LSTATUS status = RegEnumKeyExW(handle_, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) fail(status);
    // The child's root is this key's handle, so this key must stay open while the child is opened
    // and used.
    return RegKey(handle_, std::wstring(name, chars));
}

FILETIME RegKey::lastWriteTime() {
    FILETIME time{};
    // Unlike the other queries, a failure here gives a zeroed FILETIME instead of a throw.
    if (RegQueryInfoKeyW(handle_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, &time) != ERROR_SUCCESS)
        return FILETIME{};
    return time;
}

} // namespace tavrin
