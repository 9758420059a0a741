// The agent's end of the driver's port: connects to "\TavrinMonitorPort", claims the
// notification-client slot and hands every process notification to the handler, reconnecting
// after every failure until the stop event is set.
//
//   win32::Win32Event stop(true);
//   DriverMessageLoop loop(stop, handler);
//   std::thread mainLoop([&] { loop.loopThread(); });
//   ...
//   stop.set();          // a pending receive is cancelled, a pause cut short
//   mainLoop.join();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/ProcessEvents.h"
#include "port/sync/Win32Event.h"
#include "windows.h"

namespace tavrin {

class DriverMessageLoop {
public:
    struct Options {
        // The pause after an attempt that found no driver (no port).
        DWORD driverMissingPauseMs = 5000;
        // The pause after any other failed or ended attempt.
        DWORD retryPauseMs = 1000;
    };

    // The stop event (manual reset) and the handler must outlive the loop.
    DriverMessageLoop(const win32::Win32Event& stopEvent, ProcessNotificationHandler& handler);
    DriverMessageLoop(const win32::Win32Event& stopEvent, ProcessNotificationHandler& handler, Options options);
    DriverMessageLoop(const DriverMessageLoop&) = delete;
    DriverMessageLoop& operator=(const DriverMessageLoop&) = delete;

    // The main loop: runs agentLoop until the stop event is set, pausing between attempts on the
    // stop event. A missing driver is logged on every attempt; any other failure that repeats the
    // one before it is not logged again.
    void loopThread();
    // One connection to the port: claim the slot, then receive and dispatch until the stop event
    // is set or a receive fails. A failed connection throws win32::Win32Error (2: no driver).
    void agentLoop();
    // Completes one receive and dispatches its message. The buffer grows by 520 bytes when it was
    // too small for the message (which is then lost).
    void handlePortMessage(HANDLE port, std::vector<uint8_t>& buffer, OVERLAPPED& overlapped);

    // Connection attempts made so far.
    uint64_t attempts() const { return attempts_.load(); }
    // Called on the main-loop thread each time a connection has claimed the notification slot,
    // before the first receive; set it before the loop runs.
    void setOnClaimed(std::function<void()> onClaimed) { onClaimed_ = std::move(onClaimed); }

private:
    // True when this failure differs from the last one (which it then becomes).
    bool isNewFailure(const std::string& failure);
    void dispatch(const uint8_t* message, size_t size);

    const win32::Win32Event& stopEvent_;
    ProcessNotificationHandler& handler_;
    Options options_;
    std::string lastFailure_;
    std::atomic<uint64_t> attempts_{0};
    std::function<void()> onClaimed_;
};

} // namespace tavrin
