// Test equipment for a filter loaded by FilterLoad: clients of the kernel host's control socket,
// and the host's process.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

// A client of the loaded filter's control socket (its descriptor, extra socket flags such as
// SOCK_NONBLOCK added); -1 when the connection failed.
int connectFilterControl(const std::wstring& filterName, int socketFlags = 0);

// The process that serves the filter's control socket (the kernel host FilterLoad started): the
// socket's peer; 0 when it cannot be reached.
pid_t filterHostPid(const std::wstring& filterName);

} // namespace testsupport
