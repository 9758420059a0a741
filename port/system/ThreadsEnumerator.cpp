/*
 * Iterates one process's threads from a thread snapshot, skipping entries owned by other
 * processes. begin and next share the single entry_ buffer, so every iterator points at that same
 * buffer and holds its thread only until the next step.
 */
#include "port/system/ThreadsEnumerator.h"

#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"
#include "port/sync/Handle.h"

namespace tavrin {

ThreadsEnumerator::ThreadsEnumerator(DWORD processId) : processId_(processId) {
    entry_.dwSize = sizeof entry_;
    snapshot_ = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, processId);
    if (snapshot_ == INVALID_HANDLE_VALUE) THROW_LOGGED(win32::Win32Error, GetLastError(), L"Win32 Error");
}

ThreadsEnumerator::~ThreadsEnumerator() {
    win32HandleClose(snapshot_);
}

ThreadsEnumerator::Iterator ThreadsEnumerator::begin() {
    // dwSize is set again before each call, as Thread32First and Thread32Next require it.
    entry_.dwSize = sizeof entry_;
    if (!Thread32First(snapshot_, &entry_)) THROW_LOGGED(win32::Win32Error, GetLastError(), L"Win32 Error");
    if (entry_.th32OwnerProcessID == processId_) return Iterator(this, &entry_);
    return Iterator(this, next());
}

THREADENTRY32* ThreadsEnumerator::next() {
    while (true) {
        entry_.dwSize = sizeof entry_;
        if (!Thread32Next(snapshot_, &entry_)) {
            DWORD error = GetLastError();
            if (error == ERROR_NO_MORE_FILES) return nullptr;
            THROW_LOGGED(win32::Win32Error, error, L"Win32 Error");
        }
        if (entry_.th32OwnerProcessID == processId_) return &entry_;
    }
}

} // namespace tavrin
