// The registry store: a file-backed tree of keys under the machine root, shared by every process
// of the machine. Used by the Reg* functions of user mode, by the kernel side (ZwOpenKey over
// \REGISTRY\MACHINE\...) and by machine setup; it needs no windows.h.
//
// Layout: <root>/registry/MACHINE and <root>/registry/USER are the two hives. Every key is a
// folder whose name is the key's name folded to upper case (so names are case-insensitive); the
// folder's text file ".key" keeps the name as written (case-preserving), the last-write time and
// the values with their type and raw bytes. Writes replace ".key" atomically (write, fsync, rename)
// under an exclusive lock on the key's lock file (".lock", 0600, owned by the key folder's owner:
// no account that may only read the key can hold it), so concurrent writers in any number of
// processes never lose or tear a value and readers always see a whole file.
//
// Every function returns a Win32 error code (ERROR_SUCCESS on success): 2 for a missing key or
// value, 5 for a refused write, 1018 for a key deleted while open, 1015 for an unreadable file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win/basetypes.h"
#include "win/text.h" // upcaseName, iequals: the one rule for names without regard to case

namespace platform {

enum class RegistryHive { Machine, Users };

// One value: its name as stored, its type and its raw bytes (REG_SZ data is UTF-16LE).
struct RegistryValue {
    std::wstring name;
    DWORD type = 0;
    std::string data;
};

// What a key's file holds.
struct RegistryKeyData {
    std::wstring name;                 // the key's own name as created (the hive's name for a hive root)
    uint64_t lastWriteTime = 0;        // FILETIME: 100 ns units since 1601, UTC
    std::vector<RegistryValue> values; // in the order they were first set
};

// A sub-key as enumeration lists it.
struct RegistrySubKey {
    std::wstring name;
    uint64_t lastWriteTime = 0;
};

// An open key. It stays the same key while open: when it is deleted, every further call answers
// ERROR_KEY_DELETED, even when a key of the same name is created again. Thread-safe.
class RegistryKey {
public:
    ~RegistryKey();
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    RegistryHive hive() const { return hive_; }
    // The full name this key was opened by, such as \REGISTRY\MACHINE\SOFTWARE\Foo.
    const std::wstring& fullName() const { return fullName_; }
    // The key's Linux folder (diagnostics and tests).
    const std::string& folder() const { return folder_; }

    DWORD read(RegistryKeyData& out) const;
    DWORD queryValue(std::wstring_view name, RegistryValue& out) const;
    // Sub-keys in the order Windows enumerates them (by upper-cased name).
    DWORD subKeys(std::vector<RegistrySubKey>& out) const;
    DWORD subKeyCount(DWORD& count, DWORD* maxNameChars = nullptr) const;
    // ERROR_NO_MORE_ITEMS past the end.
    DWORD subKeyAt(size_t index, RegistrySubKey& out) const;

    DWORD setValue(std::wstring_view name, DWORD type, std::string_view data);
    DWORD deleteValue(std::wstring_view name);

    // Relative paths of one or more names separated by '\'; one trailing '\' is allowed, an empty
    // path names this key itself.
    DWORD openSubKey(std::wstring_view path, std::shared_ptr<RegistryKey>& out) const;
    DWORD createSubKey(std::wstring_view path, std::shared_ptr<RegistryKey>& out, bool* created = nullptr);
    // Deletes a sub-key that has no sub-keys of its own (ERROR_ACCESS_DENIED when it has some).
    DWORD deleteSubKey(std::wstring_view path);

    // Whether the calling process may change this key (administrators: everything; other users:
    // only their own tree under \REGISTRY\USER\<their SID>).
    bool writable() const;
    // Whether the key was deleted.
    bool deleted() const;

    // Internal: use openRegistryKey.
    RegistryKey(int dirFd, RegistryHive hive, std::wstring fullName, std::string folder);

private:
    DWORD startWalk(std::wstring_view path, std::vector<std::wstring_view>& names,
                    std::shared_ptr<RegistryKey>& start) const;
    DWORD listSubKeys(std::vector<std::pair<std::wstring, std::string>>& out) const;
    DWORD modify(const std::function<DWORD(RegistryKeyData&)>& change);
    DWORD openChild(std::wstring_view name, std::shared_ptr<RegistryKey>& out) const;
    DWORD createChild(std::wstring_view name, std::shared_ptr<RegistryKey>& out, bool* created);
    std::string hiveLockPath() const;

    int fd_;
    RegistryHive hive_;
    std::wstring fullName_;
    std::string folder_;
};

// The store's folder: <root>/registry.
std::string registryFolder();

// Opens a key by its full name: \REGISTRY\MACHINE[\...] or \REGISTRY\USER[\...], without regard to
// case. Creates the two hive folders when they are missing and the caller may.
DWORD openRegistryKey(std::wstring_view fullName, std::shared_ptr<RegistryKey>& out);
// Opens or creates a key with every missing key on its way.
DWORD createRegistryKey(std::wstring_view fullName, std::shared_ptr<RegistryKey>& out, bool* created = nullptr);

// The key name of the calling user under \REGISTRY\USER (what HKEY_CURRENT_USER names): the
// text form of the process token's user SID ("S-1-5-18" for root, SYSTEM).
std::wstring currentUserKeyName();

// The text form of a key file and back (exposed for tests). parseKeyFile returns false on a
// malformed file.
std::string formatKeyFile(const RegistryKeyData& data);
bool parseKeyFile(std::string_view text, RegistryKeyData& out);

} // namespace platform
