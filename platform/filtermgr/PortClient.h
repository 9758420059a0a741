// The client end of a communication port (the user side of the filter manager): one connection
// to a server port. One thread at a time reads the server's frames (holds the turn) and completes
// the requests they answer: a thread that waits on the event of a receive it started reads for
// itself while it waits (see WaitSource), so the message wakes that thread alone; the reader
// thread reads while requests are pending that no such waiter reads for (sends, receives with a
// callback, waiters that cannot read, the close). The Win32 calls (FilterConnectCommunicationPort
// and the rest) wrap it in a handle; tests of the kernel side use it directly.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "shared/PortWire.h"

#include "objects/KernelObject.h"
#include "win/basetypes.h"

namespace platform::ports {

// A receive's end: its status (STATUS_SUCCESS; STATUS_CANCELLED when cancelled or when the
// client closed; STATUS_PORT_DISCONNECTED when the server ended the connection;
// NTSTATUS_FROM_WIN32(ERROR_BUFFER_OVERFLOW) when the message did not fit, which consumes it)
// and the bytes written into the buffer (16-byte message header and the message).
using GetCompletion = std::function<void(NTSTATUS status, size_t bytes)>;

class PortClient : public platform::WaitSource {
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

    // Starts a receive into buffer; `done` runs once, on the thread that reads the frame that ends
    // it (the reader thread, or a waiter that reads). The buffer must stay valid until then. False
    // (and `done` never runs) when the connection is gone. waiterReads: a thread will wait on what
    // `done` signals through an object whose waitSource() is this client, and reads for it; the
    // reader thread does not start reading for such a receive.
    bool get(void* buffer, size_t size, GetCompletion done, bool waiterReads = false);

    // Reads what is ready now, when no other thread holds the turn (a caller asking whether a
    // receive has completed, without waiting).
    void readReady();

    // WaitSource
    bool wanted() override;
    int descriptor() const override { return fd_; }
    bool tryTakeTurn() override;
    void readReadyAndRelease(bool readable) override;
    const uint32_t* turnWord() override { return &turnWord_; }
    void turnWaiter(int delta) override;
    void readerHelp(int delta) override;
    bool awaitOthersFrame() override;
    uint32_t framesHandled() override { return handled_.load(); }

    // Asks to cancel the receives started by the calling thread. Each still completes through its
    // `done`: cancelled, or with the message that took it first.
    void cancelThreadRequests();

    // Ends the connection: the server runs its disconnect callback before this returns (within a
    // few seconds); pending receives complete cancelled. Later calls fail as disconnected.
    void close();

private:
    explicit PortClient(int fd) : fd_(fd) {}
    void readLoop();
    enum class ReadResult { Frame, Nothing, End };
    // Reads and handles one frame (the caller holds the turn). Ready: the socket polled readable
    // (or has ended); IfReady: only if it is readable now; Wait: waits for one.
    enum class ReadMode { Ready, IfReady, Wait };
    ReadResult readOne(ReadMode mode);
    // Counts a frame in hand (+1 before its read, -1 once handled) and wakes awaitOthersFrame.
    void frameInHand(int delta);
    // Handles a frame; false when it is not one a server sends.
    bool handleFrame(Frame& frame);
    // The connection ended: every pending request completes.
    void endConnection();
    void releaseTurn();
    bool readerNeededLocked() const { return !sends_.empty() || plainGets_ > 0 || help_ > 0 || closing_; }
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
        bool waiterReads = false;
        bool cancelRequested = false;
    };

    int fd_;
    ReceiveRing* ring_ = nullptr; // the page the receives are posted on (shared/PortWire.h), if any
    std::thread reader_;
    std::mutex writeMutex_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable readerCv_; // the reader thread waits for the turn and work
    bool turnHeld_ = false;
    std::thread::id turnOwner_;
    int plainGets_ = 0;      // receives the reader thread reads for
    int waiterGets_ = 0;     // receives their waiters read for
    int help_ = 0;           // waiters that asked the reader thread to read
    uint32_t turnWord_ = 0;  // see WaitSource::turnWord (atomic accesses)
    std::atomic<int> turnWaiters_{0};
    // Frames taken off the socket and not yet handled, counted from before the read (a futex
    // word, atomic accesses): a waiter that finds the turn taken waits for them (awaitOthersFrame).
    uint32_t inHand_ = 0;
    std::atomic<int> inHandWaiters_{0};
    std::atomic<uint32_t> handled_{0}; // frames handled so far (see WaitSource::framesHandled)
    bool ended_ = false;     // the end of the connection was read
    bool closing_ = false;   // close() was called
    bool closed_ = false;    // close() finished
    uint64_t nextId_ = 0;
    std::unordered_map<uint64_t, PendingSend*> sends_;
    std::map<uint64_t, PendingGet> gets_;
};

} // namespace platform::ports
