// The computer's names.
#pragma once

#include <string>

#include "windows.h"

// GetComputerNameExW of the format; throws win32::Win32Error "GetComputerNameExW failed" (after its
// exception record) when the size query does not answer ERROR_MORE_DATA (so also for an empty name)
// or the second call fails.
std::wstring getComputerNameByFormat(COMPUTER_NAME_FORMAT format);
