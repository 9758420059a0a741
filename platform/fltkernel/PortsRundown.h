// What the registration side calls of the ports when a filter goes away.
#pragma once

#include "nt/fltports.h"

namespace platform {

// Closes every server port the filter left open, breaks every connection of its ports and
// returns once every connect, disconnect and message callback of them has returned. Client port
// values the filter never closed are closed with them. Call it from FltUnregisterFilter, never
// from a port callback.
void closeFilterPorts(PFLT_FILTER filter);

} // namespace platform
