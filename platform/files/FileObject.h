// The kernel object of a file handle, and helpers shared by the file and path functions.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "files/ShareModes.h"
#include "objects/KernelObject.h"
#include "win/files.h"

namespace platform {

class FileObject : public KernelObject {
public:
    FileObject(int fd, std::string linuxPath, std::wstring windowsPath, bool directory, bool deleteOnClose,
               std::unique_ptr<ShareLock> share)
        : fd_(fd), linuxPath_(std::move(linuxPath)), windowsPath_(std::move(windowsPath)), directory_(directory),
          deleteOnClose_(deleteOnClose), share_(std::move(share)) {}
    ~FileObject() override;

    ObjectType type() const override { return ObjectType::File; }
    std::wstring name() const override { return windowsPath_; }
    int fileDescriptor() const override { return fd_; }
    GenericMapping genericMapping() const override {
        return {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    }
    void lastHandleClosed() override;

    const std::string& linuxPath() const { return linuxPath_; }
    bool directory() const { return directory_; }

private:
    int fd_;
    std::string linuxPath_;
    std::wstring windowsPath_;
    bool directory_;
    bool deleteOnClose_;
    std::unique_ptr<ShareLock> share_;
};

// The file object of a handle that grants `required`; sets the last error and returns null otherwise.
std::shared_ptr<FileObject> referenceFile(HANDLE file, ACCESS_MASK required);

// A Windows path as a Linux path; sets the last error (2, 3, 123, 53) and returns nullopt on failure.
std::optional<std::string> linuxPathOf(const wchar_t* windowsPath);

// What Windows would report for a file of this mode and name (a symbolic link at that name adds
// FILE_ATTRIBUTE_REPARSE_POINT; an empty name leaves it out).
DWORD attributesOf(const struct stat& st, const std::string& linuxPath);
// Read-only: the file keeps none of its write bits.
inline bool isReadOnly(const struct stat& st) { return !S_ISLNK(st.st_mode) && (st.st_mode & 0222) == 0; }

FILETIME fileTimeOf(const struct timespec& ts);
struct timespec timespecOf(const FILETIME& ft);
// Attributes, times and size of a file as GetFileAttributesExW reports them.
void fillAttributeData(const struct stat& st, const std::string& linuxPath, WIN32_FILE_ATTRIBUTE_DATA& data);
// What fstat tells of an open file and its creation time (as creationTimeOf), from one query;
// false with errno.
bool statOpenFile(int fd, struct stat& st, FILETIME& creation);
// The creation time: the birth time where the file system keeps one, else the last-write time.
FILETIME creationTimeOf(int dirFd, const char* path, int fd, const struct stat& st);

} // namespace platform
