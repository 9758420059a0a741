// Files and folders: small writes, attributes, deletion, times and sizes, folder creation and
// listings, and the SHA-1 digest of a file's content. Failures that throw are log-then-thrown as
// win32::Win32Error ("Win32 Error") unless said otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "windows.h"

struct FileTimes {
    FILETIME creation;
    FILETIME lastAccess;
    FILETIME lastWrite;
};

// The filter of listFiles: receives each candidate's path (Windows path text).
using FileFilter = std::function<bool(const std::filesystem::path&)>;
// Accepts every entry.
extern const FileFilter acceptAllFiles;

// Absorbs a failure of deleteFile (path as given, error code) when it answers true.
using DeleteErrorHandler = std::function<bool(const std::wstring& path, DWORD error)>;

// Creates or truncates the file without sharing and writes all bytes.
void writeStringToFile(const std::wstring& path, const std::string& bytes);
DWORD getFileAttributes(const std::wstring& path);
void setNormalFileAttributes(const std::wstring& path);

// Deletes a file (read-only ones too). A missing file, or a folder, is ERROR_FILE_NOT_FOUND for the
// handler; a failed deletion passes its error to the handler. Unabsorbed failures throw.
void deleteFile(const std::wstring& path, const DeleteErrorHandler& onError);
void deleteFile(const std::wstring& path);
// True when the file was deleted; false when it was missing or could not be deleted (a failure to
// reset its attributes still throws).
bool tryDeleteFile(const std::wstring& path);
// Deletes every file of the folder with the extension (empty files too); each failure is logged
// and the next file is tried.
void deleteFiles(const std::wstring& folder, const std::wstring& extension);

FileTimes getFileTimes(const std::wstring& path);
uint64_t getFileSize(const std::wstring& path);
// SHCreateDirectoryExW; an existing folder is success; other results throw (no exception record).
void createDirectories(const std::wstring& path);

// The files directly in the folder, in the order the directory iteration yields them, as the
// folder's path text, '\' and the name. A non-empty extension (with its dot) must equal the
// entry's without regard to ASCII case; folders are skipped; empty files only when asked.
// A missing folder throws std::filesystem::filesystem_error.
std::vector<std::wstring> listFiles(const std::wstring& folder, const std::wstring& extension, bool includeEmptyFiles,
                                    const FileFilter& filter);
// Entries of any type directly in the folder whose extension equals the given one exactly (an
// empty extension counts every entry).
size_t countFiles(const std::wstring& folder, const std::wstring& extension);
// The non-empty file with the earliest last-write time (the first listed on a tie); empty when none.
std::wstring findOldestFile(const std::wstring& folder, const std::wstring& extension);

// The 20-byte SHA-1 of the file's content (of its first 4 GiB - 1 bytes for larger files), read in
// chunks. An empty file fails with ERROR_FILE_INVALID (1006).
std::vector<uint8_t> hashFile(const std::wstring& path);
