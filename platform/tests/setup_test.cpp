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
    DWORD bytes = sizeof buf / 2, type = 0;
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
    if (!testsupport::isRoot()) GTEST_SKIP() << "machine setup writes HKEY_LOCAL_MACHINE, which needs an administrator";
    TestRoot root;
    std::string bin = std::filesystem::path(testsupport::binPath("machine_setup")).parent_path();
    ASSERT_EQ(runSetup(root, bin), 0);

    // Drives and environment.
    EXPECT_EQ(platform::setting("drives", "C", ""), root.path() + "/drive_c");
    EXPECT_EQ(platform::environmentVariable(L"ProgramData").value_or(L""), L"C:\\ProgramData");
    EXPECT_TRUE(std::filesystem::is_directory(root.driveC() + "/ProgramData/Tavrin/Config"));
    EXPECT_TRUE(std::filesystem::is_directory(root.driveC() + "/Windows/System32"));

    // The named objects' folder is there for everybody: a user's process may create the first
    // named object of the machine.
    struct stat objects {};
    ASSERT_EQ(::stat((root.path() + "/objects").c_str(), &objects), 0);
    EXPECT_EQ(objects.st_mode & 07777, 01777u);
    {
        testsupport::ChildProcess user({testsupport::binPath("objects_helper"), "create-event", "Global\\FirstOfAll"},
                                       {.user = testsupport::nobodyUid(), .group = testsupport::nobodyGid()});
        auto status = user.wait();
        ASSERT_TRUE(status && WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 0) << user.readAll();
    }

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
        {L"TavrinAgent", 0x10, 2, "Corvane"},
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

TEST(MachineSetup, RunningAgainKeepsTheMachineGuid) {
    if (!testsupport::isRoot()) GTEST_SKIP() << "machine setup writes HKEY_LOCAL_MACHINE, which needs an administrator";
    TestRoot root;
    std::string bin = std::filesystem::path(testsupport::binPath("machine_setup")).parent_path();
    ASSERT_EQ(runSetup(root, bin), 0);
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
    std::wstring mine = L"11111111-2222-3333-4444-555555555555";
    RegSetValueExW(k, L"MachineGuid", 0, REG_SZ, reinterpret_cast<const BYTE*>(mine.c_str()),
                   static_cast<DWORD>((mine.size() + 1) * 2));
    RegCloseKey(k);
    ASSERT_EQ(runSetup(root, bin), 0);
    EXPECT_EQ(readString(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid"), mine);
}

TEST(MachineSetup, ASettingsFileItCannotWriteIsAFailure) {
    if (!testsupport::isRoot()) GTEST_SKIP() << "machine setup writes HKEY_LOCAL_MACHINE, which needs an administrator";
    TestRoot root;
    std::filesystem::create_directories(root.path() + "/machine.ini"); // no file can take its place
    std::string bin = std::filesystem::path(testsupport::binPath("machine_setup")).parent_path();
    EXPECT_EQ(runSetup(root, bin), 1);
}
