/*
 * Creates or opens the named mutex, shared settings block and two events that the product's
 * processes use to share logger settings, each guarded by an access list for the service accounts.
 * An object that already existed is checked with isTrustedExistingObject and rejected with an
 * access-denied error. getLoggerSettings keeps one instance per process, retrying construction on
 * each call until it succeeds. fileName is written only under the named mutex, by setQuickLogPath,
 * which then sets the log event; the quickLogging byte is read and swapped atomically without the
 * mutex. lock() hands out the block with the mutex held until the returned pointer's last copy is
 * released.
 */
#include "port/logging/LoggerSettingsSingleton.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <windows.h>

#include "port/sync/Handle.h"
#include "port/logging/Log.h"
#include "port/strings/Strings.h"
#include "port/security/ObjectSecurityManager.h"
#include "port/files/PathJoin.h"
#include "port/files/PathUtils.h"
#include "port/security/SecurityDesc.h"
#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"

namespace tavrin {

namespace {

constexpr const wchar_t* kSyncName = L"Global\\AgentLogSetSync";
constexpr const wchar_t* kBlockName = L"Global\\AgentLogSet";
constexpr const wchar_t* kLogEventName = L"Global\\AgentLogEvent";
constexpr const wchar_t* kRefreshEventName = L"Global\\AgentLogRefresh";
constexpr ACCESS_MASK kMutexAllAccess = 0x1F0001;
constexpr ACCESS_MASK kFileMapAllAccess = 0xF001F;
constexpr ACCESS_MASK kEventAllAccess = 0x1F0003;

// Owner: the account this process runs under; full access for the three service accounts.
SecurityDesc sharedObjectDescriptor(ACCESS_MASK mask) {
    Dacl dacl;
    dacl.addAllowedAce(ObjectSecurityManager::getAgentSid(), mask);
    dacl.addAllowedAce(ObjectSecurityManager::getLogProcessorServiceSid(), mask);
    dacl.addAllowedAce(ObjectSecurityManager::getHelperServiceSid(), mask);
    SecurityDesc descriptor;
    descriptor.setOwner(ObjectSecurityManager::getProcessServiceSid());
    descriptor.setDacl(dacl);
    return descriptor;
}

// An object that existed before this process asked for it must come from a trusted owner.
void refuseUntrusted(HANDLE object, ACCESS_MASK modifyRights, const wchar_t* name) {
    // Throwing here makes the constructor fail, so getLoggerSettings returns empty.
    if (!ObjectSecurityManager::isTrustedExistingObject(object, modifyRights, name))
        THROW_LOGGED(win32::Win32Error, ERROR_ACCESS_DENIED, L"Win32 Error");
}

// An event owning a duplicate of the handle; the handle itself is closed.
win32::Win32Event eventFromHandle(HANDLE handle) {
    // The handle is closed on both paths, so callers never close it themselves.
    try {
        win32::Win32Event event(handle);
        win32::win32HandleClose(handle);
        return event;
    } catch (...) {
        win32::win32HandleClose(handle);
        throw;
    }
}

std::atomic<DWORD>& publishWait() {
    // Function-local static, initialised once, default 3000 ms; setPublishWaitForTests replaces it
    // for every later call.
    static std::atomic<DWORD> wait{LoggerSettingsSingleton::kDefaultPublishWaitMs};
    return wait;
}

} // namespace

std::wstring getLogsFolder() {
    static const std::wstring folder = joinPath(getProgramDataPath(), L"Tavrin\\logs");
    return folder;
}

std::wstring getLogFileStem() { return L"Halvora"; }
std::wstring getQuickLogSuffix() { return L"_quick"; }

std::shared_ptr<LoggerSettingsSingleton> getLoggerSettings() {
    static std::mutex lock;
    // The heap pointer is never deleted, so the instance is not destroyed during static
    // destruction.
    static std::shared_ptr<LoggerSettingsSingleton>* instance = new std::shared_ptr<LoggerSettingsSingleton>;
    std::lock_guard<std::mutex> g(lock);
    if (!*instance) {
        try {
            *instance = std::make_shared<LoggerSettingsSingleton>();
        } catch (...) {
            LOG_ERROR(L"LoggerSettings: init failed!");
            LOG_WARN(L"Returning a null pointer (without rethrowing) at the caller's request...");
        }
    }
    return *instance;
}

} // namespace tavrin

using tavrin::SharedLogSettings;

