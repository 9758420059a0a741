// Processes and threads: creation, opening, termination, exit codes, times, images, the reaper.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>

#include "ProcFs.h"
#include "ProcessObjects.h"
#include "core/HostFiles.h"
#include "security/SecurityInternal.h"
#include "host/machine.h"
#include "win/process.h"
#include "host/text.h"
#include "host/errors.h"
#include "host/process.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

namespace platform {

// ---------------------------------------------------------------------------------------------
// pidfds

PidFd::~PidFd() {
    if (fd >= 0) ::close(fd);
}

bool PidFd::ended() const {
    struct pollfd p {fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// A pidfd is always opened close-on-exec.
int openPidFd(DWORD pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }

namespace {

int sendSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// ---------------------------------------------------------------------------------------------
// The reaper: one thread that collects the wait status of every child as soon as it ends, so that
// no zombie remains whether or not anyone holds a handle or waits.

// Collects a child's status when it has ended. Caller holds state.mutex.
void reapLocked(ExitState& state, int pidfd) {
    if (state.reaped) return;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
    if (rc == 0 && info.si_pid == 0) return; // still running
    state.reaped = true;
    state.exitTime = currentFileTime();
    if (rc != 0) {
        state.exitCode = state.terminateCode.value_or(0);
        return;
    }
    if (info.si_code == CLD_EXITED)
        state.exitCode = static_cast<DWORD>(info.si_status);
    else
        state.exitCode = state.terminateCode ? *state.terminateCode : exitCodeFromWaitStatus(info.si_code, info.si_status);
}

class Reaper {
public:
    static Reaper& instance() {
        static Reaper* r = new Reaper(); // never destroyed: its thread runs until the process ends
        return *r;
    }

    void add(DWORD pid, const std::shared_ptr<ExitState>& state) {
        int fd = openPidFd(pid);
        if (fd < 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        children_[pid] = Entry{fd, state};
        struct epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.u32 = pid;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
    }

    std::shared_ptr<ExitState> childState(DWORD pid) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = children_.find(pid);
        return it == children_.end() ? nullptr : it->second.state;
    }

private:
    struct Entry {
        int fd;
        std::shared_ptr<ExitState> state;
    };

    Reaper() { epoll_ = ::epoll_create1(EPOLL_CLOEXEC); }

    void run() {
        struct epoll_event events[16];
        while (true) {
            int n = ::epoll_wait(epoll_, events, 16, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            for (int i = 0; i < n; ++i) {
                DWORD pid = events[i].data.u32;
                Entry entry;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    auto it = children_.find(pid);
                    if (it == children_.end()) continue;
                    entry = it->second;
                    children_.erase(it);
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, entry.fd, nullptr);
                }
                {
                    std::lock_guard<std::mutex> lock(entry.state->mutex);
                    reapLocked(*entry.state, entry.fd);
                }
                ::close(entry.fd);
            }
        }
    }

    int epoll_ = -1;
    std::mutex mutex_;
    std::map<DWORD, Entry> children_;
    bool started_ = false;
};

constexpr GenericMapping kProcessMapping{
    PROCESS_VM_READ | PROCESS_QUERY_INFORMATION | READ_CONTROL,
    PROCESS_CREATE_PROCESS | PROCESS_CREATE_THREAD | PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_DUP_HANDLE |
        PROCESS_TERMINATE | PROCESS_SET_QUOTA | PROCESS_SET_INFORMATION | PROCESS_SUSPEND_RESUME | READ_CONTROL,
    SYNCHRONIZE | READ_CONTROL | PROCESS_QUERY_LIMITED_INFORMATION,
    PROCESS_ALL_ACCESS};

constexpr GenericMapping kThreadMapping{
    THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION | READ_CONTROL,
    THREAD_TERMINATE | THREAD_SUSPEND_RESUME | THREAD_SET_INFORMATION | THREAD_SET_CONTEXT | READ_CONTROL,
    SYNCHRONIZE | READ_CONTROL | THREAD_QUERY_LIMITED_INFORMATION,
    THREAD_ALL_ACCESS};

// The access a caller gets to an object: everything for administrators and the object's owner
// (`ownerOrAdministrator`), else only waiting and limited queries. Returns false
// (ERROR_ACCESS_DENIED) when the request asks for more.
bool grantAccess(ACCESS_MASK requested, bool ownerOrAdministrator, ACCESS_MASK all, ACCESS_MASK othersMay,
                 ACCESS_MASK& granted) {
    ACCESS_MASK allowed = ownerOrAdministrator ? all : othersMay;
    if (requested & MAXIMUM_ALLOWED) {
        granted = allowed;
        return true;
    }
    if (requested & ~allowed) return false;
    granted = requested;
    return true;
}

} // namespace

DWORD exitCodeFromWaitStatus(int code, int status) {
    if (code == CLD_EXITED) return static_cast<DWORD>(status);
    switch (status) {
    case SIGSEGV: return 0xC0000005u; // access violation
    case SIGBUS: return 0xC0000006u;  // in-page error
    case SIGILL: return 0xC000001Du;  // illegal instruction
    case SIGFPE: return 0xC0000094u;  // integer division by zero
    case SIGINT: return 0xC000013Au;  // Ctrl-C exit
    case SIGABRT: return 3u;          // abort()
    default: return 1u;
    }
}

// ---------------------------------------------------------------------------------------------
// Objects

ProcessObject::ProcessObject(DWORD pid, std::shared_ptr<PidFd> fd, std::shared_ptr<ExitState> state)
    : pid_(pid), fd_(std::move(fd)), state_(std::move(state)) {
    if (auto stat = readStatLine(pid)) keep(*stat);
}

ProcessObject::ProcessObject(DWORD pid, std::shared_ptr<PidFd> fd, std::shared_ptr<ExitState> state,
                             const StatLine& stat)
    : pid_(pid), fd_(std::move(fd)), state_(std::move(state)) {
    keep(stat);
}

void ProcessObject::keep(const StatLine& stat) {
    image_ = processImagePath(pid_);
    creationTime_ = creationTimeFromStart(stat.starttime);
    kernel_ = ticksToFileTimeUnits(stat.stime);
    user_ = ticksToFileTimeUnits(stat.utime);
    parentPid_ = stat.ppid;
    startTicks_ = stat.starttime;
    known_ = true;
}

bool ProcessObject::self() const { return pid_ == ownProcessId(); }

bool ProcessObject::stillListed() const {
    auto stat = readStatLine(pid_);
    return known_ && stat && stat->starttime == startTicks_ && stat->state != 'Z' && stat->state != 'X';
}

bool ProcessObject::ended() const {
    // An end, once seen, stays: the process is not looked at again.
    if (endSeen()) return true;
    const bool now = fd_->fd >= 0 ? fd_->ended() : !stillListed();
    if (now) endSeen_.store(true, std::memory_order_release);
    return now;
}

WaitPoint ProcessObject::waitPoint() {
    WaitPoint w;
    w.fd = fd_->fd;
    return w;
}

AcquireResult ProcessObject::tryAcquire() { return ended() ? AcquireResult::Acquired : AcquireResult::NotSignalled; }

bool ProcessObject::isSignalled() { return ended(); }

GenericMapping ProcessObject::genericMapping() const { return kProcessMapping; }

DWORD ProcessObject::exitCode() {
    if (state_->child) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        reapLocked(*state_, fd_->fd);
        return state_->reaped ? state_->exitCode : STILL_ACTIVE;
    }
    if (!ended()) return STILL_ACTIVE;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->terminateCode) return *state_->terminateCode;
    if (state_->seenExitCode) return *state_->seenExitCode;
    // A zombie whose parent has not collected it yet still shows its wait status. What was seen of
    // the ended process is final once it is a zombie with its status, gone, or another process
    // under its id; a process seen in the last steps of its end may still show its status later.
    const auto stat = readStatLine(pid_);
    if (stat && stat->starttime == startTicks_ && stat->state == 'Z' && stat->exitCode >= 0) {
        const int ws = stat->exitCode;
        state_->seenExitCode =
            WIFEXITED(ws) ? static_cast<DWORD>(WEXITSTATUS(ws)) : exitCodeFromWaitStatus(CLD_KILLED, WTERMSIG(ws));
        return *state_->seenExitCode;
    }
    if (!stat || stat->starttime != startTicks_) state_->seenExitCode = 0;
    return 0;
}

