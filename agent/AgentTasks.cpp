// The agent's background tasks: the software inventory and the crash-dump uploads.
#include <ctime>
#include <stdexcept>

#include "Communicator/FileSender.h"
#include "Communicator/Messages.h"
#include "Communicator/ServerProtocol.h"
#include "Communicator/SoftwareInventory.h"
#include "agent/Agent.h"
#include "port/errors/ScopeGuard.h"
#include "port/errors/UtilitiesBase.h"
#include "port/files/FileUtilities.h"
#include "port/logging/Log.h"
#include "port/sync/TaskUtilities.h"

namespace tavrin {

namespace {

constexpr const char* kLogFile = "Agent";
constexpr wchar_t kInventoryTaskName[] = L"tavrin::Agent::createSoftwareInventoryTask";
// The longest period a 32-bit millisecond count can give without meaning "infinite".
constexpr uint64_t kMaxPeriodMs = 0xFFFFFFFEull;

} // namespace

// Replaces any running inventory task with one that runs runSoftwareInventory every interval until
// inventorySource_ or the stop source is cancelled; the interval is read only here, so a later
// change takes effect only through another call.
void Agent::createSoftwareInventoryTask() {
    uint32_t intervalSeconds = 0;
    {
        auto params = configuration_.read();
        intervalSeconds = params->softwareInventoryInterval;
    }
    // The old task is cancelled and waited for before its source is replaced, so two inventory
    // tasks never overlap; the first call waits on the finished task the constructor stored.
    inventorySource_.cancel();
    inventoryTask_.wait();
    inventorySource_ = linkedToStop();
    // Computed in 64 bits so it cannot wrap: 3600 s × 1000 gives 3,600,000 ms, while 5,000,000 s
    // gives 5,000,000,000 ms, above kMaxPeriodMs, and is cut to it before the DWORD cast.
    uint64_t period = static_cast<uint64_t>(intervalSeconds) * options_.inventorySecondMs;
    if (period > kMaxPeriodMs) period = kMaxPeriodMs;
    const pplx::cancellation_token token = inventorySource_.get_token();
    inventoryTask_ = pplx::create_task([this, token, period] {
        runGuarded([&] { runPeriodically(token, static_cast<DWORD>(period), [this] {
            // Runs after every pass, one that throws included, so the heap is compacted and the
            // hook is called each time.
            ScopeGuard passed(ScopeGuard::When::Always, [this] {
                // A pass reads the whole list of installed software: what it freed goes back.
                HeapCompact(GetProcessHeap(), 0);
                if (options_.afterInventoryPass) options_.afterInventoryPass();
            });
            runSoftwareInventory();
        }, L"Inv"); },
                   kInventoryTaskName);
    });
}

// Sends the installed-software list only when its checksum differs from the stored one, and stores
// the new checksum only after a non-null reply.
void Agent::runSoftwareInventory() {
    uint32_t storedCrc = 0;
    uint32_t maxCount = 0;
    {
        auto params = configuration_.read();
        storedCrc = params->softwareInventoryCrc;
        maxCount = params->softwareInventoryMaxCount;
    }
    SoftwareInventory inventory(maxCount);
    if (inventory.crc() == storedCrc) return;

    auto notification = Messages::createSoftwareInventoryNotification(inventory);
    // The checksum is taken over only once the server has the inventory: one that is dropped or
    // lost at shutdown goes out again on the next pass.
    web::json::value reply;
    try {
        // Blocks this pass until the reply comes; a throw is logged as a warning and the pass ends
        // with the old checksum kept.
        reply = communicator_->sendNotification(notification->getPath(), notification->getData()).get();
    } catch (const std::exception& e) {
        logContinuationError(kInventoryTaskName, e);
        return;
    }
    if (reply.is_null()) return;

    // Waits at most inventoryWriteTimeoutSeconds for the write lock; on a timeout the checksum
    // stays old and the next pass sends again.
    auto params = configuration_.tryWrite(options_.inventoryWriteTimeoutSeconds);
    if (!params) {
        LOG_AT(LogLevel::Warn, kLogFile, L"Timed out when trying to lock agentParams for write access!");
        return;
    }
    params->softwareInventoryCrc = inventory.crc();
}

// agentMutex_ is held throughout: stop sets stopping_ and copies crashDumpTask_ under the same
// mutex, so no task is created after stop has taken the one it waits for.
void Agent::createCrashDumpUploaderTask(bool purge) {
    std::lock_guard<std::mutex> guard(agentMutex_);
    if (stopping_) return;
    crashDumpSource_.cancel();
    crashDumpTask_.wait();

    if (purge) {
        std::wstring dumps;
        std::wstring userDumps;
        {
            auto params = configuration_.write();
            // Cleared and saved before the files go, so a later configuration change, which purges
            // only while purgeCrashDumps is set, does not purge again.
            params->writePurgeCrashDumps(false);
            dumps = params->installationConfig.getCrashDumpsDir();
            userDumps = params->installationConfig.getUserCrashDumpsDir();
            params->save();
        }
        deleteFiles(dumps, L".dmp");
        deleteFiles(userDumps, L".dmp");
    }

    crashDumpSource_ = linkedToStop();
    const pplx::cancellation_token token = crashDumpSource_.get_token();
    crashDumpTask_ = pplx::create_task([this, token] {
        runGuarded([&] { uploadCrashDumps(token); }, L"tavrin::Agent::uploadCrashDumps");
    });
}

void Agent::uploadCrashDumps(pplx::cancellation_token token) {
    {
        // Write access because an expired mute is cleared and saved here: with
        // muteCrashDumpsExpiration 1500, now 1400 returns without uploading, while now 1500
        // unmutes and goes on.
        auto params = configuration_.write();
        if (params->crashDumpIsMuted) {
            // The mute's end is UTC Unix seconds.
            const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
            if (now < params->muteCrashDumpsExpiration) return;
            params->crashDumpIsMuted = false;
            params->save();
        }
    }
    std::wstring dumps;
    std::wstring userDumps;
    {
        auto params = configuration_.read();
        dumps = params->installationConfig.getCrashDumpsDir();
        userDumps = params->installationConfig.getUserCrashDumpsDir();
    }
    FileSender sender(&communicator_->client());
    // Each folder's .dmp files go to the crash-report path under a .crash name, with the task's
    // token passed on.
    for (const std::wstring& folder : {dumps, userDumps})
        sender.sendFiles(folder, L".dmp", ServerProtocol::kCrashReportUploadPath, L".crash", token, true, true, 1);
}

} // namespace tavrin
