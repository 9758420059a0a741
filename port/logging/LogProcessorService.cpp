/*
 * Runs the consumer side of logging: the session processor's thread hands each event to onEvent,
 * which writes records of the log provider through writer_ under lock_. A separate flush thread
 * sleeps on unflushed_ until a record arrives, waits out the flush interval, then calls flush,
 * which takes the same lock. The thread_local holdingProcessorLock marks a thread inside that
 * lock, so a writer that logs re-enters neither onEvent nor flush. start builds the writer and the
 * flush thread before the processor thread; stop ends them in reverse order and finishes with a
 * flush.
 */
#include "port/logging/LogProcessorService.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include <pplx/pplxtasks.h>
#include <windows.h>

#include "port/files/PathJoin.h"
#include "port/logging/BinaryLogWriter.h"
#include "port/security/OwnerOnlySecurity.h"
#include "port/documents/FormatConstants.h"
#include "port/logging/Log.h"
#include "port/logging/LoggerSettingsSingleton.h"
#include "port/logging/SynchronizedTimedBinaryLogWriter.h"
#include "port/archive/Tar.h"
#include "port/logging/TeeLogWriter.h"
#include "port/logging/TextualLogWriter.h"
#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"
#include "port/errors/SE_Exception.h"
#include "port/errors/UtilitiesBase.h"
#include "port/strings/Strings.h"

