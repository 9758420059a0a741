// Process events of the kernel host: creations from fanotify FAN_OPEN_EXEC_PERM (the exec waits
// until the notify routines return), exits from the netlink process connector. A bounded pool of
// workers runs the routines; a watchdog allows any exec that waited longer than a routine can take.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <ftw.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "KernelObjects.h"
#include "host/kernel.h"
#include "host/machine.h"
#include "host/text.h"

namespace platform::kernel {

namespace {

using Clock = std::chrono::steady_clock;

void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text - 1, format, args);
    va_end(args);
    if (n < 0) return;
    size_t length = static_cast<size_t>(n) < sizeof text - 1 ? static_cast<size_t>(n) : sizeof text - 2;
    text[length++] = '\n';
    (void)!write(2, text, length);
}

struct ExecEvent {
    int fd = -1;             // the file being executed, opened by fanotify
    uint32_t pid = 0;
    Clock::time_point arrived;
    std::mutex lock;
    bool responded = false;
    bool closed = false;
};

struct WorkItem {
    std::shared_ptr<ExecEvent> exec; // null: an exit
    uint32_t pid = 0;
    uint32_t parentPid = 0;
};

// What a process's exec looked like when its first file was opened, to tell the loader and
// interpreters of the same exec from a new exec.
struct ExecState {
    dev_t device = 0;
    ino_t inode = 0;
    bool completed = false;
};

bool imageOf(uint32_t pid, dev_t* device, ino_t* inode) {
    struct stat st;
    if (stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) != 0) return false;
    *device = st.st_dev;
    *inode = st.st_ino;
    return true;
}

class ProcessEvents {
public:
    bool start(const EventSourceSettings& settings, std::string* error);
    void stop();

private:
    void readExecs();
    void readConnector();
    void work(bool exits);
    void watchdog();
    void handleExec(const std::shared_ptr<ExecEvent>& event);
    void respond(ExecEvent& event, uint32_t verdict, bool closeAfter);
    bool enqueue(WorkItem item);
    bool markFolder(const std::string& folder, std::string* error);

    EventSourceSettings settings_;
    int fanotify_ = -1;
    int connector_ = -1;
    int stopFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;

    // Execs and exits wait apart, each with workers of their own: an exec never waits behind
    // exits whose sends are held by a client that does not read.
    // One condition per waiter kind, each woken one at a time: an event wakes one worker, not all.
    std::mutex queueLock_;
    std::condition_variable execReady_;
    std::condition_variable exitReady_;
    std::condition_variable execSpace_;
    std::condition_variable exitSpace_;
    std::deque<WorkItem> queue_;
    std::deque<WorkItem> exitQueue_;

    std::mutex inFlightLock_;
    std::vector<std::shared_ptr<ExecEvent>> inFlight_;

    std::mutex execLock_;
    std::map<uint32_t, ExecState> execs_;
};

constexpr size_t kQueueCapacity = 1024;

void ProcessEvents::respond(ExecEvent& event, uint32_t verdict, bool closeAfter) {
    std::lock_guard<std::mutex> guard(event.lock);
    if (!event.responded && !event.closed) {
        fanotify_response response{event.fd, verdict};
        (void)!write(fanotify_, &response, sizeof response);
        event.responded = true;
    }
    if (closeAfter && !event.closed) {
        close(event.fd);
        event.closed = true;
    }
}

bool ProcessEvents::enqueue(WorkItem item) {
    const bool exec = item.exec != nullptr;
    std::deque<WorkItem>& queue = exec ? queue_ : exitQueue_;
    {
        std::unique_lock<std::mutex> guard(queueLock_);
        (exec ? execSpace_ : exitSpace_).wait(guard, [&] { return queue.size() < kQueueCapacity || stopping_; });
        if (stopping_) return false;
        queue.push_back(std::move(item));
    }
    (exec ? execReady_ : exitReady_).notify_one();
    return true;
}

