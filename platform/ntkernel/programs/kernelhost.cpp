// The kernel host: the privileged process in which one loaded minifilter runs. FilterLoad starts
// it; it loads the module named by the service's ImagePath, runs DriverEntry with the service's
// registry path, reports the status, feeds the driver process events, and serves FilterCreate and
// FilterUnload on its control socket until the filter is unloaded.
//
//   kernelhost --filter <service name> --status-fd <fd> --lock-fd <fd>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "shared/FilterControl.h"
#include "host/kernel.h"
#include "shared/RegistryStore.h"
#include "win/errors.h"
#include "host/machine.h"
#include "host/text.h"
#include "host/errors.h"

namespace {

// How long a client of the control socket may take to send its request.
constexpr time_t kRequestSeconds = 2;
// How many clients that have not sent their request yet are kept at once.
constexpr size_t kWaitingClients = 64;
// How far the log grows before it is set aside ([kernel] log_max_bytes changes it).
constexpr uint64_t kLogBytes = 16 << 20;

int statusFd = -1;
int lockFd = -1;

void reportStatus(HRESULT hr) {
    if (statusFd < 0) return;
    (void)!write(statusFd, &hr, sizeof hr);
    close(statusFd);
    statusFd = -1;
}

[[noreturn]] void fail(HRESULT hr, const std::string& why) {
    fprintf(stderr, "kernelhost: %s (0x%08X)\n", why.c_str(), static_cast<unsigned>(hr));
    // The filter is not loaded once the caller hears so: give the lock up first.
    if (lockFd >= 0) close(lockFd);
    reportStatus(hr);
    _exit(1);
}

bool startsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
    return text.size() >= prefix.size() && platform::iequals(std::wstring_view(text).substr(0, prefix.size()), prefix);
}

// An ImagePath as the service database holds it, as a Linux path.
std::string resolveImagePath(std::wstring image) {
    while (!image.empty() && image.back() == L'\0') image.pop_back();
    if (image.size() >= 2 && image.front() == L'"' && image.back() == L'"') image = image.substr(1, image.size() - 2);
    const std::wstring systemRoot = platform::environmentVariable(L"SystemRoot").value_or(L"C:\\Windows");
    if (startsWithNoCase(image, L"\\SystemRoot\\"))
        image = systemRoot + image.substr(11);
    else if (startsWithNoCase(image, L"\\??\\"))
        image = image.substr(4);
    else if (!image.empty() && image[0] != L'\\' && (image.size() < 2 || image[1] != L':'))
        image = systemRoot + L"\\" + image; // relative to the system folder, as the loader takes it
    auto linuxPath = platform::toLinuxPath(platform::expandWindowsEnvironment(image));
    return linuxPath ? *linuxPath : std::string();
}

// The driver traces every creation and end of a process it is shown, into the log FilterLoad gave
// the host as its output. So the log is kept to a size: past it, it becomes "<log>.old" (replacing the one
// before) and a new log starts.
void boundLog(const std::string& path) {
    struct stat output, file;
    if (fstat(2, &output) != 0 || stat(path.c_str(), &file) != 0 || output.st_dev != file.st_dev ||
        output.st_ino != file.st_ino)
        return; // the output is not that log
    const unsigned long long configured = strtoull(platform::setting("kernel", "log_max_bytes").c_str(), nullptr, 10);
    const uint64_t limit = configured ? configured : kLogBytes;
    // DbgPrint calls its sink one text at a time.
    uint64_t written = static_cast<uint64_t>(output.st_size);
    platform::kernel::setDebugOutput([path, limit, written](const std::string& text) mutable {
        (void)!write(2, text.data(), text.size());
        written += text.size();
        if (written < limit) return;
        rename(path.c_str(), (path + ".old").c_str());
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return; // goes on in the old one
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
        written = 0;
    });
}

int listenOn(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG; // the caller reports errno
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str()); // a socket left by a host that died; the lock says none runs now
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) return -1;
    chmod(path.c_str(), 0666); // anyone may ask whether the filter is loaded; only administrators unload
    return fd;
}

void reply(int client, HRESULT hr) {
    (void)!send(client, &hr, sizeof hr, MSG_NOSIGNAL);
}

} // namespace

