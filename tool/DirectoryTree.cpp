#include "tool/DirectoryTree.h"

#include <utility>
#include <vector>

#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"
#include "port/files/PathJoin.h"
#include "port/logging/Log.h"
#include "port/sync/Handle.h"

#define TREE_LOG(level, ...) LOG_AT(::tavrin::LogLevel::level, "FileUtilities", __VA_ARGS__)

namespace tavrin::plovic {

namespace {

bool isLinkAttributes(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool isFolder(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !isLinkAttributes(attributes); }

bool isDriveRootIdentity(const FileIdentity& identity, const std::vector<FileIdentity>& roots) {
    for (const FileIdentity& root : roots)
        if (root == identity) return true;
    return false;
}

// The folder's entries ("." and ".." left out) with their attributes; `error` is the listing's
// failure (0 when it listed everything).
std::vector<std::pair<std::wstring, DWORD>> listEntries(const std::wstring& path, DWORD& error) {
    std::vector<std::pair<std::wstring, DWORD>> entries;
    error = ERROR_SUCCESS;
    WIN32_FIND_DATAW data{};
    const HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) error = ERROR_SUCCESS;
        return entries;
    }
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") entries.emplace_back(name, data.dwFileAttributes);
    } while (FindNextFileW(find, &data));
    error = GetLastError();
    FindClose(find);
    if (error == ERROR_NO_MORE_FILES) error = ERROR_SUCCESS;
    return entries;
}

class TreeRemoval {
public:
    TreeRemoval(const DeleteFailureCallback& onFailure, std::vector<FileIdentity> driveRoots, DWORD volume)
        : onFailure_(onFailure), driveRoots_(std::move(driveRoots)), volume_(volume) {}

    // Removes the folder and what it holds; false when something of it stays. A folder replaced
    // by a link since it was listed is removed as the link it now is. A drive's root, or a folder
    // of another file system, is not entered: it stays.
    bool removeFolder(const std::wstring& path) {
        const DWORD now = GetFileAttributesW(path.c_str());
        if (now != INVALID_FILE_ATTRIBUTES && !isFolder(now)) return removeItem(path, now);
        bool link = false;
        const std::optional<FileIdentity> identity = identityOf(path, true, &link);
        if (identity && link)
            return removeItem(path, (now == INVALID_FILE_ATTRIBUTES ? 0 : now) | FILE_ATTRIBUTE_REPARSE_POINT);
        if (identity && (identity->volume != volume_ || isDriveRootIdentity(*identity, driveRoots_))) {
            TREE_LOG(Error, L"Not entering directory %s: it is the root of a drive or of another file system", path);
            return onFailure_(path, ERROR_ACCESS_DENIED);
        }
        bool result = true;
        for (const auto& [name, attributes] : listFolder(path, result)) {
            const std::wstring childPath = joinPath(path, name);
            if (!(isFolder(attributes) ? removeFolder(childPath) : removeItem(childPath, attributes))) result = false;
        }

        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && isFolder(attributes) && (attributes & FILE_ATTRIBUTE_READONLY)) {
            TREE_LOG(Info, L"Directory %s is read-only, changing to read-write", path);
            SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
        }
        if (RemoveDirectoryW(path.c_str())) {
            TREE_LOG(Info, L"Successfully deleted directory %s", path);
        } else {
            const DWORD error = GetLastError();
            TREE_LOG(Error, L"Failed to delete directory %s, GetLastError() = %d", path, static_cast<int>(error));
            if (!onFailure_(path, error)) result = false;
        }
        return result;
    }

