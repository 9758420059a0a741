// Test equipment of the agent core: a machine root made by machine_setup, a server channel that
// records what the agent sends, programs with a digest of their own, JSON helpers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <cpprest/json.h>

#include "platform/testsupport/ChildProcess.h"
#include "platform/testsupport/TestRoot.h"
#include "agent/ServerChannel.h"
#include "config/Asset.h"

namespace testsupport {

// A private machine root with what the installer registers (the driver's service key with
// "SavedHashesPath", the agent's service, the uninstall entry).
class MachineRoot {
public:
    MachineRoot();
    const testsupport::TestRoot& root() const { return root_; }
    const std::string& path() const { return root_.path(); }
    std::string driveC() const { return root_.driveC(); }
    // A file under drive C: (folders made as needed); its Linux path.
    std::string writeFile(const std::string& relative, const std::string& content) const {
        return root_.writeFile("drive_c/" + relative, content);
    }
    // The agent's data folder, C:\\ProgramData\\Tavrin.
    std::string dataFolder() const { return driveC() + "/ProgramData/Tavrin"; }
    // Makes the agent log text files (.log), which agentLog reads.
    void logAsText() const;
    // Everything the agent has logged as text in this machine.
    std::string agentLog() const;

private:
    testsupport::TestRoot root_;
};

// Records notifications and OS-event graphs. Deliveries complete with {} (or fail with
// "shutting down" when asked).
class RecordingChannel : public tavrin::ServerChannel {
public:
    struct Notification {
        std::wstring path;
        web::json::value body;
        tavrin::NotificationKind kind = tavrin::NotificationKind::Kept;
    };

    pplx::task<web::json::value> sendNotification(const std::wstring& path, const web::json::value& body,
                                                  tavrin::NotificationKind kind = tavrin::NotificationKind::Kept) override;
    void queueOsEvents(std::vector<web::json::value> items) override;
    bool isImageReported(const tavrin::Sha1Digest& digest) const override;
    void addReportedImageHash(const tavrin::Sha1Digest& digest) override;

    std::vector<Notification> notifications() const;
    std::vector<Notification> notificationsTo(const std::wstring& path) const;
    std::vector<std::vector<web::json::value>> graphs() const;
    // Wait up to 20 s until that many have arrived.
    bool waitForNotifications(size_t count) const;
    bool waitForGraphs(size_t count) const;

    bool failDeliveries = false;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Notification> notifications_;
    std::vector<std::vector<web::json::value>> graphs_;
    std::set<tavrin::Sha1Digest> reported_;
};

// A copy of a small long-running program (sleep) under drive C: with bytes of its own appended,
// so no other program of the machine has its digest. Its Linux path.
std::string uniqueProgram(const MachineRoot& root, const std::string& relative);
// A copy of /bin/true at that Linux path (folders made as needed) with bytes of its own, so that no
// other program has its digest. Its path.
std::string uniqueTrue(const std::string& linuxPath);
tavrin::Sha1Digest digestOf(const std::string& linuxPath);
// NT device path of a Linux path.
std::wstring devicePathOf(const std::string& linuxPath);

std::string toText(const web::json::value& value);
// The JSON text with the values filled in: {0}, {1}, ... stand for the arguments.
web::json::value expectedJson(std::string text, const std::vector<std::wstring>& arguments = {});

// Starts the program (one that sleeps, such as uniqueProgram's) with the arguments and returns
// once the child sleeps in that program: its exec is over.
std::unique_ptr<testsupport::ChildProcess> startProgram(const std::string& linuxPath,
                                                        const std::vector<std::string>& arguments = {"3600"});

// Starts the program without arguments and waits for it to end; its wait status.
int runAndWait(const std::string& linuxPath);
// Whether a wait status is that of a program the driver refused at its exec (killed).
bool killedAtExec(int status);

// Whether a notifications client holds the loaded driver's port (the agent's main loop has
// connected): a second claim of that place is refused.
bool notificationsClientConnected();

} // namespace testsupport
