// The installed Debian packages shown as read-only uninstall entries beside the store's keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/testsupport/FakeHost.h"
#include "platform/testsupport/RegistryFixture.h"
#include "platform/testsupport/TestRoot.h"
#include "windows.h"
#include "host/machine.h"

using testsupport::FakeDpkg;
using testsupport::TestRoot;

namespace {

// Path relative to HKEY_LOCAL_MACHINE, as the Win32 calls take it. kUninstallFull is the same key
// in the native \REGISTRY\MACHINE form that the testsupport store helpers take.
const wchar_t* kUninstall = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const std::wstring kUninstallFull = L"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Owns one open registry handle and closes it when the test scope ends, so an ASSERT that returns
// early leaves no key open.
struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
};

// Sub-key names in enumeration order.
std::vector<std::wstring> subKeys(HKEY key) {
    std::vector<std::wstring> names;
    // The index climbs until the API reports ERROR_NO_MORE_ITEMS. chars goes in as the buffer size
    // in characters, terminator included, and comes back as the name's length without it. That is
    // why the string is built from (name, chars).
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD chars = 256;
        LSTATUS rc = RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(rc, ERROR_SUCCESS);
        // Any other status is recorded as a failure and also ends the loop, so a broken
        // enumeration cannot spin forever.
        if (rc != ERROR_SUCCESS) break;
        names.emplace_back(name, chars);
    }
    return names;
}

// A string value read with a generous buffer (the text ends at its stored terminator).
std::wstring text(HKEY key, const wchar_t* name, LSTATUS* status = nullptr) {
    wchar_t buffer[512] = {};
    // The size passed is two characters short of the buffer: 1024 - 4 = 1020 bytes. The
    // zero-filled tail therefore keeps the result terminated even when the stored data has no
    // terminator of its own.
    DWORD size = sizeof buffer - sizeof(wchar_t) * 2;
    DWORD type = 0;
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    if (status) *status = rc;
    // A value that reads successfully but is not REG_SZ yields "error 0", so a type mismatch fails
    // the comparison instead of passing.
    return rc == ERROR_SUCCESS && type == REG_SZ ? std::wstring(buffer) : L"error " + std::to_wstring(rc);
}

// Unix seconds become FILETIME ticks: ten million 100-ns ticks per second, plus the offset from
// 1601 to 1970. For 1456704000 that is 14567040000000000 + 116444736000000000 =
// 131011776000000000.
uint64_t fileTimeOfUnix(int64_t seconds) { return static_cast<uint64_t>(seconds) * 10000000ull + 116444736000000000ull; }

uint64_t lastWrite(HKEY key) {
    FILETIME ft{};
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, &ft),
              ERROR_SUCCESS);
    // The last-write time comes back as two 32-bit halves. They are joined into one 64-bit tick
    // count so it can be compared with fileTimeOfUnix.
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Each listTime becomes that entry's last-write time. oldtool's "deinstall ok config-files" status
// is what keeps it out of the view, as the tests below check.
std::vector<FakeDpkg::Package> threePackages() {
    return {
        {.name = "zlib1g", .version = "1:1.2.13.dfsg-1", .maintainer = "Mark Brown <broonie@debian.org>",
         .installedSize = "168", .listTime = 1451606400},
        {.name = "bash", .version = "5.2.15-2+b2", .maintainer = "Matthias Klose <doko@debian.org>",
         .installedSize = "7163", .listTime = 1456704000},
        {.name = "oldtool", .version = "0.9-1", .status = "deinstall ok config-files", .listTime = 1400000000},
    };
}

} // namespace

