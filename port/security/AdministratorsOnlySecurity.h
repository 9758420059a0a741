// Security attributes that keep a new file or folder to SYSTEM and the Administrators (the
// configuration folder's documents, as the installer's ACL of that folder gives them): the DACL
// allows those two alone. On this platform such files are created with mode 0600 and folders with
// 0700.
#pragma once

#include <memory>

#include "port/security/SecurityDesc.h"

namespace tavrin {

class AdministratorsOnlySecurity {
public:
    AdministratorsOnlySecurity();
    // Null when the descriptor could not be built (the object is then created with the default
    // security).
    SECURITY_ATTRIBUTES* get() { return attributes_ ? attributes_->get() : nullptr; }

private:
    std::unique_ptr<SecurityAttributes> attributes_;
};

} // namespace tavrin
