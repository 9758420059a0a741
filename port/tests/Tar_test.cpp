#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <windows.h>

#include "port/archive/Gzip.h"
#include "port/archive/Tar.h"
#include "platform/testsupport/TestRoot.h"
#include "port/errors/Win32Error.h"
#include "port/testsupport/LogCapture.h"

namespace {

using tavrin::Gzip;
using tavrin::Tar;

// Returns an empty string if the file cannot be opened. Otherwise it reads 4096-byte chunks until
// gzread returns 0 or an error, so a damaged stream yields whatever was read before the fault.
std::string gunzip(const std::string& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return {};
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, n);
    gzclose(f);
    return out;
}

// Decodes a whole zlib stream, looping while inflate reports Z_OK. It returns "<broken>" unless
// the stream reached Z_STREAM_END, so truncated or corrupt data can never equal real content.
std::string inflateAll(const std::string& data) {
    z_stream s{};
    inflateInit(&s);
    std::string out;
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    char buf[4096];
    int rc;
    do {
        s.next_out = reinterpret_cast<Bytef*>(buf);
        s.avail_out = sizeof buf;
        rc = inflate(&s, Z_NO_FLUSH);
        // sizeof buf minus avail_out is the number of bytes this round produced.
        out.append(buf, sizeof buf - s.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&s);
    return rc == Z_STREAM_END ? out : std::string("<broken>");
}

// Fills size bytes from mt19937 seeded with seed. The same seed gives the same bytes, and the data
// barely compresses, so sizes near buffer edges stay near them after deflate.
std::string patterned(size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::mt19937 gen(seed);
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Sums all 512 header bytes, but counts bytes 148 to 155 (the checksum field) as spaces of value
// 32 each.
unsigned checksumOf(const unsigned char* header) {
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : header[i];
    return sum;
}

struct TarTest : ::testing::Test {
    testsupport::TestRoot root;
    testsupport::LogCapture log;
    std::string src() const { return root.driveC() + "/src"; }
    // Writes drive_c/src/name and sets both access and modification time to mtime. It returns
    // C:\src\name by widening each char, which gives the right path only for ASCII names.
    std::wstring add(const std::string& name, const std::string& content, time_t mtime = 1700000000) {
        std::string path = src() + "/" + name;
        root.writeFile("drive_c/src/" + name, content);
        utimbuf t{mtime, mtime};
        utime(path.c_str(), &t);
        return L"C:\\src\\" + std::wstring(name.begin(), name.end());
    }
};

TEST(TarHeader, FieldsAndChecksum) {
    Tar::Header h = Tar::makeHeader("report.txt", 513, 1700000000);
    const char* c = reinterpret_cast<const char*>(h.data());
    EXPECT_STREQ(c, "report.txt");
    EXPECT_EQ(std::string(c + 100, 8), std::string("0000744\0", 8));
    EXPECT_EQ(std::string(c + 108, 8), std::string("0000001\0", 8));
    EXPECT_EQ(std::string(c + 116, 8), std::string("0000001\0", 8));
    // A size of 513 is 8*64 + 0*8 + 1, which is 1001 in octal, zero-filled to 11 digits with a
    // NUL.
    EXPECT_EQ(std::string(c + 124, 12), std::string("00000001001\0", 12));
    EXPECT_EQ(std::string(c + 136, 12), std::string("14524770400\0", 12)); // 1700000000 in octal
    EXPECT_EQ(c[156], '0');
    EXPECT_EQ(std::string(c + 257, 8), std::string("ustar  \0", 8));
    // Six octal digits, a NUL and a blank; the sum taken with the field as eight blanks.
    EXPECT_EQ(c[154], '\0');
    EXPECT_EQ(c[155], ' ');
    // The checksum field is read as six octal digits and must equal the recomputed sum.
    EXPECT_EQ(std::stoul(std::string(c + 148, 6), nullptr, 8), checksumOf(h.data()));
    // Every byte from offset 265 to the end of the block is zero.
    for (int i = 265; i < 512; ++i) EXPECT_EQ(h[i], 0) << i;

    // Without a convertible time the field holds twelve zeros and no NUL.
    Tar::Header none = Tar::makeHeader("x", 0, std::nullopt);
    // With no time, all 12 bytes are '0' with no terminator. The size field next to it still gets
    // 11 digits and a NUL.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(none.data()) + 136, 12), "000000000000");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(none.data()) + 124, 12), std::string("00000000000\0", 12));

    // A name over 100 bytes is cut to 100 bytes without a terminator.
    std::string longName(150, 'n');
    Tar::Header cut = Tar::makeHeader(longName, 1, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cut.data()), 100), std::string(100, 'n'));
    // Byte 100 is the first byte of the mode field, '0', which shows the name stopped at 100
    // bytes.
    EXPECT_EQ(cut[100], '0');
}

