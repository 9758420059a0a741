// The tool's log provider: a provider id and a registration that stays invalid, so its log lines
// reach no file and no session. Everything a user sees of the tool is console output.
#pragma once

#include <cstdint>

#include "port/logging/EtwEvent.h"
#include "windows.h"

namespace etw {

class EtwProvider : public IEtwProvider {
public:
    explicit EtwProvider(const GUID& providerId) : providerId_(providerId) {}
    // Nothing is registered, so nothing is written.
    void write(const EtwEvent&) override {}

    const GUID& providerId() const { return providerId_; }
    // Always 0: the provider is never registered.
    uint64_t registrationHandle() const { return 0; }

private:
    GUID providerId_;
};

} // namespace etw
