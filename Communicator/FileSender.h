// Uploads files to the management server as multipart/form-data POST requests through the
// communicator's client: one file, every file of a folder (one request each), or a folder packed
// into one tar.gz archive.
//
//   FileSender sender(&communicator.client());
//   sender.sendFiles(dumpFolder, L".dmp", L"/upload/crashreports", L".crash", token, true, true, 1);
#pragma once

#include <cstdint>
#include <string>

#include <cpprest/http_msg.h>
#include <pplx/pplxtasks.h>

namespace tavrin {

class CommunicatorClient;

class FileSender {
public:
    explicit FileSender(CommunicatorClient* client) : client_(client) {}

    // One upload of the file: a file part "file" named after the file (its extension replaced by
    // uploadExtension when that is not empty), "fileVersion" "1" and "agentVersion". With compress,
    // a zlib-compressed copy is sent instead (the file itself when compressing fails). tries 0
    // throws std::invalid_argument before anything is done; the client's first reply is returned,
    // its exceptions pass on. The caller's file is never deleted.
    web::http::http_response sendFile(const web::uri& uri, const std::wstring& path, pplx::cancellation_token token,
                                      bool compress, const std::wstring& uploadExtension, uint32_t tries);
    // sendFile for every non-empty file of the folder with the extension, until the token is
    // cancelled; with deleteAfterUpload a file is deleted once the server answered 2xx. A failed
    // upload is logged and the next file follows.
    void sendFiles(const std::wstring& folder, const std::wstring& extension, const std::wstring& uri,
                   const std::wstring& uploadExtension, pplx::cancellation_token token, bool deleteAfterUpload,
                   bool compress, uint32_t tries);
    // Packs the non-empty files of the folder with the extension into one temporary tar.gz archive
    // (deleting each packed file when asked), uploads it with the extension ".tar.gz" and deletes it.
    void sendFilesAsArchive(const std::wstring& folder, const std::wstring& extension, const std::wstring& uri,
                            pplx::cancellation_token token, bool deleteAfterPacking, uint32_t tries);

    // The file-name part of path with its extension replaced by uploadExtension (a missing dot is
    // supplied); the file name unchanged when uploadExtension is empty.
    static std::wstring uploadName(const std::wstring& path, const std::wstring& uploadExtension);
    // A new empty file "tav<32 random hex digits>.tmp" in the temporary folder, created exclusively
    // and readable by this process's user only; its path. Throws win32::Win32Error on failure.
    static std::wstring createPrivateTempFile();

private:
    CommunicatorClient* client_;
};

} // namespace tavrin
