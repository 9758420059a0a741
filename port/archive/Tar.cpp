#include "port/archive/Tar.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include <windows.h>

#include "port/logging/Log.h"
#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"
#include "port/strings/Strings.h"
#include "port/system/TimeUtilities.h"

namespace tavrin {

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kCopyChunk = 16384;

std::string baseNameUtf8(const std::wstring& path) {
    size_t cut = path.find_last_of(L"\\/");
    std::wstring name = cut == std::wstring::npos ? path : path.substr(cut + 1);
    return utf16ToUtf8(name);
}

void copyField(unsigned char* header, size_t offset, const char* field, size_t length) {
    if (!field) THROW_LOGGED(std::invalid_argument, "Null pointer given in place of field.");
    std::memcpy(header + offset, field, length);
}

} // namespace

void Tar::formatOctal(char* field, uint64_t value, size_t digits) {
    uint64_t limit = digits >= 21 ? UINT64_MAX : (uint64_t{1} << (3 * digits)) - 1;
    if (value > limit)
        THROW_LOGGED(std::invalid_argument,
                     "The resulting octal representation for this number exceeds the string's size limit.");
    for (size_t i = digits; i > 0; --i) {
        field[i - 1] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
    field[digits] = '\0';
}

Tar::Header Tar::makeHeader(const std::string& nameUtf8, uint64_t size, std::optional<int64_t> mtime) {
    Header h{};
    copyField(h.data(), 0, nameUtf8.data(), std::min<size_t>(nameUtf8.size(), 100));
    copyField(h.data(), 100, "0000744", 8);
    copyField(h.data(), 108, "0000001", 8);
    copyField(h.data(), 116, "0000001", 8);
    char octal[12];
    formatOctal(octal, size, 11);
    copyField(h.data(), 124, octal, 12);
    if (mtime && *mtime >= 0) {
        formatOctal(octal, static_cast<uint64_t>(*mtime), 11);
        copyField(h.data(), 136, octal, 12);
    } else {
        copyField(h.data(), 136, "000000000000", 12);
    }
    std::memset(h.data() + 148, ' ', 8);
    h[156] = '0';
    copyField(h.data(), 257, "ustar  ", 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char check[7];
    formatOctal(check, sum, 6);
    copyField(h.data(), 148, check, 7);
    return h;
}

Tar::Tar(const std::wstring& path) : gzip_(path), path_(path) {}

Tar::~Tar() {
    if (!gzip_.isOpen()) return;
    try {
        logSummary();
        gzip_.close();
    } catch (...) {
        LOG_ERROR(L"Unhandled exception in Tar::~Tar!");
    }
}

void Tar::logSummary() {
    if (summaryLogged_) return;
    summaryLogged_ = true;
    LOG_INFO(L"Compression done for archive \"%s\" (%fMB -> %fMB)", path_, static_cast<double>(written_) / 1048576.0,
             static_cast<double>(gzip_.sizeOnDisk()) / 1048576.0);
}

void Tar::close() {
    if (!gzip_.isOpen()) return;
    logSummary();
    gzip_.close();
}

void Tar::writeZeros(size_t count) {
    static const std::vector<char> zeros(kCopyChunk, '\0');
    while (count > 0) {
        size_t piece = std::min(count, zeros.size());
        gzip_.write(zeros.data(), piece);
        written_ += piece;
        count -= piece;
    }
}

void Tar::addFile(const std::wstring& path) {
    File file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    const uint64_t size = file.size();
    std::optional<int64_t> mtime;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        const uint64_t written = fileTimeValue(data.ftLastWriteTime);
        if (written >= unixEpochAsFileTime()) mtime = static_cast<int64_t>((written - unixEpochAsFileTime()) / 10000000);
    }

    Header header = makeHeader(baseNameUtf8(path), size, mtime);
    gzip_.write(header.data(), header.size());
    written_ += header.size();

    std::vector<char> buffer(kCopyChunk);
    uint64_t remaining = size;
    while (remaining > 0) {
        DWORD want = static_cast<DWORD>(std::min<uint64_t>(remaining, kCopyChunk));
        DWORD got = file.read(buffer.data(), want);
        if (got == 0) break;
        gzip_.write(buffer.data(), got);
        written_ += got;
        remaining -= got;
    }
    // The header states the size taken before copying: a file that shrank meanwhile is padded.
    writeZeros(static_cast<size_t>(remaining));
    writeZeros(static_cast<size_t>((kBlock - written_ % kBlock) % kBlock));
}

} // namespace tavrin
