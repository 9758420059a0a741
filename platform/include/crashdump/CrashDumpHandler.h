// The in-process crash-dump writer: on a crash of any thread it writes one minidump-format file
// "<identifier>.dmp" into a dump folder, reports it through a callback and lets the process die
// by the signal that crashed it. See platform/crashdump/README.md for what a dump holds here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "win/basetypes.h"

namespace crashdump {

// What the writer knows of one crash; given to both callbacks.
struct CrashInfo {
    int signal = 0;               // SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP or SIGSYS
    int code = 0;                 // the signal's si_code
    uint64_t faultAddress = 0;    // si_addr for the fault signals, else 0
    uint64_t instructionPointer = 0;
    int threadId = 0;             // Linux thread id of the crashing thread
    uint32_t exceptionCode = 0;   // the Windows exception code recorded in the dump
};

// Called on the crashing thread, inside the signal handler, before anything is written: it must be
// async-signal-safe. false: no dump is written and the dump-written callback is not called.
using FilterCallback = bool (*)(void* context, const CrashInfo& crash);

// Called after the dump was written (or failed to be), on a reporter thread that the writer
// started in advance, never on the crashing thread: it may lock and allocate. The crashing thread
// waits for it at most Options::reportTimeoutMs, then the process ends whether it returned or not.
// dumpFolder and dumpId are the folder given to the constructor and the identifier; the file is
// the folder joined with dumpId + ".dmp". With succeeded false no dump file exists.
using DumpWrittenCallback = void (*)(const wchar_t* dumpFolder, const wchar_t* dumpId, void* context,
                                     const CrashInfo& crash, bool succeeded);

// Minidump type bits the writer understands.
constexpr uint32_t kDumpWithHandleData = 0x4;
constexpr uint32_t kDumpWithIndirectlyReferencedMemory = 0x40;
constexpr uint32_t kDumpWithPrivateReadWriteMemory = 0x200;

struct Options {
    uint32_t dumpType = kDumpWithPrivateReadWriteMemory | kDumpWithIndirectlyReferencedMemory | kDumpWithHandleData;
    // How long the crashing thread waits for the dump-written callback.
    uint32_t reportTimeoutMs = 5000;
    // Upper bound of the private memory written into one dump.
    uint64_t maxMemoryBytes = uint64_t(1) << 30;
};

// One handler per process is in effect: the newest one. Destroying it puts back the one before it
// (or the signal actions that were in place before the first).
class CrashDumpHandler {
public:
    // dumpFolder is a Windows path (mapped through the drive table); it should exist.
    CrashDumpHandler(std::wstring dumpFolder, FilterCallback filter, DumpWrittenCallback dumpWritten, void* context,
                     Options options = {});
    ~CrashDumpHandler();
    CrashDumpHandler(const CrashDumpHandler&) = delete;
    CrashDumpHandler& operator=(const CrashDumpHandler&) = delete;

    // Whether the handler is in effect. When preparing failed, error() holds the Win32 code.
    bool armed() const;
    DWORD error() const;
    const std::wstring& dumpFolder() const;
    // The identifier the next dump is written under (a GUID in text form).
    const std::wstring& nextDumpId() const;

    struct State;

private:
    State* state_;
};

// Creates a dump folder (a Windows path) with its missing parents. The folder itself, when created
// here, is owner-only (0700): dumps hold the process's private memory. True when the folder exists
// afterwards; otherwise *error holds the Win32 code.
bool createDumpFolder(std::wstring_view folder, DWORD* error);

} // namespace crashdump
