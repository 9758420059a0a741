// Exec overhead of the loaded driver, measured side by side in one run. Three copies of each image
// are started in turn (vfork + exec): one on a filesystem nobody watches, one in the folder the
// kernel host watches, and one in a folder that a bare watcher (one thread that allows every exec
// at once) watches. Each copy lies on a tmpfs of its own, and the order of the three turns with
// every exec, so that what one exec leaves behind (the host reporting its exit, say) weighs on
// each copy alike. A notification client is connected and exits are reported, as in production.
// For each list size (distinct digests, none of them the images') and each image size, every round
// gives the median of the paired differences against the unwatched copy; the figures printed are
// the min and the median over the rounds, beside the time to hash that image. Each image is run
// rewritten before every exec (the host hashes it) and repeated as it is (the host may know its
// digest). Goal: the host adds at most 1.2 x (what the bare watcher adds + hashing the image), and
// for a repeated image 1.2 x what the bare watcher adds.
// A folder watch marks the folder's whole filesystem, so it also prints what the watch adds to an
// exec and to an open outside the folder on that filesystem (with the kernel host's CPU time per
// open and the rate of opens from all processors), and to a program started by the dynamic loader.
// The tmpfs are mounted in a mount namespace of the benchmark's own. Needs root.
//
//   exec_speed [execs per round for the small image] [rounds] [list sizes, comma-separated]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "Driver.h"
#include "platform/testsupport/FilterHost.h"
#include "platform/testsupport/PrivateFilesystem.h"
#include "platform/testsupport/TestRoot.h"
#include "filtermgr/PortClient.h"
#include "shared/RegistryStore.h"
#include "win/fltload.h"
#include "host/machine.h"
#include "host/text.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";

double microsecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// One exec of the program (vfork, so the parent's size does not weigh on it); through the dynamic
// loader when `loader` is given.
double execMicroseconds(const std::string& program, const char* loader = nullptr) {
    const auto start = Clock::now();
    pid_t pid = vfork();
    if (pid == 0) {
        if (loader)
            execl(loader, loader, program.c_str(), static_cast<char*>(nullptr));
        else
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
    return microsecondsSince(start);
}

// Writes the file's first byte again, as it was: its content is the same, but it has been modified.
void rewriteFirstByte(const std::string& file) {
    const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    char byte;
    if (pread(fd, &byte, 1, 0) == 1) (void)!pwrite(fd, &byte, 1, 0);
    close(fd);
}

double openMicroseconds(const std::string& file) {
    const auto start = Clock::now();
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return microsecondsSince(start);
}

// Opens per second of one file from as many threads as the machine has processors.
double parallelOpensPerSecond(const std::string& file, int opensPerThread) {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> openers;
    const auto start = Clock::now();
    for (unsigned t = 0; t < threads; ++t)
        openers.emplace_back([&] {
            for (int i = 0; i < opensPerThread; ++i) openMicroseconds(file);
        });
    for (auto& opener : openers) opener.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return threads * static_cast<double>(opensPerThread) / seconds;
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
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

double minimum(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double medianHashMicroseconds(const std::string& path, int runs) {
    const std::string content = testsupport::readFile(path);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        ImageDigest digest;
        Sha1Digest(reinterpret_cast<const uint8_t*>(content.data()), static_cast<uint32_t>(content.size()), &digest);
        times.push_back(microsecondsSince(start));
    }
    return median(times);
}

// A watcher with nothing behind it: one thread that reads the execs of one folder and allows each
// at once. It runs beside the kernel host, on a folder of another filesystem.
class BareWatcher {
public:
    bool start(const std::string& folder) {
        group_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
        if (group_ < 0) return false;
        if (fanotify_mark(group_, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0)
            return false;
        stop_ = eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] {
            std::vector<char> buffer(4096);
            for (;;) {
                pollfd p[2] = {{group_, POLLIN, 0}, {stop_, POLLIN, 0}};
                if (poll(p, 2, -1) < 0 || p[1].revents) return;
                const ssize_t length = read(group_, buffer.data(), buffer.size());
                auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer.data());
                for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                    if (event->fd < 0) continue;
                    const fanotify_response response{event->fd, FAN_ALLOW};
                    (void)!write(group_, &response, sizeof response);
                    close(event->fd);
                }
            }
        });
        return true;
    }
    ~BareWatcher() {
        if (thread_.joinable()) {
            const uint64_t one = 1;
            (void)!write(stop_, &one, sizeof one);
            thread_.join();
        }
        if (stop_ >= 0) close(stop_);
        if (group_ >= 0) close(group_);
    }

