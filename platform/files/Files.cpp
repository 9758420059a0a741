// CreateFileW and the calls on file handles, attributes, deletion, folders, temporary files,
// free space and the run-time's descriptors of handles.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <utility>

#include "files/FileObject.h"
#include "files/Rename.h"
#include "security/SecurityInternal.h"
#include "win/errors.h"
#include "win/files.h"
#include "win/handles.h"
#include "win/security.h"
#include "win/text.h"
#include "host/machine.h"
#include "host/errors.h"
#include "host/process.h"
#include "shared/Hex.h"

namespace platform {

FileObject::~FileObject() {
    share_.reset();
    if (fd_ >= 0) ::close(fd_);
}

void FileObject::lastHandleClosed() {
    if (!deleteOnClose_) return;
    if (directory_)
        ::rmdir(linuxPath_.c_str());
    else
        ::unlink(linuxPath_.c_str());
}

std::shared_ptr<FileObject> referenceFile(HANDLE file, ACCESS_MASK required) {
    DWORD error = 0;
    auto obj = referenceHandle(file, ObjectType::File, required, &error);
    if (!obj) {
        SetLastError(error);
        return nullptr;
    }
    return std::static_pointer_cast<FileObject>(obj);
}

std::optional<std::string> linuxPathOf(const wchar_t* windowsPath) {
    if (!windowsPath || !*windowsPath) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    // Characters that no Windows file name may hold (after the long-path or device prefix and the drive).
    std::wstring_view p(windowsPath);
    size_t start = 0;
    if (p.size() >= 4 && p[0] == L'\\' && p[1] == L'\\' && (p[2] == L'?' || p[2] == L'.') && p[3] == L'\\') start = 4;
    if (p.size() >= start + 2 && p[start + 1] == L':') start += 2;
    for (size_t i = start; i < p.size(); ++i) {
        wchar_t c = p[i];
        if (c == L'<' || c == L'>' || c == L'"' || c == L'|' || c == L'?' || c == L'*' || c == L':' || c < 0x20) {
            SetLastError(ERROR_INVALID_NAME);
            return std::nullopt;
        }
    }
    DWORD error = 0;
    auto r = toLinuxPath(windowsPath, &error);
    if (!r) SetLastError(error);
    return r;
}

DWORD attributesOf(const struct stat& st, const std::string& path) {
    DWORD a = 0;
    if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    if (isReadOnly(st)) a |= FILE_ATTRIBUTE_READONLY;
    // A symbolic link is what Windows calls a reparse point: the attributes are its target's (a
    // link to a folder is a folder) with the reparse-point mark, so that a walk can leave it alone.
    struct stat ls {};
    if (S_ISLNK(st.st_mode) || (!path.empty() && ::lstat(path.c_str(), &ls) == 0 && S_ISLNK(ls.st_mode)))
        a |= FILE_ATTRIBUTE_REPARSE_POINT;
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

FILETIME fileTimeOf(const struct timespec& ts) { return makeFileTime(fileTimeFromTimespec(ts)); }

struct timespec timespecOf(const FILETIME& ft) { return timespecFromFileTime(fileTimeValue(ft)); }

void fillAttributeData(const struct stat& st, const std::string& path, WIN32_FILE_ATTRIBUTE_DATA& d) {
    d.dwFileAttributes = attributesOf(st, path);
    d.ftCreationTime = creationTimeOf(AT_FDCWD, path.c_str(), -1, st);
    d.ftLastAccessTime = fileTimeOf(st.st_atim);
    d.ftLastWriteTime = fileTimeOf(st.st_mtim);
    uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    d.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
}

bool statOpenFile(int fd, struct stat& st, FILETIME& creation) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        if (errno != ENOSYS) return false;
        if (::fstat(fd, &st) != 0) return false;
        creation = fileTimeOf(st.st_mtim);
        return true;
    }
    const auto time = [](const struct statx_timestamp& t) {
        struct timespec ts {};
        ts.tv_sec = static_cast<time_t>(t.tv_sec);
        ts.tv_nsec = static_cast<long>(t.tv_nsec);
        return ts;
    };
    st = {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = static_cast<ino_t>(sx.stx_ino);
    st.st_mode = sx.stx_mode;
    st.st_nlink = static_cast<nlink_t>(sx.stx_nlink);
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
    st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st.st_atim = time(sx.stx_atime);
    st.st_mtim = time(sx.stx_mtime);
    st.st_ctim = time(sx.stx_ctime);
    creation = fileTimeOf((sx.stx_mask & STATX_BTIME) ? time(sx.stx_btime) : st.st_mtim);
    return true;
}

FILETIME creationTimeOf(int dirFd, const char* path, int fd, const struct stat& st) {
    struct statx sx {};
    int rc = fd >= 0 ? ::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) : ::statx(dirFd, path, 0, STATX_BTIME, &sx);
    if (rc == 0 && (sx.stx_mask & STATX_BTIME)) {
        struct timespec ts {};
        ts.tv_sec = static_cast<time_t>(sx.stx_btime.tv_sec);
        ts.tv_nsec = static_cast<long>(sx.stx_btime.tv_nsec);
        return fileTimeOf(ts);
    }
    return fileTimeOf(st.st_mtim);
}

} // namespace platform

