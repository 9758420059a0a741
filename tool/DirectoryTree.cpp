#include "tool/DirectoryTree.h"

#include <utility>
#include <vector>

#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"
#include "port/files/PathJoin.h"
#include "port/logging/Log.h"

#define TREE_LOG(level, ...) LOG_AT(::tavrin::LogLevel::level, "FileUtilities", __VA_ARGS__)

namespace tavrin::plovic {

namespace {

bool isLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool isFolder(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !isLink(attributes); }

class TreeRemoval {
public:
    explicit TreeRemoval(const DeleteFailureCallback& onFailure) : onFailure_(onFailure) {}

    // Removes the folder and what it holds; false when something of it stays. A folder replaced
    // by a link since it was listed is removed as the link it now is.
    bool removeFolder(const std::wstring& path) {
        const DWORD now = GetFileAttributesW(path.c_str());
        if (now != INVALID_FILE_ATTRIBUTES && !isFolder(now)) return removeItem(path, now);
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
        std::vector<std::pair<std::wstring, DWORD>> entries;
        WIN32_FIND_DATAW data{};
        const HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_NOT_FOUND) return entries;
            TREE_LOG(Error, L"Failed to iterate over directory %s, GetLastError() = %d", path,
                     static_cast<int>(GetLastError()));
            complete = false;
            return entries;
        }
        do {
            const std::wstring name = data.cFileName;
            if (name != L"." && name != L"..") entries.emplace_back(name, data.dwFileAttributes);
        } while (FindNextFileW(find, &data));
        const DWORD error = GetLastError();
        FindClose(find);
        if (error != ERROR_NO_MORE_FILES) {
            TREE_LOG(Error, L"Failed to iterate over directory %s, GetLastError() = %d", path, static_cast<int>(error));
            complete = false;
        }
        return entries;
    }

    // A file, a link or any other item that is not a folder: the item itself is removed (a link to
    // a folder by RemoveDirectoryW, which removes the link and not its target).
    bool removeItem(const std::wstring& path, DWORD attributes) {
        if (!isLink(attributes) && (attributes & FILE_ATTRIBUTE_READONLY)) {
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
    TreeRemoval removal(onFailure);
    if (!removal.removeFolder(path)) {
        SetLastError(ERROR_DIR_NOT_EMPTY);
        THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    }
}

} // namespace tavrin::plovic
