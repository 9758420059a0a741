// Named kernel objects: one backing file per name under <root>/objects, mapped shared by every
// process that holds the object.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "objects/KernelObject.h"
#include "objects/SyncObjects.h"
#include "win/security.h"

namespace platform {

enum class NamedKind : uint32_t { Event = 1, Mutex = 2, Section = 3 };

struct NamedRequest {
    NamedKind kind = NamedKind::Event;
    std::wstring name;
    const SECURITY_ATTRIBUTES* attributes = nullptr; // the new object's security (create only)
    ACCESS_MASK desired = 0;                         // specific rights (generic bits already mapped)
    GenericMapping mapping{};
    bool openOnly = false;                           // Open*: fail with ERROR_FILE_NOT_FOUND when absent
    uint64_t sectionSize = 0;                        // sections: the size of a new object
    std::function<void(void* state)> init;           // fills the state block of a new object
};

// The backing file of a named object held open by this process.
class NamedHolder : public StateHolder {
public:
    ~NamedHolder() override;
    void* state() override;
    std::wstring name() const override { return name_; }
    bool shared() const override { return true; }
    void keepMapped() override { kept_ = true; }

    int fd() const { return fd_; }
    bool writable() const { return writable_; }
    uint64_t sectionSize() const;
    // File offset of a section's data.
    static constexpr uint64_t kDataOffset = 4096;

    // The object's security as stored, and the backing file's owner and mode.
    std::vector<uint8_t> securityDescriptor() const;
    uint32_t fileOwner() const;
    uint32_t fileMode() const;

private:
    friend struct NamedObjectAccess;
    int fd_ = -1;
    void* header_ = nullptr;
    bool writable_ = false;
    bool kept_ = false;
    std::wstring name_;
    std::string path_; // of the backing file
};

struct NamedResult {
    std::shared_ptr<NamedHolder> holder;
    bool created = false;
    ACCESS_MASK granted = 0;
    DWORD error = 0;
};

NamedResult openNamedObject(const NamedRequest& request);

// Open*W: opens an existing named object with the (generic-mapped) access and inserts a handle to
// the object that makeObject builds on its backing file; sets the last error and returns null on
// failure.
HANDLE openNamedHandle(NamedKind kind, const wchar_t* name, DWORD desiredAccess, const GenericMapping& mapping,
                       BOOL inheritHandle,
                       const std::function<std::shared_ptr<KernelObject>(std::shared_ptr<NamedHolder>)>& makeObject);

// The folder of the backing files.
std::string namedObjectsFolder();

} // namespace platform
