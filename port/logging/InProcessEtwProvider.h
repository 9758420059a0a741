// The provider behind the agent's Log: hands every event to the in-process session.
#pragma once

#include "port/logging/EtwEvent.h"

namespace tavrin {

class InProcessEtwSessionProcessor;

class InProcessEtwProvider : public etw::IEtwProvider {
public:
    // processor is not owned and must outlive the provider.
    explicit InProcessEtwProvider(InProcessEtwSessionProcessor* processor) : processor_(processor) {}
    void write(const etw::EtwEvent& event) override;
    void flush() override;

private:
    InProcessEtwSessionProcessor* processor_;
};

} // namespace tavrin