TEST(PackageView, InstalledPackagesAreUninstallEntries) {
    TestRoot root;
    FakeDpkg dpkg(root);
    dpkg.write(threePackages());
    // One real store key under Uninstall, so the listing below mixes a stored key with package
    // entries.
    ASSERT_EQ(testsupport::registrySetString(kUninstallFull + L"\\HalvoraAgent_is1", L"DisplayName", L"Agent"), 0u);

    Key uninstall;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstall, 0, KEY_READ, &uninstall.h), ERROR_SUCCESS);
    // Store and view together, in the order of their upper-cased names; the removed package is not listed.
    EXPECT_EQ(subKeys(uninstall.h), (std::vector<std::wstring>{L"bash", L"HalvoraAgent_is1", L"zlib1g"}));
    DWORD count = 0, longest = 0;
    ASSERT_EQ(RegQueryInfoKeyW(uninstall.h, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // Two installed packages plus the stored key. oldtool is not counted.
    EXPECT_EQ(count, 3u);
    // The longest name is the stored key's, 16 characters, which is longer than either package
    // name.
    EXPECT_EQ(longest, 16u);

    Key bash;
    // Opening with "BASH" shows that package names match without regard to case, as stored key
    // names do.
    ASSERT_EQ(RegOpenKeyExW(uninstall.h, L"BASH", 0, KEY_READ, &bash.h), ERROR_SUCCESS);
    EXPECT_EQ(text(bash.h, L"DisplayName"), L"bash");
    EXPECT_EQ(text(bash.h, L"DisplayVersion"), L"5.2.15-2+b2");
    EXPECT_EQ(text(bash.h, L"Publisher"), L"Matthias Klose <doko@debian.org>");
    EXPECT_EQ(text(bash.h, L"UninstallString"), L"dpkg -r bash");
    // EstimatedSize is a REG_DWORD taken from the package's installed size, so a 4-byte buffer is
    // enough.
    DWORD size = 0, type = 0, sizeBytes = 4;
    ASSERT_EQ(RegQueryValueExW(bash.h, L"EstimatedSize", nullptr, &type, reinterpret_cast<BYTE*>(&size), &sizeBytes),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(size, 7163u);
    LSTATUS status = 0;
    // No package field feeds InstallDate. The package's time shows only as the key's last-write
    // time, which equals bash's listTime.
    text(bash.h, L"InstallDate", &status);
    EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(lastWrite(bash.h), fileTimeOfUnix(1456704000));

    // Also by its full path from the root, and not the removed package.
    Key direct, removed;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kUninstall) + L"\\zlib1g").c_str(), 0, KEY_READ, &direct.h),
              ERROR_SUCCESS);
    // oldtool is absent when asked for by name, not only from the enumeration.
    EXPECT_EQ(RegOpenKeyExW(uninstall.h, L"oldtool", 0, KEY_READ, &removed.h), ERROR_FILE_NOT_FOUND);
    // Package entries have no sub-keys, so both the open and the enumeration find nothing.
    EXPECT_EQ(RegOpenKeyExW(bash.h, L"sub", 0, KEY_READ, &removed.h), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(subKeys(bash.h), std::vector<std::wstring>{});
}

