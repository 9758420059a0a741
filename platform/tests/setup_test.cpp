// Machine setup: the root it makes answers for drives, environment and the installer's keys.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "platform/testsupport/ChildProcess.h"
#include "platform/testsupport/TestRoot.h"
#include "windows.h"
#include "host/machine.h"
#include "host/text.h"

using testsupport::TestRoot;

namespace {

std::optional<std::wstring> readString(const std::wstring& path, const wchar_t* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &k) != ERROR_SUCCESS)
        return std::nullopt;
    wchar_t buf[1024] = {};
    DWORD bytes = sizeof buf, type = 0;
    LSTATUS s = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &bytes);
    RegCloseKey(k);
    if (s != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    return std::wstring(buf);
}

std::optional<DWORD> readDword(const std::wstring& path, const wchar_t* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
    DWORD value = 0, bytes = sizeof value, type = 0;
    LSTATUS s = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes);
    RegCloseKey(k);
    if (s != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
    return value;
}

int runSetup(const TestRoot& root, const std::string& bin) {
    int status = testsupport::runProgram({testsupport::binPath("machine_setup"), "--root", root.path(), "--bin", bin});
    platform::reloadMachineSettings();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::wstring kServices = L"SYSTEM\\CurrentControlSet\\Services\\";

} // namespace

