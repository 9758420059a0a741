/*
 * Reads a computer name in two calls: a null buffer asks for the needed size, then the sized
 * string is filled and trimmed to the length written.
 */
#include "port/system/SystemInformationUtils.h"

#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"

std::wstring getComputerNameByFormat(COMPUTER_NAME_FORMAT format) {
    DWORD size = 0;
    if (GetComputerNameExW(format, nullptr, &size) || GetLastError() != ERROR_MORE_DATA)
        THROW_LOGGED(win32::Win32Error, GetLastError(), L"GetComputerNameExW failed");
    std::wstring name(size, L'\0');
    if (!GetComputerNameExW(format, name.data(), &size))
        THROW_LOGGED(win32::Win32Error, GetLastError(), L"GetComputerNameExW failed");
    name.resize(size);
    return name;
}
