// Security of the kernel objects shared with the product's other processes: the service accounts'
// SIDs, the account the current process runs under, DACL tests, shared events, and the check that
// an already existing security-sensitive object is trustworthy.
#pragma once

#include <string>

#include "port/security/Dacl.h"
#include "port/security/Sid.h"
#include "windows.h"

namespace tavrin {

class ObjectSecurityManager {
public:
    // Looked up once, on first use, and kept; a lookup that fails (the service is not installed)
    // throws SecurityError and is tried again by the next call.
    static const Sid& getLogProcessorServiceSid(); // "NT SERVICE\LogProcessorService"
    static const Sid& getAgentSid();               // "NT SERVICE\TavrinAgent"
    static const Sid& getHelperServiceSid();       // "NT SERVICE\TavrinHelperService"
    static const Sid& getUsersSid();               // BUILTIN\Users, S-1-5-32-545

    // The first of the log processor's, the agent's and the helper service's SIDs that the calling
    // thread's token holds; when only BUILTIN\Users matches, the token's own user (never Users).
    // None: log-then-throw std::runtime_error "No specialized SID was found in this
    // process/thread's token; something is probably wrong.". Not cached.
    static Sid getProcessServiceSid();

    // True when an entry of the DACL allows exactly this mask, without flags, to exactly this SID.
    static bool daclHasAllowedAce(const Dacl& dacl, const Sid& sid, ACCESS_MASK mask);

    // Creates or opens the named auto-reset event with the initial DACL plus EVENT_ALL_ACCESS for
    // the agent's and the helper service's accounts and for getProcessServiceSid (owner). Entries
    // for BUILTIN\Users are limited to SYNCHRONIZE. An existing event (last error 183, which the
    // caller may read) must pass isTrustedExistingObject for EVENT_MODIFY_STATE, otherwise it is
    // refused: log-then-throw win32::Win32Error(ERROR_ACCESS_DENIED). Failure to create:
    // log-then-throw win32::Win32Error. The caller owns the handle.
    static HANDLE createSharedEvent(const std::wstring& name, const Dacl& initialDacl);

    // Whether an object that already existed when we asked to create it may be trusted: its
    // owner is SYSTEM or BUILTIN\Administrators, and no entry of its DACL (as GetSecurityInfo
    // reports it, so including what the backing file's mode lets everybody do) allows any of
    // modifyRights (generic rights included) to anybody but SYSTEM, Administrators and the
    // product's service accounts. A refusal is logged at ERROR with the reason.
    static bool isTrustedExistingObject(HANDLE object, ACCESS_MASK modifyRights, const std::wstring& name);
    // The user of the calling process's token; throws SecurityError when the token cannot be read.
    static Sid getProcessUserSid();
};

} // namespace tavrin
