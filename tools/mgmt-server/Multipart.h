// Reading what the agent uploads: multipart/form-data bodies, and inside their parts zlib or gzip
// compressed data and tar archives, so a test or a person can read the files that arrived.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mgmtserver {

struct HeaderField {
    std::string name;
    std::string value;
};

struct ArchiveEntry {
    std::string name; // as stored in the archive (prefix/name)
    std::string data;
};

struct UploadedPart {
    std::string name;                 // the form field name of Content-Disposition
    std::string filename;             // its file name; empty for a text field
    std::vector<HeaderField> headers; // the part's headers, in order
    std::string body;                 // the part's bytes as sent
    std::string encoding;             // "zlib", "gzip", or empty when the body is not compressed
    std::string data;                 // the body decompressed as `encoding` says (the body itself when not)
    bool isTar = false;               // `data` is a tar archive; its files are in `entries`
    std::vector<ArchiveEntry> entries;
    std::vector<std::string> savedFiles; // files the server wrote for this part (its uploads folder)
};

// The boundary parameter of a multipart Content-Type (quoted or not); nullopt when there is none.
std::optional<std::string> multipartBoundary(std::string_view contentType);

// Splits a multipart body by its boundary and decodes each part (decodePart). Throws
// std::invalid_argument when the content type names no boundary or the body is not multipart.
std::vector<UploadedPart> parseMultipart(std::string_view contentType, std::string_view body);

// Fills encoding, data, isTar and entries from body: gzip (1f 8b) or zlib (a valid zlib header)
// data is decompressed when it decompresses whole; then data that is a tar archive is listed.
void decodePart(UploadedPart& part);

// Whole-stream decompression; nullopt when the data is not a complete stream of that format or
// would exceed maxSize bytes.
std::optional<std::string> inflateZlib(std::string_view data, size_t maxSize = size_t{1} << 30);
std::optional<std::string> inflateGzip(std::string_view data, size_t maxSize = size_t{1} << 30);

// The regular files of a tar archive (ustar/GNU headers with valid checksums); nullopt when the data
// is not a tar archive.
std::optional<std::vector<ArchiveEntry>> readTar(std::string_view data);

} // namespace mgmtserver
