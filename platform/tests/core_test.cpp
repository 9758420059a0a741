/*
 * Tests of the Windows layer for user mode, each checking one area through its public calls: type
 * names, the per-thread last error, errno and message tables, HRESULT macros, text conversion, INI
 * reading, UUIDs, cpuid, ETW, drive path mapping, environment expansion, the case rule for names,
 * machine settings and the OS profile. Tests that touch files, the registry or settings first make
 * a TestRoot and work under it; drive C lives at its driveC(). Values stored with writeSetting are
 * read back by the calls tested next in the same test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <cwchar>
#include <set>
#include <type_traits>

#include "platform/testsupport/TestRoot.h"
#include "windows.h"
#include "host/machine.h"
#include "host/text.h"
#include "host/errors.h"
#include "host/ini.h"

using testsupport::TestRoot;

// The type names that Windows code writes exist, with the meaning they have in user mode here.
static_assert(std::is_same_v<WCHAR, wchar_t> && std::is_same_v<LPWSTR, wchar_t*> &&
              std::is_same_v<LPCWSTR, const wchar_t*> && std::is_same_v<PWSTR, wchar_t*> &&
              std::is_same_v<PCWSTR, const wchar_t*> && std::is_same_v<LPTSTR, wchar_t*> &&
              std::is_same_v<LPCTSTR, const wchar_t*>);
static_assert(std::is_same_v<LPSTR, char*> && std::is_same_v<LPCSTR, const char*> && std::is_same_v<PSTR, char*> &&
              std::is_same_v<PCSTR, const char*> && std::is_same_v<PBYTE, uint8_t*> && std::is_same_v<LPBYTE, uint8_t*>);
static_assert(std::is_same_v<PDWORD, uint32_t*> && std::is_same_v<PWORD, uint16_t*> && std::is_same_v<PBOOL, int32_t*> &&
              std::is_same_v<LPLONG, int32_t*> && std::is_same_v<PULONGLONG, uint64_t*> && std::is_same_v<LPHANDLE, void**>);

// The byte count adds one character for the terminating NUL, so the 14 characters of
// L"C:\\ProgramData" give 15 * sizeof(WCHAR).
TEST(BaseTypes, WindowsStyleCodeCompilesAndCountsWideCharacters) {
    LPCWSTR text = L"C:\\ProgramData";
    WCHAR copy[MAX_PATH] = {};
    LPWSTR out = copy;
    std::wcscpy(out, text);
    const DWORD bytes = static_cast<DWORD>((std::wcslen(copy) + 1) * sizeof(WCHAR));
    EXPECT_EQ(bytes, 15u * sizeof(wchar_t)); // 14 characters and the NUL
    PBYTE raw = reinterpret_cast<PBYTE>(copy);
    EXPECT_EQ(raw[0], 'C');
}

// A value set on this thread stays hidden from a new thread, which reads 0, and the other thread's
// read does not disturb this thread's value.
TEST(LastError, IsPerThread) {
    SetLastError(5);
    DWORD other = 0;
    std::thread([&] { other = GetLastError(); }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), 5u);
}

// One errno can map to different codes depending on the use passed in. EEXIST is 183 in general
// but 80 for CreateFile. ENOTDIR is 3 in general but 1015 for the registry store, where a key path
// that is not a folder means a corrupt store.
TEST(ErrnoTable, MapsTheCodesCallsNeed) {
    struct Case {
        int err;
        platform::ErrnoUse use;
        DWORD want;
    } cases[] = {
        {ENOENT, platform::ErrnoUse::General, 2},      {EACCES, platform::ErrnoUse::General, 5},
        {EPERM, platform::ErrnoUse::General, 5},       {EEXIST, platform::ErrnoUse::General, 183},
        {EEXIST, platform::ErrnoUse::CreateFile, 80},  {ENOTEMPTY, platform::ErrnoUse::General, 145},
        {EBUSY, platform::ErrnoUse::General, 32},      {ETXTBSY, platform::ErrnoUse::General, 32},
        {ENAMETOOLONG, platform::ErrnoUse::General, 206}, {EBADF, platform::ErrnoUse::General, 6},
        // The registry store: a path that is no key folder is a corrupt store; the rest as everywhere.
        {ENOTDIR, platform::ErrnoUse::Registry, 1015}, {ELOOP, platform::ErrnoUse::Registry, 1015},
        {ENOTDIR, platform::ErrnoUse::General, 3},     {EACCES, platform::ErrnoUse::Registry, 5},
        {ENOSPC, platform::ErrnoUse::Registry, 112},
    };
    for (auto& c : cases) EXPECT_EQ(platform::win32FromErrno(c.err, c.use), c.want) << c.err;
}

// ENOENT is told apart by whether the parent folder exists. A missing file in the existing root
// gives 2; a file under the missing folder nodir gives 3.
TEST(ErrnoTable, MissingParentFolderIsPathNotFound) {
    TestRoot root;
    EXPECT_EQ(platform::win32FromErrnoForPath(ENOENT, root.path() + "/nofile"), 2u);
    EXPECT_EQ(platform::win32FromErrnoForPath(ENOENT, root.path() + "/nodir/nofile"), 3u);
}

// systemMessage takes a plain Win32 code or an HRESULT wrapping one, so 0x80070005 yields the text
// of 5. A code it has no text for gives "unknown error", while wmiMessage gives an empty string.
TEST(MessageTable, TextsAndUnknown) {
    EXPECT_EQ(platform::systemMessage(5), "Access is denied.");
    EXPECT_EQ(platform::systemMessage(2), "The system cannot find the file specified.");
    EXPECT_EQ(platform::systemMessage(0x80070005u), "Access is denied.");
    EXPECT_EQ(platform::systemMessage(1063), "The service process could not connect to the service controller.");
    EXPECT_EQ(platform::systemMessage(735), "The wait ended on a mutex abandoned by its owner.");
    EXPECT_EQ(platform::systemMessage(0xDEADu), "unknown error");
    EXPECT_EQ(platform::wmiMessage(static_cast<HRESULT>(0x8004100Eu)), "Invalid namespace.");
    EXPECT_EQ(platform::wmiMessage(static_cast<HRESULT>(0x80041FFFu)), "");
}

// With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores a new pointer through its buffer argument,
// hence &buf cast to char*. The text ends in "\r\n", and the buffer is released with LocalFree.
TEST(MessageTable, FormatMessageFromSystemAndModule) {
    char* buf = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, 3, 0, reinterpret_cast<char*>(&buf), 0, nullptr);
    ASSERT_GT(n, 0u);
    EXPECT_STREQ(buf, "The system cannot find the path specified.\r\n");
    LocalFree(buf);

    // The module is loaded by a path relative to the system folders, and its own message table
    // answers the code passed in.
    HMODULE wmi = LoadLibraryExW(L"wbem\\wmiutils.dll", nullptr, 0);
    ASSERT_NE(wmi, nullptr);
    n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, wmi,
                       0x80041010u, 0x400, reinterpret_cast<char*>(&buf), 0, nullptr);
    ASSERT_GT(n, 0u);
    EXPECT_STREQ(buf, "Invalid class.\r\n");
    LocalFree(buf);
    // Code 5 is not in this module's table, so the lookup fails and returns 0.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER, wmi, 5, 0,
                             reinterpret_cast<char*>(&buf), 0, nullptr),
              0u);
    FreeLibrary(wmi);
    // ALLOCATE_BUFFER with a null buffer pointer has nowhere to store the result, so it fails with
    // ERROR_INVALID_PARAMETER.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 5, 0, nullptr, 0,
                             nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A library that cannot be found sets ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(LoadLibraryExW(L"nothere.dll", nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

// HRESULT_FROM_WIN32(2) puts the failure bit and facility 7 over the code to give 0x80070002, and
// HRESULT_FACILITY and HRESULT_CODE take it apart again. Zero stays zero (success). S_FALSE also
// counts as success.
TEST(HResult, Helpers) {
    EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(2)), 0x80070002u);
    EXPECT_EQ(HRESULT_FROM_WIN32(0), 0);
    EXPECT_EQ(HRESULT_FACILITY(0x80070002), 7u);
    EXPECT_EQ(HRESULT_CODE(0x80070002), 2u);
    EXPECT_TRUE(FAILED(static_cast<HRESULT>(0x80070002u)));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

// The samples include an embedded NUL, whose length of 3 is passed explicitly so the string is not
// cut, and a code point above U+FFFF. That code point takes two UTF-16 units, which is 4 bytes in
// UTF-16LE, so utf16Length of it plus 'a' is 3.
TEST(Text, Utf8RoundTrips) {
    const std::wstring samples[] = {L"", L"abc", std::wstring(L"a\0b", 3), L"\u00e9\u4e2d", L"\U0001F600x"};
    for (auto& s : samples) {
        EXPECT_EQ(platform::utf8ToWide(platform::wideToUtf8(s)), s);
        EXPECT_EQ(platform::utf16leToWide(platform::wideToUtf16le(s).data(), platform::wideToUtf16le(s).size()), s);
    }
    EXPECT_EQ(platform::wideToUtf16le(L"\U0001F600").size(), 4u);
    EXPECT_EQ(platform::utf16Length(L"\U0001F600a"), 3u);
    EXPECT_EQ(platform::wideToUtf8(L"\U0001F600"), "\xF0\x9F\x98\x80");
}

// Each malformed sequence becomes U+FFFD: a stray 0xFF byte, a lead byte with nothing after it,
// and an overlong three-byte form, which yields one replacement per byte.
TEST(Text, MalformedUtf8BecomesReplacement) {
    EXPECT_EQ(platform::utf8ToWide("a\xFF" "b"), L"a\uFFFDb");
    EXPECT_EQ(platform::utf8ToWide("\xC3"), L"\uFFFD");
    EXPECT_EQ(platform::utf8ToWide("\xE0\x80\x80"), L"\uFFFD\uFFFD\uFFFD");
    // A wide string holding a surrogate pair as two units encodes as one code point.
    std::wstring pair{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
    EXPECT_EQ(platform::wideToUtf8(pair), "\xF0\x9F\x98\x80");
    // A lone high surrogate cannot be encoded, so it becomes U+FFFD, three bytes in UTF-8.
    std::wstring lone{static_cast<wchar_t>(0xD800)};
    EXPECT_EQ(platform::wideToUtf8(lone), "\xEF\xBF\xBD");
}

// A source length of -1 counts the terminating NUL, so "héllo" needs 5 characters + 1 = 6.
TEST(Text, CodePageFunctionsSizeThenConvert) {
    const char* s = "h\xC3\xA9llo";
    int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    EXPECT_EQ(n, 6);
    std::wstring w(n, L'\0');
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n), 6);
    EXPECT_EQ(std::wstring(w.c_str()), L"h\u00e9llo");
    // A 2-character buffer is too small: the call returns 0 and sets ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // MB_ERR_INVALID_CHARS turns an invalid byte into an error instead of a replacement character.
    // Empty input of length 0 returns 0.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xFF", 1, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u00e9", 1, nullptr, 0, nullptr, nullptr), 2);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "", 0, nullptr, 0), 0);
}

TEST(Text, TrimBlanks) {
    EXPECT_EQ(platform::trimBlanks(" \t a b \r\n"), "a b");
    EXPECT_EQ(platform::trimBlanks(" \t\r\n"), "");
    EXPECT_EQ(platform::trimBlanks(""), "");
    EXPECT_EQ(platform::trimBlanks("x"), "x");
}

// The callback runs once per line, in file order. Blank lines and lines starting with ';' or '#'
// are dropped. Section names, keys and values are trimmed, and an entry splits at its first '='
// only. A line with neither form comes back as Other, and "[]" is a section with an empty name.
TEST(IniFile, SectionsEntriesAndOtherLinesInOrder) {
    TestRoot root;
    root.writeFile("sample.ini", "; comment\n  [ First ]  \n key = one = two \n\n# also a comment\n@none\n[]\nk=\n");
    std::vector<std::string> seen;
    ASSERT_TRUE(platform::readIniFile(root.path() + "/sample.ini", [&](const platform::IniLine& line) {
        switch (line.kind) {
        case platform::IniLine::Kind::Section: seen.push_back("section:" + line.section); break;
        case platform::IniLine::Kind::Entry: seen.push_back("entry:" + line.key + "|" + line.value); break;
        case platform::IniLine::Kind::Other: seen.push_back("other:" + line.text); break;
        }
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"section:First", "entry:key|one = two", "other:@none", "section:",
                                              "entry:k|"}));
    // A missing file returns false without ever calling the callback.
    EXPECT_FALSE(platform::readIniFile(root.path() + "/missing.ini", [](const platform::IniLine&) { FAIL(); }));
}

// Each UUID must carry version 4 in the top nibble of Data3 and the variant bits 10 in the top of
// Data4[0]. All 100 are compared as raw bytes and must be distinct.
TEST(Uuid, VersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        UUID u{};
        ASSERT_EQ(UuidCreate(&u), RPC_S_OK);
        EXPECT_EQ(u.Data3 >> 12, 4);
        EXPECT_EQ(u.Data4[0] & 0xC0, 0x80);
        seen.insert(std::string(reinterpret_cast<char*>(&u), sizeof u));
    }
    EXPECT_EQ(seen.size(), 100u);
}

// The random bytes come from a pool per thread: a child forked with part of it left must not hand
// out the identifiers its parent hands out next.
TEST(Uuid, AForkedChildMakesOthersThanItsParent) {
    UUID before{};
    ASSERT_EQ(UuidCreate(&before), RPC_S_OK); // the pool is filled and partly left
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child sends its UUID through the pipe and leaves with _exit, so the test framework's
    // teardown does not run a second time in it. Exit code 1 means creating or writing the UUID
    // failed.
    if (child == 0) {
        UUID mine{};
        const bool made = UuidCreate(&mine) == RPC_S_OK;
        const bool written = made && ::write(pipeFds[1], &mine, sizeof mine) == static_cast<ssize_t>(sizeof mine);
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeFds[1]);
    UUID parents{}, childs{};
    ASSERT_EQ(UuidCreate(&parents), RPC_S_OK);
    ASSERT_EQ(::read(pipeFds[0], &childs, sizeof childs), static_cast<ssize_t>(sizeof childs));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child's UUID must differ both from the one the parent makes next and from the one made
    // before the fork.
    EXPECT_NE(std::memcmp(&parents, &childs, sizeof parents), 0);
    EXPECT_NE(std::memcmp(&before, &childs, sizeof before), 0);
}

// Leaf 0 returns the highest standard leaf in regs[0], which is positive on any processor that
// offers leaf 1.
TEST(Cpuid, LeafZeroNamesAVendor) {
    int regs[4] = {};
    __cpuid(regs, 0);
    EXPECT_GT(regs[0], 0);
}

TEST(Etw, ControlTraceFindsNoSession) {
    // The block leaves room after the structure for the logger name, which LoggerNameOffset points
    // at. A flush of a session that does not exist must return 4201.
    std::vector<unsigned char> block(sizeof(EVENT_TRACE_PROPERTIES) + 64, 0);
    auto* p = reinterpret_cast<EVENT_TRACE_PROPERTIES*>(block.data());
    p->Wnode.BufferSize = static_cast<ULONG>(block.size());
    p->Wnode.Flags = WNODE_FLAG_TRACED_GUID;
    p->LoggerNameOffset = sizeof(EVENT_TRACE_PROPERTIES);
    EXPECT_EQ(ControlTraceW(0, L"TavrinLogger", p, EVENT_TRACE_CONTROL_FLUSH), static_cast<ULONG>(4201));
}

TEST(MachinePaths, DrivesMapBothWays) {
    TestRoot root;
    std::filesystem::create_directories(root.driveC() + "/ProgramData/Tavrin");
    struct Case {
        const wchar_t* win;
        std::string want;
    } cases[] = {
        {L"C:\\ProgramData\\Tavrin", root.driveC() + "/ProgramData/Tavrin"},
        {L"c:/programdata/TAVRIN/new.txt", root.driveC() + "/ProgramData/Tavrin/new.txt"},
        {L"\\\\?\\C:\\ProgramData\\Tavrin", root.driveC() + "/ProgramData/Tavrin"},
        {L"\\??\\C:\\ProgramData\\.\\x\\..\\Tavrin", root.driveC() + "/ProgramData/Tavrin"},
        {L"\\Device\\HarddiskVolume1\\ProgramData", root.driveC() + "/ProgramData"},
        {L"\\Device\\HarddiskVolume2\\usr\\bin", "/usr/bin"},
        {L"Z:\\usr\\bin\\", "/usr/bin"},
        {L"C:\\", root.driveC()},
        {L"C:\\Folder\\name. ", root.driveC() + "/Folder/name"},
    };
    for (auto& c : cases) {
        auto got = platform::toLinuxPath(c.win);
        ASSERT_TRUE(got.has_value()) << platform::wideToUtf8(c.win);
        EXPECT_EQ(*got, c.want) << platform::wideToUtf8(c.win);
    }
    // The reverse mapping gives paths under driveC() as C: and all other Linux paths under Z:. The
    // device form uses the matching volume.
    EXPECT_EQ(platform::toWindowsPath(root.driveC() + "/ProgramData/Tavrin"), L"C:\\ProgramData\\Tavrin");
    EXPECT_EQ(platform::toWindowsPath("/usr/bin/ls"), L"Z:\\usr\\bin\\ls");
    EXPECT_EQ(platform::toWindowsPath(root.driveC()), L"C:\\");
    EXPECT_EQ(platform::toDevicePath("/usr/bin/ls"), L"\\Device\\HarddiskVolume2\\usr\\bin\\ls");
    EXPECT_EQ(platform::toDevicePath(root.driveC() + "/x.exe"), L"\\Device\\HarddiskVolume1\\x.exe");
    // On failure toLinuxPath returns no value and stores a code in err: 3 for an unmapped drive
    // letter, ERROR_BAD_NETPATH for a UNC path, and ERROR_INVALID_NAME for an empty path.
    DWORD err = 0;
    EXPECT_FALSE(platform::toLinuxPath(L"Q:\\x", &err));
    EXPECT_EQ(err, 3u);
    EXPECT_FALSE(platform::toLinuxPath(L"\\\\server\\share\\x", &err));
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_BAD_NETPATH));
    EXPECT_FALSE(platform::toLinuxPath(L"", &err));
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_INVALID_NAME)); // as the header says
    // The file functions answer an empty path as Windows does.
    EXPECT_EQ(GetFileAttributesW(L""), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// Drive D is added by two settings, its folder under "drives" and its device name under "devices".
// driveForLetter accepts a lower-case letter, and both path directions then use the new drive.
TEST(MachinePaths, DriveTableFromSettings) {
    TestRoot root;
    std::filesystem::create_directories(root.path() + "/data");
    ASSERT_TRUE(platform::writeSetting("drives", "D", root.path() + "/data"));
    ASSERT_TRUE(platform::writeSetting("devices", "D", "\\Device\\HarddiskVolume7"));
    auto d = platform::driveForLetter(L'd');
    ASSERT_TRUE(d);
    EXPECT_EQ(d->devicePath, L"\\Device\\HarddiskVolume7");
    EXPECT_EQ(*platform::toLinuxPath(L"D:\\f"), root.path() + "/data/f");
    EXPECT_EQ(platform::toWindowsPath(root.path() + "/data/f"), L"D:\\f");
}

// Variable names match without regard to case, and an unknown %NAME% stays as written. In
// "%NoSuch%odd%", the closing '%' of the unknown name opens the next reference, so "%odd%" expands
// to "v" and the result is "%NoSuchv". SystemRoot expands to C:\Windows with no setting written.
TEST(Environment, ExpansionIsCaseInsensitiveAndKeepsUnknown) {
    TestRoot root;
    platform::writeSetting("environment", "ProgramData", "C:\\ProgramData");
    platform::writeSetting("environment", "Odd", "v");
    struct Case {
        const wchar_t* in;
        const wchar_t* want;
    } cases[] = {
        {L"%ProgramData%\\Tavrin", L"C:\\ProgramData\\Tavrin"},
        {L"%PROGRAMDATA%\\x", L"C:\\ProgramData\\x"},
        {L"%NoSuchVar%\\x", L"%NoSuchVar%\\x"},
        {L"%NoSuch%odd%", L"%NoSuchv"},
        {L"100%", L"100%"},
        {L"%%", L"%%"},
        {L"%SystemRoot%", L"C:\\Windows"},
    };
    for (auto& c : cases) EXPECT_EQ(platform::expandWindowsEnvironment(c.in), c.want) << platform::wideToUtf8(c.in);
    wchar_t buf[8];
    // If the buffer is too small (8), the call returns the size needed, counting the NUL: 14
    // characters + 1 = 15. A buffer of that size then gets the text and the same count.
    DWORD need = ExpandEnvironmentStringsW(L"%ProgramData%", buf, 8);
    EXPECT_EQ(need, 15u);
    std::wstring big(need, L'\0');
    EXPECT_EQ(ExpandEnvironmentStringsW(L"%ProgramData%", big.data(), need), 15u);
    EXPECT_EQ(std::wstring(big.c_str()), L"C:\\ProgramData");
    // A process variable is found by expansion under any case of its name, and setting it to null
    // under another case deletes it. A later read then fails with ERROR_ENVVAR_NOT_FOUND.
    ASSERT_TRUE(SetEnvironmentVariableW(L"MyVar", L"1"));
    EXPECT_EQ(platform::expandWindowsEnvironment(L"%myvar%"), L"1");
    ASSERT_TRUE(SetEnvironmentVariableW(L"MYVAR", nullptr));
    EXPECT_EQ(GetEnvironmentVariableW(L"MyVar", buf, 8), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
}

// One rule for names without regard to case, in every area and whatever the locale: each character
// upper-cased by the Unicode simple mapping.
TEST(Names, OneCaseRuleForRegistryPathsAndEnvironment) {
    TestRoot root;
    struct Case {
        std::wstring stored, asked;
        bool same;
    } cases[] = {
        {L"Été", L"éTÉ", true},
        {L"Привет", L"ПРИВЕТ", true},
        {L"σς", L"ΣΣ", true},
        {L"Straße", L"STRASSE", false}, // no one-to-one upper case for ß
        {L"Ab", L"Ac", false},
    };
    // The numeric tag gives each case its own key, folder and variable names, so no case finds
    // what an earlier one made.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::wideToUtf8(c.stored) + " / " + platform::wideToUtf8(c.asked));
        EXPECT_EQ(platform::iequals(c.stored, c.asked), c.same);
        const std::wstring tag = std::to_wstring(++n);
        // Registry keys.
        HKEY made = nullptr, opened = nullptr;
        // The key is created under the stored spelling and opened under the asked one. The open
        // succeeds only when the two upper-case alike.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\" + c.stored + tag).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &made, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(made);
        LSTATUS open = RegOpenKeyExW(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\" + c.asked + tag).c_str(), 0, KEY_READ, &opened);
        EXPECT_EQ(open, c.same ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
        if (opened) RegCloseKey(opened);
        // Existing folders found by Windows paths.
        const std::string folder = root.driveC() + "/" + platform::wideToUtf8(c.stored) + platform::wideToUtf8(tag);
        std::filesystem::create_directories(folder);
        auto linux = platform::toLinuxPath(L"C:\\" + c.asked + tag + L"\\file");
        ASSERT_TRUE(linux);
        EXPECT_EQ(*linux == folder + "/file", c.same) << *linux;
        // Environment variables, from the machine's settings and from this process.
        platform::writeSetting("environment", platform::wideToUtf8(c.stored + tag), "machine");
        EXPECT_EQ(platform::environmentVariable(c.asked + tag), c.same ? std::optional<std::wstring>(L"machine") : std::nullopt);
        // The "p"/"P" prefix keeps these process variables apart from the machine setting written
        // just above under the same name.
        ASSERT_TRUE(SetEnvironmentVariableW((L"p" + c.stored + tag).c_str(), L"process"));
        EXPECT_EQ(platform::environmentVariable(L"P" + c.asked + tag),
                  c.same ? std::optional<std::wstring>(L"process") : std::nullopt);
    }
}

// machine.ini is rewritten whole for every setting: processes that write at the same time each
// keep every value they wrote.
TEST(MachineSettings, ConcurrentWritersInSeveralProcessesLoseNothing) {
    TestRoot root;
    // Four settings_writer processes each write 40 values under their own prefix at the same time.
    // After all have exited, every key p<p>_<i> must read back as i after reloadMachineSettings.
    constexpr int kProcesses = 4, kValues = 40;
    std::vector<pid_t> writers;
    for (int p = 0; p < kProcesses; ++p) {
        const std::string prefix = "p" + std::to_string(p) + "_";
        std::vector<std::string> argv = {testsupport::binPath("settings_writer"), prefix, std::to_string(kValues)};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // If execv fails, the child exits with 127, which the status check below reports as a
        // failure.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        writers.push_back(pid);
    }
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    platform::reloadMachineSettings();
    int missing = 0;
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kValues; ++i)
            if (platform::setting("written", "p" + std::to_string(p) + "_" + std::to_string(i)) != std::to_string(i))
                ++missing;
    EXPECT_EQ(missing, 0);
    // The lock is the root owner's alone.
    struct stat lock {};
    ASSERT_EQ(::stat((root.path() + "/.machine.ini.lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_mode & 0777, 0600u);
}

// Version numbers and the service pack text come from the "os" section. The computer name is
// non-empty even though no setting was written for it.
TEST(OsProfile, ComesFromSettings) {
    TestRoot root;
    platform::writeSetting("os", "MajorVersion", "5");
    platform::writeSetting("os", "MinorVersion", "1");
    platform::writeSetting("os", "CSDVersion", "Service Pack 3");
    platform::writeSetting("os", "ServicePackMajor", "3");
    auto p = platform::osProfile();
    EXPECT_EQ(p.majorVersion, 5u);
    EXPECT_EQ(p.minorVersion, 1u);
    EXPECT_EQ(p.csdVersion, L"Service Pack 3");
    EXPECT_EQ(p.servicePackMajor, 3);
    EXPECT_FALSE(p.computerName.empty());
}