namespace tavrin {

namespace {

constexpr const wchar_t* kOldEtlLogName = L"TavrinLog.etl";
constexpr const wchar_t* kFirstOldEtlLog = L"TavrinLog.etl.001";
constexpr const wchar_t* kEtlArchiveName = L"tavrin.etl.tar.gz";

// Set while this thread holds a log processor's lock: a record raised meanwhile (a writer that
// logs) is dropped instead of waiting for the lock it already holds.
thread_local bool holdingProcessorLock = false;

// States of unflushed_: onEvent sets kUnflushed, flush clears it, and kFlushThreadEnds only wakes
// the flush thread so it can stop.
constexpr uint32_t kNothingUnflushed = 0;
constexpr uint32_t kUnflushed = 1;
constexpr uint32_t kFlushThreadEnds = 2;

// Read once in startFlushThread, so a changed interval reaches only flush threads started
// afterwards.
std::atomic<int64_t> g_flushIntervalMs{LogProcessorService::kFlushInterval.count()};

// Created right after taking lock_ and cleared when the scope ends, exceptions included.
struct HoldingMark {
    HoldingMark() { holdingProcessorLock = true; }
    ~HoldingMark() { holdingProcessorLock = false; }
};

// The pause hint is emitted only for GCC or Clang x86 targets; elsewhere the spin loop runs
// without it.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Cuts at the last slash or backslash: "C:\logs\TavrinLog.etl.001" gives "TavrinLog.etl.001"; a
// path with neither comes back whole.
std::wstring fileNameOf(const std::wstring& path) {
    size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

} // namespace

LogProcessorService::LogProcessorService(etw::SessionHandle handle,
                                         std::shared_ptr<etw::IEtwSessionProcessor> processor,
                                         bool useLoggerSettings)
    : TavrinService(L"LogProcessorService"), handle_(std::move(handle)), processor_(std::move(processor)) {
    // config_ is declared first, so the configuration is already loaded when the body reads its
    // mode.
    processor_->enableProvider(handle_);
    if (!useLoggerSettings) return;
    loggerSettings_ = getLoggerSettings();
    if (!loggerSettings_) return;
    // A mode naming quickbinary raises the shared flag, refreshing the settings when the exchange
    // returns false; a raised flag under another mode adds a tee, turning "binary" into
    // "binary|quickbinary".
    if (config_.mode.find(L"quickbinary") != std::wstring::npos) {
        if (!loggerSettings_->exchangeQuickLoggingFlag(true)) loggerSettings_->signalRefresh();
    } else if (loggerSettings_->quickLoggingFlag()) {
        config_.mode += L"|quickbinary";
    }
}

LogProcessorService::~LogProcessorService() {
    // Both threads end before the writer goes, so neither can reach a destroyed writer; the mark
    // drops any record the writer logs while it is destroyed.
    stopFlushThread();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> g(lock_);
    HoldingMark mark;
    writer_.reset();
}

int LogProcessorService::start() {
    logsFolder_ = getLogsFolder();
    // The folder of the archive is kept to the service's account, like the archive.
    OwnerOnlySecurity security;
    // An existing folder is accepted as it is; any other failure code is thrown.
    int created = SHCreateDirectoryExW(nullptr, logsFolder_.c_str(), security.get());
    if (created != ERROR_SUCCESS && created != ERROR_ALREADY_EXISTS)
        throw win32::Win32Error(static_cast<DWORD>(created), L"Win32 Error");
    // The writer and the flush thread exist even with logging off; only the processor thread and
    // the archive depend on it.
    resetWriter();
    startFlushThread();
    if (!config_.logging) return 0;
    thread_ = std::thread([processor = processor_]() { processor->process(); });
    if (oldEtlLogExists()) {
        // The task holds its own copies of the paths: it may outlive the service.
        std::wstring folder = logsFolder_;
        std::wstring archive = joinPath(logsFolder_, kEtlArchiveName);
        archiveStarted_ = true;
        pplx::create_task([folder, archive]() {
            // runGuarded's failure is swallowed here, so the task never ends with an exception.
            try {
                runGuarded([&]() { archiveOldLogs(folder, archive); }, L"archiveOldLogs failed");
            } catch (...) {
            }
        });
    }
    return 0;
}

int LogProcessorService::stop() {
    // The processor thread is joined before the final flush, so no record arrives after it.
    processor_->stop();
    if (thread_.joinable()) thread_.join();
    stopFlushThread();
    flush();
    return 0;
}

void LogProcessorService::setFlushIntervalForTests(std::chrono::milliseconds interval) {
    g_flushIntervalMs.store(interval.count());
}

void LogProcessorService::startFlushThread() {
    // Any earlier flush thread ends first; the stop flag and the state are then reset so the new
    // thread does not see the old stop request.
    stopFlushThread();
    {
        std::lock_guard<std::mutex> g(flushThreadLock_);
        flushThreadStop_ = false;
    }
    unflushed_.store(kNothingUnflushed);
    flushThread_ = std::thread(&LogProcessorService::flushLoop, this, std::chrono::milliseconds(g_flushIntervalMs.load()));
}

void LogProcessorService::stopFlushThread() {
    if (!flushThread_.joinable()) return;
    {
        std::lock_guard<std::mutex> g(flushThreadLock_);
        // The flag is set before either wait is released, so whichever wait the thread is in, it
        // finds the flag and returns.
        flushThreadStop_ = true;
    }
    flushThreadWake_.notify_all();
    // Storing 2 releases a thread asleep while unflushed_ is 0; storing 0 after the join lets the
    // next start begin idle.
    unflushed_.store(kFlushThreadEnds);
    unflushed_.notify_all();
    flushThread_.join();
    unflushed_.store(kNothingUnflushed);
}

void LogProcessorService::flushLoop(std::chrono::milliseconds interval) {
    for (;;) {
        // Sleeps while nothing was written: an idle agent wakes for nothing.
        unflushed_.wait(kNothingUnflushed);
        {
            std::unique_lock<std::mutex> g(flushThreadLock_);
            // True only when stop was requested; a timeout falls through to the flush.
            if (flushThreadWake_.wait_for(g, interval, [&] { return flushThreadStop_; })) return;
        }
        flush();
    }
}

void LogProcessorService::flush() {
    // A writer logging from inside lock_ would deadlock on it, so its flush is skipped.
    if (holdingProcessorLock) return;
    std::lock_guard<std::mutex> g(lock_);
    HoldingMark mark;
    // Cleared before the flush: a record written after it sets the mark again.
    uint32_t expected = kUnflushed;
    // Only 1 becomes 0; a 2 set by stopFlushThread is left standing.
    unflushed_.compare_exchange_strong(expected, kNothingUnflushed);
    try {
        if (writer_) writer_->flush();
    } catch (...) {
        // Nothing to report to: the records stay buffered for the next flush or the close.
    }
}

void LogProcessorService::onEvent(etw::EtwEventRecord& record) {
    if (holdingProcessorLock) return;
    try {
        AutoSETranslator translator;
        if (!record.record ||
            std::memcmp(&record.record->EventHeader.ProviderId, &format::kLogProviderGuid, sizeof(GUID)) != 0)
            return;
        // The writes are short: spin briefly before sleeping on the lock, which saves the
        // sleep and wake-up system calls when logging threads meet here.
        bool locked = false;
        // Up to 200 try_lock attempts with a pause between them, then the blocking lock; the guard
        // adopts the lock either way.
        for (int i = 0; i < 200 && !(locked = lock_.try_lock()); ++i) cpuRelax();
        if (!locked) lock_.lock();
        std::lock_guard<std::mutex> g(lock_, std::adopt_lock);
        HoldingMark mark;
        if (writer_) {
            writer_->write(record);
            // The first record since the last flush wakes the flush thread.
            if (unflushed_.load(std::memory_order_relaxed) == kNothingUnflushed) {
                uint32_t expected = kNothingUnflushed;
                if (unflushed_.compare_exchange_strong(expected, kUnflushed)) unflushed_.notify_one();
            }
        }
    } catch (...) {
        // The record is dropped.
    }
}

std::unique_ptr<ILogWriter> LogProcessorService::createWriter(const std::wstring& mode,
                                                              const std::wstring& stemPath) const {
    // Plain modes match first; otherwise the mode splits at the first bar, so
    // "text|binary|quickbinary" tees text with a tee of binary and quickbinary.
    if (mode == L"text") return std::make_unique<TextualLogWriter>(stemPath, &config_);
    if (mode == L"binary") return std::make_unique<BinaryLogWriter>(stemPath, &config_);
    if (mode == L"quickbinary") return std::make_unique<SynchronizedTimedBinaryLogWriter>(stemPath, &config_);
    size_t bar = mode.find(L'|');
    if (bar != std::wstring::npos) {
        std::unique_ptr<ILogWriter> second = createWriter(mode.substr(bar + 1), stemPath);
        std::unique_ptr<ILogWriter> first = createWriter(mode.substr(0, bar), stemPath);
        return std::make_unique<TeeLogWriter>(std::move(first), std::move(second));
    }
    THROW_LOGGED(std::runtime_error, "Invalid LogWriter mode");
}

void LogProcessorService::resetWriter() {
    std::lock_guard<std::mutex> g(lock_);
    HoldingMark mark;
    const std::wstring stem = joinPath(logsFolder_, getLogFileStem());
    // The old writer is destroyed before the new one is created from the same stem.
    writer_.reset();
    writer_ = createWriter(config_.mode, stem);
}

bool LogProcessorService::oldEtlLogExists() const {
    // Before start logsFolder_ is empty, so the folder is looked up; only the first numbered old
    // log counts, and only as a file.
    std::wstring path = joinPath(logsFolder_.empty() ? getLogsFolder() : logsFolder_, kFirstOldEtlLog);
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool LogProcessorService::isOldEtlLog(const std::wstring& path) {
    // Matches anywhere in the file name: "TavrinLog.etl" and "TavrinLog.etl.001" both count.
    return fileNameOf(path).find(kOldEtlLogName) != std::wstring::npos;
}

void LogProcessorService::archiveOldLogs(const std::wstring& logsFolder, const std::wstring& archivePath) {
    std::vector<std::wstring> files;
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(joinPath(logsFolder, L"*").c_str(), &data);
    // Lists every matching file first; the files are deleted only after the archive closes without
    // error.
    if (find == INVALID_HANDLE_VALUE) THROW_LOGGED(win32::Win32Error, GetLastError(), L"Win32 Error");
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && isOldEtlLog(data.cFileName))
            files.push_back(joinPath(logsFolder, data.cFileName));
    } while (FindNextFileW(find, &data));
    FindClose(find);

    try {
        Tar tar(archivePath);
        for (const auto& file : files) tar.addFile(file);
        tar.close();
    } catch (...) {
        // An incomplete archive is no archive: remove it and keep the logs.
        DeleteFileW(archivePath.c_str());
        // Rethrown after the partial archive is removed, so the caller sees the failure and the
        // logs remain.
        throw;
    }
    for (const auto& file : files) {
        // A log that cannot be deleted stays and is reported; deletion still goes on for the rest.
        if (!DeleteFileW(file.c_str())) LOG_ERROR(L"Failed to delete \"%S\"!", utf16ToUtf8(file));
    }
}

} // namespace tavrin
