// What the product adds to a program start, measured side by side in one run. Three copies of each
// image are started in turn: one on a filesystem nobody watches, one in the folder the kernel host
// watches, and one on a filesystem that a bare watcher watches: a process of its own that marks
// its filesystem as the host marks a watched folder's (exec and plain-open permission events, a
// filesystem mark, a content-class group with an unlimited queue) and allows every event at once.
// Each copy lies on a tmpfs of its own, and the order of the three turns with every exec, so that
// what one exec leaves behind weighs on each copy alike. The execs are made by a small parent
// (exec_launcher), as a shell would make them.
//
// Each image is run with new content before every exec (the last 16 bytes of each copy written
// with a new number, the size unchanged: a digest never seen before, which the host hashes and the
// agent has not reported) and repeated as it is. Every round gives the median of the paired
// differences against the unwatched copy; the figures printed are the min and the median over the
// rounds, beside the time to hash that image (the driver's SHA-1 over its bytes in memory).
//
// Two variants:
//   agent   the whole product: the agent Corvane.exe started as the service "TavrinAgent" on a
//           machine made by machine_setup, connected to the driver, the stand-in management server
//           on 127.0.0.1. Goal lines, each "met" or "not met": new content at most
//           1.2 x (bare watcher + hashing), repeated content at most 1.2 x bare watcher + 100 us (a
//           bare watcher's median below 0 counts as 0). With the CPU time the kernel host and the
//           agent spend per watched exec.
//   client  the kernel host alone, with this program's own notification client in place of the
//           agent (it takes every notification as it comes), for each list size pushed (distinct
//           digests, none of them the images'). Figures only.
// At the end: what the folder watch adds to an exec and to an open outside the folder on its
// filesystem (with the kernel host's CPU time per open and the rate of opens from all processors),
// and to a program started by the dynamic loader.
//
// The tmpfs are mounted in a mount namespace of the benchmark's own. Needs root. SIGINT, SIGTERM
// and SIGHUP stop the agent, unload the driver and remove the machine root before the program ends.
//
//   exec_speed [execs per round for the small image] [rounds] [list sizes, comma-separated]
//              [--only agent|client]
//   (defaults: 200 execs, 5 rounds, a list of 10000; the 2 MiB image runs 1/8 and the 16 MiB
//   image 1/40 of the small image's execs per round, at least 5; longer runs: more execs and
//   rounds, lists such as 10,10000,1000000)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "Driver.h"
#include "agent/testsupport/AgentMachine.h"
#include "platform/testsupport/ExecLauncher.h"
#include "platform/testsupport/FilterHost.h"
#include "platform/testsupport/OnTermination.h"
#include "platform/testsupport/PrivateFilesystem.h"
#include "platform/testsupport/TestRoot.h"
#include "filtermgr/PortClient.h"
#include "win/fltload.h"
#include "host/machine.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";

double microsecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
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

// The floor: a watcher with nothing behind it, in a process of its own (as the kernel host is),
// marking the filesystem of its folder as the host marks a watched folder's and allowing every
// event at once from one thread.
class BareWatcher {
public:
    bool start(const std::string& folder, std::string* error) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
            *error = strerror(errno);
            return false;
        }
        const std::string path = folder;
        pid_ = fork();
        if (pid_ == 0) {
            // Only system calls from here on: the parent may have threads.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            const int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE,
                                            O_RDONLY | O_LARGEFILE | O_CLOEXEC);
            int result = 0;
            if (group < 0 || fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC_PERM | FAN_OPEN_PERM,
                                           AT_FDCWD, path.c_str()) != 0)
                result = errno;
            (void)!write(ready[1], &result, sizeof result);
            close(ready[1]);
            if (result != 0) _exit(1);
            alignas(fanotify_event_metadata) static char buffer[64 * 1024];
            for (;;) {
                pollfd p{group, POLLIN, 0};
                if (poll(&p, 1, -1) < 0 && errno != EINTR) _exit(1);
                ssize_t length = read(group, buffer, sizeof buffer);
                if (length <= 0) continue;
                auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
                for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
                    if (event->fd < 0) continue;
                    const fanotify_response response{event->fd, FAN_ALLOW};
                    (void)!write(group, &response, sizeof response);
                    close(event->fd);
                }
            }
        }
        close(ready[1]);
        int result = -1;
        if (pid_ < 0 || read(ready[0], &result, sizeof result) != sizeof result || result != 0) {
            *error = pid_ < 0 ? strerror(errno) : result > 0 ? strerror(result) : "the watcher ended";
            close(ready[0]);
            return false;
        }
        close(ready[0]);
        return true;
    }
    ~BareWatcher() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
        }
    }