using platform::FileObject;
using platform::linuxPathOf;
using platform::referenceFile;

namespace {

bool fail(DWORD error) {
    SetLastError(error);
    return false;
}

HANDLE failHandle(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

DWORD errorForPath(int err, const std::string& path, platform::ErrnoUse use = platform::ErrnoUse::General) {
    if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    return platform::win32FromErrnoForPath(err, path, use);
}

const platform::GenericMapping kFileMapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                            FILE_ALL_ACCESS};

// The machine's temporary folder as a Windows path with a trailing '\'.
std::wstring tempPath() {
    std::optional<std::wstring> v;
    for (const wchar_t* name : {L"TMP", L"TEMP", L"USERPROFILE", L"SystemRoot"}) {
        v = platform::environmentVariable(name);
        if (v && !v->empty()) break;
    }
    std::wstring p = v && !v->empty() ? *v : L"C:\\Windows";
    for (auto& c : p)
        if (c == L'/') c = L'\\';
    if (p.back() != L'\\') p.push_back(L'\\');
    return p;
}

// Whether a Linux path names a program file: its name ends with ".exe" in any letter case.
bool hasExeExtension(const std::string& path) {
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".exe";
}

// Whether a descriptor keeps a file or folder to its owner: a DACL is present and allows nothing
// to anybody but the owner (the descriptor's, else `owner`), SYSTEM and Administrators.
bool ownerOnlyDescriptor(PSECURITY_DESCRIPTOR sd, const platform::SidBytes& defaultOwner) {
    if (!sd) return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) return false;
    PSID ownerSid = nullptr;
    GetSecurityDescriptorOwner(sd, &ownerSid, &defaulted);
    platform::SidBytes owner = ownerSid ? platform::sidBytes(ownerSid) : defaultOwner;
    ACL_SIZE_INFORMATION info{};
    if (!GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) return false;
    for (DWORD i = 0; i < info.AceCount; ++i) {
        LPVOID ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return false;
        if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        platform::SidBytes sid = platform::sidBytes(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
        if (sid != owner && !platform::isAdministrativeSid(sid)) return false;
    }
    return true;
}

// Whether the security given at creation keeps the new file or folder to its owner (the creator
// when the descriptor names none). Such files are made 0600 and folders 0700.
bool ownerOnly(const SECURITY_ATTRIBUTES* security) {
    if (!security || !security->lpSecurityDescriptor) return false;
    return ownerOnlyDescriptor(security->lpSecurityDescriptor, platform::processToken().user);
}

// Creates a folder and its missing parents (Linux path). Returns 0 or an errno value.
int makeFolders(const std::string& path, mode_t leafMode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        int e = makeFolders(path.substr(0, slash), 0755);
        if (e) return e;
    }
    if (::mkdir(path.c_str(), leafMode) != 0 && errno != EEXIST) return errno;
    if (leafMode & 07000) ::chmod(path.c_str(), leafMode);
    return 0;
}

} // namespace

