// File mappings: a page-file mapping (memfd), a named page-file mapping (backing file under the
// root, data from offset 4096), or a mapping of a file object's descriptor.
#pragma once

#include <memory>

#include "objects/KernelObject.h"
#include "objects/NamedObjects.h"

namespace platform {

class SectionObject : public KernelObject {
public:
    ~SectionObject() override;
    ObjectType type() const override { return ObjectType::Section; }
    std::wstring name() const override { return named_ ? named_->name() : std::wstring(); }
    GenericMapping genericMapping() const override { return sectionGenericMapping(); }
    int fd() const;

    std::shared_ptr<NamedHolder> named_;
    int ownFd_ = -1;
    uint64_t size_ = 0;
    uint64_t dataOffset_ = 0;
    DWORD protect_ = 0;
};

} // namespace platform
