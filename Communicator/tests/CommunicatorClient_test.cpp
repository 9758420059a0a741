// The management-server client against the stand-in server on 127.0.0.1: proxies, headers,
// registration and the token, the status rules, https.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "Communicator/CommunicatorClient.h"
#include "Communicator/testsupport/CommunicatorTesting.h"
#include "platform/testsupport/Eventually.h"
#include "tools/mgmt-server/MgmtServer.h"
#include "port/system/ProcessUtilities.h"
#include "win/winhttp.h"

using testsupport::narrow;
using testsupport::wide;
using mgmtserver::MgmtServer;
using mgmtserver::RecordedRequest;
using mgmtserver::Reply;
using tavrin::CommunicatorClient;
using tavrin::LogLevel;
using web::json::value;

namespace {

const std::string kThreat = "/notification/threat";

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine = std::make_unique<testsupport::AgentMachine>();
        server = std::make_unique<MgmtServer>();
    }

    std::unique_ptr<CommunicatorClient> makeClient(std::chrono::milliseconds interval = std::chrono::milliseconds(50),
                                                   const std::wstring& proxy = L"") {
        return CommunicatorClient::create(wide(server->url()), proxy, testsupport::kAgentUid, {interval});
    }

    // POST of {"n": n} to the threat path.
    web::http::http_response post(CommunicatorClient& client, int n = 1,
                                  pplx::cancellation_token token = pplx::cancellation_token::none()) {
        value body = value::object();
        body["n"] = value::number(n);
        return client.request(L"POST", wide(kThreat), body, token);
    }

    std::unique_ptr<testsupport::AgentMachine> machine;
    std::unique_ptr<MgmtServer> server;
};

std::vector<std::string> headerNames(const RecordedRequest& request) {
    std::vector<std::string> names;
    for (const auto& header : request.headers) names.push_back(header.name);
    return names;
}

void storeWinHttpSetting(const std::string& proxyList) {
    std::vector<BYTE> bytes;
    auto put = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<BYTE>(v >> (8 * i)));
    };
    put(0x18);
    put(1);
    put(proxyList.empty() ? 1 : 3);
    put(static_cast<uint32_t>(proxyList.size()));
    bytes.insert(bytes.end(), proxyList.begin(), proxyList.end());
    put(0);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                              L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", 0,
                              nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, L"WinHttpSettings", 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

} // namespace

// --- Proxies -------------------------------------------------------------------------------------

