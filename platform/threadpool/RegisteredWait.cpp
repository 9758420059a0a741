// RegisterWaitForSingleObject / UnregisterWait: each registration has a thread of its own that
// waits on the registration's cancel event and its duplicate of the object, and runs the callback.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "objects/KernelObject.h"
#include "win/errors.h"
#include "win/handles.h"
#include "win/threadpool.h"

namespace platform {

namespace {

class WaitRegistration : public KernelObject {
public:
    ObjectType type() const override { return ObjectType::WaitRegistration; }

    HANDLE cancelEvent = nullptr; // index 0 of the wait, so a cancel wins over the object
    HANDLE object = nullptr;      // the registration's own duplicate
    WAITORTIMERCALLBACK callback = nullptr;
    PVOID context = nullptr;
    DWORD milliseconds = INFINITE;
    bool once = false;

    std::mutex lock;
    bool cancelled = false;
    bool callbackRunning = false;

    // Claims the right to run the callback; false once cancelled.
    bool beginCallback() {
        std::lock_guard<std::mutex> g(lock);
        if (cancelled) return false;
        callbackRunning = true;
        return true;
    }
    void endCallback() {
        std::lock_guard<std::mutex> g(lock);
        callbackRunning = false;
    }
    // Cancels; true when a callback is running at this moment.
    bool cancel() {
        std::lock_guard<std::mutex> g(lock);
        cancelled = true;
        return callbackRunning;
    }
};

void waitThread(std::shared_ptr<WaitRegistration> reg) {
    HANDLE handles[2] = {reg->cancelEvent, reg->object};
    for (;;) {
        DWORD r = WaitForMultipleObjects(2, handles, FALSE, reg->milliseconds);
        BOOLEAN timedOut;
        if (r == WAIT_OBJECT_0 + 1 || r == WAIT_ABANDONED_0 + 1)
            timedOut = FALSE;
        else if (r == WAIT_TIMEOUT)
            timedOut = TRUE;
        else
            break; // cancelled, or the wait failed
        if (!reg->beginCallback()) break;
        reg->callback(reg->context, timedOut);
        reg->endCallback();
        if (reg->once) break;
    }
    CloseHandle(reg->object);
    CloseHandle(reg->cancelEvent);
}

} // namespace

} // namespace platform

BOOL RegisterWaitForSingleObject(PHANDLE newWaitObject, HANDLE object, WAITORTIMERCALLBACK callback, PVOID context,
                                 ULONG milliseconds, ULONG flags) {
    if (!newWaitObject || !callback) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto reg = std::make_shared<platform::WaitRegistration>();
    if (!DuplicateHandle(GetCurrentProcess(), object, GetCurrentProcess(), &reg->object, SYNCHRONIZE, FALSE, 0))
        return FALSE; // the handle's own error: invalid handle, or no SYNCHRONIZE access
    reg->cancelEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!reg->cancelEvent) {
        DWORD e = GetLastError();
        CloseHandle(reg->object);
        SetLastError(e);
        return FALSE;
    }
    reg->callback = callback;
    reg->context = context;
    reg->milliseconds = milliseconds;
    reg->once = (flags & WT_EXECUTEONLYONCE) != 0;
    try {
        std::thread(platform::waitThread, reg).detach();
    } catch (...) {
        CloseHandle(reg->object);
        CloseHandle(reg->cancelEvent);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    *newWaitObject = platform::insertHandle(reg, SYNCHRONIZE);
    return TRUE;
}

BOOL UnregisterWait(HANDLE waitHandle) {
    DWORD error = 0;
    auto reg = platform::referenceHandleAs<platform::WaitRegistration>(waitHandle, platform::ObjectType::WaitRegistration,
                                                                       0, &error);
    if (!reg) {
        SetLastError(error);
        return FALSE;
    }
    bool running = reg->cancel();
    SetEvent(reg->cancelEvent);
    platform::closeHandle(waitHandle, platform::ObjectType::WaitRegistration, &error);
    if (running) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    return TRUE;
}
