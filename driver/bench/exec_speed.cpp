// What the product adds to a program start, judged against bare watchers measured in the same run.
//
// Four copies of each image, each on a tmpfs of its own:
//   unwatched  on a filesystem nobody watches: the exec itself;
//   product    in the folder the kernel host watches;
//   bare       on a filesystem that a bare watcher watches which allows every event at once;
//   hashing    on a filesystem that a bare watcher watches which, for an exec, reads the image
//              through the event's descriptor and hashes it (the driver's SHA-1) before it allows it.
// The two watchers are processes of their own, as the kernel host is, that mark their filesystem as
// the host marks a watched folder's (exec and plain-open permission events, a filesystem mark, a
// content-class group with an unlimited queue) and answer from one thread.
//
// The images: the system's small program with 16 bytes of its own at the end, and copies padded to
// 2 MiB and 16 MiB (bytes after the program's last segment are never mapped, but they are hashed).
// Each image is run with new content (before every iteration the last 16 bytes of each copy are
// written with a new number, the size unchanged: a digest never seen before, which the host hashes
// and the agent has not reported) and repeated as it is. An iteration execs the four copies once
// each, in an order drawn anew, so that what one exec leaves behind (the agent's and the host's
// work after an answer among it) weighs on each copy alike. The figures are medians of the paired
// differences against the unwatched copy, each with a 95 % bootstrap interval over the iterations.
// The execs are made by a small parent (exec_launcher), as a shell would make them.
//
// Two variants:
//   agent   the whole product, as in production: a machine made by machine_setup, the driver loaded
//           through the filter manager, the agent Corvane.exe started as the service "TavrinAgent"
//           and connected to the driver, the stand-in management server on 127.0.0.1, the agent's
//           keep-alive at its default interval. Goal lines: new content, the product adds at most
//           1.2 x what the hashing watcher adds; repeated content, at most 1.2 x what the bare
//           watcher adds + 100 us (a bare watcher below 0 counts as 0). Each prints the margin
//           (product minus goal) with its interval and ends in "met" when the whole interval lies
//           under the goal line, else "not met" (saying "undecided" when the interval holds it).
//           Then the CPU time per watched exec of the kernel host's answering thread and of the
//           agent. The answering thread is whichever thread writes the answers (perf counts each
//           host thread's writes to the host's permission groups); the host's other threads, the
//           process connector's among them, also serve the machine's other programs. With new
//           content, what the rewrites' own opens cost (every watcher answers them too) is measured
//           alone and taken off. Before all that, the kernel host's own system calls per event,
//           from the read that delivers the event to the answer, from a trace of the answering
//           thread (strace), beside the watchers'. After it, a flood: shell loops of a second
//           account (nobody) that exec a large file of theirs in the watched folder which they keep
//           open for writing (every such exec is judged, none succeeds, no digest can be kept), and
//           root's exec times in the watched folder just before and under it, every party at
//           normal priority as in production.
//   client  the kernel host alone, with this program's own notification client in place of the
//           agent (it takes every notification as it comes), for each list size pushed (distinct
//           digests, none of them the images'). Figures only.
// At the end: what the folder watch adds to an exec and to an open outside the folder on its
// filesystem, and to a program started by the dynamic loader.
//
// The tmpfs are mounted in a mount namespace of the benchmark's own. Needs root. SIGINT, SIGTERM
// and SIGHUP end the flood and the trace, stop the agent, unload the driver and remove the machine
// root before the program ends.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <map>
#include <optional>
#include <poll.h>
#include <random>
#include <sched.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "Driver.h"
#include "agent/testsupport/AgentMachine.h"
#include "platform/testsupport/ChildProcess.h"
#include "platform/testsupport/ExecLauncher.h"
#include "platform/testsupport/FilterHost.h"
#include "platform/testsupport/OnTermination.h"
#include "platform/testsupport/PrivateFilesystem.h"
#include "platform/testsupport/TestRoot.h"
#include "filtermgr/PortClient.h"
#include "tools/mgmt-server/MgmtServer.h"
#include "win/fltload.h"
#include "host/machine.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";
constexpr int kDefaultExecs = 300;
constexpr int kDefaultPriority = 10;
// The agent's own default "keepAliveInterval", in seconds.
constexpr unsigned kDefaultKeepAliveSeconds = 30;
constexpr int kTracedExecs = 20;
constexpr int kResamples = 2000;
constexpr size_t kHashCap = 100u << 20; // the driver hashes at most the first 100 MiB
constexpr int kFloodSecondsPerContent = 30;
constexpr size_t kFloodFileSize = 16u << 20;

const char* const kUsage =
    "usage: exec_speed [--execs N] [--realtime[=PRIORITY]] [--only agent|client] [--lists N,N,...]\n"
    "                  [--flood-loops N] [--flood-execs N] [--no-trace]\n"
    "What the product adds to a program start, against bare fanotify watchers measured in the same run\n"
    "(needs root). Every image is exec'd from four copies (unwatched, in the product's watched folder, under\n"
    "a watcher that allows at once, under one that reads and hashes the image), interleaved.\n"
    "  --execs N            iterations (execs of each copy) per image and content (default 300; the goal\n"
    "                       lines want at least that many)\n"
    "  --realtime[=P]       every party (this program, the exec launcher and what it runs, the kernel host,\n"
    "                       the agent, the watchers) at SCHED_FIFO priority P (default 10): for a machine\n"
    "                       that others load as well\n"
    "  --only agent|client  only the whole product, or only the kernel host with this program's own client\n"
    "  --lists N,...        list sizes pushed for the client's figures (default 10000)\n"
    "  --flood-loops N      the second account's shell loops of the flood (default 32; 0: no flood)\n"
    "  --flood-execs N      root's execs of each content without and under the flood (default 200, at most\n"
    "                       30 s each)\n"
    "  --no-trace           no count of system calls (it attaches strace to the kernel host and watchers)\n"
    "The system calls are counted with strace, the answering thread's CPU time found with perf stat; without\n"
    "them those figures say why they are missing (scripts/setup.sh installs both).\n";

struct Options {
    int execs = kDefaultExecs;
    int priority = 0; // 0: the normal scheduler
    bool runAgent = true;
    bool runClient = true;
    std::vector<size_t> lists = {10000};
    int floodLoops = 32;
    int floodExecs = 200;
    bool trace = true;
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

double microsecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double wallSeconds() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char text[64];
    snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
}

// --- Statistics ---------------------------------------------------------------------------

double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    const size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(middle), values.end());
    const double upper = values[middle];
    if (values.size() % 2) return upper;
    return (*std::max_element(values.begin(), values.begin() + static_cast<long>(middle)) + upper) / 2;
}

// The value below which `fraction` of the values lie (nearest rank).
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
}

struct Estimate {
    double value = NAN, low = NAN, high = NAN;
};

