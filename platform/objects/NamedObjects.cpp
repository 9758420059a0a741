// Named kernel objects (backing files under the machine root).
#include "objects/NamedObjects.h"

#include "win/errors.h"
#include "win/machine.h"

namespace platform {

NamedHolder::~NamedHolder() = default;
void* NamedHolder::state() { return nullptr; }
uint64_t NamedHolder::sectionSize() const { return 0; }
std::vector<uint8_t> NamedHolder::securityDescriptor() const { return {}; }
uint32_t NamedHolder::fileOwner() const { return 0; }
uint32_t NamedHolder::fileMode() const { return 0; }

std::string namedObjectsFolder() { return rootPath("objects"); }

NamedResult openNamedObject(const NamedRequest&) {
    NamedResult r;
    r.error = ERROR_NOT_SUPPORTED;
    return r;
}

} // namespace platform
