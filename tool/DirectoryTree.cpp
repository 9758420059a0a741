#include "tool/DirectoryTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"
#include "port/logging/Log.h"
#include "port/strings/Strings.h"

#define TREE_LOG(level, ...) LOG_AT(::tavrin::LogLevel::level, "FileUtilities", __VA_ARGS__)

namespace tavrin::plovic {

namespace {

bool isReadOnly(const struct stat& st) { return (st.st_mode & 0222) == 0; }

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
};

// Makes a regular file writable through a descriptor of the file itself (never through a link).
void makeFileWritable(int folder, const std::string& name) {
    Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (file.fd >= 0 && ::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(file.fd, (st.st_mode & 07777) | S_IWUSR);
}

class TreeRemoval {
public:
    explicit TreeRemoval(const DeleteFailureCallback& onFailure) : onFailure_(onFailure) {}

    // Removes the folder `name` of `parent` (open as `folder`), whose Windows path is `path`.
    bool removeFolder(int parent, const std::string& name, int folder, const std::wstring& path) {
        bool result = true;
        const int listing = ::dup(folder);
        DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (!dir) {
            if (listing >= 0) ::close(listing);
            return false;
        }
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0) {
                    TREE_LOG(Error, L"Failed to iterate over directory %s, GetLastError() = %d", path,
                             static_cast<int>(platform::win32FromErrno(errno)));
                    result = false;
                }
                break;
            }
            const std::string child = entry->d_name;
            if (child == "." || child == "..") continue;
            const std::wstring childPath = path + L"\\" + utf8ToUtf16(child);
            struct stat st {};
            if (::fstatat(folder, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue; // gone meanwhile
                st.st_mode = S_IFREG | 0600;
            }
            if (S_ISDIR(st.st_mode)) {
                Descriptor sub(::openat(folder, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (sub.fd >= 0) {
                    if (!removeFolder(folder, child, sub.fd, childPath)) result = false;
                    continue;
                }
                if (errno != ELOOP && errno != ENOTDIR) {
                    // A folder that cannot be opened cannot be listed: it stays, and so does the tree.
                    result = false;
                    continue;
                }
                // Replaced by something else meanwhile: removed as an item of its own below.
            }
            if (!removeItem(folder, child, st, childPath)) result = false;
        }
        ::closedir(dir);

        struct stat self {};
        if (::fstat(folder, &self) == 0 && isReadOnly(self)) {
            TREE_LOG(Info, L"Directory %s is read-only, changing to read-write", path);
            ::fchmod(folder, (self.st_mode & 07777) | S_IWUSR);
        }
        if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) {
            TREE_LOG(Info, L"Successfully deleted directory %s", path);
        } else {
            const DWORD error = platform::win32FromErrno(errno);
            TREE_LOG(Error, L"Failed to delete directory %s, GetLastError() = %d", path, static_cast<int>(error));
            if (!onFailure_(path, error)) result = false;
        }
        return result;
    }

private:
    // A file, a link or any other item that is not a folder: the item itself is removed.
    bool removeItem(int folder, const std::string& name, const struct stat& st, const std::wstring& path) {
        if (S_ISREG(st.st_mode) && isReadOnly(st)) {
            TREE_LOG(Info, L"File %s is read-only, changing to read-write", path);
            makeFileWritable(folder, name);
        }
        if (::unlinkat(folder, name.c_str(), 0) == 0) {
            TREE_LOG(Info, L"Successfully deleted file %s", path);
            return true;
        }
        const DWORD error = platform::win32FromErrno(errno);
        TREE_LOG(Error, L"Failed to delete file %s, GetLastError() = %d", path, static_cast<int>(error));
        return onFailure_(path, error);
    }

    const DeleteFailureCallback& onFailure_;
};

} // namespace

void removeDirectoryTree(const std::wstring& folder, const DeleteFailureCallback& onFailure) {
    DWORD error = ERROR_PATH_NOT_FOUND;
    const auto linuxPath = platform::toLinuxPath(folder, &error);
    if (!linuxPath) THROW_LOGGED(win32::Win32Error, error, L"Win32 Error");
    std::string path = *linuxPath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.find_last_of('/');
    const std::string parentPath = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);

    Descriptor parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Descriptor top(parent.fd >= 0 ? ::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                  : -1);
    if (top.fd < 0) {
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : platform::win32FromErrno(errno));
        THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    }
    TreeRemoval removal(onFailure);
    if (!removal.removeFolder(parent.fd, name, top.fd, folder)) {
        SetLastError(ERROR_DIR_NOT_EMPTY);
        THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    }
}

} // namespace tavrin::plovic