// A statistic of the medians of some columns of paired values (one row per iteration), with its
// 95 % percentile bootstrap interval: the rows are drawn again with replacement, all columns of a
// row together, so that what weighs on one iteration weighs on every column of it.
Estimate bootstrap(const std::vector<std::vector<double>>& columns,
                   const std::function<double(const std::vector<double>&)>& statistic) {
    Estimate e;
    if (columns.empty() || columns[0].empty()) return e;
    const size_t n = columns[0].size();
    std::vector<double> medians(columns.size());
    for (size_t c = 0; c < columns.size(); ++c) medians[c] = median(columns[c]);
    e.value = statistic(medians);
    std::mt19937_64 random(34);
    std::uniform_int_distribution<size_t> row(0, n - 1);
    std::vector<size_t> rows(n);
    std::vector<double> drawn(n), statistics;
    statistics.reserve(kResamples);
    for (int r = 0; r < kResamples; ++r) {
        for (size_t& i : rows) i = row(random);
        for (size_t c = 0; c < columns.size(); ++c) {
            for (size_t i = 0; i < n; ++i) drawn[i] = columns[c][rows[i]];
            medians[c] = median(drawn);
        }
        const double value = statistic(medians);
        if (std::isfinite(value)) statistics.push_back(value);
    }
    // A statistic that is undefined in a good part of the draws (a ratio to a floor near 0) has no interval.
    if (statistics.size() < kResamples * 95 / 100) return e;
    std::sort(statistics.begin(), statistics.end());
    e.low = statistics[static_cast<size_t>(0.025 * static_cast<double>(statistics.size()))];
    e.high = statistics[static_cast<size_t>(0.975 * static_cast<double>(statistics.size())) - 1];
    return e;
}

Estimate medianOf(const std::vector<double>& column) {
    return bootstrap({column}, [](const std::vector<double>& m) { return m[0]; });
}

// "<value><unit> [<low>, <high>]", the bounds of the 95 % interval; "n/a" for what is undefined.
std::string text(const Estimate& e, const char* unit = " us", const char* format = "%.1f") {
    auto number = [format](double v) {
        if (!std::isfinite(v)) return std::string("n/a");
        char buffer[48];
        snprintf(buffer, sizeof buffer, format, v);
        return std::string(buffer);
    };
    return number(e.value) + unit + " [" + number(e.low) + ", " + number(e.high) + "]";
}

std::string signedText(const Estimate& e) { return text(e, " us", "%+.1f"); }

// --- Processes: CPU time and scheduling ----------------------------------------------------------

std::vector<pid_t> threadsOf(pid_t pid) {
    std::vector<pid_t> threads;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored))
        threads.push_back(static_cast<pid_t>(atoi(task.path().filename().c_str())));
    return threads;
}

// What one thread has run so far (its schedstat): CPU time and the times it was given a processor.
struct ThreadUse {
    double microseconds = 0;
    double runs = 0;
};

std::map<pid_t, ThreadUse> threadUse(pid_t pid) {
    std::map<pid_t, ThreadUse> use;
    if (pid <= 0) return use;
    for (pid_t tid : threadsOf(pid)) {
        unsigned long long ns = 0, waited = 0, runs = 0;
        if (FILE* f = fopen(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat").c_str(),
                            "re")) {
            if (fscanf(f, "%llu %llu %llu", &ns, &waited, &runs) == 3)
                use[tid] = {static_cast<double>(ns) / 1000, static_cast<double>(runs)};
            fclose(f);
        }
    }
    return use;
}

// What the threads used between two readings (all of them, or those in `only` when given).
ThreadUse usedBetween(const std::map<pid_t, ThreadUse>& before, const std::map<pid_t, ThreadUse>& after,
                      const std::set<pid_t>* only = nullptr) {
    ThreadUse used;
    for (const auto& [tid, now] : after) {
        if (only && !only->count(tid)) continue;
        const auto then = before.find(tid);
        used.microseconds += now.microseconds - (then == before.end() ? 0 : then->second.microseconds);
        used.runs += now.runs - (then == before.end() ? 0 : then->second.runs);
    }
    return used;
}

// Puts every thread of the process at SCHED_FIFO `priority`, or back at the normal scheduler for 0
// (threads and processes it makes later inherit it); false when a thread could not be set.
bool schedule(pid_t pid, int priority) {
    if (pid <= 0) return true;
    bool all = true;
    sched_param param{};
    param.sched_priority = priority;
    for (pid_t tid : threadsOf(pid))
        if (sched_setscheduler(tid, priority > 0 ? SCHED_FIFO : SCHED_OTHER, &param) != 0 && errno != ESRCH)
            all = false;
    return all;
}

// --- The bare watchers -----------------------------------------------------------------------------

enum class Floor { AllowAtOnce, ReadAndHash };

volatile uint32_t hashSink; // keeps the watcher's digests

// The watcher's loop, in a child of a process that may have threads: system calls and the driver's
// SHA-1 only. A blocking group: one read waits for the events and returns them.
[[noreturn]] void watch(int group, Floor floor) {
    alignas(fanotify_event_metadata) static char events[4096];
    uint8_t* image = nullptr;
    size_t capacity = 0;
    for (;;) {
        const ssize_t length = read(group, events, sizeof events);
        if (length < 0 && errno == EINTR) continue;
        if (length <= 0) _exit(1);
        auto* event = reinterpret_cast<fanotify_event_metadata*>(events);
        ssize_t left = length;
        for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            if (event->fd < 0) continue;
            if (floor == Floor::ReadAndHash && (event->mask & FAN_OPEN_EXEC_PERM)) {
                struct stat st;
                if (fstat(event->fd, &st) == 0 && st.st_size > 0) {
                    const size_t size = std::min(static_cast<size_t>(st.st_size), kHashCap);
                    if (size > capacity) {
                        if (image) munmap(image, capacity);
                        capacity = (size + (1u << 20) - 1) & ~static_cast<size_t>((1u << 20) - 1);
                        void* mapped =
                            mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                        image = mapped == MAP_FAILED ? nullptr : static_cast<uint8_t*>(mapped);
                        if (!image) capacity = 0;
                    }
                    size_t got = 0;
                    while (image && got < size) {
                        const ssize_t n = pread(event->fd, image + got, size - got, static_cast<off_t>(got));
                        if (n < 0 && errno == EINTR) continue;
                        if (n <= 0) break;
                        got += static_cast<size_t>(n);
                    }
                    if (image) {
                        ImageDigest digest;
                        Sha1Digest(image, static_cast<uint32_t>(got), &digest);
                        hashSink = hashSink ^ digest.words[0];
                    }
                }
            }
            const fanotify_response response{event->fd, FAN_ALLOW};
            (void)!write(group, &response, sizeof response);
            close(event->fd);
        }
    }
}

class BareWatcher {
public:
    BareWatcher(const std::string& folder, Floor floor) {
        Sha1UsesShaExtensions(); // its choice made before the fork
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) fail(std::string("pipe: ") + strerror(errno));
        const std::string path = folder;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            const int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_UNLIMITED_QUEUE,
                                            O_RDONLY | O_LARGEFILE | O_CLOEXEC);
            int result = 0;
            if (group < 0 || fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                                           FAN_OPEN_EXEC_PERM | FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0)
                result = errno;
            (void)!write(ready[1], &result, sizeof result);
            close(ready[1]);
            if (result != 0) _exit(1);
            watch(group, floor);
        }
        close(ready[1]);
        int result = -1;
        const bool answered = pid_ > 0 && read(ready[0], &result, sizeof result) == sizeof result;
        const int forkError = errno;
        close(ready[0]);
        if (!answered || result != 0)
            fail(std::string("a bare watcher could not start: ") +
                 (pid_ < 0 ? strerror(forkError) : result > 0 ? strerror(result) : "it ended"));
    }
    ~BareWatcher() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
        }
    }
    BareWatcher(const BareWatcher&) = delete;
    BareWatcher& operator=(const BareWatcher&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// --- The agent's side of the port, for the client variant ------------------------------------------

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

// --- Measuring -----------------------------------------------------------------------------------

enum Copy { kUnwatched, kProduct, kBare, kHashing, kCopies };
const char* const kCopyNames[kCopies] = {"unwatched copy", "product", "bare watcher", "hashing watcher"};

struct Image {
    std::string name;
    size_t size;
};

std::string sizeText(size_t bytes) {
    char buffer[32];
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0)
        snprintf(buffer, sizeof buffer, "%zu MiB", bytes >> 20);
    else
        snprintf(buffer, sizeof buffer, "%zu bytes", bytes);
    return buffer;
}

