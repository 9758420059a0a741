/*
 * Runs a loopback HTTP or HTTPS server that tests drive and inspect. The constructor prepares the
 * signer, the uploads folder and the record file, then starts listening; an accept thread starts
 * one worker thread per connection, and each worker reads requests through the wire layer and
 * passes them to Impl::handle. A request is answered by the first that applies of: a "/_" control
 * path, the token check, a scripted reply, the test's handler, or the built-in defaultReply. Every
 * request outside the control paths is recorded in memory in seq order and as a JSON line in the
 * record file, and the `changed` condition variable wakes waitFor, waitUntil and pending delays.
 * Shared state lives under `m`; file writes take `fileMutex`.
 */
#include "tools/mgmt-server/MgmtServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tools/mgmt-server/HttpWire.h"

namespace mgmtserver {

namespace {

// substr clamps at the end, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

web::json::value errorBody(const std::string& text) {
    web::json::value v = web::json::value::object();
    v["error"] = web::json::value::string(text);
    return v;
}

// Whole milliseconds since the epoch are split into seconds for gmtime_r and a three-digit
// fraction: 1500 ms gives seconds field "01" and fraction ".500".
std::string isoTime(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

// Accepts well-formed UTF-8 but refuses ASCII control characters other than newline, carriage
// return and tab, as well as overlong forms, surrogates and code points above U+10FFFF; toJson
// uses it to decide whether text can go into the record as written.
bool validUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t extra;
        uint32_t cp;
        if (c < 0x80) {
            if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return false;
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte must lie inside the string: a lone "\xC3" at the end has i +
        // 1 equal to the size and is refused.
        if (i + extra >= s.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong encodings are refused: C0 80 decodes to 0 with one extra byte, below the 0x80 a
        // two-byte form needs.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// A file or folder name made from what a client sent: letters, digits, '.', '_' and '-' only, and
// never "", "." or "..".
std::string safeName(std::string_view name) {
    std::string out;
    for (char ch : name) {
        const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                        ch == '.' || ch == '_' || ch == '-';
        out.push_back(ok ? ch : '_');
    }
    // Every other byte becomes '_': "a/b" gives "a_b", while "" becomes "_" and ".." becomes
    // "_..".
    if (out.empty() || out == "." || out == "..") out = "_" + out;
    return out;
}

// The last component of a client's file name (either separator).
std::string baseName(std::string_view name) {
    // Both '/' and '\\' count, so "C:\\x\\setup.exe" gives "setup.exe", and a name ending in a
    // separator gives "", which safeName turns into "_".
    const size_t cut = name.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

bool writeWholeFile(const std::string& path, std::string_view data) {
    // O_NOFOLLOW makes the open fail when the final path component is a symbolic link; O_TRUNC
    // overwrites an existing file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    // A failing close also counts as failure, since buffered data may not have reached the file.
    return ::close(fd) == 0 && ok;
}

// Creates the folder when missing; false when the path exists as something other than a folder
// (a link included).
bool makeFolder(const std::string& path) {
    // EEXIST is accepted here, and lstat then confirms the path is a real folder and not a link to
    // one.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A canned reply for a route pattern with its uses left; handle decrements `remaining` per use,
// except for kForever, and erases the entry when it reaches 0.
struct Script {
    std::string route;
    Reply reply;
    size_t remaining;
};

// `listed` only decides whether the asset appears in keep-alive answers and assetListing; an
// unlisted asset can still be fetched by id under /assets/.
struct StoredAsset {
    std::string id;
    std::string name;
    std::string bytes;
    std::string sig;
    bool listed;
};

// Listing entries carry id, name and signature but never the bytes.
web::json::value listingEntry(const StoredAsset& a) {
    web::json::value entry = web::json::value::object();
    entry["id"] = web::json::value::string(a.id);
    entry["name"] = web::json::value::string(a.name);
    entry["sig"] = web::json::value::string(a.sig);
    return entry;
}

// `done` is set by the worker as its last step, which lets the accept thread join only finished
// threads without blocking.
struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

} // namespace

// --- Reply ------------------------------------------------------------------------------------

Reply Reply::json(const web::json::value& value, int status) {
    Reply r;
    r.status = status;
    r.body = value.serialize();
    return r;
}

Reply Reply::withStatus(int status) {
    Reply r;
    r.status = status;
    // Cleared explicitly, so the answer carries neither a body nor a Content-Type header.
    r.contentType.clear();
    r.body.clear();
    return r;
}

Reply Reply::text(std::string body, std::string contentType, int status) {
    Reply r;
    r.status = status;
    r.contentType = std::move(contentType);
    r.body = std::move(body);
    return r;
}

Reply Reply::emptyBody(int status) { return withStatus(status); }

Reply Reply::closeConnection() {
    Reply r;
    r.closeWithoutAnswer = true;
    return r;
}

// The body is made while it is sent: the first call returns `head` when it is not empty, later
// calls return filler pieces of at most `piece` bytes until `total` bytes, head included, have
// been produced, then empty strings. Head "AB", total 10, piece 3 gives "AB", 3, 3 and 2 filler
// bytes, then "". A head longer than `total` is still sent whole, with no filler.
Reply Reply::streamed(std::string head, char filler, uint64_t total, size_t piece, std::string contentType) {
    Reply r;
    r.contentType = std::move(contentType);
    r.body.clear();
    struct State {
        std::string head;
        uint64_t left;
        bool headSent = false;
    };
    // The counters live behind a shared_ptr because std::function needs a copyable callable, yet
    // the calls must change shared state.
    auto state = std::make_shared<State>(State{std::move(head), total});
    state->left = total > state->head.size() ? total - state->head.size() : 0;
    // A piece size of 0 would never make progress, so at least one byte is produced per call.
    piece = std::max<size_t>(piece, 1);
    r.pieces = [state, filler, piece]() -> std::string {
        if (!state->headSent) {
            state->headSent = true;
            if (!state->head.empty()) return state->head;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(state->left, piece));
        state->left -= n;
        return std::string(n, filler);
    };
    return r;
}

// --- RecordedRequest --------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    bool found = false;
    // The flag from findHeader tells an absent header, nullopt, from one present with an empty
    // value.
    std::string value = wire::findHeader(headers, name, &found);
    if (!found) return std::nullopt;
    return value;
}

// Throws json_exception when the body is not valid JSON; callers such as commandResults catch it.
web::json::value RecordedRequest::json() const { return web::json::value::parse(body); }

std::string RecordedRequest::lastSegment() const {
    const size_t cut = route.find_last_of('/');
    // The cut comes before decoding, so an encoded slash stays inside the segment:
    // "/commands/a%2Fb" gives "a/b".
    return wire::percentDecode(cut == std::string::npos ? route : std::string_view(route).substr(cut + 1));
}

// --- The server -------------------------------------------------------------------------------

struct MgmtServer::Impl {
    ServerOptions options;
    std::unique_ptr<Signer> signer;
    SSL_CTX* tls = nullptr;
    // Stays -1 when no record file was asked for, which makes appendRecord a no-op.
    int recordFd = -1;

    // Guards every member below except the files, which take fileMutex.
    mutable std::mutex m;
    mutable std::condition_variable changed; // the record grew, or the server is stopping
    bool running = false;
    bool stopping = false;
    uint16_t port = 0;
    int listenFd = -1;
    std::thread acceptThread;
    // Connection threads; the accept loop joins finished ones and stopListening joins the rest.
    std::list<Worker> workers;
    // Sockets of open connections, kept so that stopping can shut them down and wake workers
    // blocked in reads.
    std::set<int> liveFds;

    // Always ordered by seq, even though workers finish out of order.
    std::deque<RecordedRequest> records;
    uint64_t nextSeq = 1;
    std::vector<Script> scripts;
    Handler handler;
    web::json::value configuration = web::json::value::object();
    // Empty when no client has registered or after revokeToken, and then every token check fails.
    std::string token;
    size_t tokensIssued = 0;
    std::vector<web::json::value> pendingCommands;
    std::vector<StoredAsset> assets;
    // Downloadable files by name, served under /installers/.
    std::map<std::string, std::string> downloads;
    size_t tlsFailures = 0;

    std::mutex fileMutex; // the record file and the uploads folder

    void startListening();
    void stopListening();
    void acceptLoop();
    void serve(int fd, std::shared_ptr<std::atomic<bool>> done);
    bool handle(wire::Connection& connection, const wire::ParsedRequest& request, bool overTls);
    bool handleControl(wire::Connection& connection, const wire::ParsedRequest& request, const std::string& path);
    Reply defaultReply(const RecordedRequest& r, bool uploadUnreadable); // under m
    // Writes a reply whose body is made while it is sent (Reply::pieces); false when the connection
    // failed or the server stops.
    bool writeStreamed(wire::Connection& connection, const Reply& reply, bool keepAlive);
    void saveUploads(RecordedRequest& r);
    void appendRecord(const RecordedRequest& r);
    void reapWorkers();
};

// The TLS context is made once and kept across stop and start. A restart binds the port of the
// previous run so the URL stays the same; the first start uses options.port, and getsockname reads
// back the real port when the kernel picked one.
void MgmtServer::Impl::startListening() {
    std::lock_guard<std::mutex> lock(m);
    if (running) return;
    if (options.tls && !tls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx) throw std::runtime_error("mgmt-server: cannot make a TLS context");
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        if (SSL_CTX_use_certificate_chain_file(ctx, options.tls->serverCertFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, options.tls->serverKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx) != 1) {
            ERR_clear_error();
            SSL_CTX_free(ctx);
            throw std::runtime_error("mgmt-server: cannot use the certificate " + options.tls->serverCertFile +
                                     " with the key " + options.tls->serverKeyFile);
        }
        tls = ctx;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("mgmt-server: socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Bound to loopback only, so only local clients can connect.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port ? port : options.port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 128) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error("mgmt-server: cannot listen on 127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                                 ": " + std::strerror(error));
    }
    socklen_t length = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    port = ntohs(addr.sin_port);
    listenFd = fd;
    running = true;
    stopping = false;
    // The accept thread starts last; it takes `m` only after each accept, so it waits until this
    // function releases the lock.
    acceptThread = std::thread([this] { acceptLoop(); });
}

void MgmtServer::Impl::stopListening() {
    std::unique_lock<std::mutex> lock(m);
    if (!running) return;
    // Stopping wakes every blocked party: shutting the listening socket makes accept fail,
    // shutting live sockets makes blocked reads return 0, and the notification ends pending delays
    // and accept back-offs.
    stopping = true;
    ::shutdown(listenFd, SHUT_RDWR);
    for (int fd : liveFds) ::shutdown(fd, SHUT_RDWR);
    changed.notify_all();
    // Released before joining, because acceptLoop itself takes `m` and would otherwise deadlock.
    lock.unlock();
    acceptThread.join();
    lock.lock();
    // Once the accept thread has ended no worker can be added, so the moved list holds them all;
    // they are joined without the lock because each takes `m` as it finishes.
    std::list<Worker> ending = std::move(workers);
    workers.clear();
    lock.unlock();
    for (Worker& w : ending) w.thread.join();
    lock.lock();
    ::close(listenFd);
    listenFd = -1;
    running = false;
    stopping = false;
}

// Finished workers are spliced out under the lock and joined outside it; each has already set
// `done`, so its join is short.
void MgmtServer::Impl::reapWorkers() {
    std::list<Worker> finished;
    {
        std::lock_guard<std::mutex> lock(m);
        for (auto it = workers.begin(); it != workers.end();) {
            auto next = std::next(it);
            if (it->done->load()) finished.splice(finished.end(), workers, it);
            it = next;
        }
    }
    for (Worker& w : finished) w.thread.join();
}

void MgmtServer::Impl::acceptLoop() {
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            std::unique_lock<std::mutex> lock(m);
            if (stopping) return;
            // Running out of descriptors or memory would make accept fail again at once, so the
            // loop waits up to 100 ms, or until stopping, instead of spinning; other errors retry
            // immediately.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                changed.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping; });
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // Reaping before each new worker keeps finished threads from piling up on a long-running
        // server.
        reapWorkers();
        std::lock_guard<std::mutex> lock(m);
        // Stopping may have begun while accept was blocked; its live sockets were already shut
        // down, so a new worker would not be woken and the socket is closed instead.
        if (stopping) {
            ::close(fd);
            return;
        }
        // Registered before the worker starts, so stopListening can always reach this socket.
        liveFds.insert(fd);
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers.push_back({std::thread([this, fd, done] { serve(fd, done); }), done});
    }
}

void MgmtServer::Impl::serve(int fd, std::shared_ptr<std::atomic<bool>> done) {
    // Writing to a connection the client has closed must fail with EPIPE, not end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The signal mask is per thread, so this covers every write this worker makes, TLS writes
    // included.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    {
        // Scoped so the SSL object is freed before the socket is closed below.
        wire::Connection connection(fd, tls);
        if (!connection.handshake()) {
            std::lock_guard<std::mutex> lock(m);
            // Failed handshakes are counted and waiters woken, which is what
            // waitForTlsHandshakeFailures relies on.
            ++tlsFailures;
            changed.notify_all();
        } else {
            std::string pending;
            for (;;) {
                wire::ParsedRequest request;
                const wire::ReadResult result = wire::readRequest(connection, pending, request, options.maxBodySize);
                if (result == wire::ReadResult::Closed) break;
                if (result == wire::ReadResult::Malformed) {
                    // Both error answers close the connection; any bytes left in `pending` are
                    // abandoned.
                    connection.writeAll(wire::formatResponse(400, "application/json",
                                                             errorBody("malformed request").serialize(), {}, false));
                    break;
                }
                if (result == wire::ReadResult::TooLarge) {
                    connection.writeAll(wire::formatResponse(413, "application/json",
                                                             errorBody("body too large").serialize(), {}, false));
                    break;
                }
                bool keepOpen = false;
                try {
                    // handle returns whether the connection should stay open for another request.
                    keepOpen = handle(connection, request, tls != nullptr);
                } catch (const std::exception& e) {
                    // Nothing a request brings (or a test's handler throws) may end the process.
                    connection.writeAll(wire::formatResponse(500, "application/json",
                                                             errorBody(e.what()).serialize(), {}, false));
                }
                if (!keepOpen) break;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(m);
        // Removal and close happen together under `m`, so stopListening never shuts down a
        // descriptor number that has been closed and possibly reused.
        liveFds.erase(fd);
        ::close(fd);
    }
    // Set last, once nothing of this connection remains, so a reaper can join the thread at any
    // time.
    done->store(true);
}

// Control paths are never recorded: "/_record" returns a snapshot of the record as JSON,
// "/_commands" queues commands for the next keep-alive answer, and any other "/_" path or method
// gets 404.
bool MgmtServer::Impl::handleControl(wire::Connection& connection, const wire::ParsedRequest& request,
                                     const std::string& path) {
    int status = 404;
    web::json::value body = errorBody("not found");
    if (path == "/_record" && request.method == "GET") {
        // The records are copied under the lock and serialized outside it, keeping the lock short.
        std::vector<RecordedRequest> copy;
        {
            std::lock_guard<std::mutex> lock(m);
            copy.assign(records.begin(), records.end());
        }
        std::vector<web::json::value> items;
        for (const RecordedRequest& r : copy) items.push_back(MgmtServer::toJson(r));
        status = 200;
        body = web::json::value::array(items);
    } else if (path == "/_commands" && request.method == "POST") {
        try {
            const web::json::value v = web::json::value::parse(request.body);
            std::vector<web::json::value> commands;
            // Takes an array of commands or a single object; any other JSON, like invalid JSON,
            // answers 400 with the parser's message.
            if (v.is_array())
                for (const auto& c : v.as_array()) commands.push_back(c);
            else if (v.is_object())
                commands.push_back(v);
            else
                throw web::json::json_exception("a command object or an array of them");
            {
                std::lock_guard<std::mutex> lock(m);
                for (auto& c : commands) pendingCommands.push_back(c);
            }
            status = 200;
            body = web::json::value::object();
            body["queued"] = web::json::value::number(static_cast<uint64_t>(commands.size()));
        } catch (const web::json::json_exception& e) {
            status = 400;
            body = errorBody(std::string("expected ") + e.what());
        }
    }
    // The connection stays open only when the write succeeded and the client asked to keep it.
    return connection.writeAll(wire::formatResponse(status, "application/json", body.serialize(), {}, request.keepAlive)) &&
           request.keepAlive;
}

// Builds the record, chooses the reply, records, optionally waits, then answers. With a target of
// kApiBase + "/assets/x?y=1", path is kApiBase + "/assets/x", query "y=1" and route "/assets/x";
// outside the API base the route is the whole path.
bool MgmtServer::Impl::handle(wire::Connection& connection, const wire::ParsedRequest& request, bool overTls) {
    RecordedRequest r;
    r.time = std::chrono::system_clock::now();
    r.method = request.method;
    r.target = request.target;
    const size_t question = request.target.find('?');
    r.path = request.target.substr(0, question);
    if (question != std::string::npos) r.query = request.target.substr(question + 1);
    if (startsWith(r.path, "/_")) return handleControl(connection, request, r.path);
    const std::string base = kApiBase;
    // Only the exact base or the base followed by '/' counts, so a path that merely begins with
    // the base's text does not.
    r.underApi = r.path == base || startsWith(r.path, base + "/");
    r.route = r.underApi ? r.path.substr(base.size()) : r.path;
    r.headers = request.headers;
    r.body = request.body;
    r.tls = overTls;

    bool uploadUnreadable = false;
    // Multipart parsing happens before the lock; failure only marks the upload unreadable, which
    // matters only when no script or handler answers.
    if (r.underApi && startsWith(r.route, "/upload/") && r.method == "POST") {
        try {
            r.parts = parseMultipart(r.header("Content-Type").value_or(""), r.body);
        } catch (const std::exception&) {
            uploadUnreadable = true;
        }
    }

    std::optional<Reply> reply;
    std::string by;
    Handler currentHandler;
    {
        std::lock_guard<std::mutex> lock(m);
        // Sequence numbers follow the order in which requests reach this point, and the records
        // are later inserted by them.
        r.seq = nextSeq++;
        // The register route is exempt so a client can obtain a token. "stale token" means a token
        // was sent but differs or none is issued; "no token" means the header was absent.
        const bool needsToken = options.requireToken && r.underApi && r.route != kRegisterRoute;
        const std::optional<std::string> sent = r.header("AuthenticationToken");
        if (needsToken && (token.empty() || !sent || *sent != token)) {
            reply = Reply::json(errorBody(sent ? "stale token" : "no token"), 401);
            by = "auth";
        } else {
            // The first script in the order added whose pattern matches and that has uses left
            // answers.
            for (auto it = scripts.begin(); it != scripts.end(); ++it) {
                if (it->remaining == 0 || !MgmtServer::routeMatches(it->route, r.route)) continue;
                reply = it->reply;
                by = "script";
                // Erasing invalidates the iterator, so the break right after it is required.
                if (it->remaining != kForever && --it->remaining == 0) scripts.erase(it);
                break;
            }
            // The handler is copied under the lock and called outside it, so it may call server
            // methods that take `m` while setHandler replaces it concurrently.
            if (!reply) currentHandler = handler;
        }
    }
    if (!reply && currentHandler) {
        try {
            // A handler returning no reply falls through to the default.
            reply = currentHandler(r);
        } catch (const std::exception& e) {
            reply = Reply::json(errorBody(std::string("handler failed: ") + e.what()), 500);
        }
        if (reply) by = "handler";
    }
    if (!reply) {
        std::lock_guard<std::mutex> lock(m);
        // Under `m` because defaultReply changes the token, the token count and the pending
        // commands.
        reply = defaultReply(r, uploadUnreadable);
        by = uploadUnreadable ? "error" : "default";
    }
    // A status of 0 in the record means the connection was closed without an answer.
    r.status = reply->closeWithoutAnswer ? 0 : reply->status;
    r.answeredBy = by;

    // Uploads are saved before recording so the saved paths appear in the record.
    if (!options.uploadsFolder.empty() && !r.parts.empty()) saveUploads(r);
    appendRecord(r);
    {
        std::lock_guard<std::mutex> lock(m);
        auto at = records.end();
        while (at != records.begin() && std::prev(at)->seq > r.seq) --at;
        records.insert(at, r);
        // A keepRecords of 0 means no limit; otherwise the oldest records are dropped first.
        if (options.keepRecords)
            while (records.size() > options.keepRecords) records.pop_front();
        changed.notify_all();
    }

    if (reply->delay.count() > 0) {
        std::unique_lock<std::mutex> lock(m);
        // The delay starts after recording, so tests can see the request before its answer;
        // stopping ends it early and the connection closes unanswered.
        if (changed.wait_for(lock, reply->delay, [this] { return stopping; })) return false;
    }
    if (reply->closeWithoutAnswer) return false;
    // A reply with pieces is always sent chunked, even when its headers do not say so.
    if (reply->pieces) return writeStreamed(connection, *reply, request.keepAlive) && request.keepAlive;
    const bool ok = connection.writeAll(
        wire::formatResponse(reply->status, reply->contentType, reply->body, reply->headers, request.keepAlive));
    return ok && request.keepAlive;
}

// Adds the chunked coding when the reply's headers lack it. With chunkBytes 0 each piece becomes
// one chunk and an empty piece ends the body. Otherwise pieces are regrouped into chunks of
// exactly chunkBytes: with 4 and pieces "abc", "def", "gh", "" the chunks are "abcd" and "efgh",
// then the last chunk. When the pieces end partway through a chunk, false is returned and no last
// chunk is sent.
bool MgmtServer::Impl::writeStreamed(wire::Connection& connection, const Reply& reply, bool keepAlive) {
    std::vector<HeaderField> headers = reply.headers;
    bool chunked = false;
    for (const HeaderField& h : headers) chunked = chunked || wire::isChunkedHeader(h);
    if (!chunked) headers.push_back({"Transfer-Encoding", "chunked"});
    if (!connection.writeAll(wire::formatResponseHead(reply.status, reply.contentType, headers, keepAlive))) return false;
    uint64_t leftInChunk = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m);
            // Checked between pieces, so even an endless stream ends once the server stops.
            if (stopping) return false;
        }
        const std::string piece = reply.pieces();
        if (reply.chunkBytes == 0) {
            if (!connection.writeAll(wire::formatChunk(piece))) return false;
            if (piece.empty()) return true;
            continue;
        }
        if (piece.empty()) return leftInChunk == 0 && connection.writeAll(wire::formatChunk({}));
        for (std::string_view rest = piece; !rest.empty();) {
            if (leftInChunk == 0) {
                char size[32];
                // The size line always states the full chunkBytes in hex, before the chunk's data
                // exists.
                snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(reply.chunkBytes));
                if (!connection.writeAll(size)) return false;
                leftInChunk = reply.chunkBytes;
            }
            const size_t n = static_cast<size_t>(std::min<uint64_t>(leftInChunk, rest.size()));
            if (!connection.writeAll(rest.substr(0, n))) return false;
            rest.remove_prefix(n);
            leftInChunk -= n;
            if (leftInChunk == 0 && !connection.writeAll("\r\n")) return false;
        }
    }
}

