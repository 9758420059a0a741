/*
 * Implements the server side of blocking HTTP/1.1 over a socket, plain or through OpenSSL.
 * readRequest pulls bytes through Connection::read into the caller's `pending` string, and
 * readLine and fill consume from its front. Bytes read past the end of one request stay in
 * `pending` for the next call, so pipelined requests survive only if the caller keeps the same
 * string for the whole connection. Answers are built whole as strings by the format functions and
 * sent with Connection::writeAll; formatResponseHead and formatChunk let a caller send a body in
 * pieces instead.
 */
#include "tools/mgmt-server/HttpWire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tools/mgmt-server/HeaderText.h"

namespace mgmtserver::wire {

namespace {

// Bounds both a single line still searched for its CRLF and the summed length of the request line
// and header lines.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

// Makes sure `pending` holds at least `count` bytes; false when the stream ends first.
bool fill(Connection& c, std::string& pending, size_t count) {
    // Large enough that one read can usually take a whole 64 KiB chunk from the peer.
    char buffer[65536];
    while (pending.size() < count) {
        size_t n = c.read(buffer, sizeof(buffer));
        // read gives 0 both at end of stream and on an error; either way the wanted bytes cannot
        // be completed.
        if (n == 0) return false;
        pending.append(buffer, n);
    }
    return true;
}

// Reads up to and including the next CRLF; false when the stream ends or the line is too long.
bool readLine(Connection& c, std::string& pending, std::string& line) {
    char buffer[4096];
    for (;;) {
        size_t eol = pending.find("\r\n");
        if (eol != std::string::npos) {
            line = pending.substr(0, eol);
            pending.erase(0, eol + 2);
            return true;
        }
        // Checked before each further read, so `pending` can reach the limit plus one 4096-byte
        // read before the line is refused; the same bound also covers chunk-size lines and
        // trailers.
        if (pending.size() > kMaxHeaderBytes) return false;
        size_t n = c.read(buffer, sizeof(buffer));
        if (n == 0) return false;
        pending.append(buffer, n);
    }
}

// Accepts digits only, with no sign or prefix, after trimming blanks; "1A" in base 16 gives 26.
// The check before each step refuses any value whose next multiply-and-add would pass SIZE_MAX,
// instead of letting it wrap.
bool parseSize(std::string_view text, int base, size_t& value) {
    text = trim(text);
    if (text.empty()) return false;
    value = 0;
    for (char ch : text) {
        int digit;
        if (ch >= '0' && ch <= '9') digit = ch - '0';
        else if (base == 16 && ch >= 'a' && ch <= 'f') digit = ch - 'a' + 10;
        else if (base == 16 && ch >= 'A' && ch <= 'F') digit = ch - 'A' + 10;
        else return false;
        if (value > (SIZE_MAX - static_cast<size_t>(digit)) / static_cast<size_t>(base)) return false;
        value = value * static_cast<size_t>(base) + static_cast<size_t>(digit);
    }
    return true;
}

} // namespace

// The connection never owns the socket: only the SSL object is made here, and whoever accepted the
// socket closes it.
Connection::Connection(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls) {
        ssl_ = SSL_new(tls);
        if (ssl_) SSL_set_fd(ssl_, fd_);
    }
}

Connection::~Connection() {
    if (ssl_) SSL_free(ssl_);
}

bool Connection::handshake() {
    if (!ssl_) return true;
    const bool ok = SSL_accept(ssl_) == 1;
    // Clears OpenSSL's per-thread error queue so a failed handshake leaves no entry for later
    // OpenSSL calls on this thread to pick up.
    if (!ok) ERR_clear_error();
    return ok;
}

size_t Connection::read(char* buffer, size_t n) {
    // SSL_read takes an int length, so larger requests are clamped; the caller simply loops for
    // the rest.
    if (n > INT_MAX) n = INT_MAX;
    if (ssl_) {
        const int got = SSL_read(ssl_, buffer, static_cast<int>(n));
        if (got <= 0) {
            ERR_clear_error();
            return 0;
        }
        return static_cast<size_t>(got);
    }
    for (;;) {
        const ssize_t got = ::recv(fd_, buffer, n, 0);
        // An interrupted recv is retried; any other error and a closed peer both return 0.
        if (got < 0 && errno == EINTR) continue;
        return got > 0 ? static_cast<size_t>(got) : 0;
    }
}

