#include "port/service/ServiceHost.h"

#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "port/logging/Log.h"
#include "port/errors/Throw.h"

namespace {

std::atomic<ServiceHost*> g_instance{nullptr};

const wchar_t* kStart = L"start";
const wchar_t* kStop = L"stop";

// Runs start() or stop(); an exception is logged and becomes the fixed exit code.
int runGuardedStep(tavrin::TavrinService& service, const wchar_t* step) {
    try {
        return step == kStart ? service.start() : service.stop();
    } catch (const std::exception& e) {
        LOG_ERROR(L"Service %s: %s threw %S: %S", service.name(), step, tavrin::typeName(typeid(e)), e.what());
    } catch (...) {
        LOG_ERROR(L"Service %s: %s threw an unknown exception", service.name(), step);
    }
    return static_cast<int>(ServiceHost::kExceptionExitCode);
}

} // namespace

ServiceHost::ServiceEntry::ServiceEntry(std::unique_ptr<tavrin::TavrinService> s)
    : name(s ? s->name() : std::wstring()), service(std::move(s)) {}

ServiceHost::ServiceEntry::~ServiceEntry() {
    if (stopEvent) CloseHandle(stopEvent);
}

ServiceHost::ServiceHost(ServiceList&& entries) {
    entries_.splice(entries_.end(), entries);
    for (auto& e : entries_) e.host = this;
    g_instance.store(this);
}

ServiceHost::~ServiceHost() {
    ServiceHost* self = this;
    g_instance.compare_exchange_strong(self, nullptr);
    if (consoleStopEvent_) CloseHandle(consoleStopEvent_);
}

ServiceHost* ServiceHost::instance() { return g_instance.load(); }

void ServiceHost::report(ServiceEntry& e, DWORD state, DWORD accepted, DWORD waitHint, CheckPoint checkPoint) {
    std::lock_guard<std::mutex> lock(e.reportLock);
    if (e.reportedStopped) return;
    e.status.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
    e.status.dwCurrentState = state;
    e.status.dwControlsAccepted = accepted;
    e.status.dwWaitHint = waitHint;
    e.status.dwCheckPoint = checkPoint == CheckPoint::Next ? e.status.dwCheckPoint + 1 : 0;
    if (!e.statusHandle) return; // console mode: nobody to report to
    SetServiceStatus(e.statusHandle, &e.status);
    if (state == SERVICE_STOPPED) e.reportedStopped = true;
}

void ServiceHost::reportStopped(ServiceEntry& e, DWORD specificCode) {
    {
        std::lock_guard<std::mutex> lock(e.reportLock);
        e.status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        e.status.dwServiceSpecificExitCode = specificCode;
    }
    report(e, SERVICE_STOPPED, 0, 0, CheckPoint::Zero);
}

bool ServiceHost::runServiceDispatcher() {
    std::vector<SERVICE_TABLE_ENTRYW> table;
    for (auto& e : entries_) table.push_back({e.name.data(), &ServiceHost::serviceMainCallback});
    table.push_back({nullptr, nullptr});
    return StartServiceCtrlDispatcherW(table.data()) == TRUE;
}

void ServiceHost::serviceMainCallback(DWORD argc, wchar_t** argv) {
    if (argc == 0 || !argv || !argv[0]) return;
    if (ServiceHost* host = instance()) host->serviceMain(argv[0]);
}

