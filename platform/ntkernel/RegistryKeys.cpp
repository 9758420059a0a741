// ZwOpenKey over the machine's registry store (\REGISTRY\MACHINE\..., \REGISTRY\USER\...).
#include "KernelObjects.h"
#include "shared/RegistryStore.h"
#include "win/errors.h"
#include "host/text.h"

namespace {

// Wraps a registry key so it can be stored as a kernel handle object, and reports its type as Key.
// The shared_ptr keeps the key open for as long as the handle object exists.
class KernelKey : public platform::kernel::KernelObjectBase {
public:
    explicit KernelKey(std::shared_ptr<platform::RegistryKey> key) : key(std::move(key)) {}
    platform::kernel::KernelObjectType type() const override { return platform::kernel::KernelObjectType::Key; }
    std::shared_ptr<platform::RegistryKey> key;
};

} // namespace

// Opens only absolute names: a missing name or one relative to RootDirectory gets
// STATUS_OBJECT_NAME_INVALID. Store errors are mapped to NTSTATUS codes, and any unlisted error
// becomes STATUS_UNSUCCESSFUL.
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    PAGED_CODE();
    if (!KeyHandle) return STATUS_ACCESS_VIOLATION;
    *KeyHandle = nullptr;
    // Once the handle pointer has been cleared, every failure from here on leaves *KeyHandle null.
    if (!ObjectAttributes || !ObjectAttributes->ObjectName || ObjectAttributes->RootDirectory)
        return STATUS_OBJECT_NAME_INVALID;
    const std::u16string name = platform::kernel::textOf(ObjectAttributes->ObjectName);
    if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    std::shared_ptr<platform::RegistryKey> key;
    switch (platform::openRegistryKey(platform::utf16ToWide(name), key)) {
    case ERROR_SUCCESS: break;
    case ERROR_FILE_NOT_FOUND: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND: return STATUS_OBJECT_PATH_NOT_FOUND;
    case ERROR_ACCESS_DENIED: return STATUS_ACCESS_DENIED;
    case ERROR_INVALID_NAME: return STATUS_OBJECT_NAME_INVALID;
    default: return STATUS_UNSUCCESSFUL;
    }
    *KeyHandle = platform::kernel::insertKernelHandle(std::make_shared<KernelKey>(std::move(key)), DesiredAccess);
    return STATUS_SUCCESS;
}
