// The Reg* functions over the registry store: key handles (in the process's handle table) with their
// granted access, the predefined roots, and the wchar_t <-> UTF-16 conversion of string data. String
// data crosses these functions as wchar_t and every byte count counts sizeof(wchar_t) per character,
// so a caller's sizeof(buffer) or (wcslen(s) + 1) * sizeof(wchar_t) is exact; no call reads or writes
// more bytes than the caller's count.
#include <cstring>

#include "objects/KernelObject.h"
#include "registry/RegistryView.h"
#include "shared/RegistryStore.h"
#include "win/errors.h"
#include "win/registry.h"
#include "host/text.h"

namespace {

using platform::RegistryKey;

// An open key: a handle of the process's handle table, as on Windows.
class KeyObject : public platform::KernelObject {
public:
    KeyObject(std::shared_ptr<RegistryKey> key, std::shared_ptr<const platform::ViewKey> view)
        : key(std::move(key)), view(std::move(view)),
          pin(platform::pinView(this->view ? this->view->fullName : this->key->fullName())) {}
    platform::ObjectType type() const override { return platform::ObjectType::Key; }
    const std::shared_ptr<RegistryKey> key;
    const std::shared_ptr<const platform::ViewKey> view; // instead of key: a read-only key of a registry view
    const std::shared_ptr<const void> pin;                // what the view keeps while the handle is open
};

constexpr ACCESS_MASK kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC |
                                     WRITE_OWNER;

bool isStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ || type == REG_LINK; }

// The access a handle gets for a request: generic rights mapped, view flags dropped.
LSTATUS mapAccess(REGSAM desired, bool writable, ACCESS_MASK& out) {
    if ((desired & KEY_WOW64_RES) == KEY_WOW64_RES) return ERROR_INVALID_PARAMETER;
    ACCESS_MASK a = desired & ~(KEY_WOW64_RES | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL |
                                MAXIMUM_ALLOWED);
    if (desired & GENERIC_READ) a |= KEY_READ;
    if (desired & GENERIC_WRITE) a |= KEY_WRITE;
    if (desired & GENERIC_EXECUTE) a |= KEY_EXECUTE;
    if (desired & GENERIC_ALL) a |= KEY_ALL_ACCESS;
    if (desired & MAXIMUM_ALLOWED) a |= writable ? KEY_ALL_ACCESS : KEY_READ;
    if ((a & kWriteRights) && !writable) return ERROR_ACCESS_DENIED;
    out = a;
    return ERROR_SUCCESS;
}

bool isPredefined(HKEY key) {
    auto v = reinterpret_cast<uintptr_t>(key);
    return v >= reinterpret_cast<uintptr_t>(HKEY_CLASSES_ROOT) && v <= reinterpret_cast<uintptr_t>(HKEY_USERS);
}

// The key a handle names and the access it grants. A handle of a view key gives its view, and
// is refused (ERROR_ACCESS_DENIED) where the caller takes no view.
LSTATUS resolve(HKEY key, std::shared_ptr<RegistryKey>& out, ACCESS_MASK& access,
                std::shared_ptr<const platform::ViewKey>* view = nullptr) {
    if (isPredefined(key)) {
        access = KEY_ALL_ACCESS;
        if (key == HKEY_LOCAL_MACHINE) return static_cast<LSTATUS>(platform::openRegistryKey(L"\\REGISTRY\\MACHINE", out));
        if (key == HKEY_USERS) return static_cast<LSTATUS>(platform::openRegistryKey(L"\\REGISTRY\\USER", out));
        // The current user's tree and the classes exist on every Windows machine: made on first use.
        std::wstring name = key == HKEY_CURRENT_USER ? L"\\REGISTRY\\USER\\" + platform::currentUserKeyName()
                                                     : std::wstring(L"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes");
        DWORD e = platform::openRegistryKey(name, out);
        if (e == ERROR_FILE_NOT_FOUND) e = platform::createRegistryKey(name, out);
        return static_cast<LSTATUS>(e);
    }
    DWORD error = 0;
    auto open = platform::referenceHandleAs<KeyObject>(key, platform::ObjectType::Key, 0, &error);
    if (!open) return static_cast<LSTATUS>(error);
    if (open->view && !view) return ERROR_ACCESS_DENIED;
    out = open->key;
    access = platform::handleAccess(key);
    if (view) *view = open->view;
    return ERROR_SUCCESS;
}

