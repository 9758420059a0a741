// Process lists: EnumProcesses and toolhelp snapshots of this machine's processes, and of threads.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "MachineProcesses.h"
#include "ProcFs.h"
#include "ProcessObjects.h"
#include "win/process.h"
#include "host/text.h"
#include "host/process.h"

namespace platform {
namespace {

// Builds toolhelp snapshots as kernel objects. CreateToolhelp32Snapshot copies the process and
// thread lists at call time into a SnapshotObject behind a handle. The First and Next calls walk
// those copies through per-list cursors under the object's mutex, so processes that start or end
// later do not show. Process entries begin with a pid-0 idle entry and cover only this machine's
// processes, while thread entries cover every listed process. EnumProcesses likewise puts pid 0
// before the machine's process ids.
class SnapshotObject : public KernelObject {
public:
    ObjectType type() const override { return ObjectType::Snapshot; }
    std::mutex mutex;
    std::vector<PROCESSENTRY32W> processes;
    std::vector<THREADENTRY32> threads;
    size_t nextProcess = 0;
    size_t nextThread = 0;
};

PROCESSENTRY32W idleEntry() {
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    e.th32ProcessID = 0;
    // The idle entry reports one thread per online processor.
    e.cntThreads = static_cast<DWORD>(::sysconf(_SC_NPROCESSORS_ONLN));
    const wchar_t* name = L"[System Process]";
    // Copies at most MAX_PATH - 1 characters, so the last character of the zero-initialized entry
    // stays a terminator.
    std::wcsncpy(e.szExeFile, name, MAX_PATH - 1);
    return e;
}

std::shared_ptr<SnapshotObject> referenceSnapshot(HANDLE h) {
    DWORD error = 0;
    auto s = referenceHandleAs<SnapshotObject>(h, ObjectType::Snapshot, 0, &error);
    // Passes on the error that referenceHandleAs reported for a bad or wrong-type handle.
    if (!s) SetLastError(error);
    return s;
}

} // namespace
} // namespace platform

using namespace platform;

BOOL EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned) {
    if (!processIds || !bytesReturned) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    // Pid 0 stands for the idle process and always comes first.
    std::vector<DWORD> ids{0};
    for (DWORD pid : listMachineProcessIds()) ids.push_back(pid);
    // A byte count that is not a multiple of four rounds down. A buffer that is too small gets a
    // truncated list and still returns TRUE; callers compare bytesReturned with bytes to detect
    // this.
    size_t room = bytes / sizeof(DWORD);
    size_t n = std::min(room, ids.size());
    std::memcpy(processIds, ids.data(), n * sizeof(DWORD));
    *bytesReturned = static_cast<DWORD>(n * sizeof(DWORD));
    return TRUE;
}

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
    // The process-id argument is ignored, and any flag other than process, thread or inherit
    // fails.
    if (flags & ~(TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD | TH32CS_INHERIT)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    auto snap = std::make_shared<SnapshotObject>();
    if (flags & TH32CS_SNAPPROCESS) snap->processes.push_back(idleEntry());
    // Processes of this machine; threads of every process (a caller that holds a process id looks
    // for that process's threads, as on Windows).
    const std::vector<DWORD> ids = listProcessIds();
    // binary_search below needs this list sorted.
    const std::vector<DWORD> machineIds = (flags & TH32CS_SNAPPROCESS) ? machineProcessIdsAmong(ids) : std::vector<DWORD>{};
    for (DWORD pid : ids) {
        if ((flags & TH32CS_SNAPPROCESS) && std::binary_search(machineIds.begin(), machineIds.end(), pid)) {
            auto facts = processFacts(pid);
            if (!facts) continue; // ended meanwhile
            PROCESSENTRY32W e{};
            e.dwSize = sizeof e;
            e.th32ProcessID = pid;
            e.cntThreads = facts->threads;
            e.th32ParentProcessID = facts->parentPid;
            // Every entry gets the same base priority, 8.
            e.pcPriClassBase = 8;
            std::wstring name = utf8ToWide(facts->name);
            // Long names are cut so the name and its terminator fit in szExeFile.
            name.resize(std::min<size_t>(name.size(), MAX_PATH - 1));
            std::wmemcpy(e.szExeFile, name.c_str(), name.size() + 1);
            snap->processes.push_back(e);
        }
        if (flags & TH32CS_SNAPTHREAD) {
            for (DWORD tid : listThreadIds(pid)) {
                THREADENTRY32 t{};
                t.dwSize = sizeof t;
                t.th32ThreadID = tid;
                t.th32OwnerProcessID = pid;
                t.tpBasePri = 8;
                snap->threads.push_back(t);
            }
        }
    }
    // TH32CS_INHERIT makes the handle inheritable.
    return insertHandle(snap, STANDARD_RIGHTS_ALL, (flags & TH32CS_INHERIT) != 0);
}

namespace {
template <typename Entry>
BOOL nextEntry(HANDLE snapshot, Entry* entry, bool first, std::vector<Entry> SnapshotObject::*list,
               size_t SnapshotObject::*cursor) {
    auto snap = referenceSnapshot(snapshot);
    if (!snap) return FALSE;
    // The handle is checked first, so an invalid handle reports its own error before any size
    // error. An entry whose dwSize is smaller than the structure fails.
    if (!entry || entry->dwSize < sizeof(Entry)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(snap->mutex);
    // First resets the cursor and Next continues from it. Processes and threads have separate
    // cursors, so their walks can be interleaved.
    if (first) (*snap).*cursor = 0;
    size_t& at = (*snap).*cursor;
    const auto& entries = (*snap).*list;
    if (at >= entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    // The stored entries hold the library's own size, so the caller's dwSize is put back after the
    // copy.
    DWORD size = entry->dwSize;
    *entry = entries[at++];
    entry->dwSize = size;
    return TRUE;
}
} // namespace

BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) {
    return nextEntry(snapshot, entry, true, &SnapshotObject::processes, &SnapshotObject::nextProcess);
}

BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) {
    return nextEntry(snapshot, entry, false, &SnapshotObject::processes, &SnapshotObject::nextProcess);
}

BOOL Thread32First(HANDLE snapshot, THREADENTRY32* entry) {
    return nextEntry(snapshot, entry, true, &SnapshotObject::threads, &SnapshotObject::nextThread);
}

BOOL Thread32Next(HANDLE snapshot, THREADENTRY32* entry) {
    return nextEntry(snapshot, entry, false, &SnapshotObject::threads, &SnapshotObject::nextThread);
}
