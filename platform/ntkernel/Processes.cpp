// Processes for kernel code: the processes being created (from the host's event sources or
// simulated by tests), real Linux processes by id, and the process notify routines.
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <map>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

#include "KernelObjects.h"
#include "host/kernel.h"
#include "host/machine.h"
#include "host/text.h"

namespace platform::kernel {

namespace {

// The object behind a process handle, and also the PEPROCESS that extended notify routines
// receive. Handles and table entries each hold a shared_ptr to it.
class KernelProcess : public KernelObjectBase {
public:
    KernelObjectType type() const override { return KernelObjectType::Process; }
    // Runs when the last shared_ptr goes, so the descriptor lives as long as any handle or table
    // entry does.
    ~KernelProcess() override {
        if (pidfd >= 0) close(pidfd);
    }
    uint32_t pid = 0;
    uint32_t parentPid = 0;
    bool simulated = false;
    bool current = false;        // the host itself
    // Set only for simulated creations, and it makes ZwTerminateProcess return access denied.
    bool refuseTermination = false;
    std::u16string imagePath;    // fixed for processes being created and simulated ones
    int pidfd = -1;              // real processes; for a creation whose source follows ends, opened
                                 // when it is terminated
    bool openLater = false;      // that case
    // Serialises the deferred open in sendKill, so concurrent terminations cannot both open a
    // descriptor.
    std::mutex openLock;
    // Set with exchange by both a routine's veto and ZwTerminateProcess. Only the first to flip it
    // records exitStatus and sends the kill; later callers see true.
    std::atomic<bool> terminated{false};
    std::atomic<NTSTATUS> exitStatus{STATUS_SUCCESS};
};

// creating holds a process only while notifyProcessCreated runs its routines. simulated holds it
// from creation until notifyProcessExited. Both are looked up by ZwOpenProcess.
struct ProcessTable {
    std::mutex lock;
    std::map<uint32_t, std::shared_ptr<KernelProcess>> creating;  // in a creation call now
    std::map<uint32_t, std::shared_ptr<KernelProcess>> simulated; // simulated and not yet ended
};

ProcessTable& processes() {
    // Allocated once and never deleted, so no destructor runs on it at exit.
    static ProcessTable* t = new ProcessTable();
    return *t;
}

// Set only on the thread running notifyProcessCreated, and only while its routines run. The
// previous value is restored afterwards, so nested creations on one thread unwind correctly.
thread_local const ProcessCreation* currentCreation = nullptr;
// The process of that creation. Threads of one process may exec at once, so the table above can
// hold another creation of the same id: the routines of a creation open its own process.
thread_local const std::shared_ptr<KernelProcess>* currentProcess = nullptr;

// Returns -1 and sets errno on failure.
int openPidfd(uint32_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }

// The process of a creation is opened only when it is terminated: the source then tells whether
// it has ended since the creation began (the descriptor opened after that answer refers to it, or, if
// it ended meanwhile, the source's answer after the open says so).
bool sendKill(KernelProcess& p) {
    // Stays ESRCH when there is no descriptor and none is to be opened later, for example when the
    // open at creation failed or the deferred open was already tried.
    int openError = ESRCH;
    {
        std::lock_guard<std::mutex> guard(p.openLock);
        // openLater is cleared before anything else, so the deferred open is tried at most once.
        // Later calls fall through with ESRCH.
        if (p.pidfd < 0 && p.openLater) {
            p.openLater = false;
            if (creationEnded(p.pid)) {
                errno = ESRCH;
                return false;
            }
            p.pidfd = openPidfd(p.pid);
            openError = errno;
            // The second check covers an end that came between the first check and the open. The
            // descriptor may then name another process with the reused id, so it is dropped.
            if (p.pidfd >= 0 && creationEnded(p.pid)) {
                close(p.pidfd);
                p.pidfd = -1;
                openError = ESRCH;
            }
        }
    }
    // Returns false with errno from the syscall when the signal cannot be sent.
    if (p.pidfd >= 0) return syscall(SYS_pidfd_send_signal, p.pidfd, SIGKILL, nullptr, 0) == 0;
    errno = openError;
    return false;
}

std::u16string imageOfLinuxProcess(uint32_t pid) {
    char target[PATH_MAX];
    // A pid of 0 means the host itself.
    const std::string link = pid ? "/proc/" + std::to_string(pid) + "/exe" : "/proc/self/exe";
    // readlink writes no terminator; the length it returns bounds the string instead. It returns
    // nothing usable when the process is gone or unreadable, which gives an empty result.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    std::string path(target, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    // Strips the suffix the kernel adds for an unlinked binary: "/usr/bin/app (deleted)" becomes
    // "/usr/bin/app". The size test requires at least one character before the suffix.
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return wideToUtf16(toDevicePath(path));
}

// ---- Notify routines ----------------------------------------------------------------------------

constexpr size_t kMaxRoutines = 64;

// While removing is set, no new call starts and setRoutine no longer matches the slot. inFlight
// counts calls now running from copies of the slot.
struct RoutineSlot {
    PVOID routine = nullptr; // null: free
    bool extended = false;
    bool removing = false;
    size_t inFlight = 0;
};

struct Routines {
    std::mutex lock;
    std::condition_variable drained;
    RoutineSlot slots[kMaxRoutines];
};

Routines& routines() {
    static Routines* r = new Routines();
    return *r;
}

NTSTATUS setRoutine(PVOID routine, bool extended, bool remove) {
    if (!routine) return STATUS_INVALID_PARAMETER;
    Routines& r = routines();
    std::unique_lock<std::mutex> guard(r.lock);
    RoutineSlot* found = nullptr;
    for (RoutineSlot& slot : r.slots)
        if (slot.routine == routine && slot.extended == extended && !slot.removing) found = &slot;
    if (remove) {
        if (!found) return STATUS_INVALID_PARAMETER;
        found->removing = true;
        // The wait releases r.lock, so running calls can finish and decrement inFlight. The slot
        // is freed only once none remain.
        r.drained.wait(guard, [&] { return found->inFlight == 0; });
        *found = RoutineSlot();
        return STATUS_SUCCESS;
    }
    // Adding a routine that is already present fails.
    if (found) return STATUS_INVALID_PARAMETER;
    for (RoutineSlot& slot : r.slots) {
        if (!slot.routine) {
            slot.routine = routine;
            slot.extended = extended;
            return STATUS_SUCCESS;
        }
    }
    // With all 64 slots in use, registration fails.
    return STATUS_INVALID_PARAMETER; // every slot taken
}

// Calls fn(slot) for every installed routine, each held against removal while it runs.
template <typename Fn>
void forEachRoutine(Fn fn) {
    Routines& r = routines();
    for (size_t i = 0; i < kMaxRoutines; ++i) {
        RoutineSlot copy;
        {
            std::lock_guard<std::mutex> guard(r.lock);
            RoutineSlot& slot = r.slots[i];
            if (!slot.routine || slot.removing) continue;
            ++slot.inFlight;
            copy = slot;
        }
        fn(copy);
        std::lock_guard<std::mutex> guard(r.lock);
        if (--r.slots[i].inFlight == 0) r.drained.notify_all();
    }
}

} // namespace

uint32_t parentOfLinuxProcess(uint32_t pid) {
    // The "e" mode opens the file close-on-exec under glibc.
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (!f) return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // The command name is in parentheses and may itself contain ')' or spaces, so parsing starts
    // after the last ')'. For example "12 (a) b) S 45 ..." gives state 'S' and parent 45. Any
    // failure yields 0.
    const char* close = strrchr(buf, ')');
    if (!close) return 0;
    char state;
    unsigned ppid = 0;
    if (sscanf(close + 1, " %c %u", &state, &ppid) != 2) return 0;
    return ppid;
}

ExecImage currentExecImage() {
    // Outside a creation this returns a default ExecImage. Inside one, imagePath points into the
    // creation and stays valid only during that call.
    ExecImage image;
    if (currentCreation) {
        image.imagePath = &currentCreation->imagePath;
        image.file = currentCreation->imageFile;
        image.fd = currentCreation->imageFd;
    }
    return image;
}

bool notificationsSuppressed() { return currentCreation && !currentCreation->report; }

size_t installedNotifyRoutines() {
    Routines& r = routines();
    std::lock_guard<std::mutex> guard(r.lock);
    size_t n = 0;
    for (const RoutineSlot& slot : r.slots) n += slot.routine != nullptr;
    return n;
}

CreationOutcome notifyProcessCreated(const ProcessCreation& creation, bool simulated) {
    auto process = std::make_shared<KernelProcess>();
    process->pid = creation.processId;
    process->parentPid = creation.parentProcessId;
    process->simulated = simulated;
    process->refuseTermination = simulated && creation.refuseTermination;
    process->imagePath = creation.imagePath;
    // When ends are followed, opening waits for sendKill. Otherwise a real process is opened now.
    // Simulated processes never get a descriptor.
    if (!simulated && creation.endsFollowed)
        process->openLater = true;
    else if (!simulated)
        process->pidfd = openPidfd(creation.processId);
    ProcessTable& t = processes();
    {
        std::lock_guard<std::mutex> guard(t.lock);
        // The process is registered before the routines run, so ZwOpenProcess can find it from
        // inside a routine.
        t.creating[creation.processId] = process;
        if (simulated) t.simulated[creation.processId] = process;
    }
    const ProcessCreation* outer = currentCreation;
    const std::shared_ptr<KernelProcess>* outerProcess = currentProcess;
    currentCreation = &creation;
    currentProcess = &process;
    UNICODE_STRING image{static_cast<USHORT>(creation.imagePath.size() * sizeof(WCHAR)),
                         static_cast<USHORT>(creation.imagePath.size() * sizeof(WCHAR)),
                         const_cast<PWCH>(creation.imagePath.data())};
    forEachRoutine([&](const RoutineSlot& slot) {
        // Once a routine has vetoed, or the process was terminated during a routine, the remaining
        // routines are skipped.
        if (process->terminated) return;
        const HANDLE pid = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(creation.processId));
        const HANDLE ppid = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(creation.parentProcessId));
        if (slot.extended) {
            PS_CREATE_NOTIFY_INFO info{};
            info.Size = sizeof info;
            info.FileOpenNameAvailable = 1;
            info.ParentProcessId = ppid;
            info.ImageFileName = &image;
            info.CreationStatus = STATUS_SUCCESS;
            reinterpret_cast<PCREATE_PROCESS_NOTIFY_ROUTINE_EX>(slot.routine)(reinterpret_cast<PEPROCESS>(process.get()),
                                                                              pid, &info);
            // An extended routine vetoes by leaving a failing CreationStatus. The exchange makes
            // sure only the first of a veto or a termination records its status and kills.
            if (!NT_SUCCESS(info.CreationStatus) && !process->terminated.exchange(true)) {
                process->exitStatus = info.CreationStatus;
                sendKill(*process);
            }
        } else {
            reinterpret_cast<PCREATE_PROCESS_NOTIFY_ROUTINE>(slot.routine)(ppid, pid, TRUE);
        }
    });
    currentCreation = outer;
    currentProcess = outerProcess;
    {
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.creating.find(creation.processId);
        // The entry is erased only if it is still this object, because another creation of the
        // same id may have replaced it meanwhile.
        if (it != t.creating.end() && it->second == process) t.creating.erase(it);
    }
    CreationOutcome outcome;
    outcome.terminated = process->terminated;
    outcome.exitStatus = process->exitStatus;
    return outcome;
}