const char* contentKind(bool newContent) { return newContent ? "new content" : "repeated"; }

// Who is measured: the processes whose CPU time a phase reads (0: not there).
struct Parties {
    pid_t host = 0, agent = 0, bare = 0, hashing = 0;
    std::string scratch; // a folder for the counters' files
};

bool onPath(const std::string& program) {
    const char* path = getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// The process's fanotify groups of the content class (those that get permission events).
std::set<int> permissionGroups(pid_t pid) {
    std::set<int> groups;
    std::error_code ignored;
    const std::string proc = "/proc/" + std::to_string(pid);
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ignored)) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() != "anon_inode:[fanotify]") continue;
        const std::string fd = entry.path().filename();
        std::ifstream info(proc + "/fdinfo/" + fd);
        for (std::string line; std::getline(info, line);) {
            unsigned flags = 0;
            if (sscanf(line.c_str(), "fanotify flags:%x", &flags) == 1 &&
                (flags & (FAN_CLASS_CONTENT | FAN_CLASS_PRE_CONTENT)))
                groups.insert(atoi(fd.c_str()));
        }
    }
    return groups;
}

// What the kernel host's threads use over a stretch of the run, and which of them answered
// permission events meanwhile (the thread that answers an exec is whichever the host has reading at
// the time). An answer is a write to one of the host's permission groups: perf counts each thread's
// such writes in the kernel, at the cost of a few instructions per system call while it counts.
class HostWindow {
public:
    struct Use {
        ThreadUse answering, all;
        double answers = 0;
        size_t answeringThreads = 0;
        bool counted = false;
    };

    HostWindow(pid_t host, const std::string& scratch) : host_(host), log_(scratch + "/answers.perf") {
        if (host_ > 0 && problem().empty()) startCounting();
        before_ = threadUse(host_);
    }
    ~HostWindow() { stopCounting(); }
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    Use finish() {
        Use use;
        const auto after = threadUse(host_);
        use.all = usedBetween(before_, after);
        if (!stopCounting()) return use;
        std::map<pid_t, double> answers;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            // "<name>-<thread>,<count>,,syscalls:sys_enter_write,..."
            const size_t comma = line.find(',');
            const size_t dash = line.rfind('-', comma);
            if (line.empty() || line[0] == '#' || comma == std::string::npos || dash == std::string::npos ||
                line.find("sys_enter_write") == std::string::npos)
                continue;
            const pid_t tid = static_cast<pid_t>(atoi(line.c_str() + dash + 1));
            answers[tid] += strtod(line.c_str() + comma + 1, nullptr); // "<not counted>" reads as 0
        }
        if (answers.empty()) {
            problem() = "perf stat counted nothing (is the syscalls:sys_enter_write tracepoint there?)";
            return use;
        }
        std::set<pid_t> answering;
        for (const auto& [tid, n] : answers)
            if (n > 0) {
                answering.insert(tid);
                use.answers += n;
            }
        use.answering = usedBetween(before_, after, &answering);
        use.answeringThreads = answering.size();
        use.counted = true;
        return use;
    }

    // Why answers are not counted ("" when they are).
    static std::string& problem() {
        static std::string why = onPath("perf") ? "" : "perf is not installed (scripts/setup.sh installs it)";
        return why;
    }

