/*
 * Turns an optional owner and DACL into self-relative descriptor bytes; SecurityAttributes keeps
 * those bytes, so lpSecurityDescriptor points into its own buffer.
 */
#include "port/security/SecurityDesc.h"

namespace tavrin {

std::vector<uint8_t> SecurityDesc::toBytes() const {
    SECURITY_DESCRIPTOR sd{};
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION)) throw SecurityError(E_FAIL);
    std::vector<uint8_t> acl;
    if (owner_ && !SetSecurityDescriptorOwner(&sd, owner_->psid(), FALSE)) throw SecurityError(E_FAIL);
    if (dacl_) {
        // acl stays in scope until MakeSelfRelativeSD has copied it into out, because the absolute
        // descriptor only points at it.
        acl = dacl_->toAcl();
        if (!SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<ACL*>(acl.data()), FALSE)) throw SecurityError(E_FAIL);
    }
    DWORD length = 0;
    // This first call only measures: it fails and sets length to the required size.
    MakeSelfRelativeSD(&sd, nullptr, &length);
    std::vector<uint8_t> out(length);
    if (!MakeSelfRelativeSD(&sd, out.data(), &length)) throw SecurityError(HRESULT_FROM_WIN32(GetLastError()));
    return out;
}

SecurityAttributes::SecurityAttributes(const SecurityDesc& descriptor, bool inheritHandle)
    : descriptor_(descriptor.toBytes()) {
    attributes_.nLength = sizeof(SECURITY_ATTRIBUTES);
    attributes_.lpSecurityDescriptor = descriptor_.data();
    attributes_.bInheritHandle = inheritHandle ? TRUE : FALSE;
}

} // namespace tavrin
