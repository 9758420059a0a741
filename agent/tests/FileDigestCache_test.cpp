// Digests of files the agent reads itself: only regular files, never by a link, never waiting for
// a FIFO's writer, and never an old digest for a file that has changed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agent/FileDigestCache.h"
#include "port/sync/Handle.h"
#include "agent/testsupport/AgentTesting.h"
#include "host/machine.h"

namespace {

using tavrin::FileDigestCache;
using tavrin::Sha1Digest;
using namespace std::chrono_literals;

struct Outcome {
    bool ok = false;
    DWORD error = 0;
    Sha1Digest digest{};
};

// digestOf on another thread, so that an open or read that waits fails the test instead of
// holding it.
Outcome digestWithin(FileDigestCache& cache, const std::string& linuxPath, std::chrono::seconds limit = 10s) {
    auto outcome = std::async(std::launch::async, [&cache, path = platform::toWindowsPath(linuxPath)] {
        Outcome o;
        o.ok = cache.digestOf(path, o.digest, o.error);
        return o;
    });
    if (outcome.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "digestOf(" << linuxPath << ") did not return within " << limit.count() << " s";
        std::abort(); // the thread cannot be left behind waiting
    }
    return outcome.get();
}

void rewrite(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class FileDigestCacheTest : public ::testing::Test {
protected:
    testsupport::MachineRoot root;
    std::string folder = root.driveC() + "/files";
    void SetUp() override { std::filesystem::create_directories(folder); }
};

TEST_F(FileDigestCacheTest, ARegularFileIsHashedWhole) {
    FileDigestCache cache;
    const std::string big(3u << 20, 'x'); // more than one read
    const std::string path = root.writeFile("files/big.exe", big + "tail");
    const Outcome o = digestWithin(cache, path);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.digest, testsupport::digestOf(path));
}

TEST_F(FileDigestCacheTest, WhatIsNoRegularFileIsRefusedAtOnce) {
    const std::string target = root.writeFile("files/target.exe", "a program");
    const std::string fifo = folder + "/fifo.exe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const struct {
        const char* name;
        std::string path;
        DWORD error;
    } cases[] = {
        {"a FIFO nobody writes to", fifo, ERROR_INVALID_FUNCTION},
        {"a link to /dev/zero", folder + "/zero.exe", ERROR_INVALID_FUNCTION},
        {"a link to a FIFO", folder + "/fifolink.exe", ERROR_INVALID_FUNCTION},
        {"a link to a regular file", folder + "/link.exe", ERROR_INVALID_FUNCTION},
        {"a device", "/dev/zero", ERROR_INVALID_FUNCTION},
        {"a folder", folder, ERROR_ACCESS_DENIED},
        {"an empty file", root.writeFile("files/empty.exe", ""), ERROR_FILE_INVALID},
        {"a missing file", folder + "/missing.exe", ERROR_FILE_NOT_FOUND},
    };
    ASSERT_EQ(symlink("/dev/zero", (folder + "/zero.exe").c_str()), 0);
    ASSERT_EQ(symlink(fifo.c_str(), (folder + "/fifolink.exe").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (folder + "/link.exe").c_str()), 0);
    FileDigestCache cache;
    for (const auto& c : cases) {
        const Outcome o = digestWithin(cache, c.path);
        EXPECT_FALSE(o.ok) << c.name;
        EXPECT_EQ(o.error, c.error) << c.name;
    }
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(FileDigestCacheTest, ARewrittenFileIsNeverGivenItsOldDigest) {
    FileDigestCache cache;
    const std::string path = root.writeFile("files/tool.exe", "content A");
    // Written just now: hashed again on every call, however quickly the next write comes (file
    // times move in clock ticks, so a write right after may leave them as they are).
    ASSERT_TRUE(digestWithin(cache, path).ok);
    for (const char* content : {"content B", "content C", "content A", "content D"}) {
        rewrite(path, content); // same size each time
        const Outcome o = digestWithin(cache, path);
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(o.digest, testsupport::digestOf(path)) << content;
        EXPECT_FALSE(cache.lastWasCached()) << content;
    }
}

TEST_F(FileDigestCacheTest, AnUnchangedFileIsReadOnceAndAChangeDropsIt) {
    FileDigestCache::Options options;
    options.settle = 50ms;
    FileDigestCache cache(options);
    const std::string path = root.writeFile("files/parent.exe", "a parent program");
    std::this_thread::sleep_for(100ms); // older than the settle time
    const Outcome first = digestWithin(cache, path);
    ASSERT_TRUE(first.ok);
    EXPECT_FALSE(cache.lastWasCached());
    const Outcome second = digestWithin(cache, path);
    EXPECT_TRUE(cache.lastWasCached());
    EXPECT_EQ(second.digest, first.digest);

    rewrite(path, "a parent progrXm"); // same size
    const Outcome changed = digestWithin(cache, path);
    ASSERT_TRUE(changed.ok);
    EXPECT_FALSE(cache.lastWasCached());
    EXPECT_EQ(changed.digest, testsupport::digestOf(path));
    EXPECT_NE(changed.digest, first.digest);

    // Another file at the same name (a new file index) is another file.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(digestWithin(cache, path).ok); // now kept
    const std::string replacement = root.writeFile("files/new.exe", "a parent program");
    ASSERT_EQ(rename(replacement.c_str(), path.c_str()), 0);
    const Outcome replaced = digestWithin(cache, path);
    EXPECT_FALSE(cache.lastWasCached());
    EXPECT_EQ(replaced.digest, first.digest);
}

// A file the caller opened is hashed whole from its start, wherever the handle stands, and shares
// its kept digest with the same file reached by its path; an opened FIFO is refused at once.
TEST_F(FileDigestCacheTest, AnOpenedFileIsHashedLikeItsPathAndSharesItsStamp) {
    FileDigestCache::Options options;
    options.settle = 50ms;
    FileDigestCache cache(options);
    const std::string path = root.writeFile("files/opened.exe", "an opened program");
    std::this_thread::sleep_for(100ms); // older than the settle time
    const auto open = [](const std::string& linuxPath) {
        return CreateFileW(platform::toWindowsPath(linuxPath).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    win32::ScopedHandle file(open(path));
    ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
    char head[3];
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(file.get(), head, sizeof head, &read, nullptr));
    Outcome o;
    o.ok = cache.digestOfFile(file.get(), o.digest, o.error);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.digest, testsupport::digestOf(path));
    EXPECT_FALSE(cache.lastWasCached());
    EXPECT_TRUE(digestWithin(cache, path).ok);
    EXPECT_TRUE(cache.lastWasCached());

    const std::string fifo = folder + "/opened-fifo.exe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    win32::ScopedHandle pipe(open(fifo));
    ASSERT_NE(pipe.get(), INVALID_HANDLE_VALUE);
    Outcome refused;
    EXPECT_FALSE(cache.digestOfFile(pipe.get(), refused.digest, refused.error));
    EXPECT_EQ(refused.error, static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

TEST_F(FileDigestCacheTest, AtMostTheBoundIsHashedAndAtMostTheEntriesKept) {
    FileDigestCache::Options options;
    options.maxBytes = 4;
    options.maxEntries = 2;
    options.settle = 0ms;
    FileDigestCache cache(options);
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) paths.push_back(root.writeFile("files/f" + std::to_string(i), "abcd" + std::to_string(i)));
    std::this_thread::sleep_for(20ms);
    for (const std::string& path : paths) {
        const Outcome o = digestWithin(cache, path);
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(o.digest, testsupport::digestOf(root.writeFile("files/abcd", "abcd")));
    }
    EXPECT_EQ(cache.size(), 2u);
    digestWithin(cache, paths[0]); // the oldest went first
    EXPECT_FALSE(cache.lastWasCached());
    digestWithin(cache, paths[2]);
    EXPECT_TRUE(cache.lastWasCached());
}

// A sparse file of `size` bytes (its end written with `tail`).
std::string sparseFile(const std::string& path, uint64_t size, const std::string& tail = {}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc);
    std::filesystem::resize_file(path, size - tail.size());
    std::ofstream(path, std::ios::binary | std::ios::app) << tail;
    return path;
}

TEST_F(FileDigestCacheTest, AtMostTheDriversCapIsHashedByDefault) {
    FileDigestCache cache;
    constexpr uint64_t kCap = 100ull << 20;
    // Past the cap the two files differ; the digests cover what the driver's would, the first 100 MiB.
    const std::string longer = sparseFile(folder + "/longer.exe", kCap + 4096, "beyond the cap");
    const std::string capped = sparseFile(folder + "/capped.exe", kCap);
    const Outcome a = digestWithin(cache, longer, 60s);
    const Outcome b = digestWithin(cache, capped, 60s);
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(a.digest, b.digest);
    EXPECT_EQ(b.digest, testsupport::digestOf(capped));
}

TEST_F(FileDigestCacheTest, ACancelledReadEndsAtOnceAndLaterReadsFailUntilAllowed) {
    FileDigestCache::Options options;
    options.maxBytes = 4ull << 30; // a read that would take many seconds
    FileDigestCache cache(options);
    const std::string huge = sparseFile(folder + "/huge.exe", 4ull << 30);
    const std::string small = root.writeFile("files/small.exe", "a small program");
    auto reading = std::async(std::launch::async, [&] {
        Outcome o;
        o.ok = cache.digestOf(platform::toWindowsPath(huge), o.digest, o.error);
        return o;
    });
    std::this_thread::sleep_for(200ms); // the read is under way
    ASSERT_EQ(reading.wait_for(0s), std::future_status::timeout) << "the read ended before it was cancelled";
    cache.cancelReads();
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    const Outcome cancelled = reading.get();
    EXPECT_FALSE(cancelled.ok);
    EXPECT_EQ(cancelled.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    const Outcome later = digestWithin(cache, small);
    EXPECT_FALSE(later.ok);
    EXPECT_EQ(later.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    cache.allowReads();
    const Outcome allowed = digestWithin(cache, small);
    ASSERT_TRUE(allowed.ok) << allowed.error;
    EXPECT_EQ(allowed.digest, testsupport::digestOf(small));
}

} // namespace
