// The stand-in management server: test and demo equipment that speaks the server side of the
// management protocol on 127.0.0.1, over http or https. The product never depends on it.
//
// What it answers (paths below the API base "/api/v1.6"; every one of them except "/register"
// needs the current token in the "AuthenticationToken" header, else 401):
//
//   POST /register                      a new token "tok-1", "tok-2", ... and the configuration:
//                                       {"token":"tok-N","configuration":{...}}; earlier tokens go stale
//   POST /notification/keep-alive-ext   the next scripted reply, else the default
//                                       {"configuration":{...},"assets":[listed assets],"commands":[queued]}
//   POST /notification/...              {} (threats, mitigation reports, system traces, inventories)
//   POST /commands/<id>                 {} (command results; see commandResults())
//   GET  /assets/<id>                   the asset's bytes, or 404
//   POST /upload/...                    {} for a multipart/form-data body (decoded into parts), else 400
//   GET  /installers/<name>             a download (signed installers), also outside the API base
//                                       without a token, for absolute URLs
//   POST /privileged-request, /alert/uninstall   {}
//
// and on paths of its own, not recorded: GET /_record (the record as a JSON array) and POST /_commands
// (a command object or an array of them, queued for the next default keep-alive reply).
//
// How a request is answered, first match wins:
//   1. missing or stale token on a path that needs one: 401;
//   2. the scripts, in the order they were added (script(), queueKeepAliveReply());
//   3. the handler (setHandler()), when it returns a reply;
//   4. the default answers above.
//
// Every request is recorded (method, target, headers, body, time, the answer) and can be read and
// waited for. The record can also be appended to a file as JSON lines (one object per request).
//
// Typical use in a test:
//
//   mgmtserver::MgmtServer server;                       // listening on 127.0.0.1:<ephemeral port>
//   userConfig.mgmtServer = server.url();                // "http://127.0.0.1:<port>"
//   server.queueKeepAliveReply(web::json::value::parse(R"({"configuration":{},"assets":[],"commands":[]})"));
//   server.script("/notification/threat", mgmtserver::Reply::withStatus(503), 2);
//   ... start the client ...
//   auto keepAlives = server.waitFor(mgmtserver::kKeepAliveRoute, 3);
//   ASSERT_EQ(keepAlives.size(), 3u);
//   EXPECT_EQ(keepAlives[0].header("AuthenticationToken"), "tok-1");
//
// Other common moves:
//   server.revokeToken();                      // the client's next request gets 401
//   server.addAsset("blacklist-1", "blacklist", mgmtserver::hashListAsset({mgmtserver::sha1Hex(image)}));
//   server.queueCommand(MgmtServer::command("c1", "mitigation.shutdown"));
//   server.commandResults();                   // what came back to /commands/<id>, ids decoded
//   server.stop(); ...; server.start();        // the server is down for a while, same port
//   https: ServerOptions o; o.tls = makeTestCertificates(tempFolder); MgmtServer server(o);
//          and the client process gets SSL_CERT_FILE=<tempFolder>/ca.pem
//
// Thread safety: every member function may be called from any thread, also while requests are
// being served. A handler runs on the connection's thread and may call the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cpprest/json.h>

#include "tools/mgmt-server/Multipart.h"
#include "tools/mgmt-server/Signing.h"
#include "tools/mgmt-server/TestCertificates.h"

namespace mgmtserver {

inline constexpr const char* kApiBase = "/api/v1.6";
inline constexpr const char* kRegisterRoute = "/register";
inline constexpr const char* kKeepAliveRoute = "/notification/keep-alive-ext";
// A script that answers every matching request from now on.
inline constexpr size_t kForever = static_cast<size_t>(-1);

// One scripted answer. The static builders cover the usual cases; fields can be set directly.
struct Reply {
    int status = 200;
    std::string contentType = "application/json"; // no Content-Type header when empty
    std::string body = "{}";
    std::vector<HeaderField> headers;               // further response headers
    std::chrono::milliseconds delay{0};             // wait this long before answering (or closing);
                                                    // stop() cuts the wait short and closes
    bool closeWithoutAnswer = false;                // close the connection instead of answering; a
                                                    // cpprestsdk client then fails that request once
                                                    // (it does not resend it)
    // When set, the body is made while it is sent, in place of `body`: one call per piece until a
    // call answers an empty piece, each piece one chunk of the chunked transfer coding (the
    // "Transfer-Encoding: chunked" header is added). Sending stops when the client closes the
    // connection or the server stops. For bodies larger than a test should hold in memory, and for
    // chunks of any size.
    std::function<std::string()> pieces;
    // With `pieces`: 0 sends each piece as a chunk of its own; N frames the body in chunks of N bytes
    // each, written as the pieces come (a chunk's size goes out before its bytes are made, so one
    // chunk may be larger than anything the server holds). A body that ends inside a chunk ends
    // the connection there.
    uint64_t chunkBytes = 0;

