// The tool's checks of its own rights and of the driver: the administrator test and the driver
// status query.
#pragma once

#include "protocol/MonitorProtocol.h"

namespace tavrin::plovic {

// Whether the effective token is a member of BUILTIN\Administrators. A failure on the way is
// logged, written to standard error and answered false.
bool isUserAdministrator();

// Asks the loaded driver for its status through "\TavrinMonitorPort". False without a buffer, when
// the driver is not loaded (no message then) or the request fails (logged).
bool queryDriverStatus(StatusReply* reply);

} // namespace tavrin::plovic
