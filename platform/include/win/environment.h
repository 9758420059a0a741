// The environment of the machine: the Windows variables come from the machine root's settings
// ([environment]), with this process's changes on top; names compare without regard to case.
#pragma once

#include "win/basetypes.h"

DWORD ExpandEnvironmentStringsW(const wchar_t* src, wchar_t* dst, DWORD size);
DWORD GetEnvironmentVariableW(const wchar_t* name, wchar_t* buffer, DWORD size);
BOOL SetEnvironmentVariableW(const wchar_t* name, const wchar_t* value);
