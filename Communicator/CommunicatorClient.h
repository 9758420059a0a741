// The HTTP client of the management server's REST interface: connection settings (base URI, proxy,
// certificate validation), the headers of every request, the authentication token with the
// registration that obtains it, and the rules by which statuses are answered.
//
//   auto client = CommunicatorClient::create(L"https://mgmt.example:8443", L"none", agentUid);
//   web::http::http_response reply = client->request(L"POST", L"/commands/42", resultJson, token);
//
// Every request goes through send(), which registers first when no token is held, puts the token
// into "AuthenticationToken", and on a 401 registers again and sends an equal request once more.
// Statuses of 400 and more (other than 401) throw web::http::http_exception with the status as its
// code; transport failures throw web::http::http_exception with the system's code; a cancelled
// token throws pplx::task_canceled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <cpprest/http_client.h>
#include <cpprest/json.h>
#include <pplx/pplxtasks.h>

namespace tavrin {

class CommunicatorClient {
public:
    // Makes one request to send; called again for every resend, so that a request whose body is a
    // stream goes out whole each time.
    using RequestFactory = std::function<web::http::http_request()>;

    struct Options {
        // The wait between registration attempts, and before a request that was refused (401) with
        // a token just obtained registers once more.
        std::chrono::milliseconds registrationInterval{30000};
    };

    // What a reply is, for the most of its body that is taken: a JSON reply (registration,
    // keep-alives, notifications, command results, uploads), a signed asset, or an installer of a
    // software update. A reply that is longer is refused: one whose Content-Length says so before
    // its body is read, any other as soon as that many bytes have arrived; its connection is
    // closed, so nothing more is read from the socket (ERROR "Reply too large ...", then
    // web::http::http_exception "Reply too large").
    enum class ReplyKind { Json, Asset, Installer };
    static constexpr uint64_t kMaxJsonReplyBytes = uint64_t{2} << 20;
    // About 640,000 digests of a hash list.
    static constexpr uint64_t kMaxAssetBytes = uint64_t{32} << 20;
    static constexpr uint64_t kMaxInstallerBytes = uint64_t{256} << 20;
    static uint64_t defaultMaxReplyBytes(ReplyKind kind);
    static uint64_t maxReplyBytes(ReplyKind kind);
    // Tests lower the limits (and put the default back).
    static void setMaxReplyBytesForTests(ReplyKind kind, uint64_t bytes);

    // Where the body of a reply goes. By default it is kept in memory and read through the
    // reply's extract_* operations; with `consume`, each piece goes there as it arrives (an
    // exception it throws refuses the reply and passes out of the request) and the reply's body
    // is empty. Either way the body has been read, within the kind's limit, when the request
    // returns, and cancelling the request's token ends the reading at once.
    struct ReplyBody {
        ReplyKind kind = ReplyKind::Json;
        std::function<void(const uint8_t* data, size_t size)> consume;
    };

    // Where the first successful registration is recorded (REG_DWORD 1 under HKEY_LOCAL_MACHINE).
    static constexpr const wchar_t* kEverConnectedKey = L"SYSTEM\\CurrentControlSet\\Services\\TavrinAgent\\Parameters";
    static constexpr const wchar_t* kEverConnectedValue = L"EverConnectedToManagement";

    // Builds the base URI ("<server>/api/v1.6") and the configuration, then the client. A server URL
    // that does not parse throws web::uri_exception.
    static std::unique_ptr<CommunicatorClient> create(const std::wstring& serverUrl, const std::wstring& proxy,
                                                      const std::wstring& agentUid, Options options);
    static std::unique_ptr<CommunicatorClient> create(const std::wstring& serverUrl, const std::wstring& proxy,
                                                      const std::wstring& agentUid);
    // The server URL with the segments "api" and "v1.6" appended; web::uri_exception when it does
    // not parse.
    static web::uri makeBaseUri(const std::wstring& serverUrl);
    // The proxy of the setting, certificate validation on, redirects not followed, the library's
    // 30-second time-out.
    static web::http::client::http_client_config makeConfig(const std::wstring& proxy);
    // "" or "none": no proxy; "auto": automatic discovery; "system": the machine's WinHTTP default
    // (a named proxy, else none); anything else: that text as the proxy URI. A URI that does not
    // parse: ERROR "uri_exception when reading proxy: %S" and no proxy. The words compare exactly.
    static web::web_proxy proxyFromSetting(const std::wstring& setting);