private:
    int group_ = -1;
    int stop_ = -1;
    std::thread thread_;
};

// The agent's side of the port: takes every notification as it comes.
class NotificationClient {
public:
    bool connect() {
        platform::ports::PortClient::connect(kMonitorPortNameUtf16, nullptr, 0, &client_);
        if (!client_) return false;
        const uint32_t code = MsgSetAsNotificationsClientPort;
        uint32_t returned = 0;
        StatusReply reply{};
        if (client_->send(&code, sizeof code, &reply, sizeof reply, &returned) != 0) return false;
        arm();
        return true;
    }
    bool push(const std::vector<HashRecord>& records, double* milliseconds) {
        std::vector<uint8_t> update(8 + sizeof(HashRecord) * records.size());
        const uint32_t header[2] = {MsgUpdateHashes, static_cast<uint32_t>(records.size())};
        memcpy(update.data(), header, 8);
        memcpy(update.data() + 8, records.data(), sizeof(HashRecord) * records.size());
        uint32_t returned;
        StatusReply reply{};
        const auto start = Clock::now();
        const bool sent = client_->send(update.data(), static_cast<uint32_t>(update.size()), &reply, sizeof reply,
                                        &returned) == 0;
        *milliseconds = microsecondsSince(start) / 1000;
        return sent;
    }
    size_t received() const { return received_; }
    ~NotificationClient() {
        if (client_) client_->close();
    }

private:
    void arm() {
        client_->get(buffer_, sizeof buffer_, [this](NTSTATUS status, size_t) {
            if (status == 0) ++received_;
            arm();
        });
    }
    std::unique_ptr<platform::ports::PortClient> client_;
    uint8_t buffer_[kMonitorReceiveBufferSize];
    std::atomic<size_t> received_{0};
};

// Digests that are all distinct (a counter in the second word), spread over the buckets.
std::vector<HashRecord> distinctRecords(size_t count) {
    static_assert(sizeof(HashRecord) == 21);
    std::mt19937_64 random(20);
    std::vector<HashRecord> records(count);
    for (size_t i = 0; i < count; ++i) {
        for (auto& b : records[i].digest) b = static_cast<uint8_t>(random());
        const uint32_t n = static_cast<uint32_t>(i);
        memcpy(&records[i].digest[4], &n, sizeof n);
        records[i].flag = 0;
    }
    return records;
}

struct Image {
    std::string name;
    size_t size;
    int execsPerRound;
};

