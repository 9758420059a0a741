// The control side of the service manager: handles of the manager and of services, starting a
// service's program detached as its account, controls through the dispatcher's socket, status.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "security/SecurityInternal.h"
#include "services/ControlProtocol.h"
#include "services/ServiceState.h"
#include "win/errors.h"
#include "win/process.h"
#include "win/services.h"
#include "host/machine.h"
#include "host/text.h"
#include "host/errors.h"
#include "host/process.h"

extern char** environ;

namespace platform::services {

namespace {

// The state behind an SC_HANDLE. manager separates manager handles from service handles, and
// access is the granted mask that serviceHandle checks on each call.
struct ScObject {
    bool manager = false;
    std::wstring name; // services: the name as the database spells it
    DWORD access = 0;
};

std::mutex g_handlesLock;
// Allocated once and never deleted; every access happens under g_handlesLock.
std::map<SC_HANDLE, std::shared_ptr<ScObject>>& handles() {
    static auto* m = new std::map<SC_HANDLE, std::shared_ptr<ScObject>>();
    return *m;
}
uintptr_t g_nextHandle = 0x5c000;

// Handle values grow by 8 under the lock and are never reused within a process. They are only map
// keys and are never dereferenced.
SC_HANDLE insert(std::shared_ptr<ScObject> obj) {
    std::lock_guard<std::mutex> g(g_handlesLock);
    g_nextHandle += 8;
    auto h = reinterpret_cast<SC_HANDLE>(g_nextHandle);
    handles()[h] = std::move(obj);
    return h;
}

// Returns null when the kind does not match, so a service handle passed where a manager is
// expected fails like an unknown handle.
std::shared_ptr<ScObject> lookup(SC_HANDLE h, bool manager) {
    std::lock_guard<std::mutex> g(g_handlesLock);
    auto it = handles().find(h);
    if (it == handles().end() || it->second->manager != manager) return nullptr;
    return it->second;
}

// A service handle that grants `needed`; sets the last error otherwise.
std::shared_ptr<ScObject> serviceHandle(SC_HANDLE h, DWORD needed) {
    auto obj = lookup(h, false);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((obj->access & needed) != needed) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return obj;
}

// Replaces each generic bit with its specific rights and passes every other bit through. Example:
// GENERIC_READ | SERVICE_START becomes the read set plus SERVICE_START.
DWORD mapGeneric(DWORD access, DWORD read, DWORD write, DWORD execute, DWORD all) {
    DWORD out = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ) out |= read;
    if (access & GENERIC_WRITE) out |= write;
    if (access & GENERIC_EXECUTE) out |= execute;
    if (access & GENERIC_ALL) out |= all;
    return out;
}

// Grants `desired` (after mapping) from what the caller may have; false when something is missing.
bool grant(DWORD desired, DWORD everyone, DWORD all, DWORD* granted) {
    DWORD allowed = platform::isAdministrator() ? all : everyone;
    if (desired & MAXIMUM_ALLOWED) {
        *granted = allowed;
        return true;
    }
    if (desired & ~allowed) return false;
    *granted = desired;
    return true;
}

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The Linux account a service runs as: LocalSystem is root; LocalService and NetworkService are
// "nobody"; ".\user" or "<computer>\user" a user of this machine.
std::optional<Account> accountFor(const std::wstring& objectName) {
    std::wstring n = objectName;
    if (n.empty() || iequals(n, L"LocalSystem") || iequals(n, L".\\LocalSystem") || iequals(n, L"NT AUTHORITY\\SYSTEM"))
        return Account{0, 0};
    std::string user;
    if (iequals(n, L"NT AUTHORITY\\LocalService") || iequals(n, L"NT AUTHORITY\\NetworkService")) {
        user = "nobody";
    } else {
        auto slash = n.find(L'\\');
        if (slash != std::wstring::npos) {
            std::wstring domain = n.substr(0, slash);
            if (domain != L"." && !iequals(domain, osProfile().computerName)) return std::nullopt;
            n = n.substr(slash + 1);
        }
        user = wideToUtf8(n);
    }
    struct passwd* pw = ::getpwnam(user.c_str());
    if (!pw) return std::nullopt;
    return Account{pw->pw_uid, pw->pw_gid};
}

// A setting that does not parse falls back to 30000 ms; StartServiceW uses this value twice, once
// for the exec result and once for the ready wait.
DWORD startTimeoutMs() {
    try {
        return static_cast<DWORD>(std::stoul(setting("settings", "ServiceStartTimeoutMs", "30000")));
    } catch (...) {
        return 30000;
    }
}

// Owns one descriptor; reset closes the old one before taking the new. It cannot be copied, so
// each descriptor has a single owner.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Both ends are close-on-exec, so none reaches the service program unless it is deliberately
// dup2'd into place in launchDetached.
bool makePipe(Fd& readEnd, Fd& writeEnd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    readEnd.reset(p[0]);
    writeEnd.reset(p[1]);
    return true;
}

// Reads exactly n bytes unless the pipe ends or the time is up; returns the bytes read.
size_t readFor(int fd, void* buf, size_t n, int timeoutMs) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t k = ::read(fd, static_cast<char*>(buf) + got, n - got);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        got += static_cast<size_t>(k);
    }
    return got;
}

