// The Win32 calls of the filter manager's communication ports: handles over PortClient.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "shared/NtStatusMap.h"
#include "filtermgr/PortClient.h"
#include "objects/KernelObject.h"
#include "objects/SyncObjects.h"
#include "win/errors.h"
#include "win/fltuser.h"
#include "win/handles.h"
#include "host/text.h"

namespace {

// The NTSTATUS values an OVERLAPPED carries here (user-mode code does not see nt/ntstatus.h).
constexpr ULONG kStatusPending = 0x103;
constexpr ULONG kStatusPortDisconnected = 0xC0000037;
constexpr ACCESS_MASK kPortAllAccess = 0x001F0001; // FLT_PORT_ALL_ACCESS

class PortObject : public platform::KernelObject {
public:
    explicit PortObject(std::unique_ptr<platform::ports::PortClient> client) : client_(std::move(client)) {}
    platform::ObjectType type() const override { return platform::ObjectType::Port; }
    void lastHandleClosed() override { client_->close(); }
    platform::ports::PortClient& client() { return *client_; }
    const std::shared_ptr<platform::ports::PortClient>& shared() const { return client_; }

private:
    // Shared with the events of receives in flight (see platform::WaitSource).
    std::shared_ptr<platform::ports::PortClient> client_;
};

std::shared_ptr<PortObject> referencePort(HANDLE h, HRESULT* hr) {
    DWORD error = 0;
    auto port = platform::referenceHandleAs<PortObject>(h, platform::ObjectType::Port, 0, &error);
    if (!port) *hr = HRESULT_FROM_WIN32(error);
    return port;
}

void completeOverlapped(OVERLAPPED* ov, NTSTATUS status, size_t bytes) {
    HANDLE event = ov->hEvent;
    ov->InternalHigh = bytes;
    std::atomic_ref<ULONG_PTR> internal(ov->Internal);
    internal.store(static_cast<ULONG>(status), std::memory_order_release);
    internal.notify_all();
    // The low bit of hEvent asks for no completion-port notice; the event is the rest.
    if (event) SetEvent(reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) & ~uintptr_t{1}));
}

} // namespace

HRESULT FilterConnectCommunicationPort(const wchar_t* portName, DWORD options, LPCVOID context, WORD sizeOfContext,
                                       LPSECURITY_ATTRIBUTES securityAttributes, HANDLE* port) {
    if (!port) return E_INVALIDARG;
    *port = INVALID_HANDLE_VALUE;
    if (!portName || (options & ~FLT_PORT_FLAG_SYNC_HANDLE) || (sizeOfContext && !context)) return E_INVALIDARG;
    std::unique_ptr<platform::ports::PortClient> client;
    HRESULT hr = platform::ports::PortClient::connect(platform::wideToUtf16(portName), context, sizeOfContext, &client);
    if (FAILED(hr)) return hr;
    bool inherit = securityAttributes && securityAttributes->bInheritHandle;
    *port = platform::insertHandle(std::make_shared<PortObject>(std::move(client)), kPortAllAccess, inherit);
    return S_OK;
}

HRESULT FilterSendMessage(HANDLE port, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer, DWORD outBufferSize,
                          LPDWORD bytesReturned) {
    HRESULT hr = S_OK;
    auto p = referencePort(port, &hr);
    if (!p) return hr;
    if ((inBufferSize && !inBuffer) || (outBufferSize && !outBuffer)) return E_INVALIDARG;
    uint32_t returned = 0;
    NTSTATUS status = p->client().send(inBuffer, inBufferSize, outBuffer, outBufferSize, &returned);
    if (bytesReturned) *bytesReturned = returned;
    return platform::hresultFromNtStatus(status);
}

