// Tokens: the identity of this process (user, groups, privileges), token handles and membership.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>
#include <pwd.h>

#include "security/SecurityInternal.h"
#include "win/errors.h"
#include "win/handles.h"
#include "win/services.h"
#include "host/machine.h"
#include "host/accounts.h"
#include "host/text.h"
#include "host/services.h"

namespace platform {

namespace {

// Pairs a privilege's wide name with the LowPart of its LUID. The table in privilegeTable is the
// only place names and LUIDs meet, so name lookups in both directions and the set of privileges
// tokenForUser considers all come from it.
struct PrivilegeName {
    const wchar_t* name;
    DWORD luid;
};

// The privileges' LUIDs, as Windows numbers them.
enum PrivilegeLuid : DWORD {
    // Only the LowPart of a LUID is kept here; every LUID this file builds has HighPart 0. Numbers
    // missing from the sequence (6, 26, 27, 31, 32) have no table entry, so LookupPrivilegeNameW
    // answers ERROR_NO_SUCH_PRIVILEGE for them.
    kCreateTokenPrivilege = 2,
    kAssignPrimaryTokenPrivilege = 3,
    kLockMemoryPrivilege = 4,
    kIncreaseQuotaPrivilege = 5,
    kTcbPrivilege = 7,
    kSecurityPrivilege = 8,
    kTakeOwnershipPrivilege = 9,
    kLoadDriverPrivilege = 10,
    kSystemProfilePrivilege = 11,
    kSystemtimePrivilege = 12,
    kProfileSingleProcessPrivilege = 13,
    kIncreaseBasePriorityPrivilege = 14,
    kCreatePagefilePrivilege = 15,
    kCreatePermanentPrivilege = 16,
    kBackupPrivilege = 17,
    kRestorePrivilege = 18,
    kShutdownPrivilege = 19,
    kDebugPrivilege = 20,
    kAuditPrivilege = 21,
    kSystemEnvironmentPrivilege = 22,
    kChangeNotifyPrivilege = 23,
    kRemoteShutdownPrivilege = 24,
    kUndockPrivilege = 25,
    kManageVolumePrivilege = 28,
    kImpersonatePrivilege = 29,
    kCreateGlobalPrivilege = 30,
    kIncreaseWorkingSetPrivilege = 33,
    kTimeZonePrivilege = 34,
};

// The privileges by name and LUID.
const PrivilegeName* privilegeTable(size_t* count) {
    // A function-local static array, built once and returned by pointer, so the pointer stays
    // valid for the program's life. Its order is the order of privileges in every token built by
    // tokenForUser, and therefore the order GetTokenInformation reports them in.
    static const PrivilegeName table[] = {
        {SE_CREATE_TOKEN_NAME, kCreateTokenPrivilege},
        {SE_ASSIGNPRIMARYTOKEN_NAME, kAssignPrimaryTokenPrivilege},
        {SE_LOCK_MEMORY_NAME, kLockMemoryPrivilege},
        {SE_INCREASE_QUOTA_NAME, kIncreaseQuotaPrivilege},
        {SE_TCB_NAME, kTcbPrivilege},
        {SE_SECURITY_NAME, kSecurityPrivilege},
        {SE_TAKE_OWNERSHIP_NAME, kTakeOwnershipPrivilege},
        {SE_LOAD_DRIVER_NAME, kLoadDriverPrivilege},
        {SE_SYSTEM_PROFILE_NAME, kSystemProfilePrivilege},
        {SE_SYSTEMTIME_NAME, kSystemtimePrivilege},
        {SE_PROF_SINGLE_PROCESS_NAME, kProfileSingleProcessPrivilege},
        {SE_INC_BASE_PRIORITY_NAME, kIncreaseBasePriorityPrivilege},
        {SE_CREATE_PAGEFILE_NAME, kCreatePagefilePrivilege},
        {SE_CREATE_PERMANENT_NAME, kCreatePermanentPrivilege},
        {SE_BACKUP_NAME, kBackupPrivilege},
        {SE_RESTORE_NAME, kRestorePrivilege},
        {SE_SHUTDOWN_NAME, kShutdownPrivilege},
        {SE_DEBUG_NAME, kDebugPrivilege},
        {SE_AUDIT_NAME, kAuditPrivilege},
        {SE_SYSTEM_ENVIRONMENT_NAME, kSystemEnvironmentPrivilege},
        {SE_CHANGE_NOTIFY_NAME, kChangeNotifyPrivilege},
        {SE_REMOTE_SHUTDOWN_NAME, kRemoteShutdownPrivilege},
        {SE_UNDOCK_NAME, kUndockPrivilege},
        {SE_MANAGE_VOLUME_NAME, kManageVolumePrivilege},
        {SE_IMPERSONATE_NAME, kImpersonatePrivilege},
        {SE_CREATE_GLOBAL_NAME, kCreateGlobalPrivilege},
        {SE_INC_WORKING_SET_NAME, kIncreaseWorkingSetPrivilege},
        {SE_TIME_ZONE_NAME, kTimeZonePrivilege},
    };
    *count = sizeof table / sizeof table[0];
    return table;
}

// A linear scan that returns the first entry whose name iequals the argument; an unknown name
// yields nullopt, which LookupPrivilegeValueW turns into ERROR_NO_SUCH_PRIVILEGE and
// privilegeEnabled into false.
std::optional<DWORD> privilegeLuid(std::wstring_view name) {
    size_t n = 0;
    const PrivilegeName* t = privilegeTable(&n);
    for (size_t i = 0; i < n; ++i)
        if (iequals(name, t[i].name)) return t[i].luid;
    return std::nullopt;
}

// Privilege changes made through AdjustTokenPrivileges on the process token: LUID -> attributes.
std::mutex g_privMutex;
// Allocated once and never deleted, so it stays usable during static destruction. Keys are LUID
// LowParts only. Callers must hold g_privMutex; processToken reads it and AdjustTokenPrivileges
// writes it.
std::map<DWORD, DWORD>& adjustedPrivileges() {
    static auto* m = new std::map<DWORD, DWORD>();
    return *m;
}

// When getpwuid_r fails or finds no entry, the result is the uid in decimal (uid 1000 gives
// "1000"). That string is the key tokenForUser looks up in [account_groups].
std::string linuxUserName(uint32_t uid) {
    struct passwd pw {};
    struct passwd* out = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &out) == 0 && out) return out->pw_name;
    return std::to_string(uid);
}

