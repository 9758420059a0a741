// The named event "Global\StopCorvaneEvent" through which the control tool asks the agent to stop.
#pragma once

#include "windows.h"

namespace tavrin {

// The stop event, created (or opened) on the first call and kept for the rest of the process:
// manual reset, not signalled; SYSTEM and Administrators may do everything with it, Users may
// only wait on it. An existing event that is not owned by SYSTEM or Administrators, or that lets
// anybody else set it, is refused (ERROR line, null result): whoever created it first could
// otherwise stop the agent at will. Null when creation failed or was refused; the next call
// tries again. Not locked: the first call happens during start-up, before other threads exist.
HANDLE getAgentStopEvent();

} // namespace tavrin
