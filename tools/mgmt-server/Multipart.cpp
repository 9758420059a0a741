/*
 * Reads uploaded multipart/form-data bodies. parseMultipart gets the boundary through
 * multipartBoundary, cuts the body into parts at each CRLF-plus-delimiter, gathers each part's
 * header lines and takes name and filename from Content-Disposition. Each part then goes through
 * decodePart, which decompresses gzip- or zlib-looking bodies with inflateWith and then tries
 * readTar on the resulting bytes. Every decoder reports failure as nullopt rather than throwing,
 * so a part that does not decode stays as sent. Only parseMultipart throws std::invalid_argument,
 * when the boundary structure of the body does not hold.
 */
#include "tools/mgmt-server/Multipart.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

#include <zlib.h>

#include "tools/mgmt-server/HeaderText.h"

namespace mgmtserver {

namespace {

// The parameter `key` of a header value such as `form-data; name="file";filename="x.crash"`:
// the value splits at semicolons outside quotes; each segment after the first is key=value, the value
// plain or quoted (with backslash escapes).
std::optional<std::string> headerParameter(std::string_view value, std::string_view key) {
    // Segments keep their quote characters, which are stripped only from a matched value below.
    // Inside quotes a backslash drops itself and keeps the next character, so a quoted a\"b yields
    // a"b, and a quoted semicolon stays in its segment.
    std::vector<std::string> segments(1);
    bool quoted = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted && c == '\\' && i + 1 < value.size()) {
            segments.back() += value[++i];
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (c == ';' && !quoted) {
            segments.emplace_back();
            continue;
        }
        segments.back() += c;
    }
    // Segment 0 is the value itself (such as form-data) and is never matched. Keys compare trimmed
    // and case-insensitive, and the whole key must be equal, so name does not match filename. The
    // first match wins.
    for (size_t i = 1; i < segments.size(); ++i) {
        const std::string_view segment = segments[i];
        const size_t eq = segment.find('=');
        if (eq == std::string_view::npos || !iequals(trim(segment.substr(0, eq)), key)) continue;
        std::string_view v = trim(segment.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
    }
    return std::nullopt;
}

// Inflates the whole input into 64 KiB output chunks. windowBits selects the expected wrapper: 15
// for a zlib header, 16+15 for gzip.
std::optional<std::string> inflateWith(std::string_view data, int windowBits, size_t maxSize) {
    z_stream z{};
    if (inflateInit2(&z, windowBits) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char chunk[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof(chunk);
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(chunk, sizeof(chunk) - z.avail_out);
        if (out.size() > maxSize) {
            rc = Z_MEM_ERROR;
            break;
        }
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
            rc = Z_BUF_ERROR; // input ended before the stream did
            break;
        }
    }
    // Success needs both the end-of-stream marker and no input left after it, so trailing bytes
    // after a valid stream also give nullopt. inflateEnd runs on every path after a successful
    // init.
    const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!whole) return std::nullopt;
    return out;
}

// Parses a tar numeric field: optional leading spaces or NULs, then octal digits, then only spaces
// or NULs to the end. For example 0000644 followed by a NUL gives 6*64+4*8+4 = 420. A field with
// no digits or with any other character gives nullopt.
std::optional<uint64_t> octal(const char* field, size_t length) {
    uint64_t value = 0;
    size_t i = 0;
    while (i < length && (field[i] == ' ' || field[i] == '\0')) ++i;
    bool any = false;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
        value = value * 8 + static_cast<uint64_t>(field[i] - '0');
        any = true;
    }
    for (; i < length; ++i)
        if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
    if (!any) return std::nullopt;
    return value;
}

// Fixed-width tar string fields need not be NUL-terminated, so strnlen stops at the field length.
std::string cString(const char* field, size_t length) {
    return std::string(field, strnlen(field, length));
}

} // namespace

