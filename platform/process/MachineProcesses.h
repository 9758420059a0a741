// Internal: which processes of the host belong to this machine. A machine root is a machine: the
// processes started in another root (its own PLATFORM_ROOT) run on another machine, even though
// they share the host's process table.
#pragma once

#include <vector>

#include "win/basetypes.h"

namespace platform {

// The ids of this machine's processes (thread group leaders, kernel threads left out), ascending:
// every process of a table the root shows in place of /proc; of the real one, the calling process
// and each process whose environment names this machine root in PLATFORM_ROOT (no PLATFORM_ROOT:
// the default root). A process whose environment cannot be read (another account's, for a caller
// that is not root) counts as one without PLATFORM_ROOT.
std::vector<DWORD> listMachineProcessIds();
// The ids of the list (ascending, as listProcessIds gives them) that are this machine's.
std::vector<DWORD> machineProcessIdsAmong(std::vector<DWORD> ids);

} // namespace platform
