#include "agent/ProcessEvents.h"

#include <cstring>

#include "agent/WinInfo.h"
#include "port/logging/Log.h"

namespace tavrin {

namespace {
constexpr const char* kLogFile = "Agent";
}

ProcessEvents::ProcessEvents(ServerChannel* channel, ThreatManager* threatManager)
    : channel_(channel), threatManager_(threatManager) {}

void ProcessEvents::handleProcessCreation(const ProcessNotification& notification) {
    ProcessInfo process = ProcessInfo::fromNotification(notification, true);
    Sha1Digest digest;
    std::memcpy(digest.data(), notification.imageDigest, digest.size());
    if (channel_->isImageReported(digest)) return;

    FileInfo processFile(process.imagePath);
    process.executableFileId.assign(processFile.id);
    const DataUid instance = processInstanceId(process.pid, ProcessInfo::creationTime(process.pid));
    process.groupId.assign(instance);
    processFile.groupId.assign(instance);

    ProcessInfo parent = ProcessInfo::parentInfo(process);
    FileInfo parentFile(parent.imagePath);
    const DataUid parentInstance = processInstanceId(parent.pid, ProcessInfo::creationTime(parent.pid));
    parent.groupId.assign(parentInstance);
    parentFile.groupId.assign(parentInstance);

    ProcessCreationEvent edge(process.pid);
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
    Threat threat(group, process);
    threat.type = ThreatType::Preemptive;
    threat.parent.groupId.assign(group);
    threat.parentFile.groupId.assign(group);
    threatManager_->handleThreat(threat);
}

} // namespace tavrin
