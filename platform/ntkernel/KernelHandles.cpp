#include <mutex>
#include <unordered_map>

#include "KernelObjects.h"
#include "host/kernel.h"

namespace platform::kernel {

namespace {

struct Entry {
    std::shared_ptr<KernelObjectBase> object;
    ACCESS_MASK granted;
};

struct HandleTable {
    std::mutex lock;
    std::unordered_map<uintptr_t, Entry> entries;
    uintptr_t next = 1;
};

HandleTable& table() {
    static HandleTable* t = new HandleTable();
    return *t;
}

// Kernel handles have the high bits set, as on Windows.
constexpr uintptr_t kKernelHandleBits = ~uintptr_t(0) << 31;

} // namespace

HANDLE insertKernelHandle(std::shared_ptr<KernelObjectBase> object, ACCESS_MASK granted) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    uintptr_t value;
    do {
        value = kKernelHandleBits | ((t.next++ & 0x0FFFFFFF) << 2);
    } while (t.entries.count(value) || value == static_cast<uintptr_t>(-1));
    t.entries.emplace(value, Entry{std::move(object), granted});
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObjectBase> referenceKernelHandle(HANDLE handle, KernelObjectType type, ACCESS_MASK required,
                                                        NTSTATUS* status) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.entries.end()) {
        *status = STATUS_INVALID_HANDLE;
        return nullptr;
    }
    if (it->second.object->type() != type) {
        *status = STATUS_OBJECT_TYPE_MISMATCH;
        return nullptr;
    }
    if ((it->second.granted & required) != required) {
        *status = STATUS_ACCESS_DENIED;
        return nullptr;
    }
    *status = STATUS_SUCCESS;
    return it->second.object;
}

size_t openKernelHandles() {
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.entries.size();
}

} // namespace platform::kernel

NTSTATUS ZwClose(HANDLE Handle) {
    using namespace platform::kernel;
    std::shared_ptr<KernelObjectBase> object; // released outside the lock
    HandleTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(Handle));
    if (it == t.entries.end()) return STATUS_INVALID_HANDLE;
    object = std::move(it->second.object);
    t.entries.erase(it);
    return STATUS_SUCCESS;
}
