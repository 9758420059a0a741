// The stand-in server's protocol side: registration and tokens, scripted replies, faults, the record.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tools/mgmt-server/tests/support/ServerTesting.h"
#include "tools/mgmt-server/MgmtServer.h"

using mgmtserver::kKeepAliveRoute;
using mgmtserver::MgmtServer;
using mgmtserver::Reply;
using mgmttest::api;
using mgmttest::Answer;
using mgmttest::makeClient;
using mgmttest::send;
using web::json::value;

namespace {

// The route relative to the API prefix; api() adds the prefix.
const std::string kThreat = "/notification/threat";
// The keep-alive answer when nothing is queued or scripted and no configuration is set.
const std::string kDefaultKeepAlive = R"({"assets":[],"commands":[],"configuration":{}})";

value parse(const std::string& text) { return value::parse(text); }

// The raw answer to raw bytes sent on a new connection, read until the server closes it.
std::string rawExchange(uint16_t port, const std::string& bytes) {
    // A plain socket instead of the HTTP client, so malformed bytes reach the server unchanged and
    // the raw status line can be checked.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return "connect failed";
    }
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    // The write side was shut down so the server sees end of input. Reading until recv returns 0
    // collects the whole answer, however it is framed.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return answer;
}

} // namespace

// Each registration returns tok-N, with N counting from 1 per server. Only the most recent token
// passes authentication.
TEST(MgmtServerRegistration, TokensCountUpAndOnlyTheLatestIsAccepted) {
    MgmtServer server;
    auto client = makeClient(server.url());
    server.setConfiguration(parse(R"({"keepAliveInterval":1})"));

    const Answer first = send(client, "POST", api("/register"), "{}");
    ASSERT_EQ(first.status, 200);
    // The raw register answer carries the token plus the configuration set just before, here
    // keepAliveInterval 1.
    EXPECT_EQ(parse(first.body), parse(R"({"token":"tok-1","configuration":{"keepAliveInterval":1}})"));
    EXPECT_EQ(mgmttest::registerAgent(client), "tok-2");
    EXPECT_EQ(server.currentToken(), "tok-2");
    EXPECT_EQ(server.registrations(), 2u);

    struct Case {
        std::string token;
        int status;
        std::string answeredBy;
    };
    const Case cases[] = {
        {"", 401, "auth"},      // no token where one is needed
        {"tok-1", 401, "auth"}, // stale
        {"tok-3", 401, "auth"}, // never handed out
        {"tok-2", 200, "default"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so requests()[0] is always the keep-alive just sent.
        server.clearRecords();
        EXPECT_EQ(send(client, "POST", api(kKeepAliveRoute), "{}", c.token).status, c.status) << c.token;
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].answeredBy, c.answeredBy) << c.token;
    }

    // After revocation even the latest token is refused. The next registration continues the count
    // at tok-3 instead of starting over.
    server.revokeToken();
    EXPECT_EQ(send(client, "POST", api(kThreat), "{}", "tok-2").status, 401);
    EXPECT_EQ(mgmttest::registerAgent(client), "tok-3");
    EXPECT_EQ(send(client, "POST", api(kThreat), "{}", "tok-3").status, 200);
}

// Queued replies are used once each, in the order they were queued, and then the default takes
// over.
TEST(MgmtServerKeepAlive, ScriptedRepliesComeInOrderThenTheDefault) {
    MgmtServer server;
    auto client = makeClient(server.url());
    const std::string token = mgmttest::registerAgent(client);
    server.queueKeepAliveReply(parse(R"({"commands":[],"first":true})"));
    server.queueKeepAliveReply(parse("{}"));

    EXPECT_EQ(parse(send(client, "POST", api(kKeepAliveRoute), "{}", token).body), parse(R"({"commands":[],"first":true})"));
    // Compared as text: the queued empty object goes out exactly as "{}", without the default
    // fields added.
    EXPECT_EQ(send(client, "POST", api(kKeepAliveRoute), "{}", token).body, "{}");
    EXPECT_EQ(parse(send(client, "POST", api(kKeepAliveRoute), "{}", token).body), parse(kDefaultKeepAlive));
    EXPECT_EQ(parse(send(client, "POST", api(kKeepAliveRoute), "{}", token).body), parse(kDefaultKeepAlive));
}

