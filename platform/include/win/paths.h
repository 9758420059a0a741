// Path functions (the shell's path helpers, full and long path names), drives and DOS devices, and
// the shell's special folders. They work on Windows paths; the drives are the machine's drive table.
#pragma once

#include "win/basetypes.h"

struct HWND__;
using HWND = HWND__*;

// Removes "." and ".." elements. pszBuf holds MAX_PATH characters; a longer result fails with
// ERROR_INSUFFICIENT_BUFFER. The root ("C:\", "\\server\share", "\") is never removed; more ".."
// than elements leaves the root.
BOOL PathCanonicalizeW(wchar_t* buffer, const wchar_t* path);
// The path's long form: every component as the file system spells it (there are no short 8.3
// names here). Fails with 2 or 3 when the path does not exist. Returns the length without the NUL,
// or, when the buffer is too small, the size needed with it.
DWORD GetLongPathNameW(const wchar_t* shortPath, wchar_t* longPath, DWORD bufferChars);
// The full path: relative paths are taken against the current folder, "." and ".." are folded and
// '/' becomes '\'; the file need not exist. filePart (optional) points at the last component.
DWORD GetFullPathNameW(const wchar_t* fileName, DWORD bufferChars, wchar_t* buffer, wchar_t** filePart);
// Searches the folders of otherDirs (a null-terminated array, may be null), the system folder,
// the Windows folder and the folders of the machine's Windows PATH (never the Linux PATH) for the
// file name in buffer (MAX_PATH characters), and replaces it by the full path found.
BOOL PathFindOnPathW(wchar_t* buffer, const wchar_t** otherDirs);
// UNC paths ("\\server\share") are network paths; this machine has no network drives.
BOOL PathIsNetworkPathW(const wchar_t* path);
BOOL PathFileExistsW(const wchar_t* path);

// The NT device of a DOS drive ("C:" -> "\Device\HarddiskVolume1"), as a list of NUL-terminated
// strings ended by a second NUL; returns the characters stored. With a null name: every drive name.
// 2 for an unknown name, 122 when the buffer is too small.
DWORD QueryDosDeviceW(const wchar_t* deviceName, wchar_t* targetPath, DWORD maxChars);
// Bit 0 is A:, bit 2 is C:, ...
DWORD GetLogicalDrives();

// Special folders of the shell (CSIDL values), from the machine's environment.
#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_PROGRAM_FILESX86 0x002a
#define CSIDL_PROGRAM_FILES_COMMON 0x002b
#define CSIDL_FLAG_CREATE 0x8000
#define SHGFP_TYPE_CURRENT 0u
#define SHGFP_TYPE_DEFAULT 1u
// path holds MAX_PATH characters. E_INVALIDARG for a folder this machine does not know.
HRESULT SHGetFolderPathW(HWND window, int folder, HANDLE token, DWORD flags, wchar_t* path);
