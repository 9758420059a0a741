// Applying the signed hash lists: the mitigator pushes the allowed and the blocked list to the
// driver, saves what it pushed, and kills the running processes whose image is on the blocked
// list; the threat manager reports threats and the outcome of kills to the management server.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <pplx/pplxtasks.h>

#include "agent/ServerChannel.h"
#include "agent/WinInfo.h"
#include "config/Asset.h"
#include "windows.h"

namespace tavrin {

class ThreatManager {
public:
    // Programs remembered as reported by a threat of a blocked process, at most (the oldest is
    // forgotten first).
    static constexpr size_t kRememberedPrograms = 4096;

    // The channel must outlive the manager.
    explicit ThreatManager(ServerChannel* channel);

    // Posts the threat notification (Messages::createThreatNotification) to its path; does not wait
    // for the server. A failed delivery is logged and dropped. The threat of a blocked process whose
    // program (image digest) has had such a threat before in this run goes as a repeated threat: a
    // full notification queue drops it before any first threat.
    void handleThreat(const Threat& threat);
    // Posts the kill's mitigation report (Messages::createMitigationReportNotification: the
    // threat's group and "success" | "failure"); does not wait.
    void reportMitigationStatus(const Threat& threat, bool success);

private:
    // Whether a threat of this blocked process's program was posted before; remembers it.
    bool isRepeated(const Threat& threat);

    ServerChannel* channel_;
    std::mutex mutex_;
    std::set<Sha1Digest> reported_;
    std::deque<Sha1Digest> reportedOrder_; // oldest first
};

class Mitigator {
public:
    // Flag of a digest: from "whitelist" (allowed) or from "blacklist" (blocked).
    static constexpr uint8_t kAllowed = 1;
    static constexpr uint8_t kBlocked = 0;

    struct Options {
        // The ids of the running processes for a scan; empty: ComputerInfo::countProcesses.
        std::function<std::vector<DWORD>()> listProcesses;
        // A hash list whose file could not be written is written again after this wait, which
        // doubles after each failure up to saveRetryMaxMs, until it is saved or a newer list is.
        DWORD saveRetryMs = 1000;
        DWORD saveRetryMaxMs = 60000;
    };

    // The threat manager must outlive the mitigator.
    explicit Mitigator(ThreatManager* threatManager);
    Mitigator(ThreatManager* threatManager, Options options);
    // Ends the saving again of a list that could not be saved (waits for an attempt under way).
    virtual ~Mitigator();
    Mitigator(const Mitigator&) = delete;
    Mitigator& operator=(const Mitigator&) = delete;

    // Listener of the asset store for "whitelist" and "blacklist".
    void onHashListAsset(const Asset* asset);
    // Takes the list as the whole allowed (list type 1) or blocked (any other type) list, then
    // pushes, saves and scans. The map pushed is rebuilt from both lists; a digest on both takes
    // the flag of the list applied last. One application runs at a time.
    void replaceHashList(int32_t listType, const std::set<Sha1Digest>& hashes);
    // Push to the driver, save, scan.
    void updateDuskelHashes();
    // Pushes the map applied last to the driver once more (a driver loaded anew starts with an
    // empty list); nothing when no digest is listed. Waits only for a push under way, not for a scan.
    void pushToDriver();

    // One request on a connection of its own; failures are logged.
    void sendToMonitor(const std::vector<uint8_t>& message);
    // Writes the body to the file that "SavedHashesPath" names (for SYSTEM and the Administrators
    // only); failures are logged. A file that could not be written is written again later (see
    // Options), unless a newer body is saved first.
    void saveHashList(const std::vector<uint8_t>& body);
    // Reports and kills every running process whose image is on the blocked list.
    void searchThreats();
    // Whether the file the process runs (read through the process, whatever now has its name) is
    // on the blocked list; a file that cannot be read is logged and not blocked.
    bool isBlacklistedProcess(DWORD processId);
    // Through the driver, else by terminating the process's threads.
    bool killProcess(DWORD processId);

    // The digests pushed last, with their flags, in the order they are pushed.
    std::map<Sha1Digest, uint8_t> digests() const;
    // The count and one record per entry; the count 0 and one zero record when empty.
    static std::vector<uint8_t> hashListBody(const std::map<Sha1Digest, uint8_t>& digests);

private:
    enum class SaveResult { Saved, NoPath, Failed };
    // One attempt to write the saved file; the caller holds saveMutex_.
    SaveResult writeHashList(const std::vector<uint8_t>& body);
    // The body that could not be saved, written again until it is (on a task of its own).
    void saveAgainLater();
    void rebuildDigests();
    // The image path of an opened process (empty for no handle or a failed query).
    std::wstring processImagePath(HANDLE process, DWORD processId);

    ThreatManager* threatManager_;
    Options options_;
    // One application at a time (merge, push, save, scan).
    mutable std::mutex mutex_;
    // The map and the pushes: a push of the map again never waits for a scan.
    mutable std::mutex pushMutex_;
    std::set<Sha1Digest> allowed_;
    std::set<Sha1Digest> blocked_;
    uint8_t appliedLast_ = kBlocked;
    std::map<Sha1Digest, uint8_t> digests_;
    // The saved file: the body that could not be written yet, and the task that writes it again.
    std::mutex saveMutex_;
    std::optional<std::vector<uint8_t>> unsaved_;
    bool savingAgain_ = false;
    pplx::cancellation_token_source saveAgainSource_;
    pplx::task<void> saveAgainTask_ = pplx::task_from_result();
};

} // namespace tavrin