struct Launch {
    std::string image;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string workingFolder;
    int output = -1;
    Account account;
};

constexpr int kReadyFd = 3;

// Starts the program detached (its own session, reparented away from the caller) and returns its
// pid; the program waits on `go` before it runs, so the manager can record it first. Exec errors
// come back through `execError`, and the program inherits `ready` as descriptor 3.
pid_t launchDetached(const Launch& l, int goRead, int readyWrite, int execErrorWrite, DWORD* error) {
    // argv and envp are built before forking so that the child allocates nothing between fork and
    // exec.
    std::vector<char*> argv, envp;
    for (auto& a : l.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : l.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    Fd pidRead, pidWrite;
    if (!makePipe(pidRead, pidWrite)) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return -1;
    }
    pid_t middle = ::fork();
    if (middle < 0) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return -1;
    }
    if (middle == 0) {
        // Only async-signal-safe calls from here to exec.
        pid_t child = ::fork();
        if (child != 0) {
            (void)!::write(pidWrite.get(), &child, sizeof child);
            ::_exit(0);
        }
        ::setsid();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        char go = 0;
        if (::read(goRead, &go, 1) != 1 || go != 'g') ::_exit(1);
        // Move what the program keeps out of the way first, then into place: 0, 1, 2, the ready
        // pipe as 3 (inherited), the exec-error pipe as 4 (closed by a successful exec).
        int ready = ::fcntl(readyWrite, F_DUPFD, 10);
        int execError = ::fcntl(execErrorWrite, F_DUPFD, 10);
        int output = l.output >= 0 ? ::fcntl(l.output, F_DUPFD, 10) : -1;
        int devnull = ::open("/dev/null", O_RDWR);
        if (ready < 0 || execError < 0 || devnull < 0) ::_exit(125);
        ::dup2(devnull, 0);
        ::dup2(output >= 0 ? output : devnull, 1);
        ::dup2(output >= 0 ? output : devnull, 2);
        ::dup2(ready, kReadyFd);
        ::dup2(execError, kReadyFd + 1);
        ::fcntl(kReadyFd + 1, F_SETFD, FD_CLOEXEC);
        ::syscall(SYS_close_range, kReadyFd + 2, ~0u, 0);
        // Groups and gid must be dropped before the uid, because after setresuid to a non-root
        // account the process can no longer change them.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(l.account.gid, l.account.gid, l.account.gid) != 0 ||
            ::setresuid(l.account.uid, l.account.uid, l.account.uid) != 0) {
            int e = EPERM;
            (void)!::write(kReadyFd + 1, &e, sizeof e);
            ::_exit(126);
        }
        if (::chdir(l.workingFolder.c_str()) != 0) (void)!::chdir("/");
        ::execve(l.image.c_str(), argv.data(), envp.data());
        int e = errno;
        (void)!::write(kReadyFd + 1, &e, sizeof e);
        ::_exit(127);
    }
    // Closing the parent's write end lets readFor see end of file if the middle process dies
    // without writing a pid.
    pidWrite.reset();
    pid_t child = -1;
    size_t got = readFor(pidRead.get(), &child, sizeof child, 10000);
    int status = 0;
    // The middle process is reaped even when no pid arrived, so it does not linger.
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (got != sizeof child || child <= 0) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return -1;
    }
    return child;
}