// Built-in behaviour when neither script nor handler answers. Outside the API base only
// /installers/ downloads exist. Register issues a new token and returns the configuration;
// keep-alive returns the configuration, the listed assets and the queued commands; notification,
// commands, privileged-request and uninstall-alert posts get an empty object.
Reply MgmtServer::Impl::defaultReply(const RecordedRequest& r, bool uploadUnreadable) {
    const Reply notFound = Reply::json(errorBody("not found"), 404);
    const std::string& route = r.route;
    auto expect = [&](const char* method) { return r.method == method; };
    auto download = [&]() {
        if (!expect("GET")) return Reply::json(errorBody("method not allowed"), 405);
        // Looked up by the decoded last segment only, so "/installers/a/b" looks for "b".
        auto it = downloads.find(r.lastSegment());
        if (it == downloads.end()) return notFound;
        return Reply::text(it->second, "application/octet-stream");
    };
    if (!r.underApi) return startsWith(route, "/installers/") ? download() : notFound;

    const bool post = expect("POST");
    const Reply ok = Reply::json(web::json::value::object());
    const Reply wrongMethod = Reply::json(errorBody("method not allowed"), 405);
    if (route == kRegisterRoute) {
        if (!post) return wrongMethod;
        // Each registration replaces the token: after the second one, "tok-2", requests still
        // sending "tok-1" get 401.
        token = "tok-" + std::to_string(++tokensIssued);
        web::json::value body = web::json::value::object();
        body["token"] = web::json::value::string(token);
        body["configuration"] = configuration;
        return Reply::json(body);
    }
    if (route == kKeepAliveRoute) {
        if (!post) return wrongMethod;
        std::vector<web::json::value> listed;
        for (const StoredAsset& a : assets)
            if (a.listed) listed.push_back(listingEntry(a));
        web::json::value body = web::json::value::object();
        body["configuration"] = configuration;
        body["assets"] = web::json::value::array(listed);
        body["commands"] = web::json::value::array(pendingCommands);
        // Cleared once copied into the answer, so each queued command is handed out in one
        // keep-alive answer only.
        pendingCommands.clear();
        return Reply::json(body);
    }
    if (startsWith(route, "/notification/") || startsWith(route, "/commands/") || route == "/privileged-request" ||
        route == "/alert/uninstall")
        return post ? ok : wrongMethod;
    if (startsWith(route, "/assets/")) {
        if (!expect("GET")) return wrongMethod;
        // The id is the decoded remainder of the route, so an encoded or plain slash becomes part
        // of the id.
        const std::string id = wire::percentDecode(std::string_view(route).substr(std::strlen("/assets/")));
        for (const StoredAsset& a : assets)
            if (a.id == id) return Reply::text(a.bytes, "application/octet-stream");
        return notFound;
    }
    if (startsWith(route, "/upload/")) {
        if (!post) return wrongMethod;
        return uploadUnreadable ? Reply::json(errorBody("expected a multipart/form-data body"), 400) : ok;
    }
    if (startsWith(route, "/installers/")) return download();
    return notFound;
}

