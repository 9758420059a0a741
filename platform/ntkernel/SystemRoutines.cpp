// MmGetSystemRoutineAddress over the routines this kernel exports, with names that tests hide.
#include <mutex>
#include <set>

#include "KernelObjects.h"
#include "host/kernel.h"

namespace {

// Pairs an exported routine name with the address returned for it.
struct Export {
    const char16_t* name;
    PVOID address;
};

// The table is built once on first use. Callers get its size through count and search it linearly.
const Export* exportsTable(size_t* count) {
    static const Export table[] = {
        {u"ZwQueryInformationProcess", reinterpret_cast<PVOID>(&ZwQueryInformationProcess)},
        {u"ZwOpenProcess", reinterpret_cast<PVOID>(&ZwOpenProcess)},
        {u"ZwTerminateProcess", reinterpret_cast<PVOID>(&ZwTerminateProcess)},
        {u"ZwOpenFile", reinterpret_cast<PVOID>(&ZwOpenFile)},
        {u"ZwQueryInformationFile", reinterpret_cast<PVOID>(&ZwQueryInformationFile)},
        {u"ZwCreateSection", reinterpret_cast<PVOID>(&ZwCreateSection)},
        {u"ZwMapViewOfSection", reinterpret_cast<PVOID>(&ZwMapViewOfSection)},
        {u"ZwUnmapViewOfSection", reinterpret_cast<PVOID>(&ZwUnmapViewOfSection)},
        {u"ZwOpenKey", reinterpret_cast<PVOID>(&ZwOpenKey)},
        {u"ZwClose", reinterpret_cast<PVOID>(&ZwClose)},
        {u"PsSetCreateProcessNotifyRoutine", reinterpret_cast<PVOID>(&PsSetCreateProcessNotifyRoutine)},
        {u"PsSetCreateProcessNotifyRoutineEx", reinterpret_cast<PVOID>(&PsSetCreateProcessNotifyRoutineEx)},
        {u"PsGetCurrentProcessId", reinterpret_cast<PVOID>(&PsGetCurrentProcessId)},
        {u"ExAllocatePoolWithTag", reinterpret_cast<PVOID>(&ExAllocatePoolWithTag)},
        {u"ExFreePoolWithTag", reinterpret_cast<PVOID>(&ExFreePoolWithTag)},
        {u"DbgPrint", reinterpret_cast<PVOID>(&DbgPrint)},
        {u"KeBugCheckEx", reinterpret_cast<PVOID>(&KeBugCheckEx)},
        {u"RtlNtStatusToDosError", reinterpret_cast<PVOID>(&RtlNtStatusToDosError)},
    };
    *count = sizeof table / sizeof table[0];
    return table;
}

// Holds the names hideSystemRoutine has hidden, guarded by its own mutex.
struct Hidden {
    std::mutex lock;
    std::set<std::u16string> names;
};

Hidden& hidden() {
    // The object is never destroyed, so it stays usable from code that runs while static objects
    // are being torn down.
    static Hidden* h = new Hidden();
    return *h;
}

} // namespace

// A hidden name returns null even if it is exported, and a name absent from the table also returns
// null.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName) {
    PAGED_CODE();
    const std::u16string name = platform::kernel::textOf(SystemRoutineName);
    {
        Hidden& h = hidden();
        std::lock_guard<std::mutex> guard(h.lock);
        if (h.names.count(name)) return nullptr;
    }
    size_t count;
    const Export* table = exportsTable(&count);
    for (size_t i = 0; i < count; ++i)
        if (name == table[i].name) return table[i].address; // export names are case-sensitive
    return nullptr;
}

namespace platform::kernel {

// Hiding a name twice adds it once, since the set ignores duplicates, and unhiding a name that is
// not hidden does nothing. Names must match exactly, as in the lookup.
void hideSystemRoutine(const std::u16string& name, bool hide) {
    Hidden& h = hidden();
    std::lock_guard<std::mutex> guard(h.lock);
    if (hide)
        h.names.insert(name);
    else
        h.names.erase(name);
}

} // namespace platform::kernel
