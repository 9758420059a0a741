// Test helper: arms a crash-dump handler and crashes in the way its first argument names.
//   crashdump_crasher <mode> <dump folder (Linux path)> <side folder> [report timeout ms]
// Modes "thread" and "console" crash on a thread of their own and in a console control handler.
// Side files for the test: tid.txt (crashing thread), marker.txt (text that lives on the heap),
// handle-probe.txt (kept open), callback.txt (written by the dump-written callback:
// "<id> <succeeded> <callback thread> <crashing thread> <signal>"), sleeper.txt (a thread that is
// blocked in the kernel when the crash happens).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "crashdump/CrashDumpHandler.h"
#include "win/console.h"
#include "host/machine.h"

// A pure virtual call: the base constructor calls f while the object is still a Base. The classes
// have external linkage so that the compiler cannot resolve the call to the only override.
struct CrasherBase {
    CrasherBase();
    virtual ~CrasherBase() = default;
    virtual void f() = 0;
};
__attribute__((noinline)) void crasherCallF(CrasherBase* b) {
    asm volatile("" : "+r"(b));
    b->f();
}
CrasherBase::CrasherBase() { crasherCallF(this); }
struct CrasherDerived : CrasherBase {
    void f() override { std::puts("f"); }
};

namespace {

std::string g_mode;
std::string g_side;
std::mutex g_lock; // held by the crashing thread in "hang-callback"

void nullStore();

int tid() { return static_cast<int>(syscall(SYS_gettid)); }

void writeSide(const std::string& name, const std::string& text) {
    std::ofstream(g_side + "/" + name) << text;
}

bool filter(void*, const crashdump::CrashInfo&) { return g_mode != "filter-declines"; }

void dumpWritten(const wchar_t*, const wchar_t* id, void*, const crashdump::CrashInfo& crash, bool succeeded) {
    std::string narrow;
    for (const wchar_t* p = id; *p; ++p) narrow += static_cast<char>(*p);
    writeSide("callback.txt", narrow + " " + (succeeded ? "1" : "0") + " " + std::to_string(tid()) + " " +
                                  std::to_string(crash.threadId) + " " + std::to_string(crash.signal));
    if (g_mode == "hang-callback") std::lock_guard<std::mutex> wait(g_lock); // never obtained
    if (g_mode == "callback-crashes") nullStore();
}

__attribute__((noinline, no_sanitize("undefined", "address"))) void nullStore() {
    volatile int* volatile p = nullptr;
    *p = 1;
}

// Both operands unknown to the compiler, so that a real division instruction runs.
__attribute__((noinline, no_sanitize("undefined"))) int divideByZero() {
    volatile int a = 7, b = 0;
    return a / b;
}

__attribute__((noinline)) void busError() {
    std::string path = g_side + "/bus.bin";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) std::exit(3);
    auto* map = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    if (map == MAP_FAILED || ::ftruncate(fd, 0) != 0) std::exit(3);
    (void)map[0];
}

// Crashes the calling thread; a pointer to read-only data stays on its stack meanwhile, so the
// dump's referenced memory must hold that data.
__attribute__((noinline)) void crash(const std::string& mode) {
    const char* volatile referenced = "rodata-marker-7f3a9c";
    writeSide("tid.txt", std::to_string(tid()));
    if (mode == "null" || mode == "filter-declines" || mode == "unwritable" || mode == "callback-crashes") {
        nullStore();
    } else if (mode == "hang-callback") {
        g_lock.lock();
        nullStore();
    } else if (mode == "abort") {
        std::abort();
    } else if (mode == "purecall") {
        CrasherDerived d;
    } else if (mode == "uncaught") {
        throw std::runtime_error("nobody catches this");
    } else if (mode == "trap") {
        __builtin_trap();
    } else if (mode == "divzero") {
        std::printf("%d\n", divideByZero());
    } else if (mode == "breakpoint") {
        asm volatile("int3");
    } else if (mode == "sigbus") {
        busError();
    } else if (mode == "sigsys") {
        raise(SIGSYS);
    }
    (void)referenced;
}

// Starts a thread that blocks reading a pipe nobody writes, and waits until the kernel reports it
// sleeping.
void startSleeper() {
    static int fds[2];
    if (::pipe(fds) != 0) std::exit(3);
    static std::atomic<int> sleeper{0};
    std::thread([] {
        sleeper = tid();
        char c;
        while (::read(fds[0], &c, 1) != 0) {
        }
    }).detach();
    while (sleeper == 0) std::this_thread::yield();
    std::string stat = "/proc/self/task/" + std::to_string(sleeper) + "/stat";
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        std::getline(std::ifstream(stat), text);
        auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writeSide("sleeper.txt", std::to_string(sleeper));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    g_mode = argv[1];
    std::string folder = argv[2];
    g_side = argv[3];
    struct rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore); // no core files from the deliberate crashes

    crashdump::Options options;
    if (argc > 4) options.reportTimeoutMs = static_cast<uint32_t>(std::stoul(argv[4]));
    std::wstring windowsFolder = platform::toWindowsPath(folder);
    DWORD error = 0;
    if (!crashdump::createDumpFolder(windowsFolder, &error)) return 4;
    crashdump::CrashDumpHandler handler(windowsFolder, filter, dumpWritten, nullptr, options);
    if (!handler.armed()) return 5;

    auto* marker = new std::string("heap-marker-" + std::to_string(getpid()) + "-b51e");
    writeSide("marker.txt", *marker);
    int probe = ::open((g_side + "/handle-probe.txt").c_str(), O_WRONLY | O_CREAT, 0600);
    (void)probe;
    if (g_mode == "unwritable") ::rmdir(folder.c_str());
    startSleeper();

    if (g_mode == "thread") {
        std::thread([] { crash("null"); }).join();
    } else if (g_mode == "console") {
        // The fault happens in a console control handler, on the console's own thread.
        SetConsoleCtrlHandler([](DWORD) -> BOOL { crash("null"); return TRUE; }, TRUE);
        raise(SIGQUIT);
        for (;;) pause();
    } else {
        crash(g_mode);
    }
    return 0;
}
