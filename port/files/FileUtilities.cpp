#include "port/files/FileUtilities.h"

#include <algorithm>
#include <system_error>

#include "port/files/File.h"
#include "port/logging/Log.h"
#include "port/files/PathUtils.h"
#include "port/checksums/SHA1.h"
#include "port/strings/Strings.h"
#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"

const FileFilter acceptAllFiles = [](const std::filesystem::path&) { return true; };

namespace {

// The Linux folder behind a Windows folder path, for the standard file-system library.
std::filesystem::path linuxFolder(const std::wstring& folder) {
    auto linux = platform::toLinuxPath(folder);
    if (!linux)
        throw std::filesystem::filesystem_error("directory_iterator::directory_iterator",
                                                std::error_code(ENOENT, std::generic_category()));
    return *linux;
}

std::wstring joinName(const std::wstring& folder, const std::wstring& name) {
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') return folder + L"\\" + name;
    return folder + name;
}

uint64_t toUint64(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

WIN32_FILE_ATTRIBUTE_DATA attributeData(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    return data;
}

} // namespace

void writeStringToFile(const std::wstring& path, const std::string& bytes) {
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
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (onError(path, ERROR_FILE_NOT_FOUND)) return;
        THROW_LOGGED(win32::Win32Error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND), L"Win32 Error");
    }
    getFileAttributes(target);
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
    deleteFile(path, [&](const std::wstring&, DWORD) {
        failed = true;
        return true;
    });
    return !failed;
}

void deleteFiles(const std::wstring& folder, const std::wstring& extension) {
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
    if (result == ERROR_SUCCESS || result == ERROR_ALREADY_EXISTS) return;
    throw win32::Win32Error(static_cast<DWORD>(result), L"Win32 Error");
}

std::vector<std::wstring> listFiles(const std::wstring& folder, const std::wstring& extension, bool includeEmptyFiles,
                                    const FileFilter& filter) {
    std::vector<std::wstring> files;
    for (const auto& entry : std::filesystem::directory_iterator(linuxFolder(folder))) {
        std::wstring name = platform::utf8ToWide(entry.path().filename().string());
        if (!extension.empty() &&
            !equalsIgnoreCaseAscii(platform::utf8ToWide(entry.path().extension().string()), extension))
            continue;
        if (entry.is_directory()) continue;
        if (!includeEmptyFiles && entry.file_size() == 0) continue;
        std::wstring path = joinName(folder, name);
        if (filter(std::filesystem::path(path))) files.push_back(std::move(path));
    }
    return files;
}

size_t countFiles(const std::wstring& folder, const std::wstring& extension) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(linuxFolder(folder)))
        if (extension.empty() || platform::utf8ToWide(entry.path().extension().string()) == extension) ++count;
    return count;
}

std::wstring findOldestFile(const std::wstring& folder, const std::wstring& extension) {
    std::wstring oldest;
    uint64_t oldestTime = 0;
    for (const auto& file : listFiles(folder, extension, false, acceptAllFiles)) {
        uint64_t time = toUint64(getFileTimes(file).lastWrite);
        if (oldest.empty() || time < oldestTime) {
            oldest = file;
            oldestTime = time;
        }
    }
    return oldest;
}

std::vector<uint8_t> hashFile(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        LOG_WARN(L"Error opening file %s Error: 0x%08x", path, error);
        throw win32::Win32Error(error, L"Win32 Error");
    }
    struct Closer {
        HANDLE h;
        ~Closer() { CloseHandle(h); }
    } closer{file};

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
    while (done < total) {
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
