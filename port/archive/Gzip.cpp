#include "port/archive/Gzip.h"

#include <climits>
#include <new>
#include <stdexcept>
#include <vector>

#include "windows.h"

#include "port/logging/Log.h"
#include "port/security/OwnerOnlySecurity.h"
#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"

namespace tavrin {

namespace {

constexpr unsigned kChunk = 16384;

struct DeflateStream {
    z_stream strm{};
    bool initialised = false;
    ~DeflateStream() {
        if (initialised) deflateEnd(&strm);
    }
};

} // namespace

Gzip::Gzip(const std::wstring& path) : path_(path) {
    OwnerOnlySecurity security;
    file_.emplace(path, GENERIC_WRITE, 0, CREATE_ALWAYS, security.get());
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), file_->handle(), GetCurrentProcess(), &duplicate, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        THROW_LOGGED(win32::Win32Error, GetLastError(), L"Win32 Error");
    fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(duplicate), _O_BINARY | _O_WRONLY);
    if (fd_ < 0) {
        CloseHandle(duplicate);
        THROW_LOGGED(std::runtime_error, "Failed to open fd for handle.");
    }
    stream_ = gzdopen(fd_, "wb");
    if (!stream_) {
        _close(fd_);
        fd_ = -1;
        throw std::bad_alloc();
    }
    if (gzbuffer(stream_, kChunk) != 0 || gzsetparams(stream_, 1, Z_DEFAULT_STRATEGY) != Z_OK) {
        gzclose(stream_);
        stream_ = nullptr;
        fd_ = -1;
        THROW_LOGGED(std::runtime_error, "zlib error");
    }
}

Gzip::~Gzip() {
    if (stream_) {
        lastCloseResult_ = gzclose(stream_);
        stream_ = nullptr;
        fd_ = -1;
    }
}

void Gzip::write(const void* data, size_t count) {
    if (!stream_) THROW_LOGGED(std::runtime_error, "zlib error");
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        unsigned piece = static_cast<unsigned>(std::min<size_t>(count, INT_MAX));
        int written = gzwrite(stream_, p, piece);
        if (written <= 0 || static_cast<unsigned>(written) != piece) THROW_LOGGED(std::runtime_error, "zlib error");
        p += piece;
        count -= piece;
    }
}

void Gzip::close() {
    if (!stream_) return;
    lastCloseResult_ = gzclose(stream_);
    stream_ = nullptr;
    fd_ = -1;
    file_.reset();
    if (lastCloseResult_ != Z_OK) THROW_LOGGED(std::runtime_error, "zlib error");
}

uint64_t Gzip::sizeOnDisk() {
    LARGE_INTEGER size{};
    if (!file_ || !GetFileSizeEx(file_->handle(), &size)) return 0;
    return static_cast<uint64_t>(size.QuadPart);
}

void Gzip::deflateFile(const std::wstring& source, const std::wstring& destination) {
    File in(source, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    OwnerOnlySecurity security;
    File out(destination, GENERIC_WRITE, 0, CREATE_ALWAYS, security.get());

    DeflateStream d;
    if (deflateInit2(&d.strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        THROW_LOGGED(std::runtime_error, "Could not initialize deflate");
    d.initialised = true;

    std::vector<unsigned char> inBuf(kChunk);
    std::vector<unsigned char> outBuf(kChunk);
    int flush = Z_NO_FLUSH;
    do {
        DWORD got = in.read(inBuf.data(), kChunk);
        flush = got < kChunk ? Z_FINISH : Z_NO_FLUSH;
        d.strm.next_in = inBuf.data();
        d.strm.avail_in = got;
        do {
            d.strm.next_out = outBuf.data();
            d.strm.avail_out = kChunk;
            if (deflate(&d.strm, flush) == Z_STREAM_ERROR) THROW_LOGGED(std::runtime_error, "deflate has failed");
            unsigned have = kChunk - d.strm.avail_out;
            out.write(outBuf.data(), have);
        } while (d.strm.avail_out == 0);
        if (d.strm.avail_in != 0)
            THROW_LOGGED(std::runtime_error, "There is more data to deflate although there shouldn't be");
    } while (flush != Z_FINISH);
}

} // namespace tavrin
