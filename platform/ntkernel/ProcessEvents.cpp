// Process events of the kernel host: creations from fanotify FAN_OPEN_EXEC_PERM (the exec waits
// until the notify routines return) and from FAN_OPEN_PERM by a dynamic loader started directly
// (its first program is the image), exits from the netlink process connector (of the processes
// whose creation the routines were shown). A folder is watched through a mark on its whole
// filesystem, so folders made in it later are watched from their first moment; what lies outside
// the folder is allowed at once by the reader. A bounded pool of workers runs the routines,
// serving the accounts whose creations wait in turn; a watchdog denies any creation that waited
// longer than a routine can take: nothing in a watched area runs unjudged.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "DynamicLoaders.h"
#include "FileLeases.h"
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

// Runs `body` on this thread with the signal blocked (or, `take`, unblocked).
template <typename Body>
void withSignal(int signal, bool take, Body body) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(take ? SIG_UNBLOCK : SIG_BLOCK, &set, nullptr);
    body();
}

// What the kernel asks about: the open of a file by an exec, or a plain open by a process that
// runs a dynamic loader.
enum class EventKind { Exec, LoaderOpen };

struct ExecEvent {
    int fd = -1;             // the file being opened, opened by fanotify: the number answers name
    std::shared_ptr<OpenFile> file; // owns fd until the event is closed (a lease may keep it open)
    uint32_t pid = 0;
    uint32_t account = 0;    // the opener's effective user, learnt when the event is queued
    EventKind kind = EventKind::Exec;
    std::string path;        // Exec: the file's path, empty when it cannot be read
    bool insideByCache = false; // Exec: found in a watched folder by the folder's path as last read
    bool maybeLoaderCopy = false; // LoaderOpen: the executable has only a loader's size so far
    Clock::time_point arrived;
    std::mutex lock;
    bool responded = false;
    bool closed = false;
    std::atomic<bool> unjudged{false}; // denied without the routines' judgement
};

// The end of a process, for the exit workers.
struct ExitItem {
    uint32_t pid = 0;
    uint32_t parentPid = 0;
};

// The creations of one account waiting for a worker, and the threads judging its creations now.
struct AccountQueue {
    std::deque<std::shared_ptr<ExecEvent>> waiting;
    unsigned serving = 0;
};

// The account of a process that could not be looked at (it is gone).
constexpr uint32_t kUnknownAccount = UINT32_MAX;

// The account a process acts for: the effective user of its folder in /proc. The folder shows it
// whatever the process did to its dump flag (which turns the files inside over to root), and from
// this process's user namespace, so no process can pass for another account. One system call,
// made only for the creations that are queued (the lone exec of a quiet host is judged without it).
uint32_t accountOf(uint32_t pid) {
    char path[32];
    snprintf(path, sizeof path, "/proc/%u", pid);
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<uint32_t>(st.st_uid) : kUnknownAccount;
}

// What a process's exec looked like when its first file was opened, to tell the loader and
// interpreters of the same exec from a new exec.
struct ExecState {
    dev_t device = 0;
    ino_t inode = 0;
    bool completed = false;
};

// An exec just allowed, whose plain open comes next: the kernel asks about an exec's open twice,
// first as an exec and then, from the same open, as a plain open of the same file by the same process.
struct ExecTwin {
    uint32_t pid = 0;
    Clock::time_point allowed;
};

// A lease that vouched for the image of an allowed exec, used until the exec has passed the point
// where the kernel denies writers of its image (then nobody can change the bytes that run): the exec
// is done, the process ended, it went on to open its interpreter, or a while has passed.
struct LeaseHold {
    uint32_t pid = 0;
    std::shared_ptr<LeasedFile> lease;
    Clock::time_point until;
};
constexpr auto kLeaseHoldLimit = std::chrono::seconds(1);

// A fork the process connector reported: the parent, and when (the kernel's monotonic clock, as
// the connector stamps its events).
struct ForkState {
    uint32_t parent = 0;
    uint64_t timestamp = 0;
};

// A process whose creation the routines were called for, until its end has been reported.
struct CreatedProcess {
    unsigned creating = 0;   // creation calls of it running now
    bool exited = false;     // it ended during one of them
    uint32_t exitParent = 0; // its parent, as the connector reported its end
};

// The end of a process the routines were not called for.
struct RecentExit {
    uint32_t pid = 0;
    uint32_t parent = 0;
    uint64_t timestamp = 0; // 0: none
};
constexpr size_t kRecentExits = 1024;

// What the host asks the kernel about: execs, and plain opens (the road of a dynamic loader
// started directly).
constexpr uint64_t kWatchMask = FAN_OPEN_EXEC_PERM | FAN_OPEN_PERM;

// This process's folder of descriptors in /proc, opened once: a link read in it skips the walk to
// it, and the resolution of "self", on every event. A forked child drops its parent's and opens
// its own. -1 when it cannot be opened (links are then read by their whole path).
std::atomic<int> g_descriptorFolder{-1};

void forgetDescriptorFolder() {
    const int inherited = g_descriptorFolder.exchange(-1);
    if (inherited >= 0) ::close(inherited);
}

int descriptorFolder() {
    static const bool registered = (pthread_atfork(nullptr, nullptr, &forgetDescriptorFolder), true);
    (void)registered;
    int folder = g_descriptorFolder.load();
    if (folder >= 0) return folder;
    folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return -1;
    int none = -1;
    if (!g_descriptorFolder.compare_exchange_strong(none, folder)) { // another thread was first
        ::close(folder);
        folder = none;
    }
    return folder;
}

// The path of an open file as this process sees it; false when the kernel cannot print it (longer
// than PATH_MAX). A file or folder deleted since keeps the path it had.
bool pathOfDescriptor(int fd, std::string* path) {
    char link[40], target[PATH_MAX];
    const int folder = descriptorFolder();
    ssize_t n;
    if (folder >= 0) {
        snprintf(link, sizeof link, "%d", fd);
        n = readlinkat(folder, link, target, sizeof target - 1);
    } else {
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        n = readlink(link, target, sizeof target - 1);
    }
    if (n <= 0) return false;
    path->assign(target, static_cast<size_t>(n));
    static const std::string deleted = " (deleted)";
    if (path->size() > deleted.size() && path->compare(path->size() - deleted.size(), deleted.size(), deleted) == 0)
        path->resize(path->size() - deleted.size());
    return true;
}

// The id of the mount through which a descriptor was opened; -1 when unknown.
int mountIdOf(int fd) {
    // statx's mount id (the C library's structure does not name it: the kernel's layout, 256 bytes
    // with the 64-bit id at 144).
    alignas(8) unsigned char status[256] = {};
    if (syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_MNT_ID, status) == 0) {
        uint32_t mask;
        uint64_t id;
        memcpy(&mask, status, sizeof mask);
        memcpy(&id, status + 144, sizeof id);
        if (mask & STATX_MNT_ID) return static_cast<int>(id);
    }
    // Kernels before 5.8: the descriptor's information in /proc.
    char name[48];
    snprintf(name, sizeof name, "/proc/self/fdinfo/%d", fd);
    FILE* info = fopen(name, "re");
    if (!info) return -1;
    char line[128];
    int id = -1;
    while (fgets(line, sizeof line, info))
        if (sscanf(line, "mnt_id: %d", &id) == 1) break;
    fclose(info);
    return id;
}

