/*
 * Uploads files to the server as multipart POST requests built by MultiPartRequest and sent
 * through the CommunicatorClient. sendFile is the path every upload takes. It can compress into a
 * private temporary file, builds a new request for each sending through a factory, and leaves 401
 * handling to the client. sendFiles calls it once per file and decides from each reply whether to
 * delete that file. sendFilesAsArchive first packs the files into a temporary tar archive and then
 * calls it once.
 */
#include "Communicator/FileSender.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "Communicator/CommunicatorClient.h"
#include "Communicator/MultiPartRequest.h"
#include "Communicator/ServerProtocol.h"
#include "port/archive/Gzip.h"
#include "port/archive/Tar.h"
#include "port/errors/ScopeGuard.h"
#include "port/errors/Throw.h"
#include "port/errors/UtilitiesBase.h"
#include "port/errors/Win32Error.h"
#include "port/files/FileUtilities.h"
#include "port/files/PathJoin.h"
#include "port/files/PathUtils.h"
#include "port/logging/Log.h"
#include "port/security/OwnerOnlySecurity.h"
#include "port/strings/Strings.h"
#include "port/system/ProcessUtilities.h"
#include "windows.h"

namespace tavrin {

namespace {

bool isSuccess(const web::http::http_response& reply) {
    return reply.status_code() >= 200 && reply.status_code() < 300;
}

} // namespace

std::wstring FileSender::uploadName(const std::wstring& path, const std::wstring& uploadExtension) {
    // Both separators count: "C:\dumps\a.dmp" and "dumps/a.dmp" both give "a.dmp", and with
    // ".crash" that becomes "a.crash".
    const size_t separator = path.find_last_of(L"\\/");
    const std::wstring name = separator == std::wstring::npos ? path : path.substr(separator + 1);
    if (uploadExtension.empty()) return name;
    return std::filesystem::path(name).replace_extension(uploadExtension).wstring();
}

std::wstring FileSender::createPrivateTempFile() {
    const std::wstring folder = getTempPath();
    OwnerOnlySecurity security;
    // attempt runs from 0 to 3, so a name clash is retried at most three times before throwing.
    for (int attempt = 0;; ++attempt) {
        UUID random{};
        if (UuidCreate(&random) != 0) THROW_LOGGED(win32::Win32Error, ERROR_NOT_ENOUGH_MEMORY, L"Win32 Error");
        const std::wstring name = joinPath(folder, L"tav" + hexEncode(&random, sizeof random) + L".tmp");
        // CREATE_NEW fails on an existing name instead of opening it, so the returned path is
        // always a file this call created, with the owner-only descriptor applied at creation.
        HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            // The handle is closed at once; the file stays, empty, for the caller to write.
            CloseHandle(file);
            return name;
        }
        // A name taken already (never expected with 128 random bits) is tried again a few times.
        if (GetLastError() != ERROR_FILE_EXISTS || attempt == 3) THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    }
}

web::http::http_response FileSender::sendFile(const web::uri& uri, const std::wstring& path,
                                              pplx::cancellation_token token, bool compress,
                                              const std::wstring& uploadExtension, uint32_t tries) {
    if (tries == 0)
        THROW_LOGGED(std::invalid_argument,
                     "0 tries specified for upload request; this means \"don't try at all\", not \"don't retry\".");

    std::wstring source = path;
    const std::wstring name = uploadName(path, uploadExtension);
    std::wstring temp;
    // The guard is declared before the request list, so the requests, and any file handles their
    // bodies hold, are destroyed first and the temporary file is no longer open when it is
    // deleted.
    ScopeGuard removeTemp(ScopeGuard::When::Always, L"delete temporary file", [&] {
        if (!temp.empty() && !tryDeleteFile(temp))
            LOG_WARN(L"Failed to delete temporary archive in tavrin::FileSender::sendFile; ignoring...");
    });
    if (compress) {
        runGuarded(
            [&] {
                // temp is set before deflating, so the guard removes the file even when deflating
                // fails; source changes only after success, so a failure leaves the original file
                // as what is sent.
                temp = createPrivateTempFile();
                Gzip::deflateFile(source, temp);
                source = temp;
            },
            L"failed to compress file");
    }

    const std::wstring agentVersion = getAgentVersion();
    // Every sending (a resend after 401 too) gets a request of its own, reading the file anew;
    // each stays alive until the client is done with it.
    std::vector<std::unique_ptr<MultiPartRequest>> sent;
    const CommunicatorClient::RequestFactory makeRequest = [&] {
        auto upload = std::make_unique<MultiPartRequest>(uri);
        upload->addFile(L"file", name, source);
        upload->addField(L"fileVersion", L"1");
        upload->addField(L"agentVersion", agentVersion);
        web::http::http_request request = upload->getRequest();
        // The returned request is a handle whose body still reads from this MultiPartRequest, so
        // the object is kept in sent instead of being destroyed here.
        sent.push_back(std::move(upload));
        return request;
    };
    // The client throws for every status of 400 and above but 401 (which it answers by registering
    // and sending again); any reply it returns ends the tries, so one sending is all there is.
    return client_->send(makeRequest, token);
}

