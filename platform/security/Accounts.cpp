// The machine's accounts: well-known accounts, Linux users and virtual service accounts.
#include <pwd.h>
#include <unistd.h>

#include <cstring>

#include "security/SecurityInternal.h"
#include "win/errors.h"
#if __has_include("win/registry.h")
#include "win/registry.h"
#include "host/machine.h"
#include "host/text.h"
#define PLATFORM_HAS_REGISTRY 1
#endif

namespace platform {

namespace {

struct WellKnownAccount {
    const wchar_t* domain;
    const wchar_t* name;
    SidBytes (*sid)();
    SID_NAME_USE use;
};

SidBytes localServiceSid() { return makeSid(5, {19}); }
SidBytes networkServiceSid() { return makeSid(5, {20}); }
SidBytes allServicesSid() { return makeSid(5, {80, 0}); }

const WellKnownAccount* wellKnownAccounts(size_t* count) {
    static const WellKnownAccount table[] = {
        {L"NT AUTHORITY", L"SYSTEM", sids::localSystem, SidTypeWellKnownGroup},
        {L"NT AUTHORITY", L"LOCAL SERVICE", localServiceSid, SidTypeWellKnownGroup},
        {L"NT AUTHORITY", L"NETWORK SERVICE", networkServiceSid, SidTypeWellKnownGroup},
        {L"NT AUTHORITY", L"Authenticated Users", sids::authenticatedUsers, SidTypeWellKnownGroup},
        {L"NT AUTHORITY", L"INTERACTIVE", sids::interactive, SidTypeWellKnownGroup},
        {L"NT AUTHORITY", L"SERVICE", sids::service, SidTypeWellKnownGroup},
        {L"NT AUTHORITY", L"SELF", sids::principalSelf, SidTypeWellKnownGroup},
        {L"BUILTIN", L"Administrators", sids::administrators, SidTypeAlias},
        {L"BUILTIN", L"Users", sids::users, SidTypeAlias},
        {L"BUILTIN", L"Guests", sids::guests, SidTypeAlias},
        {L"", L"Everyone", sids::everyone, SidTypeWellKnownGroup},
        {L"NT SERVICE", L"ALL SERVICES", allServicesSid, SidTypeWellKnownGroup},
    };
    *count = sizeof table / sizeof table[0];
    return table;
}

std::wstring computerName() { return osProfile().computerName; }

struct Account {
    SidBytes sid;
    std::wstring domain;
    std::wstring name;
    SID_NAME_USE use;
};

std::optional<Account> findByName(std::wstring_view full) {
    std::wstring_view domain, name = full;
    size_t slash = full.find(L'\\');
    bool hasDomain = slash != std::wstring_view::npos;
    if (hasDomain) {
        domain = full.substr(0, slash);
        name = full.substr(slash + 1);
    }
    if (name.empty()) return std::nullopt;
    size_t n = 0;
    const WellKnownAccount* t = wellKnownAccounts(&n);
    for (size_t i = 0; i < n; ++i)
        if (iequals(name, t[i].name) && (!hasDomain || iequals(domain, t[i].domain)))
            return Account{t[i].sid(), t[i].domain, t[i].name, t[i].use};
    if (hasDomain && iequals(domain, L"NT SERVICE")) {
        if (!serviceRegistered(name)) return std::nullopt;
        return Account{serviceSid(name), L"NT SERVICE", std::wstring(name), SidTypeWellKnownGroup};
    }
    if (hasDomain && !iequals(domain, computerName()) && !iequals(domain, L".")) return std::nullopt;
    std::string user = wideToUtf8(name);
    struct passwd pw {};
    struct passwd* out = nullptr;
    char buf[4096];
    if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &out) != 0 || !out) return std::nullopt;
    if (out->pw_uid == 0) return Account{sids::localSystem(), L"NT AUTHORITY", L"SYSTEM", SidTypeWellKnownGroup};
    return Account{sidForUid(out->pw_uid), computerName(), utf8ToWide(out->pw_name), SidTypeUser};
}

