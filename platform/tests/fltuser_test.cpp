// The filter manager's user-mode calls against a port served by the kernel side.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/testsupport/TestRoot.h"
#include "platform/testsupport/PortTestServer.h"
#include "objects/KernelObject.h"
#include "shared/HandleTable.h"
#include "windows.h"

using testsupport::PortTestServer;
using testsupport::TestRoot;

namespace {

using namespace std::chrono_literals;

constexpr HRESULT hr(uint32_t v) { return static_cast<HRESULT>(v); }

HANDLE connect(const wchar_t* name, HRESULT* result = nullptr, const std::string& context = {}) {
    HANDLE port = nullptr;
    HRESULT r = FilterConnectCommunicationPort(name, 0, context.empty() ? nullptr : context.data(),
                                               static_cast<WORD>(context.size()), nullptr, &port);
    if (result) *result = r;
    return port;
}

// A receive with an event, as a message loop starts it.
struct PendingReceive {
    std::vector<uint8_t> buffer;
    OVERLAPPED ov{};
    explicit PendingReceive(size_t size) : buffer(size) {
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~PendingReceive() { CloseHandle(ov.hEvent); }
    HRESULT start(HANDLE port) {
        return FilterGetMessage(port, reinterpret_cast<PFILTER_MESSAGE_HEADER>(buffer.data()),
                                static_cast<DWORD>(buffer.size()), &ov);
    }
};

// A served port with one connected handle, closed at the end.
struct Connected {
    TestRoot root;
    PortTestServer server;
    HANDLE port;