// Each part with a file name is written as "<folder>/<seq>-<safe name>", the seq keeping different
// requests apart. A tar part is also unpacked under "<stem>.files", each entry's path rebuilt from
// safeName'd components with empty, "." and ".." dropped: "../etc/x y" becomes "etc/x_y". Other
// encoded parts get their decoded bytes in "<stem>.data".
void MgmtServer::Impl::saveUploads(RecordedRequest& r) {
    std::lock_guard<std::mutex> lock(fileMutex);
    const std::string& folder = options.uploadsFolder;
    for (UploadedPart& part : r.parts) {
        if (part.filename.empty()) continue;
        const std::string stem = folder + "/" + std::to_string(r.seq) + "-" + safeName(baseName(part.filename));
        // The raw part is always written, even for a tar part that is unpacked as well.
        if (writeWholeFile(stem, part.body)) part.savedFiles.push_back(stem);
        if (part.isTar) {
            const std::string into = stem + ".files";
            // When the unpack folder cannot be made, all entries of this part are skipped.
            if (!makeFolder(into)) continue;
            for (const ArchiveEntry& entry : part.entries) {
                // Entry names become paths below `into` only through safe components.
                std::string path = into;
                std::string_view rest = entry.name;
                std::vector<std::string> components;
                while (!rest.empty()) {
                    const size_t cut = rest.find_first_of("/\\");
                    const std::string_view segment = rest.substr(0, cut);
                    if (!segment.empty() && segment != "." && segment != "..") components.push_back(safeName(segment));
                    if (cut == std::string_view::npos) break;
                    rest.remove_prefix(cut + 1);
                }
                // An entry name of nothing but separators and dots is saved as "_".
                if (components.empty()) components.push_back("_");
                bool folders = true;
                for (size_t i = 0; i + 1 < components.size() && folders; ++i) {
                    path += "/" + components[i];
                    // Intermediate folders are made one at a time; if any cannot be made, for
                    // example because a file of that name exists, this entry is skipped.
                    folders = makeFolder(path);
                }
                if (!folders) continue;
                path += "/" + components.back();
                if (writeWholeFile(path, entry.data)) part.savedFiles.push_back(path);
            }
        } else if (!part.encoding.empty()) {
            if (writeWholeFile(stem + ".data", part.data)) part.savedFiles.push_back(stem + ".data");
        }
    }
}