TEST(TarHeader, OctalLimit) {
    char field[12];
    // 8589934591 is 2^33 - 1, the largest value that fits in 11 octal digits (all sevens). One
    // more must throw, both from formatOctal and as a file size in makeHeader.
    Tar::formatOctal(field, 8589934591ull, 11);
    EXPECT_STREQ(field, "77777777777");
    EXPECT_THROW(Tar::formatOctal(field, 8589934592ull, 11), std::invalid_argument);
    EXPECT_THROW(Tar::makeHeader("big", 8589934592ull, 0), std::invalid_argument);
}

TEST_F(TarTest, EntriesArePaddedTo512) {
    const size_t sizes[] = {0, 1, 511, 512, 513, 16384, 16385};
    std::vector<std::wstring> paths;
    std::vector<std::string> contents;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        contents.push_back(patterned(sizes[i], static_cast<unsigned>(i)));
        paths.push_back(add("f" + std::to_string(sizes[i]), contents.back()));
    }
    {
        Tar tar(L"C:\\out.tar.gz");
        for (const auto& p : paths) tar.addFile(p);
        tar.close();
    }
    std::string raw = gunzip(root.driveC() + "/out.tar.gz");
    size_t offset = 0;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        ASSERT_LE(offset + 512, raw.size());
        const unsigned char* h = reinterpret_cast<const unsigned char*>(raw.data() + offset);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(h)), "f" + std::to_string(sizes[i]));
        EXPECT_EQ(std::stoull(std::string(reinterpret_cast<const char*>(h) + 124, 11), nullptr, 8), sizes[i]);
        EXPECT_EQ(std::stoull(std::string(reinterpret_cast<const char*>(h) + 136, 11), nullptr, 8), 1700000000u);
        EXPECT_EQ(std::stoul(std::string(reinterpret_cast<const char*>(h) + 148, 6), nullptr, 8), checksumOf(h));
        offset += 512;
        EXPECT_EQ(raw.substr(offset, sizes[i]), contents[i]);
        // Rounds up to whole 512-byte blocks: 0 stays 0, 513 becomes 1024, and 16385 becomes
        // 16896.
        size_t padded = (sizes[i] + 511) / 512 * 512;
        EXPECT_EQ(raw.substr(offset + sizes[i], padded - sizes[i]), std::string(padded - sizes[i], '\0'));
        offset += padded;
    }
    EXPECT_EQ(offset, raw.size()); // no end-of-archive blocks
    struct stat st {};
    ASSERT_EQ(::stat((root.driveC() + "/out.tar.gz").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u); // archives are kept to their owner
    EXPECT_EQ(log.count(tavrin::LogLevel::Info, L"Compression done for archive \"C:\\out.tar.gz\""), 1u)
        << log.dump();
}

// Lists the archive with the system tar under UTC, so the 1600000000 times print as 2020-09-13
// 12:26. The 150-character name is expected as 100 'L's. The Tar is never closed explicitly; its
// destructor must finish the file.
TEST_F(TarTest, GnuTarListsNamesSizesAndTimes) {
    std::string longName(150, 'L');
    std::wstring p1 = add("alpha.log", std::string(700, 'a'), 1600000000);
    std::wstring p2 = add(longName, "xyz", 1600000000);
    std::wstring p3 = add("empty", "", 1600000000);
    {
        Tar tar(L"C:\\list.tar.gz");
        tar.addFile(p1);
        tar.addFile(p2);
        tar.addFile(p3);
    }
    std::string out = root.path() + "/tar.txt";
    int status = testsupport::runProgram(
        {"/usr/bin/env", "TZ=UTC", "tar", "--utc", "-tvzf", root.driveC() + "/list.tar.gz"}, out);
    std::string listing = testsupport::readFile(out);
    EXPECT_EQ(status, 0) << listing;
    EXPECT_NE(listing.find(" 700 2020-09-13 12:26 alpha.log\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" 3 2020-09-13 12:26 " + std::string(100, 'L') + "\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" 0 2020-09-13 12:26 empty\n"), std::string::npos) << listing;
}

