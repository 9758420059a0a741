/*
 * Exercises the platform's Win32 file functions against a per-test root whose drive C: is a Linux
 * folder, checking results and last errors against what the Linux side shows. Tests open files
 * through the open helper and the File guard, then compare with stat, modes and contents read
 * straight from disk. Helper processes (files_holder, lock_squatter) hold files or locks from
 * another process or account. Share modes are checked within and across processes, including the
 * lock files in a shared locks folder named by device and inode. Later tests cover attributes,
 * times, links, temporary names, find, descriptors turned into modes, and renames that never
 * replace.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/testsupport/ChildProcess.h"
#include "platform/testsupport/TestAccount.h"
#include "platform/testsupport/TestRoot.h"
#include "files/Rename.h"
#include "windows.h"
#include "host/machine.h"
#include "host/text.h"

using testsupport::modeOf;
using testsupport::TestRoot;

namespace {

// Closes a file handle at scope exit.
struct File {
    // INVALID_HANDLE_VALUE marks "no handle", so a failed open stored here is never closed.
    HANDLE h = INVALID_HANDLE_VALUE;
    File() = default;
    // Takes ownership of the handle; the destructor closes it when the guard leaves scope.
    explicit File(HANDLE handle) : h(handle) {}
    ~File() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    bool valid() const { return h != INVALID_HANDLE_VALUE; }
};

// Passes no security attributes and no template. Flags of 0 become FILE_ATTRIBUTE_NORMAL, so
// callers give flags only for read-only creation, backup semantics or opening a reparse point.
HANDLE open(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
    return CreateFileW(path.c_str(), access, share, nullptr, disposition, flags ? flags : FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// A file held open by another process (files_holder) until the process is killed.
std::unique_ptr<testsupport::ChildProcess> hold(const std::wstring& path, DWORD access, DWORD share) {
    // files_holder gets the path as UTF-8 and the access and share masks as decimal text. Tests
    // read its first line, "open" or an "error" line, before relying on the hold. As the comment
    // above says, the file is held until the process ends, which resetting the pointer brings
    // about in the cross-process test.
    return std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
        testsupport::binPath("files_holder"), platform::wideToUtf8(path), std::to_string(access), std::to_string(share)});
}

} // namespace

TEST(Files, DispositionsOnExistingAndMissingFiles) {
    TestRoot root;
    // Each row gives a disposition, whether the file already exists holding "old", whether the
    // open must succeed, and the last error and on-disk content expected afterwards.
    struct Case {
        DWORD disposition;
        bool exists;
        bool succeeds;
        DWORD error;         // last error after the call
        std::string content; // the file's content afterwards ("-" when absent)
    } cases[] = {
        {CREATE_NEW, false, true, 0, ""},          {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, true, 0, ""},       {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "-"}, {OPEN_EXISTING, true, true, 0, "old"},
        {OPEN_ALWAYS, false, true, 0, ""},         {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "-"}, {TRUNCATE_EXISTING, true, true, 0, ""},
    };
    int n = 0;
    // For example, CREATE_ALWAYS on an existing file succeeds, reports ERROR_ALREADY_EXISTS and
    // truncates "old" to empty, while OPEN_ALWAYS reports the same error but keeps "old".
    for (auto& c : cases) {
        // Each case gets its own name, f0.txt, f1.txt and so on, so no case sees another's file.
        std::string name = "f" + std::to_string(n++) + ".txt";
        std::string linux = root.driveC() + "/" + name;
        if (c.exists) root.writeFile("drive_c/" + name, "old");
        // Sets a sentinel first. A call that left the last error untouched would show 12345, so
        // rows expecting 0 prove that the call clears it.
        SetLastError(12345);
        // Read-write access with share mode 0. The guard closes each handle at the end of its
        // iteration.
        File f(open(L"C:\\" + platform::utf8ToWide(name), GENERIC_READ | GENERIC_WRITE, 0, c.disposition));
        EXPECT_EQ(f.valid(), c.succeeds) << c.disposition << " " << c.exists;
        EXPECT_EQ(GetLastError(), c.error) << c.disposition << " " << c.exists;
        std::string content = std::filesystem::exists(linux) ? testsupport::readFile(linux) : "-";
        EXPECT_EQ(content, c.content) << c.disposition << " " << c.exists;
    }
    // A missing folder on the way is 3; a bad disposition or TRUNCATE_EXISTING without write access is 87.
    EXPECT_EQ(open(L"C:\\nodir\\x.txt", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // f1.txt exists from the table's second row, so these failures come from the disposition 9 and
    // from truncating without write access, not from a missing file.
    EXPECT_EQ(open(L"C:\\f1.txt", GENERIC_READ, 0, 9), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(open(L"C:\\f1.txt", GENERIC_READ, 0, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The question mark makes the name invalid even though OPEN_ALWAYS would create a missing
    // file.
    EXPECT_EQ(open(L"C:\\a?b.txt", GENERIC_READ, 0, OPEN_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    // Names are found without regard to case.
    root.writeFile("drive_c/Mixed/Case.TXT", "x");
    // Both the folder and the file are found through a different case than their Linux names.
    File mixed(open(L"c:\\MIXED\\case.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
    EXPECT_TRUE(mixed.valid());
}

TEST(Files, ReadWriteSeekAndSize) {
    TestRoot root;
    File f(open(L"C:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW));
    ASSERT_TRUE(f.valid());
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(f.h, "hello world", 11, &done, nullptr));
    EXPECT_EQ(done, 11u);
    LARGE_INTEGER size{}, pos{}, zero{};
    ASSERT_TRUE(GetFileSizeEx(f.h, &size));
    EXPECT_EQ(size.QuadPart, 11);
    LARGE_INTEGER six{};
    six.QuadPart = 6;
    // After a seek to 6, the read of up to 32 bytes returns only the 5 bytes left of "hello
    // world".
    ASSERT_TRUE(SetFilePointerEx(f.h, six, &pos, FILE_BEGIN));
    char buf[32] = {};
    ASSERT_TRUE(ReadFile(f.h, buf, sizeof buf, &done, nullptr));
    EXPECT_EQ(std::string(buf, done), "world");
    // At the end: success with 0 bytes.
    ASSERT_TRUE(ReadFile(f.h, buf, sizeof buf, &done, nullptr));
    EXPECT_EQ(done, 0u);
    LARGE_INTEGER back{};
    back.QuadPart = -20;
    // From position 11, moving back 20 would land at -9, which is refused.
    EXPECT_FALSE(SetFilePointerEx(f.h, back, &pos, FILE_CURRENT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    // Positioned I/O through OVERLAPPED leaves the handle's position alone.
    OVERLAPPED ov{};
    // Offset 2 for 3 bytes reads "llo"; offset 100 lies beyond the 11-byte end, so that read
    // reports end of file instead of success with 0 bytes.
    ov.Offset = 2;
    ASSERT_TRUE(ReadFile(f.h, buf, 3, &done, &ov));
    EXPECT_EQ(std::string(buf, done), "llo");
    ov.Offset = 100;
    EXPECT_FALSE(ReadFile(f.h, buf, 3, &done, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
    // A zero move from the current position reports where the handle stands: still 11, so neither
    // the refused negative seek nor the OVERLAPPED reads moved it.
    ASSERT_TRUE(SetFilePointerEx(f.h, zero, &pos, FILE_CURRENT));
    EXPECT_EQ(pos.QuadPart, 11);
    // Truncate at the position.
    LARGE_INTEGER five{};
    five.QuadPart = 5;
    // SetEndOfFile cuts the file at the current position, so its 11 bytes become the 5 of "hello".
    ASSERT_TRUE(SetFilePointerEx(f.h, five, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(f.h));
    EXPECT_EQ(GetFileSize(f.h, nullptr), 5u);
    EXPECT_TRUE(FlushFileBuffers(f.h));
    EXPECT_EQ(GetFileType(f.h), static_cast<DWORD>(FILE_TYPE_DISK));

    // Access is checked per handle.
    File reader(open(L"C:\\ro.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_NEW));
    ASSERT_TRUE(reader.valid());
    EXPECT_FALSE(WriteFile(reader.h, "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Flushing also needs write access on this handle.
    EXPECT_FALSE(FlushFileBuffers(reader.h));
    File writer(open(L"C:\\ro.bin", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    ASSERT_TRUE(writer.valid());
    EXPECT_FALSE(ReadFile(writer.h, buf, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // An arbitrary value that was never returned as a handle.
    EXPECT_FALSE(ReadFile(reinterpret_cast<HANDLE>(0x7777), buf, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Files, ShareModesBetweenHandles) {
    TestRoot root;
    root.writeFile("drive_c/shared.txt", "abc");
    // Short names keep the table readable.
    const DWORD R = GENERIC_READ, W = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE,
                SD = FILE_SHARE_DELETE;
    // The second open succeeds only if its access is within the first handle's share mode and the
    // first handle's access is within the second's. In the third row the first reads sharing read
    // and write and the second writes sharing read, so both conditions hold.
    struct Case {
        DWORD access1, share1, access2, share2;
        bool second;
    } cases[] = {
        {R, SR, R, SR, true},             // readers sharing reading
        {R, SR, W, SR, false},            // the first denies writing
        {R, SR | SW, W, SR, true},        // the first shares writing, the second shares reading
        {W, SR, R, SR, false},            // the second denies the first's writing
        {W, SR, R, SR | SW, true},        // the second shares writing
        {R, 0, R, SR, false},             // no sharing at all
        {FILE_READ_ATTRIBUTES, 0, R, 0, true}, // attribute-only opens take part in nothing
        {R, SR | SW | SD, DELETE, SR | SW | SD, true},
        {R, SR | SW, DELETE, SR | SW | SD, false},
    };
    // Fresh handles for each row; both close at the end of the iteration, before the next row
    // opens the file again.
    for (auto& c : cases) {
        File first(open(L"C:\\shared.txt", c.access1, c.share1, OPEN_EXISTING));
        ASSERT_TRUE(first.valid());
        File second(open(L"C:\\shared.txt", c.access2, c.share2, OPEN_EXISTING));
        EXPECT_EQ(second.valid(), c.second) << std::hex << c.access1 << " " << c.share1 << " " << c.access2 << " "
                                            << c.share2;
        if (!c.second) {
            // A refused open reports a sharing violation, not access denied.
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        }
    }
    // After every handle is closed the lock files are gone.
    std::set<std::string> left;
    // Share modes live in lock files under the root's locks folder. Any entry other than the dot
    // names still there once all handles are closed counts as left over; a folder that was never
    // made leaves the set empty.
    if (DIR* d = ::opendir((root.path() + "/locks").c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') left.insert(e->d_name);
        ::closedir(d);
    }
    EXPECT_TRUE(left.empty());
}

TEST(Files, ShareModesAcrossProcesses) {
    TestRoot root;
    root.writeFile("drive_c/Logs/held.log", "held");
    auto holder = hold(L"C:\\Logs\\held.log", GENERIC_WRITE, FILE_SHARE_READ);
    // Waits until the holder reports its open, so the opens below meet its hold.
    ASSERT_EQ(holder->readLine(), "open");
    // Reading while the other process writes works when the reader shares writing.
    File reader(open(L"C:\\Logs\\held.log", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     OPEN_EXISTING));
    EXPECT_TRUE(reader.valid());
    // Refused because the holder has write access but shares only reading.
    File writer(open(L"C:\\Logs\\held.log", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    EXPECT_FALSE(writer.valid());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // The holder does not share deletion.
    EXPECT_FALSE(DeleteFileW(L"C:\\Logs\\held.log"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // A second holder asking for the same write access is refused as well, and prints its error
    // code as text.
    auto second = hold(L"C:\\Logs\\held.log", GENERIC_WRITE, FILE_SHARE_READ);
    EXPECT_EQ(second->readLine(), "error 32");
    // Both the holder and the local reader must be gone before the delete. The reader is closed by
    // hand and its member reset so the guard does not close it a second time.
    holder.reset();
    CloseHandle(reader.h);
    reader.h = INVALID_HANDLE_VALUE;
    EXPECT_TRUE(DeleteFileW(L"C:\\Logs\\held.log"));
}

// The lock folder is writable by every user: a name planted there beforehand (a symbolic or hard
// link to another file) must neither change that file nor switch share modes off.
TEST(Files, ShareModeLockFilePlantedByAnotherUserIsNotFollowed) {
    TestRoot root;
    std::string target = root.writeFile("drive_c/data.bin", "data");
    std::string victim = root.writeFile("secret.txt", "secret");
    ::chmod(victim.c_str(), 0600);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    char name[64];
    // The lock file for a file is named by its device and inode in hexadecimal, joined by a dash,
    // under the locks folder, which is where each pass plants its link.
    std::snprintf(name, sizeof name, "/%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::string locks = root.path() + "/locks";
    std::string lockFile = locks + name;
    for (bool symbolic : {true, false}) {
        SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
        ::mkdir(locks.c_str(), 01777);
        ::unlink(lockFile.c_str());
        ASSERT_EQ(symbolic ? ::symlink(victim.c_str(), lockFile.c_str()) : ::link(victim.c_str(), lockFile.c_str()), 0);
        // This open takes the lock file. The victim's mode and content must stay as they were,
        // whatever the planted link points to.
        File first(open(L"C:\\data.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
        ASSERT_TRUE(first.valid());
        EXPECT_EQ(modeOf(victim), 0600u);
        EXPECT_EQ(testsupport::readFile(victim), "secret");
        // Share modes still apply: the first handle shares only reading, so a writer is refused,
        // which shows the planted name did not switch locking off.
        File second(open(L"C:\\data.bin", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
        EXPECT_FALSE(second.valid());
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
}

// Another account that can see a file (its device and inode) but not open it takes no part in its
// share modes: locks it takes in the machine root never make root's opens of the file wait or fail.
TEST(Files, ShareModeLocksOfAnotherAccountMakeRootNeitherWaitNorFail) {
    SKIP_UNLESS_ROOT("to make a second account and run programs as it");
    testsupport::TestAccount account;
    ASSERT_TRUE(account.ok());
    TestRoot root;
    std::string target = root.writeFile("drive_c/Logs/private.log", "data");
    ::chmod(target.c_str(), 0600);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    char name[64];
    std::snprintf(name, sizeof name, "/%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    // World-writable and sticky. chmod follows mkdir because mkdir's mode is reduced by the umask.
    const std::string locks = root.path() + "/locks";
    ::mkdir(locks.c_str(), 01777);
    ::chmod(locks.c_str(), 01777);
    // Every byte of the file's lock file in the locks folder, and a lock on the file itself, which
    // the account cannot even open.
    testsupport::ChildProcess squatter(
        {testsupport::binPath("lock_squatter"), "ofd", "write", locks + name, "0", "0"}, account.asThisAccount());
    ASSERT_EQ(squatter.readLine(), "ready");
    testsupport::ChildProcess refused({testsupport::binPath("lock_squatter"), "ofd", "read", target, "0", "0"},
                                      account.asThisAccount());
    EXPECT_EQ(refused.readLine(), "error 13");
    // Root's opens, each in a process of its own: one that waited for ever could not be taken back.
    auto writer = hold(L"C:\\Logs\\private.log", GENERIC_WRITE, FILE_SHARE_READ);
    EXPECT_EQ(writer->readLine(), "open");
    auto reader = hold(L"C:\\Logs\\private.log", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_EQ(reader->readLine(), "open");
    // The two opens still meet: a third that would write is refused.
    auto third = hold(L"C:\\Logs\\private.log", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_EQ(third->readLine(), "error 32");
}

TEST(Files, ReadOnlyIsTheAbsenceOfWriteBits) {
    TestRoot root;
    std::string linux = root.writeFile("drive_c/ro.txt", "keep");
    ASSERT_TRUE(SetFileAttributesW(L"C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
    // Setting the read-only attribute clears all three write bits, the 0222 mask, on the Linux
    // file.
    EXPECT_EQ(modeOf(linux) & 0222, 0u);
    EXPECT_EQ(GetFileAttributesW(L"C:\\ro.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    // Root ignores Linux permission bits; the platform does not.
    EXPECT_EQ(open(L"C:\\ro.txt", GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // CREATE_ALWAYS would truncate the file, so it is refused even though only read access is
    // asked for.
    EXPECT_EQ(open(L"C:\\ro.txt", GENERIC_READ, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    File reader(open(L"C:\\ro.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
    EXPECT_TRUE(reader.valid());
    // Closed by hand before the delete, and the member reset so the guard does not close it again.
    CloseHandle(reader.h);
    reader.h = INVALID_HANDLE_VALUE;
    // A read-only file cannot be deleted, and its content stays.
    EXPECT_FALSE(DeleteFileW(L"C:\\ro.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(testsupport::readFile(linux), "keep");
    ASSERT_TRUE(SetFileAttributesW(L"C:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(L"C:\\ro.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileW(L"C:\\ro.txt"));

    // A file created read-only is read-only once made.
    File made(open(L"C:\\made.txt", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(made.valid());
    EXPECT_EQ(modeOf(root.driveC() + "/made.txt") & 0222, 0u);
}

TEST(Files, DeleteAndAttributeErrors) {
    TestRoot root;
    std::filesystem::create_directories(root.driveC() + "/folder");
    // A folder cannot be deleted as a file, and an unknown drive letter counts as a missing path,
    // not a missing file.
    struct Case {
        const wchar_t* path;
        DWORD error;
    } cases[] = {
        {L"C:\\missing.txt", ERROR_FILE_NOT_FOUND},
        {L"C:\\nodir\\missing.txt", ERROR_PATH_NOT_FOUND},
        {L"C:\\folder", ERROR_ACCESS_DENIED},
        {L"Q:\\x.txt", ERROR_PATH_NOT_FOUND},
    };
    for (auto& c : cases) {
        EXPECT_FALSE(DeleteFileW(c.path));
        EXPECT_EQ(GetLastError(), c.error) << platform::wideToUtf8(c.path);
    }
    EXPECT_EQ(GetFileAttributesW(L"C:\\folder"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(GetFileAttributesW(L"C:\\missing.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesW(L"C:\\nodir\\missing.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // A folder opens only with backup semantics.
    EXPECT_EQ(open(L"C:\\folder", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    File dir(open(L"C:\\folder", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    EXPECT_TRUE(dir.valid());
}

TEST(Files, TimesAndAttributeData) {
    TestRoot root;
    root.writeFile("drive_c/t.txt", "12345");
    WIN32_FILE_ATTRIBUTE_DATA d{};
    ASSERT_TRUE(GetFileAttributesExW(L"C:\\t.txt", GetFileExInfoStandard, &d));
    EXPECT_EQ(d.nFileSizeLow, 5u);
    EXPECT_EQ(d.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    EXPECT_FALSE(GetFileAttributesExW(L"C:\\none.txt", GetFileExInfoStandard, &d));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // Read access plus FILE_WRITE_ATTRIBUTES, which SetFileTime below writes through.
    File f(open(L"C:\\t.txt", GENERIC_READ | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING));
    ASSERT_TRUE(f.valid());
    // 2001-02-03 04:05:06.7 UTC
    FILETIME when{};
    // FILETIME counts 100-nanosecond units since 1601. 11644473600 seconds separate that from the
    // Unix epoch, the sum is scaled by 10^7, and the 0.7-second fraction adds 7000000.
    uint64_t v = (981173106ull + 11644473600ull) * 10000000ull + 7000000ull;
    // Split into the low and high 32-bit halves that FILETIME keeps.
    when.dwLowDateTime = static_cast<DWORD>(v);
    when.dwHighDateTime = static_cast<DWORD>(v >> 32);
    // Only the last-write time is set; the null pointers leave the creation and access times
    // alone.
    ASSERT_TRUE(SetFileTime(f.h, nullptr, nullptr, &when));
    FILETIME write{}, created{};
    ASSERT_TRUE(GetFileTime(f.h, &created, nullptr, &write));
    EXPECT_EQ(write.dwLowDateTime, when.dwLowDateTime);
    EXPECT_EQ(write.dwHighDateTime, when.dwHighDateTime);
    struct stat st {};
    ::stat((root.driveC() + "/t.txt").c_str(), &st);
    // The Linux modification time must carry the same whole seconds as the Unix value used above.
    EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(f.h, &info));
    EXPECT_EQ(info.nFileSizeLow, 5u);
    EXPECT_EQ(info.nNumberOfLinks, 1u);
    // The 64-bit file index joined from its two halves is the Linux inode number.
    EXPECT_EQ((static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, st.st_ino);
}

TEST(Files, FoldersAndShellCreation) {
    TestRoot root;
    EXPECT_TRUE(CreateDirectoryW(L"C:\\one", nullptr));
    EXPECT_FALSE(CreateDirectoryW(L"C:\\one", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(CreateDirectoryW(L"C:\\no\\two", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    // SHCreateDirectoryExW returns its error code directly instead of setting the last error, and
    // creates every missing level of the path.
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"C:\\ProgramData\\Tavrin\\Logs", nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(std::filesystem::is_directory(root.driveC() + "/ProgramData/Tavrin/Logs"));
    // A second call spelled in another case finds the same folders.
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"c:\\programdata\\tavrin\\logs", nullptr), ERROR_ALREADY_EXISTS);
    root.writeFile("drive_c/afile", "x");
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"C:\\afile", nullptr), ERROR_FILE_EXISTS);
    // A relative path is refused.
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"relative\\dir", nullptr), ERROR_BAD_PATHNAME);

    root.writeFile("drive_c/one/inside.txt", "x");
    EXPECT_FALSE(RemoveDirectoryW(L"C:\\one"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_FALSE(RemoveDirectoryW(L"C:\\one\\inside.txt"));
    // RemoveDirectoryW on a file gives a different error from a non-empty folder.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    EXPECT_TRUE(DeleteFileW(L"C:\\one\\inside.txt"));
    // While the folder carries the read-only attribute it cannot be removed; clearing the
    // attribute allows it.
    ASSERT_TRUE(SetFileAttributesW(L"C:\\one", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesW(L"C:\\one"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(RemoveDirectoryW(L"C:\\one"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(SetFileAttributesW(L"C:\\one", FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(RemoveDirectoryW(L"C:\\one"));
    EXPECT_FALSE(RemoveDirectoryW(L"C:\\one"));
    // Removing it again reports a missing file, not a missing path.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// The root of a drive is a volume's root, which Windows refuses to remove, by any of its names:
// here drives of the test's own (never the machine's real Z:).
TEST(Files, ADrivesRootIsNeverRemoved) {
    TestRoot root;
    std::filesystem::create_directories(root.path() + "/outer/empty drive");
    // Y: maps to the empty folder and X: to its parent, so one folder is both Y:'s root and
    // X:\empty drive.
    ASSERT_TRUE(platform::writeSetting("drives", "Y", root.path() + "/outer/empty drive"));
    ASSERT_TRUE(platform::writeSetting("drives", "X", root.path() + "/outer"));
    // Each spelling resolves to that one folder: the root, the bare drive, a trailing dot, a
    // subfolder of another drive, and a mixed-case path through "..". Every one must be refused.
    for (const wchar_t* name : {L"Y:\\", L"y:", L"Y:\\.", L"X:\\empty drive", L"X:\\Empty Drive\\..\\empty drive\\"}) {
        SCOPED_TRACE(platform::wideToUtf8(name));
        EXPECT_FALSE(RemoveDirectoryW(name));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_TRUE(std::filesystem::is_directory(root.path() + "/outer/empty drive"));
    }
    // C: holds nothing but what the test made: empty it to show its root stays.
    std::filesystem::remove_all(root.driveC());
    std::filesystem::create_directories(root.driveC());
    EXPECT_FALSE(RemoveDirectoryW(L"C:\\"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(std::filesystem::is_directory(root.driveC()));
    // A folder that is no drive's root is removed as before.
    std::filesystem::create_directories(root.path() + "/outer/plain");
    // X:\plain is an ordinary subfolder of X:'s root and is removed.
    EXPECT_TRUE(RemoveDirectoryW(L"X:\\plain"));
}

TEST(Files, LinksAreReparsePointsRemovedThemselves) {
    TestRoot root;
    root.writeFile("drive_c/target/file.txt", "keep");
    const std::string c = root.driveC();
    // Three symbolic links made on the Linux side: to a folder, to a file and to a path that does
    // not exist.
    ASSERT_EQ(::symlink((c + "/target").c_str(), (c + "/folder link").c_str()), 0);
    ASSERT_EQ(::symlink((c + "/target/file.txt").c_str(), (c + "/file link").c_str()), 0);
    ASSERT_EQ(::symlink((c + "/nowhere").c_str(), (c + "/dangling").c_str()), 0);

    const DWORD link = FILE_ATTRIBUTE_REPARSE_POINT;
    // A link carries the reparse-point attribute, plus the directory attribute only when its
    // target is a folder; a dangling link counts as a file link.
    EXPECT_EQ(GetFileAttributesW(L"C:\\folder link"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | link));
    EXPECT_EQ(GetFileAttributesW(L"C:\\file link"), link);
    EXPECT_EQ(GetFileAttributesW(L"C:\\dangling"), link);
    EXPECT_EQ(GetFileAttributesW(L"C:\\target"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    WIN32_FIND_DATAW data{};
    // A search on the link's name reports the same attributes as GetFileAttributesW.
    HANDLE find = FindFirstFileW(L"C:\\folder link", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | link));
    FindClose(find);

    // Removing a link leaves its target as it was.
    EXPECT_FALSE(RemoveDirectoryW(L"C:\\file link"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    EXPECT_TRUE(RemoveDirectoryW(L"C:\\folder link"));
    EXPECT_TRUE(DeleteFileW(L"C:\\file link"));
    EXPECT_TRUE(DeleteFileW(L"C:\\dangling"));
    // symlink_status does not follow links, so these check that the link entries themselves are
    // gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(c + "/folder link")));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(c + "/file link")));
    EXPECT_EQ(testsupport::readFile(c + "/target/file.txt"), "keep");
}

TEST(Files, AnOpenWaitsForNoFifoWriterAndALinkCanBeOpenedItself) {
    TestRoot root;
    const std::string c = root.driveC();
    ASSERT_EQ(::mkfifo((c + "/fifo").c_str(), 0666), 0);
    root.writeFile("drive_c/file.txt", "data");
    ASSERT_EQ(::symlink((c + "/file.txt").c_str(), (c + "/link").c_str()), 0);

    // Nobody writes to the FIFO: the open returns at once, and the handle says what it is.
    File fifo(open(L"C:\\fifo", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
    ASSERT_TRUE(fifo.valid()) << GetLastError();
    EXPECT_EQ(GetFileType(fifo.h), static_cast<DWORD>(FILE_TYPE_PIPE));

    // Followed without the flag; the link itself with it, whose data cannot be read.
    File followed(open(L"C:\\link", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
    BY_HANDLE_FILE_INFORMATION info{};
    // Without the flag the link is followed, and the handle describes the plain file.
    ASSERT_TRUE(GetFileInformationByHandle(followed.h, &info));
    EXPECT_EQ(info.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    File link(open(L"C:\\link", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
    ASSERT_TRUE(link.valid()) << GetLastError();
    ASSERT_TRUE(GetFileInformationByHandle(link.h, &info));
    EXPECT_TRUE(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    char buffer[8];
    DWORD read = 0;
    // The handle on the link itself cannot read data.
    EXPECT_FALSE(ReadFile(link.h, buffer, sizeof buffer, &read, nullptr));
    // A file that is no link opens as ever with the flag.
    File plain(open(L"C:\\file.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
    ASSERT_TRUE(ReadFile(plain.h, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "data");
}

// What a handle tells of its file is the file opened, even when its name has gone to another file.
TEST(Files, InformationByHandleIsTheOpenedFilesAfterItsNameWentToAnother) {
    TestRoot root;
    root.writeFile("drive_c/t.txt", "12345");
    // FILE_SHARE_DELETE allows the name to be replaced while this handle is open. The stat taken
    // next records the opened file's inode and device.
    File f(open(L"C:\\t.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING));
    ASSERT_TRUE(f.valid());
    struct stat opened {};
    ASSERT_EQ(::stat((root.driveC() + "/t.txt").c_str(), &opened), 0);
    root.writeFile("drive_c/other.txt", "another, longer file");
    // The rename puts a 20-byte file under the name t.txt; the open handle still refers to the old
    // 5-byte inode.
    ASSERT_EQ(::rename((root.driveC() + "/other.txt").c_str(), (root.driveC() + "/t.txt").c_str()), 0);

    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(f.h, &info));
    EXPECT_EQ(info.nFileSizeLow, 5u);
    EXPECT_EQ(info.nFileSizeHigh, 0u);
    EXPECT_EQ(info.nNumberOfLinks, 0u); // its name is gone
    EXPECT_EQ((static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, opened.st_ino);
    // The volume serial is the device number cut to 32 bits.
    EXPECT_EQ(info.dwVolumeSerialNumber, static_cast<DWORD>(opened.st_dev));
    EXPECT_EQ(info.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    FILETIME created{}, written{};
    ASSERT_TRUE(GetFileTime(f.h, &created, nullptr, &written));
    EXPECT_EQ(std::make_pair(info.ftCreationTime.dwLowDateTime, info.ftCreationTime.dwHighDateTime),
              std::make_pair(created.dwLowDateTime, created.dwHighDateTime));
    EXPECT_EQ(std::make_pair(info.ftLastWriteTime.dwLowDateTime, info.ftLastWriteTime.dwHighDateTime),
              std::make_pair(written.dwLowDateTime, written.dwHighDateTime));
    FILE_BASIC_INFO basic{};
    // FileBasicInfo's times must equal GetFileTime's once each FILETIME is joined into one 64-bit
    // value.
    ASSERT_TRUE(GetFileInformationByHandleEx(f.h, FileBasicInfo, &basic, sizeof basic));
    EXPECT_EQ(static_cast<uint64_t>(basic.CreationTime.QuadPart),
              (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
    EXPECT_EQ(static_cast<uint64_t>(basic.LastWriteTime.QuadPart),
              (static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime);
    // A read-only file says so.
    ASSERT_EQ(::chmod((root.driveC() + "/t.txt").c_str(), 0444), 0);
    File readOnly(open(L"C:\\t.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
    ASSERT_TRUE(GetFileInformationByHandle(readOnly.h, &info));
    EXPECT_EQ(info.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(info.nFileSizeLow, 20u);
}

TEST(Files, BasicInformationCarriesTheChangeTime) {
    TestRoot root;
    root.writeFile("drive_c/t.txt", "12345");
    File f(open(L"C:\\t.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
    ASSERT_TRUE(f.valid());
    FILE_BASIC_INFO basic{};
    ASSERT_TRUE(GetFileInformationByHandleEx(f.h, FileBasicInfo, &basic, sizeof basic));
    struct stat st {};
    ::stat((root.driveC() + "/t.txt").c_str(), &st);
    // Converts a Linux timespec to FILETIME units: seconds shifted by 11644473600 to count from
    // 1601, times 10^7, plus nanoseconds divided by 100, dropping anything finer than 100 ns.
    const auto fileTime = [](const timespec& t) {
        return (static_cast<int64_t>(t.tv_sec) + 11644473600ll) * 10000000ll + t.tv_nsec / 100;
    };
    // ChangeTime follows the Linux status-change time, and LastWriteTime the modification time.
    EXPECT_EQ(basic.ChangeTime.QuadPart, fileTime(st.st_ctim));
    EXPECT_EQ(basic.LastWriteTime.QuadPart, fileTime(st.st_mtim));
    EXPECT_EQ(basic.FileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    // A buffer one byte short is refused with ERROR_BAD_LENGTH; an information class whose
    // structure differs from the buffer gets ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(GetFileInformationByHandleEx(f.h, FileBasicInfo, &basic, sizeof basic - 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
    EXPECT_FALSE(GetFileInformationByHandleEx(f.h, FileStandardInfo, &basic, sizeof basic));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Files, TemporaryFiles) {
    TestRoot root;
    wchar_t dir[MAX_PATH + 1];
    // The buffer holds MAX_PATH + 1 characters; n is the path's length without the terminating
    // NUL.
    DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::wstring(dir), L"C:\\Windows\\Temp\\");
    EXPECT_TRUE(std::filesystem::is_directory(root.driveC() + "/Windows/Temp"));
    // The path does not fit 3 characters, so the return is the size needed, one more than n.
    EXPECT_EQ(GetTempPathW(3, dir), n + 1); // too small: the size needed with the NUL

    std::set<std::wstring> names;
    for (int i = 0; i < 3; ++i) {
        wchar_t name[MAX_PATH];
        // With unique 0 the call picks a number and creates the file. Only the first three
        // characters of the prefix are used: 16 characters of folder, "tav", four hexadecimal
        // digits and ".tmp" make 27.
        UINT u = GetTempFileNameW(L"C:\\Windows\\Temp\\", L"tavrin", 0, name);
        ASSERT_NE(u, 0u);
        std::wstring w(name);
        EXPECT_EQ(w.substr(0, 19), L"C:\\Windows\\Temp\\tav");
        EXPECT_EQ(w.size(), 27u); // prefix, four hexadecimal digits, ".tmp"
        names.insert(w);
        auto linux = platform::toLinuxPath(w);
        ASSERT_TRUE(linux);
        // Each created file is empty and open to its owner only, read and write.
        EXPECT_EQ(modeOf(*linux), 0600u);
        EXPECT_EQ(std::filesystem::file_size(*linux), 0u);
    }
    // Three calls gave three different names.
    EXPECT_EQ(names.size(), 3u);

    wchar_t name[MAX_PATH];
    // A nonzero unique value is returned as given, but only its low 16 bits, 234A, go into the
    // name. The missing backslash is added, and no file is created.
    EXPECT_EQ(GetTempFileNameW(L"C:\\Windows\\Temp", L"ab", 0x1234A, name), 0x1234Au);
    EXPECT_EQ(std::wstring(name), L"C:\\Windows\\Temp\\ab234A.tmp");
    EXPECT_FALSE(std::filesystem::exists(root.driveC() + "/Windows/Temp/ab234A.tmp"));
    // A folder that does not exist reports ERROR_DIRECTORY.
    EXPECT_EQ(GetTempFileNameW(L"C:\\nowhere", L"tav", 0, name), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    // 250 characters of folder, a backslash, "tav", four digits and ".tmp" come to 262, which does
    // not fit MAX_PATH.
    EXPECT_EQ(GetTempFileNameW(std::wstring(250, L'x').c_str(), L"tav", 0, name), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
}

TEST(Files, TemporaryFolderWhenEveryVariableIsEmpty) {
    TestRoot root;
    for (const wchar_t* name : {L"TMP", L"TEMP", L"USERPROFILE", L"SystemRoot"})
        ASSERT_TRUE(SetEnvironmentVariableW(name, L""));
    wchar_t dir[MAX_PATH + 1];
    // With TMP, TEMP, USERPROFILE and SystemRoot all empty, the result falls back to C:\Windows\,
    // not the Temp folder seen in the previous test.
    DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::wstring(dir, n), L"C:\\Windows\\");
}

TEST(Files, FindListsDotsThenSortedMatches) {
    TestRoot root;
    root.writeFile("drive_c/Logs/b.LOG", "12");
    root.writeFile("drive_c/Logs/a.log", "1");
    root.writeFile("drive_c/Logs/c.txt", "");
    std::filesystem::create_directories(root.driveC() + "/Logs/Sub.log");
    // Collects the names of one search in order, or none when nothing matches. After the last
    // entry FindNextFileW must fail with ERROR_NO_MORE_FILES.
    auto list = [](const wchar_t* pattern) {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW d{};
        HANDLE h = FindFirstFileW(pattern, &d);
        if (h == INVALID_HANDLE_VALUE) return names;
        do names.push_back(d.cFileName);
        while (FindNextFileW(h, &d));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        EXPECT_TRUE(FindClose(h));
        return names;
    };
    // The dot entries come first, then names sorted without regard to case: Sub.log comes after
    // c.txt, though a plain byte order would put it before a.log.
    EXPECT_EQ(list(L"C:\\Logs\\*"), (std::vector<std::wstring>{L".", L"..", L"a.log", L"b.LOG", L"c.txt", L"Sub.log"}));
    // Patterns match without regard to case, folders included; "*.log" does not match the dot
    // entries.
    EXPECT_EQ(list(L"C:\\logs\\*.log"), (std::vector<std::wstring>{L"a.log", L"b.LOG", L"Sub.log"}));
    // Each "?" matches exactly one character, so Sub.log, with three letters before the dot, is
    // left out.
    EXPECT_EQ(list(L"C:\\Logs\\?.L?G"), (std::vector<std::wstring>{L"a.log", L"b.LOG"}));

    WIN32_FIND_DATAW d{};
    HANDLE h = FindFirstFileW(L"C:\\Logs\\b.log", &d);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(d.nFileSizeLow, 2u);
    EXPECT_EQ(d.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    FindClose(h);
    h = FindFirstFileW(L"C:\\Logs\\Sub.log", &d);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(d.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    FindClose(h);

    // No match inside an existing folder is a missing file; a missing folder is a missing path.
    EXPECT_EQ(FindFirstFileW(L"C:\\Logs\\*.dmp", &d), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(FindFirstFileW(L"C:\\NoLogs\\*", &d), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // A drive's root has no "." and "..".
    EXPECT_EQ(list(L"C:\\*")[0], L"Logs");
    // A file handle is no search handle.
    File f(open(L"C:\\Logs\\a.log", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
    EXPECT_FALSE(FindNextFileW(f.h, &d));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Files, DescriptorOfAHandleOwnsTheFile) {
    TestRoot root;
    HANDLE h = open(L"C:\\out.gz", GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // After this call the descriptor owns the handle; _close, not CloseHandle, releases the file.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(CloseHandle(h)); // the descriptor owns the file now
    // The descriptor works with the plain write call. The first _close succeeds, and a second on
    // the same number fails with -1.
    ASSERT_EQ(::write(fd, "gz", 2), 2);
    EXPECT_EQ(_close(fd), 0);
    EXPECT_EQ(_close(fd), -1);
    EXPECT_EQ(testsupport::readFile(root.driveC() + "/out.gz"), "gz");
    // A value that is no handle gives -1.
    EXPECT_EQ(_open_osfhandle(0x7777, 0), -1);
}

TEST(Files, DiskFreeSpace) {
    TestRoot root;
    ULARGE_INTEGER avail{}, total{}, free{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(L"C:\\", &avail, &total, &free));
    EXPECT_GT(total.QuadPart, 0u);
    EXPECT_LE(avail.QuadPart, total.QuadPart);
    // The disks setting overrides C:'s free space. Both available and free then read 2147483648
    // bytes, exactly 2^31, one past the largest signed 32-bit value.
    platform::writeSetting("disks", "C.free", "2147483648");
    ASSERT_TRUE(GetDiskFreeSpaceExW(L"C:\\", &avail, &total, &free));
    EXPECT_EQ(avail.QuadPart, 2147483648u);
    EXPECT_EQ(free.QuadPart, 2147483648u);
    // A path under C: that does not exist fails instead of reporting the drive's space.
    EXPECT_FALSE(GetDiskFreeSpaceExW(L"C:\\missing\\", &avail, &total, &free));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

namespace {

// A descriptor whose DACL allows only the given SID (as the owner, when ownerToo).
struct OwnerOnlyDescriptor {
    // 256 bytes of ACL storage for the single allowed entry. sa points at this object's own sd,
    // and sd at this buffer, so the object must stay in place while either is used.
    std::vector<uint8_t> acl = std::vector<uint8_t>(256);
    SECURITY_DESCRIPTOR sd{};
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    // Builds the SID of the well-known type, a fresh ACL with one entry granting it
    // FILE_ALL_ACCESS, and a descriptor whose DACL is that ACL.
    explicit OwnerOnlyDescriptor(WELL_KNOWN_SID_TYPE allowed) {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof sid;
        CreateWellKnownSid(allowed, nullptr, sid, &size);
        InitializeAcl(reinterpret_cast<PACL>(acl.data()), static_cast<DWORD>(acl.size()), ACL_REVISION);
        AddAccessAllowedAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, FILE_ALL_ACCESS, sid);
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        // TRUE marks the DACL as present; FALSE records that it was given explicitly, not
        // defaulted.
        SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE);
        sa.lpSecurityDescriptor = &sd;
    }
};

} // namespace

TEST(Files, OwnerOnlySecurityMakesPrivateFilesAndFolders) {
    SKIP_UNLESS_ROOT("the owner-only descriptor names SYSTEM, which is root here");
    TestRoot root;
    // One descriptor lets only SYSTEM in, which the skip message says is root here; the other lets
    // everybody in.
    OwnerOnlyDescriptor mine(WinLocalSystemSid);
    OwnerOnlyDescriptor everybody(WinWorldSid);
    {
        File f(CreateFileW(L"C:\\private.bin", GENERIC_WRITE, 0, &mine.sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(f.valid());
        File g(CreateFileW(L"C:\\shared.bin", GENERIC_WRITE, 0, &everybody.sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(g.valid());
    }
    // The owner-only descriptor gives files 0600 and folders 0700; the one open to everybody keeps
    // group and others read bits, the 0044 mask.
    EXPECT_EQ(modeOf(root.driveC() + "/private.bin"), 0600u);
    EXPECT_NE(modeOf(root.driveC() + "/shared.bin") & 0044, 0u);
    ASSERT_TRUE(CreateDirectoryW(L"C:\\privdir", &mine.sa));
    EXPECT_EQ(modeOf(root.driveC() + "/privdir"), 0700u);
    ASSERT_EQ(SHCreateDirectoryExW(nullptr, L"C:\\a\\b\\leaf", &mine.sa), ERROR_SUCCESS);
    EXPECT_EQ(modeOf(root.driveC() + "/a/b/leaf"), 0700u);
    // Only the leaf made by SHCreateDirectoryExW gets the descriptor; the folders made on the way
    // keep 0755.
    EXPECT_EQ(modeOf(root.driveC() + "/a/b"), 0755u);
}

// A folder or file made before with a looser mode is kept to its owner afterwards, as at creation;
// a descriptor that lets others in changes nothing.
TEST(Files, SetFileSecurityKeepsAnExistingFileOrFolderToItsOwner) {
    TestRoot root;
    OwnerOnlyDescriptor mine(WinLocalSystemSid);
    OwnerOnlyDescriptor everybody(WinWorldSid);
    // Each row gives a name, whether it is a folder, the mode set first, the descriptor and
    // information passed, and the mode expected afterwards.
    struct Case {
        const char* what;
        const char* name;
        bool folder;
        mode_t before;
        OwnerOnlyDescriptor* descriptor;
        SECURITY_INFORMATION information;
        mode_t after;
    } cases[] = {
        {"a folder", "folder", true, 0755, &mine, DACL_SECURITY_INFORMATION, 0700},
        {"a file", "file", false, 0644, &mine, DACL_SECURITY_INFORMATION, 0600},
        {"a program keeps its owner's execute bit", "program", false, 0755, &mine, DACL_SECURITY_INFORMATION, 0700},
        {"a read-only file stays read-only", "readonly", false, 0444, &mine, DACL_SECURITY_INFORMATION, 0400},
        {"a file nobody could read (no write bit: read-only)", "closed", false, 0000, &mine, DACL_SECURITY_INFORMATION,
         0400},
        {"a descriptor that lets everybody in", "open", false, 0644, &everybody, DACL_SECURITY_INFORMATION, 0644},
        {"no DACL asked for", "owner", false, 0644, &mine, OWNER_SECURITY_INFORMATION, 0644},
    };
    // An owner-only DACL keeps only the owner's bits of the old mode: 0755 becomes 0700, 0644
    // becomes 0600 and 0444 becomes 0400. Mode 0000 gets owner read, since having no write bit
    // already means read-only. A descriptor open to everybody, or a call without DACL information,
    // leaves the mode alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string linux = root.driveC() + "/" + c.name;
        if (c.folder)
            ASSERT_TRUE(std::filesystem::create_directory(linux));
        else
            root.writeFile(std::string("drive_c/") + c.name, "data");
        // chmod after creation sets the exact starting mode, whatever the umask was.
        ASSERT_EQ(::chmod(linux.c_str(), c.before), 0);
        const std::wstring path = L"C:\\" + platform::utf8ToWide(c.name);
        EXPECT_TRUE(SetFileSecurityW(path.c_str(), c.information, &c.descriptor->sd)) << GetLastError();
        EXPECT_EQ(modeOf(linux), c.after);
    }
    // Changing the mode leaves the file's content alone.
    EXPECT_EQ(testsupport::readFile(root.driveC() + "/file"), "data");

    EXPECT_FALSE(SetFileSecurityW(L"C:\\missing", DACL_SECURITY_INFORMATION, &mine.sd));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A null descriptor is refused with ERROR_INVALID_SECURITY_DESCR.
    EXPECT_FALSE(SetFileSecurityW(L"C:\\file", DACL_SECURITY_INFORMATION, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
}

TEST(Files, MoveFileExReplacesAtomically) {
    TestRoot root;
    root.writeFile("drive_c/old.txt", "old");
    root.writeFile("drive_c/new.txt", "new");
    // Without MOVEFILE_REPLACE_EXISTING an existing target is refused.
    EXPECT_FALSE(MoveFileExW(L"C:\\new.txt", L"C:\\old.txt", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    {
        // A handle that does not share deletion keeps the target in place.
        File held(open(L"C:\\old.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
        ASSERT_TRUE(held.valid());
        // Replacing the target needs every handle open on it to share deletion.
        EXPECT_FALSE(MoveFileExW(L"C:\\new.txt", L"C:\\old.txt", MOVEFILE_REPLACE_EXISTING));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    {
        File sharing(open(L"C:\\old.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING));
        ASSERT_TRUE(sharing.valid());
        // With deletion shared, the replace succeeds while the handle is still open, and old.txt
        // then holds "new".
        EXPECT_TRUE(MoveFileExW(L"C:\\new.txt", L"C:\\old.txt", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    }
    EXPECT_EQ(testsupport::readFile(root.driveC() + "/old.txt"), "new");
    // new.txt is gone after the move, so moving it again finds no file.
    EXPECT_FALSE(MoveFileExW(L"C:\\new.txt", L"C:\\other.txt", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Flags of 0 suffice for a move to a name nothing holds.
    EXPECT_TRUE(MoveFileExW(L"C:\\old.txt", L"C:\\moved.txt", 0));
    EXPECT_EQ(testsupport::readFile(root.driveC() + "/moved.txt"), "new");
}

namespace {

// The ways to rename without replacing: the one MoveFileExW takes, the fallback for file systems
// that refuse RENAME_NOREPLACE, and MoveFileExW itself (its Win32 code given as the errno it maps).
struct NoReplaceMover {
    const char* name;
    // Takes Linux paths and returns 0 on success or an errno value on failure.
    std::function<int(const std::string& from, const std::string& to)> move;
};

// All three movers go through the same cases and the same race below.
std::vector<NoReplaceMover> noReplaceMovers() {
    return {
        {"renameNoReplace", platform::renameNoReplace},
        {"linkThenUnlink", platform::linkThenUnlink},
        {"MoveFileExW", [](const std::string& from, const std::string& to) {
             // Converts both Linux paths to Windows paths and maps the two expected Win32 errors
             // back to errno. Any other error becomes its negated code, which can never equal
             // EEXIST or ENOENT, so the comparison fails.
             if (MoveFileExW(platform::toWindowsPath(from).c_str(), platform::toWindowsPath(to).c_str(), 0))
                 return 0;
             switch (GetLastError()) {
             case ERROR_ALREADY_EXISTS: return EEXIST;
             case ERROR_FILE_NOT_FOUND: return ENOENT;
             default: return -static_cast<int>(GetLastError());
             }
         }},
    };
}

} // namespace

TEST(Files, RenameWithoutReplacingRefusesEveryExistingTarget) {
    // What already holds the target name before the move.
    enum class Target { None, File, DanglingLink, Folder };
    struct Case {
        const char* name;
        bool sourceExists;
        Target target;
        int error; // 0 when the move succeeds
    } cases[] = {
        {"new name", true, Target::None, 0},
        {"existing file", true, Target::File, EEXIST},
        {"link to nothing", true, Target::DanglingLink, EEXIST},
        {"existing folder", true, Target::Folder, EEXIST},
        {"missing source", false, Target::None, ENOENT},
    };
    for (const NoReplaceMover& mover : noReplaceMovers()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mover.name) + ": " + c.name);
            // A new root for every mover and case, so no files carry over between them.
            TestRoot root;
            const std::string from = root.driveC() + "/from.txt", to = root.driveC() + "/to.txt";
            if (c.sourceExists) root.writeFile("drive_c/from.txt", "source");
            switch (c.target) {
            case Target::None: break;
            case Target::File: root.writeFile("drive_c/to.txt", "target"); break;
            // The link points to a name that does not exist, so checks that follow links would not
            // see anything at the target.
            case Target::DanglingLink: ASSERT_EQ(::symlink("nowhere", to.c_str()), 0); break;
            case Target::Folder: ASSERT_EQ(::mkdir(to.c_str(), 0755), 0); break;
            }
            EXPECT_EQ(mover.move(from, to), c.error);
            struct stat st {};
            if (c.error == 0) {
                // On success the source name is gone and the target holds the source's content.
                EXPECT_NE(::lstat(from.c_str(), &st), 0);
                EXPECT_EQ(testsupport::readFile(to), "source");
                continue;
            }
            // Nothing changed: the source stays, and so does whatever had the name.
            EXPECT_EQ(::lstat(from.c_str(), &st) == 0, c.sourceExists);
            if (c.sourceExists) {
                EXPECT_EQ(testsupport::readFile(from), "source");
            }
            if (c.target == Target::File) {
                EXPECT_EQ(testsupport::readFile(to), "target");
            }
            if (c.target == Target::DanglingLink) {
                // lstat is used because stat would follow the dangling link and find nothing.
                EXPECT_TRUE(::lstat(to.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
            }
            if (c.target == Target::Folder) {
                EXPECT_TRUE(::lstat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
            }
            if (c.target == Target::None) {
                EXPECT_NE(::lstat(to.c_str(), &st), 0);
            }
        }
    }
}

// Movers racing to one new name: exactly one wins, every other is told the name exists and keeps
// its file, and the name holds the winner's content.
TEST(Files, RenameWithoutReplacingConcurrentMoversOneWins) {
    // 8 movers per round over 40 rounds; each round starts with fresh source files and no target.
    constexpr int kMovers = 8;
    constexpr int kRounds = 40;
    for (const NoReplaceMover& mover : noReplaceMovers()) {
        SCOPED_TRACE(mover.name);
        TestRoot root;
        const std::string target = root.driveC() + "/target.txt";
        for (int round = 0; round < kRounds; ++round) {
            std::vector<std::string> sources;
            for (int i = 0; i < kMovers; ++i)
                sources.push_back(root.writeFile("drive_c/source" + std::to_string(i) + ".txt", std::to_string(i)));
            // Each thread counts itself in and then spins until all 8 have started, so the moves
            // begin as close together as possible.
            std::atomic<int> ready{0};
            // Each thread writes only its own slot; the joins below make the results visible to
            // this thread.
            std::vector<int> results(kMovers, -1);
            std::vector<std::thread> threads;
            for (int i = 0; i < kMovers; ++i) {
                threads.emplace_back([&, i] {
                    ready.fetch_add(1);
                    while (ready.load() < kMovers) std::this_thread::yield();
                    results[i] = mover.move(sources[i], target);
                });
            }
            for (std::thread& t : threads) t.join();
            // Looks for the single zero result and reports both indices when a second one appears.
            int winner = -1;
            for (int i = 0; i < kMovers; ++i) {
                if (results[i] == 0) {
                    EXPECT_EQ(winner, -1) << "round " << round << ": movers " << winner << " and " << i << " both won";
                    winner = i;
                } else {
                    EXPECT_EQ(results[i], EEXIST) << "round " << round << ", mover " << i;
                    // A loser's source keeps its own content, its index as text.
                    EXPECT_EQ(testsupport::readFile(sources[i]), std::to_string(i));
                }
            }
            ASSERT_NE(winner, -1) << "round " << round;
            // The target holds the winner's index as text, for example "3" when mover 3 won.
            EXPECT_EQ(testsupport::readFile(target), std::to_string(winner));
            // Stops at the first failing round instead of repeating the same failures for the
            // remaining rounds.
            if (HasFailure()) return;
            // The losers' sources remain and the winner's is already gone, so that unlink simply
            // fails. The target must be removed before the next round races for it again.
            for (const std::string& source : sources) ::unlink(source.c_str());
            ASSERT_EQ(::unlink(target.c_str()), 0);
        }
    }
}
