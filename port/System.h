// Machine shutdown, the kernel32 version.
#pragma once

#include <string>

#include "windows.h"

// WARN "Shutting down system", then initiateShutdown.
void shutdownSystem();
// Shuts this machine down at once, applications forced closed, no restart, reason "planned,
// application, security"; throws win32::Win32Error after its exception record.
void initiateShutdown();
// "major.minor.build.revision" of kernel32.dll's file version; empty when any step fails.
std::wstring getKernel32Version();
