// Removal of a folder tree. Links (reparse points) are never followed: a link inside the tree is
// removed itself, and a folder given as a link is refused. The removal never enters the root of a
// drive, nor a folder of another file system (a mount inside the tree).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "windows.h"

namespace tavrin::plovic {

// Asked when an item could not be deleted (its path and the Windows error): true goes on as if it
// had been removed, false makes the removal fail.
using DeleteFailureCallback = std::function<bool(const std::wstring& path, DWORD error)>;

// Deletes the folder and everything below it. Throws win32::Win32Error ("Win32 Error") when the
// removal failed (a folder that cannot be listed, or an item whose failure the callback refused),
// and, without deleting anything, when the folder is the root of a drive (ERROR_ACCESS_DENIED).
// A drive's root or a folder of another file system found below it is left as it is, and the
// callback is asked with ERROR_ACCESS_DENIED.
void removeDirectoryTree(const std::wstring& folder, const DeleteFailureCallback& onFailure);

// What a file or folder is, whatever name reaches it: its volume and its index on that volume.
struct FileIdentity {
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
    bool operator==(const FileIdentity&) const = default;
};
// The identity of what the path names; a link at the path itself is followed unless `ofLink`
// (then a link is reported as the link, `isLink` set). Nothing when it cannot be opened.
std::optional<FileIdentity> identityOf(const std::wstring& path, bool ofLink = false, bool* isLink = nullptr);
// The identities of the roots of the machine's drives that can be opened.
std::vector<FileIdentity> driveRootIdentities();

// Whether the folder, named in any way (a link, "..", another drive's name for the same place),
// is the root of a drive or holds one in the tree below it that a removal would walk (links and
// other file systems left out). A folder whose identity cannot be read counts as one.
bool holdsDriveRoot(const std::wstring& folder);

} // namespace tavrin::plovic
