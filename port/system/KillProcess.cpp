/*
 * Walks a snapshot of one process's threads and terminates each in turn. A thread that cannot be
 * opened or terminated only sets the result flag, so the loop goes on to the remaining threads.
 */
#include "port/system/KillProcess.h"

#include "port/logging/Log.h"
#include "port/system/ThreadsEnumerator.h"

bool killProcessThreads(DWORD processId) {
    tavrin::ThreadsEnumerator threads(processId);
    bool survived = false;
    for (THREADENTRY32& entry : threads) {
        DWORD threadId = entry.th32ThreadID;
        HANDLE thread = OpenThread(THREAD_TERMINATE, FALSE, threadId);
        if (!thread) {
            DWORD error = GetLastError();
            if (error == ERROR_INVALID_PARAMETER) continue; // the thread has ended
            LOG_WARN(L"Error killing thread %d:%d. GLE: %d", processId, threadId, error);
            survived = true;
            continue;
        }
        if (!TerminateThread(thread, 5)) {
            DWORD error = GetLastError();
            LOG_WARN(L"Error killing thread %d:%d. GLE: %d", processId, threadId, error);
            survived = true;
        }
        // The handle is closed whether or not the termination worked.
        CloseHandle(thread);
    }
    return survived;
}
