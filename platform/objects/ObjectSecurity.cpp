// GetSecurityInfo for kernel objects: the stored descriptor of named objects, with the owner and
// the rights that the backing file's owner and mode really give.
#include <cstring>

#include "objects/NamedObjects.h"
#include "objects/SectionObject.h"
#include "objects/SyncObjects.h"
#include "security/SecurityInternal.h"
#include "win/errors.h"
#include "win/handles.h"

using namespace platform;

namespace {

std::shared_ptr<NamedHolder> namedHolderOf(const std::shared_ptr<KernelObject>& obj) {
    if (auto e = std::dynamic_pointer_cast<EventObject>(obj)) return std::dynamic_pointer_cast<NamedHolder>(e->holder());
    if (auto m = std::dynamic_pointer_cast<MutexObject>(obj)) return std::dynamic_pointer_cast<NamedHolder>(m->holder());
    if (auto s = std::dynamic_pointer_cast<SectionObject>(obj)) return s->named_;
    return nullptr;
}

GenericMapping mappingOf(const KernelObject& obj) { return obj.genericMapping(); }

// The state-changing rights that a file mode writable by everybody gives every local user.
ACCESS_MASK writingRightsOfMode(const KernelObject& obj, uint32_t mode) {
    if (!(mode & 0022)) return 0;
    switch (obj.type()) {
    case ObjectType::Event: return EVENT_MODIFY_STATE;
    case ObjectType::Mutex: return SYNCHRONIZE | MUTANT_QUERY_STATE;
    case ObjectType::Section: return SECTION_MAP_WRITE;
    default: return 0;
    }
}

} // namespace

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                      PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* securityDescriptor) {
    if (objectType != SE_KERNEL_OBJECT) return ERROR_NOT_SUPPORTED;
    if (info & SACL_SECURITY_INFORMATION) return ERROR_PRIVILEGE_NOT_HELD;
    if (!securityDescriptor && (owner || group || dacl)) return ERROR_INVALID_PARAMETER; // they point into it
    DWORD error = 0;
    auto obj = referenceHandle(handle, ObjectType::Other, READ_CONTROL, &error);
    if (!obj) return error;
    SecurityDescriptor sd;
    if (auto named = namedHolderOf(obj)) {
        auto stored = parseSecurityDescriptor(named->securityDescriptor());
        if (stored) sd = *stored;
        sd.owner = ownerSidForUid(named->fileOwner()); // the file's owner is who really owns it
        // State changes that the file's mode allows every user, and the DACL does not show, are added.
        ACCESS_MASK byMode = writingRightsOfMode(*obj, named->fileMode());
        ACCESS_MASK shown = ordinaryUserAccess(sd, mappingOf(*obj));
        if (sd.daclPresent && !sd.dacl.empty() && (byMode & ~shown)) {
            auto aces = aclEntries(sd.dacl.data());
            aces.push_back(AceEntry{ACCESS_ALLOWED_ACE_TYPE, 0, byMode & ~shown, sids::everyone()});
            sd.dacl = buildAcl(aces);
        }
    } else {
        // Unnamed objects carry their creator's default security.
        DWORD e = 0;
        sd = *descriptorForNewObject(nullptr, processToken(), &e);
    }
    if (!(info & OWNER_SECURITY_INFORMATION)) sd.owner.clear();
    if (!(info & GROUP_SECURITY_INFORMATION)) sd.group.clear();
    if (!(info & DACL_SECURITY_INFORMATION)) {
        sd.daclPresent = false;
        sd.dacl.clear();
    }
    std::vector<uint8_t> bytes = buildSecurityDescriptor(sd);
    auto* out = static_cast<uint8_t*>(LocalAlloc(LPTR, bytes.size()));
    if (!out) return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(out, bytes.data(), bytes.size());
    PSID o = nullptr, g = nullptr;
    PACL d = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    GetSecurityDescriptorOwner(out, &o, &defaulted);
    GetSecurityDescriptorGroup(out, &g, &defaulted);
    GetSecurityDescriptorDacl(out, &present, &d, &defaulted);
    if (owner) *owner = o;
    if (group) *group = g;
    if (dacl) *dacl = d;
    if (sacl) *sacl = nullptr;
    if (securityDescriptor) *securityDescriptor = out;
    else LocalFree(out);
    return ERROR_SUCCESS;
}
