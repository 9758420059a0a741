/*
 * Builds a multipart/form-data POST whose body is streamed instead of held in memory. Each text
 * piece and each file becomes its own std::istream, queued in StreamCollectionStreambuf with its
 * length. finish() adds the closing boundary and wraps that buffer in AsyncBodyBuffer, which the
 * HTTP library reads from, with the summed lengths as the body length. Parts can be added only
 * until finish(), and getRequest() finishes on demand. The request's body reads from this object,
 * so the object must outlive every sending of the request.
 */
#include "Communicator/MultiPartRequest.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <cpprest/astreambuf.h>

#include "port/files/File.h"
#include "port/files/FileUtilities.h"
#include "port/logging/Log.h"
#include "port/strings/Strings.h"

namespace tavrin {

namespace {

constexpr const char* kCrLf = "\r\n";

// A name in a Content-Disposition header: '"', CR and LF would end the quoted text or the header.
std::string dispositionText(const std::wstring& text) {
    std::string out;
    // Works on UTF-8 bytes: every byte of a multi-byte sequence is 0x80 or above, so only the
    // three ASCII bytes are replaced, and a"b becomes a%22b.
    for (char c : utf16ToUtf8(text)) {
        switch (c) {
        case '"': out += "%22"; break;
        case '\r': out += "%0D"; break;
        case '\n': out += "%0A"; break;
        default: out += c;
        }
    }
    return out;
}

// Exactly `length` bytes of a file, read on demand through the Windows file functions. Bytes beyond
// the length are not read; a file that ends before it throws.
class FilePartBuf : public std::streambuf {
public:
    FilePartBuf(const std::wstring& path, uint64_t length)
        : path_(path), file_(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING),
          remaining_(length) {}

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        // remaining_ caps what is handed out, so bytes added to the file after its size was taken
        // never reach the body.
        if (remaining_ == 0) return traits_type::eof();
        if (buffer_.empty()) buffer_.resize(kChunk);
        // Each read asks for at most 64 KiB, so the DWORD cast cannot overflow. A 100000-byte part
        // reads 65536 bytes, then 34464, then reports end.
        const DWORD want = static_cast<DWORD>(std::min<uint64_t>(remaining_, kChunk));
        const DWORD got = file_.read(buffer_.data(), want);
        // Zero bytes while some are still owed means the file shrank; throwing instead of
        // reporting end keeps the stream from stopping short of the length declared for it.
        if (got == 0)
            throw std::runtime_error("The file " + utf16ToUtf8(path_) + " ended " + std::to_string(remaining_) +
                                     " bytes before the size being uploaded");
        remaining_ -= got;
        setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
        return traits_type::to_int_type(*gptr());
    }

private:
    static constexpr size_t kChunk = 64 * 1024;
    std::wstring path_;
    File file_;
    uint64_t remaining_;
    std::vector<char> buffer_;
};

class FilePartStream : public std::istream {
public:
    // istream is constructed before buf_, so it starts with no buffer and badbit set; rdbuf(&buf_)
    // installs the buffer afterwards and clears that state.
    FilePartStream(const std::wstring& path, uint64_t length) : std::istream(nullptr), buf_(path, length) {
        rdbuf(&buf_);
    }

private:
    FilePartBuf buf_;
};

// The HTTP library's asynchronous stream buffer over the body: reads are synchronous, and a failed
// read fails the library's read task (and with it the request) instead of throwing through it.
class AsyncBodyBuffer : public concurrency::streams::details::streambuf_state_manager<uint8_t> {
    using Base = concurrency::streams::details::streambuf_state_manager<uint8_t>;
    using traits = concurrency::streams::char_traits<uint8_t>;
    using int_type = traits::int_type;
    using pos_type = traits::pos_type;
    using off_type = traits::off_type;

public:
    explicit AsyncBodyBuffer(std::streambuf* body) : Base(std::ios_base::in), body_(body) {}
    ~AsyncBodyBuffer() override { this->_close_read(); }