// All commands queued before a keep-alive go out together in its default reply, in queue order. A
// command given no parameters is sent with {}. The next reply's list is empty again.
TEST(MgmtServerKeepAlive, QueuedCommandsGoOutOnceWithTheNextDefaultReply) {
    MgmtServer server;
    auto client = makeClient(server.url());
    const std::string token = mgmttest::registerAgent(client);
    server.queueCommand(MgmtServer::command("c1", "agent.uninstall"));
    server.queueCommand(MgmtServer::command("c2", "agent.upgrade", parse(R"({"url":"/installers/setup"})")));

    const value first = parse(send(client, "POST", api(kKeepAliveRoute), "{}", token).body);
    EXPECT_EQ(first.at("commands"), parse(R"([{"id":"c1","name":"agent.uninstall","parameters":{}},
                                             {"id":"c2","name":"agent.upgrade","parameters":{"url":"/installers/setup"}}])"));
    EXPECT_EQ(parse(send(client, "POST", api(kKeepAliveRoute), "{}", token).body).at("commands"), parse("[]"));

    // The program's control path queues too; it needs no token and is not recorded.
    const size_t recorded = server.requests().size();
    // /_commands takes a JSON array of command objects, sent to the next keep-alive as is.
    EXPECT_EQ(send(client, "POST", "/_commands", R"([{"id":"c3","name":"mitigation.shutdown","parameters":{}}])").status,
              200);
    // Valid JSON that is not an array is refused with 400.
    EXPECT_EQ(send(client, "POST", "/_commands", "42").status, 400);
    EXPECT_EQ(server.requests().size(), recorded);
    EXPECT_EQ(parse(send(client, "POST", api(kKeepAliveRoute), "{}", token).body).at("commands"),
              parse(R"([{"id":"c3","name":"mitigation.shutdown","parameters":{}}])"));
}

