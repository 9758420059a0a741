// What the loaded driver costs while the machine runs programs that it does not watch. The kernel
// host watches a folder on a filesystem of the benchmark's own, and a notification client is
// connected, as the agent would be. Then, in turn: nothing at all (what the rest of the machine
// costs meanwhile), programs started and ended outside the watched folder, forks that end without
// an exec, threads started and ended, and for comparison programs started in the watched folder.
// For each it prints the kernel host's CPU time per process (or thread) and the notifications the
// client received per process. Goal: what the host never saw created costs it close to nothing and
// reaches no client; a watched program still gives two notifications, its creation and its exit.
// The machine's other processes cost the host too: each window in which the benchmark starts
// processes is followed by as long a window in which it starts none, and the figures are the
// differences (beside the totals). Needs root.
//
//   host_idle [processes per kind] [kernel host program, to compare another build's with this one's]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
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

// What the host's threads have run so far: CPU time in microseconds and times they were scheduled
// (from their schedstat).
struct HostUse {
    double microseconds = 0;
    double runs = 0;
};

HostUse hostUse(pid_t pid) {
    HostUse use;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        unsigned long long ns = 0, waited = 0, runs = 0;
        if (FILE* f = fopen((task.path().string() + "/schedstat").c_str(), "re")) {
            if (fscanf(f, "%llu %llu %llu", &ns, &waited, &runs) != 3) ns = runs = 0;
            fclose(f);
        }
        use.microseconds += static_cast<double>(ns) / 1000;
        use.runs += static_cast<double>(runs);
    }
    return use;
}

// The agent's side of the port: takes every notification as it comes, and counts them.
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
    size_t received() const { return received_; }
    // Notifications received so far about one of these processes.
    size_t receivedAbout(const std::vector<uint32_t>& pids) {
        std::lock_guard<std::mutex> guard(lock_);
        size_t n = 0;
        for (uint32_t pid : pids) n += std::count(pids_.begin(), pids_.end(), pid);
        return n;
    }
    void forget() {
        std::lock_guard<std::mutex> guard(lock_);
        pids_.clear();
    }
    ~NotificationClient() {
        if (client_) client_->close();
    }

private:
    void arm() {
        client_->get(buffer_, sizeof buffer_, [this](NTSTATUS status, size_t bytes) {
            if (status == 0) {
                ++received_;
                uint32_t pid = 0;
                if (bytes >= 16 + 8) memcpy(&pid, buffer_ + 16 + 4, sizeof pid); // behind the message header and the type
                std::lock_guard<std::mutex> guard(lock_);
                pids_.push_back(pid);
            }
            arm();
        });
    }
    std::unique_ptr<platform::ports::PortClient> client_;
    uint8_t buffer_[kMonitorReceiveBufferSize];
    std::atomic<size_t> received_{0};
    std::mutex lock_;
    std::vector<uint32_t> pids_;
};

// Each of these starts one process (or thread), waits for its end, and returns its id.
uint32_t runProgram(const std::string& program) {
    const pid_t pid = vfork();
    if (pid == 0) {
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    waitpid(pid, nullptr, 0);
    return static_cast<uint32_t>(pid);
}

uint32_t forkWithoutExec() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return static_cast<uint32_t>(pid);
}

uint32_t startThread() {
    std::atomic<uint32_t> id{0};
    std::thread([&] { id = static_cast<uint32_t>(gettid()); }).join();
    return id;
}