bool Connection::writeAll(std::string_view data) {
    while (!data.empty()) {
        // Each pass sends at most INT_MAX bytes, and partial writes just shorten `data` for the
        // next pass.
        const size_t segment = std::min<size_t>(data.size(), INT_MAX);
        if (ssl_) {
            const int put = SSL_write(ssl_, data.data(), static_cast<int>(segment));
            if (put <= 0) {
                ERR_clear_error();
                return false;
            }
            data.remove_prefix(static_cast<size_t>(put));
        } else {
            // MSG_NOSIGNAL makes a write to a peer that has gone away fail with an error instead
            // of raising SIGPIPE.
            const ssize_t put = ::send(fd_, data.data(), segment, MSG_NOSIGNAL);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            data.remove_prefix(static_cast<size_t>(put));
        }
    }
    return true;
}

// The first field whose name matches ignoring case wins and later duplicates are ignored; `found`
// tells an absent header from one whose value is empty.
std::string findHeader(const std::vector<HeaderField>& headers, std::string_view name, bool* found) {
    for (const HeaderField& h : headers) {
        if (iequals(h.name, name)) {
            if (found) *found = true;
            return h.value;
        }
    }
    if (found) *found = false;
    return {};
}

ReadResult readRequest(Connection& c, std::string& pending, ParsedRequest& r, size_t maxBodySize) {
    // Resets the output so nothing from a previous request on the same object carries over.
    r = ParsedRequest{};
    std::string line;
    // Empty lines between requests are allowed.
    do {
        // Closed only when the stream ends with no leftover bytes; ending with part of a line
        // pending is Malformed.
        if (!readLine(c, pending, line)) return pending.empty() ? ReadResult::Closed : ReadResult::Malformed;
    } while (line.empty());

    // The request line is split at its first two spaces: "GET /a HTTP/1.1" gives method "GET",
    // target "/a", version "HTTP/1.1". A target holding a space pushes text into the version,
    // which then fails the check below.
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return ReadResult::Malformed;
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    r.version = line.substr(sp2 + 1);
    // rfind with position 0 is a prefix test, so any "HTTP/1.x" version passes.
    if (r.method.empty() || r.target.empty() || r.version.rfind("HTTP/1.", 0) != 0) return ReadResult::Malformed;

    // Counts line contents without their CRLFs, starting with the request line.
    size_t headerBytes = line.size();
    for (;;) {
        if (!readLine(c, pending, line)) return ReadResult::Malformed;
        if (line.empty()) break;
        headerBytes += line.size();
        if (headerBytes > kMaxHeaderBytes) return ReadResult::Malformed;
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return ReadResult::Malformed;
        // Only the value is trimmed; the name is kept exactly as sent, so a name with a trailing
        // blank will not match in findHeader.
        r.headers.push_back({line.substr(0, colon), std::string(trim(std::string_view(line).substr(colon + 1)))});
    }

    const std::string connection = findHeader(r.headers, "Connection");
    // HTTP/1.1 stays open unless the value is "close"; HTTP/1.0 stays open only for "keep-alive".
    // The whole value is compared, so a list such as "keep-alive, Upgrade" matches neither word.
    r.keepAlive = r.version == "HTTP/1.1" ? !iequals(connection, "close") : iequals(connection, "keep-alive");

    // The interim answer is sent before the body is read so a client waiting for it starts
    // sending; a failed write is not checked here and the body read then fails.
    if (iequals(findHeader(r.headers, "Expect"), "100-continue")) c.writeAll("HTTP/1.1 100 Continue\r\n\r\n");

    bool chunked = false;
    const std::string encoding = findHeader(r.headers, "Transfer-Encoding");
    if (!encoding.empty()) {
        // Any coding other than exactly "chunked", such as "gzip, chunked", is refused; when
        // chunked is present Content-Length is never consulted.
        if (!iequals(trim(encoding), "chunked")) return ReadResult::Malformed;
        chunked = true;
    }
    if (chunked) {
        for (;;) {
            if (!readLine(c, pending, line)) return ReadResult::Malformed;
            size_t size = 0;
            // Chunk extensions after ';' are dropped before the hex size is parsed.
            if (!parseSize(std::string_view(line).substr(0, line.find(';')), 16, size)) return ReadResult::Malformed;
            // Written as a subtraction so it cannot overflow; body.size() never exceeds
            // maxBodySize because every earlier append passed this test. With a limit of 10 and 6
            // bytes held, a chunk of 5 exceeds the 4 left and gives TooLarge.
            if (size > maxBodySize - r.body.size()) return ReadResult::TooLarge;
            if (size == 0) {
                do { // trailers up to the empty line
                    if (!readLine(c, pending, line)) return ReadResult::Malformed;
                } while (!line.empty());
                break;
            }
            // The chunk's data plus its closing CRLF must all be present before anything is
            // appended.
            if (!fill(c, pending, size + 2)) return ReadResult::Malformed;
            r.body.append(pending, 0, size);
            // Data must be followed by exactly CRLF; a size that disagrees with the data lands
            // here as Malformed.
            if (pending.compare(size, 2, "\r\n") != 0) return ReadResult::Malformed;
            pending.erase(0, size + 2);
        }
        return ReadResult::Ok;
    }
    bool hasLength = false;
    const std::string lengthText = findHeader(r.headers, "Content-Length", &hasLength);
    if (hasLength) {
        size_t length = 0;
        if (!parseSize(lengthText, 10, length)) return ReadResult::Malformed;
        // Refused from the header alone, before any body byte is read.
        if (length > maxBodySize) return ReadResult::TooLarge;
        if (!fill(c, pending, length)) return ReadResult::Malformed;
        r.body = pending.substr(0, length);
        pending.erase(0, length);
    }
    // A request with neither chunked coding nor Content-Length has an empty body.
    return ReadResult::Ok;
}