void ProcessEvents::handleExec(const std::shared_ptr<ExecEvent>& event) {
    ProcessCreation creation;
    creation.processId = event->pid;
    creation.parentProcessId = parentOfLinuxProcess(event->pid);
    creation.imageFd = event->fd;
    char target[PATH_MAX];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(event->fd)).c_str(), target, sizeof target - 1);
    if (n <= 0) {
        // A file the kernel cannot name (its path is longer than PATH_MAX) cannot be shown to the
        // routines; letting it run unchecked would let a listed image in through a deep folder.
        logLine("kernelhost: refused the exec of process %u: the path of its image cannot be read (%s)", event->pid,
                strerror(errno));
        respond(*event, FAN_DENY, true);
        return;
    }
    creation.imagePath = wideToUtf16(toDevicePath(std::string(target, static_cast<size_t>(n))));

    // The first file an exec opens is its image; the dynamic loader and script interpreters that
    // the same exec opens afterwards (the process still shows its old image) are checked only.
    dev_t device = 0;
    ino_t inode = 0;
    const bool known = imageOf(event->pid, &device, &inode);
    {
        std::lock_guard<std::mutex> guard(execLock_);
        auto it = execs_.find(event->pid);
        const bool sameExec = it != execs_.end() && !it->second.completed && known && it->second.device == device &&
                              it->second.inode == inode;
        creation.report = !sameExec;
        if (!sameExec) execs_[event->pid] = ExecState{device, inode, false};
    }
    CreationOutcome outcome = notifyProcessCreated(creation);
    // A terminated process has been killed already; its exec is refused, so its image never runs.
    respond(*event, outcome.terminated ? FAN_DENY : FAN_ALLOW, true);
}

void ProcessEvents::work(bool exits) {
    std::deque<WorkItem>& queue = exits ? exitQueue_ : queue_;
    for (;;) {
        WorkItem item;
        {
            std::unique_lock<std::mutex> guard(queueLock_);
            (exits ? exitReady_ : execReady_).wait(guard, [&] { return !queue.empty() || stopping_; });
            if (queue.empty() || (exits && stopping_)) return;
            item = std::move(queue.front());
            queue.pop_front();
        }
        (exits ? exitSpace_ : execSpace_).notify_one();
        if (item.exec) {
            handleExec(item.exec);
            std::lock_guard<std::mutex> guard(inFlightLock_);
            for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it) {
                if (*it == item.exec) {
                    inFlight_.erase(it);
                    break;
                }
            }
        } else {
            notifyProcessExited(item.pid, item.parentPid);
        }
    }
}

void ProcessEvents::watchdog() {
    const auto limit = std::chrono::milliseconds(settings_.watchdogMilliseconds);
    while (!stopping_) {
        pollfd p{stopFd_, POLLIN, 0};
        poll(&p, 1, 100);
        std::vector<std::shared_ptr<ExecEvent>> late;
        {
            std::lock_guard<std::mutex> guard(inFlightLock_);
            const auto now = Clock::now();
            for (const auto& event : inFlight_)
                if (now - event->arrived > limit) late.push_back(event);
        }
        for (const auto& event : late) {
            bool allowed = false;
            {
                std::lock_guard<std::mutex> guard(event->lock);
                allowed = !event->responded && !event->closed;
            }
            if (allowed) {
                respond(*event, FAN_ALLOW, false);
                logLine("kernelhost: watchdog allowed the exec of process %u after %u ms", event->pid,
                        settings_.watchdogMilliseconds);
            }
        }
    }
}