    // The buffer is read-only and sequential: it has no seeking, no size and no direct access to
    // its memory, and every write is refused.
    bool can_seek() const override { return false; }
    bool has_size() const override { return false; }
    size_t in_avail() const override { return 0; }
    size_t buffer_size(std::ios_base::openmode) const override { return 0; }
    void set_buffer_size(size_t, std::ios_base::openmode) override {}
    pos_type getpos(std::ios_base::openmode) const override { return static_cast<pos_type>(traits::eof()); }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return static_cast<pos_type>(traits::eof()); }
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override {
        return static_cast<pos_type>(traits::eof());
    }
    bool acquire(uint8_t*&, size_t&) override { return false; }
    void release(uint8_t*, size_t) override {}

protected:
    pplx::task<bool> _sync() override { return pplx::task_from_result(true); }
    pplx::task<int_type> _putc(uint8_t) override { return pplx::task_from_result<int_type>(traits::eof()); }
    pplx::task<size_t> _putn(const uint8_t*, size_t) override { return pplx::task_from_result<size_t>(0); }
    uint8_t* _alloc(size_t) override { return nullptr; }
    void _commit(size_t) override {}

    pplx::task<size_t> _getn(uint8_t* ptr, size_t count) override {
        return guarded<size_t>([&] {
            // A throw from a file part, such as a file that ended early, is caught by guarded and
            // becomes a faulted task.
            return static_cast<size_t>(body_->sgetn(reinterpret_cast<char*>(ptr), static_cast<std::streamsize>(count)));
        });
    }
    size_t _scopy(uint8_t*, size_t) override { return static_cast<size_t>(-1); }
    int_type _sbumpc() override { return widen(body_->sbumpc()); }
    int_type _sgetc() override { return widen(body_->sgetc()); }
    pplx::task<int_type> _bumpc() override {
        return guarded<int_type>([&] { return widen(body_->sbumpc()); });
    }
    pplx::task<int_type> _getc() override {
        return guarded<int_type>([&] { return widen(body_->sgetc()); });
    }
    pplx::task<int_type> _nextc() override {
        return guarded<int_type>([&] { return widen(body_->snextc()); });
    }
    pplx::task<int_type> _ungetc() override { return pplx::task_from_result<int_type>(traits::eof()); }

private:
    static int_type widen(std::streambuf::int_type c) {
        // Maps std::streambuf's end marker to the library's and every byte to 0..255, so the byte
        // 0xFF is not taken for the end.
        return c == std::streambuf::traits_type::eof() ? traits::eof() : static_cast<int_type>(static_cast<uint8_t>(c));
    }
    template <typename T, typename F>
    static pplx::task<T> guarded(F&& read) {
        try {
            return pplx::task_from_result<T>(read());
        } catch (...) {
            return pplx::task_from_exception<T>(std::current_exception());
        }
    }

    std::streambuf* body_;
};

} // namespace

// --- StreamCollectionStreambuf ----------------------------------------------------------------------

MultiPartRequest::StreamCollectionStreambuf::~StreamCollectionStreambuf() {
    LOG_INFO(L"Written: %d out of %d", consumed_, total_);
}

void MultiPartRequest::StreamCollectionStreambuf::append(std::unique_ptr<std::istream> part, uint64_t length) {
    // The first part becomes current at once and later parts wait in order; total_ sums the
    // declared lengths that make up the body length.
    if (!current_)
        current_ = std::move(part);
    else
        pending_.push_back(std::move(part));
    total_ += length;
}

bool MultiPartRequest::StreamCollectionStreambuf::advance() {
    for (;;) {
        // sgetc peeks without consuming, which for a file part may read its next chunk. Parts that
        // are used up or have zero length are skipped.
        if (current_ && current_->rdbuf()->sgetc() != traits_type::eof()) return true;
        if (pending_.empty()) {
            current_.reset();
            return false;
        }
        current_ = std::move(pending_.front());
        pending_.pop_front();
    }
}

