// SIDs: validation, comparison, text form, well-known and service SIDs.
#include <cstring>
#include <string>

#include "security/SecurityInternal.h"
#include "win/errors.h"
#include "host/machine.h"
#include "host/text.h"
#include "shared/Hex.h"

namespace platform {

namespace {

const SID* asSid(const void* p) { return static_cast<const SID*>(p); }

uint64_t authorityOf(const void* sid) {
    uint64_t a = 0;
    for (int i = 0; i < 6; ++i) a = (a << 8) | asSid(sid)->IdentifierAuthority.Value[i];
    return a;
}

DWORD subAuthority(const void* sid, size_t i) {
    DWORD v;
    std::memcpy(&v, static_cast<const uint8_t*>(sid) + 8 + 4 * i, 4);
    return v;
}

} // namespace

SidBytes makeSid(uint64_t authority, std::initializer_list<uint32_t> subs) {
    SidBytes b(8 + 4 * subs.size());
    b[0] = SID_REVISION;
    b[1] = static_cast<uint8_t>(subs.size());
    for (int i = 0; i < 6; ++i) b[2 + i] = static_cast<uint8_t>(authority >> (8 * (5 - i)));
    size_t i = 0;
    for (uint32_t s : subs) std::memcpy(&b[8 + 4 * i++], &s, 4);
    return b;
}

bool isValidSidBytes(const void* sid, size_t available) {
    if (!sid || available < 8) return false;
    const SID* s = asSid(sid);
    return s->Revision == SID_REVISION && s->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES &&
           8u + 4u * s->SubAuthorityCount <= available;
}

SidBytes sidBytes(const void* sid) {
    if (!isValidSidBytes(sid, SECURITY_MAX_SID_SIZE)) return {};
    const uint8_t* p = static_cast<const uint8_t*>(sid);
    return SidBytes(p, p + 8 + 4 * asSid(sid)->SubAuthorityCount);
}

std::wstring sidToString(const void* sid) {
    std::wstring s = L"S-1-";
    uint64_t a = authorityOf(sid);
    if (a >= (1ull << 32)) {
        s += L"0x";
        hex::appendBytes(s, asSid(sid)->IdentifierAuthority.Value, 6, hex::Case::Upper);
    } else {
        s += std::to_wstring(a);
    }
    for (size_t i = 0; i < asSid(sid)->SubAuthorityCount; ++i) s += L"-" + std::to_wstring(subAuthority(sid, i));
    return s;
}

std::optional<SidBytes> sidFromString(std::wstring_view text) {
    const std::wstring t = upcaseName(text);
    if (t.rfind(L"S-1-", 0) != 0) return std::nullopt;
    std::vector<uint64_t> parts;
    size_t i = 4;
    while (i <= t.size()) {
        size_t j = t.find(L'-', i);
        if (j == std::wstring::npos) j = t.size();
        std::wstring part = t.substr(i, j - i);
        if (part.empty() || part.size() > 14) return std::nullopt;
        int base = 10;
        if (parts.empty() && part.rfind(L"0X", 0) == 0) {
            base = 16;
            part = part.substr(2);
            if (part.empty()) return std::nullopt;
        }
        uint64_t v = 0;
        for (wchar_t c : part) {
            int d = (c >= L'0' && c <= L'9') ? c - L'0' : (base == 16 && c >= L'A' && c <= L'F') ? c - L'A' + 10 : -1;
            if (d < 0) return std::nullopt;
            v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        }
        parts.push_back(v);
        i = j + 1;
    }
    if (parts.empty() || parts.size() > 1 + SID_MAX_SUB_AUTHORITIES || parts[0] >= (1ull << 48)) return std::nullopt;
    SidBytes b(8 + 4 * (parts.size() - 1));
    b[0] = SID_REVISION;
    b[1] = static_cast<uint8_t>(parts.size() - 1);
    for (int k = 0; k < 6; ++k) b[2 + k] = static_cast<uint8_t>(parts[0] >> (8 * (5 - k)));
    for (size_t k = 1; k < parts.size(); ++k) {
        if (parts[k] > 0xFFFFFFFFull) return std::nullopt;
        uint32_t v = static_cast<uint32_t>(parts[k]);
        std::memcpy(&b[8 + 4 * (k - 1)], &v, 4);
    }
    return b;
}

namespace sids {
SidBytes everyone() { return makeSid(1, {0}); }
SidBytes interactive() { return makeSid(5, {4}); }
SidBytes service() { return makeSid(5, {6}); }
SidBytes principalSelf() { return makeSid(5, {10}); }
SidBytes authenticatedUsers() { return makeSid(5, {11}); }
SidBytes localSystem() { return makeSid(5, {18}); }
SidBytes administrators() { return makeSid(5, {32, 544}); }
SidBytes users() { return makeSid(5, {32, 545}); }
SidBytes guests() { return makeSid(5, {32, 546}); }
} // namespace sids

SidBytes serviceSid(std::wstring_view serviceName) {
    std::string bytes = wideToUtf16le(upcaseName(serviceName));
    std::vector<uint8_t> h = sha1(bytes.data(), bytes.size());
    uint32_t v[5];
    std::memcpy(v, h.data(), 20); // little-endian numbers, as the digest's bytes lie
    return makeSid(5, {80, v[0], v[1], v[2], v[3], v[4]});
}

namespace {
// The machine's domain sub-authorities: a stable function of the machine root.
void machineDomain(uint32_t out[3]) {
    std::string root = machineRoot();
    std::vector<uint8_t> h = sha1(root.data(), root.size());
    for (int i = 0; i < 3; ++i) {
        std::memcpy(&out[i], &h[4 * i], 4);
        out[i] = (out[i] % 900000000u) + 100000000u;
    }
}
} // namespace

SidBytes sidForUid(uint32_t uid) {
    if (uid == 0) return sids::localSystem();
    uint32_t d[3];
    machineDomain(d);
    return makeSid(5, {21, d[0], d[1], d[2], 1000u + uid});
}

std::optional<uint32_t> uidForSid(const SidBytes& sid) {
    if (sid == sids::localSystem()) return 0u;
    if (sid.size() != 8 + 4 * 5 || authorityOf(sid.data()) != 5 || subAuthority(sid.data(), 0) != 21)
        return std::nullopt;
    uint32_t d[3];
    machineDomain(d);
    for (int i = 0; i < 3; ++i)
        if (subAuthority(sid.data(), 1 + i) != d[i]) return std::nullopt;
    uint32_t rid = subAuthority(sid.data(), 4);
    if (rid < 1001) return std::nullopt;
    return rid - 1000u;
}

bool isAdministrativeSid(const SidBytes& sid) { return sid == sids::localSystem() || sid == sids::administrators(); }

} // namespace platform