void ProcessEvents::readExecs() {
    std::vector<char> buffer(64 * 1024);
    const uint32_t self = static_cast<uint32_t>(getpid());
    while (!stopping_) {
        pollfd p[2] = {{fanotify_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (p[1].revents) break;
        if (!(p[0].revents & POLLIN)) continue;
        ssize_t length = read(fanotify_, buffer.data(), buffer.size());
        if (length <= 0) continue;
        auto* metadata = reinterpret_cast<fanotify_event_metadata*>(buffer.data());
        for (; FAN_EVENT_OK(metadata, length); metadata = FAN_EVENT_NEXT(metadata, length)) {
            if (metadata->vers != FANOTIFY_METADATA_VERSION || metadata->fd < 0) continue;
            auto event = std::make_shared<ExecEvent>();
            event->fd = metadata->fd;
            event->pid = static_cast<uint32_t>(metadata->pid);
            event->arrived = Clock::now();
            // The host never holds up its own execs.
            if (!(metadata->mask & FAN_OPEN_EXEC_PERM) || event->pid == self) {
                respond(*event, FAN_ALLOW, true);
                continue;
            }
            {
                std::lock_guard<std::mutex> guard(inFlightLock_);
                inFlight_.push_back(event);
            }
            if (!enqueue(WorkItem{event, event->pid, 0})) respond(*event, FAN_ALLOW, true);
        }
    }
}

void ProcessEvents::readConnector() {
    alignas(nlmsghdr) char buffer[4096];
    while (!stopping_) {
        pollfd p[2] = {{connector_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (p[1].revents) break;
        if (!(p[0].revents & POLLIN)) continue;
        ssize_t length = recv(connector_, buffer, sizeof buffer, 0);
        if (length <= 0) {
            if (length < 0 && errno == ENOBUFS) logLine("kernelhost: process connector overrun, exits were lost");
            continue;
        }
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, static_cast<unsigned>(length));
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type != NLMSG_DONE) continue;
            cn_msg messageHeader;
            memcpy(&messageHeader, NLMSG_DATA(header), sizeof messageHeader);
            const cn_msg* message = &messageHeader;
            const char* payload = static_cast<const char*>(NLMSG_DATA(header)) + sizeof(cn_msg);
            if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) continue;
            // The event follows the 20-byte connector header unaligned: copy it out.
            proc_event copy;
            memset(&copy, 0, sizeof copy);
            memcpy(&copy, payload, std::min<size_t>(sizeof copy, message->len));
            const proc_event* event = &copy;
            if (event->what == proc_event::PROC_EVENT_EXEC) {
                std::lock_guard<std::mutex> guard(execLock_);
                auto it = execs_.find(static_cast<uint32_t>(event->event_data.exec.process_tgid));
                if (it != execs_.end()) it->second.completed = true;
            } else if (event->what == proc_event::PROC_EVENT_EXIT &&
                       event->event_data.exit.process_pid == event->event_data.exit.process_tgid) {
                const auto pid = static_cast<uint32_t>(event->event_data.exit.process_tgid);
                {
                    std::lock_guard<std::mutex> guard(execLock_);
                    execs_.erase(pid);
                }
                if (settings_.reportExits)
                    enqueue(WorkItem{nullptr, pid, static_cast<uint32_t>(event->event_data.exit.parent_tgid)});
            }
        }
    }
}

