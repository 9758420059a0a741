/*
 * Limits the ProgramData fix to Windows versions from 5.1 up to, but not including, 6.0, where
 * that variable is set from ALLUSERSPROFILE. It also provides the version test that decides this.
 */
#include "port/service/Compatibility.h"

#include "port/logging/Log.h"
#include "port/files/PathJoin.h"
#include "port/files/PathUtils.h"

bool isWindowsVersionOrGreater(DWORD major, DWORD minor, WORD servicePackMajor) {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    info.wServicePackMajor = servicePackMajor;
    DWORDLONG mask = 0;
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

void applyProgramDataCompatibility() {
    std::wstring allUsers = expandEnvironment(L"%ALLUSERSPROFILE%");
    // The two tests bound the range. On 5.2 the first holds and the second fails, so the variable
    // is set; on 6.1 the second holds and nothing changes. The expansion above runs on every
    // version.
    if (!isWindowsVersionOrGreater(5, 1) || isWindowsVersionOrGreater(6, 0)) return;
    const std::wstring value = tavrin::joinPath(allUsers, L"Application Data");
    if (!SetEnvironmentVariableW(L"ProgramData", value.c_str()))
        LOG_ERROR(L"Failed to apply %ProgramData% compatibility variable!");
}