    // A JSON body with the JSON content type.
    static Reply json(const web::json::value& value, int status = 200);
    // Any status with an empty body and no Content-Type.
    static Reply withStatus(int status);
    // A body that is not JSON: any text with its content type ("text/html" by default), or a
    // JSON-typed body that does not parse (contentType "application/json", body "{not json").
    static Reply text(std::string body, std::string contentType = "text/html; charset=utf-8", int status = 200);
    // 200 with no body at all.
    static Reply emptyBody(int status = 200);
    // The connection is closed without any answer.
    static Reply closeConnection();
    // A streamed body (`pieces`): `head`, then `filler` repeated up to `total` bytes in all, in
    // pieces of at most `piece` bytes (the head is a piece of its own), one chunk per piece.
    static Reply streamed(std::string head, char filler, uint64_t total, size_t piece = 64 * 1024,
                          std::string contentType = "application/json");

    Reply& after(std::chrono::milliseconds wait) {
        delay = wait;
        return *this;
    }
};

// One request as it arrived.
struct RecordedRequest {
    uint64_t seq = 0;                             // 1, 2, ... in order of arrival at the server
    std::chrono::system_clock::time_point time;  // when the whole request had been read
    std::string method;                           // "POST", "GET", ...
    std::string target;                           // the request target as sent, e.g.
                                                  // "/api/v1.6/commands/a%2Fb"
    std::string path;                             // the target without its query, still percent-encoded
    std::string query;                            // after '?', empty when none
    bool underApi = false;                        // path lies below kApiBase
    std::string route;                            // below kApiBase: the path after it ("/commands/a%2Fb");
                                                  // otherwise the whole path
    std::vector<HeaderField> headers;             // in the order sent, names as sent
    std::string body;                             // the body bytes (a chunked body joined)
    std::vector<UploadedPart> parts;              // a multipart body, split and decoded
    bool tls = false;                             // arrived over https
    int status = 0;                               // status answered; 0 when closed without an answer
    std::string answeredBy;                       // "auth" (401 for the token), "script", "handler",
                                                  // "default", or "error" (unreadable upload)

    // The value of the first header of that name (case-insensitive); nullopt when absent.
    std::optional<std::string> header(std::string_view name) const;
    // The body parsed as JSON; throws web::json::json_exception when it is not JSON.
    web::json::value json() const;
    // The route's last segment, percent-decoded ("/commands/a%2Fb" gives "a/b").
    std::string lastSegment() const;
};

struct CommandResultRecord {
    std::string id;         // the command identifier from the path, percent-decoded
    std::string rawSegment; // the same, as sent
    web::json::value body;  // the posted result (null when the body was not JSON)
};

struct ServerOptions {
    // Port on 127.0.0.1; 0 takes an ephemeral port (port() tells which). The server never listens
    // on any other address.
    uint16_t port = 0;
    // https with this certificate and key (serverCertFile, serverKeyFile); plain http when unset.
    std::optional<TlsFiles> tls;
    // The asset-signing private key, DER PKCS #8; empty takes the build's key. Without any key the
    // server runs, but signing (addAsset without a signature, addInstaller) throws.
    std::vector<uint8_t> signingKey;
    // When set, every uploaded file part is saved there (see the README), decoded as well.
    std::string uploadsFolder;
    // When set, every request is appended to this file as one JSON line.
    std::string recordFile;
    // How many requests the in-memory record keeps (the oldest go first); 0 keeps all.
    size_t keepRecords = 0;
    // Larger request bodies are answered 413.
    size_t maxBodySize = size_t{512} << 20;
    // Paths below the API base other than "/register" need the current token.
    bool requireToken = true;
};

class MgmtServer {
public:
    // Starts listening at once; throws std::runtime_error when it cannot (port taken, bad TLS files).
    explicit MgmtServer(ServerOptions options = {});
    // Stops.
    ~MgmtServer();
    MgmtServer(const MgmtServer&) = delete;
    MgmtServer& operator=(const MgmtServer&) = delete;

    // --- Lifecycle --------------------------------------------------------------------------
    // Stop closes the listening socket and every connection (a delayed answer is not sent), and
    // returns when all of the server's threads have ended. Scripts, tokens, assets and the record
    // stay. start() listens again on the same port, so a test can have the server "down" for a while.
    void stop();
    void start();
    bool running() const;
    uint16_t port() const;
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>": the management server URL an agent is
    // given.
    std::string url() const;
    // url() + kApiBase.
    std::string apiUrl() const;

