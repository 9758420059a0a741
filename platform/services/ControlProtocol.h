// Internal: the control channel between the control side and a service's dispatcher: a Unix
// SOCK_SEQPACKET socket in the service's state folder, one request and one answer per connection.
#pragma once

#include <cstdint>
#include <string>

#include "win/basetypes.h"

namespace platform::services {

struct ControlRequest {
    uint32_t control;
    uint32_t eventType;
};
struct ControlReply {
    uint32_t result; // the handler's answer, or the dispatcher's refusal
};

constexpr DWORD kNoDispatcher = 0xFFFFFFFFu;

// The socket's path: "<state folder>/run/control" (the run folder belongs to the service's account).
std::string controlSocketPath(const std::string& stateFolder);

// Sends one control and waits for the answer (at most [settings] ServiceControlTimeoutMs, 30 s by
// default: ERROR_SERVICE_REQUEST_TIMEOUT); kNoDispatcher when no dispatcher listens, or when the
// socket's listener is not the process `pid` started at `startTime` (the run folder belongs to
// the service's account, which could put another dispatcher's socket there).
DWORD sendControl(const std::string& stateFolder, DWORD control, DWORD pid, unsigned long long startTime);

// A bound, listening socket at the path, connectable by everyone (the dispatcher checks each
// peer); -1 with errno on failure.
int listenControl(const std::string& stateFolder);

} // namespace platform::services