TEST(PackageView, EntriesAreReadOnly) {
    TestRoot root;
    FakeDpkg dpkg(root);
    dpkg.write(threePackages());
    // Creates an empty stored Uninstall key. The parent is then a stored key that can be opened
    // for all access, while its package children stay read-only.
    ASSERT_EQ(testsupport::registryCreateKey(kUninstallFull), 0u);

    Key bash;
    const std::wstring path = std::wstring(kUninstall) + L"\\bash";
    // Write rights on a package entry are refused when the key is opened, before any write is
    // tried.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &bash.h), ERROR_ACCESS_DENIED);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &bash.h), ERROR_SUCCESS);
    DWORD one = 1;
    EXPECT_EQ(RegSetValueExW(bash.h, L"SystemComponent", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(bash.h, L"DisplayName"), ERROR_ACCESS_DENIED);
    Key created;
    EXPECT_EQ(RegCreateKeyExW(bash.h, L"child", 0, nullptr, 0, KEY_READ, nullptr, &created.h, nullptr),
              ERROR_ACCESS_DENIED);
    Key uninstall;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstall, 0, KEY_ALL_ACCESS, &uninstall.h), ERROR_SUCCESS);
    // A writable parent still cannot delete a package's key.
    EXPECT_EQ(RegDeleteKeyW(uninstall.h, L"bash"), ERROR_ACCESS_DENIED);
    // Creating an existing package's key opens it, for reading only.
    DWORD disposition = 0;
    EXPECT_EQ(RegCreateKeyExW(uninstall.h, L"bash", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created.h, &disposition),
              ERROR_ACCESS_DENIED);
    ASSERT_EQ(RegCreateKeyExW(uninstall.h, L"bash", 0, nullptr, 0, KEY_READ, nullptr, &created.h, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    EXPECT_EQ(text(created.h, L"DisplayName"), L"bash");
    // A key that setup writes under the same name hides the package's.
    ASSERT_EQ(testsupport::registrySetString(kUninstallFull + L"\\bash", L"DisplayName", L"Bourne Again"), 0u);
    Key shadow;
    ASSERT_EQ(RegOpenKeyExW(uninstall.h, L"bash", 0, KEY_READ, &shadow.h), ERROR_SUCCESS);
    EXPECT_EQ(text(shadow.h, L"DisplayName"), L"Bourne Again");
    // Once a stored bash key exists, bash is listed only once. No agent key appears because this
    // test stored none.
    EXPECT_EQ(subKeys(uninstall.h), (std::vector<std::wstring>{L"bash", L"zlib1g"}));
}

TEST(PackageView, FollowsTheStatusFileAndStandsInForAMissingUninstallKey) {
    TestRoot root;
    FakeDpkg dpkg(root);
    dpkg.write(threePackages());
    // The store has no Uninstall key: the view shows one with the packages.
    Key uninstall;
    // The open succeeds even though the store holds no Uninstall key.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstall, 0, KEY_READ, &uninstall.h), ERROR_SUCCESS);
    EXPECT_EQ(subKeys(uninstall.h), (std::vector<std::wstring>{L"bash", L"zlib1g"}));
    Key viaView;
    ASSERT_EQ(RegOpenKeyExW(uninstall.h, L"zlib1g", 0, KEY_READ, &viaView.h), ERROR_SUCCESS);
    EXPECT_EQ(text(viaView.h, L"DisplayVersion"), L"1:1.2.13.dfsg-1");

    auto packages = threePackages();
    // oldtool is switched to installed and nolist is added. The listing is then read through the
    // handle opened before the rewrite, so the view rereads the status file instead of keeping
    // what it saw at open.
    packages[2].status = "install ok installed";
    packages.push_back({.name = "nolist", .version = "2"}); // no file list: the status file's time
    dpkg.write(packages);
    EXPECT_EQ(subKeys(uninstall.h), (std::vector<std::wstring>{L"bash", L"nolist", L"oldtool", L"zlib1g"}));
    Key nolist;
    ASSERT_EQ(RegOpenKeyExW(uninstall.h, L"nolist", 0, KEY_READ, &nolist.h), ERROR_SUCCESS);
    // Only a nonzero time is checked, because it comes from the status file rather than a fixed
    // listTime.
    EXPECT_NE(lastWrite(nolist.h), 0u);
    LSTATUS status = 0;
    // A package with no maintainer has no Publisher value at all, rather than an empty one.
    text(nolist.h, L"Publisher", &status);
    EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);

    // Without a status file there is nothing to show.
    platform::writeSetting("software", "DpkgStatus", root.path() + "/missing/status");
    Key none;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kUninstall) + L"\\bash").c_str(), 0, KEY_READ, &none.h),
              ERROR_FILE_NOT_FOUND);
}

TEST(PackageView, ShowsThisMachinesPackages) {
    // No FakeDpkg here, so the view reads this machine's own package database.
    TestRoot root;
    Key uninstall;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstall, 0, KEY_READ, &uninstall.h), ERROR_SUCCESS);
    auto names = subKeys(uninstall.h);
    // The build's own dependencies are installed wherever this runs.
    EXPECT_NE(std::find(names.begin(), names.end(), L"zlib1g-dev"), names.end());
    // The size bound checks that a full system list comes through, not just one or two entries.
    EXPECT_GT(names.size(), 20u);
}