TEST(MachineSetup, RegistersWhatTheInstallerWould) {
    TestRoot root;
    std::string bin = std::filesystem::path(testsupport::binPath("machine_setup")).parent_path();
    ASSERT_EQ(runSetup(root, bin), 0);

    // Drives and environment.
    EXPECT_EQ(platform::setting("drives", "C", ""), root.path() + "/drive_c");
    EXPECT_EQ(platform::environmentVariable(L"ProgramData").value_or(L""), L"C:\\ProgramData");
    EXPECT_TRUE(std::filesystem::is_directory(root.driveC() + "/ProgramData/Tavrin/Config"));
    EXPECT_TRUE(std::filesystem::is_directory(root.driveC() + "/Windows/System32"));

    // The named objects' folder and the users' hive are there for everybody: a user's process may
    // create the first named object of the machine and its own HKEY_CURRENT_USER.
    for (const char* shared : {"/objects", "/registry/USER"}) {
        struct stat st {};
        ASSERT_EQ(::stat((root.path() + shared).c_str(), &st), 0) << shared;
        EXPECT_EQ(st.st_mode & 07777, 01777u) << shared;
    }

    // Every service account the product looks up, and the kernel host any program's FilterLoad starts.
    for (const wchar_t* account : {L"NT SERVICE\\TavrinAgent", L"NT SERVICE\\LogProcessorService",
                                   L"NT SERVICE\\TavrinHelperService"}) {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        wchar_t domain[32];
        DWORD sidSize = sizeof sid, domainSize = 32;
        SID_NAME_USE use{};
        EXPECT_TRUE(LookupAccountNameW(nullptr, account, sid, &sidSize, domain, &domainSize, &use))
            << platform::wideToUtf8(account) << " " << GetLastError();
    }
    EXPECT_EQ(platform::setting("kernel", "host"), bin + "/kernelhost");

    // The machine GUID from /etc/machine-id.
    auto guid = readString(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid");
    ASSERT_TRUE(guid);
    ASSERT_EQ(guid->size(), 36u);
    for (size_t i : {8, 13, 18, 23}) EXPECT_EQ((*guid)[i], L'-');
    std::ifstream idFile("/etc/machine-id");
    std::string id;
    if (std::getline(idFile, id) && id.size() == 32) {
        std::wstring compact = *guid;
        std::erase(compact, L'-');
        EXPECT_EQ(platform::wideToUtf8(compact), id);
    }

    // Services: the agent, the driver with its Config key, the two outside services.
    struct Case {
        const wchar_t* name;
        DWORD type, start;
        std::string program;
    } cases[] = {
        {L"TavrinAgent", 0x10, 2, "Corvane.exe"},
        {L"TavrinMonitor", 0x2, 3, "Duskel.sys"},
        {L"LogProcessorService", 0x10, 3, "idle_service"},
        {L"TavrinStaticEngine", 0x10, 3, "idle_service"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(readDword(kServices + c.name, L"Type"), c.type) << c.name;
        EXPECT_EQ(readDword(kServices + c.name, L"Start"), c.start) << c.name;
        EXPECT_EQ(readString(kServices + c.name, L"ImagePath"), platform::toWindowsPath(bin + "/" + c.program)) << c.name;
    }
    auto configs = readString(kServices + L"TavrinMonitor\\Config", L"ConfigsBaseDir");
    ASSERT_TRUE(configs);
    EXPECT_EQ(*configs, L"C:\\ProgramData\\Tavrin\\Config\\");
    EXPECT_TRUE(readString(kServices + L"TavrinMonitor\\Config", L"SavedHashesPath"));

    // The uninstall entry runs the stand-in uninstaller, which only records its command line.
    auto uninstall =
        readString(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\HalvoraAgent_is1", L"UninstallString");
    ASSERT_TRUE(uninstall);
    std::wstring line = *uninstall + L" /VERYSILENT /NORESTART";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << GetLastError();
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(testsupport::readFile(root.path() + "/uninstall.log"), "/VERYSILENT /NORESTART\n");
}

// The configuration folder, the crash-dump folders and the asset store are for SYSTEM and the
// Administrators, as the installer's ACL makes them, and so is the saved hash list: nobody else reads
// the proxy password or the agent's identifier, nor holds the files open. Running setup again
// restricts what an older root left open.
TEST(MachineSetup, TheProductsPrivateFoldersAreForAdministratorsOnly) {
    TestRoot root;
    std::string bin = std::filesystem::path(testsupport::binPath("machine_setup")).parent_path();
    ASSERT_EQ(runSetup(root, bin), 0);
    const std::string data = root.driveC() + "/ProgramData/Tavrin/";
    const auto mode = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
    };
    for (const char* folder : {"Config", "CrashDumps", "UserCrashDumps", "assets"})
        EXPECT_EQ(mode(data + folder), 0700u) << folder;

    ::chmod((data + "Config").c_str(), 0755);
    ::chmod((data + "assets").c_str(), 0755);
    const char* files[] = {"Config/UserConfig.json", "assets/assets", "assets/bl-1.asset", "SavedHashes.bin",
                           "SavedHashes.bin.tmp"};
    for (const char* file : files) {
        std::ofstream(data + file) << "x";
        ::chmod((data + file).c_str(), 0644);
    }
    ASSERT_EQ(runSetup(root, bin), 0);
    EXPECT_EQ(mode(data + "Config"), 0700u);
    EXPECT_EQ(mode(data + "assets"), 0700u);
    for (const char* file : files) EXPECT_EQ(mode(data + file), 0600u) << file;
}

TEST(MachineSetup, RunningAgainKeepsTheMachineGuid) {
    TestRoot root;
    std::string bin = std::filesystem::path(testsupport::binPath("machine_setup")).parent_path();
    ASSERT_EQ(runSetup(root, bin), 0);
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
    std::wstring mine = L"11111111-2222-3333-4444-555555555555";
    RegSetValueExW(k, L"MachineGuid", 0, REG_SZ, reinterpret_cast<const BYTE*>(mine.c_str()),
                   static_cast<DWORD>((mine.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
    ASSERT_EQ(runSetup(root, bin), 0);
    EXPECT_EQ(readString(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid"), mine);
}

TEST(MachineSetup, ASettingsFileItCannotWriteIsAFailure) {
    TestRoot root;
    std::filesystem::create_directories(root.path() + "/machine.ini"); // no file can take its place
    std::string bin = std::filesystem::path(testsupport::binPath("machine_setup")).parent_path();
    EXPECT_EQ(runSetup(root, bin), 1);
}

// On a root that machine setup made, another account of the machine makes named objects and keeps
// its own HKEY_CURRENT_USER (HKEY_USERS\<its token's SID>); what it plants under another account's
// name in the users' hive is not that account's key.
TEST(MachineSetup, AUserOfTheMachineMakesObjectsAndItsOwnKeys) {
    SKIP_UNLESS_ROOT("run helpers as another account");
    TestRoot root;
    std::string bin = std::filesystem::path(testsupport::binPath("machine_setup")).parent_path();
    ASSERT_EQ(runSetup(root, bin), 0);
    const testsupport::ChildProcess::Options nobody{.user = testsupport::nobodyUid(), .group = testsupport::nobodyGid()};
    {
        testsupport::ChildProcess user({testsupport::binPath("objects_helper"), "create-event", "Global\\FirstOfAll"},
                                       nobody);
        auto status = user.wait();
        ASSERT_TRUE(status && WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 0) << user.readAll();
    }
    std::string sid;
    {
        testsupport::ChildProcess user({testsupport::binPath("registry_client"), "user", "Software\\Mine"}, nobody);
        auto line = user.readLine();
        ASSERT_TRUE(line);
        ASSERT_EQ(line->substr(0, 10), "0 0 0 7 S-") << *line;
        sid = line->substr(8);
    }
    EXPECT_EQ(sid.rfind("S-1-5-21-", 0), 0u) << sid; // the account's SID, as its token names it
    HKEY mine = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, (platform::utf8ToWide(sid) + L"\\Software\\Mine").c_str(), 0, KEY_READ, &mine),
              ERROR_SUCCESS);
    RegCloseKey(mine);

    // The account plants a key under SYSTEM's name, with a value of its choosing.
    const std::string planted = root.path() + "/registry/USER/S-1-5-18";
    {
        testsupport::ChildProcess user(
            {"/bin/sh", "-c",
             "mkdir '" + planted + "' && printf 'name \"S-1-5-18\"\\nvalue \"Planted\" REG_DWORD dword:0x1\\n' > '" +
                 planted + "/.key'"},
            nobody);
        auto status = user.wait();
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << user.readAll();
    }
    HKEY own = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &own, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(own);
    HKEY current = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, L"S-1-5-18", 0, KEY_READ, &current), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(current, L"Planted", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    RegCloseKey(current);
    struct stat st {};
    ASSERT_EQ(::stat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

// FilterLoad starts the kernel host that machine setup recorded in the machine root, whatever
// program calls it: never a "kernelhost" that lies beside the caller (as one lies beside this test).
TEST(FilterLoad, TheKernelHostComesFromTheMachineRoot) {
    TestRoot root;
    HKEY service = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &service, nullptr),
              ERROR_SUCCESS);
    const std::wstring image = platform::toWindowsPath(root.writeFile("drive_c/bogus.sys", "not a module"));
    ASSERT_EQ(RegSetValueExW(service, L"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                             static_cast<DWORD>((image.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(service);
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(testsupport::binPath("kernelhost"))));
    EXPECT_EQ(static_cast<uint32_t>(FilterLoad(L"TavrinMonitor")), 0x80070002u); // no host recorded
    // The recorded host runs (and finds that the image is no driver).
    ASSERT_TRUE(platform::writeSetting("kernel", "host", testsupport::binPath("kernelhost")));
    EXPECT_EQ(static_cast<uint32_t>(FilterLoad(L"TavrinMonitor")), 0x800700C1u);
}