std::vector<size_t> listSizes(const char* text) {
    std::vector<size_t> sizes;
    for (const char* p = text; *p;) {
        sizes.push_back(strtoul(p, const_cast<char**>(&p), 10));
        if (*p == ',') ++p;
    }
    return sizes;
}

} // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        fprintf(stderr, "exec_speed: needs root (fanotify)\n");
        return 2;
    }
    const int runs = argc > 1 ? atoi(argv[1]) : 400;
    const int rounds = argc > 2 ? atoi(argv[2]) : 5;
    const std::vector<size_t> lists = listSizes(argc > 3 ? argv[3] : "10,10000,1000000");
    testsupport::TestRoot root;
    const std::wstring service = L"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor";
    std::shared_ptr<platform::RegistryKey> key, config;
    platform::createRegistryKey(service, key);
    platform::createRegistryKey(service + L"\\Config", config);
    key->setValue(L"ImagePath", 2, platform::wideToUtf16le(platform::toWindowsPath(testsupport::binPath("Duskel.sys")) + L'\0'));
    // The watched folder and a folder outside it share a tmpfs that only this process and its
    // children see; the unwatched folder and the bare watcher's lie on another filesystem.
    const std::string filesystem = root.driveC() + "/fs";
    std::unique_ptr<testsupport::PrivateFilesystem> own;
    try {
        own = std::make_unique<testsupport::PrivateFilesystem>(filesystem);
    } catch (const std::exception& e) {
        fprintf(stderr, "exec_speed: %s\n", e.what());
        return 1;
    }
    const std::string watched = filesystem + "/watched", outside = filesystem + "/outside";
    const std::string unwatched = root.driveC() + "/unwatched", bare = root.driveC() + "/bare";
    std::unique_ptr<testsupport::PrivateFilesystem> unwatchedFilesystem, bareFilesystem;
    try {
        unwatchedFilesystem = std::make_unique<testsupport::PrivateFilesystem>(unwatched);
        bareFilesystem = std::make_unique<testsupport::PrivateFilesystem>(bare);
    } catch (const std::exception& e) {
        fprintf(stderr, "exec_speed: %s\n", e.what());
        return 1;
    }
    // The images: the system's small program as it is, and copies padded to 2 MiB and 16 MiB
    // (bytes after the program's last segment are never mapped, but they are hashed).
    const std::vector<Image> images = {{"true", std::filesystem::file_size("/bin/true"), runs},
                                       {"true-2m", 2u << 20, std::max(5, runs / 8)},
                                       {"true-16m", 16u << 20, std::max(5, runs / 40)}};
    for (const std::string& folder : {watched, outside, unwatched, bare}) {
        std::filesystem::create_directories(folder);
        for (const Image& image : images) {
            const std::string file = folder + "/" + image.name;
            std::filesystem::copy_file("/bin/true", file);
            std::filesystem::resize_file(file, image.size);
            chmod(file.c_str(), 0755);
        }
    }
    platform::writeSetting("kernel", "watch", "folder:" + watched);
    platform::writeSetting("kernel", "exits", "1");
    platform::writeSetting("kernel", "host", testsupport::binPath("kernelhost")); // as machine setup records it
    if (FilterLoad(L"TavrinMonitor") != 0) {
        fprintf(stderr, "exec_speed: FilterLoad failed\n");
        return 1;
    }
    BareWatcher bareWatcher;
    if (!bareWatcher.start(bare)) {
        fprintf(stderr, "exec_speed: the bare watcher could not start: %s\n", strerror(errno));
        return 1;
    }
    NotificationClient client;
    if (!client.connect()) {
        fprintf(stderr, "exec_speed: no notification client\n");
        return 1;
    }
    for (int i = 0; i < 50; ++i) execMicroseconds(unwatched + "/true"); // warm up

    const pid_t host = testsupport::filterHostPid(L"TavrinMonitor");
    std::vector<double> hashes;
    for (const Image& image : images)
        hashes.push_back(medianHashMicroseconds(unwatched + "/" + image.name, std::max(5, image.execsPerRound / 4)));

    for (size_t listed : lists) {
        double pushMs = 0;
        if (!client.push(distinctRecords(listed), &pushMs)) {
            fprintf(stderr, "exec_speed: the list of %zu digests was not pushed\n", listed);
            continue;
        }
        printf("list of %zu distinct digests pushed and built in %.0f ms\n", listed, pushMs);
        for (size_t m = 0; m < images.size(); ++m)
        for (const bool rewrite : {true, false}) {
            const Image& image = images[m];
            const std::string watchedImage = watched + "/" + image.name;
            // Each round: the three copies in turn, so that whatever else the machine does weighs
            // on all alike; the median of the paired differences.
            std::vector<double> hostAdded, bareAdded, plainMedians, hostCpu;
            for (int r = 0; r < rounds; ++r) {
                std::vector<double> hostTimes, bareTimes, plain;
                const double cpuBefore = host ? cpuMicroseconds(host) : 0;
                for (int i = 0; i < image.execsPerRound; ++i) {
                    // Rewritten: a byte of the image written again (as it was) before its exec, so
                    // the host hashes it; else the host may know its digest already.
                    if (rewrite) rewriteFirstByte(watchedImage);
                    double times[3];
                    const std::string copies[3] = {unwatched + "/" + image.name, watchedImage, bare + "/" + image.name};
                    for (int k = 0; k < 3; ++k) {
                        const int which = (i + k) % 3;
                        times[which] = execMicroseconds(copies[which]);
                    }
                    hostTimes.push_back(times[1] - times[0]);
                    bareTimes.push_back(times[2] - times[0]);
                    plain.push_back(times[0]);
                }
                // The host's own work per watched exec (with the exits of the round's three execs),
                // which the machine's other load disturbs far less than the elapsed times.
                if (host) hostCpu.push_back((cpuMicroseconds(host) - cpuBefore) / image.execsPerRound);
                hostAdded.push_back(median(hostTimes));
                bareAdded.push_back(median(bareTimes));
                plainMedians.push_back(median(plain));
            }
            // Hashed each time: within 1.2 x (bare watcher + hashing); a digest known: 1.2 x the bare watcher.
            const double goal = 1.2 * (median(bareAdded) + (rewrite ? hashes[m] : 0));
            const char* kind = rewrite ? "rewritten" : "repeated";
            printf("exec %s (%zu bytes) %s, %zu listed: added by the host min %.1f median %.1f us; by a bare watcher "
                   "min %.1f median %.1f us; hashing %.1f us; exec itself %.1f us; goal at most %.1f us: %s\n",
                   image.name.c_str(), image.size, kind, listed, minimum(hostAdded), median(hostAdded), minimum(bareAdded),
                   median(bareAdded), hashes[m], median(plainMedians), goal, median(hostAdded) <= goal ? "met" : "not met");
            if (!hostCpu.empty())
                printf("exec %s %s, %zu listed: kernel host CPU time per watched exec min %.1f median %.1f us\n",
                       image.name.c_str(), kind, listed, minimum(hostCpu), median(hostCpu));
            fflush(stdout);
        }
    }
    printf("notifications received: %zu\n", client.received());

    // Outside the folder on its filesystem, and the dynamic loader.
    std::vector<double> outsideAdded, loaderAdded, loaderPlain;
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> o, l, lp;
        for (int i = 0; i < runs; ++i) {
            const double p = execMicroseconds(unwatched + "/true");
            o.push_back(execMicroseconds(outside + "/true") - p);
        }
        for (int i = 0; access(kLoader, X_OK) == 0 && i < runs / 4; ++i) {
            const double p = execMicroseconds(unwatched + "/true", kLoader);
            l.push_back(execMicroseconds(watched + "/true", kLoader) - p);
            lp.push_back(p);
        }
        outsideAdded.push_back(median(o));
        loaderAdded.push_back(median(l));
        loaderPlain.push_back(median(lp));
    }
    printf("exec outside the watched folder, on its filesystem: added min %.1f median %.1f us\n", minimum(outsideAdded),
           median(outsideAdded));
    if (!loaderPlain.empty() && median(loaderPlain) > 0)
        printf("program started by the dynamic loader from the watched folder: added min %.1f median %.1f us (of %.1f us)\n",
               minimum(loaderAdded), median(loaderAdded), median(loaderPlain));

    // Plain opens outside the folder on its filesystem: every one asks the host.
    std::vector<double> openAdded, openPlain, hostPerOpen;
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> o, p;
        const double hostBefore = host ? cpuMicroseconds(host) : 0;
        for (int i = 0; i < runs * 5; ++i) {
            const double plain = openMicroseconds(unwatched + "/true");
            o.push_back(openMicroseconds(outside + "/true") - plain);
            p.push_back(plain);
        }
        if (host) hostPerOpen.push_back((cpuMicroseconds(host) - hostBefore) / (runs * 5));
        openAdded.push_back(median(o));
        openPlain.push_back(median(p));
    }
    printf("open outside the watched folder, on its filesystem: added min %.2f median %.2f us (of %.2f us)\n",
           minimum(openAdded), median(openAdded), median(openPlain));
    if (!hostPerOpen.empty())
        printf("kernel host CPU time per such open: min %.2f median %.2f us\n", minimum(hostPerOpen), median(hostPerOpen));
    const double plainRate = parallelOpensPerSecond(unwatched + "/true", runs * 2);
    const double outsideRate = parallelOpensPerSecond(outside + "/true", runs * 2);
    printf("opens per second from %u threads: %.0f on the watched folder's filesystem, %.0f on another\n",
           std::max(1u, std::thread::hardware_concurrency()), outsideRate, plainRate);
    FilterUnload(L"TavrinMonitor");
    return 0;
}