    CommunicatorClient(const web::uri& baseUri, const web::http::client::http_client_config& config,
                       std::wstring agentUid, Options options);
    CommunicatorClient(const web::uri& baseUri, const web::http::client::http_client_config& config,
                       std::wstring agentUid);
    CommunicatorClient(const CommunicatorClient&) = delete;
    CommunicatorClient& operator=(const CommunicatorClient&) = delete;

    // Method, request URI = path (relative to the base URI), the default headers, and a JSON body
    // (sent as UTF-8 "application/json") when the body is not null.
    web::http::http_request makeRequest(const std::wstring& method, const std::wstring& path,
                                        const web::json::value& body) const;
    // Sets "User-Agent" and "TavrinApiVersion".
    static void addDefaultHeaders(web::http::http_request& request);

    // Blocking: sends the factory's request with the default headers and the token and answers
    // the reply by the status rules (see the top of this file). The reply's body has been read
    // (a JSON reply unless `body` says otherwise; see ReplyBody).
    web::http::http_response send(const RequestFactory& makeRequest, pplx::cancellation_token token);
    web::http::http_response send(const RequestFactory& makeRequest, pplx::cancellation_token token,
                                  const ReplyBody& body);
    // makeRequest and send.
    web::http::http_response request(const std::wstring& method, const std::wstring& path,
                                     const web::json::value& body, pplx::cancellation_token token);
    // The same with the JSON body given as its text (no body when the text is empty).
    web::http::http_response requestJsonText(const std::wstring& method, const std::wstring& path,
                                             const std::string& jsonText, pplx::cancellation_token token);
    web::http::http_response get(const std::wstring& path, pplx::cancellation_token token);
    web::http::http_response get(const std::wstring& path, pplx::cancellation_token token, const ReplyBody& body);

    // Registers anew (whatever token is held) until it succeeds or the token is cancelled, holding
    // the client's lock; returns the registration reply.
    web::json::value registerWithRetry(pplx::cancellation_token token);
    // The token, registering first when none is held.
    std::wstring getAuthToken(pplx::cancellation_token token);

    // The registration body: agent version, disk encryption, hardware, machine SID, network,
    // operating system and the agent identifier.
    web::json::value buildRegistrationBody() const;

    // A GET of an absolute URL ("https://updates.example/agent.exe") through a client of its own
    // with this client's configuration (proxy, certificate validation): no agent headers, no
    // token, no status rules (the reply is returned whatever its status). The body is read as
    // send() reads one.
    web::http::http_response getAbsolute(const std::wstring& url, pplx::cancellation_token token,
                                         const ReplyBody& body);

    const web::uri& baseUri() const { return baseUri_; }
    const web::http::client::http_client_config& config() const { return httpClient_.client_config(); }

private:
    // The client's lock: not re-entrant; a wait for it ends with pplx::task_canceled when the
    // waiter's token is cancelled.
    class ClientLock {
    public:
        void lock(const pplx::cancellation_token& token);
        void unlock();

    private:
        std::mutex mutex_;
        std::condition_variable released_;
        bool held_ = false;
    };
    class Hold;

    // One registration attempt (the caller holds the lock).
    bool registerAgent(web::json::value& reply, pplx::cancellation_token token);
    web::json::value registerUntilSuccess(pplx::cancellation_token token);
    // Sends once through the client and reads the reply's body as `body` says; a failure after
    // the token was cancelled becomes pplx::task_canceled.
    static web::http::http_response perform(web::http::client::http_client& client, web::http::http_request request,
                                            const pplx::cancellation_token& token, const ReplyBody& body);
    void recordFirstConnection();
    web::http::http_response send(const RequestFactory& makeRequest, pplx::cancellation_token token,
                                  const ReplyBody& body, const std::string& bodyText);

    std::wstring token_;
    std::wstring agentUid_;
    web::uri baseUri_;
    web::http::client::http_client httpClient_;
    ClientLock clientLock_;
    Options options_;
    bool everConnectedRecorded_ = false; // guarded by clientLock_
};

} // namespace tavrin