std::string ProcessObject::imagePath() {
    std::lock_guard<std::mutex> lock(mutex_);
    // An exec replaces the image: while the process runs, its image is the one /proc shows now
    // (unless this process started it and knows it); once it has ended, the last one read stays,
    // as its id may already name another process.
    // The look after the read tells whether the image read was this process's: it was, if the
    // process still ran after it.
    if (!imageGiven_ && !endSeen()) {
        std::string now = processImagePath(pid_);
        if (!now.empty() && !ended()) image_ = std::move(now);
    }
    return image_;
}

void ProcessObject::setImagePath(const std::string& linuxPath) {
    std::lock_guard<std::mutex> lock(mutex_);
    char resolved[PATH_MAX];
    image_ = ::realpath(linuxPath.c_str(), resolved) ? std::string(resolved) : linuxPath;
    imageGiven_ = true;
}

namespace {

// The CPU clocks the kernel keeps for a whole process: user and system time together, and user time
// alone.
clockid_t processCpuClock(DWORD pid, int which) {
    return static_cast<clockid_t>((~static_cast<clockid_t>(pid) << 3) | which);
}
constexpr int kProfClock = 0;    // user and system time
constexpr int kVirtualClock = 1; // user time

ULONGLONG fileTimeUnits(const timespec& t) {
    return static_cast<ULONGLONG>(t.tv_sec) * 10000000ull + static_cast<ULONGLONG>(t.tv_nsec) / 100;
}

} // namespace

