// The system uptime, sessions, the program's own path, image paths of processes, the agent's
// version texts and running a command line.
#pragma once

#include <cstdint>
#include <string>

#include "windows.h"

// Time since boot in 100 ns units; 0 when the system routine is missing.
uint64_t getSystemUptime();
// Throws win32::Win32Error after its exception record.
DWORD getProcessSessionId(DWORD processId);
// The program's own executable as a Windows path; empty when it cannot be read.
std::wstring getModuleFilePath();
// The NT device path of a process's image; throws win32::Win32Error (no exception record).
std::wstring getProcessImageFileName(HANDLE process);
// "major.minor.patch.build" and that text, "+", the 40-digit source revision and "-Release.x86".
std::wstring getAgentVersion();
std::wstring getFullAgentVersion();

// Starts a command line (never through a shell) and returns its exit code: after it ended when
// `wait`, else normally STILL_ACTIVE (259). Throws win32::Win32Error (after its exception record)
// when the process cannot be started.
DWORD runCommand(const std::wstring& commandLine, bool wait);
// The same for a program and its arguments: the program's path is quoted when it holds blanks.
DWORD runCommand(const std::wstring& imagePath, const std::wstring& arguments, bool wait);