using namespace platform;

BOOL IsValidSid(PSID sid) { return isValidSidBytes(sid, SECURITY_MAX_SID_SIZE); }

DWORD GetLengthSid(PSID sid) {
    if (!IsValidSid(sid)) return 0;
    return 8u + 4u * static_cast<const SID*>(sid)->SubAuthorityCount;
}

BOOL EqualSid(PSID a, PSID b) {
    if (!IsValidSid(a) || !IsValidSid(b)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    DWORD la = GetLengthSid(a);
    return la == GetLengthSid(b) && std::memcmp(a, b, la) == 0;
}

BOOL CopySid(DWORD destinationLength, PSID destination, PSID source) {
    if (!IsValidSid(source)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    DWORD len = GetLengthSid(source);
    if (destinationLength < len || !destination) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memmove(destination, source, len);
    return TRUE;
}

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
    if (!authority || !sid || count > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    auto* p = static_cast<uint8_t*>(LocalAlloc(LPTR, 8 + 4 * count));
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    p[0] = SID_REVISION;
    p[1] = count;
    std::memcpy(p + 2, authority->Value, 6);
    std::memcpy(p + 8, subs, 4 * count);
    *sid = p;
    return TRUE;
}

PVOID FreeSid(PSID sid) {
    LocalFree(sid);
    return nullptr;
}

DWORD GetSidLengthRequired(UCHAR count) { return 8u + 4u * count; }

BOOL InitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY authority, BYTE count) {
    if (!sid || !authority || count > SID_MAX_SUB_AUTHORITIES) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* p = static_cast<uint8_t*>(sid);
    p[0] = SID_REVISION;
    p[1] = count;
    std::memcpy(p + 2, authority->Value, 6);
    std::memset(p + 8, 0, 4 * count);
    return TRUE;
}

PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID sid) { return &static_cast<SID*>(sid)->IdentifierAuthority; }
BYTE* GetSidSubAuthorityCount(PSID sid) { return &static_cast<SID*>(sid)->SubAuthorityCount; }
DWORD* GetSidSubAuthority(PSID sid, DWORD index) {
    return reinterpret_cast<DWORD*>(static_cast<uint8_t*>(sid) + 8 + 4 * index);
}

namespace {
std::optional<SidBytes> wellKnown(WELL_KNOWN_SID_TYPE type) {
    switch (type) {
    case WinNullSid: return makeSid(0, {0});
    case WinWorldSid: return sids::everyone();
    case WinLocalSid: return makeSid(2, {0});
    case WinCreatorOwnerSid: return makeSid(3, {0});
    case WinCreatorGroupSid: return makeSid(3, {1});
    case WinInteractiveSid: return sids::interactive();
    case WinServiceSid: return sids::service();
    case WinSelfSid: return sids::principalSelf();
    case WinAuthenticatedUserSid: return sids::authenticatedUsers();
    case WinLocalSystemSid: return sids::localSystem();
    case WinLocalServiceSid: return makeSid(5, {19});
    case WinNetworkServiceSid: return makeSid(5, {20});
    case WinBuiltinDomainSid: return makeSid(5, {32});
    case WinBuiltinAdministratorsSid: return sids::administrators();
    case WinBuiltinUsersSid: return sids::users();
    case WinBuiltinGuestsSid: return sids::guests();
    }
    return std::nullopt;
}
} // namespace

BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID, PSID sid, DWORD* size) {
    auto s = wellKnown(type);
    if (!s || !size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!sid || *size < s->size()) {
        *size = static_cast<DWORD>(s->size());
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(sid, s->data(), s->size());
    *size = static_cast<DWORD>(s->size());
    return TRUE;
}

BOOL IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type) {
    auto s = wellKnown(type);
    return s && IsValidSid(sid) && sidBytes(sid) == *s;
}

BOOL ConvertSidToStringSidW(PSID sid, wchar_t** stringSid) {
    if (!IsValidSid(sid) || !stringSid) {
        SetLastError(IsValidSid(sid) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_SID);
        return FALSE;
    }
    std::wstring s = sidToString(sid);
    auto* out = static_cast<wchar_t*>(LocalAlloc(LPTR, (s.size() + 1) * sizeof(wchar_t)));
    if (!out) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::wmemcpy(out, s.c_str(), s.size() + 1);
    *stringSid = out;
    return TRUE;
}

BOOL ConvertStringSidToSidW(const wchar_t* stringSid, PSID* sid) {
    if (!stringSid || !sid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto s = sidFromString(stringSid);
    if (!s) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    void* out = LocalAlloc(LPTR, s->size());
    if (!out) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::memcpy(out, s->data(), s->size());
    *sid = out;
    return TRUE;
}
