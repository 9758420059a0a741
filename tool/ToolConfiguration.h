// The tool's agent configuration: one holder per process, built on first use (it loads and saves
// "config.json", and starts no watcher), so that commands which do not touch the configuration
// leave the file alone.
#pragma once

#include "config/AgentParamsHolder.h"

namespace tavrin::plovic {

// The process's holder; built on the first call.
AgentParamsHolder& agentParamsHolder();
// Destroys the holder, if one was built, after its listener tasks have ended. main calls it before
// returning.
void releaseAgentParamsHolder();

} // namespace tavrin::plovic
