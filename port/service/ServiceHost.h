// The service host: runs its services under the service manager's dispatcher, or one of them in
// the console until Ctrl-C, and translates the manager's protocol (registration, status reports
// with check points and wait hints, STOP and SHUTDOWN) into the services' start, onStarted, stop
// and acceptsStop.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "port/service/TavrinService.h"
#include "windows.h"

class ServiceHost {
public:
    // The service-specific exit code reported when start() or stop() throws instead of returning
    // a code: the exception code of C++ exceptions.
    static constexpr DWORD kExceptionExitCode = 0xE06D7363u;

    struct ServiceEntry {
        explicit ServiceEntry(std::unique_ptr<tavrin::TavrinService> service);
        ~ServiceEntry();
        ServiceEntry(const ServiceEntry&) = delete;
        ServiceEntry& operator=(const ServiceEntry&) = delete;

        std::wstring name;
        std::unique_ptr<tavrin::TavrinService> service;
        ServiceHost* host = nullptr;
        SERVICE_STATUS_HANDLE statusHandle = nullptr;
        SERVICE_STATUS status{};
        HANDLE stopEvent = nullptr;  // manual reset, made when the service starts
        HANDLE waitHandle = nullptr; // the registered wait on the stop event, once made

        std::mutex reportLock;   // reports of one entry never interleave
        bool reportedStopped = false; // nothing is reported after SERVICE_STOPPED
        std::mutex stopLock;     // one stop path at a time
        bool stopped = false;    // the stop path ran: a second one returns without reporting
        bool running = false;        // reported running
        bool waitFailed = false;     // the wait on the stop event could not be registered
    };
    // A linked list: the service manager and the thread pool hold pointers to entries.
    using ServiceList = std::list<ServiceEntry>;

    // Takes the entries over and becomes the process's host.
    explicit ServiceHost(ServiceList&& entries);
    ~ServiceHost();
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // The process's host (the newest), or null.
    static ServiceHost* instance();

    // Runs every entry under the service manager's dispatcher; returns once every service
    // reported stopped. False when the dispatcher could not start (not started by the manager).
    bool runServiceDispatcher();
    // Console mode for the entries of that name: start, wait for Ctrl-C, stop. Exceptions of start
    // and stop leave it.
    void runStandalone(const std::wstring& name);
    void serviceMain(const std::wstring& name);
    // The stop path of one entry (also the agent's stop-wait thread's way to stop the service).
    void stopService(ServiceEntry& entry);

    static void serviceMainCallback(DWORD argc, wchar_t** argv);
    static DWORD controlHandler(DWORD control, DWORD eventType, void* eventData, void* context);
    static void stopEventCallback(void* context, BOOLEAN timedOut);
    static BOOL consoleCtrlHandler(DWORD event);

    ServiceList& entries() { return entries_; }

private:
    enum class CheckPoint { Next, Zero };
    void report(ServiceEntry& entry, DWORD state, DWORD accepted, DWORD waitHint, CheckPoint checkPoint);
    void reportStopped(ServiceEntry& entry, DWORD specificCode);

    ServiceList entries_;
    HANDLE consoleStopEvent_ = nullptr;
};