LoggerSettingsSingleton::LoggerSettingsSingleton()
    : mutex_(tavrin::kSyncName,
             tavrin::SecurityAttributes(tavrin::sharedObjectDescriptor(tavrin::kMutexAllAccess)).get()) {
    // Reads the last error left by creating the mutex; ERROR_ALREADY_EXISTS means another process
    // made it first.
    if (GetLastError() == ERROR_ALREADY_EXISTS)
        tavrin::refuseUntrusted(mutex_.handle(), MUTEX_MODIFY_STATE | WRITE_DAC | WRITE_OWNER, tavrin::kSyncName);
    {
        tavrin::SecurityAttributes attributes(tavrin::sharedObjectDescriptor(tavrin::kFileMapAllAccess));
        memory_.create(tavrin::kBlockName, sizeof(SharedLogSettings), attributes.get());
    }
    if (!memory_.created())
        tavrin::refuseUntrusted(memory_.handle(), FILE_MAP_WRITE | WRITE_DAC | WRITE_OWNER, tavrin::kBlockName);
    view_ = memory_.map(tavrin::SharedMemory::ReadWrite);
    block_ = static_cast<SharedLogSettings*>(view_.get());
    created_ = memory_.created();
    // Only the creator clears the block and sets initialised; an opener uses the contents as
    // found.
    if (created_) {
        std::memset(block_, 0, sizeof(SharedLogSettings));
        block_->initialised = 1;
    }
    logEvent_.emplace(createLogEvent(tavrin::kLogEventName));
    refreshEvent_.emplace(createLogEvent(tavrin::kRefreshEventName));
}

win32::Win32Event LoggerSettingsSingleton::createLogEvent(const std::wstring& name) {
    tavrin::Dacl dacl;
    dacl.addAllowedAce(tavrin::ObjectSecurityManager::getAgentSid(), tavrin::kEventAllAccess);
    dacl.addAllowedAce(tavrin::ObjectSecurityManager::getLogProcessorServiceSid(), tavrin::kEventAllAccess);
    // Unlike the mutex and block, the events grant access only to the agent and log processor
    // accounts.
    HANDLE created = tavrin::ObjectSecurityManager::createSharedEvent(name, dacl);
    LOG_INFO(L"LOG_SYNC_EVENT created, LastError=%d", static_cast<int>(GetLastError()));
    return tavrin::eventFromHandle(created);
}

std::shared_ptr<SharedLogSettings> LoggerSettingsSingleton::lock() {
    mutex_.lock();
    // The deleter only unlocks and never frees the mapped block; the singleton must outlive every
    // returned pointer, since the deleter uses this.
    return std::shared_ptr<SharedLogSettings>(block_, [this](SharedLogSettings*) { mutex_.unlock(); });
}

void LoggerSettingsSingleton::setQuickLogPath(const std::wstring& name) {
    const std::string units = toUtf16le(name); // UTF-16LE, 2 bytes a unit
    // Counts UTF-16 units: 199 units are 398 bytes, so in the 200-unit array at least the last
    // unit stays zero.
    if (units.size() / 2 > kMaxQuickLogName) THROW_LOGGED(std::invalid_argument, "name too long");
    // A bounded wait: another process that hangs holding the mutex must not stop the caller, which
    // holds a writer's lock. Nothing is logged here.
    DWORD result = WaitForSingleObject(mutex_.handle(), tavrin::publishWait().load());
    // WAIT_ABANDONED_0 still grants the mutex; a timeout or failure returns without publishing.
    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED_0) return;
    // Clearing first keeps a shorter name NUL-terminated after a longer earlier one.
    std::memset(block_->fileName, 0, sizeof block_->fileName);
    std::memcpy(block_->fileName, units.data(), units.size());
    // Set before the mutex is released, so the name is already complete when the event is seen.
    SetEvent(logEvent_->handle());
    ReleaseMutex(mutex_.handle());
}

win32::Win32Event LoggerSettingsSingleton::getLogEvent() {
    return tavrin::eventFromHandle(win32::duplicateHandle(logEvent_->handle(), SYNCHRONIZE));
}

bool LoggerSettingsSingleton::exchangeQuickLoggingFlag(bool on) {
    // Any nonzero byte counts as on; the previous value is returned.
    return std::atomic_ref<uint8_t>(block_->quickLogging).exchange(on ? 1 : 0) != 0;
}

bool LoggerSettingsSingleton::quickLoggingFlag() const {
    return std::atomic_ref<uint8_t>(block_->quickLogging).load() != 0;
}

void LoggerSettingsSingleton::signalRefresh() { refreshEvent_->set(); }

void LoggerSettingsSingleton::setPublishWaitForTests(DWORD milliseconds) { tavrin::publishWait() = milliseconds; }
