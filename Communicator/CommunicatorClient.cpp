#include "Communicator/CommunicatorClient.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include <cpprest/containerstream.h>
#include <cpprest/uri_builder.h>

#include "Communicator/ComputerInfo.h"
#include "Communicator/ServerProtocol.h"
#include "port/errors/Throw.h"
#include "port/logging/Log.h"
#include "port/strings/Strings.h"
#include "port/sync/TaskUtilities.h"
#include "port/system/ProcessUtilities.h"
#include "win/winhttp.h"
#include "windows.h"

namespace tavrin {

namespace P = ServerProtocol;
using web::http::http_request;
using web::http::http_response;

namespace {

using ReplyKind = CommunicatorClient::ReplyKind;

std::atomic<uint64_t>& replyLimit(ReplyKind kind) {
    static std::atomic<uint64_t> json{CommunicatorClient::kMaxJsonReplyBytes};
    static std::atomic<uint64_t> asset{CommunicatorClient::kMaxAssetBytes};
    static std::atomic<uint64_t> installer{CommunicatorClient::kMaxInstallerBytes};
    switch (kind) {
    case ReplyKind::Asset: return asset;
    case ReplyKind::Installer: return installer;
    case ReplyKind::Json: break;
    }
    return json;
}

// The body of one reply, written by the HTTP library as it reads it from the socket: kept in memory
// or handed to a consumer, never more than the limit. The library reads the next bytes from the
// socket only once a write here has completed, so a write that fails (over the limit, the token
// cancelled, the consumer failed) stops the reading; the request's token is cancelled first, which
// closes the connection (it is never used again with unread bytes on it).
class ReplySink : public concurrency::streams::details::streambuf_state_manager<uint8_t> {
public:
    using Base = concurrency::streams::details::streambuf_state_manager<uint8_t>;

    ReplySink(uint64_t limit, pplx::cancellation_token_source request,
              std::function<void(const uint8_t*, size_t)> consume)
        : Base(std::ios_base::out), limit_(limit), request_(std::move(request)), consume_(std::move(consume)) {}
    ~ReplySink() override {
        this->_close_read();
        this->_close_write();
    }