private:
    void startCounting() {
        const std::set<int> groups = permissionGroups(host_);
        if (groups.empty()) {
            problem() = "the kernel host has no permission group";
            return;
        }
        std::string filter;
        for (int fd : groups) filter += (filter.empty() ? "fd == " : " || fd == ") + std::to_string(fd);
        std::vector<std::string> args = {"perf", "stat",     "-x,", "-o", log_, "--per-thread", "-e",
                                         "syscalls:sys_enter_write", "--filter", filter, "-p", std::to_string(host_)};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        unlink(log_.c_str());
        perf_ = fork();
        if (perf_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
            execvp(argv[0], argv.data());
            _exit(127);
        }
        if (perf_ < 0) {
            problem() = std::string("perf could not start: ") + strerror(errno);
            return;
        }
        // perf names its output file before it attaches; it counts a moment later.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (access(log_.c_str(), F_OK) != 0 && Clock::now() < deadline) {
            int status;
            if (waitpid(perf_, &status, WNOHANG) == perf_) {
                perf_ = -1;
                problem() = "perf stat could not count the kernel host's writes";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    // Ends perf (on SIGINT it writes its counts, then ends by that signal); false when it was not counting.
    bool stopCounting() {
        if (perf_ <= 0) return false;
        kill(perf_, SIGINT);
        int status = 0;
        while (waitpid(perf_, &status, 0) < 0 && errno == EINTR) {
        }
        perf_ = -1;
        return true;
    }

    pid_t host_;
    std::string log_;
    pid_t perf_ = -1;
    std::map<pid_t, ThreadUse> before_;
};

// What the parties used over a stretch of the run.
struct Use {
    HostWindow::Use host;
    double agent = 0, bare = 0, hashing = 0; // microseconds

    Use& operator-=(const Use& other) {
        auto less = [](ThreadUse& a, const ThreadUse& b) {
            a.microseconds -= b.microseconds;
            a.runs -= b.runs;
        };
        less(host.answering, other.host.answering);
        less(host.all, other.host.all);
        host.answers -= other.host.answers;
        host.counted = host.counted && other.host.counted;
        agent -= other.agent;
        bare -= other.bare;
        hashing -= other.hashing;
        return *this;
    }
};

double processMicroseconds(pid_t pid) { return usedBetween({}, threadUse(pid)).microseconds; }

Use useDuring(const Parties& parties, const std::function<void()>& run) {
    HostWindow host(parties.host, parties.scratch);
    const double agent = processMicroseconds(parties.agent);
    const double bare = processMicroseconds(parties.bare);
    const double hashing = processMicroseconds(parties.hashing);
    run();
    Use use;
    use.host = host.finish();
    use.agent = processMicroseconds(parties.agent) - agent;
    use.bare = processMicroseconds(parties.bare) - bare;
    use.hashing = processMicroseconds(parties.hashing) - hashing;
    return use;
}

// One image and content: per iteration the exec time of every copy (the iterations where one
// failed left out), and what the parties used meanwhile.
struct Phase {
    std::array<std::vector<double>, kCopies> times;
    std::array<int, kCopies> failures{};
    int iterations = 0;
    Use use;                    // over the execs, what the rewrites cost taken off
    std::optional<Use> rewrites; // with new content: what the rewrites alone cost

    std::vector<double> added(Copy copy) const {
        std::vector<double> d(times[copy].size());
        for (size_t i = 0; i < d.size(); ++i) d[i] = times[copy][i] - times[kUnwatched][i];
        return d;
    }
    int failed() const {
        int n = 0;
        for (int f : failures) n += f;
        return n;
    }
};

unsigned long long contentNumber = 0;

// Writes new content into every copy; false when one could not be written.
bool renew(const std::array<std::string, kCopies>& paths) {
    ++contentNumber;
    bool all = true;
    for (const std::string& path : paths)
        if (!path.empty() && !testsupport::renewFileEnd(path, contentNumber)) all = false;
    return all;
}

// `iterations` iterations of execs of the copies whose path is not empty, in an order drawn anew
// for each, after a few that are not counted.
Phase measure(testsupport::ExecLauncher& launcher, const std::array<std::string, kCopies>& paths, int iterations,
              bool newContent, const Parties& parties, std::mt19937& random) {
    std::vector<int> order;
    for (int c = 0; c < kCopies; ++c)
        if (!paths[c].empty()) order.push_back(c);
    Phase phase;
    auto iteration = [&](std::array<double, kCopies>& times, std::array<bool, kCopies>& ok) {
        if (newContent && !renew(paths)) {
            ok.fill(false);
            return;
        }
        std::shuffle(order.begin(), order.end(), random);
        for (int c : order) {
            int status = -1;
            times[c] = launcher.exec(paths[c], &status);
            if (times[c] < 0) fail("exec_launcher stopped answering");
            ok[c] = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
    };
    std::array<double, kCopies> times{};
    std::array<bool, kCopies> ok{};
    for (int i = 0; i < 5; ++i) iteration(times, ok);

    phase.use = useDuring(parties, [&] {
        for (int i = 0; i < iterations; ++i) {
            ok.fill(true);
            iteration(times, ok);
            bool all = true;
            for (int c : order)
                if (!ok[c]) {
                    ++phase.failures[c];
                    all = false;
                }
            if (!all) continue;
            for (int c : order) phase.times[c].push_back(times[c]);
        }
    });
    phase.iterations = iterations;
    // A rewrite opens each copy, and a watcher answers that open as any other: what as many
    // rewrites alone cost is taken off.
    if (newContent) {
        phase.rewrites = useDuring(parties, [&] {
            for (int i = 0; i < iterations; ++i) renew(paths);
        });
        phase.use -= *phase.rewrites;
    }
    return phase;
}

std::string failuresText(const Phase& phase) {
    if (!phase.failed()) return "";
    std::string text = " (failed execs or rewrites:";
    for (int c = 0; c < kCopies; ++c)
        if (phase.failures[c]) text += std::string(" ") + kCopyNames[c] + " " + std::to_string(phase.failures[c]);
    return text + "; those iterations left out)";
}

// The goal of one image: new content at most 1.2 x what the hashing watcher adds, repeated content
// at most 1.2 x what the bare watcher adds + 100 us (a bare watcher below 0 counting as 0). The
// estimate is by how much the product's median stays under (-) or goes over (+) the goal.
Estimate goalMargin(const Phase& phase, bool newContent, double* goal) {
    const std::vector<double> product = phase.added(kProduct);
    const std::vector<double> floor = phase.added(newContent ? kHashing : kBare);
    auto line = [newContent](double floorMedian) {
        return newContent ? 1.2 * floorMedian : 1.2 * std::max(0.0, floorMedian) + 100;
    };
    *goal = line(median(floor));
    return bootstrap({product, floor}, [&](const std::vector<double>& m) { return m[0] - line(m[1]); });
}

// Met only when the whole interval of the margin lies under the goal line: a run whose noise leaves
// the question open says so, and does not count as met.
const char* verdict(const Estimate& margin) {
    if (margin.high <= 0) return ": met";
    if (margin.low > 0) return ": not met";
    return "; undecided at this noise (the interval holds the goal line; more iterations decide): not met";
}

void printAddedLine(const std::string& lead, const Image& image, bool newContent, const Phase& phase,
                    const char* productName, bool judge) {
    if (phase.times[kUnwatched].empty()) {
        printf("%s: exec %s (%s) %s: no iteration without a failure%s\n", lead.c_str(), image.name.c_str(),
               sizeText(image.size).c_str(), contentKind(newContent), failuresText(phase).c_str());
        return;
    }
    double goal = 0;
    const Estimate margin = goalMargin(phase, newContent, &goal);
    const std::vector<double> product = phase.added(kProduct), hashing = phase.added(kHashing);
    std::string ratio;
    if (newContent) {
        const Estimate r =
            bootstrap({product, hashing}, [](const std::vector<double>& m) { return m[1] > 0 ? m[0] / m[1] : NAN; });
        ratio = std::string("; ") + productName + " / hashing watcher " + text(r, "", "%.2f");
    }
    printf("%s: exec %s (%s) %s, %zu iterations: added by the %s %s; by the bare watcher %s; by the hashing "
           "watcher %s; the exec itself %.1f us%s; goal at most %s = %.1f us, %s minus goal %s%s%s\n",
           lead.c_str(), image.name.c_str(), sizeText(image.size).c_str(), contentKind(newContent),
           phase.times[kUnwatched].size(), productName, text(medianOf(product)).c_str(),
           text(medianOf(phase.added(kBare))).c_str(), text(medianOf(hashing)).c_str(), median(phase.times[kUnwatched]),
           ratio.c_str(), newContent ? "1.2 x hashing watcher" : "1.2 x bare watcher + 100 us", goal, productName,
           signedText(margin).c_str(), failuresText(phase).c_str(), judge ? verdict(margin) : "");
    fflush(stdout);
}

std::string answeringText(const HostWindow::Use& use, double per, const char* what) {
    if (!use.counted) return "the kernel host's answering thread not measured: " + HostWindow::problem();
    char buffer[256];
    snprintf(buffer, sizeof buffer,
             "the kernel host's answering thread %.1f us (%zu thread%s answered, %.2f answers per %s, given a "
             "processor %.2f times per %s)",
             use.answering.microseconds / per, use.answeringThreads, use.answeringThreads == 1 ? "" : "s",
             use.answers / per, what, use.answering.runs / per, what);
    return buffer;
}

void printCpuLine(const std::string& lead, const Image& image, bool newContent, const Phase& phase,
                  const Parties& parties) {
    const double n = phase.iterations;
    std::string agent, rewrites;
    if (parties.agent) {
        char buffer[64];
        snprintf(buffer, sizeof buffer, "; agent %.1f us", phase.use.agent / n);
        agent = buffer;
    }
    if (phase.rewrites && phase.rewrites->host.counted) {
        char buffer[160];
        snprintf(buffer, sizeof buffer,
                 "; less what the rewrites' own opens cost, %.1f us of the answering thread each",
                 phase.rewrites->host.answering.microseconds / n);
        rewrites = buffer;
    }
    printf("%s: exec %s (%s) %s: CPU time per watched exec: %s%s; hashing watcher %.1f us, bare watcher %.1f us (all "
           "the kernel host's threads %.1f us, with what the machine's other programs cost them%s)\n",
           lead.c_str(), image.name.c_str(), sizeText(image.size).c_str(), contentKind(newContent),
           answeringText(phase.use.host, n, "exec").c_str(), agent.c_str(), phase.use.hashing / n, phase.use.bare / n,
           phase.use.host.all.microseconds / n, rewrites.c_str());
    fflush(stdout);
}

// --- The system calls of the answering threads, from a trace ---------------------------------------

// One answered permission event: the system calls of the answering thread from the read that
// delivered the event to the answer, both included.
struct Answer {
    pid_t process = 0, thread = 0;
    bool exec = false;
    double time = 0;
    int calls = 0;
};

// strace attached to some processes (all their threads), writing to a file; parsed once it is
// detached.
class SyscallTrace {
public:
    SyscallTrace(std::vector<pid_t> processes, std::string logFile)
        : processes_(std::move(processes)), log_(std::move(logFile)) {}
    ~SyscallTrace() { stop(); }
    SyscallTrace(const SyscallTrace&) = delete;
    SyscallTrace& operator=(const SyscallTrace&) = delete;

    pid_t pid() const { return pid_; }

    // Starts strace and waits until it has attached to every process; false with the reason.
    bool start(std::string* why) {
        for (pid_t p : processes_) groups_[p] = permissionGroups(p);
        std::vector<std::string> args = {"strace", "-f", "-ttt", "-xx", "-s", "4096", "-o", log_};
        for (pid_t p : processes_) {
            args.push_back("-p");
            args.push_back(std::to_string(p));
        }
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int messages[2];
        if (pipe2(messages, O_CLOEXEC) != 0) {
            *why = strerror(errno);
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(messages[1], 2);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(messages[1]);
        if (pid_ < 0) {
            close(messages[0]);
            *why = strerror(errno);
            return false;
        }
        // "strace: Process N attached" (with "with M threads") once per process.
        std::string said;
        size_t attached = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (attached < processes_.size() && Clock::now() < deadline) {
            pollfd p{messages[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char chunk[512];
            const ssize_t n = read(messages[0], chunk, sizeof chunk);
            if (n <= 0) break;
            said.append(chunk, static_cast<size_t>(n));
            attached = 0;
            for (size_t at = said.find("attached"); at != std::string::npos; at = said.find("attached", at + 1))
                ++attached;
        }
        close(messages[0]);
        if (attached < processes_.size()) {
            *why = "strace did not attach: " + said;
            stop();
            return false;
        }
        noteThreads();
        return true;
    }

    // Detaches (strace ends on SIGINT after detaching from every thread).
    void stop() {
        if (pid_ <= 0) return;
        noteThreads();
        kill(pid_, SIGINT);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    // Every answer to a permission event in the trace.
    std::vector<Answer> answers() {
        std::ifstream in(log_);
        std::map<pid_t, std::string> pending; // a call's text before "<unfinished ...>"
        std::map<pid_t, std::vector<size_t>> callsOf; // per thread, the numbers of its completed calls
        struct Waiting {
            uint64_t mask;
            size_t read;
        };
        std::map<std::pair<pid_t, int>, Waiting> waiting; // (process, event descriptor)
        std::vector<Answer> answers;
        size_t number = 0;
        for (std::string line; std::getline(in, line);) {
            char* rest = nullptr;
            const pid_t tid = static_cast<pid_t>(strtol(line.c_str(), &rest, 10));
            const double time = strtod(rest, &rest);
            while (*rest == ' ') ++rest;
            std::string call = rest;
            if (call.rfind("---", 0) == 0 || call.rfind("+++", 0) == 0) continue;
            const std::string unfinished = " <unfinished ...>";
            if (call.size() >= unfinished.size() &&
                call.compare(call.size() - unfinished.size(), unfinished.size(), unfinished) == 0) {
                pending[tid] = call.substr(0, call.size() - unfinished.size());
                continue;
            }
            if (call.rfind("<... ", 0) == 0) {
                const size_t resumed = call.find(" resumed>");
                if (resumed == std::string::npos) continue;
                call = pending[tid] + call.substr(resumed + 9);
                pending.erase(tid);
            }
            const size_t open = call.find('(');
            if (open == std::string::npos || open == 0) continue;
            callsOf[tid].push_back(++number);
            const std::string name = call.substr(0, open);
            if (name != "read" && name != "write") continue;
            const pid_t process = processOf(tid);
            const auto groups = groups_.find(process);
            const int fd = atoi(call.c_str() + open + 1);
            if (groups == groups_.end() || !groups->second.count(fd)) continue;
            const size_t equals = call.rfind(" = ");
            const long result = equals == std::string::npos ? -1 : strtol(call.c_str() + equals + 3, nullptr, 10);
            const std::vector<uint8_t> bytes = quotedBytes(call, open);
            if (name == "read" && result > 0) {
                for (size_t at = 0; at + sizeof(fanotify_event_metadata) <= bytes.size();) {
                    fanotify_event_metadata event;
                    memcpy(&event, bytes.data() + at, sizeof event);
                    if (event.event_len < sizeof event) break;
                    if (event.fd >= 0) waiting[{process, event.fd}] = Waiting{event.mask, number};
                    at += event.event_len;
                }
            } else if (name == "write" && result == static_cast<long>(sizeof(fanotify_response)) &&
                       bytes.size() >= sizeof(fanotify_response)) {
                fanotify_response response;
                memcpy(&response, bytes.data(), sizeof response);
                const auto event = waiting.find({process, response.fd});
                if (event == waiting.end()) continue;
                const std::vector<size_t>& calls = callsOf[tid];
                const auto from = std::upper_bound(calls.begin(), calls.end(), event->second.read);
                const int between = static_cast<int>(calls.end() - from); // this write included
                const bool exec = (event->second.mask & FAN_OPEN_EXEC_PERM) != 0;
                answers.push_back(Answer{process, tid, exec, time, 1 + between});
                waiting.erase(event);
            }
        }
        return answers;
    }

private:
    void noteThreads() {
        for (pid_t p : processes_)
            for (pid_t tid : threadsOf(p)) processOf_[tid] = p;
    }
    pid_t processOf(pid_t tid) {
        const auto known = processOf_.find(tid);
        if (known != processOf_.end()) return known->second;
        std::ifstream status("/proc/" + std::to_string(tid) + "/status");
        pid_t process = 0;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Tgid:", 0) == 0) process = static_cast<pid_t>(atoi(line.c_str() + 5));
        return processOf_[tid] = process;
    }
    // The bytes of the first quoted argument after `from` (strace -xx prints every byte as \xNN).
    static std::vector<uint8_t> quotedBytes(const std::string& call, size_t from) {
        std::vector<uint8_t> bytes;
        const size_t begin = call.find('"', from);
        if (begin == std::string::npos) return bytes;
        for (size_t at = begin + 1; at + 3 < call.size() && call[at] == '\\' && call[at + 1] == 'x'; at += 4)
            bytes.push_back(static_cast<uint8_t>(strtoul(call.substr(at + 2, 2).c_str(), nullptr, 16)));
        return bytes;
    }

    std::vector<pid_t> processes_;
    std::string log_;
    pid_t pid_ = -1;
    std::map<pid_t, std::set<int>> groups_;
    std::map<pid_t, pid_t> processOf_;
};

// A stretch of the trace: the execs of one image and content.
struct TraceSegment {
    const Image* image;
    bool newContent;
    double from, to;
};

std::string callsText(const std::vector<Answer>& answers, pid_t process, bool exec, double from, double to) {
    std::vector<double> calls;
    for (const Answer& a : answers)
        if (a.process == process && a.exec == exec && a.time >= from && a.time <= to) calls.push_back(a.calls);
    if (calls.empty()) return "none seen";
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%g", median(calls));
    return buffer;
}

// Traces the kernel host and the watchers over a few execs of each image and content, and prints
// the system calls per event.
void traceSystemCalls(testsupport::ExecLauncher& launcher, const std::vector<Image>& images,
                                 const std::function<std::array<std::string, kCopies>(const Image&)>& copiesOf,
                                 const Parties& parties, const std::string& logFile, const std::string& lead) {
    if (!onPath("strace")) {
        printf("%s: system calls per event: not counted: strace is not installed (scripts/setup.sh installs it)\n",
               lead.c_str());
        return;
    }
    SyscallTrace trace({parties.host, parties.bare, parties.hashing}, logFile);
    testsupport::OnTermination detach([&trace] {
        if (trace.pid() > 0) kill(trace.pid(), SIGKILL); // the kernel detaches its tracees
    });
    std::string why;
    if (!trace.start(&why)) {
        printf("%s: system calls per event: not counted: %s\n", lead.c_str(), why.c_str());
        return;
    }
    std::vector<TraceSegment> segments;
    for (const Image& image : images)
        for (const bool newContent : {true, false}) {
            std::array<std::string, kCopies> paths = copiesOf(image);
            paths[kUnwatched].clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const double from = wallSeconds();
            for (int i = 0; i < kTracedExecs; ++i) {
                if (newContent) renew(paths);
                for (int c = kProduct; c < kCopies; ++c) launcher.exec(paths[c]);
            }
            const double to = wallSeconds();
            segments.push_back({&image, newContent, from, to});
        }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    trace.stop();
    const std::vector<Answer> answers = trace.answers();
    for (const TraceSegment& s : segments)
        printf("%s: exec %s (%s) %s: system calls per event of the answering thread, from the read that delivers "
               "the event to the answer, both included (median of %d execs, strace): kernel host %s for the exec, %s "
               "for its open; hashing watcher %s, bare watcher %s for the exec\n",
               lead.c_str(), s.image->name.c_str(), sizeText(s.image->size).c_str(), contentKind(s.newContent),
               kTracedExecs, callsText(answers, parties.host, true, s.from, s.to).c_str(),
               callsText(answers, parties.host, false, s.from, s.to).c_str(),
               callsText(answers, parties.hashing, true, s.from, s.to).c_str(),
               callsText(answers, parties.bare, true, s.from, s.to).c_str());
    fflush(stdout);
}

// --- The second account's flood ------------------------------------------------------------------

// Shell loops of another account, each in a process group of its own, that exec a file they keep
// open for writing: every exec is judged and refused (the file is busy), and no digest of it can
// be kept while a writer has it.
class Flood {
public:
    Flood(const std::string& file, int loops, uid_t uid, gid_t gid) {
        const char* script = "exec 3>>\"$1\" || exit 1; while :; do \"$1\"; done";
        for (int i = 0; i < loops; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                setpgid(0, 0);
                const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
                if (null >= 0) {
                    dup2(null, 0);
                    dup2(null, 1);
                    dup2(null, 2);
                }
                if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
                    _exit(126);
                prctl(PR_SET_PDEATHSIG, SIGKILL); // after the change of account, which clears it
                execl("/bin/sh", "sh", "-c", script, "flood", file.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            if (pid > 0) {
                setpgid(pid, pid);
                loops_.push_back(pid);
            }
        }
    }
    ~Flood() { stop(); }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    const std::vector<pid_t>& loops() const { return loops_; }
    // Loops that still run.
    size_t running() {
        size_t n = 0;
        for (pid_t pid : loops_) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == 0) ++n;
        }
        return n;
    }
    // Ends every loop with what it has started (its process group).
    void stop() {
        for (pid_t pid : loops_)
            if (pid > 1) kill(-pid, SIGKILL);
        for (pid_t pid : loops_) {
            int status;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        loops_.clear();
    }

private:
    std::vector<pid_t> loops_;
};

std::string millisecondsText(const std::vector<double>& microseconds) {
    char buffer[160];
    snprintf(buffer, sizeof buffer, "median %.2f ms, 90th percentile %.2f ms, 99th percentile %.2f ms",
             median(microseconds) / 1000, percentile(microseconds, 0.9) / 1000, percentile(microseconds, 0.99) / 1000);
    return buffer;
}

// Root's execs of one copy in the watched folder, paired with the unwatched copy's in random order:
// `count` at most, for kFloodSecondsPerContent at most.
struct RootExecs {
    std::vector<double> product, unwatched;
    int refused = 0;
    bool timeUp = false;
};

RootExecs rootExecs(testsupport::ExecLauncher& launcher, const std::array<std::string, kCopies>& paths, bool newContent,
                    int count, std::mt19937& random) {
    RootExecs r;
    const auto deadline = Clock::now() + std::chrono::seconds(kFloodSecondsPerContent);
    for (int done = 0; done < count; ++done) {
        if (Clock::now() > deadline) {
            r.timeUp = true;
            break;
        }
        if (newContent) renew(paths);
        std::array<int, 2> order = {kUnwatched, kProduct};
        std::shuffle(order.begin(), order.end(), random);
        for (int c : order) {
            int status = -1;
            const double t = launcher.exec(paths[c], &status);
            if (t < 0) fail("exec_launcher stopped answering");
            if (c == kProduct && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) ++r.refused;
            (c == kProduct ? r.product : r.unwatched).push_back(t);
        }
    }
    return r;
}

std::string rootExecsText(const RootExecs& r) {
    return std::to_string(r.product.size()) + " execs" + (r.timeUp ? " (the time was up)" : "") + ": " +
           millisecondsText(r.product) + ", refused or failed " + std::to_string(r.refused) + "; the unwatched copy " +
           millisecondsText(r.unwatched);
}

// Root's exec times in the watched folder without and then under a flood of the second account's
// execs. Every party runs at normal priority here, as in production: a kernel host at a real-time
// priority would serve the flood before everything else the machine runs.
void floodFigures(testsupport::ExecLauncher& launcher, const Image& image, const std::string& watched,
                  const std::array<std::string, kCopies>& copies, const Options& options, const Parties& parties,
                  std::mt19937& random) {
    const std::string lead = "with the agent, under a flood";
    // The flood's file: nobody's own, in the watched folder.
    const std::string folder = watched + "/flood", file = folder + "/busy";
    const uid_t uid = testsupport::nobodyUid();
    const gid_t gid = testsupport::nobodyGid();
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file("/bin/true", file);
    std::filesystem::resize_file(file, kFloodFileSize);
    if (chown(folder.c_str(), uid, gid) != 0 || chown(file.c_str(), uid, gid) != 0 || chmod(file.c_str(), 0755) != 0)
        fail("the flood's file cannot be given to nobody: " + std::string(strerror(errno)));

    std::array<std::string, kCopies> paths{};
    paths[kUnwatched] = copies[kUnwatched];
    paths[kProduct] = copies[kProduct];
    std::array<RootExecs, 2> alone; // new content, repeated
    for (const bool newContent : {true, false})
        alone[newContent ? 0 : 1] = rootExecs(launcher, paths, newContent, options.floodExecs, random);

    Flood flood(file, options.floodLoops, uid, gid);
    const std::vector<pid_t> loops = flood.loops();
    testsupport::OnTermination endFlood([loops] {
        for (pid_t pid : loops)
            if (pid > 1) kill(-pid, SIGKILL);
    });
    const auto hostBefore = threadUse(parties.host);
    const double agentBefore = processMicroseconds(parties.agent);
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double hostLoad = usedBetween(hostBefore, threadUse(parties.host)).microseconds / 1e4 / seconds;
    const double agentLoad = (processMicroseconds(parties.agent) - agentBefore) / 1e4 / seconds;
    const size_t running = flood.running();
    printf("%s: %d shell loops of nobody's (%zu running after 1 s) exec a %s file of theirs in the watched folder that "
           "they keep open for writing; meanwhile the kernel host uses %.0f %% of a processor, the agent %.0f %%; "
           "every party at normal priority\n",
           lead.c_str(), options.floodLoops, running, sizeText(kFloodFileSize).c_str(), hostLoad, agentLoad);
    fflush(stdout);
    if (running == 0) {
        printf("%s: no figures: the loops ended at once (nobody cannot open the file)\n", lead.c_str());
        return;
    }
    for (const bool newContent : {true, false}) {
        const RootExecs under = rootExecs(launcher, paths, newContent, options.floodExecs, random);
        printf("%s: root's exec of %s (%s) %s in the watched folder: under the flood %s; without it, just before, %s\n",
               lead.c_str(), image.name.c_str(), sizeText(image.size).c_str(), contentKind(newContent),
               rootExecsText(under).c_str(), rootExecsText(alone[newContent ? 0 : 1]).c_str());
        fflush(stdout);
    }
    flood.stop();
}

// --- The run ---------------------------------------------------------------------------------------

// The driver loaded by FilterLoad, unloaded when this goes (the kernel host ends with it).
struct LoadedFilter {
    bool loaded = FilterLoad(L"TavrinMonitor") == 0;
    ~LoadedFilter() {
        if (loaded) FilterUnload(L"TavrinMonitor");
    }
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    auto number = [&](int& i, int least) -> std::optional<int> {
        if (i + 1 >= argc) return std::nullopt;
        char* end = nullptr;
        const long n = strtol(argv[++i], &end, 10);
        if (*end || n < least || n > 1000000) return std::nullopt;
        return static_cast<int>(n);
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        std::optional<int> n;
        if (a == "--execs" && (n = number(i, 1))) {
            o.execs = *n;
        } else if (a == "--realtime") {
            o.priority = kDefaultPriority;
        } else if (a.rfind("--realtime=", 0) == 0) {
            o.priority = atoi(a.c_str() + 11);
            if (o.priority < 1 || o.priority > 99) return std::nullopt;
        } else if (a == "--only" && i + 1 < argc) {
            const std::string which = argv[++i];
            o.runAgent = which == "agent";
            o.runClient = which == "client";
            if (!o.runAgent && !o.runClient) return std::nullopt;
        } else if (a == "--lists" && i + 1 < argc) {
            o.lists.clear();
            std::stringstream sizes(argv[++i]);
            for (std::string s; std::getline(sizes, s, ',');) {
                char* end = nullptr;
                const unsigned long long size = strtoull(s.c_str(), &end, 10);
                if (s.empty() || *end || size > 10000000) return std::nullopt;
                o.lists.push_back(size);
            }
        } else if (a == "--flood-loops" && (n = number(i, 0))) {
            o.floodLoops = *n;
        } else if (a == "--flood-execs" && (n = number(i, 1))) {
            o.floodExecs = *n;
        } else if (a == "--no-trace") {
            o.trace = false;
        } else {
            return std::nullopt;
        }
    }
    return o;
}

// The agent's keep-alive at its own default: the stand-in server asks for it, and the interval
// holds once no keep-alive has come for a while after the reply that carried it.
void keepAliveAtDefault(testsupport::AgentMachine& machine) {
    mgmtserver::MgmtServer& server = machine.server();
    server.setConfiguration(
        web::json::value::parse("{\"keepAliveInterval\":" + std::to_string(kDefaultKeepAliveSeconds) + "}"));
    const size_t before = server.requests(mgmtserver::kKeepAliveRoute).size();
    if (server.waitFor(mgmtserver::kKeepAliveRoute, before + 1, std::chrono::seconds(30)).size() < before + 1)
        fail("the agent did not keep alive");
    for (int i = 0; i < 10; ++i) {
        const size_t seen = server.requests(mgmtserver::kKeepAliveRoute).size();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        if (server.requests(mgmtserver::kKeepAliveRoute).size() == seen) return;
    }
    fail("the agent kept alive more often than every " + std::to_string(kDefaultKeepAliveSeconds) + " s");
}

int run(const Options& options) {
    printf("setup: %d iterations per image and content, the copies in an order drawn anew for each; %s; load average "
           "%s on %u processors\n",
           options.execs,
           options.priority ? ("every party at SCHED_FIFO priority " + std::to_string(options.priority)).c_str()
                            : "normal scheduling (--realtime puts every party at one real-time priority)",
           loadAverage().c_str(), std::thread::hardware_concurrency());
    fflush(stdout);
    std::mt19937 random(34);

    // The machine: a root made by machine_setup (the driver's service key, the kernel host, the
    // agent's service) and the stand-in server the agent is pointed at.
    auto machine = std::make_unique<testsupport::AgentMachine>();
    const std::string rootPath = machine->path();
    // The watched folder and a folder outside it share a tmpfs that only this process and its
    // children see; the unwatched copies and each watcher's lie on filesystems of their own.
    const std::string filesystem = machine->driveC() + "/fs";
    const std::string watched = filesystem + "/watched", outside = filesystem + "/outside";
    const std::string unwatched = machine->driveC() + "/unwatched", bare = machine->driveC() + "/bare",
                      hashing = machine->driveC() + "/hashing";
    testsupport::OnTermination removeRoot(rootPath, {filesystem, unwatched, bare, hashing});
    std::vector<std::unique_ptr<testsupport::PrivateFilesystem>> filesystems;
    try {
        for (const std::string& mount : {filesystem, unwatched, bare, hashing})
            filesystems.push_back(std::make_unique<testsupport::PrivateFilesystem>(mount));
    } catch (const std::exception& e) {
        fail(e.what());
    }
    const size_t small = std::filesystem::file_size("/bin/true") + 16;
    const std::vector<Image> images = {{"true", small}, {"true-2m", 2u << 20}, {"true-16m", 16u << 20}};
    for (const std::string& folder : {watched, outside, unwatched, bare, hashing}) {
        std::filesystem::create_directories(folder);
        for (const Image& image : images) {
            const std::string file = folder + "/" + image.name;
            std::filesystem::copy_file("/bin/true", file);
            std::filesystem::resize_file(file, image.size);
            chmod(file.c_str(), 0755);
        }
    }
    auto copiesOf = [&](const Image& image) {
        return std::array<std::string, kCopies>{unwatched + "/" + image.name, watched + "/" + image.name,
                                                bare + "/" + image.name, hashing + "/" + image.name};
    };

    BareWatcher bareWatcher(bare, Floor::AllowAtOnce);
    BareWatcher hashingWatcher(hashing, Floor::ReadAndHash);

    platform::writeSetting("kernel", "watch", "folder:" + watched);
    platform::writeSetting("kernel", "exits", "1");
    LoadedFilter driver;
    if (!driver.loaded) fail("FilterLoad failed");
    testsupport::OnTermination unload([] { FilterUnload(L"TavrinMonitor"); });
    Parties parties;
    parties.host = testsupport::filterHostPid(L"TavrinMonitor");
    parties.bare = bareWatcher.pid();
    parties.hashing = hashingWatcher.pid();
    parties.scratch = rootPath;
    if (!parties.host) fail("no kernel host");

    testsupport::ExecLauncher launcher;
    if (!launcher.started()) fail("exec_launcher did not start");
    for (int i = 0; i < 50; ++i) launcher.exec(unwatched + "/true"); // warm up

    // Every party at one priority: this program, the exec launcher (and what it runs), the kernel
    // host, the watchers and the agent.
    auto scheduleAll = [&](int priority) {
        if (!options.priority) return;
        const std::pair<pid_t, const char*> all[] = {
            {getpid(), "this program"},         {launcher.pid(), "the exec launcher"},
            {parties.host, "the kernel host"},  {parties.bare, "the bare watcher"},
            {parties.hashing, "the hashing watcher"}, {parties.agent, "the agent"}};
        for (const auto& [pid, who] : all)
            if (!schedule(pid, priority)) printf("setup: note: not every thread of %s could be scheduled so\n", who);
    };
    scheduleAll(options.priority);

    if (options.runAgent) {
        const std::string lead = "with the agent";
        std::string error;
        const pid_t agent = machine->startAgent(&error);
        if (agent == 0) fail(error);
        testsupport::OnTermination endAgent([agent] { kill(agent, SIGKILL); });
        if (!machine->waitAgentConnected()) fail("the agent did not connect to the driver");
        if (!testsupport::sameMountNamespace(agent))
            printf("%s: note: the agent does not see the benchmark's filesystems\n", lead.c_str());
        keepAliveAtDefault(*machine);
        parties.agent = agent;
        scheduleAll(options.priority);
        printf("%s: Corvane.exe as the service TavrinAgent, connected to the driver, the stand-in server on 127.0.0.1, "
               "a keep-alive every %u s (the agent's default); no list pushed\n",
               lead.c_str(), kDefaultKeepAliveSeconds);
        fflush(stdout);
        if (options.trace) traceSystemCalls(launcher, images, copiesOf, parties, rootPath + "/strace.log", lead);

        const size_t keptAlive = machine->server().requests(mgmtserver::kKeepAliveRoute).size();
        const auto started = Clock::now();
        for (const Image& image : images)
            for (const bool newContent : {true, false}) {
                const Phase phase = measure(launcher, copiesOf(image), options.execs, newContent, parties, random);
                printAddedLine(lead, image, newContent, phase, "product", true);
                printCpuLine(lead, image, newContent, phase, parties);
            }
        printf("%s: keep-alives during the %.0f s of these figures: %zu\n", lead.c_str(),
               std::chrono::duration<double>(Clock::now() - started).count(),
               machine->server().requests(mgmtserver::kKeepAliveRoute).size() - keptAlive);
        if (options.floodLoops > 0) {
            scheduleAll(0);
            floodFigures(launcher, images[0], watched, copiesOf(images[0]), options, parties, random);
            scheduleAll(options.priority);
        }
        machine->stopAgent();
        parties.agent = 0;
    }

    NotificationClient client;
    // The agent's connection is closed once its process has ended; its slot is free soon after.
    const auto connected = Clock::now() + std::chrono::seconds(20);
    while (!client.connect()) {
        if (Clock::now() > connected) fail("no notification client");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (options.runClient) {
        if (options.trace && !options.runAgent)
            traceSystemCalls(launcher, images, copiesOf, parties, rootPath + "/strace.log",
                             "host with exec_speed's client");
        for (size_t listed : options.lists) {
            const std::string lead = "host with exec_speed's client, " + std::to_string(listed) + " listed";
            double pushMs = 0;
            if (!client.push(distinctRecords(listed), &pushMs)) {
                fprintf(stderr, "exec_speed: the list of %zu digests was not pushed\n", listed);
                continue;
            }
            printf("%s: list of %zu distinct digests pushed and built in %.0f ms\n", lead.c_str(), listed, pushMs);
            for (const Image& image : images)
                for (const bool newContent : {true, false}) {
                    const Phase phase = measure(launcher, copiesOf(image), options.execs, newContent, parties, random);
                    printAddedLine(lead, image, newContent, phase, "host", false);
                    printCpuLine(lead, image, newContent, phase, parties);
                }
        }
        printf("host with exec_speed's client: notifications received: %zu\n", client.received());
    }

    // Outside the folder on its filesystem, and the dynamic loader.
    {
        std::array<std::string, kCopies> paths{};
        paths[kUnwatched] = unwatched + "/true";
        paths[kProduct] = outside + "/true";
        const Phase phase = measure(launcher, paths, options.execs, false, parties, random);
        printf("exec outside the watched folder, on its filesystem: added %s (of %.1f us)%s\n",
               text(medianOf(phase.added(kProduct))).c_str(), median(phase.times[kUnwatched]),
               failuresText(phase).c_str());
    }
    if (access(kLoader, X_OK) == 0) {
        std::vector<double> added, plain;
        for (int i = 0; i < options.execs; ++i) {
            const bool plainFirst = random() & 1;
            double times[2];
            for (int k = 0; k < 2; ++k) {
                const bool isPlain = (k == 0) == plainFirst;
                times[isPlain ? 0 : 1] = launcher.execThroughLoader(kLoader, (isPlain ? unwatched : watched) + "/true");
            }
            added.push_back(times[1] - times[0]);
            plain.push_back(times[0]);
        }
        printf("program started by the dynamic loader from the watched folder: added %s (of %.1f us)\n",
               text(medianOf(added)).c_str(), median(plain));
    }

    // Plain opens outside the folder on its filesystem: every one asks the host.
    {
        const int opens = options.execs * 5;
        std::vector<double> added, plain;
        auto openMicroseconds = [](const std::string& file) {
            const auto start = Clock::now();
            const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) close(fd);
            return microsecondsSince(start);
        };
        std::optional<HostWindow> host(std::in_place, parties.host, parties.scratch);
        for (int i = 0; i < opens; ++i) {
            const bool plainFirst = random() & 1;
            double p = 0, o = 0;
            if (plainFirst) p = openMicroseconds(unwatched + "/true");
            o = openMicroseconds(outside + "/true");
            if (!plainFirst) p = openMicroseconds(unwatched + "/true");
            added.push_back(o - p);
            plain.push_back(p);
        }
        const HostWindow::Use use = host->finish();
        host.reset();
        printf("open outside the watched folder, on its filesystem: added %s (of %.2f us)\n",
               text(medianOf(added)).c_str(), median(plain));
        printf("open outside the watched folder, on its filesystem: CPU time per open: %s\n",
               answeringText(use, opens, "open").c_str());
        const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        auto parallelOpensPerSecond = [&](const std::string& file) {
            std::vector<std::thread> openers;
            const auto start = Clock::now();
            for (unsigned t = 0; t < threads; ++t)
                openers.emplace_back([&] {
                    for (int i = 0; i < opens / 2; ++i) openMicroseconds(file);
                });
            for (auto& opener : openers) opener.join();
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            return threads * static_cast<double>(opens / 2) / seconds;
        };
        const double plainRate = parallelOpensPerSecond(unwatched + "/true");
        const double outsideRate = parallelOpensPerSecond(outside + "/true");
        printf("opens per second from %u threads: %.0f on the watched folder's filesystem, %.0f on another\n", threads,
               outsideRate, plainRate);
    }
    printf("setup: load average at the end %s\n", loadAverage().c_str());
    fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
    const std::optional<Options> options = parse(argc, argv);
    if (!options) {
        fputs(kUsage, stderr);
        return 2;
    }
    if (geteuid() != 0) {
        fprintf(stderr, "exec_speed: needs root (fanotify)\n");
        return 2;
    }
    try {
        return run(*options);
    } catch (const std::exception& e) {
        fflush(stdout);
        fprintf(stderr, "exec_speed: %s\n", e.what());
        return 1;
    }
}