bool ProcessObject::liveCpuTimes(ULONGLONG& kernel, ULONGLONG& user) const {
    // The process's CPU clocks are read by its id, with nothing of its memory: a process read in the
    // moment it ends is not held up. The reading was this very process's if it had not ended after
    // it, since its id is passed on only after its end.
    if (fd_->fd < 0) return false;
    timespec both{}, userOnly{};
    if (::clock_gettime(processCpuClock(pid_, kProfClock), &both) != 0 ||
        ::clock_gettime(processCpuClock(pid_, kVirtualClock), &userOnly) != 0 || ended())
        return false;
    user = fileTimeUnits(userOnly);
    const ULONGLONG total = fileTimeUnits(both);
    kernel = total > user ? total - user : 0;
    return true;
}

void ProcessObject::cpuTimes(ULONGLONG& kernel, ULONGLONG& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    ULONGLONG kernelNow = 0, userNow = 0;
    if (!endSeen() && liveCpuTimes(kernelNow, userNow)) {
        // The clocks and the stat line count a little apart: what is reported never goes back.
        kernel_ = std::max(kernel_, kernelNow);
        user_ = std::max(user_, userNow);
    } else {
        // Only this very process's entry counts (its start time): once it ended, its id may name
        // another process. A zombie's times are its last.
        auto stat = endSeen() ? std::nullopt : readStatLine(pid_);
        if (stat && stat->starttime == startTicks_) {
            kernel_ = std::max(kernel_, ticksToFileTimeUnits(stat->stime));
            user_ = std::max(user_, ticksToFileTimeUnits(stat->utime));
        }
    }
    kernel = kernel_;
    user = user_;
}

void ProcessObject::keepCommandLine(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    commandLine_ = std::move(line);
}

std::optional<std::string> ProcessObject::keptCommandLine() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commandLine_;
}

void ProcessObject::forgetCommandLine() {
    std::lock_guard<std::mutex> lock(mutex_);
    commandLine_.reset();
}

WaitPoint ThreadObject::waitPoint() { return owner_->waitPoint(); }

AcquireResult ThreadObject::tryAcquire() { return isSignalled() ? AcquireResult::Acquired : AcquireResult::NotSignalled; }

bool ThreadObject::isSignalled() { return owner_->ended() || !threadExists(owner_->pid(), tid_); }

GenericMapping ThreadObject::genericMapping() const { return kThreadMapping; }

namespace {
// The objects that GetCurrentProcess() and GetCurrentThread() name.
std::shared_ptr<KernelObject> resolvePseudoHandle(HANDLE h) {
    if (h == currentProcessPseudoHandle()) return selfProcessObject();
    if (h == currentThreadPseudoHandle())
        return std::make_shared<ThreadObject>(static_cast<DWORD>(::gettid()), selfProcessObject());
    return nullptr;
}
const bool g_resolverInstalled = (setPseudoHandleResolver(&resolvePseudoHandle), true);
} // namespace

