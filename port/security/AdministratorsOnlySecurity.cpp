/*
 * Builds SECURITY_ATTRIBUTES whose DACL grants full file access to LocalSystem and
 * BUILTIN\Administrators alone; any failure while building leaves attributes_ null, so get()
 * returns null.
 */
#include "port/security/AdministratorsOnlySecurity.h"

#include <windows.h>

#include "port/security/Dacl.h"
#include "port/security/Sid.h"

namespace tavrin {

AdministratorsOnlySecurity::AdministratorsOnlySecurity() {
    try {
        Dacl dacl;
        dacl.addAllowedAce(Sid::wellKnown(WinLocalSystemSid), FILE_ALL_ACCESS);
        dacl.addAllowedAce(Sid::wellKnown(WinBuiltinAdministratorsSid), FILE_ALL_ACCESS);
        SecurityDesc descriptor;
        descriptor.setDacl(dacl);
        attributes_ = std::make_unique<SecurityAttributes>(descriptor);
    } catch (...) {
        attributes_.reset();
    }
}

} // namespace tavrin