MultiPartRequest::StreamCollectionStreambuf::int_type MultiPartRequest::StreamCollectionStreambuf::underflow() {
    if (!advance()) return traits_type::eof();
    // This buffer never sets a get area of its own, so every sgetc and sbumpc comes through
    // underflow or uflow; underflow only peeks and counts nothing.
    return current_->rdbuf()->sgetc();
}

MultiPartRequest::StreamCollectionStreambuf::int_type MultiPartRequest::StreamCollectionStreambuf::uflow() {
    if (!advance()) return traits_type::eof();
    const int_type c = current_->rdbuf()->sbumpc();
    ++consumed_;
    return c;
}

std::streamsize MultiPartRequest::StreamCollectionStreambuf::xsgetn(char* buffer, std::streamsize count) {
    std::streamsize copied = 0;
    // Reads cross part boundaries: with the parts "ab" and "cde", sgetn of 4 takes 2 bytes from
    // the first part and 2 from the second.
    while (copied < count && advance()) {
        const std::streamsize got = current_->rdbuf()->sgetn(buffer + copied, count - copied);
        copied += got;
        consumed_ += static_cast<uint64_t>(got);
    }
    return copied;
}

std::streamsize MultiPartRequest::StreamCollectionStreambuf::showmanyc() {
    return static_cast<std::streamsize>(total_ - consumed_);
}

// --- MultiPartRequest ----------------------------------------------------------------------------------

MultiPartRequest::MultiPartRequest(const web::uri& uri) {
    request_.set_method(web::http::methods::POST);
    request_.set_request_uri(uri);
    request_.headers().add("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
}

MultiPartRequest::~MultiPartRequest() {
    // A copy of the request may outlive this object; its body reads nothing from now on.
    if (asyncBody_) asyncBody_.streambuf().close(std::ios_base::in);
}

void MultiPartRequest::appendText(std::string text) {
    // The length is taken before the move, which empties text.
    const uint64_t length = text.size();
    body_.append(std::make_unique<std::istringstream>(std::move(text)), length);
}

bool MultiPartRequest::addField(const std::wstring& name, const std::wstring& value) {
    if (finished_) return false;
    // For fileVersion 1 this queues --<boundary>, CRLF, the Content-Disposition line with
    // name="fileVersion", an empty line, 1, CRLF.
    appendText(std::string("--") + kBoundary + kCrLf + "Content-Disposition: form-data; name=\"" +
               dispositionText(name) + "\"" + kCrLf + kCrLf + utf16ToUtf8(value) + kCrLf);
    return true;
}

bool MultiPartRequest::addFile(const std::wstring& name, const std::wstring& fileName, const std::wstring& path) {
    if (finished_) return false;
    // The size is read once, here, and is the length counted for the file. The part's header, its
    // bytes and the trailing CRLF are queued as three separate parts.
    const uint64_t size = getFileSize(path);
    auto file = std::make_unique<FilePartStream>(path, size);
    appendText(std::string("--") + kBoundary + kCrLf + "Content-Disposition: form-data; name=\"" +
               dispositionText(name) + "\";filename=\"" + dispositionText(fileName) + "\"" + kCrLf +
               "Content-Type: application/octet-string" + kCrLf + kCrLf);
    body_.append(std::move(file), size);
    appendText(kCrLf);
    return true;
}

bool MultiPartRequest::finish() {
    if (finished_) return false;
    appendText(std::string("--") + kBoundary + "--" + kCrLf);
    // The shared_ptr keeps the adapter alive as long as any copy of the stream exists.
    asyncBody_ = concurrency::streams::streambuf<uint8_t>(std::make_shared<AsyncBodyBuffer>(&body_)).create_istream();
    request_.set_body(asyncBody_, body_.total(), "application/octet-stream");
    finished_ = true;
    return true;
}

web::http::http_request MultiPartRequest::getRequest() {
    // Only the first call finishes the request; later calls return the same request, and parts
    // added afterwards are refused.
    if (!finished_) finish();
    return request_;
}

} // namespace tavrin