bool ProcessEvents::markFolder(const std::string& folder, std::string* error) {
    if (fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0) {
        *error = "cannot watch " + folder + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool ProcessEvents::start(const EventSourceSettings& settings, std::string* error) {
    settings_ = settings;
    stopping_ = false;
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    if (!settings.mounts.empty() || !settings.folders.empty()) {
        // Every exec that waits holds the descriptor fanotify opened for it, and a read that finds
        // no descriptor free makes the kernel refuse the exec: take all that the hard limit allows.
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
        }
        // Unlimited queue: a permission event that finds the queue full is allowed by the kernel
        // unseen, so a flood of waiting execs would let any image through.
        fanotify_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_UNLIMITED_QUEUE,
                                  O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        if (fanotify_ < 0) {
            *error = std::string("fanotify_init: ") + strerror(errno);
            return false;
        }
        for (const std::string& mount : settings.mounts) {
            if (fanotify_mark(fanotify_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_EXEC_PERM, AT_FDCWD, mount.c_str()) != 0) {
                *error = "cannot watch the mount of " + mount + ": " + strerror(errno);
                return false;
            }
        }
        for (const std::string& folder : settings.folders) {
            if (!markFolder(folder, error)) return false;
            // The folders inside it, as they are now.
            static thread_local std::vector<std::string>* found;
            std::vector<std::string> inside;
            found = &inside;
            nftw(folder.c_str(),
                 [](const char* path, const struct stat*, int type, FTW* level) {
                     if (type == FTW_D && level->level > 0) found->push_back(path);
                     return 0;
                 },
                 16, FTW_PHYS);
            for (const std::string& sub : inside)
                if (!markFolder(sub, error)) return false;
        }
    }
    if (settings.reportExits) {
        connector_ = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = CN_IDX_PROC;
        if (connector_ < 0 || bind(connector_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            *error = std::string("process connector: ") + strerror(errno);
            return false;
        }
        // A netlink header, the connector header and the listen operation, back to back.
        alignas(nlmsghdr) char listen[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
        auto* header = reinterpret_cast<nlmsghdr*>(listen);
        header->nlmsg_len = sizeof listen;
        header->nlmsg_type = NLMSG_DONE;
        header->nlmsg_pid = static_cast<uint32_t>(getpid());
        auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
        message->id.idx = CN_IDX_PROC;
        message->id.val = CN_VAL_PROC;
        message->len = sizeof(proc_cn_mcast_op);
        const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
        memcpy(message->data, &op, sizeof op);
        if (send(connector_, listen, sizeof listen, 0) != static_cast<ssize_t>(sizeof listen)) {
            *error = std::string("process connector listen: ") + strerror(errno);
            return false;
        }
    }
    const unsigned workers = settings.workers ? settings.workers : 1;
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(false); });
    for (unsigned i = 0; i < (workers + 3) / 4; ++i) threads_.emplace_back([this] { work(true); });
    threads_.emplace_back([this] { watchdog(); });
    if (fanotify_ >= 0) threads_.emplace_back([this] { readExecs(); });
    if (connector_ >= 0) threads_.emplace_back([this] { readConnector(); });
    return true;
}

void ProcessEvents::stop() {
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        stopping_ = true;
    }
    execReady_.notify_all();
    exitReady_.notify_all();
    execSpace_.notify_all();
    exitSpace_.notify_all();
    uint64_t one = 1;
    if (stopFd_ >= 0) (void)!write(stopFd_, &one, sizeof one);
    for (auto& t : threads_) t.join();
    threads_.clear();
    // Whatever is still waiting runs on.
    for (auto& item : queue_)
        if (item.exec) respond(*item.exec, FAN_ALLOW, true);
    queue_.clear();
    exitQueue_.clear();
    inFlight_.clear();
    if (fanotify_ >= 0) close(fanotify_);
    if (connector_ >= 0) close(connector_);
    if (stopFd_ >= 0) close(stopFd_);
    fanotify_ = connector_ = stopFd_ = -1;
}

ProcessEvents& events() {
    static ProcessEvents* e = new ProcessEvents();
    return *e;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(start, end - start);
        while (!part.empty() && part.front() == ' ') part.erase(part.begin());
        while (!part.empty() && part.back() == ' ') part.pop_back();
        if (!part.empty()) parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

} // namespace

EventSourceSettings eventSourceSettingsFromMachine() {
    EventSourceSettings settings;
    for (const std::string& entry : split(setting("kernel", "watch"), ';')) {
        if (entry.rfind("mount:", 0) == 0)
            settings.mounts.push_back(entry.substr(6));
        else if (entry.rfind("folder:", 0) == 0)
            settings.folders.push_back(entry.substr(7));
    }
    const unsigned long workers = strtoul(setting("kernel", "workers").c_str(), nullptr, 10);
    if (workers > 0 && workers <= 256) settings.workers = static_cast<unsigned>(workers);
    const unsigned long watchdog = strtoul(setting("kernel", "watchdog_ms").c_str(), nullptr, 10);
    if (watchdog > 0) settings.watchdogMilliseconds = static_cast<unsigned>(watchdog);
    settings.reportExits = settingFlag("kernel", "exits", true);
    return settings;
}

bool startProcessEvents(const EventSourceSettings& settings, std::string* error) { return events().start(settings, error); }

void stopProcessEvents() { events().stop(); }

} // namespace platform::kernel
