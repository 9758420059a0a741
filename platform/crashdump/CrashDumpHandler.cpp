// The crash-dump handler: installs the signal actions, prepares everything the signal path needs
// (dump path and identifier, alternate signal stack, scratch memory, system information, the
// reporter thread), and on a crash writes the dump, hands the report to the reporter thread, waits
// for it a bounded time and lets the process die by the same signal.
#include "crashdump/CrashDumpHandler.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "crashdump/MinidumpWriter.h"
#include "win/errors.h"
#include "win/intrin.h"
#include "win/rpc.h"
#include "host/machine.h"
#include "host/text.h"
#include "host/errors.h"
#include "shared/Hex.h"

namespace crashdump {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr size_t kAltStackSize = 256 * 1024;

enum : uint32_t { kIdle = 0, kReport = 1, kQuit = 2 };

int currentTid() { return static_cast<int>(syscall(SYS_gettid)); }

uint32_t* word(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

void futexWake(std::atomic<uint32_t>& a) {
    syscall(SYS_futex, word(a), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps while the word holds `expected`, at most `timeout` when given.
void futexWait(std::atomic<uint32_t>& a, uint32_t expected, const struct timespec* timeout) {
    syscall(SYS_futex, word(a), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

uint64_t monotonicMs() {
    struct timespec ts{};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

std::wstring guidText(const GUID& g) {
    uint8_t bytes[16];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(g.Data1 >> (24 - 8 * i));
    bytes[4] = static_cast<uint8_t>(g.Data2 >> 8), bytes[5] = static_cast<uint8_t>(g.Data2);
    bytes[6] = static_cast<uint8_t>(g.Data3 >> 8), bytes[7] = static_cast<uint8_t>(g.Data3);
    for (int i = 0; i < 8; ++i) bytes[8 + i] = g.Data4[i];
    std::wstring s;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += L'-';
        platform::hex::appendBytes(s, &bytes[i], 1);
    }
    return s;
}

void prepareSystem(detail::PreparedSystem& sys) {
    std::memset(&sys, 0, sizeof sys);
    auto& info = sys.info;
    info.ProcessorArchitecture = format::kProcessorArchitectureAmd64;
    int regs[4] = {0, 0, 0, 0};
    __cpuid(regs, 1);
    unsigned eax = static_cast<unsigned>(regs[0]);
    unsigned family = (eax >> 8) & 0xF, model = (eax >> 4) & 0xF, stepping = eax & 0xF;
    if (family == 0xF) family += (eax >> 20) & 0xFF;
    if (family == 0x6 || family >= 0xF) model += ((eax >> 16) & 0xF) << 4;
    info.ProcessorLevel = static_cast<uint16_t>(family);
    info.ProcessorRevision = static_cast<uint16_t>((model << 8) | stepping);
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    info.NumberOfProcessors = static_cast<uint8_t>(cpus < 1 ? 1 : cpus > 255 ? 255 : cpus);
    platform::OsProfile os = platform::osProfile();
    info.ProductType = os.productType;
    info.MajorVersion = os.majorVersion;
    info.MinorVersion = os.minorVersion;
    info.BuildNumber = os.buildNumber;
    info.PlatformId = os.platformId;
    info.SuiteMask = os.suiteMask;
    std::u16string csd = platform::wideToUtf16(os.csdVersion);
    sys.csdUnits = static_cast<uint32_t>(std::min<size_t>(csd.size(), sizeof sys.csdVersion / 2 - 1));
    for (uint32_t i = 0; i < sys.csdUnits; ++i) sys.csdVersion[i] = csd[i];
    long page = sysconf(_SC_PAGESIZE);
    sys.pageSize = page > 0 ? static_cast<uint64_t>(page) : 4096;
    for (const auto& d : platform::drives()) {
        if (sys.driveCount >= 26 || d.linuxRoot.size() >= sizeof sys.drives[0].root) continue;
        auto& dr = sys.drives[sys.driveCount++];
        std::memcpy(dr.root, d.linuxRoot.c_str(), d.linuxRoot.size() + 1);
        dr.length = d.linuxRoot.size();
        dr.letter = static_cast<char>(d.letter);
    }
}

} // namespace

struct CrashDumpHandler::State {
    std::wstring folder;
    std::wstring id;
    std::string dumpPath; // Linux path of the next dump file
    FilterCallback filter = nullptr;
    DumpWrittenCallback dumpWritten = nullptr;
    void* context = nullptr;
    Options options;
    bool armed = false;
    DWORD error = 0;
    int ownerPid = 0;

    detail::Scratch* scratch = nullptr;
    detail::PreparedSystem system{};
    void* altStack = nullptr; // mapping, with a guard page below the stack
    size_t altStackMapped = 0;
    int altStackThread = 0;
    stack_t previousAltStack{};
    bool altStackInstalled = false;

    std::thread reporter;
    std::atomic<int> reporterTid{0};
    std::atomic<uint32_t> reporterReady{0};
    std::atomic<uint32_t> request{kIdle};
    std::atomic<uint32_t> reported{0}; // 0 pending, 1 the callback returned, 2 the callback crashed
    CrashInfo crash;
    bool succeeded = false;

    State* previous = nullptr; // the handler that was in effect before this one
};

namespace {

std::mutex g_installMutex;
std::atomic<CrashDumpHandler::State*> g_active{nullptr};
struct sigaction g_previousActions[kSignalCount];
std::atomic<int> g_crashingTid{0};
std::atomic<int> g_crashSignal{0};

// Ends the process by `sig` with its default action (so its exit status shows the signal).
[[noreturn]] void dieBySignal(int sig) {
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    syscall(SYS_tgkill, getpid(), currentTid(), sig);
    uint64_t mask = uint64_t(1) << (sig - 1);
    syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &mask, nullptr, sizeof mask); // delivered here
    syscall(SYS_exit_group, 128 + sig);
    for (;;) {
    }
}

[[noreturn]] void waitForever() {
    for (;;) pause();
}

// Hands the report to the reporter thread and waits for it at most the configured time.
void report(CrashDumpHandler::State* st, const CrashInfo& crash, bool succeeded) {
    if (!st->dumpWritten || st->reporterTid.load() == 0 || st->ownerPid != getpid()) return;
    st->crash = crash;
    st->succeeded = succeeded;
    st->request.store(kReport, std::memory_order_release);
    futexWake(st->request);
    uint64_t deadline = monotonicMs() + st->options.reportTimeoutMs;
    while (st->reported.load(std::memory_order_acquire) == 0) {
        uint64_t now = monotonicMs();
        if (now >= deadline) break;
        uint64_t left = deadline - now;
        struct timespec ts{static_cast<time_t>(left / 1000), static_cast<long>((left % 1000) * 1000000)};
        futexWait(st->reported, 0, &ts);
    }
}

void crashSignalHandler(int sig, siginfo_t* info, void* ucv) {
    int savedErrno = errno;
    CrashDumpHandler::State* st = g_active.load(std::memory_order_acquire);
    int tid = currentTid();
    int expected = 0;
    if (!g_crashingTid.compare_exchange_strong(expected, tid)) {
        if (expected == tid) { // a fault while handling the crash: end by the first signal
            int first = g_crashSignal.load();
            dieBySignal(first ? first : sig);
        }
        if (st && tid == st->reporterTid.load()) {
            // The dump-written callback crashed: the crashing thread goes on without it.
            st->reported.store(2, std::memory_order_release);
            futexWake(st->reported);
        }
        waitForever(); // another thread is handling a crash and will end the process
    }
    g_crashSignal.store(sig);
    if (!st) dieBySignal(sig);

    auto* uc = static_cast<ucontext_t*>(ucv);
    CrashInfo crash;
    crash.signal = sig;
    crash.code = info->si_code;
    bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE;
    crash.faultAddress = fault ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
    crash.instructionPointer = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    crash.threadId = tid;
    crash.exceptionCode = detail::exceptionCodeFor(sig, info->si_code);

    if (!st->filter || st->filter(st->context, crash)) {
        bool ok = false;
        int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, st->dumpPath.c_str(),
                                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd >= 0) {
            detail::DumpRequest rq{};
            rq.fd = fd;
            rq.signal = sig;
            rq.info = info;
            rq.context = uc;
            rq.threadId = tid;
            rq.processId = getpid();
            rq.dumpType = st->options.dumpType;
            rq.maxMemoryBytes = st->options.maxMemoryBytes;
            rq.exceptionCode = crash.exceptionCode;
            rq.system = &st->system;
            rq.scratch = st->scratch;
            rq.excluded[0][0] = reinterpret_cast<uint64_t>(st->scratch);
            rq.excluded[0][1] = rq.excluded[0][0] + sizeof(detail::Scratch);
            rq.excluded[1][0] = reinterpret_cast<uint64_t>(st->altStack);
            rq.excluded[1][1] = rq.excluded[1][0] + st->altStackMapped;
            ok = detail::writeMinidump(rq);
            syscall(SYS_close, fd);
            if (!ok) syscall(SYS_unlinkat, AT_FDCWD, st->dumpPath.c_str(), 0);
        }
        report(st, crash, ok);
    }
    errno = savedErrno;
    dieBySignal(sig);
}

void reporterMain(CrashDumpHandler::State* st) {
    // Only the crash signals reach this thread; console and termination signals go elsewhere.
    sigset_t set;
    sigfillset(&set);
    for (int sig : kSignals) sigdelset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    st->reporterTid.store(currentTid());
    st->reporterReady.store(1, std::memory_order_release);
    futexWake(st->reporterReady); // the constructor waits for the thread to be ready
    for (;;) {
        uint32_t r = st->request.load(std::memory_order_acquire);
        if (r == kQuit) return;
        if (r == kReport && st->reported.load() == 0) {
            st->dumpWritten(st->folder.c_str(), st->id.c_str(), st->context, st->crash, st->succeeded);
            st->reported.store(1, std::memory_order_release);
            futexWake(st->reported);
            continue;
        }
        futexWait(st->request, r, nullptr);
    }
}

void installAltStack(CrashDumpHandler::State* st) {
    long page = sysconf(_SC_PAGESIZE);
    size_t guard = page > 0 ? static_cast<size_t>(page) : 4096;
    size_t mapped = kAltStackSize + guard;
    void* mem = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (mem == MAP_FAILED) return;
    mprotect(mem, guard, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(mem) + guard;
    ss.ss_size = kAltStackSize;
    ss.ss_flags = 0;
    if (sigaltstack(&ss, &st->previousAltStack) != 0) {
        munmap(mem, mapped);
        return;
    }
    st->altStack = mem;
    st->altStackMapped = mapped;
    st->altStackThread = currentTid();
    st->altStackInstalled = true;
}

void releaseAltStack(CrashDumpHandler::State* st) {
    if (!st->altStackInstalled) return;
    // Another thread's alternate stack cannot be taken back from here: that mapping stays.
    if (st->altStackThread != currentTid()) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char*>(st->altStack) + (st->altStackMapped - kAltStackSize)) {
        stack_t restore = st->previousAltStack;
        if (restore.ss_flags & SS_ONSTACK) restore.ss_flags &= ~SS_ONSTACK;
        if (sigaltstack(&restore, nullptr) != 0) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
    }
    munmap(st->altStack, st->altStackMapped);
    st->altStack = nullptr;
}

} // namespace

CrashDumpHandler::CrashDumpHandler(std::wstring dumpFolder, FilterCallback filter, DumpWrittenCallback dumpWritten,
                                   void* context, Options options)
    : state_(new State) {
    State* st = state_;
    st->folder = std::move(dumpFolder);
    st->filter = filter;
    st->dumpWritten = dumpWritten;
    st->context = context;
    st->options = options;
    st->ownerPid = getpid();

    GUID g{};
    UuidCreate(&g);
    st->id = guidText(g);
    DWORD error = 0;
    auto linuxFolder = platform::toLinuxPath(st->folder, &error);
    if (!linuxFolder) {
        st->error = error ? error : ERROR_PATH_NOT_FOUND;
        return;
    }
    st->dumpPath = *linuxFolder + "/" + platform::wideToUtf8(st->id) + ".dmp";
    prepareSystem(st->system);

    void* scratch = mmap(nullptr, sizeof(detail::Scratch), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (scratch == MAP_FAILED) {
        st->error = ERROR_NOT_ENOUGH_MEMORY;
        return;
    }
    st->scratch = static_cast<detail::Scratch*>(scratch);

    if (dumpWritten) {
        st->reporter = std::thread(reporterMain, st);
        while (st->reporterReady.load(std::memory_order_acquire) == 0) futexWait(st->reporterReady, 0, nullptr);
    }

    std::lock_guard<std::mutex> lock(g_installMutex);
    installAltStack(st);
    st->previous = g_active.load();
    if (!st->previous) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = crashSignalHandler;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &sa, &g_previousActions[i]);
    }
    g_active.store(st, std::memory_order_release);
    st->armed = true;
}

CrashDumpHandler::~CrashDumpHandler() {
    State* st = state_;
    if (st->armed) {
        std::lock_guard<std::mutex> lock(g_installMutex);
        // Taken out of the chain wherever it is; the newest remaining one stays in effect.
        State* active = g_active.load();
        if (active == st) {
            g_active.store(st->previous, std::memory_order_release);
        } else {
            for (State* s = active; s; s = s->previous)
                if (s->previous == st) {
                    s->previous = st->previous;
                    break;
                }
        }
        if (!g_active.load())
            for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_previousActions[i], nullptr);
        releaseAltStack(st);
    }
    if (st->reporter.joinable()) {
        st->request.store(kQuit, std::memory_order_release);
        futexWake(st->request);
        st->reporter.join();
    }
    if (st->scratch) munmap(st->scratch, sizeof(detail::Scratch));
    delete st;
}

bool CrashDumpHandler::armed() const { return state_->armed; }
DWORD CrashDumpHandler::error() const { return state_->error; }
const std::wstring& CrashDumpHandler::dumpFolder() const { return state_->folder; }
const std::wstring& CrashDumpHandler::nextDumpId() const { return state_->id; }

bool createDumpFolder(std::wstring_view folder, DWORD* error) {
    DWORD e = 0;
    auto linuxFolder = platform::toLinuxPath(folder, &e);
    if (!linuxFolder) {
        if (error) *error = e ? e : ERROR_PATH_NOT_FOUND;
        return false;
    }
    const std::string& path = *linuxFolder;
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos < path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        bool leaf = pos == path.size();
        if (::mkdir(part.c_str(), leaf ? 0700 : 0755) == 0) continue;
        int err = errno;
        struct stat st{};
        if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (error) *error = err == EEXIST ? ERROR_ALREADY_EXISTS : platform::win32FromErrnoForPath(err, part);
        return false;
    }
    return true;
}

} // namespace crashdump
