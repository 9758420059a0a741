// WinHttpGetDefaultProxyConfiguration over the registry value that holds the machine's WinHTTP
// proxy setting, and the GlobalAlloc memory it hands out.
#include "win/winhttp.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "windows.h"

namespace {

constexpr const wchar_t* kConnectionsKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr const wchar_t* kSettingsValue = L"WinHttpSettings";
// The flag of the setting's third field that says a proxy is named.
constexpr DWORD kProxyTypeProxy = 0x2;

// The setting's bytes; empty when the value is absent. False when it cannot be read.
bool readSetting(std::vector<BYTE>& bytes) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kConnectionsKey, 0, KEY_QUERY_VALUE, &key);
    if (status == ERROR_FILE_NOT_FOUND) return true;
    if (status != ERROR_SUCCESS) {
        SetLastError(status);
        return false;
    }
    DWORD type = 0, size = 0;
    status = RegQueryValueExW(key, kSettingsValue, nullptr, &type, nullptr, &size);
    if (status == ERROR_SUCCESS) {
        bytes.resize(size);
        status = RegQueryValueExW(key, kSettingsValue, nullptr, &type, bytes.data(), &size);
        bytes.resize(size);
        if (status == ERROR_SUCCESS && type != REG_BINARY) status = ERROR_INVALID_DATA;
    }
    RegCloseKey(key);
    if (status == ERROR_FILE_NOT_FOUND) {
        bytes.clear();
        return true;
    }
    if (status != ERROR_SUCCESS) {
        SetLastError(status);
        return false;
    }
    return true;
}

// Reads the little-endian DWORD at offset; false past the end.
bool readDword(const std::vector<BYTE>& bytes, size_t& offset, DWORD& value) {
    if (bytes.size() < 4 || offset > bytes.size() - 4) return false;
    value = DWORD(bytes[offset]) | DWORD(bytes[offset + 1]) << 8 | DWORD(bytes[offset + 2]) << 16 |
            DWORD(bytes[offset + 3]) << 24;
    offset += 4;
    return true;
}

// A counted 8-bit text; false when it runs past the end.
bool readText(const std::vector<BYTE>& bytes, size_t& offset, std::string& text) {
    DWORD length = 0;
    if (!readDword(bytes, offset, length)) return false;
    if (length > bytes.size() - offset) return false;
    text.assign(reinterpret_cast<const char*>(bytes.data() + offset), length);
    offset += length;
    // Some writers count a terminating NUL.
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return true;
}

// A GlobalAlloc'ed wide copy of the text (each byte one character: the setting is ASCII); null for
// an empty text.
wchar_t* globalText(const std::string& text) {
    if (text.empty()) return nullptr;
    auto* copy = static_cast<wchar_t*>(GlobalAlloc(GPTR, (text.size() + 1) * sizeof(wchar_t)));
    if (!copy) return nullptr;
    for (size_t i = 0; i < text.size(); ++i) copy[i] = static_cast<unsigned char>(text[i]);
    return copy;
}

} // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    void* p = (flags & GMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
    if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

HGLOBAL GlobalFree(HGLOBAL mem) {
    std::free(mem);
    return nullptr;
}

BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* proxyInfo) {
    if (!proxyInfo) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<BYTE> bytes;
    if (!readSetting(bytes)) return FALSE;

    DWORD accessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    std::string proxy, bypass;
    if (!bytes.empty()) {
        // Layout: structure version, change counter, flags, then the counted proxy list and the
        // counted bypass list (the latter may be missing).
        size_t offset = 0;
        DWORD version = 0, counter = 0, flags = 0;
        if (!readDword(bytes, offset, version) || !readDword(bytes, offset, counter) ||
            !readDword(bytes, offset, flags) || !readText(bytes, offset, proxy) ||
            (offset < bytes.size() && !readText(bytes, offset, bypass))) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        if ((flags & kProxyTypeProxy) && !proxy.empty()) accessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    }

    WINHTTP_PROXY_INFO info{accessType, nullptr, nullptr};
    if (accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        info.lpszProxy = globalText(proxy);
        if (!info.lpszProxy) return FALSE;
        if (!bypass.empty()) {
            info.lpszProxyBypass = globalText(bypass);
            if (!info.lpszProxyBypass) {
                GlobalFree(info.lpszProxy);
                return FALSE;
            }
        }
    }
    *proxyInfo = info;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
