/*
 * Computes the SHA-1 of a file, either opened here by DOS path or handed in as a handle, and
 * caches the result keyed by the file's identity and times. digestOf opens the file without
 * following a link and passes the handle to digestOfFile. digestOfFile rejects anything that is
 * not a regular disk file, returns a cached digest when the stamp matches, and otherwise rewinds
 * the handle and hashes it in chunks through hashOpenFile. A fresh digest is stored only when the
 * file's times did not move during the read and are at least the settle interval older than the
 * read's start. One mutex guards the map, the eviction queue and the last-hit flag, while an
 * atomic flag cancels reads between chunks.
 */
#include "agent/FileDigestCache.h"

#include <algorithm>
#include <cstring>

#include "port/checksums/SHA1.h"
#include "port/sync/Handle.h"
#include "port/system/TimeUtilities.h"

namespace tavrin {

namespace {

// Read size of one chunk, 1,048,576 bytes, which is also how far a cancel may lag.
constexpr DWORD kChunk = 1 << 20;
// Attribute bits that make a file count as not regular: folders, links or other reparse points,
// and devices.
constexpr DWORD kNotRegular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

uint64_t quad(const LARGE_INTEGER& v) { return static_cast<uint64_t>(v.QuadPart); }

// The current system time as a single FILETIME number, comparable with the stamp's write and
// change times.
uint64_t nowFileTime() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return fileTimeValue(now);
}

} // namespace

// A function-local static, so it is built once with default Options on first use, and that first
// use is thread-safe.
FileDigestCache& FileDigestCache::instance() {
    static FileDigestCache cache;
    return cache;
}

// Each call resets lastWasCached_ first, so a failure or a fresh read never reports the previous
// call's cache hit.
bool FileDigestCache::digestOf(const std::wstring& dosPath, Sha1Digest& digest, DWORD& error) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        lastWasCached_ = false;
    }
    if (cancelled_.load()) {
        error = ERROR_OPERATION_ABORTED;
        return false;
    }
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, and digestOfFile
    // then refuses it by attribute. The share modes let other processes keep writing or deleting
    // the file during the read, and ScopedHandle closes the handle on every return.
    win32::ScopedHandle owned(CreateFileW(dosPath.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (owned.get() == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    return digestOfFile(owned.get(), digest, error);
}

bool FileDigestCache::digestOfFile(HANDLE file, Sha1Digest& digest, DWORD& error) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        lastWasCached_ = false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    // A pipe or character device fails GetFileType, and folders, reparse points and devices fail
    // the attribute test. Any failed query is also reported as ERROR_INVALID_FUNCTION.
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
        (info.dwFileAttributes & kNotRegular) != 0) {
        error = ERROR_INVALID_FUNCTION;
        return false;
    }
    // The 64-bit size built from its two halves; for example high 1 and low 0 gives 4 GiB.
    const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size == 0) {
        error = ERROR_FILE_INVALID;
        return false;
    }
    // The key identifies the file by volume and file index, not by path. A change to its size,
    // last-write time or change time makes a new key, so a stale digest is simply never found
    // again.
    const Stamp stamp{info.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, size,
                      quad(basic.LastWriteTime), quad(basic.ChangeTime)};
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // A hit returns without touching the file, and in that case the handle's position is left
        // as it was.
        const auto found = digests_.find(stamp);
        if (found != digests_.end()) {
            digest = found->second;
            lastWasCached_ = true;
            return true;
        }
    }
    // Taken before the read: a file written since (or so recently that a later write may leave
    // its times as they are) is not kept.
    const uint64_t started = nowFileTime();
    LARGE_INTEGER start{};
    // The caller's handle may already have been read from, so the hash must start from byte 0.
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
        error = GetLastError();
        return false;
    }
    if (!hashOpenFile(file, size, digest, error)) return false;

    // Converts milliseconds to FILETIME ticks of 100 ns: the default 1000 ms gives 10,000,000
    // ticks.
    const uint64_t settle = static_cast<uint64_t>(options_.settle.count()) * 10000;
    FILE_BASIC_INFO after{};
    // Both times must be unchanged after the read and both must be at least settle older than
    // started. With the default settings, a file written 0.5 s before the read began is hashed
    // again on every call.
    const bool settled = GetFileInformationByHandleEx(file, FileBasicInfo, &after, sizeof after) &&
                         quad(after.LastWriteTime) == std::get<3>(stamp) && quad(after.ChangeTime) == std::get<4>(stamp) &&
                         std::get<3>(stamp) + settle <= started && std::get<4>(stamp) + settle <= started;
    // A maxEntries of 0 turns caching off entirely.
    if (settled && options_.maxEntries > 0) {
        std::lock_guard<std::mutex> guard(mutex_);
        // A stamp that another thread cached in the meantime is not queued a second time, so
        // order_ and digests_ stay the same size.
        if (digests_.emplace(stamp, digest).second) {
            order_.push_back(stamp);
            // Eviction is first-in first-out by insertion, not by use. With 1024 entries kept, the
            // 1025th insertion drops the oldest one.
            while (order_.size() > options_.maxEntries) {
                digests_.erase(order_.front());
                order_.pop_front();
            }
        }
    }
    return true;
}

bool FileDigestCache::hashOpenFile(HANDLE file, uint64_t size, Sha1Digest& digest, DWORD& error) {
    // A file longer than maxBytes is hashed only up to maxBytes. With maxBytes set to 0 no read
    // happens, and the result is the SHA-1 of no input.
    const uint64_t total = std::min(size, options_.maxBytes);
    crypto::SHA1 sha1;
    // The buffer is never larger than needed: a 10-byte file gets a 10-byte buffer.
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(kChunk, total)));
    uint64_t done = 0;
    while (done < total) {
        // Checked before each chunk, so a cancel ends the loop before the next read.
        if (cancelled_.load()) {
            error = ERROR_OPERATION_ABORTED;
            return false;
        }
        const DWORD want = static_cast<DWORD>(std::min<uint64_t>(chunk.size(), total - done));
        DWORD got = 0;
        if (!ReadFile(file, chunk.data(), want, &got, nullptr)) {
            error = GetLastError();
            return false;
        }
        if (got == 0) break; // cut short meanwhile: the digest covers what is there
        sha1.update(chunk.data(), got);
        done += got;
    }
    const std::vector<uint8_t> bytes = sha1.digest();
    // Copies no more than either buffer holds.
    std::memcpy(digest.data(), bytes.data(), std::min(bytes.size(), digest.size()));
    return true;
}

void FileDigestCache::cancelReads() { cancelled_.store(true); }

void FileDigestCache::allowReads() { cancelled_.store(false); }

size_t FileDigestCache::size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return digests_.size();
}

bool FileDigestCache::lastWasCached() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lastWasCached_;
}

} // namespace tavrin
