/*
 * Holds a SID as a copy of its bytes, so equality is a byte comparison and no system-allocated
 * buffer outlives the factory that made it. Each factory copies the SID the system produced and
 * frees any buffer the system allocated. Errors carry an HRESULT and show it as eight hex digits.
 */
#include "port/security/Sid.h"

#include <cstdio>
#include <cstring>

namespace tavrin {

namespace {
std::string hrText(HRESULT hr) {
    char buf[64];
    // E_INVALIDARG, for instance, gives "Security error 0x80070057".
    std::snprintf(buf, sizeof buf, "Security error 0x%08X", static_cast<unsigned>(hr));
    return buf;
}
} // namespace

SecurityError::SecurityError(HRESULT hr) : std::runtime_error(hrText(hr)), hr_(hr) {}

Sid::Sid(const void* sid) {
    if (!sid || !IsValidSid(const_cast<void*>(sid))) throw SecurityError(E_INVALIDARG);
    const auto* p = static_cast<const uint8_t*>(sid);
    // GetLengthSid derives the size from the SID's own sub-authority count, so exactly that many
    // bytes are copied.
    bytes_.assign(p, p + GetLengthSid(const_cast<void*>(sid)));
}

Sid Sid::wellKnown(WELL_KNOWN_SID_TYPE type) {
    BYTE buf[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buf;
    if (!CreateWellKnownSid(type, nullptr, buf, &size)) throw SecurityError(HRESULT_FROM_WIN32(GetLastError()));
    return Sid(buf);
}

Sid Sid::fromString(const std::wstring& text) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(text.c_str(), &sid)) throw SecurityError(HRESULT_FROM_WIN32(GetLastError()));
    // The bytes are copied before LocalFree releases the buffer the system allocated.
    Sid out(sid);
    LocalFree(sid);
    return out;
}

Sid Sid::fromAccountName(const std::wstring& accountName) {
    BYTE buf[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof buf;
    wchar_t domain[256];
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    if (!LookupAccountNameW(nullptr, accountName.c_str(), buf, &sidSize, domain, &domainSize, &use)) {
        DWORD error = GetLastError();
        // A failure that sets no last error is reported as ERROR_NONE_MAPPED instead of a success
        // code.
        throw SecurityError(HRESULT_FROM_WIN32(error ? error : ERROR_NONE_MAPPED));
    }
    return Sid(buf);
}

std::wstring Sid::toString() const {
    wchar_t* text = nullptr;
    // An invalid SID or a failed conversion gives an empty string, not a throw.
    if (!isValid() || !ConvertSidToStringSidW(psid(), &text)) return {};
    std::wstring s = text;
    LocalFree(text);
    return s;
}

} // namespace tavrin