private:
    pid_t pid_ = -1;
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
        if (client_->send(&code, sizeof code, &reply, sizeof reply, &returned) != 0) {
            client_->close();
            client_.reset();
            return false;
        }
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
        else if (*p) break;
    }
    return sizes;
}

// The three copies of one image, in the order the paired differences name them.
struct Copies {
    std::string unwatched, watched, bare;
};

struct Measurement {
    std::vector<double> added, bareAdded, plain; // per round: the median of the round's execs
    std::vector<double> hostCpu, agentCpu;       // per round: per watched exec
    int failures = 0;
};

// Rounds of execs of the three copies in turn (the order turning with every exec), each exec
// after new content (written into all three copies alike) when asked.
Measurement measure(testsupport::ExecLauncher& launcher, const Copies& copies, int execs, int rounds, bool newContent,
                    pid_t host, pid_t agent) {
    static unsigned long long number = 0;
    const std::string paths[3] = {copies.unwatched, copies.watched, copies.bare};
    // Warm-up: the first exec of what is there now (an agent reports a digest it has not seen).
    for (int i = 0; i < 3; ++i)
        for (const std::string& path : paths) launcher.exec(path);
    Measurement m;
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> watched, bare, plain;
        const double hostBefore = host ? cpuMicroseconds(host) : 0;
        const double agentBefore = agent ? cpuMicroseconds(agent) : 0;
        for (int i = 0; i < execs; ++i) {
            if (newContent) {
                ++number;
                for (const std::string& path : paths)
                    if (!testsupport::renewFileEnd(path, number)) ++m.failures;
            }
            double times[3];
            for (int k = 0; k < 3; ++k) {
                const int which = (i + k) % 3;
                int status = -1;
                times[which] = launcher.exec(paths[which], &status);
                if (times[which] < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++m.failures;
            }
            watched.push_back(times[1] - times[0]);
            bare.push_back(times[2] - times[0]);
            plain.push_back(times[0]);
        }
        // The host's and the agent's own work per watched exec (the host's with the exits of the
        // machine's processes), which the machine's other load disturbs far less than elapsed times.
        if (host) m.hostCpu.push_back((cpuMicroseconds(host) - hostBefore) / execs);
        if (agent) m.agentCpu.push_back((cpuMicroseconds(agent) - agentBefore) / execs);
        m.added.push_back(median(watched));
        m.bareAdded.push_back(median(bare));
        m.plain.push_back(median(plain));
    }
    return m;
}

const char* contentKind(bool newContent) { return newContent ? "new content" : "repeated"; }

// The goal of one image: new content at most 1.2 x (bare watcher + hashing), repeated content at
// most 1.2 x bare watcher + 100 us; a bare watcher below 0 counts as 0.
double goalMicroseconds(const Measurement& m, bool newContent, double hash) {
    const double bare = std::max(0.0, median(m.bareAdded));
    return newContent ? 1.2 * (bare + hash) : 1.2 * bare + 100;
}

std::string failuresText(const Measurement& m) {
    return m.failures ? " (" + std::to_string(m.failures) + " execs or rewrites failed)" : "";
}