// A file that holds fewer bytes than its size says (as one that shrinks while it is copied): the
// entry is padded to the stated size, so the entries after it stay where their headers say.
TEST_F(TarTest, ShortFileIsPaddedToItsStatedSize) {
    const std::string shortFile = "/sys/devices/system/cpu/online"; // stated 4096 bytes, holds a few
    struct stat st {};
    const std::string content = ::stat(shortFile.c_str(), &st) == 0 ? testsupport::readFile(shortFile) : "";
    // The test needs a file whose stat size exceeds what reading it returns, so it skips where
    // this sysfs file does not behave that way.
    if (content.empty() || static_cast<size_t>(st.st_size) <= content.size())
        GTEST_SKIP() << shortFile << " does not state more bytes than it holds here";
    ASSERT_EQ(::symlink(shortFile.c_str(), (root.driveC() + "/shrinking").c_str()), 0);
    std::wstring after = add("after", "next entry");
    {
        Tar tar(L"C:\\short.tar.gz");
        tar.addFile(L"C:\\shrinking");
        tar.addFile(after);
        tar.close();
    }
    const size_t stated = static_cast<size_t>(st.st_size);
    std::string raw = gunzip(root.driveC() + "/short.tar.gz");
    // The layout is header, stated bytes, header, then one data block. This formula assumes the
    // stated size is a multiple of 512, as the expected 4096 is.
    ASSERT_EQ(raw.size(), 512 + stated + 512 + 512u);
    EXPECT_EQ(std::stoull(raw.substr(124, 11), nullptr, 8), stated);
    // The bytes the file did not supply are written as zeros up to the stated size.
    EXPECT_EQ(raw.substr(512, stated), content + std::string(stated - content.size(), '\0'));
    const size_t next = 512 + stated;
    EXPECT_EQ(std::string(raw.c_str() + next), "after");
    EXPECT_EQ(raw.substr(next + 512, 10), "next entry");
}

TEST_F(TarTest, ReplacesAnExistingArchive) {
    root.writeFile("drive_c/again.tar.gz", std::string(100000, 'z'));
    std::wstring p = add("one", "1");
    {
        Tar tar(L"C:\\again.tar.gz");
        tar.addFile(p);
    }
    // 1024 is one header plus one padded block for the one-byte file, so none of the old 100000
    // bytes remain.
    EXPECT_EQ(gunzip(root.driveC() + "/again.tar.gz").size(), 1024u);
}

TEST_F(TarTest, FailedWriteThrows) {
    // A 1 MiB file makes the output write large. Any exception from the constructor, addFile or
    // close satisfies the check.
    std::wstring p = add("big", patterned(1 << 20, 3));
    EXPECT_ANY_THROW({
        Tar tar(L"Z:\\dev\\full");
        tar.addFile(p);
        tar.close();
    });
}

TEST_F(TarTest, MissingFileThrows) {
    Tar tar(L"C:\\m.tar.gz");
    // Adding a path that does not exist throws Win32Error from addFile.
    EXPECT_THROW(tar.addFile(L"C:\\src\\nothing"), win32::Win32Error);
}

TEST_F(TarTest, DeflateFileInflatesBack) {
    const size_t sizes[] = {0, 1, 16383, 16384, 16385, 100 * 1024};
    for (size_t size : sizes) {
        std::string content = patterned(size, static_cast<unsigned>(size));
        std::wstring source = add("d" + std::to_string(size), content);
        std::wstring destination = L"C:\\src\\d" + std::to_wstring(size) + L".z";
        Gzip::deflateFile(source, destination);
        std::string packed = testsupport::readFile(src() + "/d" + std::to_string(size) + ".z");
        ASSERT_FALSE(packed.empty()) << size;
        // 0x78 is the first byte of a zlib header, which shows deflateFile writes zlib format
        // rather than gzip.
        EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x78) << size;
        EXPECT_EQ(inflateAll(packed), content) << size;
        struct stat st {};
        ASSERT_EQ(::stat((src() + "/d" + std::to_string(size) + ".z").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << size;
    }
}

} // namespace