bool isWithin(const std::string& path, const std::string& folder) {
    if (folder == "/") return true;
    return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

// Room for the handle by which a filesystem names a file (as open_by_handle_at takes it and as
// fanotify's events carry it).
union FileHandleBuffer {
    file_handle handle;
    char bytes[sizeof(file_handle) + MAX_HANDLE_SZ];
};

// The filesystem's handle of the file open on `fd`; false when the filesystem gives none.
bool handleOfDescriptor(int fd, FileHandleBuffer* buffer) {
    buffer->handle.handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    return name_to_handle_at(fd, "", &buffer->handle, &mountId, AT_EMPTY_PATH) == 0;
}

// The path, as this process sees it, of the file open on `fd` reached through the mount of
// `mountFd`: the file is looked up again by its handle, so the answer does not depend on the mount
// or the mount namespace through which the opener reached it (a bind mount of a watched folder in a
// namespace of the opener's own prints a path that names nothing here). False when the filesystem
// gives no handles. Opens with O_PATH only, which waits for no permission event.
bool pathThroughMount(int fd, int mountFd, std::string* path) {
    FileHandleBuffer buffer;
    if (!handleOfDescriptor(fd, &buffer)) return false;
    const int again = open_by_handle_at(mountFd, &buffer.handle, O_PATH | O_CLOEXEC);
    if (again < 0) return false;
    const bool known = pathOfDescriptor(again, path);
    close(again);
    return known;
}

// The mount points of /proc/self/mountinfo (field 5, with its octal escapes undone).
std::vector<std::string> mountPoints() {
    std::vector<std::string> points;
    FILE* info = fopen("/proc/self/mountinfo", "re");
    if (!info) return points;
    char* line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, info) > 0) {
        char escaped[PATH_MAX * 4];
        if (strlen(line) >= sizeof escaped || sscanf(line, "%*s %*s %*s %*s %s", escaped) != 1) continue;
        std::string point;
        for (const char* c = escaped; *c; ++c) {
            if (c[0] == '\\' && c[1] >= '0' && c[1] <= '3' && c[2] >= '0' && c[2] <= '7' && c[3] >= '0' && c[3] <= '7') {
                point += static_cast<char>((c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0'));
                c += 3;
            } else {
                point += *c;
            }
        }
        points.push_back(point);
    }
    free(line);
    fclose(info);
    return points;
}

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
    uint64_t unjudgedDenials() const { return unjudged_; }
    // Whether the process of a creation being shown to the routines has ended since it began.
    bool creationEnded(uint32_t pid);

private:
    bool readExecs();
    void readConnector();
    bool drainConnector(bool fromWorker);
    // Whether the connector has told that the exec of `pid` last judged is through, or that the
    // process has ended.
    bool execThrough(uint32_t pid);
    void handleConnectorMessage(const nlmsghdr* header, std::vector<ExitItem>& exits);
    void execWorker(bool lead);
    void exitWorker();
    // Handles a creation; `lone`: on the reader's thread, which must not wait (an image a writer
    // holds open is then left to the pool: false). *twinNext: an exec was allowed, its plain open
    // comes next.
    bool handleItem(const std::shared_ptr<ExecEvent>& event, bool lone, bool* twinNext);
    void watchdog();
    bool handleExec(const std::shared_ptr<ExecEvent>& event, bool lone, bool* twinNext);
    void handleLoaderOpen(const std::shared_ptr<ExecEvent>& event, bool lone);
    // While the reader judges a lone creation, the ends read meanwhile (of earlier processes) wait
    // in their queue until it has answered: reported at once, an end would take the receive that
    // the client keeps pending, and the creation's own message would wait for the client's next
    // one, with the exec held up meanwhile. The hold lasts one lone creation at most (the pool's
    // creations hold nothing, so a flood of them cannot keep ends back).
    class ExitsHeld {
    public:
        ExitsHeld(ProcessEvents& events, bool hold);
        ~ExitsHeld() { release(); }
        void release();

    private:
        ProcessEvents& events_;
        bool held_;
    };
    // Vouches for the image of a creation by a lease (see FileLeases); an image a writer holds open is
    // waited for a while when `mayWait`, else Busy is returned at once.
    OpenFile::Vouch vouchImage(const std::shared_ptr<ExecEvent>& event, bool mayWait,
                               std::shared_ptr<LeasedFile>* lease);
    void holdLease(uint32_t pid, std::shared_ptr<LeasedFile> lease);
    // The exec of `pid` has passed the kernel's write denial of its image (or ended): its leases are
    // no longer used.
    void releaseLeases(uint32_t pid);
    void releaseOverdueLeases();
    // Logs (at most once a second) an exec denied because a writer kept its image open.
    void logBusyImage(uint32_t pid);
    // Answers the event unless it has been answered already (then only closes it when asked);
    // whether this call answered it.
    bool respond(ExecEvent& event, uint32_t verdict, bool closeAfter);
    void respondNow(int fd, uint32_t verdict);
    // Answers FAN_DENY for a creation the routines have not judged (`why` says why): counted, and
    // logged at most once a second. False when it had been answered already.
    bool denyUnjudged(ExecEvent& event, const std::string& why, bool closeAfter);
    void forgetInFlight(const std::shared_ptr<ExecEvent>& event);
    // Records an exec by `pid` as allowed, before its answer is written.
    void expectTwin(uint32_t pid);
    // Whether a plain open by `pid` is the twin of its exec just allowed (then it is answered as the
    // exec was). The twin comes from the very open the exec's event came from, on the thread that
    // execs: the next plain open its process asks about. (Another thread of the process could open a
    // file in between only in a process that runs more than one thread, and a plain open matters
    // only in a dynamic loader that has mapped nothing but itself yet, which runs one.)
    bool isTwin(uint32_t pid);
    void forgetTwins(uint32_t pid);
    // Queues a creation for the workers, with its account; false when the host stops.
    bool enqueueCreation(const std::shared_ptr<ExecEvent>& event);
    // Queues ends for the exit workers, in order, waking one of them for all.
    bool enqueueExits(const std::vector<ExitItem>& items, bool waitForRoom = true);
    bool enqueueExit(ExitItem item, bool waitForRoom = true) { return enqueueExits({item}, waitForRoom); }
    // Under queueLock_: whether a queued creation may be taken, and the next one to take (the
    // first account in turn that holds fewer threads than its limit); `releaseServing` gives back
    // an account's thread.
    bool creationReady() const;
    std::shared_ptr<ExecEvent> takeCreation();
    void releaseServing(uint32_t account);
    // Under queueLock_: takes the queued creations the watchdog has denied out of the queues.
    void dropDenied(std::vector<std::shared_ptr<ExecEvent>>* dropped);
    bool markFolder(const std::string& folder, std::string* error);

    // Where a file lies: in a watched mount or folder tree, outside them, or unknown (its path
    // cannot be read, so a folder tree cannot be told). `path` receives the path when readable:
    // the opener's, or for a file found in a folder through another mount, the path in it here.
    // The folders' paths are those read last: a file found inside by them sets *byKnownPaths (the
    // caller reads them again after its answer, see refreshFolderPaths); any other answer comes from
    // the folders' paths read now.
    enum class Area { Inside, Outside, Unknown };
    Area areaOf(int fd, std::string* path, bool* byKnownPaths);
    // Reads the watched folders' paths again (they follow the folders when renamed).
    void refreshFolderPaths();

    EventSourceSettings settings_;
    DynamicLoaders loaders_;
    // The watched folders, opened (they follow renames; open_by_handle_at takes no O_PATH descriptor).
    // Opening a folder waits for no permission event: the host asks about files only.
    std::vector<int> folders_;
    std::mutex folderPathLock_;
    std::vector<std::string> folderPaths_; // the folders' paths as last read ("" when unreadable)
    std::vector<int> mountIds_; // the watched mounts
    std::vector<std::string> markedPaths_; // a path on each filesystem or mount marked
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
    std::condition_variable exitSpace_;
    // Creations wait per account (the opener's effective user) and the workers serve the accounts
    // in turn, one creation each, so one account's execs, however many and however costly to
    // hash, cannot hold up another account's judgement: the cost falls on its own execs, which the
    // watchdog denies when they wait too long. An account holds at most all workers but one at a
    // time, so a thread is always there for another account's creation.
    std::map<uint32_t, AccountQueue> accounts_; // accounts with creations waiting or being judged
    std::deque<uint32_t> turns_;                // the accounts with creations waiting, next first
    size_t waitingCreations_ = 0;
    unsigned workers_ = 1;
    unsigned accountLimit_ = 1;
    std::deque<ExitItem> exitQueue_;
    bool reportingExits_ = false; // an exit worker reports a batch
    unsigned exitsHeld_ = 0;      // lone creations being judged (see ExitsHeld): no batch is taken
    // Leader and followers: one thread of the exec pool reads the listener at a time. A lone
    // creation on a quiet host (nothing queued, every other thread of the pool idle) is handled by
    // the thread that read it, which then reads on, so no other thread is woken on its way; the
    // rest are queued for the pool. Should that handling last (a routine waiting in a send, or
    // opening a file on a watched filesystem, which waits for a reader), the watchdog hands
    // reading to an idle thread of the pool, and counts the handler as a thread of the lone
    // creation's account; the handler joins the pool when it is done.
    unsigned idleExecWorkers_ = 0;
    bool readerWanted_ = false;
    bool handlingLone_ = false;
    bool readerReplaced_ = false;
    Clock::time_point loneSince_;
    uint32_t lonePid_ = 0;
    uint64_t loneGeneration_ = 0;
    bool loneAccounted_ = false;
    uint32_t loneAccount_ = 0;

    std::mutex inFlightLock_;
    std::vector<std::shared_ptr<ExecEvent>> inFlight_;

    // Creations denied unjudged since the start, and the lines that say so: one a second at most.
    std::atomic<uint64_t> unjudged_{0};
    std::mutex denialLogLock_;
    Clock::time_point lastDenialLine_{};
    uint64_t unloggedDenials_ = 0;

    // The connector's messages are read by its thread, or by a worker that needs what the
    // messages already sent say (a fork or an exec done): the kernel sends them before the
    // process they are about can go on, so whatever it did before its exec has been sent.
    std::mutex connectorLock_;
    std::atomic<bool> connectorOverrun_{false}; // messages were lost: /proc tells what they would have

    // Leases that vouch for the images of allowed execs still on their way (see LeaseHold).
    std::mutex holdLock_;
    std::vector<LeaseHold> holds_;

    // Execs denied because a writer kept the image open: one line a second at most.
    std::mutex busyLogLock_;
    Clock::time_point lastBusyLine_{};
    uint64_t unloggedBusy_ = 0;

    // The execs allowed whose plain open has not come yet (a handful at a time: the twin follows
    // its exec's answer at once). An entry lasts until its twin, the process's exec done or exit,
    // or a second, whichever comes first.
    std::mutex twinLock_;
    std::vector<ExecTwin> twins_;

    std::mutex execLock_;
    std::map<uint32_t, ExecState> execs_;
    // The parent of each process whose fork the process connector reported (the creator, as on
    // Windows: kept when the parent ends), until the process ends.
    std::map<uint32_t, ForkState> parents_;
    uint32_t parentOf(uint32_t pid);

    // The routines hear of the end of the processes whose creation they were called for, and of
    // no other: the host sees only the creations in the watched areas, and the ends of all the
    // machine's processes would cost it (and the clients of the routines' messages) work for
    // every program the machine runs. An end that comes while a creation call of that process
    // runs (a process the routines terminate) is reported once the call has returned, so that it
    // follows what the call sent.
    std::map<uint32_t, CreatedProcess> created_;
    // The last ends of processes the routines were not called for, so that a creation call made
    // for a process that has ended meanwhile (killed while its exec waited) is followed by its end.
    std::vector<RecentExit> recentExits_ = std::vector<RecentExit>(kRecentExits);
    size_t nextRecentExit_ = 0;
    Clock::time_point lastSweep_{};
    void readConnectorBeforeCreation();
    void beginCreation(uint32_t pid);
    void endCreation(uint32_t pid);
    void sweepCreated();
};

