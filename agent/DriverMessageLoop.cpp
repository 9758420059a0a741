/*
 * Keeps one connection to the monitor driver's filter port alive. loopThread retries agentLoop,
 * which connects, claims the notification slot with one message, then receives with overlapped
 * FilterGetMessage into a growable buffer. Each completed receive passes through
 * handlePortMessage, which strips the port header, and then dispatch, which checks type and size
 * before handing process notifications to the handler. lastFailure_ holds the last failure text so
 * repeats are logged once; each successful claim clears it. All of this runs on the single thread
 * that calls loopThread.
 */
#include "agent/DriverMessageLoop.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "protocol/MonitorProtocol.h"
#include "port/errors/ScopeGuard.h"
#include "port/errors/Win32Error.h"
#include "port/logging/Log.h"
#include "port/system/MinifilterPort.h"

namespace tavrin {

namespace {

constexpr const char* kLogFile = "Agent";
// The HRESULT form of ERROR_IO_PENDING, returned when the overlapped receive has not completed
// yet.
constexpr HRESULT kIoPending = static_cast<HRESULT>(0x800703E5);
// STATUS_PENDING, the value OVERLAPPED::Internal holds while the request is still in flight.
constexpr ULONG_PTR kStatusPending = 0x103;
// The receive buffer grows by this much when a message did not fit.
constexpr size_t kBufferGrowth = 520;
constexpr size_t kHeaderSize = sizeof(MonitorMessageHeader);
// Bytes of a ProcessNotification before its path; only these plus the path length are copied.
constexpr size_t kProcessNotificationFixedPart = offsetof(ProcessNotification, imagePath);

// A created or blocked process notification whose path lies inside what arrived: an even length
// of at most 518 bytes. The copy's path is followed by zeros.
bool readProcessNotification(const uint8_t* message, size_t size, ProcessNotification& notification) {
    // Example: with size equal to the fixed part plus 10, a path length of 10 passes, 12 fails as
    // too long, and 7 fails as odd.
    if (size < kProcessNotificationFixedPart) return false;
    uint32_t pathBytes;
    // Copied rather than read through a cast, since the message bytes carry no alignment
    // guarantee.
    std::memcpy(&pathBytes, message + offsetof(ProcessNotification, imagePathLength), sizeof pathBytes);
    if (pathBytes % 2 != 0 || pathBytes > kMaxNotificationImagePathBytes ||
        pathBytes > size - kProcessNotificationFixedPart)
        return false;
    // Zeroing first leaves everything after the copied path as terminating zeros.
    std::memset(&notification, 0, sizeof notification);
    std::memcpy(&notification, message, kProcessNotificationFixedPart + pathBytes);
    return true;
}

void logMalformed(uint32_t type, size_t size) {
    LOG_AT(LogLevel::Warn, kLogFile, L"Malformed message 0x%08x (%d bytes) dropped.", type, static_cast<int>(size));
}

} // namespace

DriverMessageLoop::DriverMessageLoop(const win32::Win32Event& stopEvent, ProcessNotificationHandler& handler)
    : DriverMessageLoop(stopEvent, handler, Options{}) {}

DriverMessageLoop::DriverMessageLoop(const win32::Win32Event& stopEvent, ProcessNotificationHandler& handler,
                                     Options options)
    : stopEvent_(stopEvent), handler_(handler), options_(options) {}

bool DriverMessageLoop::isNewFailure(const std::string& failure) {
    if (failure == lastFailure_) return false;
    lastFailure_ = failure;
    return true;
}

void DriverMessageLoop::loopThread() {
    while (!stopEvent_.isSet()) {
        DWORD pause = options_.retryPauseMs;
        try {
            agentLoop();
        } catch (const win32::Win32Error& e) {
            const int code = e.code().value();
            // Recorded but not logged here, so that a later failure of a different kind still
            // counts as new.
            isNewFailure("connect " + std::to_string(code));
            // A missing driver is told on every attempt: the record is the only sign, one per pause,
            // that the agent still looks for it.
            if (code == ERROR_FILE_NOT_FOUND) {
                LOG_AT(LogLevel::Warn, kLogFile, L"Driver not listening to messages. Restarting agent loop in 5 seconds.");
                pause = options_.driverMissingPauseMs;
            }
        } catch (const std::exception& e) {
            if (isNewFailure(std::string("exception ") + e.what()))
                LOG_AT(LogLevel::Error, kLogFile, L"Exception thrown in tavrin::Agent::loopThread, restarting flow: %S",
                       e.what());
        }
        // Every pause ends at once when the agent stops.
        WaitForSingleObject(stopEvent_.handle(), pause);
    }
}

void DriverMessageLoop::agentLoop() {
    // Every connection starts again at the default size; growth from an earlier connection is not
    // kept.
    std::vector<uint8_t> buffer(kMonitorReceiveBufferSize);
    win32::Win32Event received(true);
    // Counted before connecting, so failed attempts count too.
    attempts_.fetch_add(1);
    // Not the throwing connection: its exception record would repeat on every attempt while the
    // driver is missing; the loop logs a failure once.
    MinifilterPort port(false);
    if (FAILED(port.hresult())) throw win32::Win32Error(MinifilterPort::errorCode(port.hresult()), L"Win32 Error");
    LOG_AT(LogLevel::Info, kLogFile, L"agentLoop connected to monitor");
    ScopeGuard disconnected(ScopeGuard::When::Always, L"agentLoop",
                            [] { LOG_AT(LogLevel::Info, kLogFile, L"agentLoop disconnected from monitor"); });

    uint32_t claim = MsgSetAsNotificationsClientPort;
    DWORD returned = 0;
    // A failed claim ends this attempt after recording it, and loopThread retries after
    // retryPauseMs.
    const HRESULT claimed = FilterSendMessage(port.handle(), &claim, sizeof claim, nullptr, 0, &returned);
    if (FAILED(claimed)) {
        isNewFailure("claim " + std::to_string(claimed));
        return;
    }
    // After a successful claim, the next failure of any kind is logged again.
    lastFailure_.clear();
    if (onClaimed_) onClaimed_();

    for (;;) {
        // A fresh OVERLAPPED for each receive, signalling the event that was reset just before.
        OVERLAPPED overlapped{};
        received.reset();
        overlapped.hEvent = received.handle();
        const HRESULT hr = FilterGetMessage(port.handle(), reinterpret_cast<PFILTER_MESSAGE_HEADER>(buffer.data()),
                                            static_cast<DWORD>(buffer.size()), &overlapped);
        // An immediate completion is still collected through GetOverlappedResult, like a pending
        // one.
        if (SUCCEEDED(hr)) {
            handlePortMessage(port.handle(), buffer, overlapped);
            continue;
        }
        // Any result other than pending ends this connection; loopThread reconnects after the
        // normal pause.
        if (hr != kIoPending) {
            if (isNewFailure("receive " + std::to_string(hr)))
                LOG_AT(LogLevel::Error, kLogFile, L"Getting port message failed unexpectedly with error 0x%08x",
                       static_cast<uint32_t>(hr));
            return;
        }
        const HANDLE events[2] = {received.handle(), stopEvent_.handle()};
        const DWORD woken = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (woken == WAIT_OBJECT_0) {
            handlePortMessage(port.handle(), buffer, overlapped);
            continue;
        }
        if (woken == WAIT_OBJECT_0 + 1) {
            // If the cancelled receive has not finished, the blocking GetOverlappedResult waits
            // for it, so the driver never writes into the buffer or the OVERLAPPED after they go
            // out of scope.
            CancelIo(port.handle());
            // The request completes on another thread, which writes the status atomically.
            if (std::atomic_ref<ULONG_PTR>(overlapped.Internal).load() == kStatusPending) {
                DWORD bytes = 0;
                GetOverlappedResult(port.handle(), &overlapped, &bytes, TRUE);
            }
            return;
        }
        // Neither event fired, so the wait itself failed; the process ends with that error code.
        const DWORD error = GetLastError();
        LOG_AT(LogLevel::Error, kLogFile, L"Wait failed unexpectedly with error 0x%08x", error);
        TerminateProcess(GetCurrentProcess(), error);
    }
}

void DriverMessageLoop::handlePortMessage(HANDLE port, std::vector<uint8_t>& buffer, OVERLAPPED& overlapped) {
    DWORD bytes = 0;
    // Non-blocking: by now the event has fired or the call completed at once.
    if (!GetOverlappedResult(port, &overlapped, &bytes, FALSE)) {
        const DWORD error = GetLastError();
        // The message did not fit: it is lost, and the next receive uses a buffer 520 bytes
        // larger.
        if (error == ERROR_BUFFER_OVERFLOW) {
            buffer.resize(buffer.size() + kBufferGrowth);
            return;
        }
        LOG_AT(LogLevel::Warn, kLogFile, L"Getting port message failed unexpectedly with error 0x%08x", error);
        return;
    }
    // A message needs the port header plus a 32-bit type; a count beyond the buffer is rejected
    // without a log.
    if (bytes < kHeaderSize + sizeof(uint32_t) || bytes > buffer.size()) return;
    dispatch(buffer.data() + kHeaderSize, bytes - kHeaderSize);
}

void DriverMessageLoop::dispatch(const uint8_t* message, size_t size) {
    uint32_t type;
    // The type is copied out because the message offset after the header has no alignment
    // guarantee.
    std::memcpy(&type, message, sizeof type);
    ProcessNotification notification;
    switch (type) {
    case NotifyProcessBlocked:
        LOG_AT(LogLevel::Trace, kLogFile, L"Got veto message");
        // A bad path length drops the message with a warning; the handler is never called.
        if (!readProcessNotification(message, size, notification)) return logMalformed(type, size);
        // Handler exceptions are logged and swallowed, so one bad notification does not end the
        // connection.
        try {
            handler_.handleProcessVeto(notification);
        } catch (const std::exception& e) {
            LOG_AT(LogLevel::Error, kLogFile, L"Exception thrown while handling process veto: %S", e.what());
        } catch (...) {
            LOG_AT(LogLevel::Error, kLogFile, L"Unknown exception while handling process veto");
        }
        return;
    case NotifyProcessCreated:
        LOG_AT(LogLevel::Trace, kLogFile, L"Got process creation message");
        if (!readProcessNotification(message, size, notification)) return logMalformed(type, size);
        try {
            handler_.handleProcessCreation(notification);
        } catch (const std::exception& e) {
            LOG_AT(LogLevel::Error, kLogFile, L"Exception thrown while handling process creation: %S", e.what());
        } catch (...) {
            LOG_AT(LogLevel::Error, kLogFile, L"Unknown exception while handling process creation");
        }
        return;
    case NotifyProcessExited:
        LOG_AT(LogLevel::Trace, kLogFile, L"Got process termination message");
        // Exit notifications are only checked for size; nothing is passed to the handler.
        if (size < sizeof(ProcessExitNotification)) return logMalformed(type, size);
        return;
    default:
        LOG_AT(LogLevel::Warn, kLogFile, L"Unknown message 0x%08x received.", type);
    }
}

} // namespace tavrin