HANDLE CreateFileW(const wchar_t* fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flagsAndAttributes, HANDLE) {
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return failHandle(ERROR_INVALID_PARAMETER);
    if (shareMode & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) return failHandle(ERROR_INVALID_PARAMETER);
    ACCESS_MASK access = platform::mapGenericAccess(desiredAccess, kFileMapping);
    if (access & MAXIMUM_ALLOWED) access = (access & ~MAXIMUM_ALLOWED) | FILE_ALL_ACCESS;
    if (disposition == TRUNCATE_EXISTING && !(access & FILE_WRITE_DATA)) return failHandle(ERROR_INVALID_PARAMETER);
    bool deleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    if (deleteOnClose) access |= DELETE;
    auto path = linuxPathOf(fileName);
    if (!path) return INVALID_HANDLE_VALUE;

    const bool reads = (access & (FILE_READ_DATA | FILE_EXECUTE)) != 0;
    const bool writes = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    const bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    int mode = writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (writes && !(access & FILE_WRITE_DATA)) mode |= O_APPEND;

    const bool openLink = (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    struct stat st {};
    bool existed = (openLink ? ::lstat(path->c_str(), &st) : ::stat(path->c_str(), &st)) == 0;
    if (existed && S_ISDIR(st.st_mode)) {
        if (disposition == CREATE_NEW) return failHandle(ERROR_FILE_EXISTS);
        if (!(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) || truncates || writes)
            return failHandle(ERROR_ACCESS_DENIED);
        mode = O_RDONLY | O_DIRECTORY;
    }

    // No open waits for another program: a FIFO opens at once (non-blocking), whoever its writer
    // is; descriptors are made blocking again once open. With FILE_FLAG_OPEN_REPARSE_POINT a link at
    // the name is opened itself, never followed.
    mode |= O_NONBLOCK | (openLink ? O_NOFOLLOW : 0);
    int fd = -1;
    bool created = false;
    for (int attempt = 0; fd < 0 && attempt < 10; ++attempt) {
        if (disposition == CREATE_NEW || ((disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) && !existed)) {
            fd = ::open(path->c_str(), mode | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                created = true;
                break;
            }
            if (errno == EEXIST && disposition != CREATE_NEW) {
                existed = true; // made by someone else meanwhile: open it as existing
                continue;
            }
            return failHandle(errorForPath(errno, *path, platform::ErrnoUse::CreateFile));
        }
        fd = ::open(path->c_str(), mode | O_CLOEXEC);
        if (fd < 0 && openLink && errno == ELOOP && !writes && !truncates) {
            // The link itself: its attributes can be read, its data cannot.
            fd = ::open(path->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) break;
        }
        if (fd < 0) {
            if (errno == ENOENT && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)) {
                existed = false; // removed meanwhile: create it
                continue;
            }
            if (errno == EISDIR) return failHandle(ERROR_ACCESS_DENIED);
            return failHandle(errorForPath(errno, *path));
        }
    }
    if (fd < 0) return failHandle(ERROR_SHARING_VIOLATION);

    const int statusFlags = ::fcntl(fd, F_GETFL);
    if (statusFlags >= 0 && (statusFlags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK);
    struct stat fst {};
    ::fstat(fd, &fst);
    const bool directory = S_ISDIR(fst.st_mode);
    if (!created && (writes || truncates) && platform::isReadOnly(fst)) {
        ::close(fd);
        return failHandle(ERROR_ACCESS_DENIED);
    }
    std::unique_ptr<platform::ShareLock> share;
    DWORD e = platform::ShareLock::acquire(fd, fst, platform::shareRequest(access, shareMode), share);
    if (e != ERROR_SUCCESS) {
        ::close(fd);
        return failHandle(e);
    }
    if (!created && truncates && fst.st_size != 0) {
        int tfd = (mode & O_ACCMODE) == O_RDONLY ? ::open(path->c_str(), O_WRONLY | O_CLOEXEC) : fd;
        int rc = tfd < 0 ? -1 : ::ftruncate(tfd, 0);
        int err = errno;
        if (tfd != fd && tfd >= 0) ::close(tfd);
        if (rc != 0) {
            ::close(fd);
            return failHandle(platform::win32FromErrno(err));
        }
    }
    if (created && ownerOnly(security)) {
        ::fchmod(fd, 0600);
        fst.st_mode = (fst.st_mode & ~07777) | 0600;
    }
    if (created && hasExeExtension(*path)) {
        // A new program file can be run by whoever may read it, as its default ACL allows on Windows.
        const mode_t readable = fst.st_mode & 0444;
        fst.st_mode |= readable >> 2;
        ::fchmod(fd, fst.st_mode & 07777);
    }
    if (created && (flagsAndAttributes & FILE_ATTRIBUTE_READONLY)) ::fchmod(fd, fst.st_mode & 07555);

    auto obj = std::make_shared<FileObject>(fd, *path, std::wstring(fileName), directory, deleteOnClose,
                                            std::move(share));
    HANDLE h = platform::insertHandle(std::move(obj), access);
    SetLastError(existed && !created && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                     ? ERROR_ALREADY_EXISTS
                     : ERROR_SUCCESS);
    return h;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
    if (bytesRead) *bytesRead = 0;
    auto f = referenceFile(file, FILE_READ_DATA);
    if (!f) return FALSE;
    if (f->directory()) return fail(ERROR_INVALID_FUNCTION);
    if (!buffer && bytesToRead) return fail(ERROR_NOACCESS);
    ssize_t n;
    do {
        if (overlapped) {
            off_t offset = static_cast<off_t>((static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset);
            n = ::pread(f->fileDescriptor(), buffer, bytesToRead, offset);
        } else {
            n = ::read(f->fileDescriptor(), buffer, bytesToRead);
        }
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(platform::win32FromErrno(errno));
    if (bytesRead) *bytesRead = static_cast<DWORD>(n);
    if (overlapped) {
        overlapped->Internal = 0;
        overlapped->InternalHigh = static_cast<ULONG_PTR>(n);
        if (overlapped->hEvent) SetEvent(overlapped->hEvent);
        if (n == 0 && bytesToRead > 0) return fail(ERROR_HANDLE_EOF);
    }
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
    if (bytesWritten) *bytesWritten = 0;
    auto f = referenceFile(file, 0);
    if (!f) return FALSE;
    if (!(platform::handleAccess(file) & (FILE_WRITE_DATA | FILE_APPEND_DATA))) return fail(ERROR_ACCESS_DENIED);
    if (f->directory()) return fail(ERROR_INVALID_FUNCTION);
    if (!buffer && bytesToWrite) return fail(ERROR_NOACCESS);
    const char* p = static_cast<const char*>(buffer);
    size_t done = 0;
    bool toEnd = overlapped && overlapped->Offset == 0xFFFFFFFFu && overlapped->OffsetHigh == 0xFFFFFFFFu;
    off_t offset = 0;
    if (overlapped && !toEnd)
        offset = static_cast<off_t>((static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset);
    if (toEnd) offset = ::lseek(f->fileDescriptor(), 0, SEEK_END);
    while (done < bytesToWrite) {
        ssize_t n = overlapped ? ::pwrite(f->fileDescriptor(), p + done, bytesToWrite - done, offset + static_cast<off_t>(done))
                               : ::write(f->fileDescriptor(), p + done, bytesToWrite - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (bytesWritten) *bytesWritten = static_cast<DWORD>(done);
            return fail(errno == EFBIG ? ERROR_DISK_FULL : platform::win32FromErrno(errno));
        }
        done += static_cast<size_t>(n);
    }
    if (bytesWritten) *bytesWritten = static_cast<DWORD>(done);
    if (overlapped) {
        overlapped->Internal = 0;
        overlapped->InternalHigh = done;
        if (overlapped->hEvent) SetEvent(overlapped->hEvent);
    }
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD moveMethod) {
    auto f = referenceFile(file, 0);
    if (!f) return FALSE;
    int whence = moveMethod == FILE_BEGIN ? SEEK_SET : moveMethod == FILE_CURRENT ? SEEK_CUR : moveMethod == FILE_END ? SEEK_END : -1;
    if (whence < 0) return fail(ERROR_INVALID_PARAMETER);
    off_t base = whence == SEEK_SET ? 0 : ::lseek(f->fileDescriptor(), 0, whence);
    if (base < 0) return fail(platform::win32FromErrno(errno));
    if (distance.QuadPart < 0 && base < -distance.QuadPart) return fail(ERROR_NEGATIVE_SEEK);
    off_t pos = ::lseek(f->fileDescriptor(), base + static_cast<off_t>(distance.QuadPart), SEEK_SET);
    if (pos < 0) return fail(platform::win32FromErrno(errno));
    if (newPosition) newPosition->QuadPart = pos;
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod) {
    LARGE_INTEGER d;
    d.QuadPart = distanceHigh ? static_cast<LONGLONG>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                                      static_cast<uint32_t>(distance))
                              : distance;
    LARGE_INTEGER pos;
    if (!SetFilePointerEx(file, d, &pos, moveMethod)) return INVALID_SET_FILE_POINTER;
    if (distanceHigh) *distanceHigh = pos.HighPart;
    SetLastError(ERROR_SUCCESS);
    return pos.LowPart;
}

BOOL SetEndOfFile(HANDLE file) {
    auto f = referenceFile(file, FILE_WRITE_DATA);
    if (!f) return FALSE;
    off_t pos = ::lseek(f->fileDescriptor(), 0, SEEK_CUR);
    if (pos < 0 || ::ftruncate(f->fileDescriptor(), pos) != 0) return fail(platform::win32FromErrno(errno));
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    auto f = referenceFile(file, 0);
    if (!f) return FALSE;
    if (!(platform::handleAccess(file) & (FILE_WRITE_DATA | FILE_APPEND_DATA))) return fail(ERROR_ACCESS_DENIED);
    if (::fsync(f->fileDescriptor()) != 0) return fail(platform::win32FromErrno(errno));
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    auto f = referenceFile(file, 0);
    if (!f) return FALSE;
    if (!size) return fail(ERROR_INVALID_PARAMETER);
    struct stat st {};
    if (::fstat(f->fileDescriptor(), &st) != 0) return fail(platform::win32FromErrno(errno));
    size->QuadPart = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    LARGE_INTEGER s;
    if (!GetFileSizeEx(file, &s)) return INVALID_FILE_SIZE;
    if (sizeHigh) *sizeHigh = static_cast<DWORD>(s.HighPart);
    SetLastError(ERROR_SUCCESS);
    return s.LowPart;
}

DWORD GetFileType(HANDLE file) {
    auto f = referenceFile(file, 0);
    if (!f) return FILE_TYPE_UNKNOWN;
    struct stat st {};
    if (::fstat(f->fileDescriptor(), &st) != 0) return FILE_TYPE_UNKNOWN;
    SetLastError(ERROR_SUCCESS);
    if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
    return FILE_TYPE_DISK;
}

BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) {
    auto f = referenceFile(file, 0);
    if (!f) return FALSE;
    struct stat st {};
    if (::fstat(f->fileDescriptor(), &st) != 0) return fail(platform::win32FromErrno(errno));
    if (creation) *creation = platform::creationTimeOf(AT_FDCWD, nullptr, f->fileDescriptor(), st);
    if (lastAccess) *lastAccess = platform::fileTimeOf(st.st_atim);
    if (lastWrite) *lastWrite = platform::fileTimeOf(st.st_mtim);
    return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite) {
    auto f = referenceFile(file, FILE_WRITE_ATTRIBUTES);
    if (!f) return FALSE;
    (void)creation; // Linux keeps no settable birth time
    auto keep = [](const FILETIME* ft) {
        return !ft || (ft->dwLowDateTime == 0 && ft->dwHighDateTime == 0) ||
               (ft->dwLowDateTime == 0xFFFFFFFFu && ft->dwHighDateTime == 0xFFFFFFFFu);
    };
    struct timespec times[2] {};
    times[0] = keep(lastAccess) ? timespec{0, UTIME_OMIT} : platform::timespecOf(*lastAccess);
    times[1] = keep(lastWrite) ? timespec{0, UTIME_OMIT} : platform::timespecOf(*lastWrite);
    if (::futimens(f->fileDescriptor(), times) != 0 &&
        ::utimensat(AT_FDCWD, f->linuxPath().c_str(), times, 0) != 0)
        return fail(platform::win32FromErrno(errno));
    return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
    auto f = referenceFile(file, 0);
    if (!f) return FALSE;
    if (!info) return fail(ERROR_INVALID_PARAMETER);
    // Everything from the file opened (one query), never from whatever its name leads to now.
    struct stat st {};
    FILETIME creation{};
    if (!platform::statOpenFile(f->fileDescriptor(), st, creation)) return fail(platform::win32FromErrno(errno));
    const uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    info->dwFileAttributes = platform::attributesOf(st, std::string()); // the file opened, never a link's mark
    info->ftCreationTime = creation;
    info->ftLastAccessTime = platform::fileTimeOf(st.st_atim);
    info->ftLastWriteTime = platform::fileTimeOf(st.st_mtim);
    info->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
    info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    info->nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_ino) >> 32);
    info->nFileIndexLow = static_cast<DWORD>(st.st_ino & 0xFFFFFFFFu);
    return TRUE;
}

BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info, DWORD size) {
    auto f = referenceFile(file, 0);
    if (!f) return FALSE;
    if (infoClass != FileBasicInfo || !info) return fail(ERROR_INVALID_PARAMETER);
    if (size < sizeof(FILE_BASIC_INFO)) return fail(ERROR_BAD_LENGTH);
    struct stat st {};
    FILETIME creation{};
    if (!platform::statOpenFile(f->fileDescriptor(), st, creation)) return fail(platform::win32FromErrno(errno));
    auto quad = [](const FILETIME& ft) {
        LARGE_INTEGER v;
        v.QuadPart = static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
        return v;
    };
    FILE_BASIC_INFO basic{};
    basic.CreationTime = quad(creation);
    basic.LastAccessTime = quad(platform::fileTimeOf(st.st_atim));
    basic.LastWriteTime = quad(platform::fileTimeOf(st.st_mtim));
    basic.ChangeTime = quad(platform::fileTimeOf(st.st_ctim));
    basic.FileAttributes = platform::attributesOf(st, std::string());
    std::memcpy(info, &basic, sizeof basic);
    return TRUE;
}

DWORD GetFileAttributesW(const wchar_t* fileName) {
    auto path = linuxPathOf(fileName);
    if (!path) return INVALID_FILE_ATTRIBUTES;
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0 && ::lstat(path->c_str(), &st) != 0) {
        SetLastError(errorForPath(errno, *path));
        return INVALID_FILE_ATTRIBUTES;
    }
    return platform::attributesOf(st, *path);
}

