/*
 * Free functions over files and folders, each a thin wrapper on one or a few Win32 calls that
 * turns a failure into win32::Win32Error. Listings go through forEachEntry, which walks
 * FindFirstFileW/FindNextFileW and hands each entry's name, folder flag and size to a callback.
 * listFiles filters those entries, and deleteFiles and findOldestFile work on its result.
 * deleteFile routes missing files and failed deletions through a caller's handler, which either
 * absorbs them or lets them throw. hashFile reads the file through its own shared handle, in fixed
 * chunks, into a SHA-1.
 */
#include "port/files/FileUtilities.h"

#include <algorithm>
#include <system_error>

#include "port/files/File.h"
#include "port/logging/Log.h"
#include "port/files/PathJoin.h"
#include "port/files/PathUtils.h"
#include "port/checksums/SHA1.h"
#include "port/strings/Strings.h"
#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"
#include "port/sync/Handle.h"
#include "port/system/TimeUtilities.h"

// Used by deleteFiles and findOldestFile, which want every listed file.
const FileFilter acceptAllFiles = [](const std::filesystem::path&) { return true; };

namespace {

// One GetFileAttributesExW call serves both getFileTimes and getFileSize; a failure is logged and
// thrown.
WIN32_FILE_ATTRIBUTE_DATA attributeData(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    return data;
}

// An entry of a folder listing.
struct FolderEntry {
    std::wstring name;
    bool directory;
    uint64_t size;
};

// The extension of a name with its dot: from the last dot on, none when the only dot leads.
std::wstring extensionOf(const std::wstring& name) {
    const size_t dot = name.rfind(L'.');
    return dot == std::wstring::npos || dot == 0 ? std::wstring() : name.substr(dot);
}

// Calls visit for each entry directly in the folder ("." and ".." left out). A folder that cannot
// be listed throws std::filesystem::filesystem_error with the Win32 code.
template <typename Visit>
void forEachEntry(const std::wstring& folder, Visit visit) {
    WIN32_FIND_DATAW data{};
    // The search pattern is the folder joined with "*", e.g. "C:\logs" becomes "C:\logs\*".
    win32::ScopedHandle find(FindFirstFileW(tavrin::joinPath(folder, L"*").c_str(), &data));
    if (find.get() == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return; // nothing in it (a drive's root lists no "." entry)
        throw std::filesystem::filesystem_error("directory_iterator::directory_iterator",
                                                std::error_code(static_cast<int>(error), win32::win32Category()));
    }
    do {
        const std::wstring name = data.cFileName;
        // A continue in a do-while jumps to the condition, so FindNextFileW still advances past
        // these entries.
        if (name == L"." || name == L"..") continue;
        // The size joins the two 32-bit halves, e.g. high 1 and low 16 give 4294967312.
        visit(FolderEntry{name, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                          (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow});
    } while (FindNextFileW(find.get(), &data));
}

} // namespace

void writeStringToFile(const std::wstring& path, const std::string& bytes) {
    // Share mode 0 keeps other opens out while writing; CREATE_ALWAYS empties an existing file
    // first.
    tavrin::File file(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    file.write(bytes.data(), static_cast<DWORD>(bytes.size()));
}

DWORD getFileAttributes(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    return attributes;
}

void setNormalFileAttributes(const std::wstring& path) {
    if (!SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL)) THROW_LOGGED(win32::Win32Error, L"Win32 Error");
}

void deleteFile(const std::wstring& path, const DeleteErrorHandler& onError) {
    const std::wstring target = addLongPathPrefix(path); // "\\?\" only from 260 characters on
    DWORD attributes = GetFileAttributesW(target.c_str());
    // A folder fails the same way as a missing path, so callers cannot tell the two apart by the
    // code.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (onError(path, ERROR_FILE_NOT_FOUND)) return;
        THROW_LOGGED(win32::Win32Error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND), L"Win32 Error");
    }
    // The throwing helper re-reads the attributes: if the file vanished since the check above,
    // this throws without asking onError.
    getFileAttributes(target);
    // DeleteFileW refuses a read-only file, so the attributes are reset to normal first.
    setNormalFileAttributes(target);
    if (DeleteFileW(target.c_str())) return;
    DWORD error = GetLastError();
    if (onError(path, error)) return;
    THROW_LOGGED(win32::Win32Error, error, L"Win32 Error");
}

void deleteFile(const std::wstring& path) {
    deleteFile(path, [](const std::wstring&, DWORD) { return false; });
}

bool tryDeleteFile(const std::wstring& path) {
    bool failed = false;
    // Answering true absorbs every failure the handler sees, so the flag is the only trace of one.
    deleteFile(path, [&](const std::wstring&, DWORD) {
        failed = true;
        return true;
    });
    return !failed;
}

void deleteFiles(const std::wstring& folder, const std::wstring& extension) {
    // The list is taken once before any deletion, so files added meanwhile are left alone.
    for (const auto& file : listFiles(folder, extension, true, acceptAllFiles)) {
        try {
            deleteFile(file);
        } catch (const std::exception& e) {
            LOG_ERROR(L"Failed deleting exception: %S", e.what());
        }
    }
}

