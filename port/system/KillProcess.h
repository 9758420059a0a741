// Ending a process from user mode by terminating its threads.
#pragma once

#include "windows.h"

// Terminates every thread of the process with exit code 5. A thread that is already gone is passed
// over; every other thread that cannot be opened or terminated is logged (WARN "Error killing thread
// %d:%d. GLE: %d") and counted as a survivor. Returns true when some thread survived. Throws
// win32::Win32Error when the threads cannot be listed.
bool killProcessThreads(DWORD processId);
