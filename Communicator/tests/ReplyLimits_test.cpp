// How much of a reply the client reads: each kind of reply up to its limit, the reading stopped at
// the limit (the server can send no more on that connection), a body handed to a consumer as it
// arrives, and a cancelled token ending the reading of a reply that is still arriving.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "Communicator/CommunicatorClient.h"
#include "Communicator/testsupport/CommunicatorFixture.h"
#include "platform/testsupport/Eventually.h"

using mgmtserver::kKeepAliveRoute;
using mgmtserver::MgmtServer;
using mgmtserver::Reply;
using tavrin::CommunicatorClient;
using tavrin::LogLevel;
using testsupport::eventually;
using testsupport::wide;
using web::json::value;

namespace {

using Kind = CommunicatorClient::ReplyKind;

constexpr uint64_t kLimit = 1 << 20;

// A reply that never ends, in chunks of 64 KiB; counts the bytes the server made of it.
struct Endless {
    std::shared_ptr<std::atomic<uint64_t>> made = std::make_shared<std::atomic<uint64_t>>(0);

    Reply reply(const std::string& head, std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                size_t piece = 64 * 1024) const {
        Reply r = Reply::streamed(head, ' ', UINT64_MAX, piece);
        auto inner = r.pieces;
        auto counter = made;
        r.pieces = [inner, counter, pause] {
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
            std::string next = inner();
            *counter += next.size();
            return next;
        };
        return r;
    }

    // Waits until the server has stopped making the reply (its writes fail once the client closed).
    uint64_t settled() const {
        uint64_t last = made->load();
        for (int still = 0; still < 10;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const uint64_t now = made->load();
            still = now == last ? still + 1 : 0;
            last = now;
        }
        return last;
    }
};

class ReplyLimits : public testsupport::CommunicatorTest {
protected:
    void SetUp() override {
        CommunicatorTest::SetUp();
        for (Kind kind : {Kind::Json, Kind::Asset, Kind::Installer})
            CommunicatorClient::setMaxReplyBytesForTests(kind, kLimit);
    }
    void TearDown() override {
        CommunicatorTest::TearDown();
        for (Kind kind : {Kind::Json, Kind::Asset, Kind::Installer})
            CommunicatorClient::setMaxReplyBytesForTests(kind, CommunicatorClient::defaultMaxReplyBytes(kind));
    }

    std::unique_ptr<CommunicatorClient> makeClient() {
        return CommunicatorClient::create(wide(server->url()), L"", testsupport::kAgentUid,
                                          {std::chrono::milliseconds(50)});
    }
};

} // namespace