std::shared_ptr<ProcessObject> selfProcessObject() {
    static std::mutex m;
    static std::shared_ptr<ProcessObject>* self = nullptr;
    static pid_t selfPid = 0;
    std::lock_guard<std::mutex> lock(m);
    const pid_t own = static_cast<pid_t>(ownProcessId());
    if (!self || selfPid != own) { // a forked child makes its own
        int fd = openPidFd(static_cast<DWORD>(own));
        auto obj = std::make_shared<ProcessObject>(static_cast<DWORD>(own), std::make_shared<PidFd>(fd),
                                                   std::make_shared<ExitState>());
        self = new std::shared_ptr<ProcessObject>(obj); // never destroyed: used during exit
        selfPid = own;
    }
    return *self;
}

std::shared_ptr<ProcessObject> makeProcessObject(DWORD pid, DWORD* error, uint32_t* ownerUid) {
    const bool realTable = hostProcIsReal();
    if (realTable && pid == ownProcessId()) {
        if (ownerUid) *ownerUid = static_cast<uint32_t>(::getuid());
        return selfProcessObject();
    }
    // Process 0, unknown ids, thread ids that are not a process, kernel threads: no such process.
    // An id found unused is not looked at further. On the real table the kernel gives a pidfd only
    // for a process; a process table that the root shows instead of /proc has no pidfds (its
    // processes can be opened and queried, not waited on or ended), and its status tells.
    const auto noSuchProcess = [&](int fd) {
        if (fd >= 0) ::close(fd);
        *error = ERROR_INVALID_PARAMETER;
        return nullptr;
    };
    if (pid == 0) return noSuchProcess(-1);
    std::optional<StatusFacts> status;
    int fd = -1;
    if (realTable) {
        fd = openPidFd(pid);
        if (fd < 0) return noSuchProcess(-1);
    } else {
        status = readStatus(pid);
        if (!status || status->tgid != pid) return noSuchProcess(-1);
    }
    auto stat = readStatLine(pid);
    if (!stat || (stat->flags & 0x00200000ul)) return noSuchProcess(fd);
    // The owner is read only for a caller whose access depends on it.
    if (ownerUid) {
        if (!status) status = readStatus(pid);
        if (!status) return noSuchProcess(fd);
        *ownerUid = status->uid;
    }
    auto child = realTable ? Reaper::instance().childState(pid) : nullptr;
    return std::make_shared<ProcessObject>(pid, std::make_shared<PidFd>(fd),
                                           child ? child : std::make_shared<ExitState>(), *stat);
}

