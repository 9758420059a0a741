// A gzip file written through zlib's gzip stream on a file of the platform, and the zlib-format
// compression of one file into another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <zlib.h>

#include "port/files/File.h"

namespace tavrin {

class Gzip {
public:
    // Creates the file (replacing an existing one; a new file is kept to its owner) and opens the
    // gzip stream:
    // 16384-byte buffer, level 1, default strategy.
    explicit Gzip(const std::wstring& path);
    ~Gzip();
    Gzip(const Gzip&) = delete;
    Gzip& operator=(const Gzip&) = delete;

    // Writes bytes into the stream; a refused write throws std::runtime_error "zlib error".
    void write(const void* data, size_t count);
    // Closes the stream (writing its trailer) and the file. A failed close throws
    // std::runtime_error; closing twice does nothing the second time.
    void close();
    bool isOpen() const { return stream_ != nullptr; }
    // The file's current size on disk (what zlib has handed down so far).
    uint64_t sizeOnDisk();
    const std::wstring& path() const { return path_; }

    // zlib-compresses source into destination (RFC 1950 stream, default level, window bits 15).
    static void deflateFile(const std::wstring& source, const std::wstring& destination);

private:
    gzFile stream_ = nullptr;
    int lastCloseResult_ = Z_OK;
    std::optional<File> file_;
    int fd_ = -1;
    std::wstring path_;
};

} // namespace tavrin
