// A security descriptor (owner and DACL) and the SECURITY_ATTRIBUTES that carry it.
#pragma once

#include <optional>
#include <vector>

#include "port/security/Dacl.h"
#include "port/security/Sid.h"

namespace tavrin {

class SecurityDesc {
public:
    void setOwner(const Sid& owner) { owner_ = owner; }
    void setDacl(const Dacl& dacl) { dacl_ = dacl; }
    const std::optional<Sid>& owner() const { return owner_; }
    const std::optional<Dacl>& dacl() const { return dacl_; }

    // The self-relative descriptor bytes.
    std::vector<uint8_t> toBytes() const;

private:
    std::optional<Sid> owner_;
    std::optional<Dacl> dacl_;
};

// SECURITY_ATTRIBUTES (nLength = sizeof) pointing at its own copy of a descriptor. Not copyable:
// the pointer stays valid while the object lives.
class SecurityAttributes {
public:
    explicit SecurityAttributes(const SecurityDesc& descriptor, bool inheritHandle = false);
    SecurityAttributes(const SecurityAttributes&) = delete;
    SecurityAttributes& operator=(const SecurityAttributes&) = delete;

    SECURITY_ATTRIBUTES* get() { return &attributes_; }
    operator SECURITY_ATTRIBUTES*() { return &attributes_; }

private:
    std::vector<uint8_t> descriptor_;
    SECURITY_ATTRIBUTES attributes_{};
};

} // namespace tavrin