// Writes one JSON line per request; the line is built before taking fileMutex, which keeps lines
// of different workers from interleaving. A failed write drops the rest of the line.
void MgmtServer::Impl::appendRecord(const RecordedRequest& r) {
    if (recordFd < 0) return;
    const std::string line = MgmtServer::toJson(r).serialize() + "\n";
    std::lock_guard<std::mutex> lock(fileMutex);
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(recordFd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

// An empty signing key in the options falls back to buildSigningKey; if that is empty too there is
// no signer and signing calls throw.
MgmtServer::MgmtServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    std::vector<uint8_t> key = impl_->options.signingKey.empty() ? buildSigningKey() : impl_->options.signingKey;
    if (!key.empty()) impl_->signer = std::make_unique<Signer>(key);
    if (!impl_->options.uploadsFolder.empty() && !makeFolder(impl_->options.uploadsFolder))
        throw std::runtime_error("mgmt-server: cannot use the uploads folder " + impl_->options.uploadsFolder);
    if (!impl_->options.recordFile.empty()) {
        impl_->recordFd =
            ::open(impl_->options.recordFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (impl_->recordFd < 0)
            throw std::runtime_error("mgmt-server: cannot write the record file " + impl_->options.recordFile);
    }
    try {
        impl_->startListening();
    } catch (...) {
        if (impl_->recordFd >= 0) ::close(impl_->recordFd);
        if (impl_->tls) SSL_CTX_free(impl_->tls);
        throw;
    }
}

MgmtServer::~MgmtServer() {
    // Stopping comes first so no worker can still write to the record file or use the TLS context
    // freed below.
    impl_->stopListening();
    if (impl_->recordFd >= 0) ::close(impl_->recordFd);
    if (impl_->tls) SSL_CTX_free(impl_->tls);
}

void MgmtServer::stop() { impl_->stopListening(); }
void MgmtServer::start() { impl_->startListening(); }

bool MgmtServer::running() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->running;
}

uint16_t MgmtServer::port() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->port;
}

