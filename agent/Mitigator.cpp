/*
 * Applies the allowed and blocked hash lists and reports threats. replaceHashList stores a list
 * and rebuilds the merged digest-to-flag map under pushMutex_. updateDuskelHashes then sends that
 * map to the driver, saves it to disk, and scans the running processes, killing those whose image
 * digest is flagged blocked. ThreatManager posts threat and kill notifications through the server
 * channel without waiting, and sends repeated preemptive threats for the same program under a
 * separate kind. A save that fails is retried on a background task guarded by saveMutex_, and the
 * destructor cancels that task and waits for it.
 */
#include "agent/Mitigator.h"

#include <cstring>
#include <memory>

#include "Communicator/ComputerInfo.h"
#include "Communicator/Messages.h"
#include "agent/FileDigestCache.h"
#include "port/errors/Throw.h"
#include "port/errors/UtilitiesBase.h"
#include "port/errors/Win32Error.h"
#include "port/files/File.h"
#include "port/files/FileUtilities.h"
#include "port/files/PathUtils.h"
#include "port/logging/Log.h"
#include "port/registry/RegKey.h"
#include "port/security/AdministratorsOnlySecurity.h"
#include "port/sync/Handle.h"
#include "port/sync/TaskUtilities.h"
#include "port/system/KillProcess.h"
#include "port/system/MinifilterPort.h"
#include "port/system/ProcessUtilities.h"

