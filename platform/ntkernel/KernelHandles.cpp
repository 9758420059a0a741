// The kernel's own handle table: kernel handles live apart from the process's handles, with the
// high bits set as in the system process on Windows.
#include "KernelObjects.h"
#include "host/kernel.h"
#include "shared/HandleTable.h"

namespace platform::kernel {

namespace {

HandleTable<KernelObjectBase>& table() {
    static auto* t = new HandleTable<KernelObjectBase>(4, 4, 0x0FFFFFFF, ~uintptr_t(0) << 31);
    return *t;
}

} // namespace

HANDLE insertKernelHandle(std::shared_ptr<KernelObjectBase> object, ACCESS_MASK granted) {
    return reinterpret_cast<HANDLE>(table().insert(std::move(object), granted));
}

std::shared_ptr<KernelObjectBase> referenceKernelHandle(HANDLE handle, KernelObjectType type, ACCESS_MASK required,
                                                        NTSTATUS* status) {
    auto entry = table().find(reinterpret_cast<uintptr_t>(handle));
    if (!entry) {
        *status = STATUS_INVALID_HANDLE;
        return nullptr;
    }
    if (entry->object->type() != type) {
        *status = STATUS_OBJECT_TYPE_MISMATCH;
        return nullptr;
    }
    if ((entry->access & required) != required) {
        *status = STATUS_ACCESS_DENIED;
        return nullptr;
    }
    *status = STATUS_SUCCESS;
    return std::move(entry->object);
}

size_t openKernelHandles() { return table().size(); }

} // namespace platform::kernel

NTSTATUS ZwClose(HANDLE Handle) {
    // The object is released here, outside the table's lock.
    return platform::kernel::table().remove(reinterpret_cast<uintptr_t>(Handle)) ? STATUS_SUCCESS
                                                                                  : STATUS_INVALID_HANDLE;
}