// The attributes of an ordinary enabled group. The per-service SID added in tokenForUser leaves
// out SE_GROUP_MANDATORY.
constexpr DWORD kGroupOn = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

} // namespace

namespace {

// Whether the account owns the machine root folder.
bool machineOwner(uid_t uid) {
    // False when stat fails, so a missing machine root makes no account its owner.
    struct stat st {};
    return ::stat(machineRoot().c_str(), &st) == 0 && st.st_uid == uid;
}

// The uid that may vouch for service processes: root, or the owner of the machine root.
bool trustedUid(uid_t uid) { return uid == 0 || machineOwner(uid); }

} // namespace

// Returns the service name that StartServiceW puts in PLATFORM_SERVICE_NAME (environmentFor), or
// an empty string. tokenForUser adds the service groups only for a non-empty name, so an unset or
// empty variable makes the process an ordinary user.
std::wstring serviceNameOfProcess() {
    const char* name = std::getenv("PLATFORM_SERVICE_NAME");
    if (!name || !*name) return {};
    if (trustedUid(::geteuid())) return utf8ToWide(name);
    // Another account: only when the service manager recorded this very process (pid and start
    // time) as the service's process.
    auto recorded = platform::serviceNameOfProcess(static_cast<DWORD>(::getpid()));
    // No record for this pid, or a record naming a different service, yields an empty name, so a
    // process cannot claim a service identity by setting the variable alone.
    if (!recorded || !iequals(*recorded, utf8ToWide(name))) return {};
    return utf8ToWide(name);
}

