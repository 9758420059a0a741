/*
 * Helpers for the mgmt-server tests: a temporary folder that deletes itself, and cpprestsdk
 * clients and requests shaped like the agent's. The rest build or check data: registration that
 * returns the token, whole-file reads, zlib compression, the agent's multipart upload body, and
 * RSA/SHA-1 signature checks with Crypto++. A typical test makes a client, calls registerAgent and
 * passes the token to send.
 */
#include "tools/mgmt-server/tests/support/ServerTesting.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <boost/asio/ssl.hpp>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <zlib.h>

namespace mgmttest {

TempFolder::TempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mgmt-server-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable NUL-terminated buffer rather
    // than the string's own storage.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

std::string TempFolder::write(const std::string& relative, const std::string& content) const {
    const std::string path = file(relative);
    // Missing parent folders are made first. trunc then replaces any earlier file of the same
    // name.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
}

web::http::client::http_client makeClient(const std::string& url, const std::string& caFile) {
    web::http::client::http_client_config config;
    config.set_validate_certificates(true);
    config.set_max_redirects(0); // as the agent: a 3xx answer reaches the caller
    if (!caFile.empty())
        config.set_ssl_context_callback([caFile](boost::asio::ssl::context& ctx) { ctx.load_verify_file(caFile); });
    return web::http::client::http_client(url, config);
}

void setBody(web::http::http_request& request, const std::string& body, const std::string& contentType) {
    request.headers().set_content_type(contentType);
    request.set_body(std::vector<unsigned char>(body.begin(), body.end()));
}

Answer send(web::http::client::http_client& client, const std::string& method, const std::string& path,
            const std::string& body, const std::string& token, const std::string& contentType) {
    web::http::http_request request(method);
    request.set_request_uri(path);
    if (!token.empty()) request.headers().add("AuthenticationToken", token);
    // A POST always carries a content type, even with an empty body. Other methods get one only
    // when they have a body.
    if (!body.empty() || method == "POST") setBody(request, body, contentType);
    web::http::http_response response = client.request(request).get();
    Answer answer;
    answer.status = response.status_code();
    answer.contentType = response.headers().content_type();
    // true makes the body be read as text whatever content type the server answered with.
    answer.body = response.extract_utf8string(true).get();
    return answer;
}

std::string registerAgent(web::http::client::http_client& client) {
    // Registration is sent without a token, since the token is what it returns.
    const Answer a = send(client, "POST", api("/register"), "{}");
    if (a.status != 200) throw std::runtime_error("registration answered " + std::to_string(a.status));
    return web::json::value::parse(a.body).at("token").as_string();
}

std::string api(const std::string& route) { return std::string(mgmtserver::kApiBase) + route; }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string zlibCompress(const std::string& bytes) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(size, '\0');
    if (compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                 static_cast<uLong>(bytes.size())) != Z_OK)
        throw std::runtime_error("compress failed");
    out.resize(size);
    return out;
}

std::string agentMultipartBody(const std::string& fileName, const std::string& fileBytes) {
    const std::string b = kAgentBoundary;
    std::string body;
    body += "--" + b + "\r\n";
    // The file name is inserted unescaped, with no space before filename.
    body += "Content-Disposition: form-data; name=\"file\";filename=\"" + fileName + "\"\r\n";
    body += "Content-Type: application/octet-string\r\n\r\n";
    body += fileBytes + "\r\n";
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"fileVersion\"\r\n\r\n1\r\n";
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"agentVersion\"\r\n\r\n1.0.0.0\r\n";
    body += "--" + b + "--\r\n";
    return body;
}

bool verifySignature(const std::vector<uint8_t>& publicKeyDer, const std::string& data,
                     const std::vector<uint8_t>& signature) {
    CryptoPP::ByteQueue queue;
    queue.Put(publicKeyDer.data(), publicKeyDer.size());
    queue.MessageEnd();
    CryptoPP::RSA::PublicKey key;
    key.BERDecode(queue);
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier verifier(key);
    // A signature of the wrong length is refused before any verification.
    if (signature.size() != verifier.SignatureLength()) return false;
    // An empty message is passed as a pointer to a one-byte constant with length 0, so the
    // verifier always gets real storage.
    static const CryptoPP::byte kNothing = 0;
    return verifier.VerifyMessage(data.empty() ? &kNothing : reinterpret_cast<const CryptoPP::byte*>(data.data()),
                                  data.size(), signature.data(), signature.size());
}

std::vector<uint8_t> base64Decode(const std::string& text) {
    std::string out;
    // The source owns the decoder and the decoder owns the sink. true pumps the whole text through
    // at once, so `out` is complete when the constructor returns.
    CryptoPP::StringSource source(text, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
    return std::vector<uint8_t>(out.begin(), out.end());
}

} // namespace mgmttest