std::shared_ptr<ProcessObject> referenceProcess(HANDLE h, ACCESS_MASK required, ACCESS_MASK anyOf) {
    if (h == currentProcessPseudoHandle()) return selfProcessObject();
    DWORD error = 0;
    auto obj = referenceHandleAs<ProcessObject>(h, ObjectType::Process, required, &error);
    if (!obj) {
        SetLastError(error);
        return nullptr;
    }
    if (anyOf && !(handleAccess(h) & anyOf)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return obj;
}

std::shared_ptr<ThreadObject> referenceThread(HANDLE h, ACCESS_MASK required) {
    if (h == currentThreadPseudoHandle())
        return std::make_shared<ThreadObject>(static_cast<DWORD>(::gettid()), selfProcessObject());
    DWORD error = 0;
    auto obj = referenceHandleAs<ThreadObject>(h, ObjectType::Thread, required, &error);
    if (!obj) SetLastError(error);
    return obj;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Finding the image of a command line

bool hasExtension(const std::wstring& path) {
    size_t sep = path.find_last_of(L"\\/:");
    size_t dot = path.rfind(L'.');
    return dot != std::wstring::npos && (sep == std::wstring::npos || dot > sep);
}

bool hasFolder(const std::wstring& name) { return name.find_first_of(L"\\/:") != std::wstring::npos; }

// Linux path of an existing regular file for the Windows path, trying ".exe" first when
// `appendExe`; nullopt with *error (2, 3 or 5) otherwise.
std::optional<std::string> resolveImage(const std::wstring& windowsPath, bool appendExe, DWORD* error) {
    std::vector<std::wstring> variants;
    if (appendExe && !hasExtension(windowsPath)) variants.push_back(windowsPath + L".exe");
    variants.push_back(windowsPath);
    for (auto& v : variants) {
        DWORD e = 0;
        auto linux = toLinuxPath(v, &e);
        if (!linux) {
            *error = e ? e : ERROR_PATH_NOT_FOUND;
            continue;
        }
        struct stat st {};
        if (::stat(linux->c_str(), &st) != 0) {
            *error = win32FromErrnoForPath(errno, *linux);
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            *error = ERROR_ACCESS_DENIED;
            continue;
        }
        return linux;
    }
    return std::nullopt;
}

std::optional<std::string> findImage(const std::wstring& name, bool searched, DWORD* error) {
    *error = ERROR_FILE_NOT_FOUND;
    if (name.empty()) {
        *error = ERROR_PATH_NOT_FOUND;
        return std::nullopt;
    }
    if (!searched || hasFolder(name)) return resolveImage(name, searched, error);
    std::vector<std::wstring> folders;
    std::string own = processImagePath(static_cast<DWORD>(::getpid()));
    if (!own.empty()) {
        std::wstring w = toWindowsPath(own);
        size_t sep = w.rfind(L'\\');
        if (sep != std::wstring::npos) folders.push_back(w.substr(0, sep));
    }
    folders.push_back(currentDirectory());
    std::wstring systemRoot = environmentVariable(L"SystemRoot").value_or(L"C:\\Windows");
    folders.push_back(systemRoot + L"\\System32");
    folders.push_back(systemRoot);
    std::wstring path = environmentVariable(L"PATH").value_or(L"");
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring folder = path.substr(start, end - start);
        if (!folder.empty()) folders.push_back(folder);
        start = end + 1;
    }
    for (auto& folder : folders) {
        std::wstring candidate = folder;
        if (!candidate.empty() && candidate.back() != L'\\') candidate.push_back(L'\\');
        candidate += name;
        DWORD e = 0;
        if (auto found = resolveImage(candidate, true, &e)) return found;
    }
    *error = ERROR_FILE_NOT_FOUND;
    return std::nullopt;
}

DWORD spawnError(int err) {
    switch (err) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case E2BIG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    default: return win32FromErrno(err);
    }
}

int fdOfHandle(HANDLE h) {
    if (!h || h == INVALID_HANDLE_VALUE) return -1;
    DWORD error = 0;
    auto obj = referenceHandle(h, ObjectType::Other, 0, &error);
    return obj ? obj->fileDescriptor() : -1;
}

} // namespace

} // namespace platform

using namespace platform;