// What the process connector sends: the kinds of event in its filter (a bit each, as the
// events' `what` field names them).
constexpr uint32_t kConnectorForks = 0x00000001;
constexpr uint32_t kConnectorExecs = 0x00000002;
constexpr uint32_t kConnectorExits = 0x80000000;

// Asks the process connector for its events: all of them, or (`kinds` given) only those kinds.
bool listenToConnector(int connector, const uint32_t* kinds) {
    // A netlink header, the connector header, the listen operation and the kinds, back to back.
    const uint32_t request[2] = {PROC_CN_MCAST_LISTEN, kinds ? *kinds : 0};
    const size_t length = kinds ? sizeof request : sizeof request[0];
    alignas(nlmsghdr) char listen[NLMSG_LENGTH(sizeof(cn_msg) + sizeof request)] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(listen);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + length);
    header->nlmsg_type = NLMSG_DONE;
    header->nlmsg_pid = static_cast<uint32_t>(getpid());
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = static_cast<uint16_t>(length);
    memcpy(message->data, request, length);
    return send(connector, listen, header->nlmsg_len, 0) ==
           static_cast<ssize_t>(header->nlmsg_len);
}

// Has the kernel drop, before they wake the host, the connector's messages it has no use for: the
// forks and ends of threads (the connector reports each thread, and processes with many threads
// are common) and, on kernels that send every kind, the other kinds. What passes: forks of a
// process, execs, ends of a thread-group leader. False when the filter cannot be set (then
// everything comes, and the host skips what it does not need).
bool keepProcessEventsOnly(int connector) {
    // A message is a netlink header, the connector's header, then the event. The filter reads
    // 32-bit words in network byte order: the constants are compared in that order too, and
    // two fields are compared with each other as read.
    constexpr uint32_t at = NLMSG_HDRLEN + sizeof(cn_msg);
    constexpr uint32_t what = at + offsetof(proc_event, what);
    constexpr uint32_t childPid = at + offsetof(proc_event, event_data.fork.child_pid);
    constexpr uint32_t childTgid = at + offsetof(proc_event, event_data.fork.child_tgid);
    constexpr uint32_t processPid = at + offsetof(proc_event, event_data.exit.process_pid);
    constexpr uint32_t processTgid = at + offsetof(proc_event, event_data.exit.process_tgid);
    sock_filter code[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, what),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_FORK), 0, 4), // else 6
        /* 2 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, childPid),
        /* 3 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
        /* 4 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, childTgid),
        /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 6, 7), // a process: 12, a thread: 13
        /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXEC), 5, 0), // 12, else 7
        /* 7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXIT), 0, 5), // else 13
        /* 8 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, processPid),
        /* 9 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
        /* 10 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, processTgid),
        /* 11 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 0, 1), // the leader: 12, a thread: 13
        /* 12 */ BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
        /* 13 */ BPF_STMT(BPF_RET | BPF_K, 0),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return setsockopt(connector, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// Room for the messages that come while the connector's thread lets them gather, or while it is
// held up; what does not fit is lost (and then /proc is read instead, see parentOf).
constexpr int kConnectorBufferBytes = 8 << 20;

// From the process connector's forks: the fork of a process was sent before it could exec, so
// it is in the parents or still in the connector's socket. From /proc only without a connector
// or after it lost messages.
uint32_t ProcessEvents::parentOf(uint32_t pid) {
    for (int pass = 0; pass < 2; ++pass) {
        {
            std::lock_guard<std::mutex> guard(execLock_);
            auto it = parents_.find(pid);
            if (it != parents_.end()) return it->second.parent;
        }
        if (connector_ < 0 || pass == 1) break;
        drainConnector(true);
    }
    return parentOfLinuxProcess(pid);
}

// Exits waiting for a worker at most (creations queue without limit, see enqueueCreation).
constexpr size_t kQueueCapacity = 1024;

bool ProcessEvents::respond(ExecEvent& event, uint32_t verdict, bool closeAfter) {
    std::lock_guard<std::mutex> guard(event.lock);
    bool answered = false;
    if (!event.responded && !event.closed) {
        fanotify_response response{event.fd, verdict};
        (void)!write(fanotify_, &response, sizeof response);
        event.responded = true;
        answered = true;
    }
    if (closeAfter && !event.closed) {
        event.file.reset(); // closed, unless a lease keeps it
        event.closed = true;
    }
    return answered;
}

// However many creations are denied unjudged (a flood that keeps the workers busy past the
// watchdog's limit), the log gets one line a second at most, each with the count so far.
constexpr auto kDenialLinePeriod = std::chrono::seconds(1);

bool ProcessEvents::denyUnjudged(ExecEvent& event, const std::string& why, bool closeAfter) {
    if (!respond(event, FAN_DENY, closeAfter)) return false;
    event.unjudged = true;
    const unsigned long long total = ++unjudged_;
    const auto now = Clock::now();
    unsigned long long unlogged = 0;
    {
        std::lock_guard<std::mutex> guard(denialLogLock_);
        if (lastDenialLine_ != Clock::time_point{} && now - lastDenialLine_ < kDenialLinePeriod) {
            ++unloggedDenials_;
            return true;
        }
        lastDenialLine_ = now;
        unlogged = unloggedDenials_;
        unloggedDenials_ = 0;
    }
    logLine("kernelhost: denied the %s of process %u unjudged: %s (%llu denied unjudged so far, %llu of them not "
            "logged one by one)",
            event.kind == EventKind::Exec ? "exec" : "program start", event.pid, why.c_str(), total, unlogged);
    return true;
}

void ProcessEvents::forgetInFlight(const std::shared_ptr<ExecEvent>& event) {
    std::lock_guard<std::mutex> guard(inFlightLock_);
    for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it) {
        if (*it == event) {
            *it = std::move(inFlight_.back());
            inFlight_.pop_back();
            return;
        }
    }
}

void ProcessEvents::respondNow(int fd, uint32_t verdict) {
    fanotify_response response{fd, verdict};
    (void)!write(fanotify_, &response, sizeof response);
    close(fd);
}

constexpr size_t kMaxExpectedTwins = 256;
constexpr auto kTwinLifetime = std::chrono::seconds(1);

void ProcessEvents::expectTwin(uint32_t pid) {
    const ExecTwin twin{pid, Clock::now()};
    std::lock_guard<std::mutex> guard(twinLock_);
    if (twins_.size() >= kMaxExpectedTwins) twins_.erase(twins_.begin());
    twins_.push_back(twin);
}

bool ProcessEvents::isTwin(uint32_t pid) {
    std::lock_guard<std::mutex> guard(twinLock_);
    if (twins_.empty()) return false;
    const auto now = Clock::now();
    twins_.erase(std::remove_if(twins_.begin(), twins_.end(),
                                [&](const ExecTwin& twin) { return now - twin.allowed > kTwinLifetime; }),
                 twins_.end());
    const auto it = std::find_if(twins_.begin(), twins_.end(), [&](const ExecTwin& twin) { return twin.pid == pid; });
    if (it == twins_.end()) return false;
    twins_.erase(it);
    return true;
}

void ProcessEvents::forgetTwins(uint32_t pid) {
    std::lock_guard<std::mutex> guard(twinLock_);
    twins_.erase(std::remove_if(twins_.begin(), twins_.end(), [&](const ExecTwin& twin) { return twin.pid == pid; }),
                 twins_.end());
}

void ProcessEvents::holdLease(uint32_t pid, std::shared_ptr<LeasedFile> lease) {
    std::lock_guard<std::mutex> guard(holdLock_);
    holds_.push_back(LeaseHold{pid, std::move(lease), Clock::now() + kLeaseHoldLimit});
}

