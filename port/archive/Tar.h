// A tar archive of whole files written into a gzip stream (".tar.gz"). Entries are a 512-byte
// header, the file's bytes and zero padding to the next 512; no end-of-archive blocks follow.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "port/archive/Gzip.h"

namespace tavrin {

class Tar {
public:
    using Header = std::array<unsigned char, 512>;

    // Creates the archive; an existing file is replaced.
    explicit Tar(const std::wstring& path);
    // Logs the summary and closes the stream when close() did not; never throws.
    ~Tar();
    Tar(const Tar&) = delete;
    Tar& operator=(const Tar&) = delete;

    // Appends one entry for the file at this path (taken literally). A file that shrinks while it
    // is copied is padded with zeros to the size its header states.
    void addFile(const std::wstring& path);
    // Logs the summary and closes the stream; a failed close throws.
    void close();

    uint64_t bytesWritten() const { return written_; }

    // The header of one entry. mtime: seconds since 1970, or none (the field stays all zeros).
    static Header makeHeader(const std::string& nameUtf8, uint64_t size, std::optional<int64_t> mtime);
    // value as `digits` octal digits with leading zeros into field (digits + 1 bytes, NUL last).
    // A value above 8^digits - 1 throws std::invalid_argument.
    static void formatOctal(char* field, uint64_t value, size_t digits);

private:
    void logSummary();
    void writeZeros(size_t count);

    Gzip gzip_;
    std::wstring path_;
    uint64_t written_ = 0;
    bool summaryLogged_ = false;
};

} // namespace tavrin
