// An owned file handle with read, read-all and write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "windows.h"

namespace tavrin {

class File {
public:
    // CreateFileW with no security attributes, FILE_ATTRIBUTE_NORMAL and no template; a failure
    // throws win32::Win32Error with the last error (no exception record). The size is read at once;
    // an empty file starts at its end.
    // security: the attributes of a file this call creates (none by default).
    File(const std::wstring& path, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
         LPSECURITY_ATTRIBUTES security = nullptr);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // ReadFile: a read of 0 bytes, or ERROR_HANDLE_EOF, sets the end-of-file flag; other failures throw.
    DWORD read(void* buffer, DWORD count);
    // count 0: the whole file (an empty file gives an empty vector without reading); one read,
    // the vector cut to what was read.
    std::vector<uint8_t> readAll(uint64_t count = 0);
    // Nothing for 0 bytes; a failed or short write throws.
    void write(const void* bytes, DWORD count);
    // GetFileSizeEx on first use, then the cached value.
    uint64_t size();
    bool eof() const { return eof_; }
    HANDLE handle() const { return handle_; }

    // The size of the file at path (GetFileAttributesExW); a failure, or a folder (5), is
    // log-then-thrown as win32::Win32Error.
    static uint64_t fileSizeOf(const std::wstring& path);

private:
    static constexpr uint64_t kUnknownSize = ~0ull;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    bool eof_ = false;
    uint64_t size_ = kUnknownSize;
};

} // namespace tavrin
