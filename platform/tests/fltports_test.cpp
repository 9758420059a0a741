// The kernel side of the communication ports, driven through the client transport.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filtermgr/PortClient.h"
#include "shared/PortWire.h"
#include "../fltkernel/PortsRundown.h"
#include "platform/testsupport/ChildProcess.h"
#include "platform/testsupport/PortTestServer.h"
#include "platform/testsupport/TestRoot.h"
#include "nt/fltports.h"
#include "host/kernel.h"
#include "win/errors.h"

using platform::ports::PortClient;
using testsupport::ChildProcess;
using testsupport::TestRoot;

namespace {

using namespace std::chrono_literals;

using testsupport::PortTestServer;

PFLT_FILTER filterOf(PortTestServer& s) { return static_cast<PFLT_FILTER>(s.filter()); }
PFLT_PORT clientPortOf(PortTestServer& s, size_t n) { return static_cast<PFLT_PORT>(s.clientPort(n)); }

NTSTATUS acceptAll(PFLT_PORT, PVOID, PVOID, ULONG, PVOID* cookie) {
    *cookie = nullptr;
    return STATUS_SUCCESS;
}
VOID ignoreDisconnect(PVOID) {}

std::unique_ptr<PortClient> connectTo(const char16_t* name, HRESULT* hr = nullptr, const std::string& context = {}) {
    std::unique_ptr<PortClient> c;
    HRESULT r = PortClient::connect(name, context.empty() ? nullptr : context.data(), context.size(), &c);
    if (hr) *hr = r;
    return c;
}

// The outcome of one receive, for waiting on in tests.
struct Receive {
    std::promise<std::pair<NTSTATUS, size_t>> done;
    std::vector<uint8_t> buffer;
    explicit Receive(size_t size) : buffer(size) {}
    platform::ports::GetCompletion completion() {
        return [this](NTSTATUS s, size_t n) { done.set_value({s, n}); };
    }
};

LARGE_INTEGER relativeMs(LONGLONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

// A served port with one connected client.
struct Connected {
    TestRoot root;
    PortTestServer server;
    std::unique_ptr<PortClient> client;
    PFLT_PORT port = nullptr;

    explicit Connected(const char16_t* name) : server(name), client(connectTo(name)) {
        if (client) port = clientPortOf(server, 0);
    }
    bool ready() const { return server.status == STATUS_SUCCESS && client && port; }
    // FltSendMessage of a buffer to the client, with a relative time-out.
    NTSTATUS send(const void* data, ULONG size, LONGLONG timeoutMs = 5000) {
        LARGE_INTEGER t = relativeMs(timeoutMs);
        return FltSendMessage(filterOf(server), &port, const_cast<void*>(data), size, nullptr, nullptr, &t);
    }
    NTSTATUS sendWord(uint32_t word, LONGLONG timeoutMs = 5000) { return send(&word, 4, timeoutMs); }
};

// A little-endian word of a receive buffer.
template <typename T>
T at(const std::vector<uint8_t>& buffer, size_t offset) {
    T v;
    std::memcpy(&v, buffer.data() + offset, sizeof(v));
    return v;
}

TEST(FltPorts, NobodyServesTheName) {
    TestRoot root;
    HRESULT hr = 0;
    EXPECT_EQ(connectTo(u"\\NoSuchPort", &hr), nullptr);
    EXPECT_EQ(hr, static_cast<HRESULT>(0x80070002));
    // A server that went away leaves nothing connectable either.
    {
        PortTestServer s(u"\\Gone");
        ASSERT_EQ(s.status, STATUS_SUCCESS);
    }
    connectTo(u"\\Gone", &hr);
    EXPECT_EQ(hr, static_cast<HRESULT>(0x80070002));
}

TEST(FltPorts, CreateChecksItsArguments) {
    TestRoot root;
    PortTestServer first(u"\\Dup");
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    PortTestServer sameNameOtherCase(u"\\DUP");
    EXPECT_EQ(sameNameOtherCase.status, STATUS_OBJECT_NAME_COLLISION);
    PortTestServer noBackslash(u"Relative");
    EXPECT_EQ(noBackslash.status, STATUS_OBJECT_PATH_SYNTAX_BAD);
    PortTestServer noConnections(u"\\None", 0);
    EXPECT_EQ(noConnections.status, STATUS_INVALID_PARAMETER);

    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Args");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, 0, nullptr, nullptr);
    PFLT_PORT port = nullptr;
    char f = 0;
    auto filter = reinterpret_cast<PFLT_FILTER>(&f);
    EXPECT_EQ(FltCreateCommunicationPort(nullptr, &port, &oa, nullptr, acceptAll, ignoreDisconnect,
                                         nullptr, 1),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FltCreateCommunicationPort(filter, &port, &oa, nullptr, nullptr, ignoreDisconnect, nullptr, 1),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FltCreateCommunicationPort(filter, &port, nullptr, nullptr, acceptAll,
                                         ignoreDisconnect, nullptr, 1),
              STATUS_INVALID_PARAMETER);
}

TEST(FltPorts, RequestRoundTrip) {
    TestRoot root;
    PortTestServer server(u"\\Echo");
    ASSERT_EQ(server.status, STATUS_SUCCESS);
    auto client = connectTo(u"\\echo", nullptr, "ctx");
    ASSERT_NE(client, nullptr);
    ASSERT_NE(clientPortOf(server, 0), nullptr);
    EXPECT_EQ(server.connections[0]->context, "ctx");

    struct Case {
        std::string input;
        bool nullInput;
        uint32_t outputSize;
        bool nullOutput;
        NTSTATUS status;
        std::string output;
    } cases[] = {
        {"abc", false, 16, false, STATUS_SUCCESS, "cba"},
        {"abcdef", false, 2, false, STATUS_SUCCESS, "fe"},    // cut to the output buffer
        {"", true, 8, false, STATUS_SUCCESS, ""},             // no input buffer reaches the callback as null
        {"xyz", false, 0, true, STATUS_SUCCESS, ""},          // nor does a missing output buffer
        {"Fail", false, 8, false, STATUS_INVALID_PARAMETER, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::vector<uint8_t> out(c.outputSize + 4, 0xEE);
        uint32_t returned = 99;
        NTSTATUS st = client->send(c.nullInput ? nullptr : c.input.data(), static_cast<uint32_t>(c.input.size()),
                                   c.nullOutput ? nullptr : out.data(), c.outputSize, &returned);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(returned, c.output.size());
        EXPECT_EQ(std::string(out.begin(), out.begin() + returned), c.output);
        EXPECT_EQ(out[c.outputSize], 0xEE); // nothing written past the buffer
        std::lock_guard<std::mutex> lock(server.mutex);
        EXPECT_EQ(server.lastInputWasNull, c.nullInput);
        EXPECT_EQ(server.lastOutputWasNull, c.nullOutput);
        EXPECT_EQ(server.lastOutputLength, c.nullOutput ? 0u : c.outputSize);
    }
}

TEST(FltPorts, LargePayloadsCrossInPieces) {
    Connected c(u"\\Large");
    ASSERT_TRUE(c.ready());
    std::string input(1'000'003, '\0');
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 23);
    std::string out(input.size(), '\0');
    uint32_t returned = 0;
    ASSERT_EQ(c.client->send(input.data(), static_cast<uint32_t>(input.size()), out.data(),
                           static_cast<uint32_t>(out.size()), &returned),
              STATUS_SUCCESS);
    ASSERT_EQ(returned, input.size());
    EXPECT_EQ(out, std::string(input.rbegin(), input.rend()));

    Receive r(16 + 300'000);
    ASSERT_TRUE(c.client->get(r.buffer.data(), r.buffer.size(), r.completion()));
    std::string message(300'000, 'm');
    message[299'999] = 'z';
    EXPECT_EQ(c.send(message.data(), static_cast<ULONG>(message.size())), STATUS_SUCCESS);
    auto [status, bytes] = r.done.get_future().get();
    EXPECT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(bytes, 16 + message.size());
    EXPECT_EQ(std::string(r.buffer.begin() + 16, r.buffer.end()), message);
}

TEST(FltPorts, ConnectionLimitAndRefusals) {
    TestRoot root;
    PortTestServer server(u"\\Limited", 5);
    ASSERT_EQ(server.status, STATUS_SUCCESS);
    std::vector<std::unique_ptr<PortClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(connectTo(u"\\Limited"));
        ASSERT_NE(clients.back(), nullptr) << i;
    }
    HRESULT hr = 0;
    EXPECT_EQ(connectTo(u"\\Limited", &hr), nullptr);
    EXPECT_EQ(hr, static_cast<HRESULT>(0x800704D6)); // ERROR_CONNECTION_COUNT_LIMIT
    // Closing a client frees its slot at once: its disconnect has run when close returns.
    clients[2]->close();
    {
        std::lock_guard<std::mutex> lock(server.mutex);
        EXPECT_EQ(server.disconnects.size(), 1u);
    }
    EXPECT_NE(connectTo(u"\\Limited"), nullptr);

    // A connect callback's failure refuses with the matching Win32 code and has no disconnect.
    clients.clear();
    {
        std::lock_guard<std::mutex> lock(server.mutex);
        server.refuseWith = STATUS_INSUFFICIENT_RESOURCES;
    }
    EXPECT_EQ(connectTo(u"\\Limited", &hr), nullptr);
    EXPECT_EQ(hr, static_cast<HRESULT>(0x800705AA)); // ERROR_NO_SYSTEM_RESOURCES
    std::lock_guard<std::mutex> lock(server.mutex);
    EXPECT_EQ(server.disconnects.size(), 6u);
    EXPECT_EQ(server.connections.size(), 6u);
}

TEST(FltPorts, AnIntroductionLargerThanAContextIsRefusedUnread) {
    TestRoot root;
    PortTestServer server(u"\\Intro");
    ASSERT_EQ(server.status, STATUS_SUCCESS);
    // The largest context a client can pass still connects.
    EXPECT_NE(connectTo(u"\\Intro", nullptr, std::string(0xFFFF, 'c')), nullptr);

    // A peer of any account announces a huge introduction: the server must not allocate for it
    // and wait for the rest, but end the connection at once.
    std::string socketPath;
    ASSERT_TRUE(platform::ports::portPaths(u"\\Intro", &socketPath, nullptr));
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    std::vector<uint8_t> packet(sizeof(platform::ports::FrameHeader) + platform::ports::kChunkBytes, 'x');
    platform::ports::FrameHeader hello{};
    hello.kind = static_cast<uint32_t>(platform::ports::FrameKind::Connect);
    hello.payloadLength = platform::ports::kMaxPayloadBytes;
    std::memcpy(packet.data(), &hello, sizeof(hello));
    ASSERT_EQ(::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(packet.size()));
    // Waiting for the rest would hold the connection for the handshake's 5 seconds.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2500), 1) << "the server still waits for the announced bytes";
    char byte;
    EXPECT_LE(::recv(fd, &byte, 1, MSG_DONTWAIT), 0); // the end, not an answer
    ::close(fd);
    std::lock_guard<std::mutex> lock(server.mutex);
    ASSERT_EQ(server.connections.size(), 1u);
    EXPECT_EQ(server.connections[0]->context.size(), 0xFFFFu);
}

TEST(FltPorts, SendMessageWaitsUntilAReceiveTakesIt) {
    Connected c(u"\\Notify");
    ASSERT_TRUE(c.ready());

    // A receive that is pending when the message comes.
    Receive first(64);
    ASSERT_TRUE(c.client->get(first.buffer.data(), first.buffer.size(), first.completion()));
    EXPECT_EQ(c.sendWord(0x1001), STATUS_SUCCESS);
    auto [s1, n1] = first.done.get_future().get();
    EXPECT_EQ(s1, STATUS_SUCCESS);
    ASSERT_EQ(n1, 20u);
    EXPECT_EQ(at<uint32_t>(first.buffer, 0), 0u); // reply length
    EXPECT_EQ(at<uint32_t>(first.buffer, 4), 0u);
    EXPECT_NE(at<uint64_t>(first.buffer, 8), 0u); // message id
    EXPECT_EQ(at<uint32_t>(first.buffer, 16), 0x1001u);

    // A message sent first waits for the receive that comes later.
    auto sent = std::async(std::launch::async, [&] { return c.sendWord(0x1002, 10000); });
    EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);
    Receive second(64);
    ASSERT_TRUE(c.client->get(second.buffer.data(), second.buffer.size(), second.completion()));
    EXPECT_EQ(sent.get(), STATUS_SUCCESS);
    EXPECT_EQ(second.done.get_future().get().first, STATUS_SUCCESS);
    EXPECT_EQ(at<uint32_t>(second.buffer, 16), 0x1002u);
    EXPECT_NE(at<uint64_t>(second.buffer, 8), at<uint64_t>(first.buffer, 8));
}

// Senders that wait for receives: the first sleeps on the client's posted receives for all of
// them. When it gives up (its time-out), a sender that still waits must take over, and every
// receive that comes goes to the oldest sender still waiting.
TEST(FltPorts, WaitingSendersAreServedInTheirOrderWhenTheFirstGivesUp) {
    Connected c(u"\\Queue");
    ASSERT_TRUE(c.ready());

    // Started 100 ms apart, so that their order is known even on a loaded machine.
    auto impatient = std::async(std::launch::async, [&] { return c.sendWord(0xA, 300); });
    std::this_thread::sleep_for(100ms);
    auto second = std::async(std::launch::async, [&] { return c.sendWord(0xB, 10000); });
    std::this_thread::sleep_for(100ms);
    auto third = std::async(std::launch::async, [&] { return c.sendWord(0xC, 10000); });
    EXPECT_EQ(impatient.get(), STATUS_TIMEOUT);
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);

    for (uint32_t expected : {0xBu, 0xCu}) {
        Receive r(64);
        ASSERT_TRUE(c.client->get(r.buffer.data(), r.buffer.size(), r.completion()));
        auto got = r.done.get_future();
        ASSERT_EQ(got.wait_for(5s), std::future_status::ready) << "receive for 0x" << std::hex << expected;
        EXPECT_EQ(got.get().first, STATUS_SUCCESS);
        EXPECT_EQ(at<uint32_t>(r.buffer, 16), expected);
    }
    EXPECT_EQ(second.get(), STATUS_SUCCESS);
    EXPECT_EQ(third.get(), STATUS_SUCCESS);
}

// More receives pending than the client's page of posted receives holds: those without room go as frames,
// and every one still gets a message, once.
TEST(FltPorts, ManyPendingReceivesEachTakeOneMessage) {
    Connected c(u"\\Many");
    ASSERT_TRUE(c.ready());
    constexpr uint32_t kReceives = 3000;
    std::vector<std::unique_ptr<Receive>> receives;
    for (uint32_t i = 0; i < kReceives; ++i) {
        receives.push_back(std::make_unique<Receive>(64));
        Receive& r = *receives.back();
        ASSERT_TRUE(c.client->get(r.buffer.data(), r.buffer.size(), r.completion()));
    }
    for (uint32_t i = 0; i < kReceives; ++i) ASSERT_EQ(c.sendWord(i), STATUS_SUCCESS) << i;
    std::vector<bool> seen(kReceives, false);
    for (auto& r : receives) {
        auto got = r->done.get_future();
        ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
        ASSERT_EQ(got.get().first, STATUS_SUCCESS);
        const uint32_t word = at<uint32_t>(r->buffer, 16);
        ASSERT_LT(word, kReceives);
        EXPECT_FALSE(seen[word]) << word;
        seen[word] = true;
    }
    // None is left over: the next message waits for a receive.
    EXPECT_EQ(c.sendWord(kReceives, 50), STATUS_TIMEOUT);
}

TEST(FltPorts, MessagesSentInAWritesAfterScopeReachTheClientWhenItEndsInTheOrderTaken) {
    Connected c(u"\\Late");
    ASSERT_TRUE(c.ready());
    Receive first(64), second(64);
    ASSERT_TRUE(c.client->get(first.buffer.data(), first.buffer.size(), first.completion()));
    ASSERT_TRUE(c.client->get(second.buffer.data(), second.buffer.size(), second.completion()));
    auto firstDone = first.done.get_future();
    auto secondDone = second.done.get_future();

    std::future<NTSTATUS> other;
    {
        platform::kernel::PortWritesAfterScope outer;
        uint32_t word = 0x2001;
        // Taken by the first receive at once; its bytes are copied, and written when the scope ends.
        EXPECT_EQ(c.sendWord(word), STATUS_SUCCESS);
        word = 0xdead;
        {
            platform::kernel::PortWritesAfterScope inner; // within another: changes nothing
        }
        EXPECT_EQ(firstDone.wait_for(100ms), std::future_status::timeout);
        // Another thread's message takes the second receive, but waits for the bytes taken before it.
        other = std::async(std::launch::async, [&] { return c.sendWord(0x2002); });
        EXPECT_EQ(other.wait_for(100ms), std::future_status::timeout);
        EXPECT_EQ(secondDone.wait_for(0ms), std::future_status::timeout);
    }
    EXPECT_EQ(firstDone.get().first, STATUS_SUCCESS);
    EXPECT_EQ(at<uint32_t>(first.buffer, 16), 0x2001u);
    EXPECT_EQ(other.get(), STATUS_SUCCESS);
    EXPECT_EQ(secondDone.get().first, STATUS_SUCCESS);
    EXPECT_EQ(at<uint32_t>(second.buffer, 16), 0x2002u);
    EXPECT_LT(at<uint64_t>(first.buffer, 8), at<uint64_t>(second.buffer, 8)); // message ids in the order taken

    // Out of any scope, a message is written at once again.
    Receive third(64);
    ASSERT_TRUE(c.client->get(third.buffer.data(), third.buffer.size(), third.completion()));
    EXPECT_EQ(c.sendWord(0x2003), STATUS_SUCCESS);
    auto thirdDone = third.done.get_future();
    ASSERT_EQ(thirdDone.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(at<uint32_t>(third.buffer, 16), 0x2003u);
}

TEST(FltPorts, SendMessageTimesOutAndDropsTheMessage) {
    Connected c(u"\\Slow");
    ASSERT_TRUE(c.ready());

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.sendWord(1, 100), STATUS_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(c.sendWord(1, 0), STATUS_TIMEOUT);
    uint32_t dropped = 1;
    LARGE_INTEGER past{};
    past.QuadPart = 116444736000000000LL; // 1970, an absolute time long gone
    EXPECT_EQ(FltSendMessage(filterOf(c.server), &c.port, &dropped, 4, nullptr, nullptr, &past), STATUS_TIMEOUT);

    // The next receive gets the next message, not one that timed out.
    Receive r(64);
    ASSERT_TRUE(c.client->get(r.buffer.data(), r.buffer.size(), r.completion()));
    EXPECT_EQ(c.sendWord(2), STATUS_SUCCESS);
    r.done.get_future().wait();
    EXPECT_EQ(at<uint32_t>(r.buffer, 16), 2u);
}

TEST(FltPorts, SendMessageWithoutAClientFailsAtOnce) {
    TestRoot root;
    PortTestServer server(u"\\Lonely");
    ASSERT_EQ(server.status, STATUS_SUCCESS);
    uint32_t msg = 7;
    LARGE_INTEGER t = relativeMs(5000);
    PFLT_PORT none = nullptr;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FltSendMessage(filterOf(server), &none, &msg, 4, nullptr, nullptr, &t), STATUS_PORT_DISCONNECTED);

    // A connection that ended: the client closed, the variable still holds its value.
    auto client = connectTo(u"\\Lonely");
    ASSERT_NE(client, nullptr);
    PFLT_PORT stale = clientPortOf(server, 0);
    client->close();
    EXPECT_EQ(FltSendMessage(filterOf(server), &stale, &msg, 4, nullptr, nullptr, &t), STATUS_PORT_DISCONNECTED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    // A waiting send ends when the client goes.
    auto second = connectTo(u"\\Lonely");
    ASSERT_NE(second, nullptr);
    PFLT_PORT port = clientPortOf(server, 1);
    auto sent = std::async(std::launch::async, [&] {
        LARGE_INTEGER forever = relativeMs(60000);
        return FltSendMessage(filterOf(server), &port, &msg, 4, nullptr, nullptr, &forever);
    });
    EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);
    second->close();
    EXPECT_EQ(sent.get(), STATUS_PORT_DISCONNECTED);

    uint32_t replyLength = 4;
    EXPECT_EQ(FltSendMessage(filterOf(server), &port, &msg, 4, &msg, &replyLength, &t), STATUS_NOT_SUPPORTED);
}

TEST(FltPorts, ShortReceiveBufferConsumesTheMessage) {
    Connected c(u"\\Short");
    ASSERT_TRUE(c.ready());
    Receive small(16 + 3);
    ASSERT_TRUE(c.client->get(small.buffer.data(), small.buffer.size(), small.completion()));
    EXPECT_EQ(c.sendWord(0x1001), STATUS_SUCCESS);
    auto [status, bytes] = small.done.get_future().get();
    EXPECT_EQ(status, NTSTATUS_FROM_WIN32(ERROR_BUFFER_OVERFLOW));
    EXPECT_EQ(bytes, 0u);
}

TEST(FltPorts, CancelEndsTheCallingThreadsReceives) {
    Connected c(u"\\Cancel");
    ASSERT_TRUE(c.ready());
    auto& client = c.client;

    Receive mine(64), theirs(64);
    ASSERT_TRUE(client->get(mine.buffer.data(), mine.buffer.size(), mine.completion()));
    std::thread([&] { ASSERT_TRUE(client->get(theirs.buffer.data(), theirs.buffer.size(), theirs.completion())); })
        .join();
    client->cancelThreadRequests();
    auto [status, bytes] = mine.done.get_future().get();
    EXPECT_EQ(status, STATUS_CANCELLED);
    EXPECT_EQ(bytes, 0u);
    // The other thread's receive is still there and takes the next message.
    EXPECT_EQ(c.sendWord(9), STATUS_SUCCESS);
    EXPECT_EQ(theirs.done.get_future().get().first, STATUS_SUCCESS);

    // Closing the client ends a pending receive as cancelled too.
    Receive last(64);
    ASSERT_TRUE(client->get(last.buffer.data(), last.buffer.size(), last.completion()));
    client->close();
    EXPECT_EQ(last.done.get_future().get().first, STATUS_CANCELLED);
    EXPECT_FALSE(client->get(last.buffer.data(), last.buffer.size(), [](NTSTATUS, size_t) { FAIL(); }));
}

TEST(FltPorts, ServerClosingTheClientPortEndsTheConnection) {
    Connected c(u"\\Kick");
    ASSERT_TRUE(c.ready());
    auto& client = c.client;
    auto& server = c.server;
    PFLT_PORT held = c.port;
    Receive r(64);
    ASSERT_TRUE(client->get(r.buffer.data(), r.buffer.size(), r.completion()));

    PFLT_PORT copy = held;
    FltCloseClientPort(filterOf(server), &copy);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(r.done.get_future().get().first, STATUS_PORT_DISCONNECTED);
    uint32_t returned = 0;
    EXPECT_EQ(client->send("abc", 3, nullptr, 0, &returned), STATUS_PORT_DISCONNECTED);
    {
        std::unique_lock<std::mutex> lock(server.mutex);
        EXPECT_TRUE(server.changed.wait_for(lock, 5s, [&] { return server.disconnects.size() == 1; }));
    }
    // The value is dead for good, also through another copy.
    uint32_t msg = 1;
    EXPECT_EQ(FltSendMessage(filterOf(server), &held, &msg, 4, nullptr, nullptr, nullptr), STATUS_PORT_DISCONNECTED);
}

TEST(FltPorts, FilterRundownWaitsForCallbacksInFlight) {
    TestRoot root;
    auto server = std::make_unique<PortTestServer>(u"\\Rundown");
    ASSERT_EQ(server->status, STATUS_SUCCESS);
    auto client = connectTo(u"\\Rundown");
    ASSERT_NE(client, nullptr);
    auto request = std::async(std::launch::async, [&] {
        char out[8];
        uint32_t returned = 0;
        return client->send("Block", 5, out, sizeof(out), &returned);
    });
    {
        std::unique_lock<std::mutex> lock(server->mutex);
        ASSERT_TRUE(server->changed.wait_for(lock, 5s, [&] { return server->blocked; }));
    }
    auto rundown = std::async(std::launch::async, [&] {
        server->rundown();
        std::lock_guard<std::mutex> lock(server->mutex);
        server->events.push_back("rundown returned");
    });
    EXPECT_EQ(rundown.wait_for(100ms), std::future_status::timeout);
    {
        std::lock_guard<std::mutex> lock(server->mutex);
        server->release = true;
        server->changed.notify_all();
    }
    rundown.get();
    EXPECT_EQ(request.get(), STATUS_SUCCESS); // the request in flight was answered
    {
        std::lock_guard<std::mutex> lock(server->mutex);
        EXPECT_EQ(server->events, (std::vector<std::string>{"callback returned", "disconnect", "rundown returned"}));
    }
    HRESULT hr = 0;
    EXPECT_EQ(connectTo(u"\\Rundown", &hr), nullptr);
    EXPECT_EQ(hr, static_cast<HRESULT>(0x80070002));
}

// A server out of descriptors cannot take a waiting connection; it waits for one to come free
// instead of spinning on the socket that stays readable, then takes the connection. The client
// connects only once every descriptor is taken, so that the server never takes the connection
// while the process has none to spare (the sanitizers' checks need a pipe now and then).
TEST(FltPorts, AServerOutOfDescriptorsWaitsWithoutSpinning) {
    TestRoot root;
    PortTestServer server(u"\\Crowded");
    ASSERT_EQ(server.status, STATUS_SUCCESS);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 32;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    ChildProcess client({testsupport::binPath("fltport_peer"), "connect-on-signal", "\\Crowded"});
    ASSERT_EQ(client.readLine(), "ready");
    std::vector<int> fillers;
    for (int fd; (fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    client.signal(SIGUSR1);
    std::this_thread::sleep_for(300ms); // the child connects and waits to be taken

    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(500ms);
    getrusage(RUSAGE_SELF, &after);
    auto cpuMs = [](const rusage& u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
    };
    EXPECT_LT(cpuMs(after) - cpuMs(before), 250.0);

    for (int fd : fillers) ::close(fd);
    ::close(null);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(client.readLine(), "0x00000000");
}

// Peers of the wrong account, run as nobody by a helper program.
class FltPortsPeers : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNLESS_ROOT("run a helper as another account");
    }
    static ChildProcess::Options asNobody() {
        ChildProcess::Options o;
        o.user = testsupport::nobodyUid();
        o.group = testsupport::nobodyGid();
        return o;
    }
};

TEST_F(FltPortsPeers, ServerRefusesAClientOfAnotherAccount) {
    TestRoot root;
    PortTestServer server(u"\\AdminsOnly");
    ASSERT_EQ(server.status, STATUS_SUCCESS);
    ChildProcess client({testsupport::binPath("fltport_peer"), "connect", "\\AdminsOnly"}, asNobody());
    EXPECT_EQ(client.readLine(), "0x80070005");
    std::lock_guard<std::mutex> lock(server.mutex);
    EXPECT_TRUE(server.connections.empty());
}

TEST_F(FltPortsPeers, ClientRefusesAServerOfAnotherAccount) {
    TestRoot root;
    // The helper, running as nobody, makes its socket and lock file here.
    ASSERT_TRUE(platform::ports::ensurePortFolder());
    ::chmod((root.path() + "/ports").c_str(), 0777);
    ChildProcess impostor({testsupport::binPath("fltport_peer"), "serve", "\\Impostor"}, asNobody());
    ASSERT_EQ(impostor.readLine(), "serving");
    HRESULT hr = 0;
    EXPECT_EQ(connectTo(u"\\Impostor", &hr), nullptr);
    EXPECT_EQ(hr, E_ACCESSDENIED);
}

} // namespace
