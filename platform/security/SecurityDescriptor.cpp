// ACLs, security descriptors (absolute and self-relative) and the access check.
#include <cstring>
#include <functional>

#include "security/SecurityInternal.h"
#include "win/errors.h"

namespace platform {

namespace {

constexpr size_t kAclHeader = 8;
constexpr size_t kAceFixed = 8; // header and mask, the SID follows

WORD readWord(const uint8_t* p) {
    WORD v;
    std::memcpy(&v, p, 2);
    return v;
}
DWORD readDword(const uint8_t* p) {
    DWORD v;
    std::memcpy(&v, p, 4);
    return v;
}

// Walks the entries of a valid ACL; returns false when it is malformed.
template <typename F>
bool forEachAce(const void* acl, F&& f) {
    const uint8_t* base = static_cast<const uint8_t*>(acl);
    const ACL* a = static_cast<const ACL*>(acl);
    size_t size = a->AclSize, off = kAclHeader;
    for (WORD i = 0; i < a->AceCount; ++i) {
        if (off + 4 > size) return false;
        const ACE_HEADER* h = reinterpret_cast<const ACE_HEADER*>(base + off);
        if (h->AceSize < 4 || off + h->AceSize > size) return false;
        f(i, base + off, static_cast<size_t>(h->AceSize));
        off += h->AceSize;
    }
    return true;
}

size_t aclBytesInUse(const void* acl) {
    size_t used = kAclHeader;
    forEachAce(acl, [&](WORD, const uint8_t*, size_t n) { used += n; });
    return used;
}

bool validAcl(const void* acl) {
    if (!acl) return false;
    const ACL* a = static_cast<const ACL*>(acl);
    if ((a->AclRevision != ACL_REVISION && a->AclRevision != ACL_REVISION_DS) || a->AclSize < kAclHeader)
        return false;
    bool ok = true;
    bool walked = forEachAce(acl, [&](WORD, const uint8_t* ace, size_t n) {
        BYTE type = ace[0];
        if (type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_DENIED_ACE_TYPE || type == SYSTEM_AUDIT_ACE_TYPE)
            ok = ok && n >= kAceFixed + 8 && isValidSidBytes(ace + kAceFixed, n - kAceFixed);
    });
    return walked && ok;
}

bool addAce(PACL acl, DWORD revision, BYTE type, DWORD flags, DWORD mask, PSID sid) {
    if (!validAcl(acl) || (flags & ~DWORD(VALID_INHERIT_FLAGS)) || revision < ACL_REVISION) {
        SetLastError(validAcl(acl) ? ERROR_INVALID_FLAGS : ERROR_INVALID_ACL);
        return false;
    }
    if (!IsValidSid(sid)) {
        SetLastError(ERROR_INVALID_SID);
        return false;
    }
    size_t used = aclBytesInUse(acl);
    size_t sidLen = GetLengthSid(sid);
    size_t aceSize = kAceFixed + sidLen;
    if (used + aceSize > acl->AclSize || acl->AceCount == 0xFFFF) {
        SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
        return false;
    }
    uint8_t* p = reinterpret_cast<uint8_t*>(acl) + used;
    p[0] = type;
    p[1] = static_cast<BYTE>(flags);
    WORD sz = static_cast<WORD>(aceSize);
    std::memcpy(p + 2, &sz, 2);
    std::memcpy(p + 4, &mask, 4);
    std::memcpy(p + kAceFixed, sid, sidLen);
    acl->AceCount++;
    return true;
}

// Reads a descriptor in either form.
struct SdView {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    const void* owner = nullptr;
    const void* group = nullptr;
    const void* dacl = nullptr;
};

std::optional<SdView> viewOf(const void* sd) {
    if (!sd) return std::nullopt;
    const auto* abs = static_cast<const SECURITY_DESCRIPTOR*>(sd);
    if (abs->Revision != SECURITY_DESCRIPTOR_REVISION) return std::nullopt;
    SdView v;
    v.control = abs->Control;
    if (abs->Control & SE_SELF_RELATIVE) {
        const auto* rel = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(sd);
        const uint8_t* base = static_cast<const uint8_t*>(sd);
        if (rel->Owner) v.owner = base + rel->Owner;
        if (rel->Group) v.group = base + rel->Group;
        if ((rel->Control & SE_DACL_PRESENT) && rel->Dacl) v.dacl = base + rel->Dacl;
    } else {
        v.owner = abs->Owner;
        v.group = abs->Group;
        if (abs->Control & SE_DACL_PRESENT) v.dacl = abs->Dacl;
    }
    if (v.owner && !isValidSidBytes(v.owner, SECURITY_MAX_SID_SIZE)) return std::nullopt;
    if (v.group && !isValidSidBytes(v.group, SECURITY_MAX_SID_SIZE)) return std::nullopt;
    if (v.dacl && !validAcl(v.dacl)) return std::nullopt;
    return v;
}

} // namespace

std::vector<uint8_t> buildAcl(const std::vector<AceEntry>& entries) {
    size_t size = kAclHeader;
    for (auto& e : entries) size += kAceFixed + e.sid.size();
    std::vector<uint8_t> out(size);
    InitializeAcl(reinterpret_cast<PACL>(out.data()), static_cast<DWORD>(size), ACL_REVISION);
    for (auto& e : entries)
        addAce(reinterpret_cast<PACL>(out.data()), ACL_REVISION, e.type, e.flags, e.mask,
               const_cast<uint8_t*>(e.sid.data()));
    return out;
}

std::vector<AceEntry> aclEntries(const void* acl) {
    std::vector<AceEntry> out;
    if (!validAcl(acl)) return out;
    forEachAce(acl, [&](WORD, const uint8_t* ace, size_t n) {
        if (n < kAceFixed + 8) return;
        out.push_back(AceEntry{ace[0], ace[1], readDword(ace + 4), sidBytes(ace + kAceFixed)});
    });
    return out;
}

std::optional<std::vector<uint8_t>> selfRelativeBytes(const void* sd, DWORD* error) {
    auto v = viewOf(sd);
    if (!v) {
        if (error) *error = ERROR_INVALID_SECURITY_DESCR;
        return std::nullopt;
    }
    SecurityDescriptor d;
    if (v->owner) d.owner = sidBytes(v->owner);
    if (v->group) d.group = sidBytes(v->group);
    d.daclPresent = v->dacl != nullptr;
    if (v->dacl) {
        const uint8_t* p = static_cast<const uint8_t*>(v->dacl);
        d.dacl.assign(p, p + static_cast<const ACL*>(v->dacl)->AclSize);
    }
    return buildSecurityDescriptor(d);
}

std::vector<uint8_t> buildSecurityDescriptor(const SecurityDescriptor& d) {
    std::vector<uint8_t> out(sizeof(SECURITY_DESCRIPTOR_RELATIVE));
    SECURITY_DESCRIPTOR_RELATIVE rel{};
    rel.Revision = SECURITY_DESCRIPTOR_REVISION;
    rel.Control = SE_SELF_RELATIVE;
    auto append = [&](const std::vector<uint8_t>& bytes) -> DWORD {
        DWORD off = static_cast<DWORD>(out.size());
        out.insert(out.end(), bytes.begin(), bytes.end());
        while (out.size() % 4) out.push_back(0);
        return off;
    };
    if (!d.owner.empty()) rel.Owner = append(d.owner);
    if (!d.group.empty()) rel.Group = append(d.group);
    if (d.daclPresent) {
        rel.Control |= SE_DACL_PRESENT;
        if (!d.dacl.empty()) rel.Dacl = append(d.dacl);
    }
    std::memcpy(out.data(), &rel, sizeof rel);
    return out;
}

std::optional<SecurityDescriptor> parseSecurityDescriptor(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) return std::nullopt;
    SECURITY_DESCRIPTOR_RELATIVE rel;
    std::memcpy(&rel, bytes.data(), sizeof rel);
    if (rel.Revision != SECURITY_DESCRIPTOR_REVISION || !(rel.Control & SE_SELF_RELATIVE)) return std::nullopt;
    auto sidAt = [&](DWORD off, SidBytes& out) {
        if (!off) return true;
        if (off >= bytes.size() || !isValidSidBytes(bytes.data() + off, bytes.size() - off)) return false;
        out = sidBytes(bytes.data() + off);
        return true;
    };
    SecurityDescriptor d;
    if (!sidAt(rel.Owner, d.owner) || !sidAt(rel.Group, d.group)) return std::nullopt;
    d.daclPresent = rel.Control & SE_DACL_PRESENT;
    if (d.daclPresent && rel.Dacl) {
        if (rel.Dacl + kAclHeader > bytes.size()) return std::nullopt;
        WORD size = readWord(bytes.data() + rel.Dacl + 2);
        if (rel.Dacl + size > bytes.size() || !validAcl(bytes.data() + rel.Dacl)) return std::nullopt;
        d.dacl.assign(bytes.begin() + rel.Dacl, bytes.begin() + rel.Dacl + size);
    }
    return d;
}

