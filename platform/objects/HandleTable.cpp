// The process's handle table: HANDLE values name KernelObjects with the access they grant.
#include <atomic>

#include "objects/KernelObject.h"
#include "shared/HandleTable.h"
#include "win/errors.h"
#include "win/handles.h"

namespace platform {

namespace {

// The process's handles, 0x100, 0x104, ... (registry keys among them). Never destroyed: threads
// close handles during exit.
HandleTable<KernelObject>& table() {
    static auto* t = new HandleTable<KernelObject>(0x100, 4, uintptr_t(1) << 40);
    return *t;
}

std::atomic<PseudoHandleResolver> g_resolver{nullptr};

constexpr ACCESS_MASK kAllAccess = 0x001FFFFFu; // PROCESS_ALL_ACCESS, THREAD_ALL_ACCESS

bool typeMatches(const KernelObject& obj, ObjectType expected) {
    return expected == ObjectType::Other || obj.type() == expected;
}

} // namespace

ACCESS_MASK mapGenericAccess(ACCESS_MASK access, const GenericMapping& m) {
    ACCESS_MASK out = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ) out |= m.read;
    if (access & GENERIC_WRITE) out |= m.write;
    if (access & GENERIC_EXECUTE) out |= m.execute;
    if (access & GENERIC_ALL) out |= m.all;
    return out;
}

void setPseudoHandleResolver(PseudoHandleResolver resolver) { g_resolver.store(resolver); }

HANDLE insertHandle(std::shared_ptr<KernelObject> obj, ACCESS_MASK granted, bool inheritable) {
    return reinterpret_cast<HANDLE>(table().insert(std::move(obj), granted, inheritable));
}

std::shared_ptr<KernelObject> referenceHandle(HANDLE h, ObjectType expected, ACCESS_MASK required, DWORD* error) {
    auto fail = [&](DWORD e) -> std::shared_ptr<KernelObject> {
        if (error) *error = e;
        return nullptr;
    };
    if (isPseudoHandle(h)) {
        PseudoHandleResolver resolve = g_resolver.load();
        std::shared_ptr<KernelObject> obj = resolve ? resolve(h) : nullptr;
        if (!obj || !typeMatches(*obj, expected)) return fail(ERROR_INVALID_HANDLE);
        return obj;
    }
    auto entry = table().find(reinterpret_cast<uintptr_t>(h));
    if (!entry || !typeMatches(*entry->object, expected)) return fail(ERROR_INVALID_HANDLE);
    if ((entry->access & required) != required) return fail(ERROR_ACCESS_DENIED);
    return std::move(entry->object);
}

ACCESS_MASK handleAccess(HANDLE h) {
    if (isPseudoHandle(h)) return kAllAccess;
    auto entry = table().find(reinterpret_cast<uintptr_t>(h));
    return entry ? entry->access : 0;
}

bool closeHandle(HANDLE h, ObjectType expected, DWORD* error) {
    auto closed = table().remove(reinterpret_cast<uintptr_t>(h),
                                 [&](const auto& entry) { return typeMatches(*entry.object, expected); });
    if (!closed) {
        if (error) *error = ERROR_INVALID_HANDLE;
        return false;
    }
    // Outside the table's lock: the object's own clean-up may close or open handles.
    if (closed->lastHandle) closed->object->lastHandleClosed();
    return true;
}

} // namespace platform

using namespace platform;

HANDLE GetCurrentProcess() { return currentProcessPseudoHandle(); }
HANDLE GetCurrentThread() { return currentThreadPseudoHandle(); }

BOOL CloseHandle(HANDLE handle) {
    if (isPseudoHandle(handle)) return TRUE; // closing a pseudo handle does nothing
    DWORD error = 0;
    if (!closeHandle(handle, ObjectType::Other, &error)) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess, HANDLE* targetHandle,
                     DWORD desiredAccess, BOOL inheritHandle, DWORD options) {
    if (sourceProcess != currentProcessPseudoHandle() || targetProcess != currentProcessPseudoHandle()) {
        // Handles of other processes (or real handles of this one) are not supported here.
        DWORD error = 0;
        bool known = referenceHandle(sourceProcess, ObjectType::Process, 0, &error) &&
                     referenceHandle(targetProcess, ObjectType::Process, 0, &error);
        SetLastError(known ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD error = 0;
    std::shared_ptr<KernelObject> obj = referenceHandle(sourceHandle, ObjectType::Other, 0, &error);
    if (!obj) {
        SetLastError(error);
        return FALSE;
    }
    ACCESS_MASK sourceAccess = handleAccess(sourceHandle);
    ACCESS_MASK access = sourceAccess;
    if (!(options & DUPLICATE_SAME_ACCESS)) {
        access = mapGenericAccess(desiredAccess, obj->genericMapping());
        if (access & MAXIMUM_ALLOWED) access = (access & ~MAXIMUM_ALLOWED) | sourceAccess;
        if ((access & ~sourceAccess) != 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    if (!targetHandle) {
        if (!(options & DUPLICATE_CLOSE_SOURCE)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    } else {
        *targetHandle = insertHandle(obj, access, inheritHandle != FALSE);
    }
    if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(sourceHandle);
    return TRUE;
}

BOOL GetHandleInformation(HANDLE handle, DWORD* flags) {
    if (isPseudoHandle(handle)) {
        if (flags) *flags = 0;
        return TRUE;
    }
    auto entry = table().find(reinterpret_cast<uintptr_t>(handle));
    if (!entry) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (flags) *flags = entry->inheritable ? HANDLE_FLAG_INHERIT : 0;
    return TRUE;
}
