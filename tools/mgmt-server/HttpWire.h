// The HTTP/1.1 wire of the stand-in server: one accepted connection (plain or TLS), reading one
// request at a time and writing answers. Blocking I/O; a connection belongs to one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tools/mgmt-server/Multipart.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace mgmtserver::wire {

class Connection {
public:
    // Takes the accepted socket; with a context the connection speaks TLS once handshake() succeeded.
    Connection(int fd, SSL_CTX* tls);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The TLS server handshake; true at once for plain connections.
    bool handshake();
    // Up to n bytes; 0 at the end of the stream or on an error.
    size_t read(char* buffer, size_t n);
    bool writeAll(std::string_view data);

private:
    int fd_;
    SSL* ssl_ = nullptr;
};

struct ParsedRequest {
    std::string method;
    std::string target;
    std::string version; // "HTTP/1.1"
    std::vector<HeaderField> headers;
    std::string body;
    bool keepAlive = true; // the client allows the connection to stay open after the answer
};

enum class ReadResult {
    Ok,
    Closed,       // the connection ended before a request began
    Malformed,    // answer 400 and close
    TooLarge,     // answer 413 and close
};

// Reads the next request from the connection. `pending` carries bytes read past the previous request.
ReadResult readRequest(Connection& connection, std::string& pending, ParsedRequest& request,
                       size_t maxBodySize);

std::string findHeader(const std::vector<HeaderField>& headers, std::string_view name, bool* found = nullptr);

// A complete answer: status line, Content-Type (when not empty), Content-Length, Connection, the
// extra headers, the body.
std::string formatResponse(int status, const std::string& contentType, const std::string& body,
                           const std::vector<HeaderField>& extraHeaders, bool keepAlive);

// The status line and headers of an answer whose body follows in chunks (the extra headers name the
// chunked transfer coding): no Content-Length.
std::string formatResponseHead(int status, const std::string& contentType, const std::vector<HeaderField>& extraHeaders,
                               bool keepAlive);
// One chunk of the chunked transfer coding; the empty piece gives the last chunk.
std::string formatChunk(std::string_view piece);
// Whether the header names the chunked transfer coding.
bool isChunkedHeader(const HeaderField& header);

std::string reasonPhrase(int status);
// Percent-decoding of a path segment ("%2F" -> "/"); malformed escapes stay as they are.
std::string percentDecode(std::string_view text);

} // namespace mgmtserver::wire
