// Exec overhead of the loaded driver: a small program run 2,000 times from a watched folder and
// 2,000 times from a folder on another filesystem nobody watches; the median added time per exec
// in microseconds, next to the time it takes to hash that image. Needs root (fanotify). No
// notification client is connected, so the sends fail at once and what is measured is the watch,
// the hash and the lookup. Goal: no more than the time to hash the image plus 20 us.
// A folder watch marks the folder's whole filesystem, so it also prints what the watch adds to an
// exec and to an open outside the folder on that filesystem (with the kernel host's CPU time per
// open and the rate of opens from all processors), and to a program started by the dynamic loader. The watched filesystem is a tmpfs in a mount namespace of the benchmark's own.
// For scale it also prints what a watcher that allows every exec at once adds on this machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "Driver.h"
#include "platform/testsupport/PrivateFilesystem.h"
#include "platform/testsupport/TestRoot.h"
#include "shared/FilterControl.h"
#include "filtermgr/PortClient.h"
#include "shared/RegistryStore.h"
#include "win/fltload.h"
#include "host/machine.h"
#include "host/text.h"

namespace {

constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";

// One exec of the program; through the dynamic loader when `loader` is given.
double execMicroseconds(const std::string& program, const char* loader = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (loader)
            execl(loader, loader, program.c_str(), static_cast<char*>(nullptr));
        else
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// One open and close of a file.
double openMicroseconds(const std::string& file) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// Opens per second of one file from as many threads as the machine has processors.
double parallelOpensPerSecond(const std::string& file, int opensPerThread) {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> openers;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned t = 0; t < threads; ++t)
        openers.emplace_back([&] {
            for (int i = 0; i < opensPerThread; ++i) openMicroseconds(file);
        });
    for (auto& opener : openers) opener.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return threads * static_cast<double>(opensPerThread) / seconds;
}

// The kernel host's process: the peer of its control socket; 0 when it cannot be reached.
pid_t hostPid() {
    const std::string path = platform::filters::socketPath(L"TavrinMonitor");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return 0;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool known = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    if (fd >= 0) close(fd);
    return known ? peer.pid : 0;
}

// CPU time that all threads of a process have run, in microseconds (from their schedstat).
double cpuMicroseconds(pid_t pid) {
    double total = 0;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        unsigned long long ns = 0;
        if (FILE* f = fopen((task.path().string() + "/schedstat").c_str(), "re")) {
            if (fscanf(f, "%llu", &ns) != 1) ns = 0;
            fclose(f);
        }
        total += static_cast<double>(ns) / 1000;
    }
    return total;
}

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

double medianHashMicroseconds(const std::string& path, int runs) {
    const std::string content = testsupport::readFile(path);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ImageDigest digest;
        Sha1Digest(reinterpret_cast<const uint8_t*>(content.data()), static_cast<uint32_t>(content.size()), &digest);
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2), times.end());
    return times[times.size() / 2];
}