BOOL GetFileAttributesExW(const wchar_t* fileName, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
    if (level != GetFileExInfoStandard || !info) return fail(ERROR_INVALID_PARAMETER);
    auto path = linuxPathOf(fileName);
    if (!path) return FALSE;
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0 && ::lstat(path->c_str(), &st) != 0)
        return fail(errorForPath(errno, *path));
    platform::fillAttributeData(st, *path, *static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info));
    return TRUE;
}

BOOL SetFileAttributesW(const wchar_t* fileName, DWORD attributes) {
    auto path = linuxPathOf(fileName);
    if (!path) return FALSE;
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return fail(errorForPath(errno, *path));
    mode_t mode = st.st_mode & 07777;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        mode &= ~static_cast<mode_t>(0222);
    else if ((mode & 0222) == 0)
        mode |= S_IWUSR;
    if (mode != (st.st_mode & 07777) && ::chmod(path->c_str(), mode) != 0)
        return fail(platform::win32FromErrno(errno));
    return TRUE;
}

BOOL DeleteFileW(const wchar_t* fileName) {
    auto path = linuxPathOf(fileName);
    if (!path) return FALSE;
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) return fail(errorForPath(errno, *path));
    if (S_ISDIR(st.st_mode) || platform::isReadOnly(st)) return fail(ERROR_ACCESS_DENIED);
    struct stat target = st;
    ::stat(path->c_str(), &target); // a link's share modes are those of its file
    DWORD e = platform::ShareLock::withDeleteAccess(*path, target, [&]() -> DWORD {
        return ::unlink(path->c_str()) == 0 ? ERROR_SUCCESS : errorForPath(errno, *path);
    });
    return e == ERROR_SUCCESS ? TRUE : fail(e);
}

