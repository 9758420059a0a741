// Machine setup: creates a machine root and registers what the product's installer would: drives and
// environment, the machine GUID, the services of the agent, the driver (with its Config key), the
// log processor and the static engine, every service account the product looks up, the users'
// hive, the kernel host that loads drivers, and the product's uninstall entry.
//
//   machine_setup [--root DIR] [--bin DIR] [--agent NAME] [--driver NAME] [--idle-service NAME]
//                 [--uninstaller NAME] [--kernel-host NAME]
//
// --root defaults to PLATFORM_ROOT (else the default root), --bin to this program's folder; the
// names are programs of the bin folder (defaults: Corvane.exe, Duskel.sys, idle_service,
// machine_uninstaller, kernelhost). Running it again updates the keys and keeps the machine GUID.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "windows.h"
#include "host/machine.h"
#include "host/text.h"
#include "host/errors.h"
#include "shared/Hex.h"

namespace {

struct Options {
    std::string root, bin;
    std::string agent = "Corvane.exe", driver = "Duskel.sys", idleService = "idle_service",
                uninstaller = "machine_uninstaller", kernelHost = "kernelhost";
};

// The service accounts the product names (the logger settings grant them access): the agent's, the
// log processor's, and the helper service's, a service of the product outside this system.
constexpr const char* kProductServiceAccounts[] = {"TavrinAgent", "LogProcessorService", "TavrinHelperService"};

bool g_failed = false;

void fail(const std::string& what, LSTATUS status) {
    std::fprintf(stderr, "machine_setup: %s failed: %lu %s\n", what.c_str(), static_cast<unsigned long>(status),
                 platform::systemMessage(static_cast<DWORD>(status)).c_str());
    g_failed = true;
}

class Key {
public:
    explicit Key(const std::wstring& path) : path_(path) {
        LSTATUS s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                                    nullptr, &key_, nullptr);
        if (s != ERROR_SUCCESS) {
            fail("creating HKLM\\" + platform::wideToUtf8(path), s);
            key_ = nullptr;
        }
    }
    ~Key() {
        if (key_) RegCloseKey(key_);
    }
    void text(const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ) {
        set(name, type, reinterpret_cast<const BYTE*>(value.c_str()),
            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    void multiText(const wchar_t* name, const std::wstring& value) {
        std::wstring data = value + L'\0';
        set(name, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    }
    void dword(const wchar_t* name, DWORD value) {
        set(name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    }
    bool hasValue(const wchar_t* name) {
        return key_ && RegQueryValueExW(key_, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    }

private:
    void set(const wchar_t* name, DWORD type, const BYTE* data, DWORD bytes) {
        if (!key_) return;
        LSTATUS s = RegSetValueExW(key_, name, 0, type, data, bytes);
        if (s != ERROR_SUCCESS) fail("setting " + platform::wideToUtf8(path_ + L"\\" + name), s);
    }
    std::wstring path_;
    HKEY key_ = nullptr;
};

std::string selfFolder() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    return std::filesystem::path(std::string(buf, static_cast<size_t>(n))).parent_path().string();
}

// The machine GUID: /etc/machine-id written as a GUID, or a random one without it.
std::wstring machineGuid() {
    std::ifstream in("/etc/machine-id");
    std::string id;
    std::getline(in, id);
    bool hex = id.size() == 32 && id.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!hex) {
        UUID u{};
        UuidCreate(&u);
        id.clear();
        platform::hex::appendDigits(id, u.Data1, 8);
        platform::hex::appendDigits(id, u.Data2, 4);
        platform::hex::appendDigits(id, u.Data3, 4);
        platform::hex::appendBytes(id, u.Data4, sizeof u.Data4);
    }
    id = platform::lowerAscii(id);
    std::string guid = id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
                       id.substr(20, 12);
    return platform::utf8ToWide(guid);
}

// A program of the bin folder as it appears in an ImagePath or uninstall command: its Windows
// path, quoted when it holds a blank.
std::wstring imagePath(const Options& o, const std::string& program) {
    std::wstring path = platform::toWindowsPath(std::filesystem::absolute(o.bin + "/" + program).lexically_normal().string());
    return path.find(L' ') == std::wstring::npos ? path : L"\"" + path + L"\"";
}

void settingIfAbsent(const char* section, const std::string& key, const std::string& value) {
    if (platform::setting(section, key, "\x01") != "\x01") return;
    if (!platform::writeSetting(section, key, value)) {
        std::fprintf(stderr, "machine_setup: cannot write [%s] %s to %s\n", section, key.c_str(),
                     platform::settingsFilePath().c_str());
        g_failed = true;
    }
}

void makeFolder(const std::wstring& windowsPath) {
    auto linux = platform::toLinuxPath(windowsPath);
    if (!linux) return;
    std::error_code ec;
    std::filesystem::create_directories(*linux, ec);
    if (ec) {
        std::fprintf(stderr, "machine_setup: cannot create %s: %s\n", linux->c_str(), ec.message().c_str());
        g_failed = true;
    }
}

// A folder of the product's data that the installer's ACL keeps to SYSTEM and the Administrators:
// the folder 0700, the files already in it 0600 (a root made before keeps nothing open to others).
void makePrivateFolder(const std::wstring& windowsPath) {
    makeFolder(windowsPath);
    auto linux = platform::toLinuxPath(windowsPath);
    if (!linux) return;
    if (::chmod(linux->c_str(), 0700) != 0) {
        std::fprintf(stderr, "machine_setup: cannot restrict %s: %s\n", linux->c_str(), std::strerror(errno));
        g_failed = true;
        return;
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(*linux, ec)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(entry.path().c_str(), 0600);
    }
}

// A file of the product's data that lies in a folder others may enter (the saved hash list): kept
// to SYSTEM and the Administrators (0600) when a root made before holds it.
void restrictFile(const std::wstring& windowsPath) {
    auto linux = platform::toLinuxPath(windowsPath);
    if (!linux) return;
    struct stat st {};
    if (::lstat(linux->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (::chmod(linux->c_str(), 0600) != 0) {
        std::fprintf(stderr, "machine_setup: cannot restrict %s: %s\n", linux->c_str(), std::strerror(errno));
        g_failed = true;
    }
}

void service(const std::wstring& name, DWORD type, DWORD start, const std::wstring& image, const std::wstring& display) {
    Key k(L"SYSTEM\\CurrentControlSet\\Services\\" + name);
    k.dword(L"Type", type);
    k.dword(L"Start", start);
    k.dword(L"ErrorControl", 1);
    k.text(L"ImagePath", image, REG_EXPAND_SZ);
    k.text(L"DisplayName", display);
    if (type & 0x30) k.text(L"ObjectName", L"LocalSystem");
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "machine_setup: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--root") o.root = next();
        else if (a == "--bin") o.bin = next();
        else if (a == "--agent") o.agent = next();
        else if (a == "--driver") o.driver = next();
        else if (a == "--idle-service") o.idleService = next();
        else if (a == "--uninstaller") o.uninstaller = next();
        else if (a == "--kernel-host") o.kernelHost = next();
        else {
            std::fprintf(stderr,
                         "usage: machine_setup [--root DIR] [--bin DIR] [--agent NAME] [--driver NAME] "
                         "[--idle-service NAME] [--uninstaller NAME] [--kernel-host NAME]\n");
            return 2;
        }
    }
    if (o.bin.empty()) o.bin = selfFolder();
    if (!o.root.empty()) {
        std::filesystem::create_directories(o.root);
        ::setenv("PLATFORM_ROOT", std::filesystem::absolute(o.root).lexically_normal().string().c_str(), 1);
    }
    std::string root = platform::machineRoot();
    std::error_code ec;
    std::filesystem::create_directories(root + "/drive_c", ec);
    ::chmod(root.c_str(), 0755);
    // The named kernel objects: everybody creates objects there, only an owner or root removes
    // one, so a process of any user may be the first to create a named object.
    std::string objects = root + "/objects";
    if (::mkdir(objects.c_str(), 01777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "machine_setup: cannot create %s: %s\n", objects.c_str(), std::strerror(errno));
        g_failed = true;
    }
    ::chmod(objects.c_str(), 01777);
    platform::reloadMachineSettings();

    // Drives and environment, written out so that the root describes itself.
    settingIfAbsent("drives", "C", root + "/drive_c");
    settingIfAbsent("drives", "Z", "/");
    settingIfAbsent("devices", "C", "\\Device\\HarddiskVolume1");
    settingIfAbsent("devices", "Z", "\\Device\\HarddiskVolume2");
    for (const char* name : {"ProgramData", "ProgramFiles", "SystemRoot", "SystemDrive", "ALLUSERSPROFILE", "TEMP",
                             "TMP", "PATH", "windir"}) {
        auto v = platform::environmentVariable(platform::utf8ToWide(name));
        if (v) settingIfAbsent("environment", name, platform::wideToUtf8(*v));
    }
    for (const wchar_t* folder : {L"%SystemRoot%\\System32", L"%TEMP%", L"%ProgramFiles%\\Halvora", L"C:\\Users\\Public"})
        makeFolder(platform::expandWindowsEnvironment(folder));
    // The configuration folder, the folders of crash dumps (the agent's own and those that Windows
    // Error Reporting writes for it) and the signed asset store, as the installer makes them.
    for (const wchar_t* folder : {L"%ProgramData%\\Tavrin\\Config", L"%ProgramData%\\Tavrin\\CrashDumps",
                                  L"%ProgramData%\\Tavrin\\UserCrashDumps", L"%ProgramData%\\Tavrin\\assets"})
        makePrivateFolder(platform::expandWindowsEnvironment(folder));
    // The service accounts the product looks up, and the kernel host that FilterLoad starts (any
    // program of the machine may load a driver, wherever it is installed).
    for (const char* account : kProductServiceAccounts) settingIfAbsent("service_accounts", account, "1");
    const std::string host = std::filesystem::absolute(o.bin + "/" + o.kernelHost).lexically_normal().string();
    if (!platform::writeSetting("kernel", "host", host)) {
        std::fprintf(stderr, "machine_setup: cannot write [kernel] host to %s\n", platform::settingsFilePath().c_str());
        g_failed = true;
    }

    // The users' hive, where every account keeps its HKEY_CURRENT_USER (HKEY_USERS\<its SID>): made
    // here, where an administrator runs, so that a user of the machine can make their own key in it.
    {
        HKEY users = nullptr;
        LSTATUS s = RegOpenKeyExW(HKEY_USERS, L"", 0, KEY_READ, &users);
        if (s != ERROR_SUCCESS) fail("opening HKEY_USERS", s);
        else RegCloseKey(users);
        ::chmod((root + "/registry/USER").c_str(), 01777); // a hive made before the sticky rule
    }

    {
        Key k(L"SOFTWARE\\Microsoft\\Cryptography");
        if (!k.hasValue(L"MachineGuid")) k.text(L"MachineGuid", machineGuid());
    }

    service(L"TavrinAgent", 0x10, 2, imagePath(o, o.agent), L"Tavrin Agent");
    service(L"LogProcessorService", 0x10, 3, imagePath(o, o.idleService), L"Log Processor Service");
    service(L"TavrinStaticEngine", 0x10, 3, imagePath(o, o.idleService), L"Tavrin Static Engine");
    service(L"TavrinMonitor", 0x2, 3, imagePath(o, o.driver), L"TavrinMonitor");
    {
        Key k(L"SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor");
        k.text(L"Group", L"FSFilter Activity Monitor");
        k.multiText(L"DependOnService", L"FltMgr");
    }
    {
        Key k(L"SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor\\Instances");
        k.text(L"DefaultInstance", L"TavrinMonitor Instance");
    }
    {
        Key k(L"SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor\\Instances\\TavrinMonitor Instance");
        k.text(L"Altitude", L"370030");
        k.dword(L"Flags", 0);
    }
    std::wstring dataDir = platform::expandWindowsEnvironment(L"%ProgramData%\\Tavrin\\");
    {
        Key k(L"SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor\\Config");
        k.text(L"ConfigsBaseDir", dataDir + L"Config\\");
        k.text(L"SavedHashesPath", dataDir + L"SavedHashes.bin");
    }
    // The saved hash list (and what a save stopped half-way left beside it) in the data folder.
    restrictFile(dataDir + L"SavedHashes.bin");
    restrictFile(dataDir + L"SavedHashes.bin.tmp");
    {
        Key k(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\HalvoraAgent_is1");
        std::wstring uninstaller = imagePath(o, o.uninstaller);
        k.text(L"DisplayName", L"Halvora Agent");
        k.text(L"DisplayVersion", L"1.0.0");
        k.text(L"Publisher", L"Halvora");
        k.text(L"InstallLocation", platform::expandWindowsEnvironment(L"%ProgramFiles%\\Halvora\\"));
        k.text(L"UninstallString", uninstaller);
        k.text(L"QuietUninstallString", uninstaller + L" /SILENT");
        char date[16];
        std::time_t now = std::time(nullptr);
        std::strftime(date, sizeof date, "%Y%m%d", std::gmtime(&now));
        k.text(L"InstallDate", platform::utf8ToWide(date));
        k.dword(L"EstimatedSize", 20480);
    }

    if (g_failed) return 1;
    std::printf("machine_setup: machine root %s is ready\n", root.c_str());
    return 0;
}
