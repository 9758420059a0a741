/*
 * Decides which account owns the kernel objects shared between the product's processes, and
 * whether an object that already exists can be trusted. Service SIDs are looked up once into
 * function statics. getProcessServiceSid picks the first of them that the calling thread's token
 * holds. createSharedEvent makes that SID the owner and grants it, the agent and the helper
 * service full event access. When the named event already exists, isTrustedExistingObject reads
 * its owner and DACL and refuses it if anyone outside SYSTEM, Administrators and the installed
 * service accounts may change its state.
 */
#include "port/security/ObjectSecurityManager.h"

#include <stdexcept>

#include "port/sync/Handle.h"
#include "port/logging/Log.h"
#include "port/security/SecurityDesc.h"
#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"

namespace tavrin {

const Sid& ObjectSecurityManager::getLogProcessorServiceSid() {
    static const Sid sid = Sid::fromAccountName(L"NT SERVICE\\LogProcessorService");
    return sid;
}

const Sid& ObjectSecurityManager::getAgentSid() {
    static const Sid sid = Sid::fromAccountName(L"NT SERVICE\\TavrinAgent");
    return sid;
}

const Sid& ObjectSecurityManager::getHelperServiceSid() {
    static const Sid sid = Sid::fromAccountName(L"NT SERVICE\\TavrinHelperService");
    return sid;
}

const Sid& ObjectSecurityManager::getUsersSid() {
    static const Sid sid = Sid::wellKnown(WinBuiltinUsersSid);
    return sid;
}

namespace {

// The user of the calling process's token.
Sid tokenUser() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) throw SecurityError(HRESULT_FROM_WIN32(GetLastError()));
    DWORD need = 0;
    // This first call only measures: it fails by design and sets need to the TOKEN_USER size, SID
    // included.
    GetTokenInformation(token, TokenUser, nullptr, 0, &need);
    std::vector<uint8_t> buf(need);
    BOOL ok = GetTokenInformation(token, TokenUser, buf.data(), need, &need);
    // The error is saved before the token is closed, since the close may change the last error.
    DWORD error = GetLastError();
    win32HandleClose(token);
    if (!ok) throw SecurityError(HRESULT_FROM_WIN32(error));
    // The SID points into buf, so Sid copies its bytes before buf is freed.
    return Sid(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

bool isAdministrative(const Sid& sid) {
    return sid == Sid::wellKnown(WinLocalSystemSid) || sid == Sid::wellKnown(WinBuiltinAdministratorsSid);
}

// The product's service accounts that are installed (a missing one is simply not trusted).
std::vector<Sid> installedServiceSids() {
    std::vector<Sid> out;
    // Lookups that throw SecurityError are skipped, so the list holds only the accounts that exist
    // on this machine.
    for (auto get : {&ObjectSecurityManager::getLogProcessorServiceSid, &ObjectSecurityManager::getAgentSid,
                     &ObjectSecurityManager::getHelperServiceSid}) {
        try {
            out.push_back(get());
        } catch (const SecurityError&) {
        }
    }
    return out;
}

ACCESS_MASK withGenericRights(ACCESS_MASK mask) {
    // Generic rights that include a state change, for every object type we guard. Entries keep
    // their generic bits as given, and GENERIC_ALL grants every standard and specific right.
    if (mask & (GENERIC_ALL | GENERIC_WRITE)) mask |= EVENT_MODIFY_STATE | SYNCHRONIZE | SECTION_MAP_WRITE;
    if (mask & GENERIC_ALL) mask |= STANDARD_RIGHTS_ALL | SPECIFIC_RIGHTS_ALL;
    return mask;
}

} // namespace

Sid ObjectSecurityManager::getProcessServiceSid() {
    // The order sets priority: a token holding several service SIDs gets the first; Users comes
    // last as the fallback.
    const Sid* candidates[] = {&getLogProcessorServiceSid(), &getAgentSid(), &getHelperServiceSid(), &getUsersSid()};
    for (const Sid* sid : candidates) {
        BOOL member = FALSE;
        // With a null token, CheckTokenMembership uses the calling thread's impersonation token if
        // there is one, otherwise the process token.
        if (!CheckTokenMembership(nullptr, sid->psid(), &member)) {
            LOG_ERROR(L"Failed checking token membership for current thread (%u:%u), GLE: %u. Continuing...",
                      GetCurrentProcessId(), GetCurrentThreadId(), GetLastError());
            continue;
        }
        if (!member) continue;
        // Never Users itself: it would make every user the owner of the object.
        return sid == &getUsersSid() ? tokenUser() : *sid;
    }
    THROW_LOGGED(std::runtime_error,
                 "No specialized SID was found in this process/thread's token; something is probably wrong.");
}

bool ObjectSecurityManager::daclHasAllowedAce(const Dacl& dacl, const Sid& sid, ACCESS_MASK mask) {
    if (!sid.isValid()) return false;
    // Flags must be zero, so an inheritable or inherit-only entry with the same mask does not
    // count.
    for (const auto& ace : dacl.aces())
        if (ace.type == ACCESS_ALLOWED_ACE_TYPE && ace.flags == 0 && ace.mask == mask && ace.sid.isValid() &&
            EqualSid(ace.sid.psid(), sid.psid()))
            return true;
    return false;
}

HANDLE ObjectSecurityManager::createSharedEvent(const std::wstring& name, const Dacl& initialDacl) {
    Sid owner = getProcessServiceSid();
    Dacl dacl;
    for (const auto& ace : initialDacl.aces()) {
        ACCESS_MASK mask = ace.mask;
        // Users keep at most SYNCHRONIZE; an EVENT_ALL_ACCESS entry shrinks to SYNCHRONIZE, so
        // users can wait on the event but not set or reset it.
        if (ace.type == ACCESS_ALLOWED_ACE_TYPE && ace.sid == getUsersSid()) mask &= SYNCHRONIZE;
        bool ok = ace.type == ACCESS_ALLOWED_ACE_TYPE ? dacl.addAllowedAce(ace.sid, mask, ace.flags)
                                                      : dacl.addDeniedAce(ace.sid, mask, ace.flags);
        if (!ok) throw SecurityError(E_FAIL);
    }
    // Each of the three accounts gets full access once; when the owner is also the agent or the
    // helper service, the check prevents a duplicate entry.
    for (const Sid* sid : {&getAgentSid(), &getHelperServiceSid(), static_cast<const Sid*>(&owner)}) {
        if (daclHasAllowedAce(dacl, *sid, EVENT_ALL_ACCESS)) continue;
        if (!dacl.addAllowedAce(*sid, EVENT_ALL_ACCESS)) throw SecurityError(E_FAIL);
    }
    SecurityDesc descriptor;
    descriptor.setOwner(owner);
    descriptor.setDacl(dacl);
    SecurityAttributes attributes(descriptor);
    // Auto-reset and not signalled at first; if the name already exists, the existing event is
    // opened and these attributes do not apply to it.
    HANDLE event = CreateEventW(attributes, FALSE, FALSE, name.c_str());
    if (!event) THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    // CreateEventW succeeds on an existing name and sets ERROR_ALREADY_EXISTS, so that object's
    // security has to be checked here.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        if (!isTrustedExistingObject(event, EVENT_MODIFY_STATE, name)) {
            win32HandleClose(event);
            THROW_LOGGED(win32::Win32Error, ERROR_ACCESS_DENIED, L"Win32 Error");
        }
        // Restored because the trust check's calls may overwrite the last error, and callers read
        // it to learn that the event already existed.
        SetLastError(ERROR_ALREADY_EXISTS);
    }
    return event;
}

