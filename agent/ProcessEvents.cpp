#include "agent/ProcessEvents.h"

#include <chrono>
#include <cstring>

#include "agent/WinInfo.h"
#include "port/errors/Win32Error.h"
#include "port/logging/Log.h"

namespace tavrin {

namespace {

constexpr const char* kLogFile = "Agent";

// The created process read live. Its exec may still be under way when the read comes: its command
// line is read once the process runs the notified image (ProcessInfo::fromCreation), and a read
// that fails is tried again a moment later; after that the node keeps what the driver told (pid,
// parent, image path), so that no image whose process could not be read goes unreported.
ProcessInfo liveProcess(const ProcessNotification& notification, std::chrono::milliseconds programWait) {
    constexpr int kReads = 3;
    const auto deadline = std::chrono::steady_clock::now() + programWait;
    for (int read = 1;; ++read) {
        try {
            return ProcessInfo::fromCreation(notification, deadline);
        } catch (const win32::Win32Error&) {
            if (read == kReads) return ProcessInfo::fromNotification(notification, false);
            Sleep(2);
        }
    }
}

} // namespace

ProcessEvents::ProcessEvents(ServerChannel* channel, ThreatManager* threatManager)
    : ProcessEvents(channel, threatManager, Options{}) {}

ProcessEvents::ProcessEvents(ServerChannel* channel, ThreatManager* threatManager, Options options)
    : channel_(channel), threatManager_(threatManager), options_(options) {}

void ProcessEvents::handleProcessCreation(const ProcessNotification& notification) {
    Sha1Digest digest;
    std::memcpy(digest.data(), notification.imageDigest, digest.size());
    // Nothing of a reported image is read, not even the live process.
    if (channel_->isImageReported(digest)) return;
    ProcessInfo process = liveProcess(notification, options_.programWait);

    // The image's digest is the driver's, taken from the file it executed: the image is not read.
    FileInfo processFile(process.imagePath, digest);
    process.executableFileId.assign(processFile.id);
    const FILETIME created = process.instanceCreationTime();
    const DataUid instance = processInstanceId(process.pid, created);
    process.groupId.assign(instance);
    processFile.groupId.assign(instance);

    ProcessInfo parent = ProcessInfo::parentInfo(process);
    // The file the parent runs, read through the parent: never whatever now has its name.
    FileInfo parentFile = FileInfo::imageOf(parent);
    const DataUid parentInstance = processInstanceId(parent.pid, parent.instanceCreationTime());
    parent.groupId.assign(parentInstance);
    parentFile.groupId.assign(parentInstance);

    ProcessCreationEvent edge(process.pid, created);
    edge.source.assign(parent.id);
    edge.target.assign(process.id);

    std::vector<web::json::value> items;
    items.reserve(6);
    if (!parentFile.path.empty()) {
        parent.executableFileId.assign(parentFile.id);
        items.push_back(parentFile.toJson());
    }
    items.push_back(process.toJson());
    items.push_back(processFile.toJson());
    items.push_back(parent.toJson());
    items.push_back(edge.toJson());
    items.push_back(OsEventGraphEndMarker().toJson());
    channel_->queueOsEvents(std::move(items));
    channel_->addReportedImageHash(digest);
}

void ProcessEvents::handleProcessVeto(const ProcessNotification& notification) {
    ProcessInfo process = ProcessInfo::fromNotification(notification, false);
    LOG_AT(LogLevel::Warn, kLogFile, L"Process blocked: %s (%d)", process.imagePath, process.pid);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const DataUid group = processInstanceId(process.pid, now);
    process.groupId.assign(group);
    Sha1Digest digest;
    std::memcpy(digest.data(), notification.imageDigest, digest.size());
    Threat threat(group, process, digest);
    threat.type = ThreatType::Preemptive;
    threat.parent.groupId.assign(group);
    threat.parentFile.groupId.assign(group);
    threatManager_->handleThreat(threat);
}

} // namespace tavrin