// What one kind of process cost the host: per round, what the host used while the benchmark
// started them less what it used in as long a window in which the benchmark started nothing, per
// process; and the notifications about them.
struct Figures {
    int processes = 0;
    double milliseconds = 0;
    std::vector<double> microseconds, runs; // per process, one for each round
    double busyMicroseconds = 0;            // over all rounds, the machine's other processes included
    size_t received = 0;                    // about the benchmark's processes
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Rounds of: `perRound` processes started and ended one after the other (a window that lasts
// until 50 ms after the last), a pause of 100 ms in which the host finishes with them, and a
// window of nothing, as long as the first. What the machine's other processes cost the host
// weighs on both windows alike; the difference is what the benchmark's processes cost it.
Figures measure(pid_t host, NotificationClient& client, int rounds, int perRound, const std::function<uint32_t()>& one) {
    Figures f;
    client.forget();
    std::vector<uint32_t> ids;
    for (int r = 0; r < rounds; ++r) {
        HostUse before = hostUse(host);
        const auto start = Clock::now();
        for (int i = 0; i < perRound; ++i) ids.push_back(one());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto length = Clock::now() - start;
        HostUse after = hostUse(host);
        const HostUse busy{after.microseconds - before.microseconds, after.runs - before.runs};
        f.processes += perRound;
        f.milliseconds += milliseconds(length);
        f.busyMicroseconds += busy.microseconds;

        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        before = hostUse(host);
        std::this_thread::sleep_for(length);
        after = hostUse(host);
        f.microseconds.push_back((busy.microseconds - (after.microseconds - before.microseconds)) / perRound);
        f.runs.push_back((busy.runs - (after.runs - before.runs)) / perRound);
    }
    f.received = client.receivedAbout(ids);
    return f;
}

void print(const char* what, const Figures& f) {
    printf("%s: %d in %.0f ms; kernel host CPU %.1f us each (median of %zu rounds; %.1f us with the machine's other "
           "processes), its threads woken %.2f times each; notifications about them received %.2f each\n",
           what, f.processes, f.milliseconds, median(f.microseconds), f.microseconds.size(),
           f.busyMicroseconds / f.processes, median(f.runs), static_cast<double>(f.received) / f.processes);
    fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        fprintf(stderr, "host_idle: needs root (fanotify, the process connector)\n");
        return 2;
    }
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
    testsupport::TestRoot root;
    const std::wstring service = L"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor";
    std::shared_ptr<platform::RegistryKey> key, config;
    platform::createRegistryKey(service, key);
    platform::createRegistryKey(service + L"\\Config", config);
    key->setValue(L"ImagePath", 2, platform::wideToUtf16le(platform::toWindowsPath(testsupport::binPath("Duskel.sys")) + L'\0'));
    // The watched folder lies on a tmpfs that only this process and its children see; the
    // programs started outside it are the machine's own.
    const std::string filesystem = root.driveC() + "/fs";
    std::unique_ptr<testsupport::PrivateFilesystem> own;
    try {
        own = std::make_unique<testsupport::PrivateFilesystem>(filesystem);
    } catch (const std::exception& e) {
        fprintf(stderr, "host_idle: %s\n", e.what());
        return 1;
    }
    const std::string watched = filesystem + "/watched";
    std::filesystem::create_directories(watched);
    const std::string watchedProgram = watched + "/true";
    std::filesystem::copy_file("/bin/true", watchedProgram);
    chmod(watchedProgram.c_str(), 0755);
    platform::writeSetting("kernel", "watch", "folder:" + watched);
    platform::writeSetting("kernel", "exits", "1");
    // As machine setup records it.
    platform::writeSetting("kernel", "host", argc > 2 ? std::string(argv[2]) : testsupport::binPath("kernelhost"));
    if (FilterLoad(L"TavrinMonitor") != 0) {
        fprintf(stderr, "host_idle: FilterLoad failed\n");
        return 1;
    }
    const pid_t host = testsupport::filterHostPid(L"TavrinMonitor");
    NotificationClient client;
    if (!host || !client.connect()) {
        fprintf(stderr, "host_idle: no kernel host or no notification client\n");
        FilterUnload(L"TavrinMonitor");
        return 1;
    }
    for (int i = 0; i < 50; ++i) runProgram("/bin/true"); // warm up
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const int rounds = 20;
    const int perRound = std::max(1, count / rounds);
    {
        const HostUse before = hostUse(host);
        const size_t received = client.received();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const HostUse after = hostUse(host);
        printf("nothing started here for 1 s: kernel host CPU %.0f us, its threads woken %.0f times; notifications "
               "received %zu (the machine's other processes)\n",
               after.microseconds - before.microseconds, after.runs - before.runs, client.received() - received);
    }
    print("programs started outside the watched folder",
          measure(host, client, rounds, perRound, [] { return runProgram("/bin/true"); }));
    print("forks ended without an exec", measure(host, client, rounds, perRound, forkWithoutExec));
    print("threads started and ended", measure(host, client, rounds, perRound, startThread));
    print("programs started in the watched folder",
          measure(host, client, rounds, std::max(1, perRound / 4), [&] { return runProgram(watchedProgram); }));
    FilterUnload(L"TavrinMonitor");
    return 0;
}