std::string reasonPhrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Codes without an entry still get a readable phrase, for example "Status 418".
    default: return "Status " + std::to_string(status);
    }
}

bool isChunkedHeader(const HeaderField& header) {
    return iequals(header.name, "Transfer-Encoding") && iequals(trim(header.value), "chunked");
}

std::string formatResponseHead(int status, const std::string& contentType, const std::vector<HeaderField>& extraHeaders,
                               bool keepAlive) {
    // No Content-Length is written; the caller must put the chunked coding into extraHeaders
    // itself, as writeStreamed does.
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    if (!contentType.empty()) out += "Content-Type: " + contentType + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    for (const HeaderField& h : extraHeaders) out += h.name + ": " + h.value + "\r\n";
    out += "\r\n";
    return out;
}

std::string formatChunk(std::string_view piece) {
    char size[32];
    // Sizes are lowercase hex: a 300-byte piece starts "12c\r\n". An empty piece gives
    // "0\r\n\r\n", the last chunk with no trailers.
    snprintf(size, sizeof size, "%zx\r\n", piece.size());
    std::string out = size;
    out.append(piece);
    out += "\r\n";
    return out;
}

std::string formatResponse(int status, const std::string& contentType, const std::string& body,
                           const std::vector<HeaderField>& extraHeaders, bool keepAlive) {
    // A reply that names the chunked transfer coding is sent in chunks, with no length up front.
    bool chunked = false;
    // A single extra header naming chunked switches the whole answer to chunks.
    for (const HeaderField& h : extraHeaders) chunked = chunked || isChunkedHeader(h);
    if (chunked) {
        std::string out = formatResponseHead(status, contentType, extraHeaders, keepAlive);
        constexpr size_t kChunk = 64 * 1024;
        // Splits the body into 64 KiB chunks: 150000 bytes become 65536, 65536 and 18928, then the
        // last chunk; an empty body gives only the last chunk.
        for (size_t at = 0; at < body.size(); at += kChunk)
            out += formatChunk(std::string_view(body).substr(at, std::min(kChunk, body.size() - at)));
        return out + formatChunk({});
    }
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    if (!contentType.empty()) out += "Content-Type: " + contentType + "\r\n";
    // Without the chunked coding the length always comes from the body actually sent.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    for (const HeaderField& h : extraHeaders) out += h.name + ": " + h.value + "\r\n";
    out += "\r\n";
    return out + body;
}

std::string percentDecode(std::string_view text) {
    auto hex = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Decodes only when two hex digits follow the '%': "%41" becomes "A", while "%4", "%zz" or
        // a '%' too near the end stay literal. One pass only, so "%252F" becomes "%2F", and "%00"
        // yields a NUL byte.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace mgmtserver::wire