// Builds the token from settings on every call: the user SID from sidForUid, then groups in a
// fixed order, then privileges in table order. Example: uid 1000, not the machine-root owner, with
// no [account_groups] entry, gets Everyone, Users, Interactive and Authenticated Users. Its
// privileges are Shutdown, ChangeNotify (enabled), Undock, IncreaseWorkingSet and TimeZone, the
// other four held but disabled.
Token tokenForUser(uint32_t uid, const std::wstring& serviceName) {
    Token t;
    t.isRoot = uid == 0;
    t.user = sidForUid(uid);
    t.serviceName = serviceName;
    t.groups.push_back({sids::everyone(), kGroupOn});
    // The machine's account table may give a user other built-in groups than Users:
    // [account_groups] <linux user> = Administrators, Users, Guests
    // The owner of the machine root administers that machine.
    const bool administersByDefault = t.isRoot || machineOwner(uid);
    std::string listed =
        setting("account_groups", linuxUserName(uid), administersByDefault ? "Administrators,Users" : "Users");
    std::wstring list = utf8ToWide(listed);
    // Splits the list on commas, trims spaces (not tabs) from each item and compares it with
    // iequals, so "Administrators , Users" matches both groups. The loop runs while i <= size, so
    // a trailing or empty item is still examined once. After the last item, j is size and i
    // becomes size + 1, which ends the loop.
    auto has = [&](std::wstring_view group) {
        size_t i = 0;
        while (i <= list.size()) {
            size_t j = list.find(L',', i);
            if (j == std::wstring::npos) j = list.size();
            std::wstring item = list.substr(i, j - i);
            while (!item.empty() && item.front() == L' ') item.erase(item.begin());
            while (!item.empty() && item.back() == L' ') item.pop_back();
            if (iequals(item, group)) return true;
            i = j + 1;
        }
        return false;
    };
    // Root gets Administrators whatever the setting says. It is the only group marked
    // SE_GROUP_OWNER apart from the service SID, and TokenOwner and ownerSidForUid choose it as
    // owner when it is present.
    if (t.isRoot || has(L"Administrators")) t.groups.push_back({sids::administrators(), kGroupOn | SE_GROUP_OWNER});
    if (has(L"Users")) t.groups.push_back({sids::users(), kGroupOn});
    if (has(L"Guests")) t.groups.push_back({sids::guests(), kGroupOn});
    // Interactive is given only to non-root processes that are not services. GetTokenInformation
    // reports such processes as session 1, and the rest as session 0.
    if (serviceName.empty() && !t.isRoot) t.groups.push_back({sids::interactive(), kGroupOn});
    t.groups.push_back({sids::authenticatedUsers(), kGroupOn});
    if (!serviceName.empty()) {
        t.groups.push_back({sids::service(), kGroupOn});
        t.groups.push_back({serviceSid(serviceName), SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED | SE_GROUP_OWNER});
    }
    size_t n = 0;
    const PrivilegeName* table = privilegeTable(&n);
    for (size_t i = 0; i < n; ++i) {
        DWORD luid = table[i].luid;
        // What Windows gives a standard user, and an administrator everything.
        bool enabledByDefault = luid == kChangeNotifyPrivilege || luid == kImpersonatePrivilege ||
                                luid == kCreateGlobalPrivilege || (t.isRoot && luid == kTcbPrivilege);
        // Root holds every one of the 28 table entries, with ChangeNotify, Impersonate,
        // CreateGlobal and Tcb enabled. Other users hold only the five named here, and of those
        // only ChangeNotify is enabled.
        bool held = t.isRoot || luid == kShutdownPrivilege || luid == kChangeNotifyPrivilege ||
                    luid == kUndockPrivilege || luid == kIncreaseWorkingSetPrivilege || luid == kTimeZonePrivilege;
        if (!held) continue;
        // A held privilege that is not enabled by default gets attributes 0. It stays in the
        // token, so AdjustTokenPrivileges can enable it later; a privilege missing from the token
        // cannot be enabled at all.
        DWORD attrs = enabledByDefault ? (SE_PRIVILEGE_ENABLED_BY_DEFAULT | SE_PRIVILEGE_ENABLED) : 0;
        t.privileges.push_back(Privilege{LUID{luid, 0}, attrs});
    }
    return t;
}

// Rebuilds the token from the effective uid and settings on every call, then overlays the
// adjustments recorded by AdjustTokenPrivileges. An adjustment applies only to privileges the
// fresh token still holds. The lock covers only the overlay, not the rebuild.
Token processToken() {
    Token t = tokenForUser(::geteuid(), serviceNameOfProcess());
    std::lock_guard<std::mutex> lock(g_privMutex);
    for (auto& p : t.privileges) {
        auto it = adjustedPrivileges().find(p.luid.LowPart);
        if (it != adjustedPrivileges().end()) p.attributes = it->second;
    }
    return t;
}

