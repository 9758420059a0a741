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

std::atomic<uint64_t>& maxReplyBytes() {
    static std::atomic<uint64_t> bytes{CommunicatorClient::kMaxReplyBytes};
    return bytes;
}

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

void CommunicatorClient::setMaxReplyBytesForTests(uint64_t bytes) { maxReplyBytes() = bytes; }

http_response CommunicatorClient::perform(http_request request, const pplx::cancellation_token& token) {
    // The request runs on a token of its own that the caller's cancels: cancelling it alone stops
    // the reading of a refused reply's body. The link to the caller's token lasts until the body
    // has been read (the caller's token lives long, and links must not pile up on it).
    pplx::cancellation_token_source own;
    std::optional<pplx::cancellation_token_registration> link;
    if (token.is_cancelable()) link = token.register_callback([own] { own.cancel(); });
    auto unlink = [token, link]() {
        if (link) token.deregister_callback(*link);
    };
    http_response response;
    try {
        response = httpClient_.request(request, own.get_token()).get();
    } catch (const web::http::http_exception&) {
        unlink();
        // A request cut off by the token fails as a transport error; it is a cancellation.
        if (token.is_canceled()) throw pplx::task_canceled();
        throw;
    } catch (...) {
        unlink();
        throw;
    }
    const uint64_t length = response.headers().content_length();
    const uint64_t limit = maxReplyBytes().load();
    if (length > limit) {
        own.cancel();
        unlink();
        LOG_ERROR(L"Reply too large: %u bytes, at most %u are taken; refused", length, limit);
        THROW_LOGGED(web::http::http_exception, std::string("Reply too large"));
    }
    if (!response.headers().has(web::http::header_names::content_length)) {
        // A body of no declared length (chunked) is read here, and cut off as soon as it goes past
        // the limit; the caller then reads it from memory.
        concurrency::streams::container_buffer<std::vector<uint8_t>> collected;
        concurrency::streams::istream body = response.body();
        uint64_t total = 0;
        try {
            for (size_t n; (n = body.read(collected, 64 * 1024).get()) != 0;) {
                total += n;
                if (total > limit) {
                    own.cancel();
                    LOG_ERROR(L"Reply too large: more than %u bytes arrived; refused", limit);
                    THROW_LOGGED(web::http::http_exception, std::string("Reply too large"));
                }
            }
        } catch (...) {
            unlink();
            if (token.is_canceled()) throw pplx::task_canceled();
            throw;
        }
        unlink();
        const std::string type = response.headers().content_type();
        // The buffer's container grows ahead of what was written into it.
        std::vector<uint8_t> bytes = std::move(collected.collection());
        bytes.resize(static_cast<size_t>(total));
        response.set_body(std::move(bytes));
        // The body keeps the type the server gave it (or none).
        if (type.empty())
            response.headers().remove(web::http::header_names::content_type);
        else
            response.headers().set_content_type(type);
        return response;
    }
    response.content_ready().then([unlink](pplx::task<http_response> read) {
        try {
            read.wait();
        } catch (...) {
        }
        unlink();
    });
    return response;
}

http_response CommunicatorClient::send(const RequestFactory& makeRequest, pplx::cancellation_token token) {
    return send(makeRequest, token, std::string());
}

http_response CommunicatorClient::send(const RequestFactory& makeRequest, pplx::cancellation_token token,
                                       const std::string& bodyText) {
    http_request request = makeRequest();
    LOG_TRACE(L"Request: %s %s", utf8ToUtf16(request.method()), utf8ToUtf16(request.request_uri().to_string()));
    unsigned refusals = 0; // 401 answers to this request so far
    for (bool first = true;; first = false) {
        if (token.is_canceled()) throw pplx::task_canceled();
        if (!first) request = makeRequest();
        addDefaultHeaders(request);
        const std::wstring used = getAuthToken(token);
        request.headers()[P::kTokenHeader] = utf16ToUtf8(used);
        http_response response = perform(request, token);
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
    const std::string bodyText = body.is_null() ? std::string() : body.serialize();
    return send([&] { return makeRequest(method, path, body); }, token, bodyText);
}

http_response CommunicatorClient::get(const std::wstring& path, pplx::cancellation_token token) {
    return request(L"GET", path, web::json::value::null(), token);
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
        http_response response = perform(request, token);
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
