/*
 * Exercises the registry through its Win32 calls (RegCreateKeyExW, RegSetValueExW,
 * RegQueryValueExW, the enumerators and RegQueryInfoKeyW) and through the platform::RegistryKey
 * store beneath them. Each test creates a TestRoot before it touches any key. The helpers below
 * wrap the common calls, and a Key holder closes its handle when it leaves scope. Later tests read
 * the key file on disk and the kernel-style \REGISTRY paths. The last ones share keys between
 * threads and with registry_client child processes, some of which run as the nobody account when
 * the suite runs as root.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "platform/testsupport/ChildProcess.h"
#include "platform/testsupport/TestRoot.h"
#include "shared/RegistryStore.h"
#include "windows.h"
#include "host/text.h"

using testsupport::TestRoot;

namespace {

// Owns an HKEY for the test's lifetime.
struct Key {
    // Null means there is nothing to close. A failed RegOpenKeyExW leaves it null, so the
    // destructor skips RegCloseKey.
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
};

// On success disp, when given, receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. Tests use
// that to tell a fresh key from an existing one. Access defaults to KEY_ALL_ACCESS.
LSTATUS create(HKEY root, const std::wstring& path, Key& k, REGSAM access = KEY_ALL_ACCESS, DWORD* disp = nullptr) {
    return RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, access, nullptr, &k.h, disp);
}

// The byte count follows the Windows habit: (length + 1) * sizeof(wchar_t) when the NUL is
// included, so "abc" gives 4 * sizeof(wchar_t). With withNul false it gives 3 * sizeof(wchar_t)
// and the stored value has no terminator.
LSTATUS setString(HKEY k, const wchar_t* name, const std::wstring& text, bool withNul = true) {
    return RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + (withNul ? 1 : 0)) * sizeof(wchar_t)));
}

// Always writes exactly 4 bytes taken from the local copy of v.
LSTATUS setDword(HKEY k, const wchar_t* name, DWORD v) {
    return RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
}

// Packs the FILETIME halves into one 64-bit count so that times compare as plain integers. A
// failed query is recorded by EXPECT_EQ, and ft stays zero.
uint64_t lastWrite(HKEY k) {
    FILETIME ft{};
    EXPECT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, &ft),
              ERROR_SUCCESS);
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

} // namespace

TEST(Registry, KeysAreCaseInsensitiveAndKeepTheirCase) {
    TestRoot root;
    Key a;
    DWORD disp = 0;
    // The first spelling creates the key, so disp must report a new key.
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tavrin\\MixedCase", a, KEY_ALL_ACCESS, &disp), ERROR_SUCCESS);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    Key b;
    // The same path in other letter cases reaches the same key. This call therefore opens it
    // rather than making a second one.
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"software\\TAVRIN\\mixedcase", b, KEY_ALL_ACCESS, &disp), ERROR_SUCCESS);
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
    ASSERT_EQ(setString(a.h, L"MachineGuid", L"first"), ERROR_SUCCESS);
    // Another spelling of the name replaces the value and keeps the stored spelling.
    ASSERT_EQ(setString(b.h, L"MACHINEGUID", L"second"), ERROR_SUCCESS);

    Key parent;
    // A third spelling of the parent path also opens the existing key.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\tavrin", 0, KEY_READ, &parent.h), ERROR_SUCCESS);
    wchar_t name[64];
    DWORD chars = 64;
    // Enumeration returns the spelling the key was created with, not any spelling used later to
    // open it. chars comes back as 9, the length of "MixedCase" without its NUL.
    ASSERT_EQ(RegEnumKeyExW(parent.h, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(name), L"MixedCase");
    EXPECT_EQ(chars, 9u);

    wchar_t vname[64];
    DWORD vchars = 64, type = 0;
    wchar_t data[64];
    DWORD bytes = sizeof data;
    // Index 0 is the only value. It keeps the name "MachineGuid" from the first write while
    // holding the data of the second write.
    ASSERT_EQ(RegEnumValueW(a.h, 0, vname, &vchars, nullptr, &type, reinterpret_cast<BYTE*>(data), &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(vname), L"MachineGuid");
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::wstring(data), L"second");
    // Both writes named one value, so index 1 is already past the end.
    EXPECT_EQ(RegEnumValueW(a.h, 1, vname, &vchars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST(Registry, QueryValueSizesTypesAndErrors) {
    TestRoot root;
    Key k;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Values", k), ERROR_SUCCESS);
    ASSERT_EQ(setString(k.h, L"WithNul", L"abc"), ERROR_SUCCESS);
    ASSERT_EQ(setString(k.h, L"NoNul", L"abc", false), ERROR_SUCCESS);
    ASSERT_EQ(setDword(k.h, L"Count", 50), ERROR_SUCCESS);
    const BYTE blob[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(RegSetValueExW(k.h, L"Blob", 0, REG_BINARY, blob, 6), ERROR_SUCCESS);
    // A null data pointer with a zero count stores an empty REG_SZ, which must report size 0.
    ASSERT_EQ(RegSetValueExW(k.h, L"Empty", 0, REG_SZ, nullptr, 0), ERROR_SUCCESS);

    struct Case {
        const wchar_t* name;
        DWORD type;
        DWORD size; // bytes: sizeof(wchar_t) per character of text
    } cases[] = {
        {L"WithNul", REG_SZ, 4 * sizeof(wchar_t)}, {L"NoNul", REG_SZ, 3 * sizeof(wchar_t)}, {L"Count", REG_DWORD, 4},
        {L"Blob", REG_BINARY, 6}, {L"Empty", REG_SZ, 0}, {L"withnul", REG_SZ, 4 * sizeof(wchar_t)},
    };
    for (auto& c : cases) {
        DWORD type = 0, size = 0;
        // With a null data buffer the call only fills type and size. This is how callers learn the
        // size to allocate.
        ASSERT_EQ(RegQueryValueExW(k.h, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
        // Existence test with no buffers at all.
        EXPECT_EQ(RegQueryValueExW(k.h, c.name, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    }

    // Text comes back as wchar_t units, with or without the stored NUL.
    wchar_t text[16] = {};
    // The buffer is large enough, so size comes back as the stored byte count, not the buffer's
    // size.
    DWORD size = sizeof text;
    ASSERT_EQ(RegQueryValueExW(k.h, L"WithNul", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4 * sizeof(wchar_t));
    EXPECT_EQ(std::wstring(text, 4), std::wstring(L"abc\0", 4));
    wchar_t text2[16] = {};
    size = sizeof text2;
    ASSERT_EQ(RegQueryValueExW(k.h, L"NoNul", nullptr, nullptr, reinterpret_cast<BYTE*>(text2), &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 3 * sizeof(wchar_t));
    EXPECT_EQ(std::wstring(text2), L"abc");

    // A short buffer: 234 with the size needed, the buffer untouched.
    DWORD small = 0xAAAAAAAA;
    // Blob holds 6 bytes and the buffer offers 4. The call answers ERROR_MORE_DATA, sets size to 6
    // and leaves the 0xAAAAAAAA sentinel untouched.
    size = 4;
    EXPECT_EQ(RegQueryValueExW(k.h, L"Blob", nullptr, nullptr, reinterpret_cast<BYTE*>(&small), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(small, 0xAAAAAAAAu);
    DWORD count = 0;
    size = 4;
    // A DWORD value read into a 4-byte buffer fits exactly.
    ASSERT_EQ(RegQueryValueExW(k.h, L"Count", nullptr, nullptr, reinterpret_cast<BYTE*>(&count), &size), ERROR_SUCCESS);
    EXPECT_EQ(count, 50u);

    EXPECT_EQ(RegQueryValueExW(k.h, L"Missing", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    // A data buffer without a size pointer gives the call no length to check, so it is refused.
    EXPECT_EQ(RegQueryValueExW(k.h, L"Blob", nullptr, nullptr, reinterpret_cast<BYTE*>(&small), nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegDeleteValueW(k.h, L"Missing"), ERROR_FILE_NOT_FOUND);
    // Deleting uses the same case-insensitive lookup: "BLOB" removes Blob.
    EXPECT_EQ(RegDeleteValueW(k.h, L"BLOB"), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(k.h, L"Blob", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);

    Key missing;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\NoSuchKey", 0, KEY_READ, &missing.h), ERROR_FILE_NOT_FOUND);
    // A failed open writes null into the handle, so the Key destructor does not try to close it.
    EXPECT_EQ(missing.h, nullptr);
    // A path whose first component is already missing also answers ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"NoSuch\\Deeper", 0, KEY_READ, &missing.h), ERROR_FILE_NOT_FOUND);
    // 0x1234 is a made-up handle value that no open returned.
    EXPECT_EQ(RegQueryValueExW(reinterpret_cast<HKEY>(0x1234), L"x", nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), ERROR_INVALID_HANDLE);
    // Keys are handles of the process's handle table; a handle of another kind is no key.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto asKey = reinterpret_cast<HKEY>(event);
    // The event is a real handle of the wrong kind. Registry calls refuse it, and RegCloseKey must
    // not close it.
    EXPECT_EQ(RegQueryValueExW(asKey, L"x", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(asKey), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(event)); // the event stayed open
}

// Text written and read the way Windows code writes it: byte counts of (wcslen(s) + 1) *
// sizeof(wchar_t) and sizeof(buffer), buffers on the heap of exactly that size (the sanitizer build
// sees any byte read or written past them). The store keeps the text as UTF-16LE.
TEST(Registry, TextByteCountsAreWindowsStyle) {
    TestRoot root;
    Key k;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Text", k), ERROR_SUCCESS);
    // The character needs two UTF-16 units in the store but only one wchar_t here. Its reported
    // size is one wchar_t while its stored form is two units.
    const std::wstring astral(1, static_cast<wchar_t>(0x1F600)); // one wchar_t, two UTF-16 units
    struct Case {
        const wchar_t* name;
        DWORD type;
        std::wstring text; // with every NUL the value holds
        std::string utf16le;
    } cases[] = {
        {L"Plain", REG_SZ, std::wstring(L"C:\\ProgramData\\Tavrin\\\0", 23),
         platform::wideToUtf16le(std::wstring(L"C:\\ProgramData\\Tavrin\\\0", 23))},
        {L"Expand", REG_EXPAND_SZ, std::wstring(L"%SystemRoot%\\x\0", 15),
         platform::wideToUtf16le(std::wstring(L"%SystemRoot%\\x\0", 15))},
        {L"Multi", REG_MULTI_SZ, std::wstring(L"a\0bc\0\0", 6), std::string("a\0\0\0b\0c\0\0\0\0\0", 12)},
        {L"Astral", REG_SZ, L"x" + astral + std::wstring(1, L'\0'), std::string("x\0\x3D\xD8\x00\xDE\0\0", 8)},
        {L"NoNul", REG_SZ, L"abc", std::string("a\0b\0c\0", 6)},
    };
    // Keeps the largest byte count set so far. RegQueryInfoKeyW's maximum value length must equal
    // it afterwards.
    DWORD largest = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::wideToUtf8(c.name));
        // Sizes are counted in wchar_t bytes whatever the store keeps. Plain has 23 characters
        // including its NUL, so bytes is 23 * sizeof(wchar_t).
        const DWORD bytes = static_cast<DWORD>(c.text.size() * sizeof(wchar_t));
        largest = std::max(largest, bytes);
        {
            // The heap copy is freed at the closing brace, before any read. The later reads
            // therefore also show that the store kept its own copy of the data.
            auto data = std::make_unique<wchar_t[]>(c.text.size());
            std::wmemcpy(data.get(), c.text.data(), c.text.size());
            ASSERT_EQ(RegSetValueExW(k.h, c.name, 0, c.type, reinterpret_cast<const BYTE*>(data.get()), bytes),
                      ERROR_SUCCESS);
        }
        platform::RegistryValue stored;
        std::shared_ptr<platform::RegistryKey> key;
        // Opens the same key by its kernel path, past the Win32 layer, so the exact stored bytes
        // can be compared with the UTF-16LE form.
        ASSERT_EQ(platform::openRegistryKey(L"\\REGISTRY\\MACHINE\\SOFTWARE\\Text", key), 0u);
        ASSERT_EQ(key->queryValue(c.name, stored), 0u);
        EXPECT_EQ(stored.data, c.utf16le);

        DWORD type = 0, size = 0;
        ASSERT_EQ(RegQueryValueExW(k.h, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, bytes);
        // A buffer one character short: 234, nothing written.
        {
            // One character fewer than the value needs: for NoNul "abc", chars is 2. The array has
            // chars + 1 elements, and the '#' at index chars lies just past the size offered.
            const size_t chars = c.text.size() - 1;
            auto buffer = std::make_unique<wchar_t[]>(chars + 1);
            buffer[chars] = L'#';
            // The offered size covers only the first chars elements. A call that wrote the whole
            // value would overwrite the '#' and go past the announced length.
            DWORD shortSize = static_cast<DWORD>(chars * sizeof(wchar_t));
            EXPECT_EQ(RegQueryValueExW(k.h, c.name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer.get()), &shortSize),
                      ERROR_MORE_DATA);
            // On ERROR_MORE_DATA the size is raised to the full byte count, the same figure a
            // null-buffer query returns.
            EXPECT_EQ(shortSize, bytes);
            EXPECT_EQ(buffer[chars], L'#');
        }
        // Exactly the size asked for.
        auto buffer = std::make_unique<wchar_t[]>(c.text.size());
        // A buffer of exactly the reported size must succeed. The value is then compared whole,
        // including every embedded NUL.
        size = bytes;
        ASSERT_EQ(RegQueryValueExW(k.h, c.name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.get()), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(size, bytes);
        EXPECT_EQ(std::wstring(buffer.get(), c.text.size()), c.text);
    }
    // Enumeration counts the same way.
    for (DWORD i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        wchar_t name[16];
        DWORD nameChars = std::size(name), type = 0;
        auto buffer = std::make_unique<wchar_t[]>(c.text.size());
        DWORD size = static_cast<DWORD>(c.text.size() * sizeof(wchar_t));
        ASSERT_EQ(RegEnumValueW(k.h, i, name, &nameChars, nullptr, &type, reinterpret_cast<BYTE*>(buffer.get()), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(std::wstring(name), c.name);
        EXPECT_EQ(std::wstring(buffer.get(), c.text.size()), c.text);
    }
    // The maximum value size is reported in the same wchar_t byte counts as the queries, not in
    // stored UTF-16 bytes.
    DWORD maxValueBytes = 0;
    ASSERT_EQ(RegQueryInfoKeyW(k.h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               &maxValueBytes, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(maxValueBytes, largest);

    // A count that ends inside a character takes the whole characters before it, and no more bytes.
    auto two = std::make_unique<BYTE[]>(2 * sizeof(wchar_t) + 1);
    std::wmemcpy(reinterpret_cast<wchar_t*>(two.get()), L"ok", 2);
    ASSERT_EQ(RegSetValueExW(k.h, L"Partial", 0, REG_SZ, two.get(), 2 * sizeof(wchar_t) + 1), ERROR_SUCCESS);
    wchar_t back[8] = {};
    DWORD size = sizeof back;
    ASSERT_EQ(RegQueryValueExW(k.h, L"Partial", nullptr, nullptr, reinterpret_cast<BYTE*>(back), &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 2 * sizeof(wchar_t));
    EXPECT_EQ(std::wstring(back), L"ok");
}

TEST(Registry, AccessIsCheckedPerHandle) {
    TestRoot root;
    Key made;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor\\Config", made),
              ERROR_SUCCESS);
    ASSERT_EQ(setDword(made.h, L"OnAccess", 1), ERROR_SUCCESS);

    Key reader;
    // Opens the key by a spelling in other case ("services"), and KEY_WOW64_64KEY alone is
    // accepted with query-only access.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\services\\TavrinMonitor\\Config", 0,
                            KEY_QUERY_VALUE | KEY_WOW64_64KEY, &reader.h),
              ERROR_SUCCESS);
    // Rights come from the handle, not from who the caller is. A handle with only KEY_QUERY_VALUE
    // can't set or delete values, and can't enumerate sub-keys without KEY_ENUMERATE_SUB_KEYS.
    EXPECT_EQ(setDword(reader.h, L"OnAccess", 0), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(reader.h, L"OnAccess"), ERROR_ACCESS_DENIED);
    wchar_t name[32];
    DWORD chars = 32;
    EXPECT_EQ(RegEnumKeyExW(reader.h, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);

    Key writer;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor\\Config", 0,
                            KEY_SET_VALUE, &writer.h),
              ERROR_SUCCESS);
    // A handle opened with only KEY_SET_VALUE can write the value but can't read it back.
    EXPECT_EQ(RegQueryValueExW(writer.h, L"OnAccess", nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(setDword(writer.h, L"OnAccess", 0), ERROR_SUCCESS);

    // GENERIC_READ is KEY_READ; both view flags together are refused.
    Key generic;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM", 0, GENERIC_READ, &generic.h), ERROR_SUCCESS);
    DWORD subKeys = 0;
    EXPECT_EQ(RegQueryInfoKeyW(generic.h, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // SYSTEM holds only CurrentControlSet, created by the first step of this test.
    EXPECT_EQ(subKeys, 1u);
    EXPECT_EQ(setDword(generic.h, L"x", 1), ERROR_ACCESS_DENIED);
    Key both;
    // The 32-bit and 64-bit view flags together are contradictory, so the open fails with
    // ERROR_INVALID_PARAMETER and no handle is made.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM", 0, KEY_READ | KEY_WOW64_32KEY | KEY_WOW64_64KEY, &both.h),
              ERROR_INVALID_PARAMETER);
}

TEST(Registry, EnumerationIsSortedAndEndsWith259) {
    TestRoot root;
    Key parent;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvora\\Products", parent), ERROR_SUCCESS);
    // The names mix case and punctuation, so sorting by upper-cased name puts '%' before letters,
    // and '_' and '{' after them.
    for (const wchar_t* n : {L"zeta", L"Alpha", L"{B0-GUID}", L"beta", L"HalvoraAgent_is1", L"_under", L"%odd/name"}) {
        Key sub;
        ASSERT_EQ(create(parent.h, n, sub), ERROR_SUCCESS) << n;
    }
    // Windows orders sub-keys by their upper-cased names.
    std::vector<std::wstring> want = {L"%odd/name", L"Alpha", L"beta", L"HalvoraAgent_is1", L"zeta", L"_under",
                                      L"{B0-GUID}"};
    DWORD count = 0, maxLen = 0;
    ASSERT_EQ(RegQueryInfoKeyW(parent.h, nullptr, nullptr, nullptr, &count, &maxLen, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(count, want.size());
    // 16 is the length without NUL of the longest name, "HalvoraAgent_is1".
    EXPECT_EQ(maxLen, 16u);
    for (DWORD i = 0; i < want.size(); ++i) {
        wchar_t name[260];
        DWORD chars = 260;
        ASSERT_EQ(RegEnumKeyExW(parent.h, i, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
        EXPECT_EQ(std::wstring(name), want[i]) << i;
    }
    wchar_t name[260];
    DWORD chars = 260;
    // An index equal to the sub-key count is the first one past the end.
    EXPECT_EQ(RegEnumKeyExW(parent.h, count, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    chars = 5; // "Alpha" needs 6 with its NUL
    EXPECT_EQ(RegEnumKeyExW(parent.h, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    // HKEY_USERS opened with an empty path is the root of the users' keys.
    Key user;
    // Creating a two-level path under HKEY_USERS also creates the SID key it passes through.
    ASSERT_EQ(create(HKEY_USERS, L"S-1-5-21-1-2-3-1001\\Software", user), ERROR_SUCCESS);
    Key users;
    // With an empty path the handle is HKEY_USERS itself, so its first sub-key is the SID key made
    // above.
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, L"", 0, GENERIC_READ, &users.h), ERROR_SUCCESS);
    chars = 260;
    ASSERT_EQ(RegEnumKeyExW(users.h, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(name), L"S-1-5-21-1-2-3-1001");
}

TEST(Registry, LastWriteTimeFollowsChanges) {
    TestRoot root;
    Key parent;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Times", parent), ERROR_SUCCESS);
    uint64_t t0 = lastWrite(parent.h);
    EXPECT_GT(t0, 116444736000000000ull); // after 1970
    ASSERT_EQ(setDword(parent.h, L"v", 1), ERROR_SUCCESS);
    uint64_t t1 = lastWrite(parent.h);
    // Each change must give a strictly later time than the last one read. A write that left the
    // stamp unchanged fails this.
    EXPECT_GT(t1, t0);
    Key child;
    ASSERT_EQ(create(parent.h, L"Child", child), ERROR_SUCCESS);
    uint64_t t2 = lastWrite(parent.h);
    EXPECT_GT(t2, t1); // a new sub-key changes its parent
    FILETIME enumTime{};
    wchar_t name[32];
    DWORD chars = 32;
    // The last argument of RegEnumKeyExW receives the enumerated sub-key's own last-write time,
    // which must match the child's time, not the parent's.
    ASSERT_EQ(RegEnumKeyExW(parent.h, 0, name, &chars, nullptr, nullptr, nullptr, &enumTime), ERROR_SUCCESS);
    EXPECT_EQ((static_cast<uint64_t>(enumTime.dwHighDateTime) << 32) | enumTime.dwLowDateTime, lastWrite(child.h));
    // Reading changes nothing.
    EXPECT_EQ(RegQueryValueExW(parent.h, L"v", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(lastWrite(parent.h), t2);
}

TEST(Registry, DeletedKeyAnswers1018UntilClosed) {
    TestRoot root;
    Key parent, child, grandChild;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Del", parent), ERROR_SUCCESS);
    // One create call makes both Child and Grand.
    ASSERT_EQ(create(parent.h, L"Child\\Grand", grandChild), ERROR_SUCCESS);
    // This second handle to Child stays open across the deletes below, to observe what an open
    // handle sees.
    ASSERT_EQ(RegOpenKeyExW(parent.h, L"Child", 0, KEY_ALL_ACCESS, &child.h), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(parent.h, L"Child"), ERROR_ACCESS_DENIED); // it has a sub-key
    ASSERT_EQ(RegDeleteKeyW(parent.h, L"Child\\Grand"), ERROR_SUCCESS);
    // The key is deleted by its lower-case name once its only sub-key is gone.
    ASSERT_EQ(RegDeleteKeyW(parent.h, L"child"), ERROR_SUCCESS);
    // The open handle still exists but now answers ERROR_KEY_DELETED for both reads and writes.
    EXPECT_EQ(setDword(child.h, L"x", 1), ERROR_KEY_DELETED);
    EXPECT_EQ(RegQueryValueExW(child.h, L"x", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    // A new key of the same name is another key.
    Key again;
    DWORD disp = 0;
    // A key created again under the same name is new; it does not bring back the deleted one.
    ASSERT_EQ(create(parent.h, L"Child", again, KEY_ALL_ACCESS, &disp), ERROR_SUCCESS);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    // The old handle stays bound to the deleted key, not to the new key of the same name.
    EXPECT_EQ(setDword(child.h, L"x", 1), ERROR_KEY_DELETED);
    // Deleting a key that does not exist answers ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(RegDeleteKeyW(parent.h, L"Missing"), ERROR_FILE_NOT_FOUND);
}

TEST(Registry, KeyFileIsTextThatKeepsEveryByte) {
    TestRoot root;
    std::shared_ptr<platform::RegistryKey> key;
    // Works on the store directly through the kernel path, below the Win32 layer.
    ASSERT_EQ(platform::createRegistryKey(L"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Cryptography", key),
              ERROR_SUCCESS);
    // The cases cover each way the file writes data. A trailing NUL is dropped into sz: and its
    // absence gives chars:. An odd byte count falls back to hex. Embedded NULs and text that isn't
    // valid UTF-16 are escaped, and a DWORD or QWORD of the wrong length falls back to hex.
    // Unknown types are written by number. Names may be empty or hold quotes, backslashes and line
    // breaks. Every case must parse back to the same name, type and bytes.
    struct Case {
        std::wstring name;
        DWORD type;
        std::string data;
        const char* text; // what a person reads in the file
    } cases[] = {
        {L"MachineGuid", REG_SZ, platform::wideToUtf16le(std::wstring(L"0f1e-\u00e9\0", 7)), "sz:\"0f1e-\xc3\xa9\""},
        {L"NoNul", REG_SZ, platform::wideToUtf16le(L"C:\\Program Files"), "chars:\"C:\\\\Program Files\""},
        {L"Odd", REG_SZ, std::string("abc", 3), "hex:616263"},
        {L"Multi", REG_MULTI_SZ, platform::wideToUtf16le(std::wstring(L"a\0b\0\0", 5)), "sz:\"a\\u0000b\\u0000\""},
        {L"Lone", REG_EXPAND_SZ, std::string("\x00\xD8%\x00\x00\x00", 6), "sz:\"\\ud800%\""},
        {L"Quote\"Back\\", REG_DWORD, std::string("\x32\x00\x00\x00", 4), "dword:0x00000032"},
        {L"Short", REG_DWORD, std::string("\x01\x02", 2), "hex:0102"},
        {L"Q", REG_QWORD, std::string("\x01\x00\x00\x00\x02\x00\x00\x00", 8), "qword:0x0000000200000001"},
        {L"", REG_BINARY, std::string("\x00\xff\n", 3), "hex:00ff0a"},
        {L"Custom", 0x12345u, std::string(), "0x00012345 hex:"},
        {L"Line\nBreak", REG_SZ, platform::wideToUtf16le(std::wstring(L"\"\0", 2)), "sz:\"\\\"\""},
    };
    for (auto& c : cases) ASSERT_EQ(key->setValue(c.name, c.type, c.data), ERROR_SUCCESS);

    // The key's values live in a ".key" text file inside the key's folder.
    std::string file = testsupport::readFile(key->folder() + "/.key");
    for (auto& c : cases) EXPECT_NE(file.find(c.text), std::string::npos) << c.text << "\n" << file;
    // The file also records the key's own name in its stored spelling.
    EXPECT_NE(file.find("name \"Cryptography\""), std::string::npos);

    platform::RegistryKeyData parsed;
    ASSERT_TRUE(platform::parseKeyFile(file, parsed));
    // Parsing must yield exactly one value per case, in the order they were set.
    ASSERT_EQ(parsed.values.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(parsed.values[i].name, cases[i].name) << i;
        EXPECT_EQ(parsed.values[i].type, cases[i].type) << i;
        EXPECT_EQ(parsed.values[i].data, cases[i].data) << i;
    }
    platform::RegistryValue v;
    // Lookup of a name with a quote and a backslash still ignores case.
    ASSERT_EQ(key->queryValue(L"quote\"BACK\\", v), ERROR_SUCCESS);
    EXPECT_EQ(v.type, REG_DWORD);

    // A file broken by hand is reported, not half read.
    for (const char* bad : {"value \"x\" REG_SZ sz:\"unterminated\n", "value \"x\" REG_DWORD dword:zz\n",
                            "value \"x\" REG_BINARY hex:123\n", "garbage\n", "value \"x\" REG_SZ sz:\"a\" extra\n"})
        EXPECT_FALSE(platform::parseKeyFile(bad, parsed)) << bad;
    {
        // Overwrites the key file with a line that does not parse.
        std::string path = key->folder() + "/.key";
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs("value \"x\" nonsense\n", f);
        std::fclose(f);
    }
    // Both reading and writing report ERROR_REGISTRY_CORRUPT instead of treating the file as
    // empty. A write therefore can't replace a broken file with only its own value.
    EXPECT_EQ(key->queryValue(L"x", v), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(key->setValue(L"x", REG_DWORD, std::string(4, '\0')), ERROR_REGISTRY_CORRUPT);
}

TEST(Registry, KernelNamesAndLongKeyNames) {
    TestRoot root;
    std::shared_ptr<platform::RegistryKey> made, opened;
    ASSERT_EQ(platform::createRegistryKey(L"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor\\Config",
                                          made),
              ERROR_SUCCESS);
    // Kernel paths ignore case and accept a trailing backslash.
    EXPECT_EQ(platform::openRegistryKey(L"\\Registry\\Machine\\system\\currentcontrolset\\services\\TAVRINMONITOR\\config\\",
                                        opened),
              ERROR_SUCCESS);
    // fullName gives back the spelling used at creation, not the spelling used to open.
    EXPECT_EQ(opened->fullName(), L"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor\\Config");
    EXPECT_EQ(platform::openRegistryKey(L"\\REGISTRY\\MACHINE\\SYSTEM\\Nope", opened), ERROR_FILE_NOT_FOUND);
    // A root other than MACHINE below \REGISTRY is not found.
    EXPECT_EQ(platform::openRegistryKey(L"\\REGISTRY\\ELSEWHERE", opened), ERROR_FILE_NOT_FOUND);
    // An empty component, from the doubled backslash, makes the path malformed rather than
    // missing.
    EXPECT_EQ(platform::openRegistryKey(L"\\REGISTRY\\MACHINE\\a\\\\b", opened), ERROR_BAD_PATHNAME);

    // Names longer than a Linux file name allows, and names that differ only after that length.
    std::wstring longA(250, L'\u00e9'), longB = longA;
    // Each name is 251 characters. In UTF-8 alone that is 250 * 2 + 1 = 501 bytes, and the two
    // names differ only in their last character.
    longA += L"A";
    longB += L"B";
    std::shared_ptr<platform::RegistryKey> a, b;
    ASSERT_EQ(made->createSubKey(longA, a), ERROR_SUCCESS);
    ASSERT_EQ(made->createSubKey(longB, b), ERROR_SUCCESS);
    ASSERT_EQ(a->setValue(L"which", REG_SZ, "a"), ERROR_SUCCESS);
    std::vector<platform::RegistrySubKey> subs;
    ASSERT_EQ(made->subKeys(subs), ERROR_SUCCESS);
    // The names sort with A before B, so both keys survive despite sharing their first 250
    // characters.
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].name, longA);
    EXPECT_EQ(subs[1].name, longB);
    // Opening by the upper-cased name finds the key that holds the value written through a, the
    // key created as longA.
    ASSERT_EQ(made->openSubKey(platform::upcaseName(longA), opened), ERROR_SUCCESS);
    platform::RegistryValue v;
    EXPECT_EQ(opened->queryValue(L"which", v), ERROR_SUCCESS);
    // 256 characters is refused while the 251-character names above were accepted.
    EXPECT_EQ(made->createSubKey(std::wstring(256, L'x'), a), ERROR_INVALID_PARAMETER);
}

TEST(Registry, OpenHandleSeesOtherProcessesWritesAtOnce) {
    TestRoot root;
    Key k;
    // This handle is opened read-only before the child writes anything.
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Shared", k, KEY_READ), ERROR_SUCCESS);
    // The child writes three indices under SOFTWARE\Shared with prefix v. The test expects v2 to
    // hold 2.
    testsupport::ChildProcess writer({testsupport::binPath("registry_client"), "write", "SOFTWARE\\Shared", "v", "3"});
    auto status = writer.wait();
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    DWORD value = 0, size = 4;
    // Reading v2 through the handle opened before the child ran shows that writes made elsewhere
    // are seen without reopening.
    ASSERT_EQ(RegQueryValueExW(k.h, L"v2", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
    EXPECT_EQ(value, 2u);
}

TEST(Registry, ConcurrentWritersInSeveralProcessesLoseNothing) {
    TestRoot root;
    // Four child processes each write 40 indices to the same key at once.
    constexpr int kProcesses = 4, kValues = 40;
    std::vector<std::unique_ptr<testsupport::ChildProcess>> writers;
    for (int p = 0; p < kProcesses; ++p)
        writers.push_back(std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{testsupport::binPath("registry_client"), "write", "SOFTWARE\\Contended",
                                     "p" + std::to_string(p) + "_", std::to_string(kValues)}));
    for (auto& w : writers) {
        auto status = w->wait();
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    Key k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Contended", 0, KEY_READ, &k.h), ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(k.h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // The test expects two values per index from each child: 4 * 40 * 2 = 320. Any write lost to a
    // concurrent writer lowers the count.
    EXPECT_EQ(values, static_cast<DWORD>(kProcesses * kValues * 2));
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kValues; ++i) {
            std::wstring prefix = L"p" + std::to_wstring(p) + L"_";
            // One of the two values per index is the text value <prefix>s<i>, which must read back
            // as <prefix>-<i>.
            std::wstring name = prefix + L"s" + std::to_wstring(i);
            wchar_t text[64] = {};
            DWORD size = sizeof text;
            ASSERT_EQ(RegQueryValueExW(k.h, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
                      ERROR_SUCCESS)
                << platform::wideToUtf8(name);
            EXPECT_EQ(std::wstring(text), prefix + L"-" + std::to_wstring(i));
        }
}

TEST(Registry, ConcurrentCreatorsMakeOneKey) {
    TestRoot root;
    std::vector<std::thread> threads;
    std::atomic<int> createdCount{0}, failures{0};
    // Eight threads race to create the same two-level path.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            Key k;
            DWORD disp = 0;
            if (create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Race\\Same", k, KEY_ALL_ACCESS, &disp) != ERROR_SUCCESS)
                ++failures;
            else if (disp == REG_CREATED_NEW_KEY)
                ++createdCount;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Exactly one thread may see REG_CREATED_NEW_KEY. The others must open the key it made, and
    // none may fail.
    EXPECT_EQ(createdCount.load(), 1);
    Key race;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Race", 0, KEY_READ, &race.h), ERROR_SUCCESS);
    DWORD subKeys = 0;
    ASSERT_EQ(RegQueryInfoKeyW(race.h, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // The race must leave a single sub-key under Race, not duplicates.
    EXPECT_EQ(subKeys, 1u);
}

TEST(Registry, OnlyAdministratorsWriteTheMachineKeys) {
    // Switching a child to the nobody account needs root, so the test is skipped otherwise.
    SKIP_UNLESS_ROOT("run a child as nobody");
    TestRoot root;
    Key k;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Guarded", k), ERROR_SUCCESS);
    ASSERT_EQ(setDword(k.h, L"Probe", 1), ERROR_SUCCESS);
    testsupport::ChildProcess::Options asNobody;
    asNobody.user = testsupport::nobodyUid();
    asNobody.group = testsupport::nobodyGid();
    // The child reports four results on one line. Under nobody, the two 5s (ERROR_ACCESS_DENIED)
    // are the refused write open and key create.
    testsupport::ChildProcess nobody({testsupport::binPath("registry_client"), "try", "SOFTWARE\\Guarded"}, asNobody);
    // Reading works; opening for writing and creating a key are refused.
    EXPECT_EQ(nobody.readLine(), "0 0 5 5");
    testsupport::ChildProcess admin({testsupport::binPath("registry_client"), "try", "SOFTWARE\\Guarded"});
    // Run as the test's own account, all four steps succeed.
    EXPECT_EQ(admin.readLine(), "0 0 0 0");
}

// "Administrator" is the token's membership of Administrators, not uid 0: the owner of a machine
// root administers it, and writes its machine keys.
TEST(Registry, TheOwnerOfAMachineRootWritesItsMachineKeys) {
    SKIP_UNLESS_ROOT("hand a machine root to another account");
    TestRoot root;
    // Hands the machine root's folder to nobody, so the child below runs as the owner without uid
    // 0.
    ASSERT_EQ(::chown(root.path().c_str(), testsupport::nobodyUid(), testsupport::nobodyGid()), 0);
    testsupport::ChildProcess::Options asNobody;
    asNobody.user = testsupport::nobodyUid();
    asNobody.group = testsupport::nobodyGid();
    // With a count of 2 the child writes two indices of two values each.
    testsupport::ChildProcess owner(
        {testsupport::binPath("registry_client"), "write", "SOFTWARE\\Owned", "v", "2"}, asNobody);
    auto status = owner.wait();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    Key k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Owned", 0, KEY_READ, &k.h), ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(k.h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // 2 indices * 2 values gives 4, so every write by the owning account was stored.
    EXPECT_EQ(values, 4u);
}

// No account that may only read a key can make a writer of it wait: the locks that serialise
// changes are files that only the key's writers can open, not the folders everybody reads.
TEST(Registry, AnotherAccountCannotHoldUpAWriter) {
    SKIP_UNLESS_ROOT("run a helper as another account");
    TestRoot root;
    Key k;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Held", k), ERROR_SUCCESS);
    ASSERT_EQ(setDword(k.h, L"Before", 1), ERROR_SUCCESS);
    std::shared_ptr<platform::RegistryKey> held, software, machine;
    ASSERT_EQ(platform::openRegistryKey(L"\\REGISTRY\\MACHINE\\SOFTWARE\\Held", held), 0u);
    ASSERT_EQ(platform::openRegistryKey(L"\\REGISTRY\\MACHINE\\SOFTWARE", software), 0u);
    ASSERT_EQ(platform::openRegistryKey(L"\\REGISTRY\\MACHINE", machine), 0u);
    // The store's top folder is handed to the holder too, along with its MACHINE lock file.
    const std::string store = platform::registryFolder();
    testsupport::ChildProcess::Options asNobody;
    asNobody.user = testsupport::nobodyUid();
    asNobody.group = testsupport::nobodyGid();
    // Every key folder on the way, the store and its lock files, as far as the account can open them.
    testsupport::ChildProcess holder({testsupport::binPath("registry_client"), "hold", held->folder(), software->folder(),
                                      machine->folder(), store, held->folder() + "/.lock", store + "/.MACHINE.lock"},
                                     asNobody);
    auto line = holder.readLine();
    // The writes start only after the holder prints "held ", so every lock it could take is
    // already held.
    ASSERT_TRUE(line && line->rfind("held ", 0) == 0) << line.value_or("");
    // Setting a value, creating a sub-key and deleting it each need the locks that serialise
    // changes to Held and its parents.
    auto writes = std::async(std::launch::async, [&] {
        Key child;
        return setDword(k.h, L"After", 2) == ERROR_SUCCESS &&
               create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Held\\Child", child) == ERROR_SUCCESS &&
               RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Held\\Child") == ERROR_SUCCESS;
    });
    // The 20-second bound turns a writer blocked by the holder into a failure instead of a hung
    // test.
    const bool done = writes.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    holder.signal(SIGKILL); // lets a writer that still waits go on
    EXPECT_TRUE(done) << "a writer waited for a lock that another account held";
    // get() comes after the holder is killed, so a writer that was blocked can finish and get()
    // does not wait forever.
    EXPECT_TRUE(writes.get());
}
