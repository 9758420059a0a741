// FilterLoad, FilterUnload, FilterCreate, FilterClose: the user side of loading minifilters. A
// loaded filter lives in a kernel host process of its own (platform/ntkernel/programs/kernelhost),
// started here and reached through its control socket.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "shared/FilterControl.h"
#include "shared/RegistryStore.h"
#include "security/SecurityInternal.h"
#include "win/errors.h"
#include "win/fltload.h"
#include "host/machine.h"
#include "host/text.h"
#include "host/errors.h"

struct HFILTER__ {
    std::wstring name;
};

namespace {

using platform::filters::kFilterNotFound;

// The kernel host of this machine, as machine setup recorded it ([kernel] host): never a program
// found beside the caller, which would let whoever can write that folder run code as the host.
std::string hostProgram() { return platform::setting("kernel", "host"); }

// One request to a loaded filter's host: its HRESULT, or kFilterNotFound when no host serves it.
HRESULT request(const std::wstring& name, const char* what) {
    const std::string path = platform::filters::socketPath(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return E_FAIL;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return HRESULT_FROM_WIN32(platform::win32FromErrno(errno));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return kFilterNotFound;
    }
    HRESULT hr = kFilterNotFound; // a host that ends without answering is gone
    if (send(fd, what, strlen(what), MSG_NOSIGNAL) == static_cast<ssize_t>(strlen(what))) {
        HRESULT answer;
        ssize_t n;
        do {
            n = recv(fd, &answer, sizeof answer, 0);
        } while (n < 0 && errno == EINTR);
        if (n == sizeof answer) hr = answer;
    }
    close(fd);
    return hr;
}

// Waits until the host gave up the filter's lock (it has ended).
void waitForHostEnd(const std::wstring& name) {
    int fd = open(platform::filters::lockPath(name).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    for (int i = 0; i < 3000; ++i) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(fd);
}

bool serviceExists(const std::wstring& name) {
    std::shared_ptr<platform::RegistryKey> key;
    return platform::openRegistryKey(L"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + name, key) == 0;
}

} // namespace

HRESULT FilterLoad(const wchar_t* lpFilterName) {
    if (!lpFilterName || !*lpFilterName) return E_INVALIDARG;
    if (!platform::isAdministrator()) return HRESULT_FROM_WIN32(ERROR_PRIVILEGE_NOT_HELD);
    const std::wstring name = lpFilterName;
    if (!serviceExists(name)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    const std::string program = hostProgram();
    if (program.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

    const std::string folder = platform::filters::controlFolder();
    mkdir(platform::rootPath("kernel").c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    int lock = open(platform::filters::lockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return HRESULT_FROM_WIN32(platform::win32FromErrno(errno));
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        close(lock);
        return HRESULT_FROM_WIN32(ERROR_SERVICE_ALREADY_RUNNING);
    }
    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0) {
        close(lock);
        return HRESULT_FROM_WIN32(platform::win32FromErrno(errno));
    }

    // Everything the child needs is made before fork: it only calls what is safe there.
    const std::string nameText = platform::wideToUtf8(name);
    const std::string statusFd = std::to_string(status[1]);
    const std::string lockFd = std::to_string(lock);
    const std::string logPath = platform::filters::logPath(name);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--filter"),
                               const_cast<char*>(nameText.c_str()), const_cast<char*>("--status-fd"),
                               const_cast<char*>(statusFd.c_str()), const_cast<char*>("--lock-fd"),
                               const_cast<char*>(lockFd.c_str()), nullptr};
    pid_t child = fork();
    if (child == 0) {
        // The host is detached: a session of its own, and no parent waiting for it.
        setsid();
        if (fork() != 0) _exit(0);
        fcntl(status[1], F_SETFD, 0);
        fcntl(lock, F_SETFD, 0);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        execv(argv[0], argv.data());
        const HRESULT missing = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        (void)!write(status[1], &missing, sizeof missing);
        _exit(127);
    }
    close(status[1]);
    HRESULT hr = E_FAIL;
    if (child > 0) {
        int ignored;
        while (waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
        }
        HRESULT answer;
        ssize_t n;
        do {
            n = read(status[0], &answer, sizeof answer);
        } while (n < 0 && errno == EINTR);
        if (n == sizeof answer) hr = answer;
    }
    close(status[0]);
    close(lock); // the host holds the lock on its own copy while it runs
    return hr;
}

HRESULT FilterUnload(const wchar_t* lpFilterName) {
    if (!lpFilterName || !*lpFilterName) return E_INVALIDARG;
    if (!platform::isAdministrator()) return HRESULT_FROM_WIN32(ERROR_PRIVILEGE_NOT_HELD);
    const std::wstring name = lpFilterName;
    HRESULT hr = request(name, platform::filters::kRequestUnload);
    if (hr == 0) waitForHostEnd(name);
    return hr;
}

HRESULT FilterCreate(const wchar_t* lpFilterName, HFILTER* hFilter) {
    if (!hFilter) return E_INVALIDARG;
    *hFilter = nullptr;
    if (!lpFilterName || !*lpFilterName) return E_INVALIDARG;
    HRESULT hr = request(lpFilterName, platform::filters::kRequestCreate);
    if (hr != 0) return hr;
    *hFilter = new HFILTER__{lpFilterName};
    return 0;
}

HRESULT FilterClose(HFILTER hFilter) {
    if (!hFilter) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    delete hFilter;
    return 0;
}
