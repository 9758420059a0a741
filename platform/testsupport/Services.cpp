#include "platform/testsupport/Services.h"

#include <thread>

#include "platform/testsupport/TestRoot.h"
#include "host/machine.h"
#include "host/process.h"

namespace testsupport {

bool registerService(const std::wstring& name, const std::wstring& imagePath, DWORD type, DWORD start,
                     const std::wstring& account) {
    HKEY key = nullptr;
    std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\" + name;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    bool ok = RegSetValueExW(key, L"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), 4) == ERROR_SUCCESS &&
              RegSetValueExW(key, L"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), 4) == ERROR_SUCCESS &&
              RegSetValueExW(key, L"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(imagePath.c_str()),
                             static_cast<DWORD>((imagePath.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    if (ok && !account.empty())
        ok = RegSetValueExW(key, L"ObjectName", 0, REG_SZ, reinterpret_cast<const BYTE*>(account.c_str()),
                            static_cast<DWORD>((account.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

std::wstring serviceImage(const std::string& program, const std::wstring& arguments) {
    // Services may run as other accounts, which must reach the program.
    std::wstring image =
        platform::joinWindowsCommandLine({platform::toWindowsPath(runnableByAnyAccount(binPath(program)))});
    return arguments.empty() ? image : image + L" " + arguments;
}

SERVICE_STATUS_PROCESS waitForServiceState(SC_HANDLE service, DWORD state, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    SERVICE_STATUS_PROCESS s{};
    for (;;) {
        DWORD needed = 0;
        if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s), sizeof s, &needed))
            return s;
        if (s.dwCurrentState == state || std::chrono::steady_clock::now() >= deadline) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace testsupport
