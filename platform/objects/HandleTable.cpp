// The process's handle table: HANDLE values name KernelObjects with the access they grant.
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "objects/KernelObject.h"
#include "win/errors.h"
#include "win/handles.h"

namespace platform {

namespace {

struct Entry {
    std::shared_ptr<KernelObject> object;
    ACCESS_MASK access = 0;
    bool inheritable = false;
};

struct Table {
    std::mutex mutex;
    std::unordered_map<uintptr_t, Entry> entries;
    std::unordered_map<const KernelObject*, size_t> counts; // handles per object
    uintptr_t next = 0x100;
};

Table& table() {
    static Table* t = new Table(); // never destroyed: handles are closed by threads during exit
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
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    uintptr_t value = t.next;
    t.next += 4;
    ++t.counts[obj.get()];
    t.entries[value] = Entry{std::move(obj), granted, inheritable};
    return reinterpret_cast<HANDLE>(value);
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
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.entries.end() || !typeMatches(*it->second.object, expected)) return fail(ERROR_INVALID_HANDLE);
    if ((it->second.access & required) != required) return fail(ERROR_ACCESS_DENIED);
    return it->second.object;
}

ACCESS_MASK handleAccess(HANDLE h) {
    if (isPseudoHandle(h)) return kAllAccess;
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(h));
    return it == t.entries.end() ? 0 : it->second.access;
}

bool closeHandle(HANDLE h, DWORD* error) {
    std::shared_ptr<KernelObject> obj;
    bool last = false;
    {
        Table& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.entries.find(reinterpret_cast<uintptr_t>(h));
        if (it == t.entries.end()) {
            if (error) *error = ERROR_INVALID_HANDLE;
            return false;
        }
        obj = std::move(it->second.object);
        t.entries.erase(it);
        auto c = t.counts.find(obj.get());
        if (c != t.counts.end() && --c->second == 0) {
            t.counts.erase(c);
            last = true;
        }
    }
    // Outside the lock: the object's own clean-up may close or open handles.
    if (last) obj->lastHandleClosed();
    return true;
}

} // namespace platform

using namespace platform;

HANDLE GetCurrentProcess() { return currentProcessPseudoHandle(); }
HANDLE GetCurrentThread() { return currentThreadPseudoHandle(); }

BOOL CloseHandle(HANDLE handle) {
    if (isPseudoHandle(handle)) return TRUE; // closing a pseudo handle does nothing
    DWORD error = 0;
    if (!closeHandle(handle, &error)) {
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
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.entries.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (flags) *flags = it->second.inheritable ? HANDLE_FLAG_INHERIT : 0;
    return TRUE;
}