void ServiceHost::serviceMain(const std::wstring& name) {
    ServiceEntry* entry = nullptr;
    for (auto& e : entries_)
        if (e.name == name) {
            entry = &e;
            break;
        }
    if (!entry) return;
    entry->statusHandle = RegisterServiceCtrlHandlerExW(name.c_str(), &ServiceHost::controlHandler, entry);
    if (!entry->statusHandle) return;
    entry->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!entry->stopEvent) {
        reportStopped(*entry, GetLastError());
        return;
    }
    report(*entry, SERVICE_START_PENDING, 0, 1000, CheckPoint::Next);
    int rc = runGuardedStep(*entry->service, kStart);
    if (rc != 0) {
        reportStopped(*entry, static_cast<DWORD>(rc));
        return;
    }
    DWORD accepted = entry->service->acceptsStop() ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : SERVICE_ACCEPT_SHUTDOWN;
    report(*entry, SERVICE_RUNNING, accepted, 0, CheckPoint::Zero);
    {
        std::lock_guard<std::mutex> lock(entry->reportLock);
        entry->running = true;
    }
    try {
        entry->service->onStarted();
    } catch (const std::exception& e) {
        LOG_ERROR(L"Service %s: onStarted threw %S: %S", name, tavrin::typeName(typeid(e)), e.what());
    } catch (...) {
        LOG_ERROR(L"Service %s: onStarted threw an unknown exception", name);
    }
    bool registered = false;
    DWORD error = 0;
    {
        // The callback may run before the registration returns (a STOP came meanwhile): it takes
        // this lock to read its handle, so it finds the handle stored.
        std::lock_guard<std::mutex> lock(entry->reportLock);
        HANDLE wait = nullptr;
        registered = RegisterWaitForSingleObject(&wait, entry->stopEvent, &ServiceHost::stopEventCallback, entry,
                                                 INFINITE, WT_EXECUTEONLYONCE);
        if (registered) {
            entry->waitHandle = wait;
        } else {
            error = GetLastError();
            entry->waitFailed = true;
        }
    }
    if (!registered) {
        LOG_ERROR(L"Service %s: cannot wait for its stop event (%u); controls stop it directly", name, error);
        // A STOP that came before waitFailed was set left its stop path to this thread.
        if (WaitForSingleObject(entry->stopEvent, 0) == WAIT_OBJECT_0) stopService(*entry);
    }
}

DWORD ServiceHost::controlHandler(DWORD control, DWORD, void*, void* context) {
    auto* entry = static_cast<ServiceEntry*>(context);
    if (!entry || (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN)) return NO_ERROR;
    {
        std::lock_guard<std::mutex> lock(entry->reportLock);
        if (entry->reportedStopped) return NO_ERROR;
    }
    entry->host->report(*entry, SERVICE_STOP_PENDING, 0, 10000, CheckPoint::Next);
    SetEvent(entry->stopEvent);
    // The stop path runs where the stop event is waited for: the registered wait, or, while the
    // service main has yet to register it, that wait once registered (the event is set). Only when
    // the registration failed does it run on a thread of its own (a second stop path returns at
    // once: see stopService). Read after the event is set: a service main that sets waitFailed
    // later finds the event set and runs the stop path itself.
    bool waitFailed;
    {
        std::lock_guard<std::mutex> lock(entry->reportLock);
        waitFailed = entry->running && entry->waitFailed;
    }
    if (waitFailed) std::thread([entry] { entry->host->stopService(*entry); }).detach();
    return NO_ERROR;
}

void ServiceHost::stopEventCallback(void* context, BOOLEAN) {
    auto* entry = static_cast<ServiceEntry*>(context);
    HANDLE wait = nullptr;
    {
        std::lock_guard<std::mutex> lock(entry->reportLock);
        wait = entry->waitHandle;
    }
    UnregisterWait(wait);
    entry->host->stopService(*entry);
}

void ServiceHost::stopService(ServiceEntry& entry) {
    std::lock_guard<std::mutex> lock(entry.stopLock);
    if (entry.stopped) return; // the other stop path ran it already
    report(entry, SERVICE_STOP_PENDING, 0, 10000, CheckPoint::Next);
    int rc = runGuardedStep(*entry.service, kStop);
    entry.stopped = true;
    if (rc == 0)
        report(entry, SERVICE_STOPPED, 0, 0, CheckPoint::Zero);
    else
        reportStopped(entry, static_cast<DWORD>(rc));
}

void ServiceHost::runStandalone(const std::wstring& name) {
    for (auto& e : entries_) {
        if (e.name != name) continue;
        if (consoleStopEvent_) CloseHandle(consoleStopEvent_);
        consoleStopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!consoleStopEvent_) continue;
        e.service->start(); // its result is not looked at in the console
        e.service->onStarted();
        SetConsoleCtrlHandler(&ServiceHost::consoleCtrlHandler, TRUE);
        WaitForSingleObject(consoleStopEvent_, INFINITE);
        e.service->stop();
    }
}

BOOL ServiceHost::consoleCtrlHandler(DWORD event) {
    if (event == CTRL_C_EVENT)
        if (ServiceHost* host = instance(); host && host->consoleStopEvent_) SetEvent(host->consoleStopEvent_);
    return TRUE;
}
