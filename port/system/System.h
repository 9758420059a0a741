// Machine shutdown, process privileges, the kernel32 version, the product type.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "windows.h"

// Enables the backup, restore and shutdown privileges of the process (the agent's main calls it).
void enableAgentPrivileges();
// Sets the privileges (name, attributes) on the process token in the given order; when any name is
// unknown nothing changes. Never reports failure.
void setTokenPrivileges(const std::vector<std::pair<std::wstring, DWORD>>& privileges);

// WARN "Shutting down system", then initiateShutdown.
void shutdownSystem();
// Shuts this machine down at once, applications forced closed, no restart, reason "planned,
// application, security"; throws win32::Win32Error after its exception record.
void initiateShutdown();
// "major.minor.build.revision" of kernel32.dll's file version; empty when any step fails.
std::wstring getKernel32Version();
// Whether the product type is not workstation (VerifyVersionInfoW).
bool isServerEdition();