// The root's token always holds the Administrators group (tokenForUser): no need to build it,
// which reads the machine's settings and the account table, for every process the root opens.
bool isAdministrator() { return ::geteuid() == 0 || processToken().contains(sids::administrators()); }

// Builds a non-service token for the uid, so uid 0 is always an administrator. For other uids the
// answer follows the machine-root owner rule and [account_groups].
bool isAdministratorAccount(uint32_t uid) { return tokenForUser(uid, L"").contains(sids::administrators()); }

// The SID text of the effective user, as processToken builds it.
std::wstring currentUserSidText() { return sidToString(processToken().user.data()); }

// nullopt when the text does not parse as a SID; otherwise whatever uidForSid maps the bytes to.
std::optional<uint32_t> uidOfSidText(std::wstring_view sid) {
    const auto bytes = sidFromString(sid);
    return bytes ? uidForSid(*bytes) : std::nullopt;
}

// Root maps to LocalSystem. Accounts whose token holds Administrators map to the Administrators
// SID, and every other account maps to its own user SID. For root this differs from TokenOwner in
// GetTokenInformation, which answers Administrators.
SidBytes ownerSidForUid(uint32_t uid) {
    if (uid == 0) return sids::localSystem();
    Token t = tokenForUser(uid, L"");
    return t.contains(sids::administrators()) ? sids::administrators() : t.user;
}

// False for an unknown name and for a privilege the token does not hold. The result includes
// AdjustTokenPrivileges changes, because processToken applies them.
bool privilegeEnabled(std::wstring_view name) {
    auto luid = privilegeLuid(name);
    if (!luid) return false;
    for (auto& p : processToken().privileges)
        if (p.luid.LowPart == *luid) return p.attributes & SE_PRIVILEGE_ENABLED;
    return false;
}

namespace {

// A token handle's object. A live object (OpenProcessToken) rebuilds processToken on each query,
// so adjustments made through any live handle are seen by all of them. A non-live object
// (DuplicateToken) keeps a frozen snapshot whose privilege changes affect only that object.
class TokenObject : public KernelObject {
public:
    TokenObject(bool live, Token snapshot, TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level)
        : live_(live), snapshot_(std::move(snapshot)), type_(type), level_(level) {}
    ObjectType type() const override { return ObjectType::Token; }
    GenericMapping genericMapping() const override {
        return {TOKEN_READ, READ_CONTROL | TOKEN_ADJUST_PRIVILEGES | TOKEN_ADJUST_GROUPS | TOKEN_ADJUST_DEFAULT,
                READ_CONTROL | TOKEN_IMPERSONATE, TOKEN_ALL_ACCESS};
    }
    // Returns a copy either way, so callers can read it without holding g_privMutex.
    Token token() const { return live_ ? processToken() : snapshot_; }
    bool live() const { return live_; }
    // Only meaningful for non-live objects; a live object's snapshot is the empty Token{} it was
    // created with.
    Token& snapshot() { return snapshot_; }
    TOKEN_TYPE tokenType() const { return type_; }
    SECURITY_IMPERSONATION_LEVEL level() const { return level_; }

private:
    bool live_;
    Token snapshot_;
    TOKEN_TYPE type_;
    SECURITY_IMPERSONATION_LEVEL level_;
};

// On failure the error from referenceHandleAs becomes the last error and the result is null, so
// callers just return FALSE.
std::shared_ptr<TokenObject> tokenOf(HANDLE h, ACCESS_MASK required) {
    DWORD error = 0;
    auto t = referenceHandleAs<TokenObject>(h, ObjectType::Token, required, &error);
    if (!t) SetLastError(error);
    return t;
}

// Lays out variable-length token information: a fixed part, then SIDs.
class InfoWriter {
public:
    // The fixed part starts zero-filled. addSid pads to a 4-byte boundary before appending and
    // returns the SID's offset from the start; for example, a 18-byte fixed part gets two zero
    // bytes, and the SID lands at offset 20.
    explicit InfoWriter(size_t fixed) : bytes_(fixed) {}
    size_t addSid(const SidBytes& sid) {
        while (bytes_.size() % 4) bytes_.push_back(0);
        size_t off = bytes_.size();
        bytes_.insert(bytes_.end(), sid.begin(), sid.end());
        return off;
    }
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

} // namespace

} // namespace platform

