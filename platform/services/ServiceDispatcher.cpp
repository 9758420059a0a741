// The service side of the service manager: the control dispatcher of a program the manager
// started, the control handler's registration and the status reports.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "services/ControlProtocol.h"
#include "services/ServiceState.h"
#include "win/errors.h"
#include "win/services.h"
#include "host/text.h"
#include "host/errors.h"

namespace platform::services {

namespace {

// The one service a process runs (a program started by the manager runs the service it was
// started for).
struct Dispatcher {
    std::mutex lock;
    bool running = false;
    ProcessRecord record;
    LPHANDLER_FUNCTION_EX handler = nullptr;
    void* context = nullptr;
    bool stopped = false;
    int wake = -1; // eventfd: the service reported SERVICE_STOPPED
    std::vector<std::wstring> args;
    std::vector<wchar_t*> argv;
};

Dispatcher& dispatcher() {
    static auto* d = new Dispatcher(); // never destroyed: service threads may outlive main
    return *d;
}

SERVICE_STATUS_HANDLE statusHandle() { return reinterpret_cast<SERVICE_STATUS_HANDLE>(&dispatcher()); }

std::vector<std::wstring> startArguments(const std::wstring& name) {
    std::ifstream in(stateFolder(name) + "/args", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    std::vector<std::wstring> out;
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        out.push_back(utf8ToWide(all.substr(at, end - at)));
        at = end + 1;
    }
    return out;
}

// Controls that everyone may send; the others need an administrator.
bool openToEveryone(DWORD control) { return control == SERVICE_CONTROL_INTERROGATE || (control >= 128 && control <= 255); }

void serveOne(int listener) {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
        // Out of descriptors or memory the request stays queued: pause instead of spinning.
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) ::usleep(100 * 1000);
        return;
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    bool known = ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0;
    ControlRequest req{};
    pollfd p{conn, POLLIN, 0};
    // Senders write their request as soon as they are connected. Anyone may connect, and
    // connections are served one at a time, so only an administrator's request is waited for
    // long: a silent connection of another user must not hold up the controls behind it.
    int waitMs = known && peer.uid == 0 ? 5000 : 200;
    if (::poll(&p, 1, waitMs) == 1 && ::recv(conn, &req, sizeof req, 0) == sizeof req) {
        ControlReply reply{NO_ERROR};
        Dispatcher& d = dispatcher();
        LPHANDLER_FUNCTION_EX handler;
        void* context;
        {
            std::lock_guard<std::mutex> g(d.lock);
            handler = d.handler;
            context = d.context;
        }
        if (!known || (peer.uid != 0 && !openToEveryone(req.control)))
            reply.result = ERROR_ACCESS_DENIED;
        else if (!handler)
            reply.result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        else
            reply.result = handler(req.control, req.eventType, nullptr, context);
        ::send(conn, &reply, sizeof reply, MSG_NOSIGNAL);
    }
    ::close(conn);
}

} // namespace

} // namespace platform::services

using namespace platform::services;

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
    if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Dispatcher& d = dispatcher();
    {
        std::lock_guard<std::mutex> g(d.lock);
        if (d.running) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
    }
    auto record = recordOfProcess(static_cast<DWORD>(::getpid()));
    if (!record) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    // An own-process service runs the first entry whatever its name; a shared process the entry
    // of its name.
    LPSERVICE_MAIN_FUNCTIONW main = nullptr;
    if (record->type & SERVICE_WIN32_OWN_PROCESS) {
        main = table[0].lpServiceProc;
    } else {
        for (const SERVICE_TABLE_ENTRYW* e = table; e->lpServiceName; ++e)
            if (platform::iequals(e->lpServiceName, record->name)) main = e->lpServiceProc;
    }
    if (!main) {
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return FALSE;
    }
    std::string folder = stateFolder(record->name);
    int listener = listenControl(folder);
    int wake = ::eventfd(0, EFD_CLOEXEC);
    if (listener < 0 || wake < 0) {
        DWORD e = platform::win32FromErrno(errno);
        if (listener >= 0) ::close(listener);
        if (wake >= 0) ::close(wake);
        SetLastError(e);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> g(d.lock);
        d.running = true;
        d.record = *record;
        d.stopped = false;
        d.wake = wake;
        d.args = {record->name};
        for (auto& a : startArguments(record->name)) d.args.push_back(a);
        d.argv.clear();
        for (auto& a : d.args) d.argv.push_back(a.data());
        d.argv.push_back(nullptr);
    }
    // Tell the manager that the dispatcher is connected.
    if (record->readyFd >= 0) {
        char b = 'r';
        (void)!::write(record->readyFd, &b, 1);
        ::close(record->readyFd);
    }
    DWORD argc = static_cast<DWORD>(d.args.size());
    wchar_t** argv = d.argv.data();
    std::thread([main, argc, argv] { main(argc, argv); }).detach();

    for (;;) {
        pollfd p[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (p[0].revents & POLLIN) serveOne(listener);
        std::lock_guard<std::mutex> g(d.lock);
        if (d.stopped) break;
    }
    ::close(listener);
    ::unlink(controlSocketPath(folder).c_str());
    std::lock_guard<std::mutex> g(d.lock);
    d.running = false;
    ::close(d.wake);
    d.wake = -1;
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(const wchar_t* serviceName, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
    if (!serviceName || !handler) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DWORD error = 0;
    if (!readConfig(serviceName, &error)) {
        SetLastError(error);
        return nullptr;
    }
    Dispatcher& d = dispatcher();
    std::lock_guard<std::mutex> g(d.lock);
    if (!d.running || !platform::iequals(serviceName, d.record.name)) {
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return nullptr;
    }
    d.handler = handler;
    d.context = context;
    return statusHandle();
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS status) {
    Dispatcher& d = dispatcher();
    if (statusHandle != platform::services::statusHandle()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!status || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(d.lock);
    Status s;
    s.status = *status;
    s.pid = d.record.pid;
    s.startTime = d.record.startTime;
    if (!writeStatus(d.record.name, s, true)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (status->dwCurrentState == SERVICE_STOPPED && d.running && d.wake >= 0) {
        d.stopped = true;
        uint64_t one = 1;
        (void)!::write(d.wake, &one, sizeof one);
    }
    return TRUE;
}