std::string MgmtServer::url() const {
    return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::string MgmtServer::apiUrl() const { return url() + kApiBase; }
std::string MgmtServer::absoluteUrl(const std::string& path) const { return url() + path; }

void MgmtServer::script(std::string route, Reply reply, size_t times) {
    // A count of 0 adds nothing; kForever never gets used up.
    if (times == 0) return;
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->scripts.push_back({std::move(route), std::move(reply), times});
}

// A one-use script for the keep-alive route; scripts added earlier for that route still answer
// first.
void MgmtServer::queueKeepAliveReply(const web::json::value& reply) { script(kKeepAliveRoute, Reply::json(reply), 1); }

void MgmtServer::setHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->handler = std::move(handler);
}

void MgmtServer::clearScripts() {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->scripts.clear();
    // Also drops the handler, leaving only the built-in replies.
    impl_->handler = nullptr;
}

bool MgmtServer::routeMatches(std::string_view pattern, std::string_view route) {
    if (pattern == "*") return true;
    if (!pattern.empty() && pattern.back() == '*') return startsWith(route, pattern.substr(0, pattern.size() - 1));
    return pattern == route;
}

void MgmtServer::setConfiguration(const web::json::value& configuration) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->configuration = configuration;
}

std::string MgmtServer::currentToken() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->token;
}