bool ObjectSecurityManager::isTrustedExistingObject(HANDLE object, ACCESS_MASK modifyRights, const std::wstring& name) {
    PSID ownerPtr = nullptr;
    PACL aclPtr = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // sd receives the buffer that ownerPtr and aclPtr point into; it is freed with LocalFree only
    // after every check.
    DWORD rc = GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                               &ownerPtr, nullptr, &aclPtr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) {
        LOG_ERROR(L"Cannot read the security of the existing object %s (%u); refusing it", name, rc);
        return false;
    }
    // A null owner becomes an invalid Sid, which fails the owner check below.
    Sid owner = ownerPtr ? Sid(ownerPtr) : Sid();
    bool trusted = true;
    if (!owner.isValid() || !isAdministrative(owner)) {
        LOG_ERROR(L"The existing object %s is owned by %s, not by SYSTEM or Administrators; refusing it", name,
                  owner.toString());
        trusted = false;
    } else if (!aclPtr) {
        // A null DACL grants everyone every access, unlike an empty DACL, which grants none.
        LOG_ERROR(L"The existing object %s has no DACL: everybody may change it; refusing it", name);
        trusted = false;
    } else {
        std::vector<Sid> services = installedServiceSids();
        Dacl dacl(aclPtr);
        for (const auto& ace : dacl.aces()) {
            // Denied and inherit-only entries grant nothing on the object itself, so only
            // effective allowed entries are checked.
            if (ace.type != ACCESS_ALLOWED_ACE_TYPE || (ace.flags & INHERIT_ONLY_ACE)) continue;
            // Generic bits are expanded first, so GENERIC_ALL granted to any account counts as
            // granting EVENT_MODIFY_STATE.
            if (!(withGenericRights(ace.mask) & modifyRights)) continue;
            bool allowed = isAdministrative(ace.sid);
            for (const Sid& s : services) allowed = allowed || ace.sid == s;
            if (!allowed) {
                LOG_ERROR(L"The existing object %s lets %s change it; refusing it", name, ace.sid.toString());
                trusted = false;
                break;
            }
        }
    }
    LocalFree(sd);
    return trusted;
}

Sid ObjectSecurityManager::getProcessUserSid() { return tokenUser(); }

} // namespace tavrin
