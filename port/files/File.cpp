/*
 * Owns one Win32 file handle from construction to destruction. The constructor opens it and reads
 * its size once, so an empty file starts with eof set. read, readAll and write pass straight to
 * ReadFile and WriteFile on that handle. size() keeps the first GetFileSizeEx answer, so later
 * growth or truncation is not seen. fileSizeOf answers from a path without opening anything.
 */
#include "port/files/File.h"

#include <stdexcept>

#include "port/sync/Handle.h"
#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"

namespace tavrin {

File::File(const std::wstring& path, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition,
           LPSECURITY_ATTRIBUTES security) {
    handle_ = CreateFileW(path.c_str(), desiredAccess, shareMode, security, creationDisposition, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) throw win32::Win32Error(GetLastError(), L"Win32 Error");
    // A throwing constructor gets no destructor call, so the handle opened above is closed here
    // before the error goes on.
    try {
        if (size() == 0) eof_ = true;
    } catch (...) {
        win32HandleClose(handle_);
        throw;
    }
}

File::~File() { win32HandleClose(handle_); }

DWORD File::read(void* buffer, DWORD count) {
    DWORD done = 0;
    if (!ReadFile(handle_, buffer, count, &done, nullptr)) {
        DWORD error = GetLastError();
        if (error != ERROR_HANDLE_EOF) throw win32::Win32Error(error, L"Win32 Error");
        eof_ = true;
        return done;
    }
    if (done == 0) eof_ = true;
    return done;
}

std::vector<uint8_t> File::readAll(uint64_t count) {
    // Count 0 takes the cached size, so a file that grew after the first size() call is read only
    // to that length.
    if (count == 0) count = size();
    if (count == 0) return {};
    // ReadFile takes a DWORD count, so anything above its maximum cannot be a single read.
    if (count > 0xFFFFFFFFull) throw win32::Win32Error(ERROR_NOT_ENOUGH_MEMORY, L"Win32 Error");
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    DWORD done = read(bytes.data(), static_cast<DWORD>(count));
    // A short read, e.g. 10 bytes asked and 4 left, leaves a vector of 4.
    bytes.resize(done);
    return bytes;
}

void File::write(const void* bytes, DWORD count) {
    if (count == 0) return;
    DWORD done = 0;
    if (!WriteFile(handle_, bytes, count, &done, nullptr) || done != count)
        throw win32::Win32Error(GetLastError(), L"Win32 Error");
}

uint64_t File::size() {
    if (size_ != kUnknownSize) return size_;
    LARGE_INTEGER s{};
    if (!GetFileSizeEx(handle_, &s)) throw win32::Win32Error(GetLastError(), L"Win32 Error");
    size_ = static_cast<uint64_t>(s.QuadPart);
    return size_;
}

uint64_t File::fileSizeOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        THROW_LOGGED(win32::Win32Error, static_cast<DWORD>(ERROR_ACCESS_DENIED), L"Win32 Error"); // a folder has no size
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

} // namespace tavrin