bool Token::contains(const SidBytes& sid) const {
    if (sid == user) return true;
    for (auto& [g, attrs] : groups)
        if (g == sid && (attrs & SE_GROUP_ENABLED)) return true;
    return false;
}

std::optional<SecurityDescriptor> descriptorForNewObject(const SECURITY_ATTRIBUTES* sa, const Token& token,
                                                          DWORD* error) {
    SecurityDescriptor d;
    if (sa && sa->lpSecurityDescriptor) {
        auto bytes = selfRelativeBytes(sa->lpSecurityDescriptor, error);
        if (!bytes) return std::nullopt;
        d = *parseSecurityDescriptor(*bytes);
    }
    if (d.owner.empty()) {
        d.owner = token.user;
    } else if (!token.isRoot && d.owner != token.user) {
        // Only the user or a group the token may assign as owner; root may assign any owner.
        bool ok = false;
        for (auto& [g, attrs] : token.groups) ok = ok || (g == d.owner && (attrs & SE_GROUP_OWNER));
        if (!ok) {
            if (error) *error = ERROR_INVALID_OWNER;
            return std::nullopt;
        }
    }
    if (!d.daclPresent) {
        // No DACL given: the token's default DACL.
        d.daclPresent = true;
        std::vector<AceEntry> aces{{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, token.user}};
        if (token.user != sids::localSystem()) aces.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, sids::localSystem()});
        aces.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, sids::administrators()});
        d.dacl = buildAcl(aces);
    }
    return d;
}

