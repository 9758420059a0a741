// Equipment of the stand-in server's own tests: a temporary folder and a plain cpprestsdk client.
#pragma once

#include <string>
#include <vector>

#include <cpprest/http_client.h>

#include "tools/mgmt-server/MgmtServer.h"

namespace mgmttest {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at destruction.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes a file below the folder (folders made as needed); returns its path.
    std::string write(const std::string& relative, const std::string& content) const;

private:
    std::string path_;
};

struct Answer {
    int status = 0;
    std::string contentType;
    std::string body;
};

// A client of the server's base URL (not the API base) that follows no redirects; `caFile` set:
// https trusting that file too.
web::http::client::http_client makeClient(const std::string& url, const std::string& caFile = {});

// Sets the request body as bytes with that content type. (cpprestsdk's set_body of a std::string
// reads a char stream buffer through an unsigned char one, which the sanitizer build rejects.)
void setBody(web::http::http_request& request, const std::string& body, const std::string& contentType);

// One request; an empty token sends no AuthenticationToken header. Transport failures throw
// web::http::http_exception.
Answer send(web::http::client::http_client& client, const std::string& method, const std::string& path,
            const std::string& body = {}, const std::string& token = {},
            const std::string& contentType = "application/json");

// POST /api/v1.6/register with an empty JSON object; returns the token of the reply.
std::string registerAgent(web::http::client::http_client& client);

// The API path of a route: "/api/v1.6" + route.
std::string api(const std::string& route);

// Whole content of a file, empty when unreadable.
std::string readFile(const std::string& path);

// zlib-format compression of the bytes (what the agent sends for a compressed crash dump).
std::string zlibCompress(const std::string& bytes);

// A multipart/form-data body as the agent builds it: one file part "file", then the text parts
// fileVersion = 1 and agentVersion = 1.0.0.0, then the closing boundary.
std::string agentMultipartBody(const std::string& fileName, const std::string& fileBytes);
inline constexpr const char* kAgentBoundary = "---------------------------boundary";

// Crypto++ verification of an RSASSA-PKCS1-v1_5 / SHA-1 signature with a DER SubjectPublicKeyInfo.
bool verifySignature(const std::vector<uint8_t>& publicKeyDer, const std::string& data,
                     const std::vector<uint8_t>& signature);
std::vector<uint8_t> base64Decode(const std::string& text);

} // namespace mgmttest
