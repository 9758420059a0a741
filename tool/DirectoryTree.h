// Removal of a folder tree. Links (reparse points) are never followed: a link inside the tree is
// removed itself, and a folder given as a link is refused.
#pragma once

#include <functional>
#include <string>

#include "windows.h"

namespace tavrin::plovic {

// Asked when an item could not be deleted (its path and the Windows error): true goes on as if it
// had been removed, false makes the removal fail.
using DeleteFailureCallback = std::function<bool(const std::wstring& path, DWORD error)>;

// Deletes the folder and everything below it. Throws win32::Win32Error ("Win32 Error") when the
// removal failed (a folder that cannot be listed, or an item whose failure the callback refused).
void removeDirectoryTree(const std::wstring& folder, const DeleteFailureCallback& onFailure);

} // namespace tavrin::plovic