    // The library may already be writing the body when the caller learns its length.
    void reserve(uint64_t bytes) {
        std::lock_guard guard(mutex_);
        if (!consume_) bytes_.reserve(static_cast<size_t>(std::min(bytes, limit_)));
    }
    // Taken once the library has completed the body.
    std::vector<uint8_t> takeBytes() {
        std::lock_guard guard(mutex_);
        return std::move(bytes_);
    }
    bool overLimit() const { return overLimit_.load(); }
    // What the consumer threw, when it did.
    std::exception_ptr consumerFailure() const {
        std::lock_guard guard(mutex_);
        return consumerFailure_;
    }

protected:
    pplx::task<size_t> _putn(const uint8_t* data, size_t count) override {
        if (request_.get_token().is_canceled())
            return pplx::task_from_exception<size_t>(std::make_exception_ptr(pplx::task_canceled()));
        if (count > limit_ - received_) {
            overLimit_ = true;
            request_.cancel();
            return pplx::task_from_exception<size_t>(
                std::make_exception_ptr(web::http::http_exception(std::string("Reply too large"))));
        }
        try {
            if (consume_) {
                consume_(data, count);
            } else {
                std::lock_guard guard(mutex_);
                bytes_.insert(bytes_.end(), data, data + count);
            }
        } catch (...) {
            {
                std::lock_guard guard(mutex_);
                consumerFailure_ = std::current_exception();
            }
            request_.cancel();
            return pplx::task_from_exception<size_t>(std::current_exception());
        }
        received_ += count;
        return pplx::task_from_result(count);
    }
    pplx::task<int_type> _putc(uint8_t ch) override {
        return _putn(&ch, 1).then([ch](size_t) { return static_cast<int_type>(ch); });
    }
    // The body is only written, never read back through the stream.
    uint8_t* _alloc(size_t) override { return nullptr; }
    void _commit(size_t) override {}
    bool can_seek() const override { return false; }
    bool has_size() const override { return false; }
    size_t buffer_size(std::ios_base::openmode) const override { return 0; }
    void set_buffer_size(size_t, std::ios_base::openmode) override {}
    size_t in_avail() const override { return 0; }
    pos_type getpos(std::ios_base::openmode) const override { return static_cast<pos_type>(traits::eof()); }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return static_cast<pos_type>(traits::eof()); }
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override {
        return static_cast<pos_type>(traits::eof());
    }
    bool acquire(uint8_t*& data, size_t& count) override {
        data = nullptr;
        count = 0;
        return false;
    }
    void release(uint8_t*, size_t) override {}
    pplx::task<bool> _sync() override { return pplx::task_from_result(true); }
    pplx::task<int_type> _bumpc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    int_type _sbumpc() override { return traits::eof(); }
    pplx::task<int_type> _getc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    int_type _sgetc() override { return traits::eof(); }
    pplx::task<int_type> _nextc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    pplx::task<int_type> _ungetc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    pplx::task<size_t> _getn(uint8_t*, size_t) override { return pplx::task_from_result<size_t>(0); }
    size_t _scopy(uint8_t*, size_t) override { return 0; }

private:
    const uint64_t limit_;
    pplx::cancellation_token_source request_;
    const std::function<void(const uint8_t*, size_t)> consume_;
    // Written by the library's reading, one write at a time.
    uint64_t received_ = 0;
    std::atomic<bool> overLimit_{false};
    mutable std::mutex mutex_;
    std::vector<uint8_t> bytes_;          // guarded by mutex_
    std::exception_ptr consumerFailure_;  // guarded by mutex_
};

// Cancels a request's own token when the caller's is cancelled, for as long as it lives (the
// caller's token lives long, and links must not pile up on it).
class RequestLink {
public:
    RequestLink(const pplx::cancellation_token& caller, pplx::cancellation_token_source own) : caller_(caller) {
        if (caller_.is_cancelable()) {
            registration_ = caller_.register_callback([own]() mutable { own.cancel(); });
            linked_ = true;
        }
    }
    ~RequestLink() {
        if (linked_) caller_.deregister_callback(registration_);
    }
    RequestLink(const RequestLink&) = delete;
    RequestLink& operator=(const RequestLink&) = delete;

private:
    pplx::cancellation_token caller_;
    pplx::cancellation_token_registration registration_;
    bool linked_ = false;
};

bool isTokenHeader(const std::string& name) {
    return equalsIgnoreCaseAscii(utf8ToUtf16(name), utf8ToUtf16(P::kTokenHeader));
}

// The request as text for the log (its full URI); the token's value never appears in it.
std::wstring requestText(const web::uri& baseUri, const http_request& request, const std::string& bodyText) {
    const std::string uri = web::uri_builder(baseUri).append(request.request_uri()).to_string();
    std::string text = request.method() + " " + uri + " HTTP/1.1\r\n";
    for (const auto& header : request.headers())
        text += header.first + ": " + (isTokenHeader(header.first) ? std::string("<redacted>") : header.second) + "\r\n";
    text += "\r\n" + bodyText;
    return utf8ToUtf16(text);
}

// The reply as text for the log: status line, headers and the body (read now).
std::wstring responseText(http_response response) {
    std::string text = "HTTP/1.1 " + std::to_string(response.status_code()) + " " + response.reason_phrase() + "\r\n";
    for (const auto& header : response.headers()) text += header.first + ": " + header.second + "\r\n";
    text += "\r\n";
    try {
        text += response.extract_utf8string(true).get();
    } catch (const std::exception&) {
        // A body that cannot be read leaves the text without it.
    }
    return utf8ToUtf16(text);
}

// A proxy address for the log, without a user name or password it may carry.
std::wstring proxyForLog(const web::uri& address) {
    if (address.is_empty()) return L"";
    web::uri_builder builder(address);
    builder.set_user_info("");
    return utf8ToUtf16(builder.to_string());
}

// A proxy text without the user name and password it may carry ("http://user:pw@host:3128" ->
// "http://host:3128"), for texts that did not parse as a URI.
std::string withoutUserInfo(const std::string& text) {
    const size_t schemeEnd = text.find("://");
    const size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const size_t authorityEnd = std::min(text.find_first_of("/?#", authorityStart), text.size());
    const size_t at = text.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at == std::string::npos || at < authorityStart || at >= authorityEnd) return text;
    return text.substr(0, authorityStart) + text.substr(at + 1);
}

// The library's message of a proxy text that does not parse quotes the text; its credentials
// are taken out.
std::string proxyErrorForLog(const std::string& message, const std::string& proxyText) {
    const std::string shown = withoutUserInfo(proxyText);
    if (shown == proxyText) return message;
    std::string text = message;
    for (size_t at = text.find(proxyText); at != std::string::npos; at = text.find(proxyText, at + shown.size()))
        text.replace(at, proxyText.size(), shown);
    return text;
}

