// Test helper: registry calls from another process.
//   registry_client write <key under HKLM> <value prefix> <count>
//       sets <prefix><i> = REG_DWORD i and <prefix>s<i> = REG_SZ "<prefix>-<i>" for i < count; exit 0 when all succeeded
//   registry_client try <key under HKLM>
//       prints the results of: open for reading, query "Probe", open for writing, create the key's
//       sub-key "Child", as "<open-read> <query> <open-write> <create>"
//   registry_client user <key under HKCU>
//       creates the key, sets "v" = REG_DWORD 7 and reads it back; prints
//       "<create> <set> <query> <value read> <the token's user SID>"
//   registry_client hold <path>...
//       takes an exclusive flock on each path it can open (folders or files), prints "held <count>"
//       and waits until it is killed
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "windows.h"
#include "host/text.h"

namespace {

std::wstring wide(const char* s) { return platform::utf8ToWide(s); }

int write(const std::wstring& path, const std::wstring& prefix, int count) {
    HKEY key = nullptr;
    LSTATUS e = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (e != ERROR_SUCCESS) return 10;
    for (int i = 0; i < count; ++i) {
        DWORD v = static_cast<DWORD>(i);
        std::wstring name = prefix + std::to_wstring(i);
        if (RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) != ERROR_SUCCESS)
            return 11;
        std::wstring text = prefix + L"-" + std::to_wstring(i);
        std::wstring sname = prefix + L"s" + std::to_wstring(i);
        if (RegSetValueExW(key, sname.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS)
            return 12;
    }
    RegCloseKey(key);
    return 0;
}

int probe(const std::wstring& path) {
    HKEY key = nullptr;
    LSTATUS openRead = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
    LSTATUS query = -1;
    if (openRead == ERROR_SUCCESS) {
        query = RegQueryValueExW(key, L"Probe", nullptr, nullptr, nullptr, nullptr);
        RegCloseKey(key);
    }
    HKEY w = nullptr;
    LSTATUS openWrite = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &w);
    if (w) RegCloseKey(w);
    HKEY c = nullptr;
    std::wstring child = path + L"\\Child";
    LSTATUS create = RegCreateKeyExW(HKEY_LOCAL_MACHINE, child.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &c, nullptr);
    if (c) RegCloseKey(c);
    std::printf("%d %d %d %d\n", openRead, query, openWrite, create);
    return 0;
}

int user(const std::wstring& path) {
    HKEY key = nullptr;
    LSTATUS create =
        RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    DWORD v = 7, back = 0, size = sizeof back;
    LSTATUS set = create == ERROR_SUCCESS
                      ? RegSetValueExW(key, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v)
                      : -1;
    LSTATUS query = create == ERROR_SUCCESS
                        ? RegQueryValueExW(key, L"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&back), &size)
                        : -1;
    if (key) RegCloseKey(key);
    HANDLE token = nullptr;
    std::string sid = "?";
    BYTE info[256];
    DWORD need = 0;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
        GetTokenInformation(token, TokenUser, info, sizeof info, &need)) {
        wchar_t* text = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info)->User.Sid, &text)) {
            sid = platform::wideToUtf8(text);
            LocalFree(text);
        }
    }
    if (token) CloseHandle(token);
    std::printf("%d %d %d %u %s\n", create, set, query, back, sid.c_str());
    return 0;
}

int hold(int count, char** paths) {
    int held = 0;
    for (int i = 0; i < count; ++i) {
        int fd = ::open(paths[i], O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ++held;
    }
    std::printf("held %d\n", held);
    std::fflush(stdout);
    for (;;) ::pause();
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "write") return write(wide(argv[2]), wide(argv[3]), std::atoi(argv[4]));
    if (argc == 3 && std::string(argv[1]) == "try") return probe(wide(argv[2]));
    if (argc == 3 && std::string(argv[1]) == "user") return user(wide(argv[2]));
    if (argc >= 3 && std::string(argv[1]) == "hold") return hold(argc - 2, argv + 2);
    std::fprintf(stderr, "usage: registry_client write|try|user|hold ...\n");
    return 2;
}