std::optional<Account> findBySid(const SidBytes& sid) {
    size_t n = 0;
    const WellKnownAccount* t = wellKnownAccounts(&n);
    for (size_t i = 0; i < n; ++i)
        if (t[i].sid() == sid) return Account{sid, t[i].domain, t[i].name, t[i].use};
    if (auto uid = uidForSid(sid)) {
        struct passwd pw {};
        struct passwd* out = nullptr;
        char buf[4096];
        if (getpwuid_r(*uid, &pw, buf, sizeof buf, &out) == 0 && out)
            return Account{sid, computerName(), utf8ToWide(out->pw_name), SidTypeUser};
    }
    return std::nullopt;
}

// Copies text with the Windows size rules: on success the size excludes the terminator, when the
// buffer is too small it is set to the size needed including it.
bool fitText(const std::wstring& text, wchar_t* buffer, DWORD* size) {
    if (!buffer || *size <= text.size()) {
        *size = static_cast<DWORD>(text.size() + 1);
        return false;
    }
    std::wmemcpy(buffer, text.c_str(), text.size() + 1);
    *size = static_cast<DWORD>(text.size());
    return true;
}

} // namespace

bool serviceRegistered(std::wstring_view serviceName) {
    if (serviceName.empty()) return false;
    // [service_accounts] <name> = 1 in the machine's settings makes an account without a service.
    if (settingFlag("service_accounts", wideToUtf8(serviceName))) return true;
#ifdef PLATFORM_HAS_REGISTRY
    std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + std::wstring(serviceName);
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) == ERROR_SUCCESS) {
        RegCloseKey(h);
        return true;
    }
#endif
    return false;
}

} // namespace platform

using namespace platform;

BOOL LookupAccountNameW(const wchar_t* systemName, const wchar_t* accountName, PSID sid, DWORD* sidSize,
                        wchar_t* referencedDomainName, DWORD* domainSize, PSID_NAME_USE use) {
    if (!accountName || !sidSize || !domainSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (systemName && *systemName && !iequals(systemName, computerName())) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    auto acct = findByName(accountName);
    if (!acct) {
        SetLastError(ERROR_NONE_MAPPED);
        return FALSE;
    }
    bool sidFits = sid && *sidSize >= acct->sid.size();
    DWORD sidNeed = static_cast<DWORD>(acct->sid.size());
    bool domainFits = referencedDomainName && *domainSize > acct->domain.size();
    if (!sidFits || !domainFits) {
        *sidSize = sidNeed;
        *domainSize = static_cast<DWORD>(acct->domain.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(sid, acct->sid.data(), acct->sid.size());
    *sidSize = sidNeed;
    fitText(acct->domain, referencedDomainName, domainSize);
    if (use) *use = acct->use;
    return TRUE;
}

BOOL LookupAccountSidW(const wchar_t* systemName, PSID sid, wchar_t* name, DWORD* nameSize, wchar_t* domainName,
                       DWORD* domainSize, PSID_NAME_USE use) {
    if (!IsValidSid(sid) || !nameSize || !domainSize) {
        SetLastError(IsValidSid(sid) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_SID);
        return FALSE;
    }
    if (systemName && *systemName && !iequals(systemName, computerName())) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    auto acct = findBySid(sidBytes(sid));
    if (!acct) {
        SetLastError(ERROR_NONE_MAPPED);
        return FALSE;
    }
    DWORD n = *nameSize, d = *domainSize;
    bool okName = fitText(acct->name, name, &n);
    bool okDomain = fitText(acct->domain, domainName, &d);
    if (!okName || !okDomain) {
        *nameSize = static_cast<DWORD>(acct->name.size() + 1);
        *domainSize = static_cast<DWORD>(acct->domain.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    *nameSize = n;
    *domainSize = d;
    if (use) *use = acct->use;
    return TRUE;
}