void printAgentLine(const Image& image, bool newContent, const Measurement& m, double hash) {
    const double goal = goalMicroseconds(m, newContent, hash);
    printf("with the agent: exec %s (%zu bytes) %s: added by the product min %.1f median %.1f us; by the bare "
           "watcher min %.1f median %.1f us; hashing %.1f us; exec itself %.1f us; goal at most %s = %.1f us: %s%s\n",
           image.name.c_str(), image.size, contentKind(newContent), minimum(m.added), median(m.added),
           minimum(m.bareAdded), median(m.bareAdded), hash, median(m.plain),
           newContent ? "1.2 x (bare watcher + hashing)" : "1.2 x bare watcher + 100 us", goal,
           median(m.added) <= goal ? "met" : "not met", failuresText(m).c_str());
    printf("with the agent: exec %s %s: CPU time per watched exec: kernel host min %.1f median %.1f us, agent min %.1f "
           "median %.1f us\n",
           image.name.c_str(), contentKind(newContent), minimum(m.hostCpu), median(m.hostCpu), minimum(m.agentCpu),
           median(m.agentCpu));
    fflush(stdout);
}

void printClientLine(const Image& image, bool newContent, size_t listed, const Measurement& m, double hash) {
    printf("host with exec_speed's client, %zu listed: exec %s (%zu bytes) %s: added by the host min %.1f median %.1f "
           "us; by the bare watcher min %.1f median %.1f us; hashing %.1f us; exec itself %.1f us; kernel host CPU "
           "time per watched exec min %.1f median %.1f us (the product's goal: at most %.1f us)%s\n",
           listed, image.name.c_str(), image.size, contentKind(newContent), minimum(m.added), median(m.added),
           minimum(m.bareAdded), median(m.bareAdded), hash, median(m.plain), minimum(m.hostCpu), median(m.hostCpu),
           goalMicroseconds(m, newContent, hash), failuresText(m).c_str());
    fflush(stdout);
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// The driver loaded by FilterLoad, unloaded when this goes (the kernel host ends with it).
struct LoadedFilter {
    bool loaded = FilterLoad(L"TavrinMonitor") == 0;
    ~LoadedFilter() {
        if (loaded) FilterUnload(L"TavrinMonitor");
    }
};

int run(int argc, char** argv) {
    std::vector<const char*> positional;
    bool runAgent = true, runClient = true;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            const std::string which = argv[++i];
            runAgent = which == "agent";
            runClient = which == "client";
            if (!runAgent && !runClient) {
                fprintf(stderr, "exec_speed: --only takes agent or client\n");
                return 2;
            }
        } else {
            positional.push_back(argv[i]);
        }
    }
    const int runs = std::max(1, positional.size() > 0 ? atoi(positional[0]) : 200);
    const int rounds = std::max(1, positional.size() > 1 ? atoi(positional[1]) : 5);
    const std::vector<size_t> lists = listSizes(positional.size() > 2 ? positional[2] : "10000");

    // The machine: a root made by machine_setup (the driver's service key, the kernel host, the
    // agent's service) and the stand-in server the agent is pointed at.
    auto machine = std::make_unique<testsupport::AgentMachine>();
    const std::string rootPath = machine->path();
    // The watched folder and a folder outside it share a tmpfs that only this process and its
    // children see; the unwatched copies and the bare watcher's lie on filesystems of their own.
    const std::string filesystem = machine->driveC() + "/fs";
    const std::string watched = filesystem + "/watched", outside = filesystem + "/outside";
    const std::string unwatched = machine->driveC() + "/unwatched", bare = machine->driveC() + "/bare";
    testsupport::OnTermination removeRoot(rootPath, {filesystem, unwatched, bare});
    std::unique_ptr<testsupport::PrivateFilesystem> own, unwatchedFilesystem, bareFilesystem;
    try {
        own = std::make_unique<testsupport::PrivateFilesystem>(filesystem);
        unwatchedFilesystem = std::make_unique<testsupport::PrivateFilesystem>(unwatched);
        bareFilesystem = std::make_unique<testsupport::PrivateFilesystem>(bare);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    // The images: the system's small program with 16 bytes of its own at the end, and copies
    // padded to 2 MiB and 16 MiB (bytes after the program's last segment are never mapped, but
    // they are hashed). New content is written into the last 16 bytes.
    const size_t small = std::filesystem::file_size("/bin/true") + 16;
    const std::vector<Image> images = {{"true", small, runs},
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
    auto copiesOf = [&](const Image& image) {
        return Copies{unwatched + "/" + image.name, watched + "/" + image.name, bare + "/" + image.name};
    };

    BareWatcher bareWatcher;
    std::string error;
    if (!bareWatcher.start(bare, &error)) fail("the bare watcher could not start: " + error);

    platform::writeSetting("kernel", "watch", "folder:" + watched);
    platform::writeSetting("kernel", "exits", "1");
    LoadedFilter driver;
    if (!driver.loaded) fail("FilterLoad failed");
    testsupport::OnTermination unload([] { FilterUnload(L"TavrinMonitor"); });
    const pid_t host = testsupport::filterHostPid(L"TavrinMonitor");

    testsupport::ExecLauncher launcher;
    if (!launcher.started()) fail("exec_launcher did not start");
    for (int i = 0; i < 50; ++i) launcher.exec(unwatched + "/true"); // warm up

    std::vector<double> hashes;
    for (const Image& image : images)
        hashes.push_back(medianHashMicroseconds(unwatched + "/" + image.name, std::max(5, image.execsPerRound / 4)));

    if (runAgent) {
        const pid_t agent = machine->startAgent(&error);
        if (agent == 0) fail(error);
        testsupport::OnTermination endAgent([agent] { kill(agent, SIGKILL); });
        if (!machine->waitAgentConnected()) fail("the agent did not connect to the driver");
        if (!testsupport::sameMountNamespace(agent))
            printf("with the agent: note: the agent does not see the benchmark's filesystems\n");
        printf("with the agent: Corvane.exe as the service TavrinAgent, connected to the driver, the stand-in server "
               "on 127.0.0.1; no list pushed\n");
        for (size_t m = 0; m < images.size(); ++m)
            for (const bool newContent : {true, false}) {
                const Measurement result =
                    measure(launcher, copiesOf(images[m]), images[m].execsPerRound, rounds, newContent, host, agent);
                printAgentLine(images[m], newContent, result, hashes[m]);
            }
        machine->stopAgent();
    }

    NotificationClient client;
    // The agent's connection is closed once its process has ended; its slot is free soon after.
    const auto connected = Clock::now() + std::chrono::seconds(20);
    while (!client.connect()) {
        if (Clock::now() > connected) fail("no notification client");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (runClient) {
        for (size_t listed : lists) {
            double pushMs = 0;
            if (!client.push(distinctRecords(listed), &pushMs)) {
                fprintf(stderr, "exec_speed: the list of %zu digests was not pushed\n", listed);
                continue;
            }
            printf("host with exec_speed's client: list of %zu distinct digests pushed and built in %.0f ms\n", listed,
                   pushMs);
            for (size_t m = 0; m < images.size(); ++m)
                for (const bool newContent : {true, false}) {
                    const Measurement result =
                        measure(launcher, copiesOf(images[m]), images[m].execsPerRound, rounds, newContent, host, 0);
                    printClientLine(images[m], newContent, listed, result, hashes[m]);
                }
        }
        printf("host with exec_speed's client: notifications received: %zu\n", client.received());
    }

    // Outside the folder on its filesystem, and the dynamic loader.
    std::vector<double> outsideAdded, loaderAdded, loaderPlain;
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> o, l, lp;
        for (int i = 0; i < runs; ++i) {
            const double p = launcher.exec(unwatched + "/true");
            o.push_back(launcher.exec(outside + "/true") - p);
        }
        for (int i = 0; access(kLoader, X_OK) == 0 && i < runs / 4; ++i) {
            const double p = launcher.execThroughLoader(kLoader, unwatched + "/true");
            l.push_back(launcher.execThroughLoader(kLoader, watched + "/true") - p);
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
    fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        fprintf(stderr, "exec_speed: needs root (fanotify)\n");
        return 2;
    }
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        fflush(stdout);
        fprintf(stderr, "exec_speed: %s\n", e.what());
        return 1;
    }
}
