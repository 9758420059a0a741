/*
 * Tests tavrin::RegKey against the registry store held by a TestRoot. Values are written with raw
 * RegSetValueExW calls of chosen type and size, then read back through RegKey to check how
 * strings, multi-strings, binary text and short or long DWORD data are turned into results.
 * Missing values, a missing key, tryOpen, subkey enumeration order, the access kept from a key's
 * first open and the unopened state of a copy are checked as well. thrownCode turns a thrown Win32
 * error into its code, giving 0 when nothing was thrown.
 */
#include <gtest/gtest.h>

#include <string>

#include "port/registry/RegKey.h"
#include "platform/testsupport/TestRoot.h"
#include "port/errors/Win32Error.h"
#include "port/testsupport/ThrownCode.h"
#include "port/testsupport/LogCapture.h"
#include "host/text.h"

using testsupport::thrownCode;
using testsupport::TestRoot;

namespace {

const wchar_t* kConfig = L"SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor\\Config";

// Creates or opens the key under HKLM with full access; the caller closes the returned handle.
HKEY makeKey(const std::wstring& path) {
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    return h;
}

// Returns void because gtest's fatal ASSERT_* macros can only be used in functions that return
// void.
void setRaw(HKEY h, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(RegSetValueExW(h, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
}

} // namespace

TEST(RegKey, ReadsAgainstTheStore) {
    TestRoot root;
    HKEY h = makeKey(kConfig);
    std::wstring text = L"C:\\ProgramData\\Tavrin\\";
    // WithNul stores the terminator and NoNul does not, yet both read back as the same text, so
    // getStringValue works whether or not a trailing NUL is present.
    setRaw(h, L"WithNul", REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    setRaw(h, L"NoNul", REG_SZ, text.c_str(), static_cast<DWORD>(text.size() * sizeof(wchar_t)));
    // No data and a size of 0 read back as an empty string.
    setRaw(h, L"Empty", REG_SZ, nullptr, 0);
    std::wstring multi(L"a\0b\0\0", 5);
    // The stored "a\0b\0\0" (5 characters) reads back as "a\0b\0" (4): only the final terminator
    // is dropped.
    setRaw(h, L"Multi", REG_MULTI_SZ, multi.data(), static_cast<DWORD>(multi.size() * sizeof(wchar_t)));
    std::string utf16 = platform::wideToUtf16le(std::wstring(L"bin\0", 4));
    // REG_BINARY holding UTF-16LE "bin\0" reads back as "bin", so binary data is also decoded as
    // UTF-16 text.
    setRaw(h, L"Binary", REG_BINARY, utf16.data(), static_cast<DWORD>(utf16.size()));
    DWORD one = 1;
    setRaw(h, L"OnAccess", REG_DWORD, &one, 4);
    const BYTE two[2] = {7, 0};
    setRaw(h, L"Short", REG_BINARY, two, 2);
    const BYTE eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    setRaw(h, L"Long", REG_QWORD, eight, 8);
    RegCloseKey(h);

    testsupport::LogCapture log;
    tavrin::RegKey key(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\services\\TavrinMonitor\\Config");
    key.open(KEY_READ | KEY_WOW64_64KEY);
    struct Case {
        const wchar_t* name;
        std::wstring text;
    } strings[] = {
        {L"WithNul", text}, {L"NoNul", text}, {L"Empty", L""}, {L"Multi", std::wstring(L"a\0b\0", 4)}, {L"Binary", L"bin"},
    };
    for (auto& c : strings) EXPECT_EQ(key.getStringValue(c.name), c.text) << platform::wideToUtf8(c.name);

    struct Dword {
        const wchar_t* name;
        DWORD value;
        DWORD error;
    } dwords[] = {
        {L"OnAccess", 1, 0}, {L"onaccess", 1, 0}, {L"Short", 7, 0}, {L"Long", 0, ERROR_MORE_DATA}, {L"Missing", 0, 2},
    };
    for (auto& d : dwords) {
        DWORD got = 0;
        DWORD error = thrownCode([&] { got = key.getDwordValue(d.name); });
        EXPECT_EQ(error, d.error) << platform::wideToUtf8(d.name);
        if (!error) {
            EXPECT_EQ(got, d.value) << platform::wideToUtf8(d.name);
        }
    }
    DWORD filled = 0xFFFFFFFF;
    // The value is read straight into the caller's variable: starting from 0xFFFFFFFF, the bytes
    // 07 00 overwrite only the two low bytes on a little-endian host, giving 0xFFFF0007.
    key.getDwordValue(L"Short", filled); // the caller's variable is the buffer: 2 bytes change
    EXPECT_EQ(filled, 0xFFFF0007u);

    EXPECT_TRUE(key.valueExists(L"OnAccess"));
    size_t recordsBefore = log.count(tavrin::LogLevel::Warn, L"Exception thrown");
    // Asking about a missing value returns false and adds no Warn record.
    EXPECT_FALSE(key.valueExists(L"Missing"));
    EXPECT_EQ(log.count(tavrin::LogLevel::Warn, L"Exception thrown"), recordsBefore); // no record for absence
    EXPECT_EQ(thrownCode([&] { key.getStringValue(L"Missing"); }), 2u);
    // getValueType returns the stored type and matches names case-insensitively; a missing name
    // throws 2.
    EXPECT_EQ(key.getValueType(L"Multi"), static_cast<DWORD>(REG_MULTI_SZ));
    EXPECT_EQ(key.getValueType(L"onaccess"), static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(thrownCode([&] { key.getValueType(L"Missing"); }), 2u);
}

TEST(RegKey, OpeningRulesAndSubKeys) {
    TestRoot root;
    // Three subkeys are created, each with a DisplayName of "<name> app".
    HKEY parent = makeKey(L"Software\\Halvora\\Products");
    for (const wchar_t* n : {L"Zeta", L"alpha", L"HalvoraAgent_is1"}) {
        HKEY sub = nullptr;
        ASSERT_EQ(RegCreateKeyExW(parent, n, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_SUCCESS);
        std::wstring display = std::wstring(n) + L" app";
        setRaw(sub, L"DisplayName", REG_SZ, display.c_str(), static_cast<DWORD>((display.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(sub);
    }
    RegCloseKey(parent);

    testsupport::LogCapture log;
    {
        tavrin::RegKey missing(HKEY_LOCAL_MACHINE, L"Software\\NoSuchKey");
        // Opening a missing key throws 2 and leaves the object closed: its lastWriteTime is all
        // zeros, and subKeyCount throws ERROR_INVALID_HANDLE.
        EXPECT_EQ(thrownCode([&] { missing.open(KEY_READ); }), 2u);
        EXPECT_FALSE(missing.isOpen());
        EXPECT_EQ(missing.lastWriteTime().dwLowDateTime, 0u);
        EXPECT_EQ(thrownCode([&] { missing.subKeyCount(); }), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    // The destructor of a key that never opened logs no Error.
    EXPECT_EQ(log.count(tavrin::LogLevel::Error, L"tavrin::RegKey::~RegKey"), 0u); // nothing to close
    {
        // tryOpen: absence is an answer, not a failure.
        const size_t records = log.count(tavrin::LogLevel::Warn, L"Exception thrown");
        tavrin::RegKey missing(HKEY_LOCAL_MACHINE, L"Software\\NoSuchKey");
        // tryOpen answers false for a missing key without logging anything, and true for a present
        // one, which it leaves open.
        EXPECT_FALSE(missing.tryOpen(KEY_READ));
        EXPECT_FALSE(missing.isOpen());
        EXPECT_EQ(log.count(tavrin::LogLevel::Warn, L"Exception thrown"), records);
        tavrin::RegKey present(HKEY_LOCAL_MACHINE, L"Software\\Halvora\\Products\\alpha");
        EXPECT_TRUE(present.tryOpen(KEY_READ));
        EXPECT_TRUE(present.isOpen());
    }

    tavrin::RegKey uninstall(HKEY_LOCAL_MACHINE, L"Software\\Halvora\\Products");
    uninstall.open(GENERIC_READ);
    DWORD count = uninstall.subKeyCount();
    ASSERT_EQ(count, 3u);
    // Subkeys are enumerated in case-insensitive order: alpha < HalvoraAgent_is1 < Zeta, even
    // though Zeta was created first.
    const wchar_t* order[] = {L"alpha", L"HalvoraAgent_is1", L"Zeta"};
    for (DWORD i = 0; i < count; ++i) {
        // subKey(i) returns an unopened key whose root is the parent's handle and whose path is
        // only the child's name, so it must be opened before it can be read.
        tavrin::RegKey entry = uninstall.subKey(i);
        EXPECT_EQ(entry.path(), order[i]);
        EXPECT_EQ(entry.root(), uninstall.handle());
        entry.open(GENERIC_READ);
        EXPECT_EQ(entry.getStringValue(L"DisplayName"), std::wstring(order[i]) + L" app");
        FILETIME t = entry.lastWriteTime();
        EXPECT_NE(t.dwHighDateTime, 0u);
    }
    // An index equal to the count is past the end and throws ERROR_NO_MORE_ITEMS.
    EXPECT_EQ(thrownCode([&] { uninstall.subKey(count); }), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));

    // The first access stays: a key opened for reading cannot then be written through the object.
    tavrin::RegKey config(HKEY_LOCAL_MACHINE, L"Software\\Halvora\\Products\\alpha");
    config.open(KEY_QUERY_VALUE);
    HKEY first = config.handle();
    // A second open with different access keeps the first handle, so the write below is denied.
    config.open(KEY_SET_VALUE);
    EXPECT_EQ(config.handle(), first);
    DWORD v = 1;
    EXPECT_EQ(RegSetValueExW(config.handle(), L"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_ACCESS_DENIED);

    // A copy is not open, so two objects never close one handle.
    tavrin::RegKey copy(config);
    EXPECT_FALSE(copy.isOpen());
    EXPECT_EQ(copy.path(), config.path());
    // valueExists still answers on the unopened copy, and the copy's handle never equals the
    // original's.
    EXPECT_TRUE(copy.valueExists(L"DisplayName"));
    EXPECT_NE(copy.handle(), config.handle());
}