HRESULT FilterGetMessage(HANDLE port, PFILTER_MESSAGE_HEADER messageBuffer, DWORD messageBufferSize,
                         LPOVERLAPPED overlapped) {
    HRESULT hr = S_OK;
    auto p = referencePort(port, &hr);
    if (!p) return hr;
    if (!messageBuffer) return E_INVALIDARG;

    if (overlapped) {
        overlapped->InternalHigh = 0;
        std::atomic_ref<ULONG_PTR>(overlapped->Internal).store(kStatusPending, std::memory_order_release);
        HANDLE event = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(overlapped->hEvent) & ~uintptr_t{1});
        if (event) ResetEvent(event);
        // The thread that waits on the event reads the port for itself while it waits: the message
        // wakes that thread alone. Events of other processes' waiters are served by the port's reader.
        std::shared_ptr<platform::EventObject> waitedOn;
        if (event) {
            DWORD error = 0;
            waitedOn = platform::referenceHandleAs<platform::EventObject>(event, platform::ObjectType::Event, 0, &error);
            if (waitedOn && !waitedOn->attachSource(p->shared())) waitedOn.reset();
        }
        bool started = p->client().get(
            messageBuffer, messageBufferSize,
            [overlapped](NTSTATUS s, size_t n) { completeOverlapped(overlapped, s, n); }, waitedOn != nullptr);
        // Threads already asleep on the event look again, now that there is something to read.
        if (started && waitedOn) waitedOn->poke();
        if (!started) {
            std::atomic_ref<ULONG_PTR>(overlapped->Internal).store(kStatusPortDisconnected);
            return platform::hresultFromNtStatus(static_cast<NTSTATUS>(kStatusPortDisconnected));
        }
        return HRESULT_FROM_WIN32(ERROR_IO_PENDING);
    }

    struct Wait {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        NTSTATUS status = 0;
    };
    auto w = std::make_shared<Wait>();
    bool started = p->client().get(messageBuffer, messageBufferSize, [w](NTSTATUS s, size_t) {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->status = s;
        w->done = true;
        w->cv.notify_all();
    });
    if (!started) return platform::hresultFromNtStatus(static_cast<NTSTATUS>(kStatusPortDisconnected));
    std::unique_lock<std::mutex> lock(w->mutex);
    w->cv.wait(lock, [&] { return w->done; });
    return platform::hresultFromNtStatus(w->status);
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
    if (!overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::atomic_ref<ULONG_PTR> internal(overlapped->Internal);
    ULONG_PTR status = internal.load(std::memory_order_acquire);
    if (status == kStatusPending && !wait) {
        // A receive whose waiter reads for it completes when somebody reads: read what has come.
        DWORD error = 0;
        auto port = platform::referenceHandleAs<PortObject>(file, platform::ObjectType::Port, 0, &error);
        if (port) {
            port->client().readReady();
            status = internal.load(std::memory_order_acquire);
        }
    }
    if (status == kStatusPending) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        // As on Windows, the wait is on the event, which is set after the status is stored; the
        // status word itself serves requests without an event (or an event set by somebody else).
        HANDLE event = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(overlapped->hEvent) & ~uintptr_t{1});
        if (event && WaitForSingleObject(event, INFINITE) == WAIT_FAILED) return FALSE;
        if ((status = internal.load(std::memory_order_acquire)) == kStatusPending) {
            // Nobody may read for this receive while we wait on its status: the port's reader does.
            DWORD error = 0;
            auto port = platform::referenceHandleAs<PortObject>(file, platform::ObjectType::Port, 0, &error);
            if (port) port->client().readerHelp(1);
            while ((status = internal.load(std::memory_order_acquire)) == kStatusPending)
                internal.wait(kStatusPending, std::memory_order_acquire);
            if (port) port->client().readerHelp(-1);
        }
    }
    if (bytesTransferred) *bytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
    DWORD error = platform::win32FromNtStatus(static_cast<NTSTATUS>(static_cast<ULONG>(status)));
    if (static_cast<NTSTATUS>(static_cast<ULONG>(status)) >= 0) return TRUE;
    SetLastError(error);
    return FALSE;
}

BOOL CancelIo(HANDLE file) {
    DWORD error = 0;
    auto obj = platform::referenceHandle(file, platform::ObjectType::Other, 0, &error);
    if (!obj) {
        SetLastError(error);
        return FALSE;
    }
    // Only ports have asynchronous requests here; other handles have nothing to cancel.
    if (obj->type() == platform::ObjectType::Port) static_cast<PortObject&>(*obj).client().cancelThreadRequests();
    return TRUE;
}