BOOL MoveFileExW(const wchar_t* existingFileName, const wchar_t* newFileName, DWORD flags) {
    auto from = linuxPathOf(existingFileName);
    if (!from) return FALSE;
    auto to = linuxPathOf(newFileName);
    if (!to) return FALSE;
    struct stat source {};
    if (::lstat(from->c_str(), &source) != 0) return fail(errorForPath(errno, *from));
    if (S_ISDIR(source.st_mode)) return fail(ERROR_ACCESS_DENIED);
    auto rename = [&]() -> DWORD {
        // Without MOVEFILE_REPLACE_EXISTING the kernel refuses an existing target in the rename
        // itself: a target made after the look below is not replaced either.
        const int err = (flags & MOVEFILE_REPLACE_EXISTING) ? (::rename(from->c_str(), to->c_str()) == 0 ? 0 : errno)
                                                            : platform::renameNoReplace(*from, *to);
        if (err != 0) return err == EXDEV ? ERROR_NOT_SAME_DEVICE : errorForPath(err, *to);
        if (flags & MOVEFILE_WRITE_THROUGH) {
            std::string folder = to->substr(0, to->find_last_of('/') + 1);
            int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dfd >= 0) {
                ::fsync(dfd);
                ::close(dfd);
            }
        }
        return ERROR_SUCCESS;
    };
    auto moveSource = [&]() -> DWORD { return platform::ShareLock::withDeleteAccess(*from, source, rename); };
    struct stat target {};
    DWORD e;
    if (::lstat(to->c_str(), &target) == 0) {
        if (!(flags & MOVEFILE_REPLACE_EXISTING)) return fail(ERROR_ALREADY_EXISTS);
        if (S_ISDIR(target.st_mode) || platform::isReadOnly(target)) return fail(ERROR_ACCESS_DENIED);
        if (target.st_dev == source.st_dev && target.st_ino == source.st_ino) return TRUE;
        e = platform::ShareLock::withDeleteAccess(*to, target, moveSource);
    } else {
        e = moveSource();
    }
    return e == ERROR_SUCCESS ? TRUE : fail(e);
}

