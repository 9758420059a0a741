// Files and folders: CreateFileW and the calls on file handles, attributes, deletion, folders,
// temporary files and folder listings. Paths are Windows paths, mapped through the machine's drive
// table (win/machine.h). File handles are kernel objects: CloseHandle closes them, and
// CreateFileMappingW maps the file.
#pragma once

#include "win/basetypes.h"

// Access rights of files (the generic rights map to FILE_GENERIC_*).
#define FILE_READ_DATA 0x0001u
#define FILE_LIST_DIRECTORY 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_ADD_FILE 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_ADD_SUBDIRECTORY 0x0004u
#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_EXECUTE 0x0020u
#define FILE_TRAVERSE 0x0020u
#define FILE_DELETE_CHILD 0x0040u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define FILE_ALL_ACCESS 0x001F01FFu
#define FILE_GENERIC_READ 0x00120089u
#define FILE_GENERIC_WRITE 0x00120116u
#define FILE_GENERIC_EXECUTE 0x001200A0u

// Share modes. They are enforced between the handles of this machine's processes (advisory locks
// under the machine root); other Linux programs do not see them.
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

// Creation dispositions.
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

// Attributes. Read-only is the absence of every write bit of the file's mode.
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu

// Flags of CreateFileW (in the same argument as the attributes).
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_POSIX_SEMANTICS 0x01000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u
#define FILE_TYPE_CHAR 0x0002u
#define FILE_TYPE_PIPE 0x0003u

// Opens or creates a file. OPEN_ALWAYS and CREATE_ALWAYS set the last error to 183 when the file
// existed (0 otherwise). Errors: 2/3 missing file or folder, 5 access denied (also: writing or
// truncating a read-only file, opening a folder without FILE_FLAG_BACKUP_SEMANTICS), 32 sharing
// violation, 80 CREATE_NEW on an existing file, 87 bad arguments. An open never waits for another
// program (a FIFO at the name opens at once, as GetFileType then tells). With
// FILE_FLAG_OPEN_REPARSE_POINT a symbolic link at the name is opened itself, not followed: its
// attributes carry FILE_ATTRIBUTE_REPARSE_POINT and its data cannot be read.
HANDLE CreateFileW(const wchar_t* fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
// Synchronous I/O at the handle's position; with an OVERLAPPED, at its offset (the handle's
// position is not used). A read at the end of the file reads 0 bytes and succeeds; with an
// OVERLAPPED whose offset is past the end it fails with ERROR_HANDLE_EOF (38).
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD moveMethod);
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod);
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
DWORD GetFileType(HANDLE file);
// Creation time is the file's birth time where the file system keeps one, else its change time.
BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite);
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);

struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};
using LPBY_HANDLE_FILE_INFORMATION = BY_HANDLE_FILE_INFORMATION*;
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);

// Information of an open file by class; only FileBasicInfo (times and attributes; the change time
// is the last change of the file's data or metadata). Errors: 87 another class, 24 a buffer
// smaller than the record.
enum FILE_INFO_BY_HANDLE_CLASS { FileBasicInfo = 0, FileStandardInfo = 1 };
struct FILE_BASIC_INFO {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    DWORD FileAttributes;
};
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info, DWORD size);

// Attributes.
enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel };
struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};
using LPWIN32_FILE_ATTRIBUTE_DATA = WIN32_FILE_ATTRIBUTE_DATA*;
DWORD GetFileAttributesW(const wchar_t* fileName);
BOOL GetFileAttributesExW(const wchar_t* fileName, GET_FILEEX_INFO_LEVELS level, LPVOID info);
// FILE_ATTRIBUTE_READONLY removes every write bit; without it the owner's write bit comes back.
// The other attributes are accepted and not kept.
BOOL SetFileAttributesW(const wchar_t* fileName, DWORD attributes);

// Deletes a file: 5 for a folder or a read-only file, 32 while a handle without FILE_SHARE_DELETE
// is open on it.
BOOL DeleteFileW(const wchar_t* fileName);

// Renames a file. An existing target is replaced only with MOVEFILE_REPLACE_EXISTING (else 183,
// decided in the rename: of two movers to one new name, one succeeds);
// a folder or read-only target gives 5; 32 while a handle that does not share deletion is open on
// the source or the target. MOVEFILE_WRITE_THROUGH returns once the rename is on disk. Only
// renames within one drive's file system.
#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_WRITE_THROUGH 0x00000008u
BOOL MoveFileExW(const wchar_t* existingFileName, const wchar_t* newFileName, DWORD flags);

// Folders.
BOOL CreateDirectoryW(const wchar_t* pathName, LPSECURITY_ATTRIBUTES security);
// 145 when not empty, 267 for a file, 5 for a read-only folder.
BOOL RemoveDirectoryW(const wchar_t* pathName);
struct HWND__;
using HWND = HWND__*;
// Creates a folder with its missing parents. Returns ERROR_SUCCESS, ERROR_ALREADY_EXISTS (183) when
// the folder exists, ERROR_FILE_EXISTS (80) when a file has that name, ERROR_BAD_PATHNAME (161)
// for a relative path, or the error of the creation.
int SHCreateDirectoryExW(HWND window, const wchar_t* path, const SECURITY_ATTRIBUTES* security);

// Temporary files. The temporary folder is TMP or TEMP of the machine's environment (made when
// missing). GetTempFileNameW with unique 0 creates the file exclusively, mode 0600.
DWORD GetTempPathW(DWORD bufferChars, wchar_t* buffer);
UINT GetTempFileNameW(const wchar_t* pathName, const wchar_t* prefix, UINT unique, wchar_t* tempFileName);

// Folder listings. The pattern's last component may hold '*' and '?' (compared without regard to
// case); "." and ".." come first for every folder but a drive's root, then the entries in the order
// of their upper-cased names. 2 when nothing matches, 3 when the folder is missing; FindNextFileW
// ends with ERROR_NO_MORE_FILES (18).
struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    wchar_t cFileName[MAX_PATH];
    wchar_t cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;
HANDLE FindFirstFileW(const wchar_t* fileName, LPWIN32_FIND_DATAW findData);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW findData);
BOOL FindClose(HANDLE find);

// Free space of the volume that holds the folder.
BOOL GetDiskFreeSpaceExW(const wchar_t* directoryName, PULARGE_INTEGER freeBytesAvailableToCaller,
                         PULARGE_INTEGER totalNumberOfBytes, PULARGE_INTEGER totalNumberOfFreeBytes);

// The C run-time's descriptor of a file handle: a descriptor of the same open file. As on Windows
// the handle is owned by the descriptor from then on: the handle is closed here, so the descriptor
// stays the only way to the file (and the handle's share modes end with it).
#define _O_RDONLY 0x0000
#define _O_WRONLY 0x0001
#define _O_RDWR 0x0002
#define _O_APPEND 0x0008
#define _O_BINARY 0x8000
#define _O_TEXT 0x4000
int _open_osfhandle(intptr_t osHandle, int flags);
// Closes a descriptor of the C run-time: 0, or -1 with errno.
int _close(int fd);