// The key behind a handle when the handle grants `required`.
LSTATUS reference(HKEY key, ACCESS_MASK required, std::shared_ptr<RegistryKey>& out,
                  std::shared_ptr<const platform::ViewKey>* view = nullptr) {
    ACCESS_MASK access = 0;
    LSTATUS e = resolve(key, out, access, view);
    if (e != ERROR_SUCCESS) return e;
    if ((access & required) != required) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

HKEY insert(std::shared_ptr<RegistryKey> key, ACCESS_MASK access,
            std::shared_ptr<const platform::ViewKey> view = nullptr) {
    auto open = std::make_shared<KeyObject>(std::move(key), std::move(view));
    return reinterpret_cast<HKEY>(platform::insertHandle(std::move(open), access));
}

// Opens a view key for a caller: read access only (a write right asked for is refused).
LSTATUS openView(const std::shared_ptr<const platform::ViewKey>& view, REGSAM desired, PHKEY result) {
    ACCESS_MASK access = 0;
    LSTATUS e = mapAccess(desired, false, access);
    if (e != ERROR_SUCCESS) return e;
    *result = insert(nullptr, access, view);
    return ERROR_SUCCESS;
}

// The full name of a sub-key path under a key (a view matches names in any spelling).
std::wstring childName(const std::wstring& parent, const std::wstring& path) {
    return path.empty() ? parent : parent + L"\\" + path;
}

// Data as the caller sees it: string types as wchar_t (the store keeps UTF-16LE), others raw.
std::string apiData(const platform::RegistryValue& v) {
    if (!isStringType(v.type)) return v.data;
    std::wstring w = platform::utf16leToWide(v.data.data(), v.data.size());
    return std::string(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(wchar_t));
}
DWORD apiSize(const platform::RegistryValue& v) { return static_cast<DWORD>(apiData(v).size()); }

// Copies a value's data into the caller's buffer (Windows' rules for data and size pointers).
LSTATUS copyData(const platform::RegistryValue& v, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    if (type) *type = v.type;
    if (!dataSize) return ERROR_SUCCESS;
    const std::string bytes = apiData(v);
    const auto need = static_cast<DWORD>(bytes.size());
    if (!data) {
        *dataSize = need;
        return ERROR_SUCCESS;
    }
    if (*dataSize < need) {
        *dataSize = need;
        return ERROR_MORE_DATA;
    }
    std::memcpy(data, bytes.data(), need);
    *dataSize = need;
    return ERROR_SUCCESS;
}

// The key behind a handle that grants `required`, with its file read (a view key's data).
LSTATUS readKey(HKEY key, ACCESS_MASK required, std::shared_ptr<RegistryKey>& k, platform::RegistryKeyData& data,
                std::shared_ptr<const platform::ViewKey>* view = nullptr) {
    std::shared_ptr<const platform::ViewKey> v;
    LSTATUS e = reference(key, required, k, &v);
    if (e != ERROR_SUCCESS) return e;
    if (view) *view = v;
    if (v) {
        data = v->data;
        return ERROR_SUCCESS;
    }
    return static_cast<LSTATUS>(k->read(data));
}

void toFiletime(uint64_t v, FILETIME* ft) {
    ft->dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
    ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

std::wstring text(const wchar_t* s) { return s ? std::wstring(s) : std::wstring(); }

} // namespace

LSTATUS RegOpenKeyExW(HKEY key, const wchar_t* subKey, DWORD options, REGSAM desired, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::shared_ptr<RegistryKey> parent, k;
    std::shared_ptr<const platform::ViewKey> parentView;
    ACCESS_MASK parentAccess = 0;
    LSTATUS e = resolve(key, parent, parentAccess, &parentView);
    if (e != ERROR_SUCCESS) return e;
    if (parentView) {
        auto view = platform::viewKey(childName(parentView->fullName, text(subKey)));
        return view ? openView(view, desired, result) : ERROR_FILE_NOT_FOUND;
    }
    e = static_cast<LSTATUS>(parent->openSubKey(text(subKey), k));
    if (e == ERROR_FILE_NOT_FOUND) {
        if (auto view = platform::viewKey(childName(parent->fullName(), text(subKey)))) return openView(view, desired, result);
    }
    if (e != ERROR_SUCCESS) return e;
    ACCESS_MASK access = 0;
    e = mapAccess(desired, k->writable(), access);
    if (e != ERROR_SUCCESS) return e;
    *result = insert(std::move(k), access);
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY key, const wchar_t* subKey, DWORD, wchar_t*, DWORD options, REGSAM desired,
                        const SECURITY_ATTRIBUTES*, PHKEY result, LPDWORD disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (options & REG_OPTION_CREATE_LINK) return ERROR_INVALID_PARAMETER; // symbolic keys are not kept
    std::shared_ptr<RegistryKey> parent, k;
    std::shared_ptr<const platform::ViewKey> parentView;
    ACCESS_MASK parentAccess = 0;
    LSTATUS e = resolve(key, parent, parentAccess, &parentView);
    if (e != ERROR_SUCCESS) return e;
    // An existing key of a view opens as any existing key does; under a view's package key nothing
    // is made. The Uninstall key that a view shows for a store without it is made in the store.
    std::wstring wanted = childName(parentView ? parentView->fullName : parent->fullName(), text(subKey));
    std::shared_ptr<const platform::ViewKey> existing;
    if (parentView) {
        existing = platform::viewKey(wanted);
        if (!existing && !parentView->container) return ERROR_ACCESS_DENIED;
    } else if (parent->openSubKey(text(subKey), k) == ERROR_FILE_NOT_FOUND) {
        existing = platform::viewKey(wanted);
    }
    if (existing && !existing->container) {
        e = openView(existing, desired, result);
        if (e == ERROR_SUCCESS && disposition) *disposition = REG_OPENED_EXISTING_KEY;
        return e;
    }
    k.reset();
    bool created = false;
    e = static_cast<LSTATUS>(parentView ? platform::createRegistryKey(wanted, k, &created)
                                        : parent->createSubKey(text(subKey), k, &created));
    if (e != ERROR_SUCCESS) return e;
    ACCESS_MASK access = 0;
    e = mapAccess(desired, k->writable(), access);
    if (e != ERROR_SUCCESS) return e;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = insert(std::move(k), access);
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    if (isPredefined(key)) return ERROR_SUCCESS;
    DWORD error = 0;
    return platform::closeHandle(key, platform::ObjectType::Key, &error) ? ERROR_SUCCESS : static_cast<LSTATUS>(error);
}

LSTATUS RegQueryValueExW(HKEY key, const wchar_t* valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) {
    if (reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<RegistryKey> k;
    std::shared_ptr<const platform::ViewKey> view;
    LSTATUS e = reference(key, KEY_QUERY_VALUE, k, &view);
    if (e != ERROR_SUCCESS) return e;
    if (view) {
        for (auto& v : view->data.values)
            if (platform::iequals(v.name, text(valueName))) return copyData(v, type, data, dataSize);
        return ERROR_FILE_NOT_FOUND;
    }
    platform::RegistryValue v;
    e = static_cast<LSTATUS>(k->queryValue(text(valueName), v));
    if (e != ERROR_SUCCESS) return e;
    return copyData(v, type, data, dataSize);
}

LSTATUS RegSetValueExW(HKEY key, const wchar_t* valueName, DWORD, DWORD type, const BYTE* data, DWORD dataSize) {
    if (!data && dataSize) return ERROR_NOACCESS;
    std::shared_ptr<RegistryKey> k;
    LSTATUS e = reference(key, KEY_SET_VALUE, k);
    if (e != ERROR_SUCCESS) return e;
    std::string bytes;
    if (isStringType(type)) {
        // Whole wchar_t characters within the caller's count; a partial one at the end is dropped.
        std::wstring w(dataSize / sizeof(wchar_t), L'\0');
        if (!w.empty()) std::memcpy(w.data(), data, w.size() * sizeof(wchar_t));
        bytes = platform::wideToUtf16le(w);
    } else if (dataSize) {
        bytes.assign(reinterpret_cast<const char*>(data), dataSize);
    }
    return static_cast<LSTATUS>(k->setValue(text(valueName), type, bytes));
}

LSTATUS RegDeleteValueW(HKEY key, const wchar_t* valueName) {
    std::shared_ptr<RegistryKey> k;
    LSTATUS e = reference(key, KEY_SET_VALUE, k);
    if (e != ERROR_SUCCESS) return e;
    return static_cast<LSTATUS>(k->deleteValue(text(valueName)));
}

LSTATUS RegDeleteKeyW(HKEY key, const wchar_t* subKey) { return RegDeleteKeyExW(key, subKey, 0, 0); }

LSTATUS RegDeleteKeyExW(HKEY key, const wchar_t* subKey, REGSAM desired, DWORD) {
    if (!subKey || !*subKey) return ERROR_INVALID_PARAMETER;
    if ((desired & KEY_WOW64_RES) == KEY_WOW64_RES) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<RegistryKey> k;
    std::shared_ptr<const platform::ViewKey> view;
    ACCESS_MASK access = 0;
    LSTATUS e = resolve(key, k, access, &view);
    if (e != ERROR_SUCCESS) return e;
    if (view) return ERROR_ACCESS_DENIED;
    e = static_cast<LSTATUS>(k->deleteSubKey(subKey));
    // A view's key is read-only.
    if (e == ERROR_FILE_NOT_FOUND && platform::viewKey(childName(k->fullName(), subKey))) return ERROR_ACCESS_DENIED;
    return e;
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, LPDWORD nameChars, LPDWORD reserved, wchar_t* keyClass,
                      LPDWORD classChars, PFILETIME lastWriteTime) {
    if (!name || !nameChars || reserved) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<RegistryKey> k;
    std::shared_ptr<const platform::ViewKey> view;
    LSTATUS e = reference(key, KEY_ENUMERATE_SUB_KEYS, k, &view);
    if (e != ERROR_SUCCESS) return e;
    platform::RegistrySubKey sub;
    if (view && !view->container) return ERROR_NO_MORE_ITEMS;
    e = static_cast<LSTATUS>(platform::mergedSubKeyAt(k.get(), view ? view->fullName : k->fullName(), index, sub));
    if (e != ERROR_SUCCESS) return e;
    if (*nameChars <= sub.name.size()) return ERROR_MORE_DATA;
    std::wmemcpy(name, sub.name.c_str(), sub.name.size() + 1);
    *nameChars = static_cast<DWORD>(sub.name.size());
    if (keyClass && classChars && *classChars) keyClass[0] = L'\0';
    if (classChars) *classChars = 0;
    if (lastWriteTime) toFiletime(sub.lastWriteTime, lastWriteTime);
    return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, wchar_t* valueName, LPDWORD valueNameChars, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    if (!valueName || !valueNameChars || reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<RegistryKey> k;
    platform::RegistryKeyData d;
    LSTATUS e = readKey(key, KEY_QUERY_VALUE, k, d, nullptr);
    if (e != ERROR_SUCCESS) return e;
    if (index >= d.values.size()) return ERROR_NO_MORE_ITEMS;
    const auto& v = d.values[index];
    if (*valueNameChars <= v.name.size()) return ERROR_MORE_DATA;
    std::wmemcpy(valueName, v.name.c_str(), v.name.size() + 1);
    *valueNameChars = static_cast<DWORD>(v.name.size());
    return copyData(v, type, data, dataSize);
}

LSTATUS RegQueryInfoKeyW(HKEY key, wchar_t* keyClass, LPDWORD classChars, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyChars, LPDWORD maxClassChars, LPDWORD values, LPDWORD maxValueNameChars,
                         LPDWORD maxValueBytes, LPDWORD securityDescriptorBytes, PFILETIME lastWriteTime) {
    if (reserved || (keyClass && !classChars)) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<RegistryKey> k;
    std::shared_ptr<const platform::ViewKey> view;
    platform::RegistryKeyData d;
    LSTATUS e = readKey(key, KEY_QUERY_VALUE, k, d, &view);
    if (e != ERROR_SUCCESS) return e;
    DWORD count = 0, maxName = 0;
    if ((subKeys || maxSubKeyChars) && (!view || view->container)) {
        e = static_cast<LSTATUS>(platform::mergedSubKeyCount(k.get(), view ? view->fullName : k->fullName(), count, &maxName));
        if (e != ERROR_SUCCESS) return e;
    }
    if (subKeys) *subKeys = count;
    if (maxSubKeyChars) *maxSubKeyChars = maxName;
    if (keyClass && *classChars) keyClass[0] = L'\0';
    if (classChars) *classChars = 0;
    if (maxClassChars) *maxClassChars = 0;
    if (values) *values = static_cast<DWORD>(d.values.size());
    DWORD maxVName = 0, maxVBytes = 0;
    for (auto& v : d.values) {
        maxVName = std::max<DWORD>(maxVName, static_cast<DWORD>(v.name.size()));
        maxVBytes = std::max<DWORD>(maxVBytes, apiSize(v));
    }
    if (maxValueNameChars) *maxValueNameChars = maxVName;
    if (maxValueBytes) *maxValueBytes = maxVBytes;
    if (securityDescriptorBytes) *securityDescriptorBytes = 0;
    if (lastWriteTime) toFiletime(d.lastWriteTime, lastWriteTime);
    return ERROR_SUCCESS;
}