private:
    // The folder's entries ("." and ".." left out) with their attributes; a folder that cannot be
    // listed clears `complete` (it stays, and so does the tree).
    static std::vector<std::pair<std::wstring, DWORD>> listFolder(const std::wstring& path, bool& complete) {
        DWORD error = ERROR_SUCCESS;
        auto entries = listEntries(path, error);
        if (error != ERROR_SUCCESS) {
            TREE_LOG(Error, L"Failed to iterate over directory %s, GetLastError() = %d", path, static_cast<int>(error));
            complete = false;
        }
        return entries;
    }

    // A file, a link or any other item that is not a folder: the item itself is removed (a link to
    // a folder by RemoveDirectoryW, which removes the link and not its target).
    bool removeItem(const std::wstring& path, DWORD attributes) {
        if (!isLinkAttributes(attributes) && (attributes & FILE_ATTRIBUTE_READONLY)) {
            TREE_LOG(Info, L"File %s is read-only, changing to read-write", path);
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        }
        const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                                     : DeleteFileW(path.c_str());
        if (removed) {
            TREE_LOG(Info, L"Successfully deleted file %s", path);
            return true;
        }
        const DWORD error = GetLastError();
        TREE_LOG(Error, L"Failed to delete file %s, GetLastError() = %d", path, static_cast<int>(error));
        return onFailure_(path, error);
    }

    const DeleteFailureCallback& onFailure_;
    const std::vector<FileIdentity> driveRoots_;
    const DWORD volume_;
};

} // namespace

void removeDirectoryTree(const std::wstring& folder, const DeleteFailureCallback& onFailure) {
    std::wstring path = folder;
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) SetLastError(ERROR_PATH_NOT_FOUND);
        THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    }
    if (!isFolder(attributes)) {
        // A file, or a link whose target is not this tree's to remove.
        SetLastError(ERROR_DIRECTORY);
        THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    }
    const std::optional<FileIdentity> top = identityOf(path);
    std::vector<FileIdentity> roots = driveRootIdentities();
    if (!top || isDriveRootIdentity(*top, roots)) {
        // A drive's root is never emptied (and one whose identity cannot be read may be one).
        SetLastError(top ? ERROR_ACCESS_DENIED : GetLastError());
        THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    }
    TreeRemoval removal(onFailure, std::move(roots), top->volume);
    if (!removal.removeFolder(path)) {
        SetLastError(ERROR_DIR_NOT_EMPTY);
        THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    }
}

std::optional<FileIdentity> identityOf(const std::wstring& path, bool ofLink, bool* isLink) {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (ofLink ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    win32::ScopedHandle handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, flags, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle.get() == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle.get(), &info)) return std::nullopt;
    if (isLink) *isLink = isLinkAttributes(info.dwFileAttributes);
    return FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

std::vector<FileIdentity> driveRootIdentities() {
    std::vector<FileIdentity> roots;
    const DWORD drives = GetLogicalDrives();
    for (int letter = 0; letter < 26; ++letter) {
        if (!(drives & (1u << letter))) continue;
        if (const auto root = identityOf(std::wstring(1, static_cast<wchar_t>(L'A' + letter)) + L":\\"))
            roots.push_back(*root);
    }
    return roots;
}

bool holdsDriveRoot(const std::wstring& folder) {
    const std::optional<FileIdentity> top = identityOf(folder);
    if (!top) return true;
    const std::vector<FileIdentity> roots = driveRootIdentities();
    if (isDriveRootIdentity(*top, roots)) return true;
    // The tree as the removal walks it: its folders, without links, on the folder's own file
    // system. A folder that cannot be listed is not walked (nor can it be removed).
    std::vector<std::wstring> pending{folder};
    while (!pending.empty()) {
        const std::wstring path = std::move(pending.back());
        pending.pop_back();
        DWORD error = ERROR_SUCCESS;
        for (const auto& [name, attributes] : listEntries(path, error)) {
            if (!isFolder(attributes)) continue;
            const std::wstring child = joinPath(path, name);
            bool link = false;
            const std::optional<FileIdentity> identity = identityOf(child, true, &link);
            if (!identity || link) continue;
            if (isDriveRootIdentity(*identity, roots)) return true;
            if (identity->volume == top->volume) pending.push_back(child);
        }
    }
    return false;
}

} // namespace tavrin::plovic
