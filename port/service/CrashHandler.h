// The agent's crash handler: on a crash of any thread it has a minidump written into the crash-dump
// folder, logs the dump's path and keeps the folder at most one dump above its maximum.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "crashdump/CrashDumpHandler.h"
#include "windows.h"

namespace tavrin {

class CrashHandler {
public:
    // The dump type: private read-write memory, indirectly referenced memory, handle data.
    static constexpr uint32_t kDumpType = 0x244;
    // How long a crash waits for the dump-written callback (the FATAL line and the pruning) before
    // the process ends; tests shorten it.
    static constexpr uint32_t kReportTimeoutMs = 5000;

    // Creates the dump folder (owner-only, with its missing parents; a failure throws
    // win32::Win32Error) and installs the crash-dump writer.
    CrashHandler(const std::wstring& dumpFolder, uint8_t maxDumpFiles, uint32_t reportTimeoutMs = kReportTimeoutMs);
    ~CrashHandler();
    CrashHandler(const CrashHandler&) = delete;
    CrashHandler& operator=(const CrashHandler&) = delete;

    // The filter: always write the dump.
    static bool shouldWriteDump(void* context, const crashdump::CrashInfo& crash);
    // After the dump: logs FATAL "Agent crashed. Dump file: %s" (or, when it could not be written,
    // "Agent crashed. Failed to write dump file: %s"), then deletes the oldest non-empty ".dmp" file
    // when the folder holds more than the maximum, and flushes the Log (Log::flush) so that
    // everything logged up to here reaches the log files. Answers false: the crash stays unhandled
    // and the process ends by its signal.
    static bool onDumpWritten(const wchar_t* dumpFolder, const wchar_t* dumpId, void* context,
                              const crashdump::CrashInfo& crash, bool succeeded);

    const std::wstring& dumpFolder() const { return dumpFolder_; }

private:
    std::wstring dumpFolder_;
    uint8_t maxDumpFiles_;
    HMODULE dbghelp_ = nullptr;
    std::unique_ptr<crashdump::CrashDumpHandler> handler_;
};

} // namespace tavrin
