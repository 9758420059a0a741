// A named, page-file-backed file mapping whose views are handed out as shared handles that unmap
// on their last release.
#pragma once

#include <memory>
#include <string>

#include "windows.h"

namespace tavrin {

class SharedMemory {
public:
    enum Mode : DWORD { Read = 1, Write = 2, ReadWrite = 3 };

    SharedMemory() = default;
    // Releases the current view handle and closes the mapping; views still held elsewhere stay mapped.
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // CreateFileMappingW on the page file, PAGE_READWRITE, the given size and name; an existing
    // mapping of the name is opened (created() is then false). Failure: log-then-throw
    // win32::Win32Error (file SharedMemory).
    void create(const std::wstring& name, DWORD size, SECURITY_ATTRIBUTES* attributes);
    // A view of the whole mapping with the access of the mode; unmapped when the last holder of
    // the returned handle releases it. Failure: log-then-throw win32::Win32Error.
    std::shared_ptr<void> map(DWORD mode);
    // 1 -> FILE_MAP_READ, 2 -> FILE_MAP_WRITE, 3 -> both; anything else: log-then-throw
    // std::invalid_argument "invalid flag value".
    static DWORD accessFlags(DWORD mode);

    bool created() const { return created_; }
    HANDLE handle() const { return mapping_; }

private:
    bool created_ = false;
    HANDLE mapping_ = INVALID_HANDLE_VALUE;
    std::shared_ptr<void> view_;
};

} // namespace tavrin