// One entry of a WinHTTP proxy list ("host:port", or "scheme=host:port;..." per scheme) as a URI
// text: the entry for "http", else the first one, with "http://" when it names no scheme.
std::wstring systemProxyUri(const std::wstring& list) {
    std::vector<std::wstring> entries;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find_first_of(L"; ", start);
        if (end == std::wstring::npos) end = list.size();
        if (end > start) entries.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    if (entries.empty()) return L"";
    std::wstring chosen = entries.front();
    for (const std::wstring& entry : entries)
        if (toLower(entry.substr(0, 5)) == L"http=") {
            chosen = entry;
            break;
        }
    const size_t equals = chosen.find(L'=');
    if (equals != std::wstring::npos && chosen.find(L"://") == std::wstring::npos) chosen = chosen.substr(equals + 1);
    if (chosen.find(L"://") == std::wstring::npos) chosen = L"http://" + chosen;
    return chosen;
}

void setJsonBody(http_request& request, const std::string& text) {
    // The JSON content type first: the byte-vector body keeps a content type already set.
    request.headers().set_content_type("application/json");
    request.set_body(std::vector<unsigned char>(text.begin(), text.end()));
}

} // namespace

// --- The client's lock -----------------------------------------------------------------------------

void CommunicatorClient::ClientLock::lock(const pplx::cancellation_token& token) {
    // The callback takes the mutex: register it before taking the mutex here (a token cancelled
    // already runs the callback at once, on this thread) and remove it after giving it up.
    pplx::cancellation_token_registration registration;
    const bool cancelable = token.is_cancelable();
    if (cancelable)
        registration = token.register_callback([this] {
            std::lock_guard guard(mutex_);
            released_.notify_all();
        });
    bool acquired = false;
    {
        std::unique_lock guard(mutex_);
        released_.wait(guard, [&] { return !held_ || token.is_canceled(); });
        if (!held_) acquired = held_ = true;
    }
    if (cancelable) token.deregister_callback(registration);
    if (!acquired) throw pplx::task_canceled();
}

void CommunicatorClient::ClientLock::unlock() {
    std::lock_guard guard(mutex_);
    held_ = false;
    released_.notify_all();
}

class CommunicatorClient::Hold {
public:
    Hold(ClientLock& lock, const pplx::cancellation_token& token) : lock_(lock) { lock_.lock(token); }
    ~Hold() { lock_.unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    ClientLock& lock_;
};

// --- Construction ----------------------------------------------------------------------------------

web::web_proxy CommunicatorClient::proxyFromSetting(const std::wstring& setting) {
    if (setting.empty() || setting == L"none") return web::web_proxy(web::web_proxy::disabled);
    if (setting == L"auto") return web::web_proxy(web::web_proxy::use_auto_discovery);
    std::wstring text = setting;
    if (setting == L"system") {
        WINHTTP_PROXY_INFO info{};
        if (!WinHttpGetDefaultProxyConfiguration(&info)) return web::web_proxy(web::web_proxy::disabled);
        std::wstring list;
        if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy) list = info.lpszProxy;
        GlobalFree(info.lpszProxy);
        GlobalFree(info.lpszProxyBypass);
        text = systemProxyUri(list);
        if (text.empty()) return web::web_proxy(web::web_proxy::disabled);
    }
    const std::string uriText = utf16ToUtf8(text);
    try {
        return web::web_proxy(web::uri(uriText));
    } catch (const web::uri_exception& e) {
        LOG_ERROR(L"uri_exception when reading proxy: %S", proxyErrorForLog(e.what(), uriText));
        return web::web_proxy(web::web_proxy::disabled);
    }
}

web::uri CommunicatorClient::makeBaseUri(const std::wstring& serverUrl) {
    web::uri_builder builder{web::uri(utf16ToUtf8(serverUrl))};
    builder.append_path(utf16ToUtf8(P::kApiSegment));
    builder.append_path(utf16ToUtf8(P::kApiVersionSegment));
    return builder.to_uri();
}

web::http::client::http_client_config CommunicatorClient::makeConfig(const std::wstring& proxy) {
    web::http::client::http_client_config config;
    config.set_proxy(proxyFromSetting(proxy));
    config.set_validate_certificates(true);
    // A redirect reaches the caller as the 3xx status it is.
    config.set_max_redirects(0);
    return config;
}