using namespace platform;

// Only the pseudo-handle of the current process is accepted. Any other valid process handle fails
// with ERROR_NOT_SUPPORTED, and an invalid one fails with the error from referenceHandle. The
// impersonation level stored here is never read, because TokenImpersonationLevel rejects primary
// tokens.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token) {
    if (!token) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (process != GetCurrentProcess()) {
        DWORD error = 0;
        SetLastError(referenceHandle(process, ObjectType::Process, 0, &error) ? ERROR_NOT_SUPPORTED : error);
        return FALSE;
    }
    auto obj = std::make_shared<TokenObject>(true, Token{}, TokenPrimary, SecurityAnonymous);
    *token = insertHandle(obj, mapGenericAccess(desiredAccess, obj->genericMapping()));
    return TRUE;
}

BOOL OpenThreadToken(HANDLE, DWORD, BOOL, HANDLE* token) {
    if (token) *token = nullptr;
    SetLastError(ERROR_NO_TOKEN); // threads never impersonate here
    return FALSE;
}

// Freezes the source's current state, including live adjustments, into a new impersonation token.
// The new handle gets only TOKEN_IMPERSONATE and TOKEN_QUERY, so TOKEN_ADJUST_PRIVILEGES is not
// among its rights.
BOOL DuplicateToken(HANDLE existingToken, SECURITY_IMPERSONATION_LEVEL level, HANDLE* newToken) {
    auto t = tokenOf(existingToken, TOKEN_DUPLICATE);
    if (!t) return FALSE;
    if (!newToken) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto obj = std::make_shared<TokenObject>(false, t->token(), TokenImpersonation, level);
    *newToken = insertHandle(obj, TOKEN_IMPERSONATE | TOKEN_QUERY);
    return TRUE;
}