// What the watch costs on this machine with nothing behind it: one thread that reads the events
// and allows each at once. -1 when fanotify cannot be had.
double bareResponderMicroseconds(const std::string& watched, const std::string& unwatched, int runs) {
    const int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (group < 0) return -1;
    if (fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, watched.c_str()) != 0) {
        close(group);
        return -1;
    }
    const int stop = eventfd(0, EFD_CLOEXEC);
    std::thread responder([group, stop] {
        std::vector<char> buffer(4096);
        for (;;) {
            pollfd p[2] = {{group, POLLIN, 0}, {stop, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 || p[1].revents) return;
            const ssize_t length = read(group, buffer.data(), buffer.size());
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer.data());
            for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd < 0) continue;
                const fanotify_response response{event->fd, FAN_ALLOW};
                (void)!write(group, &response, sizeof response);
                close(event->fd);
            }
        }
    });
    std::vector<double> plainTimes, watchedTimes;
    for (int i = 0; i < runs; ++i) {
        plainTimes.push_back(execMicroseconds(unwatched + "/true"));
        watchedTimes.push_back(execMicroseconds(watched + "/true"));
    }
    const uint64_t one = 1;
    (void)!write(stop, &one, sizeof one);
    responder.join();
    close(stop);
    close(group);
    return median(watchedTimes) - median(plainTimes);
}

} // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        fprintf(stderr, "exec_speed: needs root (fanotify)\n");
        return 2;
    }
    const int runs = argc > 1 ? atoi(argv[1]) : 2000;
    testsupport::TestRoot root;
    const std::wstring service = L"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor";
    std::shared_ptr<platform::RegistryKey> key, config;
    platform::createRegistryKey(service, key);
    platform::createRegistryKey(service + L"\\Config", config);
    key->setValue(L"ImagePath", 2, platform::wideToUtf16le(platform::toWindowsPath(testsupport::binPath("Duskel.sys")) + L'\0'));
    // The watched folder and a folder outside it share a tmpfs that only this process and its
    // children see; the unwatched folder lies on another filesystem.
    const std::string filesystem = root.driveC() + "/fs";
    std::unique_ptr<testsupport::PrivateFilesystem> own;
    try {
        own = std::make_unique<testsupport::PrivateFilesystem>(filesystem);
    } catch (const std::exception& e) {
        fprintf(stderr, "exec_speed: %s\n", e.what());
        return 1;
    }
    const std::string watched = filesystem + "/watched", outside = filesystem + "/outside";
    const std::string unwatched = root.driveC() + "/unwatched";
    for (const std::string& folder : {watched, outside, unwatched}) {
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file("/bin/true", folder + "/true");
        chmod((folder + "/true").c_str(), 0755);
    }
    platform::writeSetting("kernel", "watch", "folder:" + watched);
    platform::writeSetting("kernel", "exits", "0");
    platform::writeSetting("kernel", "host", testsupport::binPath("kernelhost")); // as machine setup records it
    if (FilterLoad(L"TavrinMonitor") != 0) {
        fprintf(stderr, "exec_speed: FilterLoad failed\n");
        return 1;
    }
    // A list of 10,000 digests (none of them the program's), pushed as the agent does.
    {
        std::unique_ptr<platform::ports::PortClient> client;
        platform::ports::PortClient::connect(kMonitorPortNameUtf16, nullptr, 0, &client);
        std::vector<uint8_t> update(8 + 21 * 10000);
        const uint32_t header[2] = {MsgUpdateHashes, 10000};
        memcpy(update.data(), header, 8);
        for (size_t i = 8; i < update.size(); ++i) update[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
        uint32_t returned;
        if (!client || client->send(update.data(), static_cast<uint32_t>(update.size()), nullptr, 0, &returned) != 0)
            fprintf(stderr, "exec_speed: the list was not pushed\n");
    }
    for (int i = 0; i < 50; ++i) execMicroseconds(unwatched + "/true"); // warm up
    // The folders take turns, so that whatever else the machine does weighs on all alike.
    std::vector<double> plainTimes, checkedTimes, outsideTimes;
    for (int i = 0; i < runs; ++i) {
        plainTimes.push_back(execMicroseconds(unwatched + "/true"));
        checkedTimes.push_back(execMicroseconds(watched + "/true"));
        outsideTimes.push_back(execMicroseconds(outside + "/true"));
    }
    const bool loader = access(kLoader, X_OK) == 0;
    std::vector<double> plainLoaderTimes, checkedLoaderTimes;
    for (int i = 0; loader && i < runs / 4; ++i) {
        plainLoaderTimes.push_back(execMicroseconds(unwatched + "/true", kLoader));
        checkedLoaderTimes.push_back(execMicroseconds(watched + "/true", kLoader));
    }
    std::vector<double> plainOpens, outsideOpens;
    const pid_t host = hostPid();
    const double hostBefore = host ? cpuMicroseconds(host) : 0;
    for (int i = 0; i < runs * 5; ++i) {
        plainOpens.push_back(openMicroseconds(unwatched + "/true"));
        outsideOpens.push_back(openMicroseconds(outside + "/true"));
    }
    const double hostPerOpen = host ? (cpuMicroseconds(host) - hostBefore) / (runs * 5) : -1;
    const double plainRate = parallelOpensPerSecond(unwatched + "/true", runs * 2);
    const double outsideRate = parallelOpensPerSecond(outside + "/true", runs * 2);
    const double plain = median(plainTimes);
    const double checked = median(checkedTimes);
    const double hash = medianHashMicroseconds(watched + "/true", runs);
    FilterUnload(L"TavrinMonitor");
    const double floor = bareResponderMicroseconds(watched, unwatched, runs);
    printf("median exec, unwatched filesystem: %.1f us\n", plain);
    printf("median exec, watched folder:       %.1f us\n", checked);
    printf("added per exec: %.1f us; hashing the %zu-byte image: %.1f us; goal: at most %.1f us\n", checked - plain,
           static_cast<size_t>(std::filesystem::file_size(unwatched + "/true")), hash, hash + 20);
    printf("added per exec outside the watched folder, on its filesystem: %.1f us\n", median(outsideTimes) - plain);
    if (loader)
        printf("added per program started by the dynamic loader from the watched folder: %.1f us (of %.1f us)\n",
               median(checkedLoaderTimes) - median(plainLoaderTimes), median(plainLoaderTimes));
    printf("added per open on the watched folder's filesystem: %.2f us (of %.2f us)\n",
           median(outsideOpens) - median(plainOpens), median(plainOpens));
    if (hostPerOpen >= 0) printf("kernel host CPU time per such open: %.2f us\n", hostPerOpen);
    printf("opens per second from %u threads: %.0f on the watched folder's filesystem, %.0f on another\n",
           std::max(1u, std::thread::hardware_concurrency()), outsideRate, plainRate);
    if (floor >= 0) printf("for scale, a watcher that allows every exec at once adds: %.1f us\n", floor);
    return 0;
}
