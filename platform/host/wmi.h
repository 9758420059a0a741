// What WMI counts of this process's calls.
#pragma once

namespace platform {
// Counts of this process's WMI calls (for tests that check how often a caller connects).
struct WmiCounters {
    unsigned locatorsCreated = 0;
    unsigned connectCalls = 0;
    unsigned queries = 0;
};
WmiCounters wmiCounters();
} // namespace platform
