// Internal: where the platform reads the host's facts. Normally /proc and /sys; a machine root may
// point them at trees of its own ([host] ProcRoot, [host] SysRoot in machine.ini), so that tests
// can show the areas a process table, batteries, processors or block devices of their making.
#pragma once

#include <string>

namespace platform {

// The folder that stands for /proc ("/proc" unless the root's settings name another).
std::string hostProcRoot();
// The folder that stands for /sys.
std::string hostSysRoot();
// hostProcRoot() + "/" + relative, and the same for /sys.
std::string hostProcPath(const std::string& relative);
std::string hostSysPath(const std::string& relative);
// Whether the process table is the real one (process handles then hold pidfds).
bool hostProcIsReal();

} // namespace platform
