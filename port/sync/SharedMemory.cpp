/*
 * Owns one file-mapping handle and the most recent view. create replaces the mapping; map returns
 * a shared handle whose deleter unmaps and keeps a copy in view_, so that view stays mapped at
 * least until the next map, the next create or destruction.
 */
#include "port/sync/SharedMemory.h"

#include <stdexcept>

#include "port/sync/Handle.h"
#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"

namespace tavrin {

SharedMemory::~SharedMemory() {
    view_.reset();
    win32HandleClose(mapping_);
}

void SharedMemory::create(const std::wstring& name, DWORD size, SECURITY_ATTRIBUTES* attributes) {
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, attributes, PAGE_READWRITE, 0, size, name.c_str());
    if (!h) THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    // Read straight after the successful call, before anything else can change the last error.
    created_ = GetLastError() != ERROR_ALREADY_EXISTS;
    // The old view and mapping are dropped only once the new mapping exists, so a failed create
    // leaves the previous state intact.
    view_.reset();
    win32HandleClose(mapping_);
    mapping_ = h;
}

DWORD SharedMemory::accessFlags(DWORD mode) {
    switch (mode) {
    case Read: return FILE_MAP_READ;
    case Write: return FILE_MAP_WRITE;
    case ReadWrite: return FILE_MAP_READ | FILE_MAP_WRITE;
    default: THROW_LOGGED(std::invalid_argument, "invalid flag value");
    }
}

std::shared_ptr<void> SharedMemory::map(DWORD mode) {
    DWORD access = accessFlags(mode);
    void* view = MapViewOfFile(mapping_, access, 0, 0, 0);
    if (!view) THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    // Should the handle's allocation fail, shared_ptr unmaps the view itself before rethrowing.
    std::shared_ptr<void> handle(view, [](void* p) { UnmapViewOfFile(p); });
    view_ = handle;
    return handle;
}

} // namespace tavrin
