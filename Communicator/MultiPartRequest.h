// A multipart/form-data POST request whose body is read from its parts as it is sent: text fields
// and whole files, streamed from disk (only the part headers are held in memory).
//
//   MultiPartRequest upload(web::uri(L"/upload/crashreports"));
//   upload.addFile(L"file", L"x.crash", L"C:\\dumps\\x.dmp");   // the size is taken now
//   upload.addField(L"fileVersion", L"1");
//   web::http::http_request request = upload.getRequest();      // closes the body
//
// The body can be read once, and the request object must outlive its sending: build a new one for
// every sending.
#pragma once

#include <cstdint>
#include <deque>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>

#include <cpprest/http_msg.h>
#include <cpprest/streams.h>

namespace tavrin {

class MultiPartRequest {
public:
    // Reads a sequence of part streams one after another as one byte stream. A part stream that
    // fails (a file that ends before its recorded size) throws out of the reading call.
    class StreamCollectionStreambuf : public std::streambuf {
    public:
        StreamCollectionStreambuf() = default;
        // INFO "Written: %d out of %d" (consumed, total).
        ~StreamCollectionStreambuf() override;

        void append(std::unique_ptr<std::istream> part, uint64_t length);
        uint64_t total() const { return total_; }
        uint64_t consumed() const { return consumed_; }

    protected:
        int_type underflow() override;
        int_type uflow() override;
        std::streamsize xsgetn(char* buffer, std::streamsize count) override;
        std::streamsize showmanyc() override;

    private:
        // Makes `current` a stream with a byte left to read; false when none is left.
        bool advance();

        std::unique_ptr<std::istream> current_;
        std::deque<std::unique_ptr<std::istream>> pending_;
        uint64_t total_ = 0;
        uint64_t consumed_ = 0;
    };

    // The boundary between parts.
    static constexpr const char* kBoundary = "---------------------------boundary";

    // POST to the URI (relative to the API base), "Content-Type: multipart/form-data; boundary=...".
    explicit MultiPartRequest(const web::uri& uri);
    virtual ~MultiPartRequest();
    MultiPartRequest(const MultiPartRequest&) = delete;
    MultiPartRequest& operator=(const MultiPartRequest&) = delete;

    // A text part; false (and nothing added) once finished.
    bool addField(const std::wstring& name, const std::wstring& value);
    // A file part: the file is opened and its size taken now, its bytes are read when the body is
    // read, and exactly that many are sent (a file that has shrunk by then fails the reading).
    // A file that cannot be opened or measured throws. False (and nothing added) once finished.
    bool addFile(const std::wstring& name, const std::wstring& fileName, const std::wstring& path);
    // Appends the closing boundary and sets the body; false when already finished.
    bool finish();
    // finish() when needed, then a copy of the request (sharing the body stream).
    web::http::http_request getRequest();

    // The length of the body (parts added so far).
    uint64_t contentLength() const { return body_.total(); }

private:
    void appendText(std::string text);

    bool finished_ = false;
    web::http::http_request request_;
    StreamCollectionStreambuf body_;
    std::istream bodyStream_{&body_};
    concurrency::streams::istream asyncBody_;
};

} // namespace tavrin