// The caller's Linux environment with the machine root, and the service's name, by which the
// security area gives the process its service SID.
std::vector<std::string> environmentFor(const std::wstring& serviceName) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "PLATFORM_ROOT=", 14) != 0 && std::strncmp(*e, "PLATFORM_SERVICE_NAME=", 22) != 0)
            env.push_back(*e);
    env.push_back("PLATFORM_ROOT=" + machineRoot());
    env.push_back("PLATFORM_SERVICE_NAME=" + wideToUtf8(serviceName));
    return env;
}

bool fail(DWORD error) {
    SetLastError(error);
    return false;
}

} // namespace

} // namespace platform::services

using namespace platform::services;

// A machine name may carry a leading "\\"; only this computer's name, "." and "localhost" are
// accepted. Every manager handle gets SC_MANAGER_CONNECT on top of what grant allows.
SC_HANDLE OpenSCManagerW(const wchar_t* machineName, const wchar_t* databaseName, DWORD desiredAccess) {
    if (machineName && *machineName) {
        std::wstring m = machineName;
        if (m.rfind(L"\\\\", 0) == 0) m = m.substr(2);
        if (!platform::iequals(m, platform::osProfile().computerName) && m != L"." && !platform::iequals(m, L"localhost")) {
            SetLastError(1722); // RPC_S_SERVER_UNAVAILABLE: no other machine is reachable
            return nullptr;
        }
    }
    if (databaseName && *databaseName && !platform::iequals(databaseName, L"ServicesActive")) {
        SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return nullptr;
    }
    DWORD access = mapGeneric(desiredAccess, READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS,
                              READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG,
                              READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK, SC_MANAGER_ALL_ACCESS);
    DWORD granted = 0;
    if (!grant(access, READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS,
               SC_MANAGER_ALL_ACCESS, &granted)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto obj = std::make_shared<ScObject>();
    obj->manager = true;
    obj->access = granted | SC_MANAGER_CONNECT;
    return insert(obj);
}

// The handle keeps the name as readConfig spells it, so later calls on the handle find the same
// database entry whatever letter case the caller used.
SC_HANDLE OpenServiceW(SC_HANDLE manager, const wchar_t* serviceName, DWORD desiredAccess) {
    auto m = lookup(manager, true);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!serviceName) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    DWORD error = 0;
    auto config = readConfig(serviceName, &error);
    if (!config) {
        SetLastError(error);
        return nullptr;
    }
    DWORD access = mapGeneric(desiredAccess,
                              READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                                  SERVICE_ENUMERATE_DEPENDENTS,
                              READ_CONTROL | SERVICE_CHANGE_CONFIG,
                              READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                                  SERVICE_USER_DEFINED_CONTROL,
                              SERVICE_ALL_ACCESS);
    DWORD granted = 0;
    if (!grant(access,
               READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                   SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL,
               SERVICE_ALL_ACCESS, &granted)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto obj = std::make_shared<ScObject>();
    obj->name = config->name;
    obj->access = granted;
    return insert(obj);
}

// Closes handles of either kind; closing the same handle a second time fails with
// ERROR_INVALID_HANDLE.
BOOL CloseServiceHandle(SC_HANDLE handle) {
    std::lock_guard<std::mutex> g(g_handlesLock);
    if (handles().erase(handle) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// Besides SERVICE_START on the handle, the caller must be an administrator. The steps run in this
// order: checks, lock, state files, launch behind the go gate, record, release, then wait for the
// ready byte or the process's end.
BOOL StartServiceW(SC_HANDLE service, DWORD argc, const wchar_t** argv) {
    auto obj = serviceHandle(service, SERVICE_START);
    if (!obj) return FALSE;
    if (!platform::isAdministrator()) return fail(ERROR_ACCESS_DENIED);
    DWORD error = 0;
    auto config = readConfig(obj->name, &error);
    if (!config) return fail(error);
    if (config->type & (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER)) return fail(ERROR_NOT_SUPPORTED);
    if (config->start == SERVICE_DISABLED) return fail(ERROR_SERVICE_DISABLED);

    std::string folder = stateFolder(config->name);
    ::mkdir(platform::rootPath("services").c_str(), 0755);
    ::mkdir(folder.c_str(), 0755);
    // The exclusive flock serializes concurrent starts of the same service. It is released when
    // lock is destroyed on return, so the stopped-state check below and the launch happen under
    // it.
    Fd lock(::open((folder + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX) != 0) return fail(platform::win32FromErrno(errno));
    if (queryStatus(*config).dwCurrentState != SERVICE_STOPPED) return fail(ERROR_SERVICE_ALREADY_RUNNING);

    // The program and its account.
    auto words = platform::splitWindowsCommandLine(config->imagePath);
    if (words.empty() || words[0].empty()) return fail(ERROR_PATH_NOT_FOUND);
    DWORD pathError = 0;
    auto image = platform::toLinuxPath(words[0], &pathError);
    if (!image) return fail(pathError ? pathError : ERROR_PATH_NOT_FOUND);
    struct stat st{};
    if (::stat(image->c_str(), &st) != 0) return fail(platform::win32FromErrnoForPath(errno, *image));
    // access() checks the caller's real uid, not the service account's.
    if (!S_ISREG(st.st_mode) || ::access(image->c_str(), X_OK) != 0) return fail(ERROR_ACCESS_DENIED);
    auto account = accountFor(config->account);
    if (!account) return fail(ERROR_SERVICE_LOGON_FAILED);

    Launch launch;
    launch.image = *image;
    launch.argv.push_back(*image);
    for (size_t i = 1; i < words.size(); ++i) launch.argv.push_back(platform::wideToUtf8(words[i]));
    launch.env = environmentFor(config->name);
    auto system32 = platform::toLinuxPath(platform::expandWindowsEnvironment(L"%SystemRoot%\\System32"));
    launch.workingFolder = system32 ? *system32 : "/";
    launch.account = *account;

    // Files the service writes as its account; the start arguments, which only the manager writes.
    std::string args;
    // Each argument is followed by a NUL, and a null argument becomes an empty string: {"a", "bc"}
    // gives "a\0bc\0", five bytes.
    for (DWORD i = 0; i < argc && argv; ++i) args += platform::wideToUtf8(argv[i] ? argv[i] : L"") + '\0';
    {
        Fd a(::open((folder + "/args").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (a.get() < 0 || ::write(a.get(), args.data(), args.size()) != static_cast<ssize_t>(args.size()))
            return fail(platform::win32FromErrno(errno));
    }
    // The run folder belongs to the service account so that its dispatcher can create the control
    // socket there; the old socket is removed first.
    std::string run = folder + "/run";
    ::mkdir(run.c_str(), 0755);
    if (::chown(run.c_str(), account->uid, account->gid) != 0) return fail(platform::win32FromErrno(errno));
    ::unlink(controlSocketPath(folder).c_str());
    // Each file is unlinked and recreated with O_EXCL and O_NOFOLLOW, so it is a fresh regular
    // file owned by the service account, not whatever was left at that path.
    for (const char* f : {"status", "history", "output"}) {
        std::string path = folder + "/" + f;
        ::unlink(path.c_str());
        Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (file.get() < 0 || ::fchown(file.get(), account->uid, account->gid) != 0)
            return fail(platform::win32FromErrno(errno));
    }
    // Opened for append by the manager and handed to the program as descriptors 1 and 2.
    Fd output(::open((folder + "/output").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    launch.output = output.get();

    Fd goRead, goWrite, readyRead, readyWrite, execRead, execWrite;
    if (!makePipe(goRead, goWrite) || !makePipe(readyRead, readyWrite) || !makePipe(execRead, execWrite))
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    DWORD launchError = 0;
    pid_t pid = launchDetached(launch, goRead.get(), readyWrite.get(), execWrite.get(), &launchError);
    // Closing the program's ends here lets the reads below see end of file when the program exits
    // or a successful exec closes descriptor 4.
    goRead.reset();
    readyWrite.reset();
    execWrite.reset();
    if (pid < 0) return fail(launchError);

    // Record the process before it runs: its dispatcher and its token look for this record.
    auto started = processStartTime(static_cast<DWORD>(pid));
    ProcessRecord record{config->name, static_cast<DWORD>(pid), started.value_or(0), config->type, kReadyFd};
    Status initial;
    // Start-pending, accepting no controls, with a wait hint of 2000 ms.
    initial.status = SERVICE_STATUS{config->type, SERVICE_START_PENDING, 0, NO_ERROR, 0, 0, 2000};
    initial.pid = record.pid;
    initial.startTime = record.startTime;
    if (!started || !writeProcessRecord(record) || !writeStatus(config->name, initial, false)) {
        ::kill(pid, SIGKILL);
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    // The manager watches the process through a pidfd: the end of the ready pipe alone does not
    // tell an exiting process from one that closed the descriptor.
    Fd watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    char go = 'g';
    (void)!::write(goWrite.get(), &go, 1);
    goWrite.reset();

    // Writes a stopped status with the code and fails with that same code, so the caller's last
    // error and the service's recorded exit code agree.
    auto stoppedWith = [&](DWORD code) {
        Status stopped = initial;
        stopped.status.dwCurrentState = SERVICE_STOPPED;
        stopped.status.dwWin32ExitCode = code;
        writeStatus(config->name, stopped, false);
        return fail(code);
    };
    int execErrno = 0;
    // A successful exec closes descriptor 4, so this read ends at once with 0 bytes. An exec or
    // credential failure sends an errno, which becomes the result. A child that exits without
    // writing also yields 0, and the loop below notices its exit.
    if (readFor(execRead.get(), &execErrno, sizeof execErrno, static_cast<int>(startTimeoutMs())) == sizeof execErrno)
        return stoppedWith(platform::win32FromErrno(execErrno));

    // Wait for the program's dispatcher to connect, or for the process to end.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(startTimeoutMs());
    bool readyOpen = true;
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) break;
        if (watch.get() < 0 && left > 50) left = 50; // no pidfd: look at the process now and then
        // poll ignores a negative descriptor, so once the ready pipe has closed only the pidfd is
        // watched.
        pollfd p[2] = {{readyOpen ? readyRead.get() : -1, POLLIN, 0}, {watch.get(), POLLIN, 0}};
        int r = ::poll(p, 2, left);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (p[0].revents) {
            char ready = 0;
            // One byte from the dispatcher means success. The status stays START_PENDING until the
            // service reports its own.
            if (::read(readyRead.get(), &ready, 1) == 1) return TRUE;
            readyOpen = false; // closed: wait for the process's end or the time-out
        }
        if (p[1].revents) return stoppedWith(ERROR_PROCESS_ABORTED);
        // Without a pidfd, a process whose start time can no longer be read is taken to have
        // ended.
        if (watch.get() < 0 && !readyOpen && !processStartTime(record.pid)) return stoppedWith(ERROR_PROCESS_ABORTED);
    }
    // Never connected: the manager gives up on it, as Windows does.
    ::kill(pid, SIGKILL);
    if (watch.get() >= 0) {
        pollfd p{watch.get(), POLLIN, 0};
        ::poll(&p, 1, 5000);
    }
    return stoppedWith(ERROR_SERVICE_REQUEST_TIMEOUT);
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, LPBYTE buffer, DWORD bufferSize,
                          LPDWORD bytesNeeded) {
    auto obj = serviceHandle(service, SERVICE_QUERY_STATUS);
    if (!obj) return FALSE;
    // Only SC_STATUS_PROCESS_INFO is supported. bytesNeeded is set before the buffer check, so a
    // too-small buffer still reports the size needed.
    if (infoLevel != SC_STATUS_PROCESS_INFO) return fail(ERROR_INVALID_LEVEL);
    if (bytesNeeded) *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    if (!buffer || bufferSize < sizeof(SERVICE_STATUS_PROCESS)) return fail(ERROR_INSUFFICIENT_BUFFER);
    DWORD error = 0;
    auto config = readConfig(obj->name, &error);
    if (!config) return fail(error);
    SERVICE_STATUS_PROCESS s = queryStatus(*config);
    std::memcpy(buffer, &s, sizeof s);
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    if (!status) return fail(ERROR_INVALID_ADDRESS);
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s), sizeof s, &needed))
        return FALSE;
    // Copies the leading SERVICE_STATUS part of the SERVICE_STATUS_PROCESS answer.
    std::memcpy(status, &s, sizeof *status);
    return TRUE;
}

// Each control maps to the right the handle needs and, where one exists, the accept flag the
// service must report. Interrogate needs no accept flag, and only codes 128 to 255 are accepted as
// user-defined controls.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
    DWORD needed = 0, accept = 0;
    switch (control) {
    case SERVICE_CONTROL_STOP: needed = SERVICE_STOP, accept = SERVICE_ACCEPT_STOP; break;
    case SERVICE_CONTROL_SHUTDOWN: needed = SERVICE_STOP, accept = SERVICE_ACCEPT_SHUTDOWN; break;
    case SERVICE_CONTROL_INTERROGATE: needed = SERVICE_INTERROGATE; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: needed = SERVICE_PAUSE_CONTINUE, accept = SERVICE_ACCEPT_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_PARAMCHANGE: needed = SERVICE_PAUSE_CONTINUE, accept = SERVICE_ACCEPT_PARAMCHANGE; break;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
        needed = SERVICE_PAUSE_CONTINUE, accept = SERVICE_ACCEPT_NETBINDCHANGE;
        break;
    default:
        if (control < 128 || control > 255) return fail(ERROR_INVALID_PARAMETER);
        needed = SERVICE_USER_DEFINED_CONTROL;
    }
    auto obj = serviceHandle(service, needed);
    if (!obj) return FALSE;
    if (control == SERVICE_CONTROL_SHUTDOWN && !platform::isAdministrator()) return fail(ERROR_ACCESS_DENIED);
    DWORD error = 0;
    auto config = readConfig(obj->name, &error);
    if (!config) return fail(error);

    // Also refreshes the caller's status on each call, so even on failure it holds the latest
    // state observed.
    auto current = [&] {
        SERVICE_STATUS_PROCESS s = queryStatus(*config);
        if (status) std::memcpy(status, &s, sizeof *status);
        return s;
    };
    SERVICE_STATUS_PROCESS s = current();
    if (s.dwCurrentState == SERVICE_STOPPED) return fail(ERROR_SERVICE_NOT_ACTIVE);
    // While a start or stop is pending, only interrogate gets through.
    if (control != SERVICE_CONTROL_INTERROGATE &&
        (s.dwCurrentState == SERVICE_START_PENDING || s.dwCurrentState == SERVICE_STOP_PENDING))
        return fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    if (accept && !(s.dwControlsAccepted & accept)) return fail(ERROR_INVALID_SERVICE_CONTROL);

    // Only the process the manager started for the service receives its controls.
    auto record = readProcessRecord(config->name);
    // The control goes only to the pid and start time recorded at start; with no record it is
    // treated like an absent dispatcher.
    DWORD result = record ? sendControl(stateFolder(config->name), control, record->pid, record->startTime) : kNoDispatcher;
    s = current();
    // The error depends on a fresh status: ERROR_SERVICE_NOT_ACTIVE if the service stopped
    // meanwhile, ERROR_SERVICE_CANNOT_ACCEPT_CTRL otherwise.
    if (result == kNoDispatcher)
        return fail(s.dwCurrentState == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    // A non-zero answer from the service's handler becomes the last error unchanged.
    if (result != NO_ERROR) return fail(result);
    return TRUE;
}
