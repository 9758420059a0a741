/*
 * Tests the file helpers and the File class against a TestRoot, whose drive_c folder receives the
 * C: paths given to the functions, so the test can write and inspect those files with POSIX calls.
 * Failures are checked through thrownCode, which yields the Win32 code of the thrown error.
 * LogCapture counts the warning or error records that some helpers write when they fail. A
 * files_holder child process keeps a file open with chosen access and sharing, so sharing
 * violations can be produced. Each test waits for the child's "open" line before acting.
 */
#include <gtest/gtest.h>

#include <cryptopp/sha.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/testsupport/ChildProcess.h"
#include "port/files/File.h"
#include "port/files/FileUtilities.h"
#include "platform/testsupport/TestRoot.h"
#include "port/errors/Win32Error.h"
#include "port/testsupport/ThrownCode.h"
#include "port/testsupport/LogCapture.h"
#include "host/text.h"

using testsupport::thrownCode;
using testsupport::TestRoot;

namespace {

// A reference SHA-1 from Crypto++, so the large-file digest is compared with an independent
// implementation.
std::vector<uint8_t> sha1Of(const std::string& data) {
    std::vector<uint8_t> d(CryptoPP::SHA1::DIGESTSIZE);
    CryptoPP::SHA1().CalculateDigest(d.data(), reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
    return d;
}

// Sets both the access time and the modification time to whole seconds, with no nanoseconds.
void setWriteTime(const std::string& path, time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A file held open by another process (the platform's files_holder) until the process is killed.
std::unique_ptr<testsupport::ChildProcess> hold(const std::wstring& path, DWORD access, DWORD share) {
    // Access and share flags travel as decimal numbers on the child's command line. Callers must
    // read its "open" line before relying on the file being held.
    return std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
        testsupport::binPath("files_holder"), platform::wideToUtf8(path), std::to_string(access), std::to_string(share)});
}

} // namespace

TEST(FileUtilities, WriteAttributesTimesAndSizes) {
    TestRoot root;
    writeStringToFile(L"C:\\out.txt", "first content");
    // Writing again replaces the whole file, so nothing of the longer first content survives past
    // the six bytes of the second.
    writeStringToFile(L"C:\\out.txt", "second");
    EXPECT_EQ(testsupport::readFile(root.driveC() + "/out.txt"), "second");
    EXPECT_EQ(getFileSize(L"C:\\out.txt"), 6u);
    setWriteTime(root.driveC() + "/out.txt", 1000000000);
    FileTimes t = getFileTimes(L"C:\\out.txt");
    // FILETIME holds a 64-bit count of 100-nanosecond ticks in two 32-bit halves, and they are
    // joined here.
    uint64_t write = (static_cast<uint64_t>(t.lastWrite.dwHighDateTime) << 32) | t.lastWrite.dwLowDateTime;
    // Unix seconds become ticks by adding the offset in seconds between the two epochs and
    // multiplying by 10^7 ticks per second.
    EXPECT_EQ(write, (1000000000ull + 11644473600ull) * 10000000ull);
    EXPECT_EQ(getFileAttributes(L"C:\\out.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));

    testsupport::LogCapture log;
    // A missing file gives 2, and a missing folder on the way gives 3. Each of the three throws
    // writes one warning tagged FileUtilities, which the count below checks.
    EXPECT_EQ(thrownCode([] { getFileSize(L"C:\\missing.txt"); }), 2u);
    EXPECT_EQ(thrownCode([] { getFileTimes(L"C:\\nodir\\missing.txt"); }), 3u);
    EXPECT_EQ(thrownCode([] { getFileAttributes(L"C:\\missing.txt"); }), 2u);
    EXPECT_EQ(log.count(tavrin::LogLevel::Warn, L"Exception thrown", "FileUtilities"), 3u) << log.dump();
}

TEST(FileUtilities, DeleteFileAndItsHandler) {
    TestRoot root;
    testsupport::LogCapture log;
    EXPECT_EQ(thrownCode([] { deleteFile(L"C:\\missing.txt"); }), 2u);
    // tryDeleteFile reports the same failure by returning false instead of throwing.
    EXPECT_FALSE(tryDeleteFile(L"C:\\missing.txt"));
    std::filesystem::create_directories(root.driveC() + "/folder");
    EXPECT_EQ(thrownCode([] { deleteFile(L"C:\\folder"); }), 2u); // a folder counts as missing

    std::string ro = root.writeFile("drive_c/ro.txt", "x");
    ::chmod(ro.c_str(), 0444);
    // deleteFile still succeeds when the file has no write permission bits.
    EXPECT_NO_THROW(deleteFile(L"C:\\ro.txt"));
    EXPECT_FALSE(std::filesystem::exists(ro));

    // The handler sees the path as given and the error; a path of 260 characters or more is
    // deleted through its long-path form.
    std::string deep = "drive_c/" + std::string(125, 'd') + "/" + std::string(125, 'e') + "/file.txt";
    root.writeFile(deep, "x");
    std::wstring longPath = L"C:\\" + std::wstring(125, L'd') + L"\\" + std::wstring(125, L'e') + L"\\file.txt";
    // "C:\" (3 characters), two 125-character folders, two backslashes and "file.txt" make 263
    // characters, which is past 260.
    ASSERT_GE(longPath.size(), 260u);
    EXPECT_TRUE(tryDeleteFile(longPath));
    std::wstring seenPath;
    DWORD seenError = 0;
    // The file is already gone, so the handler gets error 2 with the path exactly as passed. This
    // call does not throw while the handler returns true.
    deleteFile(longPath, [&](const std::wstring& p, DWORD e) {
        seenPath = p;
        seenError = e;
        return true;
    });
    EXPECT_EQ(seenPath, longPath);
    EXPECT_EQ(seenError, 2u);

    // A file another process holds without sharing deletion stays.
    root.writeFile("drive_c/held.txt", "x");
    // The holder shares reading only, not deletion, so the delete fails with a sharing violation
    // and the file stays.
    auto holder = hold(L"C:\\held.txt", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_EQ(holder->readLine(), "open");
    EXPECT_EQ(thrownCode([] { deleteFile(L"C:\\held.txt"); }), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(tryDeleteFile(L"C:\\held.txt"));
    EXPECT_TRUE(std::filesystem::exists(root.driveC() + "/held.txt"));
}

TEST(FileUtilities, DeleteFilesGoesOnAfterAFailure) {
    TestRoot root;
    root.writeFile("drive_c/Dumps/a.dmp", "x");
    root.writeFile("drive_c/Dumps/b.DMP", "");
    root.writeFile("drive_c/Dumps/held.dmp", "x");
    root.writeFile("drive_c/Dumps/keep.txt", "x");
    auto holder = hold(L"C:\\Dumps\\held.dmp", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_EQ(holder->readLine(), "open");
    testsupport::LogCapture log;
    // The extension matches regardless of case, so b.DMP goes even though it is empty. keep.txt is
    // skipped. After the held file fails, the loop goes on and logs one error for it.
    deleteFiles(L"C:\\Dumps", L".dmp");
    std::vector<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(root.driveC() + "/Dumps")) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"held.dmp", "keep.txt"}));
    EXPECT_EQ(log.count(tavrin::LogLevel::Error, L"Failed deleting exception: Win32 Error: The process cannot access the file"),
              1u)
        << log.dump();
}

TEST(FileUtilities, CreateDirectories) {
    TestRoot root;
    EXPECT_NO_THROW(createDirectories(L"C:\\ProgramData\\Tavrin\\Logs"));
    EXPECT_TRUE(std::filesystem::is_directory(root.driveC() + "/ProgramData/Tavrin/Logs"));
    EXPECT_NO_THROW(createDirectories(L"C:\\ProgramData\\Tavrin\\Logs"));
    root.writeFile("drive_c/file", "x");
    testsupport::LogCapture log;
    EXPECT_EQ(thrownCode([] { createDirectories(L"C:\\file"); }), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(thrownCode([] { createDirectories(L"relative"); }), static_cast<DWORD>(ERROR_BAD_PATHNAME));
    EXPECT_EQ(log.count(tavrin::LogLevel::Warn, L"Exception thrown"), 0u); // no exception record here
}

TEST(FileUtilities, ListCountAndOldest) {
    TestRoot root;
    root.writeFile("drive_c/Logs/a.log", "1");
    root.writeFile("drive_c/Logs/b.LOG", "22");
    root.writeFile("drive_c/Logs/empty.log", "");
    root.writeFile("drive_c/Logs/c.txt", "3");
    root.writeFile("drive_c/Logs/.log", "hidden"); // a name without extension
    // A folder with a log-like name: listFiles leaves it out, while countFiles counts it.
    std::filesystem::create_directories(root.driveC() + "/Logs/dir.log");
    setWriteTime(root.driveC() + "/Logs/a.log", 2000);
    setWriteTime(root.driveC() + "/Logs/b.LOG", 1000);
    setWriteTime(root.driveC() + "/Logs/empty.log", 10);

    auto sorted = [](std::vector<std::wstring> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // With false, empty files are left out. The extension match ignores case, and the file named
    // ".log" does not match.
    EXPECT_EQ(sorted(listFiles(L"C:\\Logs", L".log", false, acceptAllFiles)),
              (std::vector<std::wstring>{L"C:\\Logs\\a.log", L"C:\\Logs\\b.LOG"}));
    // With true, empty.log is included. A trailing backslash on the folder and an upper-case
    // extension give the same full paths.
    EXPECT_EQ(sorted(listFiles(L"C:\\Logs\\", L".LOG", true, acceptAllFiles)),
              (std::vector<std::wstring>{L"C:\\Logs\\a.log", L"C:\\Logs\\b.LOG", L"C:\\Logs\\empty.log"}));
    // An empty extension matches every name, yet empty.log and the folder dir.log are still left
    // out.
    EXPECT_EQ(listFiles(L"C:\\Logs", L"", false, acceptAllFiles).size(), 4u); // a, b, c and .log
    // The filter gets each full path and decides alone. Only a.log ends in lower-case g and
    // contains "a.".
    auto onlyA = [](const std::filesystem::path& p) { return p.wstring().back() == L'g' && p.wstring().find(L"a.") != std::wstring::npos; };
    EXPECT_EQ(listFiles(L"C:\\Logs", L".log", false, onlyA), (std::vector<std::wstring>{L"C:\\Logs\\a.log"}));
    try {
        listFiles(L"C:\\NoLogs", L".log", false, acceptAllFiles);
        ADD_FAILURE() << "a missing folder was listed";
    } catch (const std::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), ERROR_PATH_NOT_FOUND); // the Win32 code of the listing
    }
    // countFiles throws filesystem_error when its folder argument is a file.
    EXPECT_THROW(countFiles(L"C:\\Logs\\a.log", L""), std::filesystem::filesystem_error); // a file is no folder
    std::filesystem::create_directories(root.driveC() + "/Empty");
    EXPECT_TRUE(listFiles(L"C:\\Empty", L"", true, acceptAllFiles).empty());
    EXPECT_EQ(countFiles(L"C:\\Empty", L""), 0u); // "." and ".." are no entries

    // Unlike listFiles, countFiles matches the extension case-sensitively and counts empty files
    // and folders, while the file named ".log" still does not match.
    EXPECT_EQ(countFiles(L"C:\\Logs", L".log"), 3u); // a.log, empty.log and the folder dir.log; not b.LOG
    EXPECT_EQ(countFiles(L"C:\\Logs", L""), 6u);

    // empty.log at 10 seconds is older but skipped. b.LOG at 1000 beats a.log at 2000, so this
    // match ignores case.
    EXPECT_EQ(findOldestFile(L"C:\\Logs", L".log"), L"C:\\Logs\\b.LOG"); // the older empty file is skipped
    // No match gives an empty string rather than an exception.
    EXPECT_EQ(findOldestFile(L"C:\\Logs", L".dmp"), L"");
    setWriteTime(root.driveC() + "/Logs/a.log", 1000);
    std::vector<std::wstring> order = listFiles(L"C:\\Logs", L".log", false, acceptAllFiles);
    EXPECT_EQ(findOldestFile(L"C:\\Logs", L".log"), order.front()); // equal times: the first listed
}

TEST(FileUtilities, HashFile) {
    TestRoot root;
    root.writeFile("drive_c/abc.txt", "abc");
    std::vector<uint8_t> want = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                 0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    EXPECT_EQ(hashFile(L"C:\\abc.txt"), want);

    // One byte past 1 MiB, so the length is not a multiple of any power-of-two block size.
    std::string big(1024 * 1024 + 1, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 7));
    root.writeFile("drive_c/big.bin", big);
    EXPECT_EQ(hashFile(L"C:\\big.bin"), sha1Of(big));

    testsupport::LogCapture log;
    root.writeFile("drive_c/empty.bin", "");
    // An empty file is refused with ERROR_FILE_INVALID rather than hashed.
    EXPECT_EQ(thrownCode([] { hashFile(L"C:\\empty.bin"); }), static_cast<DWORD>(ERROR_FILE_INVALID));
    EXPECT_EQ(thrownCode([] { hashFile(L"C:\\missing.bin"); }), 2u);
    // The open failure is logged with the path and the error code in hex.
    EXPECT_EQ(log.count(tavrin::LogLevel::Warn, L"Error opening file C:\\missing.bin Error: 0x2"), 1u)
        << log.dump();

    // Another process writes the file and shares reading.
    auto holder = hold(L"C:\\abc.txt", GENERIC_WRITE, FILE_SHARE_READ);
    ASSERT_EQ(holder->readLine(), "open");
    // hashFile still reads the file while another process has it open for writing with read
    // sharing.
    EXPECT_EQ(hashFile(L"C:\\abc.txt"), want);
}

TEST(File, ReadWriteAndEnd) {
    TestRoot root;
    root.writeFile("drive_c/data.txt", "0123456789");
    {
        tavrin::File f(L"C:\\data.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
        EXPECT_EQ(f.size(), 10u);
        EXPECT_FALSE(f.eof());
        // readAll(4) returns at most four bytes and advances the position past them.
        std::vector<uint8_t> part = f.readAll(4);
        EXPECT_EQ(std::string(part.begin(), part.end()), "0123");
        std::vector<uint8_t> rest = f.readAll();
        EXPECT_EQ(std::string(rest.begin(), rest.end()), "456789"); // one read of the size, cut to what came
        // Reading exactly up to the end does not set eof. Only the next read, which returns 0
        // bytes, does.
        EXPECT_FALSE(f.eof());
        char c;
        EXPECT_EQ(f.read(&c, 1), 0u);
        EXPECT_TRUE(f.eof());
    }
    {
        tavrin::File empty(L"C:\\new.txt", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
        // The new empty file reports eof before any read, unlike the ten-byte file above.
        EXPECT_TRUE(empty.eof());
        EXPECT_TRUE(empty.readAll().empty());
        empty.write("hello", 5);
        // A zero-length write with a null pointer is accepted.
        empty.write(nullptr, 0);
    }
    EXPECT_EQ(testsupport::readFile(root.driveC() + "/new.txt"), "hello");
    EXPECT_EQ(tavrin::File::fileSizeOf(L"C:\\new.txt"), 5u);

    testsupport::LogCapture log;
    EXPECT_EQ(thrownCode([] { tavrin::File f(L"C:\\none.txt", GENERIC_READ, 0, OPEN_EXISTING); }), 2u);
    EXPECT_EQ(thrownCode([] { tavrin::File f(L"C:\\new.txt", GENERIC_READ, 0, CREATE_NEW); }),
              static_cast<DWORD>(ERROR_FILE_EXISTS));
    // The constructor throws with the Win32 code but logs nothing. The two fileSizeOf failures
    // below each write one warning tagged File.
    EXPECT_EQ(log.count(tavrin::LogLevel::Warn, L"Exception thrown"), 0u); // the constructor writes no record
    EXPECT_EQ(thrownCode([] { tavrin::File::fileSizeOf(L"C:\\none.txt"); }), 2u);
    EXPECT_EQ(thrownCode([] { tavrin::File::fileSizeOf(L"C:\\"); }), 5u); // a folder has no size
    EXPECT_EQ(log.count(tavrin::LogLevel::Warn, L"Exception thrown", "File"), 2u) << log.dump();
    // A reader cannot write.
    tavrin::File reader(L"C:\\new.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    // The handle was opened with GENERIC_READ only, so write fails with access denied.
    EXPECT_EQ(thrownCode([&] { reader.write("x", 1); }), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}
