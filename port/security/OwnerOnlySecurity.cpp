/*
 * Builds SECURITY_ATTRIBUTES whose owner is the process token's user and whose DACL grants that
 * user alone full file access; any failure leaves attributes_ null.
 */
#include "port/security/OwnerOnlySecurity.h"

#include <windows.h>

#include "port/security/ObjectSecurityManager.h"

namespace tavrin {

OwnerOnlySecurity::OwnerOnlySecurity() {
    try {
        Sid owner = ObjectSecurityManager::getProcessUserSid();
        Dacl dacl;
        dacl.addAllowedAce(owner, FILE_ALL_ACCESS);
        SecurityDesc descriptor;
        descriptor.setOwner(owner);
        descriptor.setDacl(dacl);
        attributes_ = std::make_unique<SecurityAttributes>(descriptor);
    } catch (...) {
        attributes_.reset();
    }
}

} // namespace tavrin
