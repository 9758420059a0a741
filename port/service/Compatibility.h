// The Windows XP fix of the "ProgramData" variable and the version test it uses.
#pragma once

#include "windows.h"

// VerifyVersionInfoW on major version, minor version and service-pack major, each compared as
// greater or equal.
bool isWindowsVersionOrGreater(DWORD major, DWORD minor, WORD servicePackMajor = 0);

// Start-up step, run before main as the first process-wide object: on Windows XP and Server 2003
// (5.1 up to, not including, 6.0) sets the process's "ProgramData" variable to
// "%ALLUSERSPROFILE%\Application Data"; on failure logs an ERROR and goes on. Other versions:
// nothing changes.
void applyProgramDataCompatibility();
