// The image digest through a read-only view of the file.
#include <gtest/gtest.h>

#include <cryptopp/sha.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "Driver.h"
#include "platform/testsupport/TestRoot.h"
#include "host/kernel.h"
#include "host/machine.h"
#include "host/text.h"

namespace {

// Keeps the UTF-16 text and a UNICODE_STRING whose Buffer points into that text, so the struct
// must stay where it was built: a default copy would keep pointing at the original's characters.
struct NtPath {
    explicit NtPath(const std::string& linuxPath) : text(platform::wideToUtf16(platform::toDevicePath(linuxPath))) {
        path.Buffer = text.data();
        // Length counts bytes and excludes any terminator: a path of 30 UTF-16 units gives 60.
        // MaximumLength is the same value, so the string claims no spare room.
        path.Length = path.MaximumLength = static_cast<USHORT>(text.size() * 2);
    }
    std::u16string text;
    UNICODE_STRING path;
};

// A sparse file of `size` bytes with a few bytes written near its start and its end.
std::string sparseFile(const testsupport::TestRoot& root, const std::string& name, off_t size) {
    const std::string path = root.driveC() + "/" + name;
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    EXPECT_GE(fd, 0);
    // Extending the empty file this way makes every byte zero except the ones written below.
    EXPECT_EQ(ftruncate(fd, size), 0);
    EXPECT_EQ(pwrite(fd, "head", 4, 10), 4);
    // The last byte is non-zero. For the 104857601-byte file it lies just past the first 100 MiB,
    // so it changes the full-file hash but not a 100 MiB one.
    EXPECT_EQ(pwrite(fd, "T", 1, size - 1), 1);
    // 104857600 is 100 × 1024 × 1024. These four bytes end 4 bytes before that mark, so they fall
    // inside the hashed range of both files.
    EXPECT_EQ(pwrite(fd, "tail", 4, 104857600 - 8), 4);
    close(fd);
    return path;
}

std::vector<uint8_t> referenceDigest(const std::string& path, size_t bytes) {
    int fd = open(path.c_str(), O_RDONLY);
    // Maps exactly `bytes` bytes from offset 0, so the reference covers the same prefix the driver
    // is expected to hash.
    void* data = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    std::vector<uint8_t> out(20);
    CryptoPP::SHA1().CalculateDigest(out.data(), static_cast<const uint8_t*>(data), bytes);
    munmap(data, bytes);
    close(fd);
    return out;
}

} // namespace

TEST(ImageDigest, HashesAtMostTheFirst100MiB) {
    testsupport::TestRoot root;
    const std::string exact = sparseFile(root, "exact.bin", 104857600);
    const std::string longer = sparseFile(root, "longer.bin", 104857601);
    // The exact file is hashed whole; of the longer one the last byte (written, so not zero) is
    // left out.
    for (const std::string& file : {exact, longer}) {
        ImageDigest digest;
        NtPath nt(file);
        // HashFile takes the NT path, not the Linux one, and fills the 20-byte digest.words.
        ASSERT_EQ(HashFile(&nt.path, &digest), STATUS_SUCCESS) << file;
        EXPECT_EQ(0, memcmp(digest.words, referenceDigest(file, 104857600).data(), 20)) << file;
        if (file == longer) {
            // Hashing all 104857601 bytes must differ, which proves the byte at offset 104857600
            // was left out.
            EXPECT_NE(0, memcmp(digest.words, referenceDigest(file, 104857601).data(), 20));
        }
    }

    const std::string small = root.writeFile("drive_c/small.bin", "The quick brown fox");
    ImageDigest digest;
    NtPath nt(small);
    ASSERT_EQ(HashFile(&nt.path, &digest), STATUS_SUCCESS);
    // A 19-byte file is below the cap, so it is hashed whole.
    EXPECT_EQ(0, memcmp(digest.words, referenceDigest(small, 19).data(), 20));
    // No view may stay mapped after any of the hashes above.
    EXPECT_EQ(platform::kernel::mappedViews(), 0u);
}

TEST(ImageDigest, FailuresEndTheHashingAndReleaseEverything) {
    testsupport::TestRoot root;
    // Baseline count of open handles, compared at the end so the failing calls below must close
    // what they opened.
    const size_t handles = platform::kernel::openKernelHandles();
    const std::string empty = root.writeFile("drive_c/empty.bin", "");
    ImageDigest digest;
    NtPath emptyPath(empty);
    // A zero-length file cannot be mapped, so hashing stops before any read.
    EXPECT_EQ(HashFile(&emptyPath.path, &digest), STATUS_MAPPED_FILE_SIZE_ZERO);
    NtPath missing(root.driveC() + "/missing.bin");
    EXPECT_EQ(HashFile(&missing.path, &digest), STATUS_OBJECT_NAME_NOT_FOUND);

    // The file is cut short after the view is mapped: reading it is an in-page error.
    const std::string file = sparseFile(root, "shrinking.bin", 1 << 20);
    // The hook runs between mapping and reading. Truncating to 0 here makes the first page touch
    // fail.
    platform::kernel::setViewMappedHook([&](PVOID, SIZE_T) { EXPECT_EQ(truncate(file.c_str(), 0), 0); });
    NtPath shrinking(file);
    EXPECT_EQ(HashFile(&shrinking.path, &digest), STATUS_IN_PAGE_ERROR);
    // Clears the hook so later hashing in this process is not truncated.
    platform::kernel::setViewMappedHook(nullptr);
    EXPECT_EQ(platform::kernel::mappedViews(), 0u);
    EXPECT_EQ(platform::kernel::openKernelHandles(), handles);
}