namespace {
ACCESS_MASK grantedBy(const SecurityDescriptor& sd, const std::function<bool(const SidBytes&)>& holds,
                      bool isOwner, const GenericMapping& mapping) {
    ACCESS_MASK all = mapping.all | STANDARD_RIGHTS_ALL;
    // No DACL, or a present but null one: everybody gets everything.
    if (!sd.daclPresent || sd.dacl.empty()) return all;
    ACCESS_MASK granted = 0, denied = 0;
    if (isOwner) granted |= READ_CONTROL | WRITE_DAC;
    for (auto& e : aclEntries(sd.dacl.data())) {
        if (e.flags & INHERIT_ONLY_ACE) continue;
        if (!holds(e.sid)) continue;
        ACCESS_MASK m = mapGenericAccess(e.mask, mapping);
        if (e.type == ACCESS_ALLOWED_ACE_TYPE) granted |= m & ~denied;
        else if (e.type == ACCESS_DENIED_ACE_TYPE) denied |= m & ~granted;
    }
    return granted;
}

ACCESS_MASK decide(ACCESS_MASK granted, ACCESS_MASK desired, const GenericMapping& mapping) {
    ACCESS_MASK want = mapGenericAccess(desired, mapping);
    bool maximum = want & MAXIMUM_ALLOWED;
    want &= ~MAXIMUM_ALLOWED;
    if ((want & granted) != want) return 0;
    return maximum ? granted : want;
}
} // namespace

