// Internal: keys that the registry shows beside the store's own, read-only, made from facts outside
// the store. One view exists: the machine's installed Debian packages as uninstall entries under
// \REGISTRY\MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall (PackageView.cpp).
//
// The Reg* functions consult it: a key that the store does not have is looked up here by its full
// name; enumerating a key lists the store's sub-keys and the view's together (a store key of the
// same name hides the view's); a view key refuses every change with ERROR_ACCESS_DENIED.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/RegistryStore.h"

namespace platform {

struct ViewKey {
    std::wstring fullName; // such as \REGISTRY\MACHINE\SOFTWARE\...\Uninstall\bash
    RegistryKeyData data;  // name, last-write time and values, as a store key's file holds them
    bool container = false; // the Uninstall key itself, shown when the store lacks it (sub-keys: the view's)
};

// What an open handle of the key keeps alive so that the view need not be read again while the
// handle is open (the package list, for the Uninstall key); null for other keys.
std::shared_ptr<const void> pinView(std::wstring_view fullName);

// The view's key of this full name (any case, separators as typed), or null.
std::shared_ptr<const ViewKey> viewKey(std::wstring_view fullName);

// Enumeration of a key with the view's sub-keys merged into the store's (a store key of the same
// name hides the view's), in Windows' order. `storeKey` is null for a view key.
DWORD mergedSubKeyAt(const RegistryKey* storeKey, std::wstring_view fullName, size_t index, RegistrySubKey& out);
DWORD mergedSubKeyCount(const RegistryKey* storeKey, std::wstring_view fullName, DWORD& count, DWORD* maxNameChars);

} // namespace platform