BOOL SetFileSecurityW(const wchar_t* fileName, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor) {
    if (!descriptor || !IsValidSecurityDescriptor(descriptor)) return fail(ERROR_INVALID_SECURITY_DESCR);
    auto path = linuxPathOf(fileName);
    if (!path) return FALSE;
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return fail(errorForPath(errno, *path));
    // As at creation, only a DACL that keeps the file to its owner (the file's, when the descriptor
    // names none) and the administrators is kept; any other part of a descriptor is not.
    if (!(information & DACL_SECURITY_INFORMATION) || !ownerOnlyDescriptor(descriptor, platform::sidForUid(st.st_uid)))
        return TRUE;
    mode_t mode = 0700;
    if (!S_ISDIR(st.st_mode)) mode = (platform::isReadOnly(st) ? 0400 : 0600) | (st.st_mode & 0100);
    if ((st.st_mode & 07777) == mode) return TRUE;
    if (::chmod(path->c_str(), mode) != 0) return fail(errno == EPERM ? ERROR_ACCESS_DENIED : platform::win32FromErrno(errno));
    return TRUE;
}

BOOL CreateDirectoryW(const wchar_t* pathName, LPSECURITY_ATTRIBUTES security) {
    auto path = linuxPathOf(pathName);
    if (!path) return FALSE;
    if (::mkdir(path->c_str(), ownerOnly(security) ? 0700 : 0777) != 0) return fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : errorForPath(errno, *path));
    return TRUE;
}

