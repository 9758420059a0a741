#include "port/service/CrashHandler.h"

#include <exception>

#include "port/files/FileUtilities.h"
#include "port/files/PathJoin.h"
#include "port/logging/Log.h"
#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"

namespace tavrin {

CrashHandler::CrashHandler(const std::wstring& dumpFolder, uint8_t maxDumpFiles, uint32_t reportTimeoutMs)
    : dumpFolder_(dumpFolder), maxDumpFiles_(maxDumpFiles) {
    // Kept as the product keeps it; the writer here needs no library at crash time (everything it
    // uses is prepared by the handler), so a failure does not matter.
    dbghelp_ = LoadLibraryW(L"dbghelp.dll");
    DWORD error = 0;
    if (!crashdump::createDumpFolder(dumpFolder_, &error)) throw win32::Win32Error(error, L"Win32 Error");
    crashdump::Options options;
    options.dumpType = kDumpType;
    options.reportTimeoutMs = reportTimeoutMs;
    handler_ = std::make_unique<crashdump::CrashDumpHandler>(
        dumpFolder_, &CrashHandler::shouldWriteDump,
        [](const wchar_t* folder, const wchar_t* id, void* context, const crashdump::CrashInfo& crash, bool ok) {
            CrashHandler::onDumpWritten(folder, id, context, crash, ok);
        },
        this, options);
}

CrashHandler::~CrashHandler() {
    handler_.reset();
    if (dbghelp_) FreeLibrary(dbghelp_);
}

bool CrashHandler::shouldWriteDump(void*, const crashdump::CrashInfo&) { return true; }

bool CrashHandler::onDumpWritten(const wchar_t* dumpFolder, const wchar_t* dumpId, void* context,
                                 const crashdump::CrashInfo&, bool succeeded) {
    auto* self = static_cast<CrashHandler*>(context);
    std::wstring folder = dumpFolder;
    std::wstring path = joinPath(folder, std::wstring(dumpId) + L".dmp");
    if (succeeded)
        LOG_FATAL(L"Agent crashed. Dump file: %s", path);
    else
        LOG_FATAL(L"Agent crashed. Failed to write dump file: %s", path);
    try {
        if (countFiles(folder, L".dmp") > self->maxDumpFiles_) {
            std::wstring oldest = findOldestFile(folder, L".dmp");
            if (!oldest.empty()) {
                LOG_WARN(L"Too many dump files, removing old one; removed_file: %s", oldest);
                deleteFile(oldest);
            }
        }
    } catch (const std::exception& e) {
        LOG_ERROR(L"Cannot prune the crash dumps: %S", e.what());
    }
    // The process ends when this returns: whatever the log still buffers, these lines and the ones
    // before the crash, goes to the files now.
    Log::flush();
    return false;
}

} // namespace tavrin