void notifyProcessExited(uint32_t processId, uint32_t parentProcessId) {
    ProcessTable& t = processes();
    {
        std::lock_guard<std::mutex> guard(t.lock);
        // Dropped before the routines run, so a ZwOpenProcess from an exit routine falls through
        // to opening the real Linux process.
        t.simulated.erase(processId);
    }
    const HANDLE pid = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(processId));
    const HANDLE ppid = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(parentProcessId));
    forEachRoutine([&](const RoutineSlot& slot) {
        if (slot.extended)
            reinterpret_cast<PCREATE_PROCESS_NOTIFY_ROUTINE_EX>(slot.routine)(nullptr, pid, nullptr);
        else
            reinterpret_cast<PCREATE_PROCESS_NOTIFY_ROUTINE>(slot.routine)(ppid, pid, FALSE);
    });
}

} // namespace platform::kernel

using namespace platform::kernel;

NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE NotifyRoutine, BOOLEAN Remove) {
    PAGED_CODE();
    return setRoutine(reinterpret_cast<PVOID>(NotifyRoutine), false, Remove);
}

NTSTATUS PsSetCreateProcessNotifyRoutineEx(PCREATE_PROCESS_NOTIFY_ROUTINE_EX NotifyRoutine, BOOLEAN Remove) {
    PAGED_CODE();
    // A routine is registered separately as plain and as extended, so the same function may hold
    // one slot of each kind.
    return setRoutine(reinterpret_cast<PVOID>(NotifyRoutine), true, Remove);
}