// Only the media type before the first semicolon is compared, trimmed and case-insensitive. An
// empty boundary counts as none.
std::optional<std::string> multipartBoundary(std::string_view contentType) {
    size_t semicolon = contentType.find(';');
    if (!iequals(trim(contentType.substr(0, semicolon)), "multipart/form-data")) return std::nullopt;
    std::optional<std::string> boundary = headerParameter(contentType, "boundary");
    if (!boundary || boundary->empty()) return std::nullopt;
    return boundary;
}

std::vector<UploadedPart> parseMultipart(std::string_view contentType, std::string_view body) {
    const std::optional<std::string> boundary = multipartBoundary(contentType);
    if (!boundary) throw std::invalid_argument("not multipart/form-data with a boundary");
    const std::string delimiter = "--" + *boundary;
    // The first delimiter may open the body directly. Every later one is preceded by CRLF, which
    // belongs to the delimiter and not to the previous part's content.
    const std::string separator = "\r\n" + delimiter;

    size_t pos;
    if (body.substr(0, delimiter.size()) == delimiter) {
        pos = delimiter.size();
    } else {
        // Anything before the first CRLF-plus-delimiter is preamble and is skipped. A body without
        // any delimiter is rejected.
        size_t first = body.find(separator);
        if (first == std::string_view::npos) throw std::invalid_argument("no boundary in the body");
        pos = first + separator.size();
    }
    std::vector<UploadedPart> parts;
    for (;;) {
        // After a delimiter: "--" closes the body, CRLF opens a part.
        if (body.substr(pos, 2) == "--") return parts;
        if (body.substr(pos, 2) != "\r\n") throw std::invalid_argument("malformed boundary line");
        pos += 2;
        size_t headersEnd = body.find("\r\n\r\n", pos);
        // A CRLF directly after the boundary line marks a part with no headers, whose content
        // starts right after that CRLF.
        size_t emptyHeaders = body.substr(pos, 2) == "\r\n" ? pos : std::string_view::npos;
        UploadedPart part;
        size_t contentStart;
        if (emptyHeaders != std::string_view::npos) {
            contentStart = pos + 2;
        } else {
            if (headersEnd == std::string_view::npos) throw std::invalid_argument("part without header end");
            std::string_view headerBlock = body.substr(pos, headersEnd - pos);
            size_t lineStart = 0;
            // Header lines split on CRLF. A line without a colon is dropped, and names and values
            // are trimmed.
            while (lineStart <= headerBlock.size()) {
                size_t lineEnd = headerBlock.find("\r\n", lineStart);
                std::string_view line = headerBlock.substr(lineStart, lineEnd == std::string_view::npos
                                                                          ? std::string_view::npos
                                                                          : lineEnd - lineStart);
                size_t colon = line.find(':');
                if (colon != std::string_view::npos)
                    part.headers.push_back({std::string(trim(line.substr(0, colon))),
                                            std::string(trim(line.substr(colon + 1)))});
                if (lineEnd == std::string_view::npos) break;
                lineStart = lineEnd + 2;
            }
            contentStart = headersEnd + 4;
        }
        // Content runs to the next CRLF-plus-delimiter, so the delimiter text inside content
        // without a leading CRLF stays part of the data.
        size_t contentEnd = body.find(separator, contentStart);
        if (contentEnd == std::string_view::npos) throw std::invalid_argument("part without closing boundary");
        part.body = std::string(body.substr(contentStart, contentEnd - contentStart));
        // With several Content-Disposition headers the last one sets name and filename. A
        // parameter it lacks becomes an empty string.
        for (const HeaderField& h : part.headers) {
            if (!iequals(h.name, "Content-Disposition")) continue;
            part.name = headerParameter(h.value, "name").value_or("");
            part.filename = headerParameter(h.value, "filename").value_or("");
        }
        decodePart(part);
        parts.push_back(std::move(part));
        // pos lands just after the delimiter, where the loop top expects either -- for the closing
        // delimiter or CRLF for another part.
        pos = contentEnd + separator.size();
    }
}