namespace {

// What ended the upload of a file, for its log line: the exception's text, what happened when the
// exception has none (a cancellation carries no text), or its type.
std::string failureText(const std::exception& e, const std::wstring& file) {
    if (dynamic_cast<const pplx::task_canceled*>(&e))
        return "the upload of " + utf16ToUtf8(file) + " was cancelled";
    const std::string text = e.what();
    return text.empty() ? typeName(typeid(e)) : text;
}

} // namespace

void FileSender::sendFiles(const std::wstring& folder, const std::wstring& extension, const std::wstring& uri,
                           const std::wstring& uploadExtension, pplx::cancellation_token token,
                           bool deleteAfterUpload, bool compress, uint32_t tries) {
    const std::vector<std::wstring> files = listFiles(folder, extension, false, acceptAllFiles);
    for (const std::wstring& file : files) {
        // Cancellation is checked between files; an upload already running sees the token through
        // sendFile.
        if (token.is_canceled()) break;
        try {
            LOG_INFO(L"Sending file: %s", file);
            // The URI is rebuilt for every file, inside the try, so a malformed one is logged like
            // a failed upload.
            const web::http::http_response reply = sendFile(web::uri(utf16ToUtf8(uri)), file, token, compress, uploadExtension, tries);
            if (deleteAfterUpload) {
                if (isSuccess(reply))
                    deleteFile(file);
                else
                    LOG_WARN(L"The server answered %d to the upload of %s; the file is kept", reply.status_code(),
                             file);
            }
        } catch (const std::exception& e) {
            LOG_ERROR(L"Failed uploading exception: %S", failureText(e, file));
        }
    }
}

void FileSender::sendFilesAsArchive(const std::wstring& folder, const std::wstring& extension,
                                    const std::wstring& uri, pplx::cancellation_token token,
                                    bool deleteAfterPacking, uint32_t tries) {
    const std::vector<std::wstring> files = listFiles(folder, extension, false, acceptAllFiles);
    // The archive is created before packing and outside any try, so a failure to create it reaches
    // the caller.
    const std::wstring archive = createPrivateTempFile();
    // An archive left half-written by a failure is not kept.
    ScopeGuard removeArchive(ScopeGuard::When::OnException, L"delete temporary archive",
                             [&] { tryDeleteFile(archive); });
    {
        // Tar is destroyed when this block ends, before the archive is read for the upload.
        Tar tar(archive);
        for (const std::wstring& file : files) {
            LOG_INFO(L"Packing: %s", file);
            // Cancellation stops the packing, but whatever was already packed is still sent.
            if (token.is_canceled()) break;
            tar.addFile(file);
            // Each file is deleted when it is packed, before the archive is uploaded.
            if (deleteAfterPacking) deleteFile(file);
        }
        tar.close();
    }
    LOG_INFO(L"Sending archive of all files: %s", archive);
    try {
        // compress is false, so the archive goes as Tar wrote it; uploadName turns "tav….tmp" into
        // "tav….tar.gz".
        sendFile(web::uri(utf16ToUtf8(uri)), archive, token, false, ServerProtocol::kArchiveSuffix, tries);
    } catch (const std::exception& e) {
        LOG_ERROR(L"Failed uploading exception: %S", failureText(e, archive));
    }
    // Upload failures are caught above, so the archive is deleted here whatever the server
    // answered. The OnException guard covers only throws from packing or from this deletion.
    deleteFile(archive);
}

} // namespace tavrin
