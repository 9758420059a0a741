// Removal of a folder tree. Links are never followed: a link inside the tree is removed itself,
// and the walk goes by folder descriptors, so a folder that is replaced by a link while the walk
// runs cannot lead it outside the tree.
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