ACCESS_MASK accessCheck(const SecurityDescriptor& sd, const Token& token, ACCESS_MASK desired,
                        const GenericMapping& mapping) {
    ACCESS_MASK granted =
        grantedBy(sd, [&](const SidBytes& s) { return token.contains(s); }, token.contains(sd.owner), mapping);
    return decide(granted, desired, mapping);
}

ACCESS_MASK ordinaryUserAccess(const SecurityDescriptor& sd, const GenericMapping& mapping) {
    auto holds = [](const SidBytes& s) {
        return s == sids::everyone() || s == sids::authenticatedUsers() || s == sids::users() ||
               s == sids::interactive();
    };
    return grantedBy(sd, holds, false, mapping);
}

} // namespace platform

using namespace platform;

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
    if (!acl || length < kAclHeader || length > 0xFFFF || (revision != ACL_REVISION && revision != ACL_REVISION_DS)) {
        SetLastError(length < kAclHeader ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memset(acl, 0, kAclHeader);
    acl->AclRevision = static_cast<BYTE>(revision);
    acl->AclSize = static_cast<WORD>(length & ~3u);
    return TRUE;
}

BOOL IsValidAcl(PACL acl) { return validAcl(acl); }

BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid) {
    return addAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, 0, mask, sid);
}
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid) {
    return addAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid);
}
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, DWORD mask, PSID sid) {
    return addAce(acl, revision, ACCESS_DENIED_ACE_TYPE, 0, mask, sid);
}
BOOL AddAccessDeniedAceEx(PACL acl, DWORD revision, DWORD flags, DWORD mask, PSID sid) {
    return addAce(acl, revision, ACCESS_DENIED_ACE_TYPE, flags, mask, sid);
}

BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) {
    if (!validAcl(acl) || index >= acl->AceCount || !ace) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    forEachAce(acl, [&](WORD i, const uint8_t* p, size_t) {
        if (i == index) *ace = const_cast<uint8_t*>(p);
    });
    return TRUE;
}

BOOL GetAclInformation(PACL acl, LPVOID information, DWORD length, ACL_INFORMATION_CLASS cls) {
    if (!validAcl(acl) || !information) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (cls == AclSizeInformation && length >= sizeof(ACL_SIZE_INFORMATION)) {
        auto* info = static_cast<ACL_SIZE_INFORMATION*>(information);
        info->AceCount = acl->AceCount;
        info->AclBytesInUse = static_cast<DWORD>(aclBytesInUse(acl));
        info->AclBytesFree = acl->AclSize - info->AclBytesInUse;
        return TRUE;
    }
    if (cls == AclRevisionInformation && length >= sizeof(DWORD)) {
        *static_cast<DWORD*>(information) = acl->AclRevision;
        return TRUE;
    }
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
    if (!sd || revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memset(sd, 0, sizeof(SECURITY_DESCRIPTOR));
    static_cast<SECURITY_DESCRIPTOR*>(sd)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd) { return viewOf(sd).has_value(); }

DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd) {
    auto bytes = selfRelativeBytes(sd, nullptr);
    if (!bytes) return 0;
    if (static_cast<SECURITY_DESCRIPTOR*>(sd)->Control & SE_SELF_RELATIVE) return static_cast<DWORD>(bytes->size());
    // The absolute form: the structure plus what its pointers point to.
    auto v = viewOf(sd);
    DWORD n = sizeof(SECURITY_DESCRIPTOR);
    if (v->owner) n += GetLengthSid(const_cast<void*>(v->owner));
    if (v->group) n += GetLengthSid(const_cast<void*>(v->group));
    if (v->dacl) n += static_cast<const ACL*>(v->dacl)->AclSize;
    return n;
}

