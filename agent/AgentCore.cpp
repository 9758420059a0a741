#include "agent/AgentCore.h"

#include <stdexcept>

#include "agent/FileDigestCache.h"

namespace tavrin {

AgentCore::AgentCore(ServerChannel& channel) : AgentCore(channel, Options{}) {}

AgentCore::AgentCore(ServerChannel& channel, Options options)
    : threatManager_(&channel),
      mitigator_(&threatManager_, std::move(options.mitigator)),
      processEvents_(&channel, &threatManager_, options.events),
      notifications_(processEvents_, channel, options.notifications),
      loop_(stopEvent_, notifications_, options.loop) {
    // A driver loaded anew (after an unload or a crash of its host) starts without a list: every
    // connection gives it the lists applied so far.
    loop_.setOnClaimed([this] { mitigator_.pushToDriver(); });
    // The core reads images (the stored lists' scans come before its start).
    FileDigestCache::instance().allowReads();
}

AgentCore::~AgentCore() {
    if (mainLoop_.joinable()) stopMainLoop();
    // Reads were cancelled for this core's stop only.
    FileDigestCache::instance().allowReads();
}

void AgentCore::registerHashListListeners(AssetManager& assets) {
    for (const wchar_t* name : {L"blacklist", L"whitelist"})
        assets.addListener(name, [this](const Asset* asset) { mitigator_.onHashListAsset(asset); });
}

void AgentCore::startMainLoop() {
    if (mainLoop_.joinable()) throw std::logic_error("the main loop is running");
    notifications_.start();
    mainLoop_ = std::thread([this] { loop_.loopThread(); });
}

void AgentCore::stopMainLoop() {
    stopEvent_.set();
    // No stop waits for a file being hashed: the worker's read of a parent's image, or a scan's.
    FileDigestCache::instance().cancelReads();
    if (mainLoop_.joinable()) mainLoop_.join();
    notifications_.stop();
}

} // namespace tavrin