BOOL CreateProcessW(const wchar_t* applicationName, wchar_t* commandLine, SECURITY_ATTRIBUTES*, SECURITY_ATTRIBUTES*,
                    BOOL inheritHandles, DWORD creationFlags, void* environment, const wchar_t* currentDirectory,
                    STARTUPINFOW* startupInfo, PROCESS_INFORMATION* processInformation) {
    if (!processInformation || !startupInfo || (!applicationName && !commandLine)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (environment || (creationFlags & (DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS | CREATE_SUSPENDED))) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    std::wstring line = commandLine ? std::wstring(commandLine) : std::wstring(applicationName);
    std::vector<std::wstring> args = splitWindowsCommandLine(line);
    if (args.empty()) {
        if (!applicationName) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return FALSE;
        }
        args.push_back(applicationName);
    }

    DWORD error = 0;
    std::optional<std::string> image = applicationName ? findImage(applicationName, false, &error)
                                                       : findImage(args[0], true, &error);
    if (!image) {
        SetLastError(error);
        return FALSE;
    }
    std::optional<std::string> folder;
    if (currentDirectory) {
        DWORD e = 0;
        folder = toLinuxPath(currentDirectory, &e);
        struct stat st {};
        if (!folder || ::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            SetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
    }

    std::vector<std::string> argvUtf8;
    for (auto& a : args) argvUtf8.push_back(wideToUtf8(a));
    std::vector<char*> argv;
    for (auto& a : argvUtf8) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (folder) posix_spawn_file_actions_addchdir_np(&actions, folder->c_str());
    if (inheritHandles && (startupInfo->dwFlags & STARTF_USESTDHANDLES)) {
        HANDLE std3[3] = {startupInfo->hStdInput, startupInfo->hStdOutput, startupInfo->hStdError};
        for (int i = 0; i < 3; ++i) {
            int fd = fdOfHandle(std3[i]);
            if (fd >= 0) posix_spawn_file_actions_adddup2(&actions, fd, i);
        }
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (creationFlags & DETACHED_PROCESS) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (creationFlags & CREATE_NEW_PROCESS_GROUP) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, image->c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        SetLastError(spawnError(rc));
        return FALSE;
    }

    auto state = std::make_shared<ExitState>();
    state->child = true;
    int fd = openPidFd(static_cast<DWORD>(pid));
    Reaper::instance().add(static_cast<DWORD>(pid), state);
    auto process = std::make_shared<ProcessObject>(static_cast<DWORD>(pid), std::make_shared<PidFd>(fd), state);
    process->setImagePath(*image);
    auto thread = std::make_shared<ThreadObject>(static_cast<DWORD>(pid), process);
    processInformation->hProcess = insertHandle(process, PROCESS_ALL_ACCESS);
    processInformation->hThread = insertHandle(thread, THREAD_ALL_ACCESS);
    processInformation->dwProcessId = static_cast<DWORD>(pid);
    processInformation->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
    auto obj = referenceProcess(process, 0, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION);
    if (!obj) return FALSE;
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *exitCode = obj->exitCode();
    return TRUE;
}

HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) {
    DWORD error = 0;
    uint32_t owner = 0;
    // An administrator gets every process whoever owns it: the owner is read only for others.
    const bool administrator = platform::isAdministrator();
    auto obj = makeProcessObject(processId, &error, administrator ? nullptr : &owner);
    if (!obj) {
        SetLastError(error);
        return nullptr;
    }
    ACCESS_MASK granted = 0;
    const bool ownerOrAdministrator = administrator || owner == ::geteuid();
    if (!grantAccess(mapGenericAccess(desiredAccess, kProcessMapping), ownerOrAdministrator, PROCESS_ALL_ACCESS,
                     SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, granted)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return insertHandle(obj, granted, inheritHandle != FALSE);
}

namespace {

// Ends another process (SIGKILL) and records the exit code its waiters will see; a failed kill
// takes the code back.
BOOL killWithCode(ProcessObject& process, DWORD exitCode) {
    {
        std::lock_guard<std::mutex> lock(process.exitState()->mutex);
        if (!process.exitState()->terminateCode) process.exitState()->terminateCode = exitCode;
    }
    if (sendSignal(process.pidfd()->fd, SIGKILL) != 0 && errno != ESRCH) {
        DWORD e = errno == EPERM ? ERROR_ACCESS_DENIED : win32FromErrno(errno);
        std::lock_guard<std::mutex> lock(process.exitState()->mutex);
        process.exitState()->terminateCode.reset();
        SetLastError(e);
        return FALSE;
    }
    return TRUE;
}

} // namespace

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
    auto obj = referenceProcess(process, PROCESS_TERMINATE);
    if (!obj) return FALSE;
    if (obj->self()) ::_exit(static_cast<int>(exitCode));
    if (obj->ended()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return killWithCode(*obj, exitCode);
}

DWORD GetProcessId(HANDLE process) {
    auto obj = referenceProcess(process, 0);
    return obj ? obj->pid() : 0;
}

DWORD GetCurrentProcessId() { return ownProcessId(); }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::gettid()); }

DWORD GetThreadId(HANDLE thread) {
    auto obj = referenceThread(thread, 0);
    return obj ? obj->tid() : 0;
}

void ExitProcess(UINT exitCode) { ::exit(static_cast<int>(exitCode)); }

