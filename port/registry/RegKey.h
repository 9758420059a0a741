// A registry key named by a root and a path, opened on demand, with typed reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "windows.h"

namespace tavrin {

class RegKey {
public:
    // Stores root and path; nothing is opened. The root is a predefined key or the open handle of
    // a parent key (which must stay open while this key is used).
    RegKey(HKEY root, std::wstring path);
    // A copy takes root and path; it is not open (copies are made before keys are opened, and two
    // owners of one handle would close it twice).
    RegKey(const RegKey& other);
    RegKey& operator=(const RegKey& other);
    RegKey(RegKey&& other) noexcept;
    RegKey& operator=(RegKey&& other) noexcept;
    // Closes an open key; a failure is logged, never thrown.
    ~RegKey();

    // RegOpenKeyExW with the access (and view flag) asked for; nothing when already open, so the
    // first access stays. A failure leaves the key unopened and is log-then-thrown as
    // win32::Win32Error with the registry's code.
    void open(REGSAM access);
    // open, except that a key that does not exist (ERROR_FILE_NOT_FOUND) gives false and writes no
    // record: for keys whose absence is the normal case.
    bool tryOpen(REGSAM access);
    bool isOpen() const { return handle_ != nullptr; }
    HKEY handle() const { return handle_; }
    HKEY root() const { return root_; }
    const std::wstring& path() const { return path_; }

    // Opens for KEY_QUERY_VALUE; ERROR_FILE_NOT_FOUND gives false, other failures throw.
    bool valueExists(const std::wstring& name);
    // Opens for KEY_QUERY_VALUE; the value's registry type (REG_SZ, REG_DWORD, ...). Every failure
    // throws (2 absent).
    DWORD getValueType(const std::wstring& name);
    // Opens for KEY_QUERY_VALUE; the first 4 bytes of a value of at most 4 bytes, whatever its
    // type. Every failure throws (2 absent, 234 larger than 4 bytes).
    DWORD getDwordValue(const std::wstring& name);
    void getDwordValue(const std::wstring& name, DWORD& value);
    // On a key opened by the caller: the stored text without a terminating NUL (embedded NULs
    // stay); the type is not examined and nothing is expanded. Failures throw.
    std::wstring getStringValue(const std::wstring& name);
    // RegQueryInfoKeyW on the open key; failures throw.
    DWORD subKeyCount();
    // The index-th sub-key as a new unopened key whose root is this key's handle; failures throw
    // (ERROR_NO_MORE_ITEMS past the end).
    RegKey subKey(DWORD index);
    // The key's last-write time; zero when it cannot be read.
    FILETIME lastWriteTime();

    // Writes, in the control tool only (defined in tool/RegKeyWrites.cpp). Failures are log-then-
    // thrown as win32::Win32Error with the registry's code.
    // RegCreateKeyExW with KEY_ALL_ACCESS | KEY_WOW64_64KEY when the key is not open yet; the key
    // stays open. On failure the key stays unopened.
    void createKey();
    // Opens for KEY_SET_VALUE when not open. An absent value is a failure too.
    void deleteValue(const std::wstring& name);
    // REG_DWORD with the given bytes (no data pointer for an empty buffer).
    void setValue(const std::wstring& name, const std::vector<uint8_t>& bytes);
    void setDwordValue(const std::wstring& name, DWORD value);
    // REG_SZ with the text and its terminating NUL.
    void setStringValue(const std::wstring& name, const std::wstring& value);

private:
    void close() noexcept;

    HKEY handle_ = nullptr;
    HKEY root_;
    std::wstring path_;
};

} // namespace tavrin