namespace {
SECURITY_DESCRIPTOR* absoluteOf(PSECURITY_DESCRIPTOR sd) {
    auto* abs = static_cast<SECURITY_DESCRIPTOR*>(sd);
    if (!abs || abs->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return nullptr;
    }
    if (abs->Control & SE_SELF_RELATIVE) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return nullptr;
    }
    return abs;
}
} // namespace

namespace {
// Sets the owner or the group of an absolute descriptor.
BOOL setDescriptorSid(PSECURITY_DESCRIPTOR sd, bool owner, PSID sid, BOOL defaulted) {
    auto* abs = absoluteOf(sd);
    if (!abs) return FALSE;
    (owner ? abs->Owner : abs->Group) = sid;
    WORD flag = owner ? SE_OWNER_DEFAULTED : SE_GROUP_DEFAULTED;
    abs->Control = static_cast<WORD>((abs->Control & ~flag) | (defaulted ? flag : 0));
    return TRUE;
}
} // namespace

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted) {
    return setDescriptorSid(sd, true, owner, defaulted);
}

BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID group, BOOL defaulted) {
    return setDescriptorSid(sd, false, group, defaulted);
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted) {
    auto* abs = absoluteOf(sd);
    if (!abs) return FALSE;
    abs->Dacl = present ? dacl : nullptr;
    WORD c = abs->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
    if (present) c |= SE_DACL_PRESENT;
    if (present && defaulted) c |= SE_DACL_DEFAULTED;
    abs->Control = c;
    return TRUE;
}

namespace {
// The owner or the group of a descriptor and its "defaulted" flag.
BOOL getDescriptorSid(PSECURITY_DESCRIPTOR sd, bool owner, PSID* sid, BOOL* defaulted) {
    auto v = viewOf(sd);
    if (!v || !sid) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    *sid = const_cast<void*>(owner ? v->owner : v->group);
    if (defaulted) *defaulted = (v->control & (owner ? SE_OWNER_DEFAULTED : SE_GROUP_DEFAULTED)) != 0;
    return TRUE;
}
} // namespace

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, BOOL* defaulted) {
    return getDescriptorSid(sd, true, owner, defaulted);
}

BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* group, BOOL* defaulted) {
    return getDescriptorSid(sd, false, group, defaulted);
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL* present, PACL* dacl, BOOL* defaulted) {
    auto v = viewOf(sd);
    if (!v || !present || !dacl) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    *present = (v->control & SE_DACL_PRESENT) != 0;
    *dacl = static_cast<PACL>(const_cast<void*>(v->dacl));
    if (defaulted) *defaulted = (v->control & SE_DACL_DEFAULTED) != 0;
    return TRUE;
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, SECURITY_DESCRIPTOR_CONTROL* control, DWORD* revision) {
    auto v = viewOf(sd);
    if (!v || !control || !revision) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    *control = v->control;
    *revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absolute, PSECURITY_DESCRIPTOR selfRelative, DWORD* length) {
    if (!absoluteOf(absolute) || !length) return FALSE;
    DWORD error = 0;
    auto bytes = selfRelativeBytes(absolute, &error);
    if (!bytes) {
        SetLastError(error);
        return FALSE;
    }
    if (!selfRelative || *length < bytes->size()) {
        *length = static_cast<DWORD>(bytes->size());
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(selfRelative, bytes->data(), bytes->size());
    return TRUE;
}

void MapGenericMask(DWORD* accessMask, const GENERIC_MAPPING* m) {
    if (!accessMask || !m) return;
    *accessMask = mapGenericAccess(*accessMask, GenericMapping{m->GenericRead, m->GenericWrite, m->GenericExecute,
                                                               m->GenericAll});
}
