// SetConsoleCtrlHandler over signals. The signal handler only writes the signal number into a
// pipe; a dispatcher thread reads it and runs the registered handlers, newest first, as the
// console's control thread does on Windows.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "win/console.h"
#include "win/errors.h"

namespace platform {

namespace {

struct ConsoleState {
    std::mutex lock;
    std::vector<PHANDLER_ROUTINE> handlers; // in the order added
    bool ignoreCtrlC = false;
    bool installed = false;
    int pipe[2] = {-1, -1};
};

ConsoleState& state() {
    static ConsoleState* s = new ConsoleState(); // never destroyed: the dispatcher outlives main
    return *s;
}

struct Mapping {
    int signal;
    DWORD event;
};
constexpr Mapping kMappings[] = {
    {SIGINT, CTRL_C_EVENT},
    {SIGQUIT, CTRL_BREAK_EVENT},
    {SIGHUP, CTRL_CLOSE_EVENT},
    {SIGTERM, CTRL_SHUTDOWN_EVENT},
};

int g_writeEnd = -1;

void onSignal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    if (g_writeEnd >= 0) (void)!::write(g_writeEnd, &b, 1);
    errno = saved;
}

// Ends the process by the signal with its default action, as the default handler does.
[[noreturn]] void endBySignal(int sig) {
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), sig);
    for (;;) pause();
}

// Runs the handlers for one event, newest first; true when one of them handled it.
bool runHandlers(DWORD event) {
    std::vector<PHANDLER_ROUTINE> handlers;
    {
        std::lock_guard<std::mutex> g(state().lock);
        handlers = state().handlers;
    }
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it)
        if ((*it)(event)) return true;
    return false;
}

void dispatch(int sig, DWORD event) {
    if (event == CTRL_C_EVENT) {
        std::lock_guard<std::mutex> g(state().lock);
        if (state().ignoreCtrlC) return;
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The process ends after the handlers, handled or not; a handler that does not return
        // in the system's time is not waited for.
        auto limit = std::chrono::seconds(event == CTRL_CLOSE_EVENT ? 5 : 20);
        std::thread([sig, limit] {
            std::this_thread::sleep_for(limit);
            endBySignal(sig);
        }).detach();
        runHandlers(event);
        endBySignal(sig);
    }
    if (!runHandlers(event)) endBySignal(sig);
}

void dispatcherThread(int readEnd) {
    // The console signals go to the other threads; the synchronous fault signals stay open, so a
    // fault in a handler (which runs on a thread started from here) reaches the process's crash
    // handling instead of the kernel's default action.
    sigset_t set;
    sigfillset(&set);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) sigdelset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    for (;;) {
        unsigned char b = 0;
        ssize_t n = ::read(readEnd, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (auto& m : kMappings)
            if (m.signal == b) {
                // Each event on a thread of its own, so a handler that blocks does not hold up
                // the next event (a close after a Ctrl-C still ends the process).
                std::thread(dispatch, m.signal, m.event).detach();
            }
    }
}

// Installs the signal actions and the dispatcher once. Called with the state's lock held.
bool install(ConsoleState& s) {
    if (s.installed) return true;
    if (::pipe2(s.pipe, O_CLOEXEC) != 0) return false;
    g_writeEnd = s.pipe[1];
    try {
        std::thread(dispatcherThread, s.pipe[0]).detach();
    } catch (...) {
        return false;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (auto& m : kMappings) sigaction(m.signal, &sa, nullptr);
    s.installed = true;
    return true;
}

} // namespace

} // namespace platform

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    auto& s = platform::state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!platform::install(s)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (!handler) {
        s.ignoreCtrlC = add != FALSE;
        return TRUE;
    }
    if (add) {
        s.handlers.push_back(handler);
        return TRUE;
    }
    for (auto it = s.handlers.rbegin(); it != s.handlers.rend(); ++it)
        if (*it == handler) {
            s.handlers.erase(std::next(it).base());
            return TRUE;
        }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
