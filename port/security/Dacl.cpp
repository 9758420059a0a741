/*
 * Keeps ACL entries as values and builds a binary ACL from them on demand. The ACL constructor
 * keeps only allowed and denied entries. toAcl sizes the buffer from the entries' SIDs, then adds
 * the entries in list order.
 */
#include "port/security/Dacl.h"

namespace tavrin {

Dacl::Dacl(const ACL* acl) {
    if (!acl || !IsValidAcl(const_cast<ACL*>(acl))) throw SecurityError(E_INVALIDARG);
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* raw = nullptr;
        // An entry that cannot be read is skipped instead of failing the whole list.
        if (!GetAce(const_cast<ACL*>(acl), i, &raw)) continue;
        auto* header = static_cast<ACE_HEADER*>(raw);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
        // Allowed and denied entries share one layout, so the allowed-entry type reads the mask
        // and SID of both.
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        aces_.push_back(Ace{header->AceType, header->AceFlags, ace->Mask, Sid(&ace->SidStart)});
    }
}

bool Dacl::addAllowedAce(const Sid& sid, ACCESS_MASK mask, BYTE flags) {
    // Flags outside the inheritance bits are refused, not passed on to the entry.
    if (!sid.isValid() || (flags & ~VALID_INHERIT_FLAGS)) return false;
    aces_.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid});
    return true;
}

bool Dacl::addDeniedAce(const Sid& sid, ACCESS_MASK mask, BYTE flags) {
    if (!sid.isValid() || (flags & ~VALID_INHERIT_FLAGS)) return false;
    aces_.push_back(Ace{ACCESS_DENIED_ACE_TYPE, flags, mask, sid});
    return true;
}

std::vector<uint8_t> Dacl::toAcl() const {
    size_t size = sizeof(ACL);
    // Each entry takes 8 bytes of header and mask plus its SID; two 12-byte SIDs need 8 + 2 × 20 =
    // 48 bytes.
    for (auto& a : aces_) size += 8 + a.sid.length();
    std::vector<uint8_t> out(size);
    auto* acl = reinterpret_cast<ACL*>(out.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(size), ACL_REVISION)) throw SecurityError(E_FAIL);
    for (auto& a : aces_) {
        BOOL ok = a.type == ACCESS_ALLOWED_ACE_TYPE ? AddAccessAllowedAceEx(acl, ACL_REVISION, a.flags, a.mask, a.sid.psid())
                                                    : AddAccessDeniedAceEx(acl, ACL_REVISION, a.flags, a.mask, a.sid.psid());
        if (!ok) throw SecurityError(E_FAIL);
    }
    return out;
}

} // namespace tavrin