BOOL RemoveDirectoryW(const wchar_t* pathName) {
    auto path = linuxPathOf(pathName);
    if (!path) return FALSE;
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) return fail(errorForPath(errno, *path));
    if (S_ISLNK(st.st_mode)) {
        // A link to a folder is removed itself, as Windows removes a folder's reparse point; what
        // it points to stays.
        struct stat target {};
        if (::stat(path->c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return fail(ERROR_DIRECTORY);
        return ::unlink(path->c_str()) == 0 ? TRUE : fail(errorForPath(errno, *path));
    }
    if (!S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY);
    // A drive's root is a volume's root, which Windows never removes (by whatever name it is given).
    for (const auto& drive : platform::drives()) {
        struct stat root {};
        if (::stat(drive.linuxRoot.c_str(), &root) == 0 && root.st_dev == st.st_dev && root.st_ino == st.st_ino)
            return fail(ERROR_ACCESS_DENIED);
    }
    if (platform::isReadOnly(st)) return fail(ERROR_ACCESS_DENIED);
    DWORD e = platform::ShareLock::withDeleteAccess(*path, st, [&]() -> DWORD {
        if (::rmdir(path->c_str()) == 0) return ERROR_SUCCESS;
        return errno == ENOTEMPTY || errno == EEXIST ? static_cast<DWORD>(ERROR_DIR_NOT_EMPTY) : errorForPath(errno, *path);
    });
    return e == ERROR_SUCCESS ? TRUE : fail(e);
}

int SHCreateDirectoryExW(HWND, const wchar_t* pathName, const SECURITY_ATTRIBUTES* security) {
    if (!pathName || !*pathName) return ERROR_BAD_PATHNAME;
    std::wstring_view p(pathName);
    bool absolute = (p.size() >= 3 && std::iswalpha(p[0]) && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/')) ||
                    (p.size() >= 2 && (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/')) ||
                    (p.size() >= 8 && p.substr(0, 8) == L"\\Device\\");
    if (!absolute) return ERROR_BAD_PATHNAME;
    auto path = linuxPathOf(pathName);
    if (!path) return static_cast<int>(GetLastError());
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    int e = makeFolders(*path, ownerOnly(security) ? 0700 : 0777);
    if (e == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    return e ? static_cast<int>(platform::win32FromErrno(e)) : ERROR_SUCCESS;
}

DWORD GetTempPathW(DWORD bufferChars, wchar_t* buffer) {
    std::wstring p = tempPath();
    if (auto linux = platform::toLinuxPath(p)) makeFolders(*linux, 01777);
    if (!buffer || bufferChars <= p.size()) return static_cast<DWORD>(p.size() + 1);
    std::wmemcpy(buffer, p.c_str(), p.size() + 1);
    return static_cast<DWORD>(p.size());
}

UINT GetTempFileNameW(const wchar_t* pathName, const wchar_t* prefix, UINT unique, wchar_t* tempFileName) {
    if (!pathName || !tempFileName) return fail(ERROR_INVALID_PARAMETER), 0;
    std::wstring base(pathName);
    if (base.size() > MAX_PATH - 14) return fail(ERROR_BUFFER_OVERFLOW), 0;
    if (!base.empty() && base.back() != L'\\' && base.back() != L'/') base.push_back(L'\\');
    if (prefix) base += std::wstring(prefix).substr(0, 3);
    auto nameOf = [&](UINT u) {
        std::wstring name = base;
        platform::hex::appendDigits(name, u, 4, platform::hex::Case::Upper);
        return name + L".tmp";
    };
    auto copyOut = [&](const std::wstring& name) {
        if (name.size() >= MAX_PATH) return fail(ERROR_BUFFER_OVERFLOW);
        std::wmemcpy(tempFileName, name.c_str(), name.size() + 1);
        return true;
    };
    if (unique != 0) return copyOut(nameOf(unique & 0xFFFFu)) ? unique : 0;

    auto folder = linuxPathOf(pathName);
    if (!folder) return 0;
    struct stat st {};
    if (::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY), 0;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    UINT start = static_cast<UINT>((now.tv_nsec / 1000) ^ ::getpid());
    for (UINT i = 0; i < 0x10000; ++i) {
        UINT u = (start + i) & 0xFFFFu;
        if (u == 0) continue;
        std::wstring name = nameOf(u);
        auto lp = linuxPathOf(name.c_str());
        if (!lp) return 0;
        int fd = ::open(lp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail(errorForPath(errno, *lp, platform::ErrnoUse::CreateFile)), 0;
        }
        ::fchmod(fd, 0600);
        ::close(fd);
        if (!copyOut(name)) {
            ::unlink(lp->c_str());
            return 0;
        }
        return u;
    }
    return fail(ERROR_FILE_EXISTS), 0;
}

BOOL GetDiskFreeSpaceExW(const wchar_t* directoryName, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total,
                         PULARGE_INTEGER totalFree) {
    std::wstring dir = directoryName && *directoryName ? std::wstring(directoryName) : platform::currentDirectory();
    auto path = linuxPathOf(dir.c_str());
    if (!path) return FALSE;
    struct statvfs vfs {};
    if (::statvfs(path->c_str(), &vfs) != 0) return fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : errorForPath(errno, *path));
    uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    uint64_t size = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    uint64_t free = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
    // The machine's settings may give a drive other figures ([disks] C.free, C.total).
    std::wstring win = platform::toWindowsPath(*path);
    if (win.size() >= 2 && win[1] == L':') {
        std::string letter(1, static_cast<char>(std::towupper(win[0])));
        auto number = [](const std::string& s, uint64_t fallback) {
            try {
                return s.empty() ? fallback : static_cast<uint64_t>(std::stoull(s, nullptr, 0));
            } catch (...) {
                return fallback;
            }
        };
        free = number(platform::setting("disks", letter + ".free"), free);
        if (!platform::setting("disks", letter + ".free").empty()) avail = free;
        size = number(platform::setting("disks", letter + ".total"), size);
    }
    if (freeToCaller) freeToCaller->QuadPart = avail;
    if (total) total->QuadPart = size;
    if (totalFree) totalFree->QuadPart = free;
    return TRUE;
}

int _open_osfhandle(intptr_t osHandle, int) {
    HANDLE h = reinterpret_cast<HANDLE>(osHandle);
    auto f = referenceFile(h, 0);
    if (!f) {
        errno = EBADF;
        return -1;
    }
    int fd = ::fcntl(f->fileDescriptor(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return -1;
    CloseHandle(h);
    return fd;
}

int _close(int fd) { return ::close(fd); }