TEST_F(ClientTest, ProxyFromSettingTable) {
    enum Mode { Disabled, Auto, Uri };
    struct Case {
        const wchar_t* setting;
        std::string winHttp; // the machine's WinHTTP proxy list ("" direct)
        Mode mode;
        std::string address;
        bool error;
    } cases[] = {
        {L"", "", Disabled, "", false},
        {L"none", "", Disabled, "", false},
        {L"auto", "", Auto, "", false},
        {L"http://proxy.example:3128", "", Uri, "http://proxy.example:3128/", false},
        // The words compare exactly: "None" is a (relative) proxy URI.
        {L"None", "", Uri, "None", false},
        {L"not a uri", "", Disabled, "", true},
        {L"http://proxy example:3128", "", Disabled, "", true},
        {L"system", "", Disabled, "", false},
        {L"system", "proxy.example:8080", Uri, "http://proxy.example:8080/", false},
        {L"system", "https=secure.example:443;http=plain.example:80", Uri, "http://plain.example:80/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.setting) + " / " + c.winHttp);
        storeWinHttpSetting(c.winHttp);
        testsupport::LogCapture log;
        const web::web_proxy proxy = CommunicatorClient::proxyFromSetting(c.setting);
        EXPECT_EQ(proxy.is_disabled(), c.mode == Disabled);
        EXPECT_EQ(proxy.is_auto_discovery(), c.mode == Auto);
        EXPECT_EQ(proxy.is_specified(), c.mode == Uri);
        if (c.mode == Uri) {
            EXPECT_EQ(proxy.address().to_string(), c.address);
        }
        EXPECT_EQ(log.count(LogLevel::Error, L"uri_exception when reading proxy: "), c.error ? 1u : 0u) << log.dump();
    }
}

TEST_F(ClientTest, ProxyLogLineNamesTheProxyWithoutItsPassword) {
    testsupport::LogCapture log;
    auto client = makeClient(std::chrono::milliseconds(50), L"http://agent:s3cret@proxy.example:3128");
    EXPECT_TRUE(client->config().proxy().is_specified());
    const auto lines = log.find(LogLevel::Info, L"Proxy is set to: ", "CommunicatorClient");
    ASSERT_EQ(lines.size(), 1u) << log.dump();
    EXPECT_EQ(lines[0].text, L"Proxy is set to: http://proxy.example:3128/");
    EXPECT_EQ(log.dump().find("s3cret"), std::string::npos) << log.dump();
    EXPECT_EQ(log.count(LogLevel::Info, L"Creating Communicator client for: " + wide(server->apiUrl())), 1u)
        << log.dump();

    // No proxy: no proxy line.
    log.clear();
    makeClient();
    EXPECT_EQ(log.count(LogLevel::Info, L"Proxy is set to"), 0u) << log.dump();

    // A proxy text that does not parse: the error names it without its password.
    log.clear();
    EXPECT_TRUE(CommunicatorClient::proxyFromSetting(L"http://agent:s3cret@proxy example:3128").is_disabled());
    const auto errors = log.find(LogLevel::Error, L"uri_exception when reading proxy: ", "CommunicatorClient");
    ASSERT_EQ(errors.size(), 1u) << log.dump();
    EXPECT_NE(errors[0].text.find(L"http://proxy example:3128"), std::wstring::npos) << log.dump();
    EXPECT_EQ(log.dump().find("s3cret"), std::string::npos) << log.dump();
    EXPECT_EQ(log.dump().find("agent:"), std::string::npos) << log.dump();
}

// --- Headers, registration and the token --------------------------------------------------------

TEST_F(ClientTest, FirstRequestRegistersWithoutATokenThenCarriesIt) {
    auto client = makeClient();
    EXPECT_EQ(post(*client).status_code(), 200);

    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    const RecordedRequest& registration = requests[0];
    const RecordedRequest& notification = requests[1];
    const std::string userAgent = "Tavrin Agent " + narrow(getAgentVersion());

    EXPECT_EQ(registration.method, "POST");
    EXPECT_EQ(registration.target, "/api/v1.6/register");
    EXPECT_EQ(headerNames(registration),
              (std::vector<std::string>{"Host", "Content-Length", "Content-Type", "TavrinApiVersion", "User-Agent",
                                        "Connection"}));
    EXPECT_FALSE(registration.header("AuthenticationToken"));
    EXPECT_EQ(registration.header("User-Agent"), userAgent);
    EXPECT_EQ(registration.header("TavrinApiVersion"), "1.6");
    EXPECT_EQ(registration.header("Content-Type"), "application/json");
    const value body = registration.json();
    for (const char* key : {"agent_version", "encrypted_applications", "hardware_information", "machine_sid",
                            "network_information", "software_information", "uuid"})
        EXPECT_TRUE(body.has_field(key)) << key << " missing in " << body.serialize();
    EXPECT_EQ(body.size(), 7u);
    EXPECT_EQ(body.at("uuid").as_string(), narrow(testsupport::kAgentUid));
    EXPECT_EQ(body.at("agent_version").as_string(), narrow(getAgentVersion()));
    EXPECT_TRUE(body.at("encrypted_applications").is_boolean());

    EXPECT_EQ(notification.target, "/api/v1.6" + kThreat);
    EXPECT_EQ(headerNames(notification),
              (std::vector<std::string>{"Host", "AuthenticationToken", "Content-Length", "Content-Type",
                                        "TavrinApiVersion", "User-Agent", "Connection"}));
    EXPECT_EQ(notification.header("AuthenticationToken"), "tok-1");
    EXPECT_EQ(notification.header("User-Agent"), userAgent);
    EXPECT_EQ(notification.header("TavrinApiVersion"), "1.6");
    EXPECT_EQ(notification.body, R"({"n":1})");

    // The token is kept: the next request does not register.
    post(*client, 2);
    ASSERT_EQ(server->requests().size(), 3u);
    EXPECT_EQ(server->requests()[2].header("AuthenticationToken"), "tok-1");
}

TEST_F(ClientTest, TheFirstSuccessfulRegistrationIsRecordedOnce) {
    EXPECT_FALSE(testsupport::AgentMachine::everConnected());
    server->script(mgmtserver::kRegisterRoute, Reply::withStatus(503), 2);
    auto client = makeClient();
    post(*client);
    EXPECT_EQ(testsupport::AgentMachine::everConnected(), 1u);
    EXPECT_EQ(server->registrations(), 1u);
}

// --- Status rules --------------------------------------------------------------------------------

TEST_F(ClientTest, StatusTable) {
    auto client = makeClient();
    post(*client); // registered: the table's requests carry "tok-1"
    struct Case {
        Reply reply;
        bool throws;
        LogLevel level;       // of the record the status leaves (Trace when none is expected)
        std::wstring record;  // its text; empty: no record at all
    } cases[] = {
        {Reply::json(value::object(), 200), false, LogLevel::Trace, L""},
        {Reply::json(value::object(), 201), false, LogLevel::Trace, L"Got 201 success response"},
        {Reply::withStatus(204), false, LogLevel::Trace, L"Got 204 success response"},
        {Reply::withStatus(302), false, LogLevel::Warn, L"Got 302 response, should be handled in http lib (Found)"},
        {Reply::withStatus(404), true, LogLevel::Error, L"Got 404 response with Not Found"},
        {Reply::withStatus(500), true, LogLevel::Error, L"Got 500 response with Internal Server Error"},
        {Reply::withStatus(400), true, LogLevel::Error, L"Got 400 response with Bad Request"},
        {Reply::withStatus(503), true, LogLevel::Error, L"Got 503 response with Service Unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.status);
        server->script(kThreat, c.reply);
        testsupport::LogCapture log;
        if (!c.throws) {
            EXPECT_EQ(post(*client).status_code(), c.reply.status);
            if (!c.record.empty()) {
                EXPECT_EQ(log.count(c.level, c.record, "CommunicatorClient"), 1u) << log.dump();
            }
            EXPECT_EQ(log.count(LogLevel::Error), 0u) << log.dump();
            continue;
        }
        try {
            post(*client);
            ADD_FAILURE() << "no exception";
        } catch (const web::http::http_exception& e) {
            EXPECT_EQ(e.error_code().value(), c.reply.status);
        }
        // Three ERROR records, then the exception record; the token never appears.
        const auto lines = log.lines();
        std::vector<std::wstring> texts;
        for (const auto& line : lines)
            if (line.level <= LogLevel::Warn) texts.push_back(line.text);
        ASSERT_EQ(texts.size(), 4u) << log.dump();
        EXPECT_EQ(texts[0], c.record);
        EXPECT_EQ(texts[1].rfind(L"Request: POST " + wide(server->apiUrl()) + L"/notification/threat", 0), 0u) << narrow(texts[1]);
        EXPECT_NE(texts[1].find(L"AuthenticationToken: <redacted>"), std::wstring::npos) << narrow(texts[1]);
        EXPECT_NE(texts[1].find(L"{\"n\":1}"), std::wstring::npos) << narrow(texts[1]);
        EXPECT_EQ(texts[2].rfind(L"Response: HTTP/1.1 " + std::to_wstring(c.reply.status), 0), 0u) << narrow(texts[2]);
        EXPECT_EQ(texts[3].rfind(L"Exception thrown; type = web::http::http_exception", 0), 0u) << narrow(texts[3]);
        EXPECT_EQ(log.dump().find("tok-1"), std::string::npos) << log.dump();
    }
    // One request per case (no resend) plus the first two.
    EXPECT_EQ(server->requests(kThreat).size(), 1u + std::size(cases));
}

TEST_F(ClientTest, A401RegistersAgainAndResendsTheSameRequest) {
    auto client = makeClient();
    post(*client, 1);
    server->script(kThreat, Reply::withStatus(401));
    testsupport::LogCapture log;
    const web::http::http_response response = post(*client, 2);
    EXPECT_EQ(response.status_code(), 200);

    const auto threats = server->requests(kThreat);
    ASSERT_EQ(threats.size(), 3u);
    EXPECT_EQ(threats[1].status, 401);
    EXPECT_EQ(threats[1].header("AuthenticationToken"), "tok-1");
    EXPECT_EQ(threats[2].status, 200);
    EXPECT_EQ(threats[2].header("AuthenticationToken"), "tok-2");
    EXPECT_EQ(threats[2].body, threats[1].body);
    EXPECT_EQ(server->registrations(), 2u);
    // The registration came between the two.
    const auto registrations = server->requests(mgmtserver::kRegisterRoute);
    EXPECT_GT(registrations.back().seq, threats[1].seq);
    EXPECT_LT(registrations.back().seq, threats[2].seq);
    EXPECT_EQ(log.count(LogLevel::Error, L"Got 401; re-register and retry"), 1u) << log.dump();
    EXPECT_EQ(log.count(LogLevel::Trace, L"Got auth token of 5 characters"), 1u) << log.dump();
    EXPECT_EQ(log.dump().find("tok-"), std::string::npos) << log.dump();
}

TEST_F(ClientTest, ASecond401InARowWaitsTheRegistrationInterval) {
    // An hour: the wait is seen, then cut short by the token.
    auto client = makeClient(std::chrono::hours(1));
    post(*client, 1);
    server->script(kThreat, Reply::withStatus(401), mgmtserver::kForever);
    testsupport::LogCapture log;
    pplx::cancellation_token_source cancellation;
    auto call = std::async(std::launch::async, [&] { return post(*client, 2, cancellation.get_token()); });
    testsupport::CancelOnExit cancelOnExit{cancellation};
    ASSERT_TRUE(testsupport::eventually(
        [&] { return log.count(LogLevel::Warn, L"The server refused a token it has just issued") == 1; }))
        << log.dump();
    // Registered once at once after the first 401; not again after the second.
    EXPECT_EQ(server->registrations(), 2u);
    EXPECT_EQ(server->requests(kThreat).size(), 3u);
    cancellation.cancel();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_THROW(call.get(), pplx::task_canceled);
    EXPECT_EQ(server->registrations(), 2u);
    EXPECT_EQ(server->requests(kThreat).size(), 3u);
}

TEST_F(ClientTest, RegistrationRetriesAfterRefusalsAndAnswersThatAreNotJson) {
    server->script(mgmtserver::kRegisterRoute, Reply::withStatus(503));
    server->script(mgmtserver::kRegisterRoute, Reply::text("<html>maintenance</html>"));
    auto client = makeClient();
    testsupport::LogCapture log;
    EXPECT_EQ(post(*client).status_code(), 200);

    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(requests[i].route, mgmtserver::kRegisterRoute);
    // The request went out only after the registration succeeded, with its token.
    EXPECT_EQ(requests[3].route, kThreat);
    EXPECT_EQ(requests[3].header("AuthenticationToken"), "tok-1");
    EXPECT_EQ(log.count(LogLevel::Error, L"Registration failed (503)"), 1u) << log.dump();
    EXPECT_EQ(log.count(LogLevel::Warn, L"http_exception: "), 1u) << log.dump();
    EXPECT_EQ(log.count(LogLevel::Warn, L"Registration failure; waiting"), 2u) << log.dump();
    EXPECT_EQ(log.count(LogLevel::Info, L"Registration Successful"), 2u) << log.dump();
}

TEST_F(ClientTest, ARegistrationReplyWithoutATokenFailsAndKeepsNoToken) {
    server->script(mgmtserver::kRegisterRoute, Reply::json(value::parse(R"({"configuration":{}})")));
    auto client = makeClient();
    try {
        client->registerWithRetry(pplx::cancellation_token::none());
        FAIL() << "no exception";
    } catch (const web::json::json_exception& e) {
        EXPECT_NE(std::string(e.what()).find("Key not found"), std::string::npos) << e.what();
    }
    // Still no token: the next request registers first.
    post(*client);
    EXPECT_EQ(server->requests(mgmtserver::kRegisterRoute).size(), 2u);
    EXPECT_EQ(server->requests(kThreat).at(0).header("AuthenticationToken"), "tok-1");
}

TEST_F(ClientTest, CancellingDuringTheRegistrationWaitReturnsAtOnce) {
    server->script(mgmtserver::kRegisterRoute, Reply::withStatus(503), mgmtserver::kForever);
    auto client = makeClient(std::chrono::hours(1));
    testsupport::LogCapture log;
    pplx::cancellation_token_source cancellation;
    auto registration = std::async(std::launch::async, [&] { return client->registerWithRetry(cancellation.get_token()); });
    // A request meanwhile waits for the registration; it is cancelled too.
    auto request = std::async(std::launch::async, [&] { return post(*client, 1, cancellation.get_token()); });
    testsupport::CancelOnExit cancelOnExit{cancellation};
    ASSERT_TRUE(testsupport::eventually([&] { return log.count(LogLevel::Warn, L"Registration failure; waiting") >= 1; }));
    cancellation.cancel();
    ASSERT_EQ(registration.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(request.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_THROW(registration.get(), pplx::task_canceled);
    EXPECT_THROW(request.get(), pplx::task_canceled);
    EXPECT_TRUE(server->requests(kThreat).empty());
}

TEST_F(ClientTest, ARequestWaitsForARegistrationUnderWayOnAnotherThread) {
    server->script(mgmtserver::kRegisterRoute, Reply::withStatus(503), 3);
    auto client = makeClient();
    testsupport::LogCapture log;
    auto registration = std::async(std::launch::async, [&] { return client->registerWithRetry(pplx::cancellation_token::none()); });
    ASSERT_TRUE(testsupport::eventually([&] { return log.count(LogLevel::Warn, L"Registration failure; waiting") >= 1; }));
    EXPECT_EQ(post(*client).status_code(), 200);
    registration.get();
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[3].status, 200);
    EXPECT_EQ(requests[3].route, mgmtserver::kRegisterRoute);
    EXPECT_EQ(requests[4].route, kThreat);
    EXPECT_EQ(requests[4].header("AuthenticationToken"), "tok-1");
}

TEST_F(ClientTest, ConcurrentRequestsRefusedForOneLostTokenRegisterOnce) {
    auto client = makeClient(std::chrono::hours(1));
    post(*client);
    server->revokeToken();
    testsupport::LogCapture log;
    // Several threads find the token refused at about the same time; the first to get the lock
    // registers, the others take the new token instead of dropping it again.
    pplx::cancellation_token_source cancellation;
    std::vector<std::future<web::http::http_response>> calls;
    for (int n = 0; n < 6; ++n)
        calls.push_back(std::async(std::launch::async, [&, n] { return post(*client, n, cancellation.get_token()); }));
    testsupport::CancelOnExit cancelOnExit{cancellation};
    for (auto& call : calls) {
        ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(call.get().status_code(), 200);
    }
    EXPECT_EQ(server->registrations(), 2u);
    EXPECT_EQ(log.count(LogLevel::Warn, L"The server refused a token it has just issued"), 0u) << log.dump();
}

// --- https ---------------------------------------------------------------------------------------

class HttpsClientTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        if (IsSkipped()) return;
        const std::string folder = machine->root().path() + "/tls";
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(folder + "/other");
        files = mgmtserver::makeTestCertificates(folder);
        stranger = mgmtserver::makeTestCertificates(folder + "/other", "Another Test CA");
        mgmtserver::ServerOptions options;
        options.tls = files;
        server = std::make_unique<MgmtServer>(options);
        const char* previous = std::getenv("SSL_CERT_FILE");
        if (previous) previousCertFile = previous;
    }
    void TearDown() override {
        if (previousCertFile)
            ::setenv("SSL_CERT_FILE", previousCertFile->c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
    }
    mgmtserver::TlsFiles files, stranger;
    std::optional<std::string> previousCertFile;
};

TEST_F(HttpsClientTest, TalksTlsToAServerOfTheTrustedCa) {
    ::setenv("SSL_CERT_FILE", files.caCertFile.c_str(), 1);
    auto client = makeClient();
    EXPECT_TRUE(client->config().validate_certificates());
    EXPECT_EQ(post(*client).status_code(), 200);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].tls);
    EXPECT_TRUE(requests[1].tls);
    EXPECT_EQ(requests[1].header("AuthenticationToken"), "tok-1");
}

TEST_F(HttpsClientTest, RefusesACertificateOfAnotherCa) {
    ::setenv("SSL_CERT_FILE", stranger.caCertFile.c_str(), 1);
    auto client = makeClient(std::chrono::hours(1));
    testsupport::LogCapture log;
    pplx::cancellation_token_source cancellation;
    auto call = std::async(std::launch::async, [&] { return post(*client, 1, cancellation.get_token()); });
    testsupport::CancelOnExit cancelOnExit{cancellation};
    // The registration fails on the certificate and waits for its next attempt.
    ASSERT_TRUE(testsupport::eventually([&] { return log.count(LogLevel::Warn, L"Registration failure; waiting") >= 1; }));
    EXPECT_TRUE(server->waitForTlsHandshakeFailures(1));
    EXPECT_EQ(log.count(LogLevel::Warn, L"http_exception: "), 1u) << log.dump();
    cancellation.cancel();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_THROW(call.get(), pplx::task_canceled);
    EXPECT_TRUE(server->requests().empty());
}