// Every output field is reset first, so decoding the same part again gives the same result. A body
// whose leading bytes match a format but does not inflate whole keeps data equal to body and
// encoding empty.
void decodePart(UploadedPart& part) {
    part.encoding.clear();
    part.data = part.body;
    const std::string_view body = part.body;
    if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1f && static_cast<unsigned char>(body[1]) == 0x8b) {
        if (auto out = inflateGzip(body)) {
            part.encoding = "gzip";
            part.data = std::move(*out);
        }
    } else if (body.size() >= 2 && (static_cast<unsigned char>(body[0]) & 0x0f) == 8 &&
               ((static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1])) % 31 == 0) {
        if (auto out = inflateZlib(body)) {
            part.encoding = "zlib";
            part.data = std::move(*out);
        }
    }
    part.entries.clear();
    part.isTar = false;
    // The tar check runs on the decompressed data, so a gzip- or zlib-compressed tar lists its
    // files too.
    if (auto entries = readTar(part.data)) {
        part.isTar = true;
        part.entries = std::move(*entries);
    }
}

std::optional<std::string> inflateZlib(std::string_view data, size_t maxSize) { return inflateWith(data, 15, maxSize); }

std::optional<std::string> inflateGzip(std::string_view data, size_t maxSize) {
    return inflateWith(data, 16 + 15, maxSize);
}

std::optional<std::vector<ArchiveEntry>> readTar(std::string_view data) {
    constexpr size_t kBlock = 512;
    // Tar data is a whole number of 512-byte blocks. Anything shorter or unaligned is rejected
    // before any header is read.
    if (data.size() < kBlock || data.size() % kBlock != 0) return std::nullopt;
    std::vector<ArchiveEntry> entries;
    std::string longName;
    size_t pos = 0;
    bool sawHeader = false;
    while (pos + kBlock <= data.size()) {
        const char* h = data.data() + pos;
        bool zero = true;
        for (size_t i = 0; i < kBlock && zero; ++i) zero = h[i] == '\0';
        // Blocks after the first all-zero header block are never read.
        if (zero) break; // end of archive
        // Both POSIX (NUL after ustar) and GNU (space after ustar) magic pass here. The name
        // prefix below is applied only for the POSIX form.
        if (std::memcmp(h + 257, "ustar", 5) != 0) return std::nullopt;
        const std::optional<uint64_t> stored = octal(h + 148, 8);
        // The checksum is the byte sum of the whole header with its 8-byte field at offset 148
        // counted as spaces, compared with the stored octal value.
        unsigned sum = 0;
        for (size_t i = 0; i < kBlock; ++i)
            sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
        if (!stored || *stored != sum) return std::nullopt;
        const std::optional<uint64_t> size = octal(h + 124, 12);
        if (!size) return std::nullopt;
        pos += kBlock;
        // Size is checked against the bytes left before slicing. pos then advances by the size
        // rounded up to a block: 1000 bytes take (1000+511)/512*512 = 1024.
        if (*size > data.size() - pos) return std::nullopt;
        const std::string_view content = data.substr(pos, static_cast<size_t>(*size));
        pos += static_cast<size_t>((*size + kBlock - 1) / kBlock * kBlock);
        sawHeader = true;
        const char type = h[156];
        if (type == 'L') { // GNU long name for the next entry
            longName = cString(content.data(), content.size());
            continue;
        }
        std::string name = cString(h, 100);
        const std::string prefix = cString(h + 345, 155);
        if (std::memcmp(h + 257, "ustar\0", 6) == 0 && !prefix.empty()) name = prefix + "/" + name;
        // A pending GNU long name replaces the name of the entry that follows it, prefix included,
        // and is used only once.
        if (!longName.empty()) {
            name = longName;
            longName.clear();
        }
        // Only the types '0', NUL and '7' become entries. Other types are walked past but not
        // listed.
        if (type == '0' || type == '\0' || type == '7') entries.push_back({name, std::string(content)});
    }
    // Data made only of zero blocks has no header, so it is not treated as an archive.
    if (!sawHeader) return std::nullopt;
    return entries;
}

} // namespace mgmtserver