// Whatever the kind of reply, an endless one is refused once the limit has arrived, its connection
// is closed (the server's writes fail and it stops), and the next request goes out on a fresh one.
TEST_F(ReplyLimits, AnEndlessReplyIsCutAtItsKindsLimitAndItsConnectionClosed) {
    auto client = makeClient();
    const struct {
        const char* name;
        Kind kind;
        bool consumed;
    } rows[] = {{"json", Kind::Json, false}, {"asset", Kind::Asset, false}, {"installer", Kind::Installer, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Endless endless;
        server->script("/assets/endless", endless.reply("["));
        testsupport::LogCapture log;
        uint64_t consumed = 0;
        CommunicatorClient::ReplyBody body{row.kind, nullptr};
        if (row.consumed) body.consume = [&](const uint8_t*, size_t size) { consumed += size; };
        try {
            client->get(L"/assets/endless", pplx::cancellation_token::none(), body);
            ADD_FAILURE() << "the endless reply was taken";
        } catch (const web::http::http_exception& e) {
            EXPECT_STREQ(e.what(), "Reply too large");
        }
        EXPECT_EQ(log.count(LogLevel::Error, L"Reply too large: more than 1048576 bytes arrived"), 1u) << log.dump();
        EXPECT_LE(consumed, kLimit);
        // What the server could still write went into the sockets' buffers, no further.
        EXPECT_LT(endless.settled(), kLimit + (16u << 20));
        // The next request of the client is answered on a connection of its own.
        value reply = client->request(L"POST", L"/notification/x", value::object(), pplx::cancellation_token::none())
                          .extract_json()
                          .get();
        EXPECT_EQ(reply, value::object());
    }
}

// A Content-Length above the limit is refused before any of the body is read.
TEST_F(ReplyLimits, ADeclaredLengthAboveTheLimitIsRefusedBeforeTheBody) {
    auto client = makeClient();
    server->script("/assets/big", Reply::text(std::string(kLimit + 1, 'x'), "application/octet-stream"));
    server->script("/assets/fits", Reply::text(std::string(kLimit, 'y'), "application/octet-stream"));
    testsupport::LogCapture log;
    const CommunicatorClient::ReplyBody asset{Kind::Asset, nullptr};
    EXPECT_THROW(client->get(L"/assets/big", pplx::cancellation_token::none(), asset), web::http::http_exception);
    EXPECT_EQ(log.count(LogLevel::Error, L"Reply too large: 1048577 bytes, at most 1048576 are taken; refused"), 1u)
        << log.dump();
    // Exactly the limit is taken, whole.
    const auto bytes = client->get(L"/assets/fits", pplx::cancellation_token::none(), asset).extract_vector().get();
    EXPECT_EQ(bytes, std::vector<unsigned char>(kLimit, 'y'));
}

// A consumer gets the body piece by piece, in order, and the reply's own body stays empty; an
// exception it throws refuses the reply and passes out of the request.
TEST_F(ReplyLimits, AConsumerTakesTheBodyAsItArrivesAndItsFailureEndsTheReading) {
    auto client = makeClient();
    std::string body;
    for (int i = 0; body.size() < 300000; ++i) body += std::to_string(i) + ",";
    Reply chunked = Reply::text(body, "application/octet-stream");
    chunked.headers.push_back({"Transfer-Encoding", "chunked"});
    server->script("/installers/a.exe", chunked);
    std::string taken;
    CommunicatorClient::ReplyBody sink{Kind::Installer, [&](const uint8_t* data, size_t size) {
                                           taken.append(reinterpret_cast<const char*>(data), size);
                                       }};
    auto response = client->getAbsolute(wide(server->absoluteUrl("/installers/a.exe")),
                                         pplx::cancellation_token::none(), sink);
    EXPECT_EQ(response.status_code(), 200);
    EXPECT_EQ(taken, body);

    Endless endless;
    server->script("/installers/b.exe", endless.reply(""));
    uint64_t seen = 0;
    const CommunicatorClient::ReplyBody failing{Kind::Installer, [&](const uint8_t*, size_t size) {
                                                    seen += size;
                                                    if (seen > 100000) throw std::runtime_error("disk full");
                                                }};
    try {
        client->getAbsolute(wide(server->absoluteUrl("/installers/b.exe")), pplx::cancellation_token::none(), failing);
        ADD_FAILURE() << "the failed consumer's reply was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk full");
    }
    EXPECT_LT(endless.settled(), uint64_t{16} << 20);
}

// A reply that keeps arriving, slowly, never reaches the limit or the library's time-out: cancelling
// the request's token ends its reading, and a stop of the communicator ends a keep-alive reading one.
TEST_F(ReplyLimits, CancellingEndsTheReadingOfAReplyStillArriving) {
    auto client = makeClient();
    Endless drip;
    server->script("/assets/drip", drip.reply("[", std::chrono::milliseconds(20), 16));
    pplx::cancellation_token_source source;
    auto request = std::async(std::launch::async, [&] {
        return client->get(L"/assets/drip", source.get_token(), CommunicatorClient::ReplyBody{Kind::Asset, nullptr});
    });
    ASSERT_TRUE(eventually([&] { return drip.made->load() > 100; }));
    source.cancel();
    ASSERT_EQ(request.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_THROW(request.get(), pplx::task_canceled);

    Endless keepAlive;
    server->script(kKeepAliveRoute, keepAlive.reply(R"({"padding":")", std::chrono::milliseconds(20), 16));
    testsupport::LogCapture log;
    make(testsupport::quickOptions(), [](tavrin::Structs::AgentParams& params) { params.keepAliveInterval = 1; });
    communicator->start();
    ASSERT_TRUE(eventually([&] { return keepAlive.made->load() > 100; }));
    auto stopped = std::async(std::launch::async, [&] { communicator->stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(log.count(LogLevel::Error, L"Exception thrown in keepAliveThread"), 0u) << log.dump();
}