    // --- Scripting --------------------------------------------------------------------------
    // Answers the next `times` requests whose route matches with `reply`. A route is exact
    // ("/register"), a prefix ending in '*' ("/notification/*", "/commands/*"), or "*" for every
    // request. Scripts are consulted in the order they were added; each counts its own uses.
    void script(std::string route, Reply reply, size_t times = 1);
    // script(kKeepAliveRoute, Reply::json(reply)): the next keep-alive gets this reply.
    void queueKeepAliveReply(const web::json::value& reply);
    // Asked about every request that passed the token check and no script answered; returning
    // nullopt leaves the request to the default answers. The request has its seq; status and
    // answeredBy are set after. A handler that throws gets the request answered 500. An empty
    // function removes the handler.
    using Handler = std::function<std::optional<Reply>(const RecordedRequest&)>;
    void setHandler(Handler handler);
    // Drops the scripts not used up yet and the handler.
    void clearScripts();
    // Whether route matches a script route pattern (the rules of script()).
    static bool routeMatches(std::string_view pattern, std::string_view route);

    // --- Registration and tokens ------------------------------------------------------------
    // The "configuration" object of registration replies and default keep-alive replies ({} at
    // first).
    void setConfiguration(const web::json::value& configuration);
    // The token handed out last; empty before the first registration.
    std::string currentToken() const;
    // How many registrations the server answered with a token.
    size_t registrations() const;
    // The current token goes stale: the next request that carries it gets 401.
    void revokeToken();

    // --- Commands ---------------------------------------------------------------------------
    // Queued commands go out, all together and once, with the next default keep-alive reply.
    void queueCommand(const web::json::value& command);
    // {"id": id, "name": name, "parameters": parameters (an empty object when null)}.
    static web::json::value command(const std::string& id, const std::string& name,
                                    const web::json::value& parameters = web::json::value::null());
    // Every command result that passed the token check, in order of arrival.
    std::vector<CommandResultRecord> commandResults() const;

    // --- Assets and downloads ---------------------------------------------------------------
    // Serves `bytes` at GET /assets/<id> (id percent-decoded from the path). A listed asset appears
    // in every default keep-alive reply as {"id","name","sig"}. The signature is the server's
    // signature of the bytes unless `signature` is given (to serve a bad one). Replaces an asset of
    // the same id. Returns the signature used.
    std::string addAsset(const std::string& id, const std::string& name, const std::string& bytes, bool listed = true,
                         const std::optional<std::string>& signature = std::nullopt);
    void removeAsset(const std::string& id);
    // The "assets" array of a default keep-alive reply.
    web::json::value assetListing() const;
    // {"id","name","sig"} of one asset added before; throws std::out_of_range for an unknown id.
    web::json::value assetEntry(const std::string& id) const;
    // The server's signer; throws std::runtime_error when the server has no key.
    const Signer& signer() const;
    // Serves `bytes` at GET /installers/<name>, below the API base (with the token) and outside it.
    void addDownload(const std::string& name, const std::string& bytes);
    // addDownload(name, signedInstaller(payload)); returns the route "/installers/<name>", which is
    // the relative "url" of a software-update command (absoluteUrl() gives the absolute one).
    std::string addInstaller(const std::string& name, const std::string& payload);
    // url() + path.
    std::string absoluteUrl(const std::string& path) const;

    // --- The record -------------------------------------------------------------------------
    std::vector<RecordedRequest> requests() const;
    // Requests whose route matches the pattern (rules of script()).
    std::vector<RecordedRequest> requests(std::string_view route) const;
    // Waits until at least `count` requests matching the route were recorded (whatever their
    // answer) and returns all matching ones; on time-out returns what there is (fewer than count).
    std::vector<RecordedRequest> waitFor(std::string_view route, size_t count = 1,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits until the predicate holds for the record; false on time-out.
    bool waitUntil(const std::function<bool(const std::vector<RecordedRequest>&)>& predicate,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    void clearRecords();
    // TLS handshakes that failed (for example, a client that refused the certificate), and a wait
    // until there were at least `count` (false on time-out).
    size_t tlsHandshakeFailures() const;
    bool waitForTlsHandshakeFailures(size_t count,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // The JSON form of one request (as in the record file and GET /_record): seq, time, method,
    // target, route, headers, bodySize, then "json" (a JSON body), "body" (text) or "bodyBase64",
    // "parts" for uploads (without their bytes), status, answeredBy.
    static web::json::value toJson(const RecordedRequest& request);
    web::json::value recordJson() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace mgmtserver
