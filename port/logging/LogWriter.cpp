/*
 * Writes log bytes through an in-memory buffer into numbered files named <stem>_<n><extension> in
 * the stem's folder. The constructor resumes the highest existing index and appends to it.
 * writeBytes buffers bytes and advances position_, which checkSize compares with the configured
 * size limit. rotateQuietly flushes and closes the file, picks the next index, deletes the oldest
 * file beyond maxFileCount, reopens truncated and calls the onRotated hook. A failed deletion
 * waits in deleteFailure_ until taken, so derived writers can log it after releasing their own
 * locks.
 */
#include "port/logging/LogWriter.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include <windows.h>

#include "port/logging/Log.h"
#include "port/logging/LogProcessorConfig.h"
#include "port/errors/Throw.h"

namespace tavrin {

namespace {

// Flushing starts once the buffer reaches 64 KiB; a large append can take it well past that, since
// the whole append is kept.
constexpr size_t kBufferSize = 64 * 1024;

// Splits at the last backslash or slash, so L"C:\\logs\\Halvora" gives L"Halvora"; a path without
// a separator comes back whole.
std::wstring fileNameOf(const std::wstring& path) {
    size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

std::wstring folderOf(const std::wstring& path) {
    size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

enum class IndexParse { Ok, NoMatch, OutOfRange };

// The number after the last '_' of a file name: leading decimal digits up to the extension.
IndexParse parseIndexText(const std::wstring& name, uint32_t& value) {
    size_t underscore = name.rfind(L'_');
    if (underscore == std::wstring::npos || underscore + 1 >= name.size() || name[underscore + 1] < L'0' ||
        name[underscore + 1] > L'9')
        return IndexParse::NoMatch;
    // Accumulated in 64 bits and checked against INT_MAX after each digit, so it cannot wrap:
    // "Halvora_12" gives 12, "Halvora_12a" also 12, "Halvora_x" NoMatch, "Halvora_2147483648"
    // OutOfRange.
    uint64_t n = 0;
    for (size_t i = underscore + 1; i < name.size() && name[i] >= L'0' && name[i] <= L'9'; ++i) {
        n = n * 10 + static_cast<uint64_t>(name[i] - L'0');
        if (n > static_cast<uint64_t>(INT_MAX)) return IndexParse::OutOfRange;
    }
    value = static_cast<uint32_t>(n);
    return IndexParse::Ok;
}

} // namespace

LogWriter::LogWriter(std::wstring stemPath, std::wstring extension, const LogProcessorConfig* config)
    : stemPath_(std::move(stemPath)),
      stemName_(fileNameOf(stemPath_)),
      extension_(std::move(extension)),
      file_(INVALID_HANDLE_VALUE),
      config_(config) {
    // With files _0 and _3 present it continues in _3; with none it creates _0.
    std::vector<uint32_t> indices = listFileIndices();
    index_ = indices.empty() ? 0 : indices.back();
    open(false);
}

LogWriter::~LogWriter() { closeFile(); }

// Stem C:\logs\Halvora, n = 5 and ".log" give C:\logs\Halvora_5.log.
std::wstring LogWriter::filePathForIndex(uint32_t n) const {
    return stemPath_ + L"_" + std::to_wstring(n) + extension_;
}

std::optional<uint32_t> LogWriter::indexOf(const std::wstring& name) const {
    if (name.size() <= extension_.size() ||
        name.compare(name.size() - extension_.size(), extension_.size(), extension_) != 0)
        return std::nullopt;
    size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos || name.size() - dot != extension_.size()) return std::nullopt;
    std::wstring base = name.substr(0, dot);
    // The last '_' must sit right after the stem name, so for stem "Halvora" the name
    // "Halvora_quick_7.log" is rejected and only "Halvora_7.log" style names count.
    if (base.compare(0, stemName_.size(), stemName_) != 0 || base.rfind(L'_') != stemName_.size())
        return std::nullopt;
    uint32_t value = 0;
    if (parseIndexText(base, value) != IndexParse::Ok) return std::nullopt;
    return value;
}

std::vector<uint32_t> LogWriter::listFileIndices() const {
    std::vector<uint32_t> indices;
    std::wstring folder = folderOf(stemPath_);
    WIN32_FIND_DATAW data{};
    // An empty folder makes the pattern L"\\*"; a failed search yields an empty list.
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return indices;
    do {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        if (auto index = indexOf(data.cFileName)) indices.push_back(*index);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    // Ascending, so front() is the oldest index and back() the highest.
    std::sort(indices.begin(), indices.end());
    return indices;
}

// Unlike indexOf, this does not check the stem or extension: "x\\Other_4.bin" gives 4.
int LogWriter::parseFileIndex(const std::wstring& path) const {
    std::wstring name = fileNameOf(path);
    size_t dot = name.rfind(L'.');
    uint32_t value = 0;
    switch (parseIndexText(dot == std::wstring::npos ? name : name.substr(0, dot), value)) {
    case IndexParse::Ok:
        return static_cast<int>(value);
    case IndexParse::OutOfRange:
        throw std::out_of_range("stoi argument out of range");
    case IndexParse::NoMatch:
        break;
    }
    THROW_LOGGED(std::invalid_argument, "Given path doesn't match this logger's parameters");
}

void LogWriter::open(bool truncate) {
    currentPath_ = filePathForIndex(index_);
    // CREATE_ALWAYS empties or creates the file; OPEN_ALWAYS keeps existing content for appending.
    file_ = CreateFileW(currentPath_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                        truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    position_ = 0;
    if (file_ == INVALID_HANDLE_VALUE || truncate) return;
    LARGE_INTEGER end{};
    LARGE_INTEGER zero{};
    // position_ starts at the existing size, so checkSize counts bytes already in the file.
    if (SetFilePointerEx(file_, zero, &end, FILE_END)) position_ = static_cast<uint64_t>(end.QuadPart);
}

void LogWriter::flushBuffer() {
    if (buffer_.empty()) return;
    if (file_ != INVALID_HANDLE_VALUE) {
        size_t done = 0;
        while (done < buffer_.size()) {
            DWORD put = 0;
            // WriteFile takes a DWORD count, so writes go in chunks of at most 2^30 bytes, looping
            // over short writes.
            DWORD chunk = static_cast<DWORD>(std::min<size_t>(buffer_.size() - done, 1u << 30));
            if (!WriteFile(file_, buffer_.data() + done, chunk, &put, nullptr) || put == 0) break;
            done += put;
        }
    }
    // Cleared in every case, including a failed or missing file.
    buffer_.clear();
}

void LogWriter::closeFile() {
    flushBuffer();
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
}

void LogWriter::writeBytes(const void* data, size_t count) {
    buffer_.append(static_cast<const char*>(data), count);
    position_ += count;
    if (buffer_.size() >= kBufferSize) flushBuffer();
}

void LogWriter::checkSize() {
    // For example, maxFileSize 10 gives 10485760 bytes; position_ includes buffered bytes, and the
    // line that crosses the limit stays in the old file.
    if (config_->rotate && position_ > static_cast<uint64_t>(config_->maxFileSize) * 1048576u) rotateQuietly();
}

void LogWriter::flushIfSevere(uint8_t level) {
    if (level >= static_cast<uint8_t>(LogLevel::Fatal) && level <= static_cast<uint8_t>(LogLevel::Error)) flushBuffer();
}

void LogWriter::rotate() {
    rotateQuietly();
    reportRotationFailure();
}

void LogWriter::rotateQuietly() {
    closeFile();
    const std::wstring closed = currentPath_;
    std::vector<uint32_t> indices = listFileIndices();
    // Indices {0, 3} give 4; none give 1. At INT_MAX next equals the highest index, so that file
    // is reopened truncated.
    uint32_t next = indices.empty() ? 1 : (indices.back() >= static_cast<uint32_t>(INT_MAX) ? indices.back()
                                                                                              : indices.back() + 1);
    // The new file counts toward maxFileCount.
    if (indices.empty() || indices.back() != next) indices.push_back(next);
    // With maxFileCount 3 and files {1, 2, 3}, next 4 makes four entries and _1 is deleted; at
    // most one file goes per rotation.
    if (indices.size() > config_->maxFileCount && indices.front() != next) {
        std::wstring oldest = filePathForIndex(indices.front());
        // Replaces any earlier unreported failure.
        if (!DeleteFileW(oldest.c_str())) deleteFailure_ = std::make_pair(oldest, GetLastError());
    }
    // Set before open so the new path is built; closed was captured before open replaced
    // currentPath_.
    index_ = next;
    open(true);
    onRotated(closed);
}

std::optional<LogWriter::RotationFailure> LogWriter::takeRotationFailure() {
    // Moving leaves the optional engaged, so reset is needed to report each failure only once.
    std::optional<RotationFailure> failure = std::move(deleteFailure_);
    deleteFailure_.reset();
    return failure;
}

void LogWriter::logRotationFailure(const std::optional<RotationFailure>& failure) {
    if (failure) LOG_ERROR(L"Failed to delete old log file %s (%d)", failure->first, static_cast<int>(failure->second));
}

} // namespace tavrin