size_t MgmtServer::registrations() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->tokensIssued;
}

void MgmtServer::revokeToken() {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->token.clear();
}

void MgmtServer::queueCommand(const web::json::value& command) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->pendingCommands.push_back(command);
}

web::json::value MgmtServer::command(const std::string& id, const std::string& name,
                                     const web::json::value& parameters) {
    web::json::value c = web::json::value::object();
    c["id"] = web::json::value::string(id);
    c["name"] = web::json::value::string(name);
    // A null parameters value becomes an empty object.
    c["parameters"] = parameters.is_null() ? web::json::value::object() : parameters;
    return c;
}

std::vector<CommandResultRecord> MgmtServer::commandResults() const {
    std::vector<CommandResultRecord> out;
    // Requests outside the API and those refused by the token check are skipped; rawSegment keeps
    // the route's encoding, and a body that is not JSON gives null.
    for (const RecordedRequest& r : requests("/commands/*")) {
        if (!r.underApi || r.answeredBy == "auth") continue;
        CommandResultRecord c;
        c.rawSegment = r.route.substr(std::strlen("/commands/"));
        c.id = wire::percentDecode(c.rawSegment);
        try {
            c.body = r.json();
        } catch (const web::json::json_exception&) {
            c.body = web::json::value::null();
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::string MgmtServer::addAsset(const std::string& id, const std::string& name, const std::string& bytes, bool listed,
                                 const std::optional<std::string>& signature) {
    // Signs outside the lock, throwing when there is no signer; an asset with the same id is
    // replaced in place.
    const std::string sig = signature ? *signature : signer().signBase64(bytes);
    std::lock_guard<std::mutex> lock(impl_->m);
    for (StoredAsset& a : impl_->assets) {
        if (a.id != id) continue;
        a = {id, name, bytes, sig, listed};
        return sig;
    }
    impl_->assets.push_back({id, name, bytes, sig, listed});
    return sig;
}

void MgmtServer::removeAsset(const std::string& id) {
    std::lock_guard<std::mutex> lock(impl_->m);
    std::erase_if(impl_->assets, [&](const StoredAsset& a) { return a.id == id; });
}

web::json::value MgmtServer::assetListing() const {
    std::vector<web::json::value> listed;
    std::lock_guard<std::mutex> lock(impl_->m);
    for (const StoredAsset& a : impl_->assets)
        if (a.listed) listed.push_back(listingEntry(a));
    return web::json::value::array(listed);
}

web::json::value MgmtServer::assetEntry(const std::string& id) const {
    std::lock_guard<std::mutex> lock(impl_->m);
    for (const StoredAsset& a : impl_->assets)
        if (a.id == id) return listingEntry(a);
    // Unlisted assets are found too; an unknown id throws out_of_range.
    throw std::out_of_range("no asset " + id);
}

const Signer& MgmtServer::signer() const {
    if (!impl_->signer) throw std::runtime_error("mgmt-server: no asset-signing private key");
    return *impl_->signer;
}

void MgmtServer::addDownload(const std::string& name, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->downloads[name] = bytes;
}

std::string MgmtServer::addInstaller(const std::string& name, const std::string& payload) {
    // The returned path is served outside the API base as well as under it; absoluteUrl turns it
    // into a full URL.
    addDownload(name, signedInstaller(signer(), payload));
    return "/installers/" + name;
}

std::vector<RecordedRequest> MgmtServer::requests() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return std::vector<RecordedRequest>(impl_->records.begin(), impl_->records.end());
}

std::vector<RecordedRequest> MgmtServer::requests(std::string_view route) const {
    std::vector<RecordedRequest> out;
    std::lock_guard<std::mutex> lock(impl_->m);
    for (const RecordedRequest& r : impl_->records)
        if (routeMatches(route, r.route)) out.push_back(r);
    return out;
}

std::vector<RecordedRequest> MgmtServer::waitFor(std::string_view route, size_t count,
                                                 std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->m);
    auto matching = [&] {
        size_t n = 0;
        for (const RecordedRequest& r : impl_->records)
            if (routeMatches(route, r.route)) ++n;
        return n;
    };
    // Returns once `count` records match or the timeout passes; either way it returns whatever
    // matches, so callers must check the size. Trimming by keepRecords can keep the count from
    // ever being reached.
    impl_->changed.wait_for(lock, timeout, [&] { return matching() >= count; });
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : impl_->records)
        if (routeMatches(route, r.route)) out.push_back(r);
    return out;
}

