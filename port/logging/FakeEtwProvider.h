// The provider behind the agent's Log: hands every event to the in-process session.
#pragma once

#include "port/logging/EtwEvent.h"

namespace tavrin {

class FakeEtwSessionProcessor;

class FakeEtwProvider : public etw::IEtwProvider {
public:
    // processor is not owned and must outlive the provider.
    explicit FakeEtwProvider(FakeEtwSessionProcessor* processor) : processor_(processor) {}
    void write(const etw::EtwEvent& event) override;

private:
    FakeEtwSessionProcessor* processor_;
};

} // namespace tavrin