std::unique_ptr<CommunicatorClient> CommunicatorClient::create(const std::wstring& serverUrl, const std::wstring& proxy,
                                                               const std::wstring& agentUid, Options options) {
    web::uri base = makeBaseUri(serverUrl);
    return std::make_unique<CommunicatorClient>(base, makeConfig(proxy), agentUid, options);
}

std::unique_ptr<CommunicatorClient> CommunicatorClient::create(const std::wstring& serverUrl, const std::wstring& proxy,
                                                               const std::wstring& agentUid) {
    return create(serverUrl, proxy, agentUid, Options{});
}

CommunicatorClient::CommunicatorClient(const web::uri& baseUri, const web::http::client::http_client_config& config,
                                       std::wstring agentUid, Options options)
    : agentUid_(std::move(agentUid)), baseUri_(baseUri), httpClient_(baseUri, config), options_(options) {
    LOG_INFO(L"Creating Communicator client for: %s", utf8ToUtf16(baseUri_.to_string()));
    if (!config.proxy().is_disabled()) LOG_INFO(L"Proxy is set to: %s", proxyForLog(config.proxy().address()));
}

CommunicatorClient::CommunicatorClient(const web::uri& baseUri, const web::http::client::http_client_config& config,
                                       std::wstring agentUid)
    : CommunicatorClient(baseUri, config, std::move(agentUid), Options{}) {}

// --- Requests --------------------------------------------------------------------------------------

void CommunicatorClient::addDefaultHeaders(http_request& request) {
    request.headers()[P::kUserAgentHeader] = utf16ToUtf8(std::wstring(P::kUserAgentPrefix) + getAgentVersion());
    request.headers()[P::kApiVersionHeader] = utf16ToUtf8(P::kApiVersion);
}

http_request CommunicatorClient::makeRequest(const std::wstring& method, const std::wstring& path,
                                             const web::json::value& body) const {
    http_request request(utf16ToUtf8(method));
    request.set_request_uri(utf16ToUtf8(path));
    addDefaultHeaders(request);
    if (!body.is_null()) setJsonBody(request, body.serialize());
    return request;
}

uint64_t CommunicatorClient::defaultMaxReplyBytes(ReplyKind kind) {
    switch (kind) {
    case ReplyKind::Asset: return kMaxAssetBytes;
    case ReplyKind::Installer: return kMaxInstallerBytes;
    case ReplyKind::Json: break;
    }
    return kMaxJsonReplyBytes;
}

uint64_t CommunicatorClient::maxReplyBytes(ReplyKind kind) { return replyLimit(kind).load(); }

void CommunicatorClient::setMaxReplyBytesForTests(ReplyKind kind, uint64_t bytes) { replyLimit(kind) = bytes; }

http_response CommunicatorClient::perform(web::http::client::http_client& client, http_request request,
                                          const pplx::cancellation_token& token, const ReplyBody& body) {
    // The request runs on a token of its own, cancelled by the caller's and by the body's reading
    // when it refuses the reply; cancelling it closes the connection.
    pplx::cancellation_token_source own;
    const RequestLink link(token, own);
    const uint64_t limit = maxReplyBytes(body.kind);
    auto sink = std::make_shared<ReplySink>(limit, own, body.consume);
    request.set_response_stream(concurrency::streams::streambuf<uint8_t>(sink).create_ostream());
    // Within a catch block: what the failure of the request or its reading was.
    const auto failed = [&]() {
        if (sink->overLimit()) {
            LOG_ERROR(L"Reply too large: more than %u bytes arrived, at most %u are taken; refused", limit, limit);
            THROW_LOGGED(web::http::http_exception, std::string("Reply too large"));
        }
        if (const std::exception_ptr failure = sink->consumerFailure()) std::rethrow_exception(failure);
        // A request cut off by the token fails as a transport error; it is a cancellation.
        if (token.is_canceled()) throw pplx::task_canceled();
        throw;
    };
    http_response response;
    try {
        response = client.request(request, own.get_token()).get();
    } catch (const std::exception&) {
        failed();
    }
    if (response.headers().has(web::http::header_names::content_length)) {
        const uint64_t length = response.headers().content_length();
        if (length > limit) {
            own.cancel();
            LOG_ERROR(L"Reply too large: %u bytes, at most %u are taken; refused", length, limit);
            THROW_LOGGED(web::http::http_exception, std::string("Reply too large"));
        }
        sink->reserve(length);
    }
    try {
        response.content_ready().wait();
    } catch (const std::exception&) {
        failed();
    }
    if (body.consume) return response;
    // The body, read whole, is given back to the reply for its extract_* operations, with the type
    // the server gave it (or none).
    const bool typed = response.headers().has(web::http::header_names::content_type);
    const std::string type = response.headers().content_type();
    response.set_body(sink->takeBytes());
    if (typed)
        response.headers().set_content_type(type);
    else
        response.headers().remove(web::http::header_names::content_type);
    return response;
}