    explicit Connected(const char16_t* name, const wchar_t* wideName)
        : server(name), port(connect(wideName)) {}
    ~Connected() {
        if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
    }
    bool ready() { return server.status == 0 && port != INVALID_HANDLE_VALUE && server.clientPort(0); }
};

TEST(FilterPorts, ConnectingToNobodyFailsWithFileNotFound) {
    TestRoot root;
    HRESULT r = 0;
    HANDLE port = connect(L"\\TavrinMonitorPort", &r);
    EXPECT_EQ(r, hr(0x80070002));
    EXPECT_EQ(port, INVALID_HANDLE_VALUE);
    EXPECT_EQ(FilterConnectCommunicationPort(nullptr, 0, nullptr, 0, nullptr, &port), E_INVALIDARG);
}

TEST(FilterPorts, SixthConnectionToAFiveConnectionPortIsRefused) {
    TestRoot root;
    PortTestServer server(u"\\Five", 5);
    ASSERT_EQ(server.status, 0);
    std::vector<HANDLE> ports;
    for (int i = 0; i < 5; ++i) {
        ports.push_back(connect(L"\\Five"));
        ASSERT_NE(ports.back(), INVALID_HANDLE_VALUE) << i;
    }
    HRESULT r = 0;
    EXPECT_EQ(connect(L"\\Five", &r), INVALID_HANDLE_VALUE);
    EXPECT_EQ(r, hr(0x800704D6));
    EXPECT_EQ(HRESULT_CODE(r), static_cast<DWORD>(ERROR_CONNECTION_COUNT_LIMIT));
    // Closing a handle frees its place before CloseHandle returns.
    ASSERT_TRUE(CloseHandle(ports[0]));
    ports[0] = connect(L"\\Five", &r);
    EXPECT_EQ(r, S_OK);
    for (HANDLE h : ports) CloseHandle(h);
    EXPECT_TRUE(server.waitForDisconnects(6));
}

TEST(FilterPorts, SendMessageRoundTrip) {
    TestRoot root;
    PortTestServer server(u"\\Echo");
    ASSERT_EQ(server.status, 0);
    HANDLE port = connect(L"\\ECHO", nullptr, "hello");
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    ASSERT_NE(server.clientPort(0), nullptr);
    EXPECT_EQ(server.connections[0]->context, "hello");

    char in[] = {'a', 'b', 'c', 'd'};
    char out[8] = {};
    DWORD returned = 77;
    EXPECT_EQ(FilterSendMessage(port, in, 4, out, sizeof(out), &returned), S_OK);
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(std::string(out, 4), "dcba");

    // The server's failure status comes back as the HRESULT of its Win32 code.
    char fail[] = {'F'};
    returned = 77;
    EXPECT_EQ(FilterSendMessage(port, fail, 1, out, sizeof(out), &returned), hr(0x80070057));
    EXPECT_EQ(returned, 0u);
    // No output buffer: nothing returned.
    EXPECT_EQ(FilterSendMessage(port, in, 4, nullptr, 0, &returned), S_OK);
    EXPECT_EQ(returned, 0u);

    CloseHandle(port);
    EXPECT_EQ(FilterSendMessage(port, in, 4, nullptr, 0, &returned), E_HANDLE);
}

TEST(FilterPorts, PendingReceiveCompletedByTheServersMessage) {
    Connected c(u"\\Notify", L"\\Notify");
    ASSERT_TRUE(c.ready());
    HANDLE port = c.port;
    auto& server = c.server;

    PendingReceive r(574);
    ASSERT_EQ(r.start(port), hr(0x800703E5)); // ERROR_IO_PENDING
    EXPECT_EQ(r.ov.Internal, 0x103u);
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(port, &r.ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    EXPECT_EQ(WaitForSingleObject(r.ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    const uint8_t notification[] = {0x01, 0x10, 0, 0, 0x34, 0x12, 0, 0};
    EXPECT_EQ(server.sendMessage(0, notification, sizeof(notification), 5000), 0);
    EXPECT_EQ(WaitForSingleObject(r.ov.hEvent, 5000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetOverlappedResult(port, &r.ov, &bytes, FALSE));
    EXPECT_EQ(bytes, 16u + sizeof(notification));
    FILTER_MESSAGE_HEADER header;
    std::memcpy(&header, r.buffer.data(), sizeof(header));
    EXPECT_EQ(header.ReplyLength, 0u);
    EXPECT_NE(header.MessageId, 0u);
    EXPECT_EQ(std::memcmp(r.buffer.data() + 16, notification, sizeof(notification)), 0);

    // Without OVERLAPPED the call waits for the message.
    auto waiting = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buf(64);
        return FilterGetMessage(port, reinterpret_cast<PFILTER_MESSAGE_HEADER>(buf.data()), 64, nullptr);
    });
    EXPECT_EQ(server.sendMessage(0, notification, sizeof(notification), 5000), 0);
    EXPECT_EQ(waiting.get(), S_OK);
}

TEST(FilterPorts, CancelIoEndsThePendingReceive) {
    Connected c(u"\\Cancel", L"\\Cancel");
    ASSERT_TRUE(c.ready());
    HANDLE port = c.port;
    auto& server = c.server;
    PendingReceive r(574);
    ASSERT_EQ(r.start(port), hr(0x800703E5));
    ASSERT_TRUE(CancelIo(port));
    DWORD bytes = 5;
    EXPECT_FALSE(GetOverlappedResult(port, &r.ov, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(WaitForSingleObject(r.ov.hEvent, 5000), WAIT_OBJECT_0);

    // The connection goes on: the next receive gets the next message.
    ASSERT_EQ(r.start(port), hr(0x800703E5));
    uint32_t msg = 0x1002;
    EXPECT_EQ(server.sendMessage(0, &msg, 4, 5000), 0);
    EXPECT_TRUE(GetOverlappedResult(port, &r.ov, &bytes, TRUE));
    EXPECT_EQ(bytes, 20u);

    EXPECT_FALSE(CancelIo(reinterpret_cast<HANDLE>(0x7ffff000)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(FilterPorts, ReceiveEndings) {
    TestRoot root;
    PortTestServer server(u"\\Endings");
    ASSERT_EQ(server.status, 0);
    HANDLE port = connect(L"\\Endings");
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DWORD bytes = 0;

    // A buffer too small for the message: error 111, and the message is gone.
    PendingReceive small(16 + 3);
    ASSERT_EQ(small.start(port), hr(0x800703E5));
    uint32_t msg = 0x1001;
    EXPECT_EQ(server.sendMessage(0, &msg, 4, 5000), 0);
    EXPECT_FALSE(GetOverlappedResult(port, &small.ov, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    auto sync = std::async(std::launch::async, [&] {
        uint8_t buf[19];
        return FilterGetMessage(port, reinterpret_cast<PFILTER_MESSAGE_HEADER>(buf), sizeof(buf), nullptr);
    });
    EXPECT_EQ(server.sendMessage(0, &msg, 4, 5000), 0);
    EXPECT_EQ(sync.get(), hr(0x8007006F));

    // A waiting receive ends when another thread closes the handle.
    auto waiting = std::async(std::launch::async, [&] {
        uint8_t buf[64];
        return FilterGetMessage(port, reinterpret_cast<PFILTER_MESSAGE_HEADER>(buf), sizeof(buf), nullptr);
    });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    CloseHandle(port);
    EXPECT_EQ(waiting.get(), hr(0x800703E3));

    // The server ending the connection fails what is pending and what comes after.
    port = connect(L"\\Endings");
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    PendingReceive r(64);
    ASSERT_EQ(r.start(port), hr(0x800703E5));
    ASSERT_NE(server.clientPort(1), nullptr);
    server.rundown();
    EXPECT_FALSE(GetOverlappedResult(port, &r.ov, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(FilterSendMessage(port, &msg, 4, nullptr, 0, &bytes), E_HANDLE);
    EXPECT_EQ(r.start(port), E_HANDLE);
    CloseHandle(port);
}

} // namespace

namespace {

// A message loop as the agent runs one: an overlapped receive, then a wait on its event and on a
// stop event; the messages it got, in order, and how its last receive ended.
struct MessageLoop {
    HANDLE port;
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<uint32_t> received;
    DWORD lastError = 0;
    std::thread thread;

    explicit MessageLoop(HANDLE p) : port(p) {
        thread = std::thread([this] { run(); });
    }
    ~MessageLoop() {
        SetEvent(stop);
        if (thread.joinable()) thread.join();
        CloseHandle(stop);
    }
    void run() {
        PendingReceive r(64);
        for (;;) {
            ResetEvent(r.ov.hEvent);
            HRESULT started = r.start(port);
            if (started != hr(0x800703E5) && started != S_OK) {
                lastError = static_cast<DWORD>(started);
                return;
            }
            const HANDLE events[2] = {r.ov.hEvent, stop};
            DWORD woken = started == S_OK ? WAIT_OBJECT_0 : WaitForMultipleObjects(2, events, FALSE, INFINITE);
            DWORD bytes = 0;
            if (woken == WAIT_OBJECT_0 + 1) {
                CancelIo(port);
                if (!GetOverlappedResult(port, &r.ov, &bytes, TRUE)) lastError = GetLastError();
                return;
            }
            if (!GetOverlappedResult(port, &r.ov, &bytes, FALSE)) {
                lastError = GetLastError();
                if (lastError == ERROR_BUFFER_OVERFLOW) continue;
                return;
            }
            uint32_t value = 0;
            if (bytes >= 20) std::memcpy(&value, r.buffer.data() + 16, 4);
            received.push_back(value);
        }
    }
};

TEST(FilterPortsConcurrency, MessagesAndRepliesInterleavedFromSeveralThreads) {
    Connected c(u"\\Interleaved", L"\\Interleaved");
    ASSERT_TRUE(c.ready());
    constexpr uint32_t kMessages = 300;
    {
        MessageLoop loop(c.port);
        // Round trips from several threads while the loop thread waits and reads: every reply
        // reaches its own sender.
        std::vector<std::thread> senders;
        std::vector<int> wrong(4, 0);
        for (int t = 0; t < 4; ++t) {
            senders.emplace_back([&, t] {
                for (int i = 0; i < 100; ++i) {
                    const std::string in = std::to_string(t) + ":" + std::to_string(i);
                    char out[32] = {};
                    DWORD returned = 0;
                    if (FilterSendMessage(c.port, const_cast<char*>(in.data()), static_cast<DWORD>(in.size()), out,
                                          sizeof out, &returned) != S_OK ||
                        std::string(out, returned) != std::string(in.rbegin(), in.rend()))
                        ++wrong[t];
                }
            });
        }
        for (uint32_t i = 1; i <= kMessages; ++i) ASSERT_EQ(c.server.sendMessage(0, &i, 4, 5000), 0) << i;
        for (auto& s : senders) s.join();
        EXPECT_EQ(wrong, std::vector<int>(4, 0));
        // The stop ends the loop's last receive, cancelled.
        SetEvent(loop.stop);
        loop.thread.join();
        ASSERT_EQ(loop.received.size(), kMessages);
        for (uint32_t i = 0; i < kMessages; ++i) ASSERT_EQ(loop.received[i], i + 1);
        EXPECT_EQ(loop.lastError, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    }
    // The connection still serves a message loop started afresh.
    MessageLoop again(c.port);
    uint32_t value = 7;
    EXPECT_EQ(c.server.sendMessage(0, &value, 4, 5000), 0);
    SetEvent(again.stop);
    again.thread.join();
    EXPECT_EQ(again.received, std::vector<uint32_t>{7});
}

// Never signalled; the first time a wait looks at it, it runs `hook`, so that what the hook does
// falls between that wait's looks at the other objects and its choice.
class LookHook : public platform::KernelObject {
public:
    explicit LookHook(std::function<void()> hook) : hook_(std::move(hook)), fd_(::eventfd(0, EFD_CLOEXEC)) {}
    ~LookHook() override { ::close(fd_); }
    platform::ObjectType type() const override { return platform::ObjectType::Event; }
    bool waitable() const override { return true; }
    platform::WaitPoint waitPoint() override {
        platform::WaitPoint wp;
        wp.fd = fd_;
        return wp;
    }
    platform::AcquireResult tryAcquire() override { return platform::AcquireResult::NotSignalled; }
    bool isSignalled() override {
        if (hook_) std::exchange(hook_, nullptr)();
        return false;
    }

private:
    std::function<void()> hook_;
    int fd_;
};

// A message sent before the stop is set completes its receive first, even when both come while
// the waiting thread looks at its objects, before it has slept.
TEST(FilterPortsConcurrency, AMessageSentBeforeAStopWinsWhenBothComeWhileTheWaitLooks) {
    Connected c(u"\\BeforeStop", L"\\BeforeStop");
    ASSERT_TRUE(c.ready());
    PendingReceive r(64);
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(r.start(c.port), hr(0x800703E5));
    uint32_t msg = 0x1001;
    int32_t sent = -1;
    HANDLE hook = platform::insertHandle(std::make_shared<LookHook>([&] {
                                             sent = c.server.sendMessage(0, &msg, 4, 5000);
                                             SetEvent(stop);
                                         }),
                                         SYNCHRONIZE);
    const HANDLE objects[3] = {r.ov.hEvent, stop, hook};
    EXPECT_EQ(WaitForMultipleObjects(3, objects, FALSE, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(sent, 0);
    DWORD bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(c.port, &r.ov, &bytes, FALSE));
    EXPECT_EQ(bytes, 20u);
    CloseHandle(hook);
    CloseHandle(stop);
}

// The same while another thread's round trips keep the connection's reader thread reading: the
// message may be in the socket for that thread, or in its hands, when the stop comes.
TEST(FilterPortsConcurrency, AMessageSentBeforeAStopWinsWhileAnotherThreadReadsTheConnection) {
    Connected c(u"\\BusyReader", L"\\BusyReader");
    ASSERT_TRUE(c.ready());
    std::atomic<bool> done{false};
    std::atomic<int> roundTrips{0};
    std::thread sender([&] {
        while (!done) {
            char out[8] = {};
            DWORD returned = 0;
            if (FilterSendMessage(c.port, const_cast<char*>("ab"), 2, out, sizeof out, &returned) == S_OK) ++roundTrips;
        }
    });
    int lost = 0;
    constexpr int kLoops = 1000;
    for (int i = 0; i < kLoops; ++i) {
        MessageLoop loop(c.port);
        uint32_t value = 7;
        ASSERT_EQ(c.server.sendMessage(0, &value, 4, 5000), 0);
        SetEvent(loop.stop);
        loop.thread.join();
        if (loop.received != std::vector<uint32_t>{7}) ++lost;
    }
    done = true;
    sender.join();
    EXPECT_GT(roundTrips.load(), 0);
    EXPECT_EQ(lost, 0) << "of " << kLoops;
}

// How a receive whose thread waits on its event ends, for each way it can end while that thread
// sleeps reading the port.
TEST(FilterPortsConcurrency, WaitingReceiveEndings) {
    enum class End { Close, Disconnect, Overflow, OtherEvent, OtherThreadsWait, BesideNamedEvent };
    struct Case {
        const char* name;
        End end;
        DWORD error; // of GetOverlappedResult; 0: success
    };
    const Case cases[] = {
        {"close", End::Close, ERROR_OPERATION_ABORTED},
        {"server disconnects", End::Disconnect, ERROR_INVALID_HANDLE},
        {"buffer overflow", End::Overflow, ERROR_BUFFER_OVERFLOW},
        {"the other event, then the message", End::OtherEvent, 0},
        {"a second waiter on the event", End::OtherThreadsWait, 0},
        // Another process may set a named event: its waiter cannot sleep on the port.
        {"beside a named event", End::BesideNamedEvent, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Connected c(u"\\Endings2", L"\\Endings2");
        ASSERT_TRUE(c.ready());
        PendingReceive r(k.end == End::Overflow ? 16 + 3 : 64);
        HANDLE other = CreateEventW(nullptr, FALSE, FALSE,
                                    k.end == End::BesideNamedEvent ? L"Local\\PortWaitNamed" : nullptr);
        ASSERT_EQ(r.start(c.port), hr(0x800703E5));
        const HANDLE events[2] = {r.ov.hEvent, other};
        auto waiting = std::async(std::launch::async, [&] { return WaitForMultipleObjects(2, events, FALSE, 10000); });
        auto second = std::async(std::launch::async, [&] {
            return k.end == End::OtherThreadsWait ? WaitForSingleObject(r.ov.hEvent, 10000) : WAIT_OBJECT_0;
        });
        EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
        uint32_t msg = 0x1001;
        switch (k.end) {
        case End::Close:
            CloseHandle(c.port);
            c.port = INVALID_HANDLE_VALUE;
            break;
        case End::Disconnect: c.server.rundown(); break;
        case End::OtherEvent:
            // The waiter sleeping on the port wakes for the other event, and its next wait reads on.
            SetEvent(other);
            EXPECT_EQ(waiting.get(), WAIT_OBJECT_0 + 1);
            waiting = std::async(std::launch::async, [&] { return WaitForMultipleObjects(2, events, FALSE, 10000); });
            [[fallthrough]];
        default: EXPECT_EQ(c.server.sendMessage(0, &msg, 4, 5000), 0); break;
        }
        EXPECT_EQ(waiting.get(), WAIT_OBJECT_0);
        EXPECT_EQ(second.get(), WAIT_OBJECT_0);
        DWORD bytes = 99;
        HANDLE port = k.end == End::Close ? nullptr : c.port;
        if (k.error == 0) {
            EXPECT_TRUE(GetOverlappedResult(port, &r.ov, &bytes, FALSE));
            EXPECT_EQ(bytes, 20u);
        } else {
            EXPECT_FALSE(GetOverlappedResult(port, &r.ov, &bytes, FALSE));
            EXPECT_EQ(GetLastError(), k.error);
        }
        if (k.end == End::Overflow) {
            // The message that did not fit is gone: the next receive gets the next one.
            PendingReceive next(64);
            ASSERT_EQ(next.start(c.port), hr(0x800703E5));
            uint32_t nextMessage = 0x1002;
            EXPECT_EQ(c.server.sendMessage(0, &nextMessage, 4, 5000), 0);
            EXPECT_EQ(WaitForSingleObject(next.ov.hEvent, 5000), WAIT_OBJECT_0);
            uint32_t got = 0;
            std::memcpy(&got, next.buffer.data() + 16, 4);
            EXPECT_EQ(got, nextMessage);
        }
        CloseHandle(other);
    }
}

// A receive nobody waits on completes as soon as somebody asks for its result or looks at its
// event without waiting, and a wait that began before the receive started reads for it.
TEST(FilterPortsConcurrency, ReceiveCompletesForWhoeverAsks) {
    Connected c(u"\\Asks", L"\\Asks");
    ASSERT_TRUE(c.ready());
    uint32_t msg = 0x1001;
    DWORD bytes = 0;
    {
        PendingReceive r(64);
        ASSERT_EQ(r.start(c.port), hr(0x800703E5));
        EXPECT_EQ(c.server.sendMessage(0, &msg, 4, 5000), 0);
        // The message is written; whoever asks next reads it.
        bool done = false;
        for (int i = 0; i < 500 && !done; ++i) {
            done = GetOverlappedResult(c.port, &r.ov, &bytes, FALSE);
            if (!done) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(done);
    }
    {
        PendingReceive r(64);
        ASSERT_EQ(r.start(c.port), hr(0x800703E5));
        EXPECT_EQ(c.server.sendMessage(0, &msg, 4, 5000), 0);
        DWORD woken = WAIT_TIMEOUT;
        for (int i = 0; i < 500 && woken != WAIT_OBJECT_0; ++i) {
            woken = WaitForSingleObject(r.ov.hEvent, 0);
            if (woken != WAIT_OBJECT_0) std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(woken, WAIT_OBJECT_0);
    }
    {
        // A thread pool wait registered on the event before the receive started.
        PendingReceive r(64);
        struct Seen {
            std::promise<void> fired;
        } seen;
        HANDLE wait = nullptr;
        ASSERT_TRUE(RegisterWaitForSingleObject(
            &wait, r.ov.hEvent, [](PVOID p, BOOLEAN) { static_cast<Seen*>(p)->fired.set_value(); }, &seen, INFINITE,
            WT_EXECUTEONLYONCE));
        std::this_thread::sleep_for(50ms);
        ASSERT_EQ(r.start(c.port), hr(0x800703E5));
        EXPECT_EQ(c.server.sendMessage(0, &msg, 4, 5000), 0);
        EXPECT_EQ(seen.fired.get_future().wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(GetOverlappedResult(c.port, &r.ov, &bytes, FALSE));
        UnregisterWait(wait);
    }
}

} // namespace
