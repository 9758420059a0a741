// The client end of a communication port (the user side of the filter manager): one connection
// to a server port, with a reader thread that completes requests and receives as the server's
// frames arrive. The Win32 calls (FilterConnectCommunicationPort and the rest) wrap it in a
// handle; tests of the kernel side use it directly.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "win/basetypes.h"

namespace platform::ports {

// A receive's end: its status (STATUS_SUCCESS; STATUS_CANCELLED when cancelled or when the
// client closed; STATUS_PORT_DISCONNECTED when the server ended the connection;
// NTSTATUS_FROM_WIN32(ERROR_BUFFER_OVERFLOW) when the message did not fit, which consumes it)
// and the bytes written into the buffer (16-byte message header and the message).
using GetCompletion = std::function<void(NTSTATUS status, size_t bytes)>;

class PortClient {
public:
    ~PortClient();
    PortClient(const PortClient&) = delete;
    PortClient& operator=(const PortClient&) = delete;

    // Connects to the port of that name with an optional connection context. The HRESULT is
    // FilterConnectCommunicationPort's: 0x80070002 when nobody serves the name, E_ACCESSDENIED
    // when the server does not run as an administrator or as this account, or when it refuses
    // this account; other refusals give the Win32 code of the server's status in facility 7.
    static HRESULT connect(std::u16string_view name, const void* context, size_t contextSize,
                           std::unique_ptr<PortClient>* out);

    // One request, answered by the server's message callback. Returns the callback's status, or
    // STATUS_PORT_DISCONNECTED when the connection is gone; *returned gets the output bytes.
    NTSTATUS send(const void* input, uint32_t inputSize, void* output, uint32_t outputSize, uint32_t* returned);

    // Starts a receive into buffer; `done` runs once, on the reader thread, when it ends. The
    // buffer must stay valid until then. False (and `done` never runs) when the connection is gone.
    bool get(void* buffer, size_t size, GetCompletion done);

    // Asks to cancel the receives started by the calling thread. Each still completes through its
    // `done`: cancelled, or with the message that took it first.
    void cancelThreadRequests();

    // Ends the connection: the server runs its disconnect callback before this returns (within a
    // few seconds); pending receives complete cancelled. Later calls fail as disconnected.
    void close();

private:
    explicit PortClient(int fd) : fd_(fd) {}
    void readLoop();
    bool write(uint32_t kind, uint64_t id, uint32_t flags, uint32_t capacity, const void* payload, size_t length);

    struct PendingSend {
        void* output;
        uint32_t capacity;
        bool done = false;
        NTSTATUS status = 0;
        uint32_t returned = 0;
    };
    struct PendingGet {
        void* buffer;
        size_t size;
        GetCompletion done;
        std::thread::id issuer;
        bool cancelRequested = false;
    };

    int fd_;
    std::thread reader_;
    std::mutex writeMutex_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;     // the reader saw the end of the connection
    bool closing_ = false;   // close() was called
    bool closed_ = false;    // close() finished
    uint64_t nextId_ = 0;
    std::unordered_map<uint64_t, PendingSend*> sends_;
    std::map<uint64_t, PendingGet> gets_;
};

} // namespace platform::ports