http_response CommunicatorClient::send(const RequestFactory& makeRequest, pplx::cancellation_token token) {
    return send(makeRequest, token, ReplyBody{}, std::string());
}

http_response CommunicatorClient::send(const RequestFactory& makeRequest, pplx::cancellation_token token,
                                       const ReplyBody& body) {
    return send(makeRequest, token, body, std::string());
}

http_response CommunicatorClient::send(const RequestFactory& makeRequest, pplx::cancellation_token token,
                                       const ReplyBody& body, const std::string& bodyText) {
    http_request request = makeRequest();
    LOG_TRACE(L"Request: %s %s", utf8ToUtf16(request.method()), utf8ToUtf16(request.request_uri().to_string()));
    unsigned refusals = 0; // 401 answers to this request so far
    for (bool first = true;; first = false) {
        if (token.is_canceled()) throw pplx::task_canceled();
        if (!first) request = makeRequest();
        addDefaultHeaders(request);
        const std::wstring used = getAuthToken(token);
        request.headers()[P::kTokenHeader] = utf16ToUtf8(used);
        http_response response = perform(httpClient_, request, token, body);
        const int status = response.status_code();
        if (status < 200) {
            LOG_ERROR(L"Got a funky message from server %d with %s", status, utf8ToUtf16(response.reason_phrase()));
            return response;
        }
        if (status == 200) return response;
        if (status < 300) {
            LOG_TRACE(L"Got %d success response", status);
            return response;
        }
        if (status < 400) {
            LOG_WARN(L"Got %d response, should be handled in http lib (%s)", status,
                     utf8ToUtf16(response.reason_phrase()));
            return response;
        }
        if (status == 401) {
            LOG_ERROR(L"Got 401; re-register and retry");
            // A token refused right after it was obtained: give the server the registration
            // interval before asking it for another one.
            if (++refusals > 1) {
                const auto waitMs = static_cast<DWORD>(options_.registrationInterval.count());
                LOG_WARN(L"The server refused a token it has just issued; registering again in %d seconds",
                         waitMs / 1000);
                if (sleepCancellable(token, waitMs) == 0) throw pplx::task_canceled();
            }
            Hold hold(clientLock_, token);
            // Another request may have registered since: only the refused token is dropped.
            if (token_ == used) token_.clear();
            continue;
        }
        LOG_ERROR(L"Got %d response with %s", status, utf8ToUtf16(response.reason_phrase()));
        LOG_ERROR(L"Request: %s", requestText(baseUri_, request, bodyText));
        LOG_ERROR(L"Response: %s", responseText(response));
        THROW_LOGGED(web::http::http_exception, status, response.reason_phrase());
    }
}

http_response CommunicatorClient::request(const std::wstring& method, const std::wstring& path,
                                          const web::json::value& body, pplx::cancellation_token token) {
    return requestJsonText(method, path, body.is_null() ? std::string() : body.serialize(), token);
}

http_response CommunicatorClient::requestJsonText(const std::wstring& method, const std::wstring& path,
                                                  const std::string& jsonText, pplx::cancellation_token token) {
    const web::json::value none = web::json::value::null();
    return send(
        [&] {
            http_request request = makeRequest(method, path, none);
            if (!jsonText.empty()) setJsonBody(request, jsonText);
            return request;
        },
        token, ReplyBody{}, jsonText);
}

http_response CommunicatorClient::get(const std::wstring& path, pplx::cancellation_token token) {
    return get(path, token, ReplyBody{});
}

http_response CommunicatorClient::get(const std::wstring& path, pplx::cancellation_token token,
                                      const ReplyBody& body) {
    const web::json::value none = web::json::value::null();
    return send([&] { return makeRequest(L"GET", path, none); }, token, body, std::string());
}

