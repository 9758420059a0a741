// A discretionary access-control list as a list of entries, turned into a Windows ACL on demand.
#pragma once

#include <cstdint>
#include <vector>

#include "port/security/Sid.h"

namespace tavrin {

class Dacl {
public:
    struct Ace {
        BYTE type;       // ACCESS_ALLOWED_ACE_TYPE or ACCESS_DENIED_ACE_TYPE
        BYTE flags;      // inheritance flags
        ACCESS_MASK mask;
        Sid sid;
    };

    Dacl() = default;
    // The entries of a Windows ACL (allowed and denied entries; others are skipped).
    explicit Dacl(const ACL* acl);

    // Appends an entry; false for an invalid SID.
    bool addAllowedAce(const Sid& sid, ACCESS_MASK mask, BYTE flags = 0);
    bool addDeniedAce(const Sid& sid, ACCESS_MASK mask, BYTE flags = 0);

    size_t count() const { return aces_.size(); }
    const Ace& ace(size_t index) const { return aces_.at(index); }
    const std::vector<Ace>& aces() const { return aces_; }

    // The ACL bytes (revision 2), entries in order.
    std::vector<uint8_t> toAcl() const;

private:
    std::vector<Ace> aces_;
};

} // namespace tavrin
