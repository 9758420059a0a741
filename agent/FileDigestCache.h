// Digests of files that the agent reads itself (the image of a process's parent, the images of
// running processes during a scan), read the safe way and kept while the file is unchanged.
//
// A file is read only when it is a regular file: the open follows no link at the name and waits for
// nobody (a FIFO or a device planted at an image's path is refused at once), and at most `maxBytes`
// are hashed: by default the first 100 MiB, as the driver hashes an image, so that a digest taken
// here is the driver's digest of the same file. A digest is kept by the file's stamp (volume, file index, size, last-write and change
// time) and used again only while the file's stamp is the same; a file changed within the last
// `settle` interval is hashed again every time, because its times may not have moved with a write
// that came right after the first (file times advance in clock ticks).
//
//   Sha1Digest digest;
//   DWORD error = 0;
//   if (FileDigestCache::instance().digestOf(L"C:\\apps\\tool.exe", digest, error)) ...
//
// Reading can be cancelled (the agent's stop does): a read in progress ends within one chunk with
// ERROR_OPERATION_ABORTED, and every later digestOf fails at once with that code until reads are
// allowed again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <deque>

#include "config/Asset.h"
#include "windows.h"

namespace tavrin {

class FileDigestCache {
public:
    // What the driver hashes of an image at most: 100 MiB.
    static constexpr uint64_t kImageDigestCap = 0x6400000;

    struct Options {
        // Bytes hashed at most (a longer file's digest covers its first maxBytes bytes): the
        // driver's cap on an image's digest.
        uint64_t maxBytes = kImageDigestCap;
        // Digests kept at most; the oldest goes first.
        size_t maxEntries = 1024;
        // A file whose last write or change is more recent than this is never taken from the cache.
        std::chrono::milliseconds settle{1000};
    };

    // The process-wide cache.
    static FileDigestCache& instance();

    FileDigestCache() : FileDigestCache(Options{}) {}
    explicit FileDigestCache(Options options) : options_(options) {}

    // The SHA-1 of the file at a DOS path. False with a Windows error code when it cannot be had:
    // 2 or 3 when the file or its folder is missing, 5 when it cannot be opened, 1 when it is no
    // regular file (a link, FIFO, device or socket; a folder gives 5), 1006 when it is empty, the read's
    // error when a read fails, 995 (ERROR_OPERATION_ABORTED) when reading is cancelled.
    bool digestOf(const std::wstring& dosPath, Sha1Digest& digest, DWORD& error);
    // The same for a file the caller has opened for reading (a process's running image, opened
    // through the process): the same checks, the same stamps. The handle stays the caller's.
    bool digestOfFile(HANDLE file, Sha1Digest& digest, DWORD& error);

    // Ends the reads in progress (within one chunk) and refuses new ones, until allowReads.
    void cancelReads();
    void allowReads();
    bool readsCancelled() const { return cancelled_.load(); }

    // Digests kept now; whether the last digestOf came from the cache (tests).
    size_t size() const;
    bool lastWasCached() const;

private:
    using Stamp = std::tuple<DWORD, uint64_t, uint64_t, uint64_t, uint64_t>; // volume, index, size, write, change

    bool hashOpenFile(HANDLE file, uint64_t size, Sha1Digest& digest, DWORD& error);

    Options options_;
    mutable std::mutex mutex_;
    std::map<Stamp, Sha1Digest> digests_;
    std::deque<Stamp> order_; // oldest first
    bool lastWasCached_ = false;
    std::atomic<bool> cancelled_{false};
};

} // namespace tavrin
