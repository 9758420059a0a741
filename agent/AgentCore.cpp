#include "agent/AgentCore.h"

#include <stdexcept>

namespace tavrin {

AgentCore::AgentCore(ServerChannel& channel) : AgentCore(channel, Options{}) {}

AgentCore::AgentCore(ServerChannel& channel, Options options)
    : threatManager_(&channel),
      mitigator_(&threatManager_, std::move(options.mitigator)),
      processEvents_(&channel, &threatManager_),
      notifications_(processEvents_, channel, options.notifications),
      loop_(stopEvent_, notifications_, options.loop) {
    // A driver loaded anew (after an unload or a crash of its host) starts without a list: every
    // connection gives it the lists applied so far.
    loop_.setOnClaimed([this] { mitigator_.pushToDriver(); });
}

AgentCore::~AgentCore() {
    if (mainLoop_.joinable()) stopMainLoop();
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
    if (mainLoop_.joinable()) mainLoop_.join();
    notifications_.stop();
}

} // namespace tavrin
