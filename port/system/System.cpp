/*
 * Handles process-token privileges, machine shutdown and two system version queries.
 * setTokenPrivileges builds a variable-length TOKEN_PRIVILEGES in a byte buffer and applies it in
 * one AdjustTokenPrivileges call. shutdownSystem logs before handing over to initiateShutdown.
 */
#include "port/system/System.h"

#include <vector>

#include "port/logging/Log.h"
#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"

namespace {
constexpr const wchar_t* kKernel32 = L"kernel32.dll";
} // namespace

void enableAgentPrivileges() {
    setTokenPrivileges({{L"SeBackupPrivilege", SE_PRIVILEGE_ENABLED},
                        {L"SeRestorePrivilege", SE_PRIVILEGE_ENABLED},
                        {L"SeShutdownPrivilege", SE_PRIVILEGE_ENABLED}});
}

void setTokenPrivileges(const std::vector<std::pair<std::wstring, DWORD>>& privileges) {
    // The early return also keeps privileges.size() - 1 below from wrapping around.
    if (privileges.empty()) return;
    // TOKEN_PRIVILEGES with one entry per pair.
    std::vector<BYTE> buffer(sizeof(TOKEN_PRIVILEGES) + (privileges.size() - 1) * sizeof(LUID_AND_ATTRIBUTES));
    // TOKEN_PRIVILEGES already holds one LUID_AND_ATTRIBUTES, so n pairs need only n - 1 more in
    // the buffer.
    auto* state = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer.data());
    state->PrivilegeCount = static_cast<DWORD>(privileges.size());
    for (size_t i = 0; i < privileges.size(); ++i) {
        // An unknown name returns before the token is opened, so none of the listed privileges
        // change.
        if (!LookupPrivilegeValueW(nullptr, privileges[i].first.c_str(), &state->Privileges[i].Luid)) return;
        state->Privileges[i].Attributes = privileges[i].second;
    }
    HANDLE token = nullptr;
    // A token that cannot be opened is also passed over silently.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
    AdjustTokenPrivileges(token, FALSE, state, 0, nullptr, nullptr); // its result is not examined
    CloseHandle(token);
}

void shutdownSystem() {
    LOG_WARN(L"Shutting down system");
    initiateShutdown();
}

void initiateShutdown() {
    if (!InitiateSystemShutdownExW(nullptr, nullptr, 0, TRUE, FALSE,
                                   SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MAJOR_APPLICATION |
                                       SHTDN_REASON_MINOR_SECURITY))
        THROW_LOGGED(win32::Win32Error, GetLastError(), L"Win32 Error");
}

std::wstring getKernel32Version() {
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(kKernel32, &handle);
    if (size == 0) return {};
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(kKernel32, handle, size, block.data())) return {};
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root block "\" holds VS_FIXEDFILEINFO, and the length check refuses a block shorter than
    // that structure.
    if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
        length < sizeof(VS_FIXEDFILEINFO))
        return {};
    // The MS word holds major (high) and minor (low), and the LS word holds build and revision;
    // 0x000A0000 and 0x4A610001 give 10.0.19041.1.
    return std::to_wstring(HIWORD(fixed->dwFileVersionMS)) + L"." + std::to_wstring(LOWORD(fixed->dwFileVersionMS)) +
           L"." + std::to_wstring(HIWORD(fixed->dwFileVersionLS)) + L"." + std::to_wstring(LOWORD(fixed->dwFileVersionLS));
}

bool isServerEdition() {
    OSVERSIONINFOEXW wanted{};
    wanted.dwOSVersionInfoSize = sizeof wanted;
    wanted.wProductType = VER_NT_WORKSTATION;
    const DWORDLONG condition = VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
    // VerifyVersionInfoW succeeds only when the product type equals VER_NT_WORKSTATION, so the
    // negation is true for other product types and also when the call fails.
    return !VerifyVersionInfoW(&wanted, VER_PRODUCT_TYPE, condition);
}