bool MgmtServer::waitUntil(const std::function<bool(const std::vector<RecordedRequest>&)>& predicate,
                           std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->m);
    // The predicate runs under `m` on a fresh copy at each wake, so it must not call server
    // methods that take `m`.
    return impl_->changed.wait_for(lock, timeout, [&] {
        return predicate(std::vector<RecordedRequest>(impl_->records.begin(), impl_->records.end()));
    });
}

void MgmtServer::clearRecords() {
    std::lock_guard<std::mutex> lock(impl_->m);
    // Waiters are not woken; they see the empty record at their next wake or timeout.
    impl_->records.clear();
}

size_t MgmtServer::tlsHandshakeFailures() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->tlsFailures;
}

bool MgmtServer::waitForTlsHandshakeFailures(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->m);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->tlsFailures >= count; });
}

// Text that is not valid UTF-8 is replaced by a placeholder so the record stays valid JSON. The
// body appears as upload parts, parsed JSON, text or base64, chosen by what it holds.
web::json::value MgmtServer::toJson(const RecordedRequest& r) {
    using web::json::value;
    value v = value::object();
    v["seq"] = value::number(r.seq);
    v["time"] = value::string(isoTime(r.time));
    v["method"] = value::string(r.method);
    v["target"] = value::string(r.target);
    v["route"] = value::string(r.route);
    v["tls"] = value::boolean(r.tls);
    std::vector<value> headers;
    for (const HeaderField& h : r.headers) {
        const std::string line = h.name + ": " + h.value;
        // The whole header line is checked, so an invalid name or value replaces the value only.
        headers.push_back(value::string(validUtf8(line) ? line : h.name + ": <not UTF-8>"));
    }
    v["headers"] = value::array(headers);
    v["bodySize"] = value::number(static_cast<uint64_t>(r.body.size()));
    if (!r.parts.empty()) {
        std::vector<value> parts;
        for (const UploadedPart& p : r.parts) {
            value part = value::object();
            part["name"] = value::string(validUtf8(p.name) ? p.name : "<not UTF-8>");
            part["filename"] = value::string(validUtf8(p.filename) ? p.filename : "<not UTF-8>");
            part["size"] = value::number(static_cast<uint64_t>(p.body.size()));
            // A form field without a file name also shows its value when that is valid UTF-8.
            if (p.filename.empty() && validUtf8(p.body)) part["value"] = value::string(p.body);
            if (!p.encoding.empty()) {
                part["encoding"] = value::string(p.encoding);
                part["decodedSize"] = value::number(static_cast<uint64_t>(p.data.size()));
            }
            if (p.isTar) {
                std::vector<value> entries;
                for (const ArchiveEntry& e : p.entries) {
                    value entry = value::object();
                    entry["name"] = value::string(validUtf8(e.name) ? e.name : "<not UTF-8>");
                    entry["size"] = value::number(static_cast<uint64_t>(e.data.size()));
                    entries.push_back(entry);
                }
                part["tarEntries"] = value::array(entries);
            }
            if (!p.savedFiles.empty()) {
                std::vector<value> saved;
                for (const std::string& f : p.savedFiles) saved.push_back(value::string(f));
                part["savedFiles"] = value::array(saved);
            }
            parts.push_back(part);
        }
        v["parts"] = value::array(parts);
    } else if (!r.body.empty()) {
        bool isJson = false;
        if (validUtf8(r.body)) {
            try {
                // Valid UTF-8 that parses is stored as JSON, other UTF-8 as text, and anything
                // else as base64.
                v["json"] = value::parse(r.body);
                isJson = true;
            } catch (const web::json::json_exception&) {
            }
            if (!isJson) v["body"] = value::string(r.body);
        } else {
            v["bodyBase64"] = value::string(base64(std::vector<uint8_t>(r.body.begin(), r.body.end())));
        }
    }
    // 0 here means the connection was closed without an answer.
    v["status"] = value::number(r.status);
    v["answeredBy"] = value::string(r.answeredBy);
    return v;
}

web::json::value MgmtServer::recordJson() const {
    std::vector<web::json::value> items;
    for (const RecordedRequest& r : requests()) items.push_back(toJson(r));
    return web::json::value::array(items);
}

} // namespace mgmtserver
