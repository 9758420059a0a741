// Internal security model shared by the platform's areas: SIDs as byte strings, the token of this
// process, security descriptors in self-relative bytes, and the access check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "objects/KernelObject.h"
#include "win/security.h"
#include "host/accounts.h"
#include "host/services.h"

namespace platform {

using SidBytes = std::vector<uint8_t>;

SidBytes makeSid(uint64_t authority, std::initializer_list<uint32_t> subAuthorities);
SidBytes sidBytes(const void* sid);                 // copy of a valid SID; empty when invalid
bool isValidSidBytes(const void* sid, size_t available);
std::wstring sidToString(const void* sid);
std::optional<SidBytes> sidFromString(std::wstring_view text);

namespace sids {
SidBytes everyone();           // S-1-1-0
SidBytes interactive();        // S-1-5-4
SidBytes service();            // S-1-5-6
SidBytes principalSelf();      // S-1-5-10
SidBytes authenticatedUsers(); // S-1-5-11
SidBytes localSystem();        // S-1-5-18
SidBytes administrators();     // S-1-5-32-544
SidBytes users();              // S-1-5-32-545
SidBytes guests();             // S-1-5-32-546
} // namespace sids

// NT SERVICE\<name>: S-1-5-80- and the SHA-1 of the upper-cased UTF-16LE name as five numbers.
SidBytes serviceSid(std::wstring_view serviceName);
// The account SID of a Linux user: SYSTEM for root, else <machine domain>-<1000 + uid>.
SidBytes sidForUid(uint32_t uid);
std::optional<uint32_t> uidForSid(const SidBytes& sid);
bool isAdministrativeSid(const SidBytes& sid); // SYSTEM or BUILTIN\Administrators
// Who owns what a Linux user's processes make, as Windows names the owner: SYSTEM for root,
// BUILTIN\Administrators for another administrator of the machine (an administrator's default
// owner), else the user's own SID.
SidBytes ownerSidForUid(uint32_t uid);

// SHA-1 of bytes.
std::vector<uint8_t> sha1(const void* data, size_t size);

struct Privilege {
    LUID luid;
    DWORD attributes;
};

struct Token {
    SidBytes user;
    std::vector<std::pair<SidBytes, DWORD>> groups; // SID and SE_GROUP_* attributes
    std::vector<Privilege> privileges;
    std::wstring serviceName;                       // set in a process started as a service
    bool isRoot = false;
    bool contains(const SidBytes& sid) const;       // the user or an enabled group
};

// The token of a Linux user (with the service SID of serviceName when not empty).
Token tokenForUser(uint32_t uid, const std::wstring& serviceName);
// The token of this process (privilege changes of AdjustTokenPrivileges included).
Token processToken();
// Whether the process token holds the privilege enabled (SE_*_NAME).
bool privilegeEnabled(std::wstring_view name);
// isAdministrator(), isAdministratorAccount(uid): host/accounts.h.

// The service this process was started as: the service manager sets PLATFORM_SERVICE_NAME in the
// service program's environment. Honoured when the process runs as root or as the owner of the
// machine root (who can start any service there anyway), or when the service manager's record of
// the service's process names this very process (platform::serviceNameOfProcess(pid), written by
// root before the program runs); empty otherwise.
std::wstring serviceNameOfProcess();
// Whether the service is registered (its key under SYSTEM\CurrentControlSet\Services exists, or
// the machine's account table lists it).
bool serviceRegistered(std::wstring_view serviceName);

// A parsed self-relative security descriptor.
struct SecurityDescriptor {
    SidBytes owner;
    SidBytes group;
    bool daclPresent = false;     // false: no DACL, everybody gets every right
    std::vector<uint8_t> dacl;    // the ACL bytes (an empty ACL denies everything)
};

// Self-relative bytes of an absolute or self-relative descriptor; nullopt (and *error) when invalid.
std::optional<std::vector<uint8_t>> selfRelativeBytes(const void* sd, DWORD* error);
std::optional<SecurityDescriptor> parseSecurityDescriptor(const std::vector<uint8_t>& selfRelative);
std::vector<uint8_t> buildSecurityDescriptor(const SecurityDescriptor& sd);
// ACL bytes from entries.
struct AceEntry {
    BYTE type;  // ACCESS_ALLOWED_ACE_TYPE or ACCESS_DENIED_ACE_TYPE
    BYTE flags;
    ACCESS_MASK mask;
    SidBytes sid;
};
std::vector<uint8_t> buildAcl(const std::vector<AceEntry>& entries);
std::vector<AceEntry> aclEntries(const void* acl);

// The descriptor a new object gets: the given one with the owner and DACL filled in from the
// token's defaults (owner: the token's user; DACL: full access for the user, SYSTEM and
// Administrators). Fails with ERROR_INVALID_OWNER for an owner the token may not assign.
std::optional<SecurityDescriptor> descriptorForNewObject(const SECURITY_ATTRIBUTES* sa, const Token& token,
                                                          DWORD* error);

// The access the token gets from the descriptor (generic rights mapped). With MAXIMUM_ALLOWED in
// desired, everything that is granted; otherwise desired when all of it is granted, else 0.
ACCESS_MASK accessCheck(const SecurityDescriptor& sd, const Token& token, ACCESS_MASK desired,
                        const GenericMapping& mapping);
// The rights an ordinary user (Everyone, Authenticated Users, Users, Interactive) gets.
ACCESS_MASK ordinaryUserAccess(const SecurityDescriptor& sd, const GenericMapping& mapping);

} // namespace platform
