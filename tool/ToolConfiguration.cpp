#include "tool/ToolConfiguration.h"

#include <memory>
#include <mutex>

namespace tavrin::plovic {

namespace {
std::mutex g_lock;
std::unique_ptr<AgentParamsHolder> g_holder;
} // namespace

AgentParamsHolder& agentParamsHolder() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_holder) g_holder = std::make_unique<AgentParamsHolder>();
    return *g_holder;
}

void releaseAgentParamsHolder() {
    std::unique_ptr<AgentParamsHolder> holder;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        holder = std::move(g_holder);
    }
    holder.reset(); // the holder's destructor waits for its listener tasks
}

} // namespace tavrin::plovic