// Builds the answer in a local buffer with SID fields holding offsets, reports its size, copies it
// out, then turns the offsets into pointers. A first call with no buffer learns the size through
// returnLength and fails with ERROR_INSUFFICIENT_BUFFER.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID information, DWORD length,
                         DWORD* returnLength) {
    auto t = tokenOf(token, TOKEN_QUERY);
    if (!t) return FALSE;
    if (!returnLength) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    // One snapshot serves the whole call, so every field comes from the same state even for a live
    // token.
    Token tok = t->token();
    std::vector<uint8_t> out;
    auto putDword = [&](DWORD v) {
        out.resize(4);
        std::memcpy(out.data(), &v, 4);
    };
    switch (cls) {
    case TokenUser: {
        InfoWriter w(sizeof(TOKEN_USER));
        size_t off = w.addSid(tok.user);
        out = w.bytes();
        // The SID field temporarily holds an offset from the buffer's start. fix() below turns it
        // into a real pointer only after the copy into the caller's buffer.
        TOKEN_USER u{{reinterpret_cast<PSID>(off), 0}};
        std::memcpy(out.data(), &u, sizeof u);
        break;
    }
    case TokenOwner: {
        InfoWriter w(sizeof(TOKEN_OWNER));
        // The same owner rule as ownerSidForUid, except that root, which always holds
        // Administrators, gets Administrators here.
        size_t off = w.addSid(tok.contains(sids::administrators()) ? sids::administrators() : tok.user);
        out = w.bytes();
        TOKEN_OWNER o{reinterpret_cast<PSID>(off)};
        std::memcpy(out.data(), &o, sizeof o);
        break;
    }
    case TokenGroups: {
        // Room is reserved for at least one entry, so an empty group list still produces a
        // full-sized fixed part with a count of 0.
        size_t fixed = offsetof(TOKEN_GROUPS, Groups) + sizeof(SID_AND_ATTRIBUTES) * std::max<size_t>(1, tok.groups.size());
        InfoWriter w(fixed);
        std::vector<size_t> offs;
        for (auto& [sid, attrs] : tok.groups) offs.push_back(w.addSid(sid));
        out = w.bytes();
        DWORD count = static_cast<DWORD>(tok.groups.size());
        // The count is written at offset 0 after the bytes are copied out of the writer, and
        // before the entries.
        std::memcpy(out.data(), &count, 4);
        for (size_t i = 0; i < tok.groups.size(); ++i) {
            SID_AND_ATTRIBUTES sa{reinterpret_cast<PSID>(offs[i]), tok.groups[i].second};
            std::memcpy(out.data() + offsetof(TOKEN_GROUPS, Groups) + i * sizeof sa, &sa, sizeof sa);
        }
        break;
    }
    case TokenPrivileges: {
        // Privileges carry no SIDs, so there is no InfoWriter here and no pointer fix-up
        // afterwards.
        out.resize(offsetof(TOKEN_PRIVILEGES, Privileges) +
                   sizeof(LUID_AND_ATTRIBUTES) * std::max<size_t>(1, tok.privileges.size()));
        DWORD count = static_cast<DWORD>(tok.privileges.size());
        std::memcpy(out.data(), &count, 4);
        for (size_t i = 0; i < tok.privileges.size(); ++i) {
            LUID_AND_ATTRIBUTES la{tok.privileges[i].luid, tok.privileges[i].attributes};
            std::memcpy(out.data() + offsetof(TOKEN_PRIVILEGES, Privileges) + i * sizeof la, &la, sizeof la);
        }
        break;
    }
    case TokenType: putDword(static_cast<DWORD>(t->tokenType())); break;
    case TokenImpersonationLevel:
        // Primary tokens, meaning every handle from OpenProcessToken, have no impersonation level.
        if (t->tokenType() != TokenImpersonation) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        putDword(static_cast<DWORD>(t->level()));
        break;
    case TokenElevation: putDword(tok.contains(sids::administrators()) ? 1 : 0); break;
    // Session 0 for root and service processes, and 1 for everyone else, matching where
    // tokenForUser adds Interactive.
    case TokenSessionId: putDword(tok.isRoot || !tok.serviceName.empty() ? 0 : 1); break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
    }
    *returnLength = static_cast<DWORD>(out.size());
    // returnLength is already set, so a too-small buffer still tells the caller the size it needs.
    if (!information || length < out.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(information, out.data(), out.size());
    // SIDs were placed at offsets: turn them into pointers into the caller's buffer.
    auto fix = [&](size_t at) {
        uintptr_t off;
        std::memcpy(&off, static_cast<uint8_t*>(information) + at, sizeof off);
        uintptr_t ptr = reinterpret_cast<uintptr_t>(information) + off;
        std::memcpy(static_cast<uint8_t*>(information) + at, &ptr, sizeof ptr);
    };
    // Only these three classes contain SIDs; the DWORD and privilege classes need no fix-up.
    if (cls == TokenUser) fix(offsetof(TOKEN_USER, User.Sid));
    if (cls == TokenOwner) fix(offsetof(TOKEN_OWNER, Owner));
    if (cls == TokenGroups)
        for (size_t i = 0; i < tok.groups.size(); ++i)
            fix(offsetof(TOKEN_GROUPS, Groups) + i * sizeof(SID_AND_ATTRIBUTES) + offsetof(SID_AND_ATTRIBUTES, Sid));
    return TRUE;
}

// A null token means the process token. A handle must be an impersonation token, so a handle from
// OpenProcessToken must go through DuplicateToken first. The result is TRUE whenever the check
// itself ran; membership goes into isMember.
BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* isMember) {
    if (!isMember || !IsValidSid(sid)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Token tok;
    if (!token) {
        tok = processToken();
    } else {
        auto t = tokenOf(token, TOKEN_QUERY);
        if (!t) return FALSE;
        if (t->tokenType() != TokenImpersonation) {
            SetLastError(ERROR_NO_IMPERSONATION_TOKEN);
            return FALSE;
        }
        tok = t->token();
    }
    *isMember = tok.contains(sidBytes(sid)) ? TRUE : FALSE;
    return TRUE;
}

// A non-empty system name fails with ERROR_NOT_SUPPORTED. A null name, an unknown name or a null
// output all fail with ERROR_NO_SUCH_PRIVILEGE.
BOOL LookupPrivilegeValueW(const wchar_t* systemName, const wchar_t* name, PLUID luid) {
    if (systemName && *systemName) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    auto v = name ? privilegeLuid(name) : std::nullopt;
    if (!v || !luid) {
        SetLastError(ERROR_NO_SUCH_PRIVILEGE);
        return FALSE;
    }
    *luid = LUID{*v, 0};
    return TRUE;
}

// nameLength counts characters. When the buffer is too small it is set to the length plus the
// terminator; on success it is set to the length without it. Example: for a 16-character name, a
// length of 16 fails and sets 17, and a length of 17 succeeds and sets 16.
BOOL LookupPrivilegeNameW(const wchar_t* systemName, PLUID luid, wchar_t* name, DWORD* nameLength) {
    if ((systemName && *systemName) || !luid || !nameLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    size_t n = 0;
    const PrivilegeName* t = privilegeTable(&n);
    for (size_t i = 0; i < n; ++i) {
        // A LUID with a non-zero HighPart never matches, because every LUID in the table has
        // HighPart 0.
        if (t[i].luid != luid->LowPart || luid->HighPart != 0) continue;
        size_t len = std::wcslen(t[i].name);
        if (!name || *nameLength <= len) {
            *nameLength = static_cast<DWORD>(len + 1);
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::wmemcpy(name, t[i].name, len + 1);
        *nameLength = static_cast<DWORD>(len);
        return TRUE;
    }
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
}

// Works on a copy of the privileges and commits only after previousState is filled, so a too-small
// previousState buffer leaves the token unchanged.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previousState, DWORD* returnLength) {
    auto t = tokenOf(token, TOKEN_ADJUST_PRIVILEGES);
    if (!t) return FALSE;
    if (!disableAll && !newState) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Token before = t->token();
    std::vector<Privilege> after = before.privileges;
    bool notAll = false;
    if (disableAll) {
        // Clears only the ENABLED bit; ENABLED_BY_DEFAULT and the other bits stay.
        for (auto& p : after) p.attributes &= ~DWORD(SE_PRIVILEGE_ENABLED);
    } else {
        // Only the ENABLED bit of each request is applied. A LUID the token does not hold is
        // skipped and marks the result ERROR_NOT_ALL_ASSIGNED, though the call still returns TRUE.
        // When a LUID is listed twice, the later entry wins.
        for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
            const LUID_AND_ATTRIBUTES& want = newState->Privileges[i];
            bool found = false;
            for (auto& p : after) {
                if (p.luid.LowPart != want.Luid.LowPart || p.luid.HighPart != want.Luid.HighPart) continue;
                found = true;
                p.attributes = (p.attributes & ~DWORD(SE_PRIVILEGE_ENABLED)) | (want.Attributes & SE_PRIVILEGE_ENABLED);
            }
            notAll = notAll || !found;
        }
    }
    if (previousState) {
        std::vector<Privilege> changed;
        // Relies on after being an element-by-element copy of before.privileges, in the same
        // order. Each changed entry is recorded with its old attributes, so passing previousState
        // back as newState undoes the change.
        for (size_t i = 0; i < after.size(); ++i)
            if (after[i].attributes != before.privileges[i].attributes) changed.push_back(before.privileges[i]);
        DWORD need = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                        sizeof(LUID_AND_ATTRIBUTES) * std::max<size_t>(1, changed.size()));
        // The size check happens only when previousState is given, and it uses the same one-entry
        // minimum as GetTokenInformation.
        if (returnLength) *returnLength = need;
        if (bufferLength < need) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        previousState->PrivilegeCount = static_cast<DWORD>(changed.size());
        for (size_t i = 0; i < changed.size(); ++i)
            previousState->Privileges[i] = LUID_AND_ATTRIBUTES{changed[i].luid, changed[i].attributes};
    }
    // A live token writes every privilege's attributes into the process-wide map, so every live
    // handle and privilegeEnabled see the change. A snapshot token changes only its own copy.
    if (t->live()) {
        std::lock_guard<std::mutex> lock(g_privMutex);
        for (auto& p : after) adjustedPrivileges()[p.luid.LowPart] = p.attributes;
    } else {
        t->snapshot().privileges = after;
    }
    // The last error is set even on success; callers must read it to tell ERROR_NOT_ALL_ASSIGNED
    // from full success.
    SetLastError(notAll ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
    return TRUE;
}