// A script answers until its count of uses runs out, then another matching script or the default
// answers. kForever never runs out.
TEST(MgmtServerScripts, ScriptsMatchByRouteAndCountTheirUses) {
    MgmtServer server;
    auto client = makeClient(server.url());
    const std::string token = mgmttest::registerAgent(client);
    server.script("/notification/*", Reply::withStatus(500), 2);
    server.script("*", Reply::withStatus(404), 1);
    server.script("/commands/*", Reply::withStatus(503), mgmtserver::kForever);

    struct Step {
        std::string route;
        int status;
        std::string answeredBy;
    };
    const Step steps[] = {
        {kThreat, 500, "script"},
        {"/notification/system-trace", 500, "script"}, // the prefix script is used up now
        {kThreat, 404, "script"},                      // "*" answers once
        {kThreat, 200, "default"},
        {"/commands/a", 503, "script"},
        {"/commands/b", 503, "script"},
        {"/commands/c", 503, "script"},
        {"/privileged-request", 200, "default"},
    };
    for (const Step& s : steps) EXPECT_EQ(send(client, "POST", api(s.route), "{}", token).status, s.status) << s.route;
    const auto recorded = server.requests();
    // One more than the steps because the registration is recorded first, which is also why the
    // steps compare against recorded[i + 1].
    ASSERT_EQ(recorded.size(), std::size(steps) + 1);
    for (size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(recorded[i + 1].answeredBy, steps[i].answeredBy) << i;

    // clearScripts also drops the kForever script, so /commands/d gets the default 200.
    server.clearScripts();
    EXPECT_EQ(send(client, "POST", api("/commands/d"), "{}", token).status, 200);
}

// Shows the order in which answers are chosen. A script with uses left beats the handler. A
// handler returning nullopt falls back to the default reply. A handler that throws gives 500 with
// the exception's message in an error body.
TEST(MgmtServerScripts, HandlerAnswersWhatNoScriptDoes) {
    MgmtServer server;
    auto client = makeClient(server.url());
    const std::string token = mgmttest::registerAgent(client);
    server.setHandler([](const mgmtserver::RecordedRequest& r) -> std::optional<Reply> {
        if (r.route == "/notification/application-inventory") throw std::runtime_error("handler bug");
        if (r.route != kThreat) return std::nullopt;
        value v = value::object();
        v["bodyWas"] = r.json();
        return Reply::json(v, 201);
    });
    server.script(kThreat, Reply::withStatus(503), 1);

    // The one-use script answers first. The handler only sees the second threat, and its reply
    // echoes that request's JSON body.
    EXPECT_EQ(send(client, "POST", api(kThreat), R"({"n":1})", token).status, 503);
    const Answer handled = send(client, "POST", api(kThreat), R"({"n":2})", token);
    EXPECT_EQ(handled.status, 201);
    EXPECT_EQ(parse(handled.body), parse(R"({"bodyWas":{"n":2}})"));
    // Not a threat, so the handler returns nullopt and the default body {} goes out.
    EXPECT_EQ(send(client, "POST", api("/notification/system-trace"), "{}", token).body, "{}");
    const Answer failed = send(client, "POST", api("/notification/application-inventory"), "{}", token);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(parse(failed.body), parse(R"({"error":"handler failed: handler bug"})"));
    // A request without the token never reaches the handler.
    EXPECT_EQ(send(client, "POST", api(kThreat), "{}").status, 401);
}

// Each case scripts one use and sends on a new client. The test checks that the status, content
// type and body reach the client as scripted.
TEST(MgmtServerFaults, ScriptedFaultsReachTheClientAsScripted) {
    struct Case {
        const char* name;
        Reply reply;
        int status;
        std::string contentType;
        std::string body;
    };
    // In the streamed cases the count is the whole body length including the head. "[\"" is 2
    // bytes plus 11 'a' to make 13. With an empty head, all 5 bytes are filler. Text replies
    // default to "text/html; charset=utf-8". A status-only or empty reply has no content type.
    const Case cases[] = {
        {"status", Reply::withStatus(413), 413, "", ""},
        {"status with body", Reply::json(parse(R"({"e":1})"), 503), 503, "application/json", R"({"e":1})"},
        {"html", Reply::text("<html>down</html>"), 200, "text/html; charset=utf-8", "<html>down</html>"},
        {"json type, not json", Reply::text("{not json", "application/json"), 200, "application/json", "{not json"},
        {"empty body", Reply::emptyBody(), 200, "", ""},
        {"null body", Reply::json(value::null()), 200, "application/json", "null"},
        {"delayed", Reply::json(parse("[1]")).after(std::chrono::milliseconds(50)), 200, "application/json", "[1]"},
        {"redirect", [] {
             // Headers added to a reply go out as given. The client reports the 302 itself rather
             // than following Location.
             Reply r = Reply::withStatus(302);
             r.headers.push_back({"Location", "/elsewhere"});
             return r;
         }(), 302, "", ""},
        // Made while sent: the head, then the filler in chunks of 4 bytes.
        {"streamed", Reply::streamed("[\"", 'a', 13, 4), 200, "application/json", "[\"aaaaaaaaaaa"},
        {"streamed, no head", Reply::streamed("", 'z', 5, 100, "text/plain"), 200, "text/plain", "zzzzz"},
    };
    MgmtServer server;
    auto registration = makeClient(server.url());
    const std::string token = mgmttest::registerAgent(registration);
    for (const Case& c : cases) {
        server.script(kThreat, c.reply, 1);
        auto client = makeClient(server.url());
        web::http::http_request request("POST");
        request.set_request_uri(api(kThreat));
        mgmttest::setBody(request, "{}", "application/json");
        request.headers().add("AuthenticationToken", token);
        // The request is built by hand instead of through send, so the raw content type and the
        // body as UTF-8 can be checked.
        web::http::http_response response = client.request(request).get();
        EXPECT_EQ(response.status_code(), c.status) << c.name;
        EXPECT_EQ(response.headers().content_type(), c.contentType) << c.name;
        EXPECT_EQ(response.extract_utf8string(true).get(), c.body) << c.name;
    }
    // Every case was answered by its one-use script, so each shows up as a threat answered by
    // "script".
    const auto threats = server.requests(kThreat);
    ASSERT_EQ(threats.size(), std::size(cases));
    for (const auto& r : threats) EXPECT_EQ(r.answeredBy, "script");
}

// The content type decides how reading JSON fails. text/html makes extract_json refuse with
// http_exception. application/json with invalid text fails in the JSON parser instead. Once both
// one-use scripts are spent, the default reply parses again.
TEST(MgmtServerFaults, NonJsonBodiesFailTheClientsJsonReading) {
    MgmtServer server;
    auto client = makeClient(server.url());
    const std::string token = mgmttest::registerAgent(client);
    auto keepAlive = [&] {
        web::http::http_request request("POST");
        request.set_request_uri(api(kKeepAliveRoute));
        request.headers().add("AuthenticationToken", token);
        return client.request(request).get().extract_json().get();
    };
    server.script(kKeepAliveRoute, Reply::text("<html>maintenance</html>"), 1);
    EXPECT_THROW(keepAlive(), web::http::http_exception); // refused for its content type
    server.script(kKeepAliveRoute, Reply::text("{not json", "application/json"), 1);
    EXPECT_THROW(keepAlive(), web::json::json_exception);
    EXPECT_EQ(keepAlive(), parse(kDefaultKeepAlive));
}

TEST(MgmtServerFaults, ClosingWithoutAnswerFailsTheRequest) {
    MgmtServer server;
    auto registration = makeClient(server.url());
    const std::string token = mgmttest::registerAgent(registration);
    server.script(kThreat, Reply::closeConnection(), mgmtserver::kForever);
    auto client = makeClient(server.url());
    EXPECT_THROW(send(client, "POST", api(kThreat), "{}", token), web::http::http_exception);
    const auto threats = server.requests(kThreat);
    ASSERT_FALSE(threats.empty());
    // Status 0 in the record means the connection was closed without sending any answer.
    EXPECT_EQ(threats[0].status, 0);
    EXPECT_EQ(threats[0].answeredBy, "script");
}

TEST(MgmtServerFaults, StopCutsADelayedAnswerShortAndStartListensAgain) {
    MgmtServer server;
    auto client = makeClient(server.url());
    const std::string token = mgmttest::registerAgent(client);
    const uint16_t port = server.port();
    // A ten-minute delay, so the request is certain to still be pending when stop is called.
    server.script(kKeepAliveRoute, Reply::json(value::object()).after(std::chrono::minutes(10)), 1);

    web::http::http_request request("POST");
    request.set_request_uri(api(kKeepAliveRoute));
    request.headers().add("AuthenticationToken", token);
    auto pending = client.request(request);
    // waitFor returns once the request is recorded, which happens before the delay starts, so stop
    // has a request in flight to cut short.
    ASSERT_EQ(server.waitFor(kKeepAliveRoute, 1).size(), 1u); // recorded before the delay
    server.stop();
    EXPECT_FALSE(server.running());
    EXPECT_THROW(pending.get(), web::http::http_exception);

    auto fresh = makeClient(server.url());
    // After stop nothing listens on the port, so even a new connection fails.
    EXPECT_THROW(send(fresh, "POST", api("/register"), "{}"), web::http::http_exception);

    server.start();
    // start listens on the same port again, so the old URL still works. The token count goes on
    // from tok-1 to tok-2.
    EXPECT_EQ(server.port(), port);
    auto again = makeClient(server.url());
    EXPECT_EQ(mgmttest::registerAgent(again), "tok-2"); // state outlives the stop
}

TEST(MgmtServerFaults, MalformedAndOversizedRequestsAreRefused) {
    mgmtserver::ServerOptions options;
    // The limit is small enough that both oversized cases are refused from their headers alone,
    // before any body is read.
    options.maxBodySize = 1024;
    options.requireToken = false;
    MgmtServer server(options);
    struct Case {
        const char* name;
        std::string bytes;
        std::string statusLine;
    };
    // "12x" is not a number, so 400. 99999999999 is over 1024, so 413. The chunk size fffff hex is
    // 1048575, over 1024, so 413 before any data. The last case sends 3 bytes {"a and then 5 bytes
    // ":1}\n, which the server joins into one 8-byte body.
    const Case cases[] = {
        {"garbage", "NONSENSE\r\n\r\n", "HTTP/1.1 400 "},
        {"bad header", "GET /x HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 "},
        {"bad length", "POST /x HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", "HTTP/1.1 400 "},
        {"too large", "POST /x HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", "HTTP/1.1 413 "},
        {"too large chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffff\r\n", "HTTP/1.1 413 "},
        {"chunked", "POST /api/v1.6/notification/threat HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                    "3\r\n{\"a\r\n5\r\n\":1}\n\r\n0\r\n\r\n",
         "HTTP/1.1 200 "},
    };
    // Each case uses its own connection. Only the well-formed chunked request reaches a route,
    // which is why exactly one threat is recorded.
    for (const Case& c : cases)
        EXPECT_EQ(rawExchange(server.port(), c.bytes).substr(0, c.statusLine.size()), c.statusLine) << c.name;
    const auto threats = server.requests(kThreat);
    ASSERT_EQ(threats.size(), 1u);
    EXPECT_EQ(threats[0].body, "{\"a\":1}\n");
    // Still serving.
    auto client = makeClient(server.url());
    // With requireToken false, registration still hands out tokens, starting at tok-1. The bad
    // requests did not stop the server.
    EXPECT_EQ(mgmttest::registerAgent(client), "tok-1");
}

TEST(MgmtServerRecord, KeepsWhatArrivedAndHowItWasAnswered) {
    mgmttest::TempFolder folder;
    mgmtserver::ServerOptions options;
    options.recordFile = folder.file("record.jsonl");
    MgmtServer server(options);
    auto client = makeClient(server.url());
    const auto before = std::chrono::system_clock::now();
    const std::string token = mgmttest::registerAgent(client);

    web::http::http_request request("POST");
    // %2F and %3F stay encoded in target, path and route. Only lastSegment() decodes them, giving
    // "a/b?c".
    request.set_request_uri(api("/commands/a%2Fb%3Fc"));
    request.headers().add("AuthenticationToken", token);
    request.headers().add("X-Probe", "yes");
    mgmttest::setBody(request, R"({"status":"status.ok","result":{}})", "application/json");
    EXPECT_EQ(client.request(request).get().status_code(), 200);
    // The query is split off: path stops before "?", and query holds "x=1".
    EXPECT_EQ(send(client, "GET", api("/assets/missing?x=1"), {}, token).status, 404);
    // Outside the API prefix the route is the whole path and underApi is false. The request is
    // still recorded and answered 404.
    EXPECT_EQ(send(client, "GET", "/elsewhere").status, 404);
    const auto after = std::chrono::system_clock::now();

    const auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 4u);
    for (size_t i = 0; i < recorded.size(); ++i) {
        // seq counts from 1 in arrival order. Each time lies between the two clocks read around
        // the exchange.
        EXPECT_EQ(recorded[i].seq, i + 1);
        EXPECT_GE(recorded[i].time, before);
        EXPECT_LE(recorded[i].time, after);
    }
    const auto& result = recorded[1];
    EXPECT_EQ(result.method, "POST");
    EXPECT_EQ(result.target, "/api/v1.6/commands/a%2Fb%3Fc");
    EXPECT_EQ(result.path, result.target);
    EXPECT_TRUE(result.underApi);
    EXPECT_EQ(result.route, "/commands/a%2Fb%3Fc");
    EXPECT_EQ(result.lastSegment(), "a/b?c");
    // Header lookups ignore case. An absent header gives nullopt rather than an empty string.
    EXPECT_EQ(result.header("authenticationtoken"), token);
    EXPECT_EQ(result.header("x-probe"), "yes");
    EXPECT_EQ(result.header("X-Missing"), std::nullopt);
    EXPECT_EQ(result.json(), parse(R"({"status":"status.ok","result":{}})"));
    EXPECT_EQ(result.status, 200);
    EXPECT_FALSE(result.tls);

    EXPECT_EQ(recorded[2].path, "/api/v1.6/assets/missing");
    EXPECT_EQ(recorded[2].query, "x=1");
    EXPECT_FALSE(recorded[3].underApi);
    EXPECT_EQ(recorded[3].route, "/elsewhere");

    // A POST under /commands/ is collected as a command result, keyed by the decoded last segment,
    // with the raw segment kept too.
    const auto results = server.commandResults();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].id, "a/b?c");
    EXPECT_EQ(results[0].rawSegment, "a%2Fb%3Fc");
    EXPECT_EQ(results[0].body, parse(R"({"status":"status.ok","result":{}})"));

    // The same record as JSON: GET /_record (itself not recorded) and the file, one line each.
    const value viaHttp = parse(send(client, "GET", "/_record").body);
    ASSERT_EQ(viaHttp.size(), 4u);
    // Fetching /_record did not add a record.
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(viaHttp.at(1).at("route").as_string(), "/commands/a%2Fb%3Fc");
    EXPECT_EQ(viaHttp.at(1).at("json"), parse(R"({"status":"status.ok","result":{}})"));
    EXPECT_EQ(viaHttp.at(1).at("status").as_integer(), 200);
    EXPECT_EQ(viaHttp.at(0).at("answeredBy").as_string(), "default");
    const std::string file = mgmttest::readFile(options.recordFile);
    std::vector<value> lines;
    // Only lines ending in a newline are parsed. Each one is a single request's JSON object.
    for (size_t start = 0, end; (end = file.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(parse(file.substr(start, end - start)));
    ASSERT_EQ(lines.size(), 4u);
    // The file and the /_record array agree entry by entry.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], viaHttp.at(i)) << i;
}

TEST(MgmtServerRecord, WaitForReturnsOnceEnoughRequestsArrived) {
    MgmtServer server;
    auto client = makeClient(server.url());
    const std::string token = mgmttest::registerAgent(client);
    auto pending = pplx::create_task([&] {
        for (int i = 0; i < 3; ++i) send(client, "POST", api(kKeepAliveRoute), "{}", token);
    });
    // waitFor blocks until three requests on this route are recorded. The total of four that
    // waitUntil checks includes the registration.
    EXPECT_EQ(server.waitFor(kKeepAliveRoute, 3).size(), 3u);
    pending.get();
    EXPECT_TRUE(server.waitUntil([](const auto& all) { return all.size() == 4; }));
    // Time-out: what there is.
    EXPECT_EQ(server.waitFor(kThreat, 1, std::chrono::milliseconds(1)).size(), 0u);
    EXPECT_FALSE(server.waitUntil([](const auto& all) { return all.size() > 4; }, std::chrono::milliseconds(1)));
}

TEST(MgmtServerConcurrency, ParallelClientsUseEachScriptExactlyOnceAndAreAllRecorded) {
    MgmtServer server;
    auto registration = makeClient(server.url());
    const std::string token = mgmttest::registerAgent(registration);
    // 8 threads × 15 = 120 threat requests against 40 scripted 503s, so 80 must get 200. Counting
    // the registration, 121 requests are recorded.
    constexpr int kThreads = 8, kEach = 15, kScripted = 40;
    server.script(kThreat, Reply::withStatus(503), kScripted);

    std::vector<std::thread> threads;
    std::atomic<int> refused{0}, accepted{0}, failed{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            auto client = makeClient(server.url());
            for (int i = 0; i < kEach; ++i) {
                try {
                    const int status = send(client, "POST", api(kThreat), "{}", token).status;
                    (status == 503 ? refused : status == 200 ? accepted : failed)++;
                } catch (const std::exception&) {
                    failed++;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    // Exactly 40 refusals shows each scripted use was taken by exactly one request, even under
    // concurrency.
    EXPECT_EQ(refused.load(), kScripted);
    EXPECT_EQ(accepted.load(), kThreads * kEach - kScripted);

    const auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), size_t{kThreads * kEach + 1});
    // seq runs 1 to 121 with no gaps or repeats, and the record is kept in seq order.
    for (size_t i = 0; i < recorded.size(); ++i) EXPECT_EQ(recorded[i].seq, i + 1);
}

TEST(MgmtServerFaults, AStreamedReplyGoesOutInChunksAsItIsMade) {
    // ServerOptions is an aggregate. The designated initializer sets requireToken, and every other
    // member keeps its default.
    MgmtServer server(mgmtserver::ServerOptions{.requireToken = false});
    server.script("/x", Reply::streamed("{", 'p', 9, 3));
    const std::string answer =
        rawExchange(server.port(), "GET /api/v1.6/x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const size_t body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << answer;
    EXPECT_NE(answer.substr(0, body).find("Transfer-Encoding: chunked"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(0, body).find("Content-Length"), std::string::npos) << answer;
    // The reply is chunked with no Content-Length. The head "{" goes out as its own chunk of size
    // 1. The filler follows in pieces of 3 until the body reaches 9 bytes (3+3+2), then the
    // zero-size chunk ends it.
    EXPECT_EQ(answer.substr(body + 4), "1\r\n{\r\n3\r\nppp\r\n3\r\nppp\r\n2\r\npp\r\n0\r\n\r\n");

    // Framed in chunks of a size of its own: 4 bytes each, whatever the pieces.
    Reply framed = Reply::streamed("{", 'p', 8, 3);
    // The same kind of reply, 8 bytes in all, is reframed as "{ppp" and "pppp". The 3-byte pieces
    // no longer show in the framing.
    framed.chunkBytes = 4;
    server.script("/y", framed);
    const std::string again =
        rawExchange(server.port(), "GET /api/v1.6/y HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_NE(again.find("\r\n\r\n"), std::string::npos) << again;
    EXPECT_EQ(again.substr(again.find("\r\n\r\n") + 4), "4\r\n{ppp\r\n4\r\npppp\r\n0\r\n\r\n");
}