http_response CommunicatorClient::getAbsolute(const std::wstring& url, pplx::cancellation_token token,
                                              const ReplyBody& body) {
    if (token.is_canceled()) throw pplx::task_canceled();
    LOG_TRACE(L"Request: GET %s", url);
    web::http::client::http_client client(web::uri(utf16ToUtf8(url)), httpClient_.client_config());
    return perform(client, http_request(web::http::methods::GET), token, body);
}

// --- Registration ----------------------------------------------------------------------------------

web::json::value CommunicatorClient::buildRegistrationBody() const {
    ComputerInfo computer;
    web::json::value body = web::json::value::object();
    body["agent_version"] = web::json::value::string(utf16ToUtf8(getAgentVersion()));
    body["encrypted_applications"] = web::json::value::boolean(ComputerInfo::isSystemDriveBitLocked());
    body["hardware_information"] = computer.hardware.toJson();
    body["machine_sid"] = web::json::value::string(utf16ToUtf8(ComputerInfo::getMachineSid()));
    body["network_information"] = computer.network.toJson();
    body["software_information"] = computer.os.toJson();
    body["uuid"] = web::json::value::string(utf16ToUtf8(agentUid_));
    return body;
}

bool CommunicatorClient::registerAgent(web::json::value& reply, pplx::cancellation_token token) {
    const web::json::value body = buildRegistrationBody();
    http_request request = makeRequest(L"POST", P::kRegisterPath, body);
    try {
        http_response response = perform(httpClient_, request, token, ReplyBody{});
        if (response.status_code() != 200) {
            LOG_ERROR(L"Registration failed (%d)", static_cast<int>(response.status_code()));
            LOG_TRACE(L"Response:\n%s", responseText(response));
            return false;
        }
        LOG_INFO(L"Registration Successful");
        reply = response.extract_json().get();
        std::wstring token = utf8ToUtf16(reply.at("token").as_string());
        // The token goes out as a header of every request: a line break in it would add headers of
        // the server's choosing, so a token with control characters is refused.
        if (std::any_of(token.begin(), token.end(), [](wchar_t c) { return c < 0x20 || c == 0x7F; })) {
            LOG_ERROR(L"Unusable token in the registration reply (control characters), registration refused");
            return false;
        }
        token_ = std::move(token);
        recordFirstConnection();
        return true;
    } catch (const web::http::http_exception& e) {
        LOG_WARN(L"http_exception: (%S) %S", e.error_code().message(), e.what());
        return false;
    }
}

web::json::value CommunicatorClient::registerUntilSuccess(pplx::cancellation_token token) {
    const auto intervalMs = static_cast<DWORD>(options_.registrationInterval.count());
    LOG_TRACE(L"Trying to register to management server (retry interval: %d)", intervalMs / 1000);
    for (;;) {
        if (token.is_canceled()) throw pplx::task_canceled();
        web::json::value reply;
        if (registerAgent(reply, token)) return reply;
        LOG_WARN(L"Registration failure; waiting %i seconds", intervalMs / 1000);
        sleepCancellable(token, intervalMs);
    }
}

web::json::value CommunicatorClient::registerWithRetry(pplx::cancellation_token token) {
    Hold hold(clientLock_, token);
    return registerUntilSuccess(token);
}

std::wstring CommunicatorClient::getAuthToken(pplx::cancellation_token token) {
    Hold hold(clientLock_, token);
    if (token_.empty()) {
        registerUntilSuccess(token);
        LOG_TRACE(L"Got auth token of %u characters", static_cast<unsigned>(token_.size()));
    }
    return token_;
}

void CommunicatorClient::recordFirstConnection() {
    if (everConnectedRecorded_) return;
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEverConnectedKey, 0, nullptr, 0,
                                     KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
        DWORD value = 0, size = sizeof value, type = REG_NONE;
        const bool recorded =
            RegQueryValueExW(key, kEverConnectedValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                ERROR_SUCCESS &&
            type == REG_DWORD && size == sizeof value && value == 1;
        if (!recorded) {
            const DWORD one = 1;
            status = RegSetValueExW(key, kEverConnectedValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                                    sizeof one);
        }
        RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS) {
        LOG_WARN(L"Could not record the first connection to the management server (%d)", static_cast<int>(status));
        return;
    }
    everConnectedRecorded_ = true;
}

} // namespace tavrin