// This is the host's own Linux pid.
HANDLE PsGetCurrentProcessId() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(getpid())); }

HANDLE PsGetProcessId(PEPROCESS Process) {
    // Process must be a KernelProcess, as handed to extended routines.
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(reinterpret_cast<KernelProcess*>(Process)->pid));
}

NTSTATUS ZwOpenProcess(PHANDLE ProcessHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                       PCLIENT_ID ClientId) {
    PAGED_CODE();
    (void)ObjectAttributes;
    if (!ProcessHandle || !ClientId) return STATUS_INVALID_PARAMETER;
    *ProcessHandle = nullptr;
    const uintptr_t id = reinterpret_cast<uintptr_t>(ClientId->UniqueProcess);
    // Ids above 32 bits cannot name a stored pid, so they are rejected along with 0.
    if (id == 0 || id > UINT32_MAX) return STATUS_INVALID_CID;
    const uint32_t pid = static_cast<uint32_t>(id);
    std::shared_ptr<KernelProcess> process;
    // This thread's own creation comes first, ahead of the table, which may hold another
    // concurrent creation of the same id. The table is checked next, then simulated processes, and
    // last the real Linux process.
    if (currentProcess && (*currentProcess)->pid == pid) process = *currentProcess;
    if (!process) {
        ProcessTable& t = processes();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.creating.find(pid);
        if (it != t.creating.end()) process = it->second;
        else if ((it = t.simulated.find(pid)) != t.simulated.end()) process = it->second;
    }
    if (!process) {
        process = std::make_shared<KernelProcess>();
        process->pid = pid;
        process->current = pid == static_cast<uint32_t>(getpid());
        process->pidfd = openPidfd(pid);
        // A process that cannot be opened, for example because it no longer exists, is reported as
        // an invalid id.
        if (process->pidfd < 0) return STATUS_INVALID_CID;
        process->parentPid = parentOfLinuxProcess(pid);
    }
    *ProcessHandle = insertKernelHandle(process, DesiredAccess & GENERIC_ALL ? PROCESS_ALL_ACCESS : DesiredAccess);
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryInformationProcess(HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                   PVOID ProcessInformation, ULONG ProcessInformationLength, PULONG ReturnLength) {
    PAGED_CODE();
    std::u16string image;
    if (ProcessHandle == NtCurrentProcess()) {
        image = imageOfLinuxProcess(0);
    } else {
        NTSTATUS status;
        auto process = referenceKernelHandleAs<KernelProcess>(ProcessHandle, KernelObjectType::Process, 0, &status);
        if (!process) return status;
        image = process->imagePath.empty() ? imageOfLinuxProcess(process->pid) : process->imagePath;
        // For an existing process, an empty image means its exe link could not be read, which is
        // reported as terminating.
        if (image.empty()) return STATUS_PROCESS_IS_TERMINATING;
    }
    // The class is checked only after the handle resolves, so a bad handle reports its own error
    // first.
    if (ProcessInformationClass != ProcessImageFileName) return STATUS_INVALID_INFO_CLASS;
    const size_t textBytes = image.size() * sizeof(WCHAR);
    // The length must fit a USHORT. For 100 characters, textBytes is 200 and needed is
    // sizeof(UNICODE_STRING) + 202, which is 218 with a 16-byte UNICODE_STRING.
    if (textBytes + sizeof(WCHAR) > 0xFFFE) return STATUS_NOT_SUPPORTED;
    const ULONG needed = static_cast<ULONG>(sizeof(UNICODE_STRING) + textBytes + sizeof(WCHAR));
    if (ReturnLength) *ReturnLength = needed;
    // ReturnLength is filled even when the buffer is too small, so the caller can retry with that
    // size.
    if (!ProcessInformation || ProcessInformationLength < needed) return STATUS_INFO_LENGTH_MISMATCH;
    auto* s = static_cast<UNICODE_STRING*>(ProcessInformation);
    // The text sits right after the struct in the caller's buffer, and Buffer points there.
    auto* text = reinterpret_cast<WCHAR*>(s + 1);
    memcpy(text, image.data(), textBytes);
    text[image.size()] = 0;
    s->Length = static_cast<USHORT>(textBytes);
    s->MaximumLength = static_cast<USHORT>(textBytes + sizeof(WCHAR));
    s->Buffer = text;
    return STATUS_SUCCESS;
}

NTSTATUS ZwTerminateProcess(HANDLE ProcessHandle, NTSTATUS ExitStatus) {
    PAGED_CODE();
    if (!ProcessHandle || ProcessHandle == NtCurrentProcess()) return STATUS_ACCESS_DENIED; // never the host itself
    NTSTATUS status;
    // The handle must carry PROCESS_TERMINATE.
    auto process = referenceKernelHandleAs<KernelProcess>(ProcessHandle, KernelObjectType::Process, PROCESS_TERMINATE, &status);
    if (!process) return status;
    if (process->current || process->refuseTermination) return STATUS_ACCESS_DENIED;
    // A second termination reports terminating, and the first exit status is kept.
    if (process->terminated.exchange(true)) return STATUS_PROCESS_IS_TERMINATING;
    process->exitStatus = ExitStatus;
    // For a simulated process only the flag and status are recorded. notifyProcessCreated returns
    // them in its outcome.
    if (process->simulated) return STATUS_SUCCESS;
    // terminated stays set even when the kill fails. ESRCH means the process is gone; any other
    // error is reported as access denied.
    if (!sendKill(*process)) return errno == ESRCH ? STATUS_PROCESS_IS_TERMINATING : STATUS_ACCESS_DENIED;
    return STATUS_SUCCESS;
}
