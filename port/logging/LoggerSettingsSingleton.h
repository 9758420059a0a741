// The logger settings shared with the other processes of the product: the block
// "Global\AgentLogSet" (quick-logging flag and the quick log file completed last), guarded by the
// mutex "Global\AgentLogSetSync", and the events "Global\AgentLogEvent" (a quick log file was
// completed) and "Global\AgentLogRefresh" (quick logging was switched on). Also the logs folder
// and the stem of the log file names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "port/sync/Lockable.h"
#include "port/sync/SharedMemory.h"
#include "port/sync/Win32Event.h"

namespace tavrin {

#pragma pack(push, 1)
struct SharedLogSettings {
    uint8_t initialised;       // 1 once a process has created and cleared the block
    uint8_t reserved1;
    uint8_t quickLogging;      // 1 while a log processor runs a quick writer
    uint8_t reserved2;
    uint16_t fileName[200];    // UTF-16, NUL-terminated, at most 199 characters
};
#pragma pack(pop)
static_assert(sizeof(SharedLogSettings) == 404);

// The expanded "%ProgramData%" joined with "Tavrin\logs", computed once.
std::wstring getLogsFolder();
// "Halvora"
std::wstring getLogFileStem();
// "_quick"
std::wstring getQuickLogSuffix();

} // namespace tavrin

class LoggerSettingsSingleton {
public:
    static constexpr size_t kMaxQuickLogName = 199;
    static constexpr DWORD kDefaultPublishWaitMs = 3000;

    // Creates or opens the shared objects; throws when one of them cannot be had.
    LoggerSettingsSingleton();
    LoggerSettingsSingleton(const LoggerSettingsSingleton&) = delete;
    LoggerSettingsSingleton& operator=(const LoggerSettingsSingleton&) = delete;

    // The block, with the mutex held until the handle is released.
    std::shared_ptr<tavrin::SharedLogSettings> lock();
    // Stores the name of the quick log file just completed and sets "Global\AgentLogEvent".
    // A name over 199 characters throws std::invalid_argument "name too long". The mutex is
    // waited for a bounded time only: when another process holds it longer, nothing is published
    // and nothing is logged (callers hold a writer's lock).
    void setQuickLogPath(const std::wstring& name);
    // "Global\AgentLogEvent" with SYNCHRONIZE access only.
    win32::Win32Event getLogEvent();
    static win32::Win32Event createLogEvent(const std::wstring& name);

    // The quick-logging flag, exchanged atomically without the mutex; answers the previous value.
    bool exchangeQuickLoggingFlag(bool on);
    bool quickLoggingFlag() const;
    // Sets "Global\AgentLogRefresh".
    void signalRefresh();
    // Whether this process created the block.
    bool createdBlock() const { return created_; }

    // Test equipment: the bound of setQuickLogPath's wait.
    static void setPublishWaitForTests(DWORD milliseconds);

private:
    win32::Mutex mutex_;
    tavrin::SharedMemory memory_;
    std::shared_ptr<void> view_;
    tavrin::SharedLogSettings* block_ = nullptr;
    std::optional<win32::Win32Event> logEvent_;
    std::optional<win32::Win32Event> refreshEvent_;
    bool created_ = false;
};

namespace tavrin {

// The process's logger settings, created on first use; empty when they cannot be created (the
// next call tries again).
std::shared_ptr<LoggerSettingsSingleton> getLoggerSettings();

} // namespace tavrin
