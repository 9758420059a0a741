/*
 * Waits and locks on Windows objects that turn every result other than success into a logged
 * win32::Win32Error. waitFailureCode picks the code, so a time-out and an abandoned mutex can be
 * told apart from a failed wait, which carries the last error.
 */
#include "port/sync/Lockable.h"

#include "port/sync/Handle.h"
#include "port/logging/Log.h"
#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"

namespace win32 {

namespace {

// The code a failed wait is thrown with.
DWORD waitFailureCode(DWORD result) {
    if (result == WAIT_TIMEOUT) return WAIT_TIMEOUT;
    // Multi-object waits report abandonment as WAIT_ABANDONED_0 plus the handle's index, so this
    // range covers all of them: an abandoned second handle returns WAIT_ABANDONED_0 + 1 and also
    // maps to ERROR_ABANDONED_WAIT_0.
    if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + MAXIMUM_WAIT_OBJECTS) return ERROR_ABANDONED_WAIT_0;
    return GetLastError();
}

} // namespace

void Waitable::wait(DWORD milliseconds) {
    DWORD result = WaitForSingleObject(handle(), milliseconds);
    if (result == WAIT_OBJECT_0) return;
    THROW_LOGGED(win32::Win32Error, waitFailureCode(result), L"Win32 Error");
}

size_t waitForAny(const std::vector<HANDLE>& handles) {
    DWORD count = static_cast<DWORD>(handles.size());
    DWORD result = WaitForMultipleObjects(count, handles.data(), FALSE, INFINITE);
    // Results 0 to count-1 give the signalled index. An INFINITE wait cannot time out, so every
    // other result is an abandonment or a failure.
    if (result < WAIT_OBJECT_0 + count) return result - WAIT_OBJECT_0;
    THROW_LOGGED(win32::Win32Error, waitFailureCode(result), L"Win32 Error");
}

Mutex::Mutex(const std::wstring& name, SECURITY_ATTRIBUTES* attributes) {
    handle_ = CreateMutexW(attributes, FALSE, name.empty() ? nullptr : name.c_str());
    if (!handle_) {
        // Keeps the member at -1, the value the closing rule ignores, rather than the null that
        // CreateMutexW returned.
        handle_ = INVALID_HANDLE_VALUE;
        THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    }
}

Mutex::~Mutex() { win32HandleClose(handle_); }

void Mutex::lock() {
    DWORD result = WaitForSingleObject(handle_, INFINITE);
    if (result == WAIT_OBJECT_0) return;
    if (result == WAIT_ABANDONED_0) {
        // The wait made us the owner; nobody else could ever lock it if we kept it while throwing.
        LOG_ERROR(L"Mutex was abandoned by its previous owner; releasing it");
        ReleaseMutex(handle_);
    }
    THROW_LOGGED(win32::Win32Error, waitFailureCode(result), L"Win32 Error");
}

void Mutex::unlock() {
    if (!ReleaseMutex(handle_)) THROW_LOGGED(win32::Win32Error, L"Win32 Error");
}

} // namespace win32