HANDLE OpenThread(DWORD desiredAccess, BOOL inheritHandle, DWORD threadId) {
    auto status = threadId ? readStatus(threadId) : std::nullopt;
    if (!status || status->tgid == 0 || !threadExists(status->tgid, threadId)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DWORD error = 0;
    auto owner = makeProcessObject(status->tgid, &error);
    if (!owner) {
        SetLastError(error);
        return nullptr;
    }
    ACCESS_MASK granted = 0;
    const bool ownerOrAdministrator = status->uid == ::geteuid() || platform::isAdministrator();
    if (!grantAccess(mapGenericAccess(desiredAccess, kThreadMapping), ownerOrAdministrator, THREAD_ALL_ACCESS,
                     SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, granted)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return insertHandle(std::make_shared<ThreadObject>(threadId, owner), granted, inheritHandle != FALSE);
}

BOOL TerminateThread(HANDLE thread, DWORD exitCode) {
    auto obj = referenceThread(thread, THREAD_TERMINATE);
    if (!obj) return FALSE;
    auto& owner = obj->owner();
    if (owner->self()) {
        // One thread of this process cannot be ended safely on Linux.
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (owner->ended() || !threadExists(owner->pid(), obj->tid())) return TRUE; // already gone
    // Linux ends one thread of another process only by ending the whole process.
    return killWithCode(*owner, exitCode);
}

void Sleep(DWORD milliseconds) { SleepEx(milliseconds, FALSE); }

DWORD SleepEx(DWORD milliseconds, BOOL) {
    if (milliseconds == INFINITE) {
        while (true) ::pause();
    }
    struct timespec ts {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return 0;
}

BOOL GetProcessTimes(HANDLE process, FILETIME* creationTime, FILETIME* exitTime, FILETIME* kernelTime,
                     FILETIME* userTime) {
    auto obj = referenceProcess(process, 0, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION);
    if (!obj) return FALSE;
    if (!creationTime || !exitTime || !kernelTime || !userTime) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    ULONGLONG kernel = 0, user = 0;
    obj->cpuTimes(kernel, user);
    ULONGLONG ended = 0;
    if (obj->exitState()->child) {
        std::lock_guard<std::mutex> lock(obj->exitState()->mutex);
        if (obj->exitState()->reaped) ended = obj->exitState()->exitTime;
    } else if (!obj->self() && obj->ended()) {
        // Another process's end is seen, not collected: its exit time is when it was first seen ended.
        std::lock_guard<std::mutex> lock(obj->exitState()->mutex);
        if (!obj->exitState()->exitTime) obj->exitState()->exitTime = currentFileTime();
        ended = obj->exitState()->exitTime;
    }
    *creationTime = makeFileTime(obj->creationTime());
    *exitTime = makeFileTime(ended);
    *kernelTime = makeFileTime(kernel);
    *userTime = makeFileTime(user);
    return TRUE;
}

namespace {
// Copies a path into a caller's buffer: the length without terminator, or 0 with
// ERROR_INSUFFICIENT_BUFFER when it does not fit with its terminator.
DWORD copyPath(const std::wstring& path, wchar_t* buffer, DWORD size) {
    if (!buffer || size < path.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wmemcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}
} // namespace

DWORD GetProcessImageFileNameW(HANDLE process, wchar_t* imageFileName, DWORD size) {
    auto obj = referenceProcess(process, 0, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION);
    if (!obj) return 0;
    std::string image = obj->imagePath();
    if (image.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    return copyPath(toDevicePath(image), imageFileName, size);
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, wchar_t* exeName, DWORD* size) {
    auto obj = referenceProcess(process, 0, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION);
    if (!obj) return FALSE;
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string image = obj->imagePath();
    if (image.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::wstring path = (flags & PROCESS_NAME_NATIVE) ? toDevicePath(image) : toWindowsPath(image);
    DWORD n = copyPath(path, exeName, *size);
    if (n == 0) return FALSE;
    *size = n;
    return TRUE;
}

namespace {

// Whether the id names a process, not one of its other threads. On the real table the kernel
// tells it by giving a pidfd only for a process, which reads nothing of it.
bool namesProcess(DWORD processId) {
    if (processId == 0) return false;
    if (hostProcIsReal()) {
        const int fd = openPidFd(processId);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }
    auto status = readStatus(processId);
    return status && status->tgid == processId;
}

} // namespace

BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
    if (!sessionId || !namesProcess(processId)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The audit login session: unset (all ones) for processes started outside a login, such as
    // services and daemons, which are in session 0 as on Windows.
    DWORD session = 0;
    int fd = ::open(procPidPath(processId, "sessionid").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[32] = {};
        ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n > 0) {
            unsigned long v = std::strtoul(buf, nullptr, 10);
            if (v != 0xFFFFFFFFul) session = static_cast<DWORD>(v);
        }
    }
    *sessionId = session;
    return TRUE;
}