int main(int argc, char** argv) {
    std::string filter;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--filter")) filter = argv[i + 1];
        else if (!strcmp(argv[i], "--status-fd")) statusFd = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--lock-fd")) lockFd = atoi(argv[i + 1]); // held while the filter is loaded
    }
    signal(SIGPIPE, SIG_IGN);
    // The signal of a broken file lease (see the process events) is for the watchdog's thread alone:
    // every other thread, started from here on, blocks it.
    sigset_t leaseBreaks;
    sigemptyset(&leaseBreaks);
    sigaddset(&leaseBreaks, SIGIO);
    pthread_sigmask(SIG_BLOCK, &leaseBreaks, nullptr);
    if (filter.empty()) fail(E_INVALIDARG, "no filter named");
    const std::wstring name = platform::utf8ToWide(filter);
    // The driver's traces reach the log only when the machine turns the debug-print filter off.
    platform::kernel::setDebugPrintEnabled(platform::settingFlag("kernel", "debug_print", false));
    boundLog(platform::filters::logPath(name));
    const std::wstring serviceKey = L"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + name;

    std::shared_ptr<platform::RegistryKey> key;
    platform::RegistryValue imageValue;
    if (platform::openRegistryKey(serviceKey, key) != 0 || key->queryValue(L"ImagePath", imageValue) != 0)
        fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "no service or no ImagePath for " + filter);
    const std::string image = resolveImagePath(platform::utf16leToWide(imageValue.data.data(), imageValue.data.size()));
    if (image.empty() || access(image.c_str(), R_OK) != 0)
        fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "image of " + filter + " not found: " + image);
    void* module = dlopen(image.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) fail(HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT), std::string("cannot load the image: ") + dlerror());
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(module, "DriverEntry"));
    if (!entry) fail(HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT), "the image has no DriverEntry");

    const std::string socketPath = platform::filters::socketPath(name);
    int control = listenOn(socketPath);
    if (control < 0) fail(HRESULT_FROM_WIN32(platform::win32FromErrno(errno)), "cannot serve " + socketPath);

    std::string error;
    if (!platform::kernel::startProcessEvents(platform::kernel::eventSourceSettingsFromMachine(), &error)) {
        unlink(socketPath.c_str());
        fail(HRESULT_FROM_WIN32(ERROR_GEN_FAILURE), "process events: " + error);
    }

    DRIVER_OBJECT driver{};
    std::u16string registryPath = platform::wideToUtf16(serviceKey);
    UNICODE_STRING path{static_cast<USHORT>(registryPath.size() * 2), static_cast<USHORT>(registryPath.size() * 2),
                        registryPath.data()};
    driver.RegistryPath = &path;
    const NTSTATUS status = entry(&driver, &path);
    if (!NT_SUCCESS(status)) {
        platform::kernel::stopProcessEvents();
        unlink(socketPath.c_str());
        fail(HRESULT_FROM_WIN32(RtlNtStatusToDosError(status)),
             "DriverEntry of " + filter + " failed with status " + std::to_string(static_cast<unsigned>(status)));
    }
    fprintf(stderr, "kernelhost: %s loaded from %s\n", filter.c_str(), image.c_str());
    reportStatus(0);

    // Any account may connect; one that does not send its request at once waits beside the others
    // for at most kRequestSeconds, so silent clients hold up no one.
    auto answer = [&](int client) {
        char request[32] = {};
        ssize_t n = recv(client, request, sizeof request - 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false; // nothing sent yet
        ucred peer{};
        socklen_t peerSize = sizeof peer;
        const bool administrator =
            getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0 && peer.uid == 0;
        if (n > 0 && !strcmp(request, platform::filters::kRequestCreate)) {
            reply(client, 0);
        } else if (n > 0 && !strcmp(request, platform::filters::kRequestUnload)) {
            if (!administrator) {
                reply(client, HRESULT_FROM_WIN32(ERROR_PRIVILEGE_NOT_HELD));
            } else {
                const NTSTATUS unloaded = platform::kernel::unloadDriverFilter(&driver, 0);
                if (!NT_SUCCESS(unloaded)) {
                    reply(client, HRESULT_FROM_WIN32(RtlNtStatusToDosError(unloaded)));
                } else {
                    platform::kernel::stopProcessEvents();
                    unlink(socketPath.c_str());
                    close(control);
                    const size_t pool = platform::kernel::poolLiveCount(0);
                    const size_t routines = platform::kernel::installedNotifyRoutines();
                    const size_t filters = platform::kernel::registeredFilters();
                    if (pool || routines || filters)
                        fprintf(stderr, "kernelhost: %s left %zu pool blocks, %zu notify routines, %zu filters\n",
                                filter.c_str(), pool, routines, filters);
                    fprintf(stderr, "kernelhost: %s unloaded\n", filter.c_str());
                    reply(client, 0);
                    close(client);
                    _exit(0);
                }
            }
        }
        close(client);
        return true;
    };
    using Clock = std::chrono::steady_clock;
    struct Waiting {
        int fd;
        Clock::time_point deadline;
    };
    std::vector<Waiting> waiting;
    for (;;) {
        std::vector<pollfd> polled{{control, POLLIN, 0}};
        int timeout = -1;
        const auto now = Clock::now();
        for (const Waiting& w : waiting) {
            polled.push_back({w.fd, POLLIN, 0});
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(w.deadline - now).count();
            const int wait = left > 0 ? static_cast<int>(left) + 1 : 0;
            if (timeout < 0 || wait < timeout) timeout = wait;
        }
        if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) usleep(100 * 1000);
        const auto later = Clock::now();
        for (size_t i = waiting.size(); i-- > 0;) {
            bool done = polled[i + 1].revents && answer(waiting[i].fd); // answered and closed
            if (!done && later >= waiting[i].deadline) {
                close(waiting[i].fd);
                done = true;
            }
            if (done) waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (!(polled[0].revents & POLLIN)) continue;
        int client = accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // Out of descriptors or memory the request stays queued: pause instead of spinning.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) usleep(100 * 1000);
            continue;
        }
        if (answer(client)) continue;
        if (waiting.size() >= kWaitingClients) { // the longest silent gives way
            close(waiting.front().fd);
            waiting.erase(waiting.begin());
        }
        waiting.push_back({client, Clock::now() + std::chrono::seconds(kRequestSeconds)});
    }
}