void ProcessEvents::releaseLeases(uint32_t pid) {
    std::vector<std::shared_ptr<LeasedFile>> released;
    {
        std::lock_guard<std::mutex> guard(holdLock_);
        if (holds_.empty()) return;
        for (auto it = holds_.begin(); it != holds_.end();) {
            if (it->pid == pid) {
                released.push_back(std::move(it->lease));
                it = holds_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& lease : released) fileLeases().release(lease);
}

void ProcessEvents::releaseOverdueLeases() {
    std::vector<std::shared_ptr<LeasedFile>> released;
    {
        std::lock_guard<std::mutex> guard(holdLock_);
        const auto now = Clock::now();
        for (auto it = holds_.begin(); it != holds_.end();) {
            if (it->until <= now) {
                released.push_back(std::move(it->lease));
                it = holds_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& lease : released) fileLeases().release(lease);
}

// However many execs of images their writers keep open are denied, the log gets one line a second.
void ProcessEvents::logBusyImage(uint32_t pid) {
    const auto now = Clock::now();
    unsigned long long unlogged = 0;
    {
        std::lock_guard<std::mutex> guard(busyLogLock_);
        if (lastBusyLine_ != Clock::time_point{} && now - lastBusyLine_ < kDenialLinePeriod) {
            ++unloggedBusy_;
            return;
        }
        lastBusyLine_ = now;
        unlogged = unloggedBusy_;
        unloggedBusy_ = 0;
    }
    logLine("kernelhost: denied the exec of process %u: a writer kept its image open, so the bytes that would run "
            "could not be vouched for (%llu more since the last such line)",
            pid, unlogged);
}

// The reader never waits for room: a worker may open a file on a watched filesystem, and that
// open waits for the reader. Creations queue without limit (each holds a descriptor, as in the
// listener's own queue, and each is a process of its account held in its exec, so an account
// queues no more than it may run processes); exits wait for room.
bool ProcessEvents::enqueueCreation(const std::shared_ptr<ExecEvent>& event) {
    event->account = accountOf(event->pid);
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        if (stopping_) return false;
        AccountQueue& queue = accounts_[event->account];
        if (queue.waiting.empty()) turns_.push_back(event->account);
        queue.waiting.push_back(event);
        ++waitingCreations_;
    }
    execReady_.notify_one();
    return true;
}

bool ProcessEvents::enqueueExits(const std::vector<ExitItem>& items, bool waitForRoom) {
    if (items.empty()) return true;
    bool wake;
    {
        std::unique_lock<std::mutex> guard(queueLock_);
        for (const ExitItem& item : items) {
            if (waitForRoom) exitSpace_.wait(guard, [&] { return exitQueue_.size() < kQueueCapacity || stopping_; });
            if (stopping_) return false;
            exitQueue_.push_back(item);
        }
        // A worker reporting a batch takes these next itself; held ones wait for their release.
        wake = !reportingExits_ && exitsHeld_ == 0;
    }
    if (wake) exitReady_.notify_one();
    return true;
}

bool ProcessEvents::creationReady() const {
    for (uint32_t account : turns_)
        if (accounts_.at(account).serving < accountLimit_) return true;
    return false;
}

std::shared_ptr<ExecEvent> ProcessEvents::takeCreation() {
    for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
        const uint32_t account = *turn;
        AccountQueue& queue = accounts_.at(account);
        if (queue.serving >= accountLimit_) continue;
        std::shared_ptr<ExecEvent> event = std::move(queue.waiting.front());
        queue.waiting.pop_front();
        --waitingCreations_;
        ++queue.serving;
        // The account's next creation waits for the other accounts' turns.
        turns_.erase(turn);
        if (!queue.waiting.empty()) turns_.push_back(account);
        return event;
    }
    return nullptr;
}

void ProcessEvents::releaseServing(uint32_t account) {
    const auto it = accounts_.find(account);
    if (it == accounts_.end()) return;
    if (it->second.serving) --it->second.serving;
    if (!it->second.serving && it->second.waiting.empty()) accounts_.erase(it);
}

void ProcessEvents::dropDenied(std::vector<std::shared_ptr<ExecEvent>>* dropped) {
    for (auto turn = turns_.begin(); turn != turns_.end();) {
        const auto it = accounts_.find(*turn);
        auto& waiting = it->second.waiting;
        for (auto event = waiting.begin(); event != waiting.end();) {
            if ((*event)->unjudged) {
                dropped->push_back(std::move(*event));
                event = waiting.erase(event);
                --waitingCreations_;
            } else {
                ++event;
            }
        }
        if (!waiting.empty()) {
            ++turn;
            continue;
        }
        turn = turns_.erase(turn);
        if (!it->second.serving) accounts_.erase(it);
    }
}

ProcessEvents::Area ProcessEvents::areaOf(int fd, std::string* path, bool* byKnownPaths) {
    *byKnownPaths = false;
    const bool readable = pathOfDescriptor(fd, path);
    if (folders_.empty()) return Area::Inside; // only mounts are marked: every event comes from one
    if (!mountIds_.empty()) {
        const int mount = mountIdOf(fd);
        for (int id : mountIds_)
            if (id == mount) return Area::Inside;
    }
    // A file in a folder as its path was read last. Should the folder have been renamed meanwhile
    // and another made in its place, the file is shown to the routines when it needs not be (the
    // caller reads the paths again after its answer); a file outside them never goes unjudged on
    // an old path: that answer is given only from the folders' paths read now.
    if (readable) {
        std::lock_guard<std::mutex> guard(folderPathLock_);
        for (const std::string& root : folderPaths_) {
            if (!root.empty() && isWithin(*path, root)) {
                *byKnownPaths = true;
                return Area::Inside;
            }
        }
    }
    bool unknown = !readable;
    for (size_t i = 0; i < folders_.size(); ++i) {
        std::string root, here;
        // A folder whose own path cannot be printed holds no file whose path can.
        const bool rootReadable = pathOfDescriptor(folders_[i], &root);
        {
            std::lock_guard<std::mutex> guard(folderPathLock_);
            folderPaths_[i] = rootReadable ? root : std::string();
        }
        if (!rootReadable) continue;
        if (readable && isWithin(*path, root)) return Area::Inside;
        // The opener's path may belong to another mount or mount namespace: the file counts as
        // inside when it lies in the folder as this process reaches it, and is named by that
        // path. (A file with several links lies in the folder when any of them found again does.)
        if (pathThroughMount(fd, folders_[i], &here)) {
            if (isWithin(here, root)) {
                *path = here;
                return Area::Inside;
            }
            unknown = false;
        }
    }
    return unknown ? Area::Unknown : Area::Outside;
}

void ProcessEvents::refreshFolderPaths() {
    for (size_t i = 0; i < folders_.size(); ++i) {
        std::string root;
        const bool readable = pathOfDescriptor(folders_[i], &root);
        std::lock_guard<std::mutex> guard(folderPathLock_);
        folderPaths_[i] = readable ? root : std::string();
    }
}

// An image a writer holds open is waited for this long (by a worker of the pool), in steps that
// double: a file written a moment before its exec is closed by then (a descriptor that a child
// forked meanwhile inherited goes with the child's own exec).
constexpr auto kBusyImageWait = std::chrono::milliseconds(100);

OpenFile::Vouch ProcessEvents::vouchImage(const std::shared_ptr<ExecEvent>& event, bool mayWait,
                                          std::shared_ptr<LeasedFile>* lease) {
    std::shared_ptr<OpenFile> image;
    {
        std::lock_guard<std::mutex> guard(event->lock);
        image = event->file;
    }
    if (!image) return OpenFile::Vouch::Unsupported; // closed: answered by the watchdog or the stop
    OpenFile::Vouch vouch = fileLeases().vouch(image, &event->path, true, lease);
    if (vouch != OpenFile::Vouch::Busy || !mayWait) return vouch;
    const auto deadline = Clock::now() + kBusyImageWait;
    for (auto pause = std::chrono::milliseconds(1); vouch == OpenFile::Vouch::Busy && !stopping_;) {
        const auto now = Clock::now();
        if (now >= deadline || event->unjudged) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause *= 2;
        vouch = fileLeases().vouch(image, &event->path, true, lease);
    }
    return vouch;
}

bool ProcessEvents::handleExec(const std::shared_ptr<ExecEvent>& event, bool lone, bool* twinNext) {
    if (event->path.empty()) {
        // A file the kernel cannot name (its path is longer than PATH_MAX) cannot be shown to the
        // routines, nor placed inside or outside a watched folder; letting it run unchecked would
        // let a listed image in through a deep folder.
        logLine("kernelhost: refused the exec of process %u: the path of its image cannot be read", event->pid);
        respond(*event, FAN_DENY, true);
        return true;
    }
    // The image's status is read once, under a lease that vouches for its content from before it is
    // read until the exec has passed the kernel's write denial of its image: a writer who opens it
    // meanwhile waits, and the exec then fails as for any image open for writing (ETXTBSY).
    std::shared_ptr<LeasedFile> lease;
    const OpenFile::Vouch vouch = vouchImage(event, !lone, &lease);
    if (vouch == OpenFile::Vouch::Busy && lone) return false; // left to the pool, which may wait
    std::shared_ptr<OpenFile> image;
    {
        std::lock_guard<std::mutex> guard(event->lock);
        image = event->file;
    }
    if (!image) { // answered by the watchdog or the stop meanwhile
        fileLeases().release(lease);
        return true;
    }

    // What the routines send goes out after the answer: the exec does not wait for the client.
    PortWritesAfterScope sendsAfterAnswer;
    ExitsHeld exitsHeld(*this, lone);
    readConnectorBeforeCreation();
    const bool connector = connector_ >= 0 && !connectorOverrun_;
    ProcessCreation creation;
    creation.processId = event->pid;
    creation.parentProcessId = parentOf(event->pid);
    creation.imageFile = image;
    creation.imageFd = image->fd;
    creation.endsFollowed = connector;
    creation.imagePath = wideToUtf16(toDevicePath(event->path));

    // The first file an exec opens is its image; the dynamic loader and script interpreters that
    // the same exec opens afterwards (the process still shows its old image) are checked only.
    // A dynamic loader started directly is checked only as well: the program it opens next is
    // the image.
    // With the connector, an exec is done when it says so: it sends that before the new image
    // runs, so an exec it has not reported done, once its messages are read, is still going on.
    // Without it (or after it lost messages) the process's image tells: an exec of the same
    // process that still shows the image it had when the exec began is the same exec.
    bool pending = false;
    {
        std::lock_guard<std::mutex> guard(execLock_);
        auto it = execs_.find(event->pid);
        pending = it != execs_.end() && !it->second.completed;
    }
    if (pending && connector) {
        drainConnector(true);
        std::lock_guard<std::mutex> guard(execLock_);
        auto it = execs_.find(event->pid);
        pending = it != execs_.end() && !it->second.completed;
    }
    dev_t device = 0;
    ino_t inode = 0;
    const bool known = !connector && imageOf(event->pid, &device, &inode);
    bool sameExec;
    {
        std::lock_guard<std::mutex> guard(execLock_);
        auto it = execs_.find(event->pid);
        sameExec = connector ? pending && it != execs_.end() && !it->second.completed
                             : it != execs_.end() && !it->second.completed && known && it->second.device == device &&
                                   it->second.inode == inode;
        creation.report = !sameExec;
        if (!sameExec) execs_[event->pid] = ExecState{device, inode, false};
    }
    // A file the same exec opens after its image comes after the kernel denied writers of the image.
    if (sameExec) releaseLeases(event->pid);
    if (creation.report && image->statKnown && loaders_.isLoader(image->fd, image->st)) creation.report = false;
    beginCreation(event->pid);
    CreationOutcome outcome = notifyProcessCreated(creation);
    endCreation(event->pid);
    bool answered;
    {
        std::lock_guard<std::mutex> guard(event->lock);
        answered = event->responded || event->closed; // by the watchdog
    }
    // A terminated process has been killed already; its exec is refused, so its image never runs.
    // An image a writer kept open may change after it was read and before the kernel denies its
    // writers: what would run is not what was judged, so its exec is refused as well.
    bool allow = !outcome.terminated;
    if (allow && vouch == OpenFile::Vouch::Busy) {
        allow = false;
        if (!answered) logBusyImage(event->pid);
    }
    if (allow && !answered) {
        expectTwin(event->pid);
        if (lease) holdLease(event->pid, std::move(lease));
    }
    const bool answeredNow = respond(*event, allow ? FAN_ALLOW : FAN_DENY, true);
    exitsHeld.release();
    if (lease) fileLeases().release(lease); // not held: the exec does not go on
    *twinNext = allow && answeredNow;
    if (event->insideByCache) refreshFolderPaths();
    return true;
}

// A plain open by a process that runs a dynamic loader. A loader started directly opens its
// program before it maps any file but itself; that open is the creation of the program's process,
// with the program as its image. Every later open (the program's libraries and files, or the
// opens of a program the loader already runs) is an ordinary open.
void ProcessEvents::handleLoaderOpen(const std::shared_ptr<ExecEvent>& event, bool lone) {
    PortWritesAfterScope sendsAfterAnswer;
    if ((event->maybeLoaderCopy && !loaders_.runsLoaderCopy(event->pid)) || !isElfProgram(event->fd) ||
        !mapsOnlyOneFile(event->pid)) {
        respond(*event, FAN_ALLOW, true);
        return;
    }
    std::string path;
    bool byKnownPaths = false;
    const Area area = areaOf(event->fd, &path, &byKnownPaths);
    if (area == Area::Outside) {
        respond(*event, FAN_ALLOW, true);
        return;
    }
    if (area == Area::Unknown || path.empty()) {
        logLine("kernelhost: refused the program that the dynamic loader of process %u opened: its path cannot be read",
                event->pid);
        respond(*event, FAN_DENY, true);
        return;
    }
    // The program's content vouched for while it is judged (a loader maps it without denying its
    // writers, so nothing can be vouched for once it runs).
    event->path = path;
    std::shared_ptr<LeasedFile> lease;
    vouchImage(event, false, &lease);
    ExitsHeld exitsHeld(*this, lone);
    readConnectorBeforeCreation();
    ProcessCreation creation;
    creation.processId = event->pid;
    creation.parentProcessId = parentOf(event->pid);
    {
        std::lock_guard<std::mutex> guard(event->lock);
        creation.imageFile = event->file;
    }
    creation.imageFd = event->fd;
    creation.endsFollowed = connector_ >= 0 && !connectorOverrun_;
    creation.imagePath = wideToUtf16(toDevicePath(path));
    beginCreation(event->pid);
    CreationOutcome outcome = notifyProcessCreated(creation);
    endCreation(event->pid);
    // A terminated process has been killed already; its open is refused, so the loader never maps
    // the program.
    if (lease && !outcome.terminated) holdLease(event->pid, std::move(lease));
    respond(*event, outcome.terminated ? FAN_DENY : FAN_ALLOW, true);
    exitsHeld.release();
    if (lease) fileLeases().release(lease); // not held: the program does not start
    if (byKnownPaths) refreshFolderPaths();
}

ProcessEvents::ExitsHeld::ExitsHeld(ProcessEvents& events, bool hold) : events_(events), held_(hold) {
    if (!held_) return;
    std::lock_guard<std::mutex> guard(events_.queueLock_);
    ++events_.exitsHeld_;
}

void ProcessEvents::ExitsHeld::release() {
    if (!held_) return;
    held_ = false;
    bool wake;
    {
        std::lock_guard<std::mutex> guard(events_.queueLock_);
        wake = --events_.exitsHeld_ == 0 && !events_.exitQueue_.empty() && !events_.reportingExits_;
    }
    if (wake) events_.exitReady_.notify_one();
}

bool ProcessEvents::handleItem(const std::shared_ptr<ExecEvent>& event, bool lone, bool* twinNext) {
    *twinNext = false;
    bool answered;
    {
        std::lock_guard<std::mutex> guard(event->lock);
        answered = event->responded || event->closed;
    }
    bool handled = true;
    if (answered) // denied by the watchdog while it waited: nothing is left to judge
        respond(*event, FAN_DENY, true);
    else if (event->kind == EventKind::Exec)
        handled = handleExec(event, lone, twinNext);
    else
        handleLoaderOpen(event, lone);
    if (handled) forgetInFlight(event);
    return handled;
}

// A thread of the exec pool: the reader while it leads, else a worker of the queues that takes
// over reading when the reader asks for it.
void ProcessEvents::execWorker(bool lead) {
    std::shared_ptr<ExecEvent> judged; // the creation this thread handled last, its account's thread until given back
    for (;;) {
        if (lead && !readExecs()) return;
        lead = false;
        std::shared_ptr<ExecEvent> event;
        {
            std::unique_lock<std::mutex> guard(queueLock_);
            if (judged) releaseServing(judged->account);
            judged.reset();
            ++idleExecWorkers_;
            execReady_.wait(guard, [&] { return readerWanted_ || stopping_ || creationReady(); });
            --idleExecWorkers_;
            if (stopping_) return; // what still waits is denied by stop
            if (readerWanted_) {
                readerWanted_ = false;
                lead = true;
                continue;
            }
            event = takeCreation();
        }
        bool twinNext;
        handleItem(event, false, &twinNext);
        judged = std::move(event);
    }
}

// Takes every end queued (up to a batch) and reports them in order: ends that come together (the
// connector's thread reads them every 20 ms) wake one worker, not one each. One batch is reported at
// a time, so the client hears of the ends in the order the connector told them.
constexpr size_t kExitBatch = 64;

void ProcessEvents::exitWorker() {
    std::vector<ExitItem> batch;
    for (;;) {
        batch.clear();
        bool wasFull;
        {
            std::unique_lock<std::mutex> guard(queueLock_);
            exitReady_.wait(guard,
                            [&] { return (!exitQueue_.empty() && !reportingExits_ && exitsHeld_ == 0) || stopping_; });
            if (stopping_) return;
            wasFull = exitQueue_.size() >= kQueueCapacity;
            while (!exitQueue_.empty() && batch.size() < kExitBatch) {
                batch.push_back(exitQueue_.front());
                exitQueue_.pop_front();
            }
            reportingExits_ = true;
        }
        if (wasFull) exitSpace_.notify_all(); // the connector's thread may wait for room
        for (const ExitItem& item : batch) notifyProcessExited(item.pid, item.parentPid);
        // What came meanwhile is this thread's next batch (the worker it may have woken found one
        // reporting, and waits again).
        std::lock_guard<std::mutex> guard(queueLock_);
        reportingExits_ = false;
    }
}

// How long the reader may handle a lone creation before another thread reads in its place (the
// watchdog looks every 100 ms).
constexpr auto kLoneHandlingLimit = std::chrono::milliseconds(20);

void ProcessEvents::watchdog() {
    const auto limit = std::chrono::milliseconds(settings_.watchdogMilliseconds);
    const std::string late = "not judged within " + std::to_string(settings_.watchdogMilliseconds) + " ms";
    const int leaseBreaks = fileLeases().wakeDescriptor();
    auto lastSweep = Clock::now();
    while (!stopping_) {
        // A writer waits for the host to give up a lease it broke: the watchdog hears of it at once.
        pollfd p[2] = {{stopFd_, POLLIN, 0}, {leaseBreaks, POLLIN, 0}};
        poll(p, leaseBreaks >= 0 ? 2 : 1, 100);
        // A broken lease still used waits for the execs judged by it to be done, which the connector
        // tells: it is read now, not when its gathering ends, since the writer waits meanwhile.
        if (leaseBreaks >= 0 && (p[1].revents & POLLIN) && fileLeases().serviceBreaks() && connector_ >= 0 &&
            !connectorOverrun_)
            drainConnector(true);
        releaseOverdueLeases();
        if (Clock::now() - lastSweep >= std::chrono::seconds(1)) {
            lastSweep = Clock::now();
            fileLeases().sweep();
        }
        if (connectorOverrun_) sweepCreated();
        // The reader has been handling a lone creation for a while: an idle thread reads meanwhile.
        bool replace = false;
        uint32_t lonePid = 0;
        uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> guard(queueLock_);
            if (handlingLone_ && !readerReplaced_ && !readerWanted_ && idleExecWorkers_ > 0 && !stopping_ &&
                Clock::now() - loneSince_ >= kLoneHandlingLimit) {
                readerWanted_ = true;
                readerReplaced_ = true;
                replace = true;
                lonePid = lonePid_;
                generation = loneGeneration_;
            }
        }
        if (replace) {
            execReady_.notify_one();
            // From now on the handler is one of the threads of its creation's account.
            const uint32_t account = accountOf(lonePid);
            std::lock_guard<std::mutex> guard(queueLock_);
            if (handlingLone_ && loneGeneration_ == generation && !loneAccounted_) {
                ++accounts_[account].serving;
                loneAccount_ = account;
                loneAccounted_ = true;
            }
        }
        // What has waited too long is denied; what of it is still queued leaves the queues.
        std::vector<std::shared_ptr<ExecEvent>> overdue;
        {
            std::lock_guard<std::mutex> guard(inFlightLock_);
            const auto now = Clock::now();
            for (const auto& event : inFlight_)
                if (now - event->arrived > limit && !event->unjudged) overdue.push_back(event);
        }
        bool denied = false;
        for (const auto& event : overdue) denied |= denyUnjudged(*event, late, false);
        if (!denied) continue;
        std::vector<std::shared_ptr<ExecEvent>> dropped;
        {
            std::lock_guard<std::mutex> guard(queueLock_);
            dropDenied(&dropped);
        }
        for (const auto& event : dropped) {
            respond(*event, FAN_DENY, true);
            forgetInFlight(event);
        }
    }
}

// How long the reader waits, after it has allowed an exec, for that exec's plain open before it writes
// what the routines sent meanwhile: the open comes as soon as the exec's thread runs again.
constexpr int kTwinWaitMilliseconds = 2;

// How long the reader then holds what the routines sent, at most, until the connector says that the
// exec is through (an exec that fails after its answers never says so; one that ends the process
// says so by its end).
constexpr auto kExecDoneWait = std::chrono::milliseconds(100);

// Reads the listener until another thread of the pool has taken over reading while this one
// handled a lone creation (true), or the host stops (false).
bool ProcessEvents::readExecs() {
    std::vector<char> buffer(64 * 1024);
    std::vector<std::shared_ptr<ExecEvent>> read;
    const uint32_t self = static_cast<uint32_t>(getpid());
    // What the routines send while this thread judges a lone creation is written to the client after
    // the exec's answer and its twin's (the exec's way goes on with the twin; the client's message
    // does not hold it up) and, for an allowed exec, once the connector says the exec is through: a
    // client that reads the process at once finds the program laid out, not an exec half done
    // (which its reads would hold up, and which it would have to read again). Should the twin or the
    // exec's end not come in time, it is written then; and always before another creation is judged
    // or queued (the client asks for its next message only once it has this one).
    PortWritesAfterScope sendsAfterAnswers;
    bool twinNext = false;
    uint32_t execAwaited = 0; // the exec whose end the writes wait for; 0: none
    Clock::time_point execAwaitedUntil;
    while (!stopping_) {
        if (execAwaited && !twinNext &&
            (connector_ < 0 || connectorOverrun_ || execThrough(execAwaited) || Clock::now() >= execAwaitedUntil))
            execAwaited = 0;
        if (!twinNext && !execAwaited) sendsAfterAnswers.flush();
        const bool awaitingExec = execAwaited && !twinNext;
        pollfd p[3] = {{fanotify_, POLLIN, 0}, {stopFd_, POLLIN, 0}, {awaitingExec ? connector_ : -1, POLLIN, 0}};
        int timeout = -1;
        if (twinNext) {
            timeout = kTwinWaitMilliseconds;
        } else if (awaitingExec) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(execAwaitedUntil - Clock::now());
            timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        const int polled = poll(p, 3, timeout);
        if (polled < 0 && errno != EINTR) break;
        if (polled == 0) twinNext = false; // it did not come in time: the writes go out now
        if (polled <= 0) continue;
        if (p[1].revents) break;
        if (p[2].revents) {
            // A connector in error that holds nothing more will never say it: the writes go out now.
            const bool any = drainConnector(true);
            if (!any && (p[2].revents & (POLLERR | POLLHUP | POLLNVAL))) execAwaited = 0;
        }
        if (!(p[0].revents & POLLIN)) continue;
        ssize_t length = ::read(fanotify_, buffer.data(), buffer.size());
        if (length <= 0) continue;
        twinNext = false;
        read.clear();
        auto* metadata = reinterpret_cast<fanotify_event_metadata*>(buffer.data());
        for (; FAN_EVENT_OK(metadata, length); metadata = FAN_EVENT_NEXT(metadata, length)) {
            if (metadata->vers != FANOTIFY_METADATA_VERSION || metadata->fd < 0) continue;
            const uint32_t pid = static_cast<uint32_t>(metadata->pid);
            // The host never holds up its own opens and execs. What it lets through here is
            // decided without opening a file: an open that waited for this thread would never end.
            if (pid == self) {
                respondNow(metadata->fd, FAN_ALLOW);
                continue;
            }
            EventKind kind;
            std::string path;
            bool insideByCache = false;
            bool maybeLoaderCopy = false;
            if (metadata->mask & FAN_OPEN_EXEC_PERM) {
                // An exec outside the watched folders (on the filesystem of one) runs at once.
                const Area area = areaOf(metadata->fd, &path, &insideByCache);
                if (area == Area::Outside) {
                    expectTwin(pid);
                    respondNow(metadata->fd, FAN_ALLOW);
                    continue;
                }
                kind = EventKind::Exec;
            } else {
                // A plain open matters only when the process runs a dynamic loader, and not at
                // all when it is the open of an exec just allowed.
                if ((metadata->mask & FAN_OPEN_PERM) && isTwin(pid)) {
                    respondNow(metadata->fd, FAN_ALLOW);
                    continue;
                }
                const DynamicLoaders::Verdict loader =
                    (metadata->mask & FAN_OPEN_PERM) ? loaders_.runsLoader(pid) : DynamicLoaders::Verdict::No;
                if (loader == DynamicLoaders::Verdict::No) {
                    respondNow(metadata->fd, FAN_ALLOW);
                    continue;
                }
                kind = EventKind::LoaderOpen;
                maybeLoaderCopy = loader == DynamicLoaders::Verdict::Maybe;
            }
            auto event = std::make_shared<ExecEvent>();
            event->fd = metadata->fd;
            event->file = std::make_shared<OpenFile>(metadata->fd);
            event->pid = pid;
            event->kind = kind;
            event->path = std::move(path);
            event->insideByCache = insideByCache;
            event->maybeLoaderCopy = maybeLoaderCopy;
            event->arrived = Clock::now();
            {
                std::lock_guard<std::mutex> guard(inFlightLock_);
                inFlight_.push_back(event);
            }
            read.push_back(std::move(event));
        }
        if (read.empty()) continue;
        sendsAfterAnswers.flush();
        execAwaited = 0;
        // A lone creation on a quiet host (nothing queued, every other thread of the pool idle to
        // take over reading should it take long): handled here, without the wake-up of another
        // thread on its way; then this thread reads on (it is awake for the exec's next question).
        // Anything else is queued per account for the pool.
        bool lone = false;
        if (read.size() == 1) {
            std::lock_guard<std::mutex> guard(queueLock_);
            // Not while the thread this one replaced still handles its own: one lone handler at
            // a time, whose state the watchdog reads.
            if (idleExecWorkers_ >= workers_ && waitingCreations_ == 0 && !readerWanted_ && !readerReplaced_ &&
                !stopping_) {
                handlingLone_ = true;
                loneSince_ = Clock::now();
                lonePid_ = read.front()->pid;
                ++loneGeneration_;
                lone = true;
            }
        }
        if (lone) {
            const bool handled = handleItem(read.front(), true, &twinNext);
            if (twinNext) {
                execAwaited = read.front()->pid;
                execAwaitedUntil = Clock::now() + kExecDoneWait;
            }
            bool replaced;
            {
                std::lock_guard<std::mutex> guard(queueLock_);
                handlingLone_ = false;
                if (loneAccounted_) {
                    // Its account's creations may take this thread's place.
                    loneAccounted_ = false;
                    releaseServing(loneAccount_);
                    if (creationReady()) execReady_.notify_one();
                }
                replaced = readerReplaced_;
                readerReplaced_ = false;
            }
            // An image a writer holds open may be waited for: that is the pool's to do.
            if (!handled && !enqueueCreation(read.front())) {
                denyUnjudged(*read.front(), "the host stopped before it was judged", true);
                forgetInFlight(read.front());
            }
            // Another thread reads now: this one joins the pool (once what it sent is written).
            if (replaced) return true;
            continue;
        }
        for (auto& event : read)
            if (!enqueueCreation(event)) {
                denyUnjudged(*event, "the host stopped before it was judged", true);
                forgetInFlight(event);
            }
    }
    return false;
}

// How long the connector's thread lets messages gather before it reads them: the fork, exec and
// end of a short program are read in one round, not one wake-up each, and while the machine keeps
// starting programs the thread wakes once a period, however many there are. Whoever needs what
// the connector holds at once (a fork, an exec done, whatever came before a creation) reads it
// itself.
constexpr int kConnectorGatherMilliseconds = 20;

void ProcessEvents::readConnector() {
    while (!stopping_) {
        pollfd p[2] = {{connector_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (p[1].revents) break;
        if (!(p[0].revents & POLLIN)) continue;
        // Gathers, reads, and gathers again as long as messages came meanwhile.
        for (;;) {
            pollfd stop{stopFd_, POLLIN, 0};
            if (poll(&stop, 1, kConnectorGatherMilliseconds) > 0) return;
            if (!drainConnector(false)) break;
        }
    }
}

// Reads every message the connector holds; whether there were any. The exits found are queued
// after the socket is left: a worker (fromWorker) never waits for room in the exits' queue, the
// connector's thread does.
bool ProcessEvents::drainConnector(bool fromWorker) {
    std::vector<ExitItem> exits;
    bool any = false;
    {
        std::lock_guard<std::mutex> connectorGuard(connectorLock_);
        // Several messages a call. Each is a netlink header, the connector's header and one
        // event, under 100 bytes: well within a slot.
        constexpr unsigned kSlots = 64;
        constexpr size_t kSlotBytes = 256;
        alignas(nlmsghdr) static char buffers[kSlots][kSlotBytes]; // under connectorLock_
        mmsghdr messages[kSlots];
        iovec vectors[kSlots];
        for (;;) {
            for (unsigned i = 0; i < kSlots; ++i) {
                vectors[i] = {buffers[i], kSlotBytes};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int received = recvmmsg(connector_, messages, kSlots, MSG_DONTWAIT, nullptr);
            if (received < 0 && errno == EINTR) continue;
            if (received < 0 && errno == ENOBUFS) {
                logLine("kernelhost: process connector overrun, exits were lost");
                connectorOverrun_ = true;
                continue;
            }
            if (received <= 0) break;
            any = true;
            for (int m = 0; m < received; ++m) {
                int length = static_cast<int>(std::min<size_t>(messages[m].msg_len, kSlotBytes));
                for (auto* header = reinterpret_cast<nlmsghdr*>(buffers[m]); NLMSG_OK(header, static_cast<unsigned>(length));
                     header = NLMSG_NEXT(header, length))
                    handleConnectorMessage(header, exits);
            }
            if (received < static_cast<int>(kSlots)) break; // nothing more for now
        }
    }
    enqueueExits(exits, !fromWorker);
    return any;
}

void ProcessEvents::handleConnectorMessage(const nlmsghdr* header, std::vector<ExitItem>& exits) {
    if (header->nlmsg_type != NLMSG_DONE || header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg))) return;
    cn_msg message;
    memcpy(&message, NLMSG_DATA(header), sizeof message);
    const char* payload = static_cast<const char*>(NLMSG_DATA(header)) + sizeof(cn_msg);
    if (message.id.idx != CN_IDX_PROC || message.id.val != CN_VAL_PROC) return;
    // The event follows the 20-byte connector header unaligned: copy it out, no further than the
    // message goes.
    proc_event event;
    memset(&event, 0, sizeof event);
    memcpy(&event, payload,
           std::min<size_t>({sizeof event, message.len, header->nlmsg_len - NLMSG_LENGTH(sizeof(cn_msg))}));
    if (event.what == proc_event::PROC_EVENT_FORK) {
        // A new process (not a thread of one).
        if (event.event_data.fork.child_pid == event.event_data.fork.child_tgid) {
            std::lock_guard<std::mutex> guard(execLock_);
            parents_[static_cast<uint32_t>(event.event_data.fork.child_tgid)] =
                ForkState{static_cast<uint32_t>(event.event_data.fork.parent_tgid), event.timestamp_ns};
        }
    } else if (event.what == proc_event::PROC_EVENT_EXEC) {
        const auto pid = static_cast<uint32_t>(event.event_data.exec.process_tgid);
        {
            std::lock_guard<std::mutex> guard(execLock_);
            auto it = execs_.find(pid);
            if (it != execs_.end()) it->second.completed = true;
        }
        // The exec's plain open came before it could be done, and the kernel denied the writers of
        // its image before that.
        forgetTwins(pid);
        releaseLeases(pid);
    } else if (event.what == proc_event::PROC_EVENT_EXIT &&
               event.event_data.exit.process_pid == event.event_data.exit.process_tgid) {
        const auto pid = static_cast<uint32_t>(event.event_data.exit.process_tgid);
        const auto parent = static_cast<uint32_t>(event.event_data.exit.parent_tgid);
        bool report = false;
        {
            std::lock_guard<std::mutex> guard(execLock_);
            execs_.erase(pid);
            parents_.erase(pid);
            auto it = created_.find(pid);
            if (it == created_.end()) {
                recentExits_[nextRecentExit_++ % kRecentExits] = RecentExit{pid, parent, event.timestamp_ns};
            } else if (it->second.creating) {
                it->second.exited = true; // reported when the call returns
                it->second.exitParent = parent;
            } else {
                created_.erase(it);
                report = true;
            }
        }
        forgetTwins(pid);
        releaseLeases(pid);
        if (report) exits.push_back(ExitItem{pid, parent});
    }
}

bool ProcessEvents::execThrough(uint32_t pid) {
    std::lock_guard<std::mutex> guard(execLock_);
    const auto it = execs_.find(pid);
    return it == execs_.end() || it->second.completed;
}

// What the connector sent before the exec (or the loader's open) of a creation was asked about is
// read before the creation is handled: the fork of this very process gives its parent, not that
// of an earlier process of the same id, and the end of that earlier one (sent before this one was
// forked) cannot be taken for this one's.
void ProcessEvents::readConnectorBeforeCreation() {
    if (connector_ >= 0 && !connectorOverrun_) drainConnector(true);
}

// The creation of `pid` is about to be shown to the routines: from now on its end is reported
// (when ends are reported at all). The connector has been read (readConnectorBeforeCreation).
void ProcessEvents::beginCreation(uint32_t pid) {
    if (connector_ < 0) return;
    const bool connector = !connectorOverrun_;
    std::lock_guard<std::mutex> guard(execLock_);
    auto it = created_.find(pid);
    if (it == created_.end()) {
        it = created_.emplace(pid, CreatedProcess{}).first;
        // A process killed while its exec waited may have ended before it was recorded. Its end
        // is one sent after its fork (without a fork known, it was forked before the host
        // started, and every end of its id since is its own).
        if (connector) {
            const auto fork = parents_.find(pid);
            const uint64_t forked = fork != parents_.end() ? fork->second.timestamp : 0;
            for (const RecentExit& exit : recentExits_) {
                if (exit.pid == pid && exit.timestamp && exit.timestamp >= forked) {
                    it->second.exited = true;
                    it->second.exitParent = exit.parent;
                }
            }
        }
    }
    ++it->second.creating;
}

// The routines have returned from the creation of `pid`: an end that came meanwhile is reported now.
void ProcessEvents::endCreation(uint32_t pid) {
    if (connector_ < 0) return;
    uint32_t parent = 0;
    {
        std::lock_guard<std::mutex> guard(execLock_);
        auto it = created_.find(pid);
        if (it == created_.end() || --it->second.creating || !it->second.exited) return;
        parent = it->second.exitParent;
        created_.erase(it);
    }
    enqueueExit(ExitItem{pid, parent}, false);
}

bool ProcessEvents::creationEnded(uint32_t pid) {
    if (connector_ < 0) return false;
    drainConnector(true);
    std::lock_guard<std::mutex> guard(execLock_);
    const auto it = created_.find(pid);
    return it != created_.end() && it->second.exited;
}

// After the connector lost messages, ends of created processes may have been lost with them: a
// process that is gone is reported ended (once a second, by the watchdog).
void ProcessEvents::sweepCreated() {
    const auto now = Clock::now();
    if (now - lastSweep_ < std::chrono::seconds(1)) return;
    lastSweep_ = now;
    std::vector<uint32_t> gone;
    {
        std::lock_guard<std::mutex> guard(execLock_);
        for (auto it = created_.begin(); it != created_.end();) {
            if (!it->second.creating && kill(static_cast<pid_t>(it->first), 0) != 0 && errno == ESRCH) {
                gone.push_back(it->first);
                it = created_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (uint32_t pid : gone) enqueueExit(ExitItem{pid, 0}, false);
}

// A folder is watched with a mark on its filesystem (and on the filesystems mounted inside it):
// a mark per folder would leave a folder made later unwatched until the host had marked it.
// Events from outside the folder's tree are let through by the reader.
bool ProcessEvents::markFolder(const std::string& folder, std::string* error) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string real;
    if (fd < 0 || !pathOfDescriptor(fd, &real) ||
        fanotify_mark(fanotify_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kWatchMask, AT_FDCWD, folder.c_str()) != 0) {
        *error = "cannot watch " + folder + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    folders_.push_back(fd);
    markedPaths_.push_back(folder);
    for (const std::string& point : mountPoints()) {
        if (point == real || !isWithin(point, real)) continue;
        if (fanotify_mark(fanotify_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kWatchMask, AT_FDCWD, point.c_str()) != 0) {
            *error = "cannot watch the mount at " + point + " in " + folder + ": " + strerror(errno);
            return false;
        }
        markedPaths_.push_back(point);
    }
    return true;
}

bool ProcessEvents::start(const EventSourceSettings& settings, std::string* error) {
    settings_ = settings;
    stopping_ = false;
    workers_ = settings.workers ? settings.workers : 1;
    accountLimit_ = workers_ > 1 ? workers_ - 1 : 1;
    unjudged_ = 0;
    {
        std::lock_guard<std::mutex> guard(denialLogLock_);
        lastDenialLine_ = Clock::time_point{};
        unloggedDenials_ = 0;
    }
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
        // Not blocking: for a moment two threads may read (see readExecs), and the one that finds
        // nothing goes back to waiting, where it sees the host stop.
        fanotify_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE,
                                  O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        if (fanotify_ < 0) {
            *error = std::string("fanotify_init: ") + strerror(errno);
            return false;
        }
        // The loaders are found before anything is watched: from here on, a file this thread
        // opens on a watched filesystem waits for the reader, which starts last.
        loaders_.discover();
        for (const std::string& mount : settings.mounts) {
            const int fd = open(mount.c_str(), O_PATH | O_CLOEXEC);
            const int id = fd >= 0 ? mountIdOf(fd) : -1;
            if (fd >= 0) close(fd);
            if (id < 0 || fanotify_mark(fanotify_, FAN_MARK_ADD | FAN_MARK_MOUNT, kWatchMask, AT_FDCWD, mount.c_str()) != 0) {
                *error = "cannot watch the mount of " + mount + ": " + strerror(errno);
                return false;
            }
            mountIds_.push_back(id);
            markedPaths_.push_back(mount);
        }
        for (const std::string& folder : settings.folders)
            if (!markFolder(folder, error)) return false;
        {
            std::lock_guard<std::mutex> guard(folderPathLock_);
            folderPaths_.assign(folders_.size(), std::string());
        }
        refreshFolderPaths();
        // The images of the watched filesystems are vouched for by leases (see FileLeases).
        std::vector<dev_t> devices;
        for (const std::string& path : markedPaths_) {
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && std::find(devices.begin(), devices.end(), st.st_dev) == devices.end())
                devices.push_back(st.st_dev);
        }
        if (!fileLeases().start(devices))
            logLine("kernelhost: images are not vouched for by leases (%s): each is read at each exec", strerror(errno));
    }
    if (settings.reportExits) {
        connector_ = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
        if (connector_ >= 0) {
            if (!keepProcessEventsOnly(connector_))
                logLine("kernelhost: the process connector's messages are not filtered: %s", strerror(errno));
            // Beyond what the system allows sockets by default: the host may.
            setsockopt(connector_, SOL_SOCKET, SO_RCVBUFFORCE, &kConnectorBufferBytes, sizeof kConnectorBufferBytes);
        }
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = CN_IDX_PROC;
        if (connector_ < 0 || bind(connector_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            *error = std::string("process connector: ") + strerror(errno);
            return false;
        }
        if (!listenToConnector(connector_, nullptr)) {
            *error = std::string("process connector listen: ") + strerror(errno);
            return false;
        }
        // Kernels from 6.6 on keep to the kinds of event named (older ones ignore a request of
        // this length, and send every kind): forks, execs and exits are all the host reads.
        const uint32_t wanted = kConnectorForks | kConnectorExecs | kConnectorExits;
        listenToConnector(connector_, &wanted);
    }
    // The exec pool: the workers and, when something is watched, the reader (the thread that
    // reads changes, see readExecs).
    // The signal of a broken lease goes to a thread that does not block it: the watchdog, which
    // services breaks, takes it (or any thread of the process's own), never the threads that judge
    // and answer execs.
    for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this] { withSignal(SIGIO, false, [this] { execWorker(false); }); });
    for (unsigned i = 0; i < (workers_ + 3) / 4; ++i) threads_.emplace_back([this] { withSignal(SIGIO, false, [this] { exitWorker(); }); });
    threads_.emplace_back([this] { withSignal(SIGIO, true, [this] { watchdog(); }); });
    if (fanotify_ >= 0) threads_.emplace_back([this] { withSignal(SIGIO, false, [this] { execWorker(true); }); });
    if (connector_ >= 0) threads_.emplace_back([this] { withSignal(SIGIO, false, [this] { readConnector(); }); });
    return true;
}

void ProcessEvents::stop() {
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        stopping_ = true;
    }
    execReady_.notify_all();
    exitReady_.notify_all();
    exitSpace_.notify_all();
    uint64_t one = 1;
    if (stopFd_ >= 0) (void)!write(stopFd_, &one, sizeof one);
    for (auto& t : threads_) t.join();
    threads_.clear();
    // What still waits for a worker has not been judged, and will not be: it is denied. (What the
    // listener still holds unread is let through by the kernel when the listener closes, as every
    // exec is once the filter is gone.)
    for (auto& [account, queue] : accounts_)
        for (const auto& event : queue.waiting) denyUnjudged(*event, "the host stopped before it was judged", true);
    if (const unsigned long long denied = unjudged_)
        logLine("kernelhost: %llu execs and program starts in the watched areas were denied unjudged", denied);
    accounts_.clear();
    turns_.clear();
    waitingCreations_ = 0;
    exitQueue_.clear();
    reportingExits_ = false;
    inFlight_.clear();
    {
        std::lock_guard<std::mutex> guard(execLock_);
        parents_.clear();
        execs_.clear();
        created_.clear();
        std::fill(recentExits_.begin(), recentExits_.end(), RecentExit{});
        nextRecentExit_ = 0;
    }
    {
        std::lock_guard<std::mutex> guard(twinLock_);
        twins_.clear();
    }
    {
        std::lock_guard<std::mutex> guard(holdLock_);
        holds_.clear();
    }
    fileLeases().stop();
    for (int fd : folders_) close(fd);
    folders_.clear();
    {
        std::lock_guard<std::mutex> guard(folderPathLock_);
        folderPaths_.clear();
    }
    mountIds_.clear();
    markedPaths_.clear();
    idleExecWorkers_ = 0;
    readerWanted_ = false;
    handlingLone_ = false;
    readerReplaced_ = false;
    loneAccounted_ = false;
    connectorOverrun_ = false;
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

bool creationEnded(uint32_t pid) { return events().creationEnded(pid); }

void stopProcessEvents() { events().stop(); }

uint64_t unjudgedDenials() { return events().unjudgedDenials(); }

} // namespace platform::kernel