FileTimes getFileTimes(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data = attributeData(path);
    return FileTimes{data.ftCreationTime, data.ftLastAccessTime, data.ftLastWriteTime};
}

uint64_t getFileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data = attributeData(path);
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void createDirectories(const std::wstring& path) {
    int result = SHCreateDirectoryExW(nullptr, path.c_str(), nullptr);
    // SHCreateDirectoryExW creates every missing parent; a folder that is already there reports
    // ERROR_ALREADY_EXISTS, which is treated as success.
    if (result == ERROR_SUCCESS || result == ERROR_ALREADY_EXISTS) return;
    throw win32::Win32Error(static_cast<DWORD>(result), L"Win32 Error");
}

std::vector<std::wstring> listFiles(const std::wstring& folder, const std::wstring& extension, bool includeEmptyFiles,
                                    const FileFilter& filter) {
    std::vector<std::wstring> files;
    forEachEntry(folder, [&](const FolderEntry& entry) {
        // Case is ignored for ASCII only, so "A.TXT" matches ".txt"; "x.tar.gz" has ".gz" and
        // ".profile" has no extension.
        if (!extension.empty() && !equalsIgnoreCaseAscii(extensionOf(entry.name), extension)) return;
        if (entry.directory) return;
        if (!includeEmptyFiles && entry.size == 0) return;
        std::wstring path = tavrin::joinPath(folder, entry.name);
        // The filter sees the joined path only after the extension, folder and empty-file tests
        // have passed.
        if (filter(std::filesystem::path(path))) files.push_back(std::move(path));
    });
    return files;
}

size_t countFiles(const std::wstring& folder, const std::wstring& extension) {
    size_t count = 0;
    forEachEntry(folder, [&](const FolderEntry& entry) {
        // Unlike listFiles this compares exactly and keeps folders, so "A.TXT" is not counted for
        // ".txt" but a folder "old.txt" is.
        if (extension.empty() || extensionOf(entry.name) == extension) ++count;
    });
    return count;
}

std::wstring findOldestFile(const std::wstring& folder, const std::wstring& extension) {
    std::wstring oldest;
    uint64_t oldestTime = 0;
    // Passing false leaves empty files out, so a folder holding only empty files gives the empty
    // text.
    for (const auto& file : listFiles(folder, extension, false, acceptAllFiles)) {
        uint64_t time = fileTimeValue(getFileTimes(file).lastWrite);
        // The empty check takes the first file regardless of the initial 0 time; later files
        // replace it only when strictly older.
        if (oldest.empty() || time < oldestTime) {
            oldest = file;
            oldestTime = time;
        }
    }
    return oldest;
}

std::vector<uint8_t> hashFile(const std::wstring& path) {
    // Other processes may keep reading, writing or deleting while the hash runs, which is why a
    // shrinking file must be handled below.
    win32::ScopedHandle owned(CreateFileW(path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    const HANDLE file = owned.get();
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        LOG_WARN(L"Error opening file %s Error: 0x%08x", path, error);
        throw win32::Win32Error(error, L"Win32 Error");
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        DWORD error = GetLastError();
        LOG_ERROR(L"GetFileSizeEx failed: %d", error);
        throw win32::Win32Error(error, L"Win32 Error");
    }
    // As much as one 32-bit mapping of the file would cover.
    const uint64_t total = size.HighPart != 0 ? 0xFFFFFFFFull : static_cast<uint64_t>(size.LowPart);
    if (total == 0) {
        // An empty file cannot be mapped; hashing it has always failed this way.
        LOG_WARN(L"Failed to create file mapping for hash calculation; error = %d", static_cast<DWORD>(ERROR_FILE_INVALID));
        throw win32::Win32Error(static_cast<DWORD>(ERROR_FILE_INVALID), L"Win32 Error");
    }
    // Read in chunks: a mapped view would kill the process (SIGBUS) if the file were truncated
    // while it is being hashed.
    tavrin::crypto::SHA1 sha1;
    std::vector<uint8_t> chunk(1 << 20);
    uint64_t done = 0;
    // The loop stops at the size read before hashing, so bytes appended meanwhile are not covered.
    while (done < total) {
        // Each read asks for at most one buffer, e.g. a 2.5 MiB file reads 1 MiB, 1 MiB, then 0.5
        // MiB.
        DWORD want = static_cast<DWORD>(std::min<uint64_t>(chunk.size(), total - done));
        DWORD got = 0;
        if (!ReadFile(file, chunk.data(), want, &got, nullptr)) {
            DWORD error = GetLastError();
            LOG_WARN(L"Failed to read the file for hash calculation; error = %d", error);
            throw win32::Win32Error(error, L"Win32 Error");
        }
        if (got == 0) break; // truncated meanwhile: the digest covers what is there
        sha1.update(chunk.data(), got);
        done += got;
    }
    return sha1.digest();
}