namespace tavrin {

namespace {

using web::json::value;

// Registry key under which the driver's configuration holds the path of the saved list.
const std::wstring kDriverConfigKey = L"SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor\\Config";
const std::wstring kSavedHashesPathValue = L"SavedHashesPath";

// Waits for the delivery's outcome on the task's own thread; nothing escapes (an exception left in
// a task nobody reads would end the process).
void observeDelivery(const pplx::task<value>& delivery, const wchar_t* name) {
    // The continuation runs when the delivery finishes and calls get() there, so a failure
    // surfaces and is logged by runGuarded instead of staying in an unobserved task.
    delivery.then([name](pplx::task<value> done) {
        try {
            runGuarded([&] { done.get(); }, name);
        } catch (...) {
            // A cancelled delivery: runGuarded has logged it.
        }
    });
}

bool isValidHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

} // namespace

// ---- Threat manager ----------------------------------------------------------------------------

ThreatManager::ThreatManager(ServerChannel* channel) : channel_(channel) {}

// Sending never blocks on the server; the outcome is only observed afterwards.
void ThreatManager::handleThreat(const Threat& threat) {
    const NotificationKind kind = isRepeated(threat) ? NotificationKind::RepeatedThreat : NotificationKind::Kept;
    const auto notification = Messages::createThreatNotification(threat);
    observeDelivery(channel_->sendNotification(notification->getPath(), notification->getData(), kind),
                    L"tavrin::ThreatManager::handleThreat");
}

// Only Preemptive threats can count as repeated, so the BlacklistScan threats that searchThreats
// creates always go out as Kept. The first threat for a digest returns false and records it; later
// ones return true until 4096 newer programs have pushed it out of the queue.
bool ThreatManager::isRepeated(const Threat& threat) {
    if (threat.type != ThreatType::Preemptive) return false;
    const Sha1Digest& program = threat.processFile.contentHash;
    std::lock_guard<std::mutex> guard(mutex_);
    if (reported_.count(program) != 0) return true;
    reported_.insert(program);
    reportedOrder_.push_back(program);
    while (reportedOrder_.size() > kRememberedPrograms) {
        reported_.erase(reportedOrder_.front());
        reportedOrder_.pop_front();
    }
    return false;
}

void ThreatManager::reportMitigationStatus(const Threat& threat, bool success) {
    const auto notification = Messages::createMitigationReportNotification(threat.groupId, success);
    observeDelivery(channel_->sendNotification(notification->getPath(), notification->getData()),
                    L"tavrin::ThreatManager::reportMitigationStatus");
}

// ---- Mitigator ---------------------------------------------------------------------------------

Mitigator::Mitigator(ThreatManager* threatManager) : Mitigator(threatManager, Options{}) {}

// With no listProcesses given, the scan lists processes through ComputerInfo::countProcesses.
Mitigator::Mitigator(ThreatManager* threatManager, Options options)
    : threatManager_(threatManager), options_(std::move(options)) {
    if (!options_.listProcesses) options_.listProcesses = [] { return ComputerInfo::countProcesses(); };
}

// The task is cancelled first and a copy of it is taken under saveMutex_. The wait happens after
// the lock is released, because the task's own attempts take saveMutex_ and waiting while holding
// it could deadlock.
Mitigator::~Mitigator() {
    saveAgainSource_.cancel();
    pplx::task<void> savingAgain;
    {
        std::lock_guard<std::mutex> guard(saveMutex_);
        savingAgain = saveAgainTask_;
    }
    savingAgain.wait();
}

void Mitigator::onHashListAsset(const Asset* asset) {
    // A null asset also fails the cast and is logged with an empty name.
    const auto* list = dynamic_cast<const HashListAsset*>(asset);
    if (!list) {
        LOG_ERROR(L"Failed to cast %s to hash list", asset ? asset->name() : std::wstring());
        return;
    }
    replaceHashList(list->listType(), list->hashes());
}

void Mitigator::replaceHashList(int32_t listType, const std::set<Sha1Digest>& hashes) {
    // mutex_ stays held through the push, the save and the scan inside updateDuskelHashes, so two
    // list updates never interleave.
    std::lock_guard<std::mutex> guard(mutex_);
    LOG_TRACE(L"Hash list push to Kernel");
    // Only type 1 is the allowed list; every other value replaces the blocked list.
    const uint8_t flag = listType == 1 ? kAllowed : kBlocked;
    (flag == kAllowed ? allowed_ : blocked_) = hashes;
    appliedLast_ = flag;
    {
        std::lock_guard<std::mutex> push(pushMutex_);
        rebuildDigests();
    }
    updateDuskelHashes();
}

void Mitigator::rebuildDigests() {
    digests_.clear();
    const bool allowedLast = appliedLast_ == kAllowed;
    // The list applied earlier is written first and the one applied last overwrites it. For
    // example, if digest D is on both lists and the blocked list came last, D is first set to
    // kAllowed and then to kBlocked.
    for (const Sha1Digest& d : allowedLast ? blocked_ : allowed_) digests_[d] = allowedLast ? kBlocked : kAllowed;
    for (const Sha1Digest& d : allowedLast ? allowed_ : blocked_) digests_[d] = appliedLast_;
}

std::map<Sha1Digest, uint8_t> Mitigator::digests() const {
    std::lock_guard<std::mutex> guard(pushMutex_);
    return digests_;
}

std::vector<uint8_t> Mitigator::hashListBody(const std::map<Sha1Digest, uint8_t>& digests) {
    const uint32_t count = static_cast<uint32_t>(digests.size());
    // Layout: a 4-byte count, then one HashRecord per entry holding the digest bytes followed by
    // the flag byte. Two digests give 4 + 2 × sizeof(HashRecord) bytes. An empty map still gets
    // one zeroed record after its count of 0.
    std::vector<uint8_t> body(sizeof(uint32_t) + sizeof(HashRecord) * (count == 0 ? 1 : count), 0);
    std::memcpy(body.data(), &count, sizeof count);
    uint8_t* record = body.data() + sizeof(uint32_t);
    for (const auto& [digest, flag] : digests) {
        std::memcpy(record, digest.data(), digest.size());
        record[digest.size()] = flag;
        record += sizeof(HashRecord);
    }
    return body;
}

namespace {

// Prefixes the body with the MsgUpdateHashes code to form the message the driver port receives.
std::vector<uint8_t> updateHashesRequest(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> request(sizeof(uint32_t) + body.size());
    const uint32_t code = MsgUpdateHashes;
    std::memcpy(request.data(), &code, sizeof code);
    std::memcpy(request.data() + sizeof code, body.data(), body.size());
    return request;
}

} // namespace

void Mitigator::pushToDriver() {
    // Only the push's own lock: the caller (the main loop) must not wait for a scan under way.
    std::lock_guard<std::mutex> guard(pushMutex_);
    // An empty map would be a push of count 0, which the driver ignores.
    if (digests_.empty()) return;
    LOG_INFO(L"Pushing %d hashes to the driver again", static_cast<int>(digests_.size()));
    sendToMonitor(updateHashesRequest(hashListBody(digests_)));
}

// The push happens under pushMutex_, but the save and the scan happen outside it, so pushToDriver
// waits only for the push. An exception thrown by the scan is logged and not passed on.
void Mitigator::updateDuskelHashes() {
    std::vector<uint8_t> body;
    {
        std::lock_guard<std::mutex> push(pushMutex_);
        LOG_TRACE(L"Mitigator::updateDuskelHashes %d", static_cast<int>(digests_.size()));
        body = hashListBody(digests_);
        sendToMonitor(updateHashesRequest(body));
    }
    saveHashList(body);
    try {
        searchThreats();
    } catch (const std::exception& e) {
        LOG_ERROR(L"Mitigation failed: %S", e.what());
    }
}

// Opens a fresh port connection for every message and asks for no reply buffer; when the port
// cannot be opened, the message is dropped after logging.
void Mitigator::sendToMonitor(const std::vector<uint8_t>& message) {
    MinifilterPort port(false);
    if (FAILED(port.hresult())) {
        LOG_ERROR(L"Failed to open Tavrin Monitor port, HRESULT: 0x%08x", static_cast<uint32_t>(port.hresult()));
        return;
    }
    DWORD returned = 0;
    const HRESULT hr = FilterSendMessage(port.handle(), const_cast<uint8_t*>(message.data()),
                                         static_cast<DWORD>(message.size()), nullptr, 0, &returned);
    if (FAILED(hr))
        LOG_ERROR(L"Failed to send message to Tavrin Monitor port, HRESULT: 0x%08x", static_cast<uint32_t>(hr));
}

void Mitigator::saveHashList(const std::vector<uint8_t>& body) {
    std::lock_guard<std::mutex> guard(saveMutex_);
    // A NoPath result also clears the pending body and starts no retry. Only a Failed result is
    // saved for retry.
    if (writeHashList(body) != SaveResult::Failed) {
        // Saved, or there is nowhere to save it: an older list left unsaved is out of date.
        unsaved_.reset();
        return;
    }
    // Replaces any body still pending, so the retry always writes the newest list.
    unsaved_ = body;
    saveAgainLater();
}

Mitigator::SaveResult Mitigator::writeHashList(const std::vector<uint8_t>& body) {
    std::wstring path;
    try {
        RegKey key(HKEY_LOCAL_MACHINE, kDriverConfigKey);
        key.open(KEY_QUERY_VALUE);
        path = key.getStringValue(kSavedHashesPathValue);
    } catch (const win32::Win32Error& e) {
        LOG_ERROR(L"Failed to query SavedHashesPath, err = %S", e.what());
        // A missing or unreadable registry value means there is no save target, which the caller
        // treats as nothing to retry.
        return SaveResult::NoPath;
    }
    // The new list is written beside the file and moved over it: a failed write (a full disk)
    // or a process killed while writing leaves the list saved before, never part of one. It goes
    // into a file made anew for SYSTEM and the Administrators: one left there before (whatever
    // its mode) is removed first, never written into.
    const std::wstring temporary = path + L".tmp";
    try {
        // Removes a leftover temporary file so that CREATE_NEW can succeed. If the delete fails,
        // CREATE_NEW throws and the attempt counts as Failed.
        DeleteFileW(temporary.c_str());
        try {
            {
                AdministratorsOnlySecurity security;
                File file(temporary, GENERIC_WRITE, 0, CREATE_NEW, security.get());
                file.write(body.data(), static_cast<DWORD>(body.size()));
                // Flushes before the move so the renamed file holds the full body on disk.
                if (!FlushFileBuffers(file.handle())) THROW_LOGGED(win32::Win32Error, L"Win32 Error");
            }
            if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
                THROW_LOGGED(win32::Win32Error, L"Win32 Error");
        } catch (const win32::Win32Error&) {
            // A failed write or move leaves no partial temporary file behind; the error is then
            // rethrown to the outer handler.
            DeleteFileW(temporary.c_str());
            throw;
        }
    } catch (const win32::Win32Error& e) {
        LOG_ERROR(L"Failed to query SavedHashesPath, err = %S", e.what());
        return SaveResult::Failed;
    }
    return SaveResult::Saved;
}

void Mitigator::saveAgainLater() {
    // At most one retry task runs at a time, and none starts once the destructor has cancelled the
    // token.
    if (savingAgain_ || saveAgainSource_.get_token().is_canceled()) return;
    savingAgain_ = true;
    const pplx::cancellation_token token = saveAgainSource_.get_token();
    saveAgainTask_ = pplx::create_task([this, token] {
        // The first attempt waits too: the one that just failed was now.
        if (sleepCancellable(token, options_.saveRetryMs) == 0) return;
        runRetryLoop(
            [this] {
                std::lock_guard<std::mutex> guard(saveMutex_);
                // Each attempt writes whatever body is pending at that moment, so a newer failed
                // list is picked up. The loop ends when nothing is pending or a write does not
                // fail, and clears savingAgain_ under the same lock, which lets a later failure
                // start a new task.
                const bool done = !unsaved_ || writeHashList(*unsaved_) != SaveResult::Failed;
                if (done) {
                    if (unsaved_) LOG_INFO(L"The hash list that could not be saved before is saved");
                    unsaved_.reset();
                    savingAgain_ = false;
                }
                return done;
            },
            L"Saving the hash list again",
            RetryLoopSettings{token, options_.saveRetryMs, options_.saveRetryMaxMs, 0, true});
    });
}

void Mitigator::searchThreats() {
    LOG_TRACE(L"Searching for threats by new executable hashes");
    // The stop check happens before each process, so the scan ends within one process of a cancel.
    const std::vector<DWORD> processIds = options_.listProcesses();
    for (const DWORD pid : processIds) {
        // The agent stops: no image is read any more, and the scan ends here.
        if (FileDigestCache::instance().readsCancelled()) {
            LOG_INFO(L"Searching for threats cancelled: the agent is stopping");
            return;
        }
        if (!isBlacklistedProcess(pid)) continue;
        LOG_WARN(L"Blacklist flagged a threat:");
        LOG_WARN(L"    PID: %d", pid);
        std::unique_ptr<Threat> threat;
        try {
            // Any failure while gathering process, parent or group data leaves no threat, but the
            // process is still killed below; only the report is skipped.
            ProcessInfo process(pid, true);
            const DataUid group = processInstanceId(pid, ProcessInfo::creationTime(pid));
            process.groupId.assign(group);
            const ProcessInfo parent = ProcessInfo::parentInfo(process);
            const DataUid parentGroup = processInstanceId(parent.pid, ProcessInfo::creationTime(parent.pid));
            threat = std::make_unique<Threat>(group, process);
            threat->type = ThreatType::BlacklistScan;
            threat->parent.groupId.assign(parentGroup);
            threat->parentFile.groupId.assign(parentGroup);
            LOG_WARN(L"    Path: %s", process.imagePath);
            threatManager_->handleThreat(*threat);
        } catch (const std::exception& e) {
            LOG_WARN(L"Exception thrown while attempting to handle running process as threat: %S", e.what());
            threat.reset();
        } catch (...) {
            LOG_WARN(L"Unknown exception thrown while attempting to handle running process as threat.");
            threat.reset();
        }
        LOG_INFO(L"Killing PID %d:", pid);
        const bool killed = killProcess(pid);
        if (killed)
            LOG_INFO(L"Process killed.");
        else
            LOG_WARN(L"Process could not be terminated!");
        // A mitigation report goes out only when a threat notification was built.
        if (threat) threatManager_->reportMitigationStatus(*threat, killed);
    }
}

std::wstring Mitigator::processImagePath(HANDLE process, DWORD processId) {
    // A null or invalid handle returns an empty path without querying the process.
    if (!isValidHandle(process)) return {};
    std::wstring path;
    try {
        path = getProcessImageFileName(process);
    } catch (const win32::Win32Error&) {
        LOG_ERROR(L"Failed to get module filename for PID: %d", processId);
    }
    return path;
}

bool Mitigator::isBlacklistedProcess(DWORD processId) {
    // Skips process ids 0 and 4, the idle and System processes on Windows.
    if (processId == 0 || processId == 4) return false;
    win32::ScopedHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, processId));
    const std::wstring imagePath = processImagePath(process.get(), processId);
    if (imagePath.empty()) {
        LOG_ERROR(L"Failed to retreive the path for PID: %d", processId);
        return false;
    }
    Sha1Digest digest;
    try {
        const std::wstring dosPath = devicePathToDosPath(imagePath);
        DWORD error = 0;
        // The file the process runs, read through the process: a listed program whose name now
        // holds another file is still found, and a file put at a running program's name is never
        // what the program is judged by (nor can it hold up or spin the scan).
        if (PathIsNetworkPathW(dosPath.c_str()))
            digest.fill(0xFF);
        else if (!runningImageDigest(process.get(), digest, error))
            throw win32::Win32Error(error, L"Win32 Error");
    } catch (const std::exception&) {
        // Any failure to compute the digest, including path conversion, makes the process count as
        // not blocked.
        LOG_WARN(L"Hash could not be calculated for %s", imagePath);
        return false;
    }
    const auto it = digests_.find(digest);
    // Only a kBlocked entry counts; allowed and unlisted digests return false.
    return it != digests_.end() && it->second == kBlocked;
}

bool Mitigator::killProcess(DWORD processId) {
    // A port that cannot be opened (the driver is not loaded) leaves the threads to kill.
    MinifilterPort port(false);
    if (SUCCEEDED(port.hresult())) {
        LOG_TRACE(L"Sending kill command of process %d", processId);
        KillProcessRequest request{MsgKillProcess, processId};
        DWORD returned = 0;
        if (SUCCEEDED(FilterSendMessage(port.handle(), &request, sizeof request, nullptr, 0, &returned))) return true;
    }
    LOG_ERROR(L"Error killing process %d from kernel-mode. Will try to kill its threads", processId);
    if (killProcessThreads(processId)) {
        LOG_ERROR(L"Error killing process' %d threads.", processId);
        return false;
    }
    return true;
}

} // namespace tavrin
