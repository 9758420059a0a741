/*
 * Tests the emulated Windows path functions against a throwaway drive tree. Each test creates its
 * own TestRoot, which supplies the drive C folder and the settings the calls read. Most checks are
 * table-driven: an input path and its expected output. The tests also check the returned lengths,
 * the buffer-size results and the last-error codes. Settings written through
 * platform::writeSetting change later calls within the same test, so each test writes its settings
 * before the calls that depend on them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/testsupport/TestRoot.h"
#include "windows.h"
#include "host/machine.h"
#include "host/text.h"

using testsupport::TestRoot;

// Dot segments fold against the preceding name, but ".." never climbs above a drive root or a UNC
// server\share. An empty input becomes a single backslash, and a trailing backslash is kept.
TEST(Paths, CanonicalizeFoldsDotsAndKeepsTheRoot) {
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"A:\\name_1\\.\\name_2\\..\\name_3", L"A:\\name_1\\name_3"},
        {L"A:\\name_1\\..\\name_2\\.\\name_3", L"A:\\name_2\\name_3"},
        {L"A:\\name_1\\name_2\\.\\name_3\\..\\name_4", L"A:\\name_1\\name_2\\name_4"},
        {L"A:\\name_1\\.\\name_2\\.\\name_3\\..\\name_4\\..", L"A:\\name_1\\name_2"},
        {L"C:\\..", L"C:\\"},
        {L"C:\\a\\b\\", L"C:\\a\\b\\"},
        {L"\\\\server\\share\\..\\x", L"\\\\server\\share\\x"},
        {L"C:\\Program Files\\Tavrin\\..\\Tavrin\\agent.exe", L"C:\\Program Files\\Tavrin\\agent.exe"},
        {L"", L"\\"},
    };
    for (auto& c : cases) {
        wchar_t buf[MAX_PATH];
        ASSERT_TRUE(PathCanonicalizeW(buf, c.in)) << platform::wideToUtf8(c.in);
        EXPECT_EQ(std::wstring(buf), c.out) << platform::wideToUtf8(c.in);
    }
    // "C:\" plus 300 characters is 303 characters, which exceeds MAX_PATH (260), so
    // canonicalization must fail rather than truncate.
    wchar_t buf[MAX_PATH];
    EXPECT_FALSE(PathCanonicalizeW(buf, (L"C:\\" + std::wstring(300, L'a')).c_str()));
}

TEST(Paths, FullPathNamesAgainstTheCurrentFolder) {
    TestRoot root;
    std::filesystem::create_directories(root.driveC() + "/work");
    char previous[4096];
    ASSERT_TRUE(::getcwd(previous, sizeof previous));
    // The host working folder maps to C:\work, so relative inputs resolve against it; the original
    // folder is restored at the end of the test.
    ASSERT_EQ(::chdir((root.driveC() + "/work").c_str()), 0);
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"file.txt", L"C:\\work\\file.txt"},
        {L"..\\up.txt", L"C:\\up.txt"},
        {L"\\rooted\\x", L"C:\\rooted\\x"},
        {L"C:rel", L"C:\\work\\rel"},
        {L"D:rel", L"D:\\rel"},
        {L"C:/a/./b/../c", L"C:\\a\\c"},
        {L"C:\\trailing dots...", L"C:\\trailing dots"},
        {L"\\\\srv\\share\\a\\..\\b", L"\\\\srv\\share\\b"},
        {L"\\\\?\\C:\\as\\is\\..", L"\\\\?\\C:\\as\\is\\.."},
    };
    for (auto& c : cases) {
        wchar_t buf[MAX_PATH];
        // part receives a pointer into buf at the final name component.
        wchar_t* part = nullptr;
        DWORD n = GetFullPathNameW(c.in, MAX_PATH, buf, &part);
        EXPECT_EQ(std::wstring(buf), c.out) << platform::wideToUtf8(c.in);
        EXPECT_EQ(n, std::wcslen(c.out));
    }
    wchar_t buf[MAX_PATH];
    wchar_t* part = nullptr;
    GetFullPathNameW(L"file.txt", MAX_PATH, buf, &part);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(std::wstring(part), L"file.txt");
    // "C:\work\file.txt" is 16 characters, so a 5-character buffer makes the call return 17, the
    // size including the NUL, instead of copying.
    EXPECT_EQ(GetFullPathNameW(L"file.txt", 5, buf, nullptr), 17u); // the size needed, with the NUL
    // An empty input yields 0, not the current folder.
    EXPECT_EQ(GetFullPathNameW(L"", MAX_PATH, buf, nullptr), 0u);
    ASSERT_EQ(::chdir(previous), 0);
}

TEST(Paths, LongPathNamesNeedAnExistingFile) {
    TestRoot root;
    root.writeFile("drive_c/Program Files/App/app.exe", "x");
    wchar_t buf[MAX_PATH];
    // The length without the NUL is returned on success: "C:\Program Files\App\app.exe" is 28
    // characters. A 4-character buffer instead returns 29, the needed size with the NUL.
    EXPECT_EQ(GetLongPathNameW(L"C:\\Program Files\\App\\app.exe", buf, MAX_PATH), 28u);
    EXPECT_EQ(std::wstring(buf), L"C:\\Program Files\\App\\app.exe");
    EXPECT_EQ(GetLongPathNameW(L"C:\\Program Files\\App\\app.exe", buf, 4), 29u);
    // A missing file in an existing folder gives ERROR_FILE_NOT_FOUND, while a missing folder
    // gives ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(GetLongPathNameW(L"C:\\Program Files\\App\\none.exe", buf, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetLongPathNameW(L"C:\\None\\none.exe", buf, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(Paths, FindOnPathUsesTheMachinesWindowsPath) {
    TestRoot root;
    root.writeFile("drive_c/Windows/system32/cmd.exe", "x");
    root.writeFile("drive_c/Tools/tool.exe", "x");
    root.writeFile("drive_c/Extra/extra.exe", "x");
    // The PATH value mixes a plain entry, a quoted entry, an empty entry and an entry pointing to
    // a missing folder, so the search must handle all four kinds.
    platform::writeSetting("environment", "PATH", "C:\\Windows\\system32;\"C:\\Tools\";;%SystemDrive%\\Nowhere");
    struct Case {
        const wchar_t* name;
        const wchar_t* found; // null: not found
    } cases[] = {
        {L"cmd.exe", L"C:\\Windows\\system32\\cmd.exe"},
        {L"TOOL.EXE", L"C:\\Tools\\TOOL.EXE"},
        {L"tool", nullptr},     // no extension is tried
        {L"ls", nullptr},       // the Linux PATH is never searched
        {L"extra.exe", nullptr}, // only with the extra folder
    };
    for (auto& c : cases) {
        wchar_t buf[MAX_PATH] = {};
        std::wcscpy(buf, c.name);
        // On success buf is rewritten to the folder joined with the name as the caller spelled it;
        // TOOL.EXE keeps its case.
        BOOL ok = PathFindOnPathW(buf, nullptr);
        EXPECT_EQ(ok != FALSE, c.found != nullptr) << platform::wideToUtf8(c.name);
        if (c.found) {
            EXPECT_EQ(std::wstring(buf), c.found);
        }
    }
    wchar_t buf[MAX_PATH] = L"extra.exe";
    // The extra-folder list ends with a null entry.
    const wchar_t* dirs[] = {L"C:\\Extra", nullptr};
    EXPECT_TRUE(PathFindOnPathW(buf, dirs));
    EXPECT_EQ(std::wstring(buf), L"C:\\Extra\\extra.exe");
}

TEST(Paths, NetworkPathsAndExistence) {
    TestRoot root;
    struct Case {
        const wchar_t* path;
        bool network;
    } cases[] = {
        {L"\\\\server\\share\\f.exe", true}, {L"//server/share", true}, {L"\\\\?\\UNC\\server\\share", true},
        {L"\\\\?\\C:\\x", false},            {L"C:\\x", false},         {L"\\Device\\Mup\\x", false},
        {L"relative", false},
    };
    for (auto& c : cases) EXPECT_EQ(PathIsNetworkPathW(c.path) != FALSE, c.network) << platform::wideToUtf8(c.path);
    root.writeFile("drive_c/here.txt", "x");
    EXPECT_TRUE(PathFileExistsW(L"C:\\here.txt"));
    EXPECT_TRUE(PathFileExistsW(L"C:\\"));
    EXPECT_FALSE(PathFileExistsW(L"C:\\there.txt"));
}

TEST(Paths, DosDevicesAndDrives) {
    TestRoot root;
    wchar_t buf[MAX_PATH];
    // Drive letters match regardless of case. The result is a NUL-separated list ending in a
    // second NUL: 23 characters plus 2 NULs gives 25.
    DWORD n = QueryDosDeviceW(L"c:", buf, MAX_PATH);
    ASSERT_EQ(n, 25u); // \Device\HarddiskVolume1, its NUL and the list's NUL
    EXPECT_EQ(std::wstring(buf, n), std::wstring(L"\\Device\\HarddiskVolume1\0\0", 25));
    EXPECT_EQ(QueryDosDeviceW(L"Z:", buf, MAX_PATH), 25u);
    EXPECT_EQ(std::wstring(buf), L"\\Device\\HarddiskVolume2");
    EXPECT_EQ(QueryDosDeviceW(L"Q:", buf, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A 10-character buffer cannot hold 25 characters, so the call fails with
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(QueryDosDeviceW(L"C:", buf, 10), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // A null name lists every drive letter in the same double-NUL format.
    n = QueryDosDeviceW(nullptr, buf, MAX_PATH);
    EXPECT_EQ(std::wstring(buf, n), std::wstring(L"C:\0Z:\0\0", 7));
    // Bit n stands for the drive letter 'A'+n: bit 2 is C and bit 25 is Z. Adding the D settings
    // sets bit 3.
    EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 25));

    platform::writeSetting("drives", "D", root.path() + "/drive_d");
    platform::writeSetting("devices", "D", "\\Device\\CdRom0");
    EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 25));
    ASSERT_GT(QueryDosDeviceW(L"D:", buf, MAX_PATH), 0u);
    EXPECT_EQ(std::wstring(buf), L"\\Device\\CdRom0");
}

TEST(Paths, SpecialFoldersComeFromTheEnvironment) {
    TestRoot root;
    wchar_t buf[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, buf), S_OK);
    EXPECT_EQ(std::wstring(buf), L"C:\\Program Files");
    platform::writeSetting("environment", "ProgramData", "C:\\Data");
    // CSIDL_FLAG_CREATE makes the call create the folder, so C:\Data appears as a host directory
    // under drive C.
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, buf), S_OK);
    EXPECT_EQ(std::wstring(buf), L"C:\\Data");
    EXPECT_TRUE(std::filesystem::is_directory(root.driveC() + "/Data"));
    // An unknown folder id returns E_INVALIDARG.
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7777, nullptr, SHGFP_TYPE_CURRENT, buf), E_INVALIDARG);
}
