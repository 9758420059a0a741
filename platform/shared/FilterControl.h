// What FilterLoad and the kernel host share: where a loaded filter's control socket and lock
// live under the machine root, and the control requests.
//
// <root>/kernel/filters/<name>.lock is held (flock) by the host for as long as the filter is
// loaded; FilterLoad takes it before it starts the host, which inherits it. The host serves
// <root>/kernel/filters/<name>.sock (SOCK_SEQPACKET): one request per connection, the text
// "create" or "unload", answered with a 4-byte HRESULT. Only administrators may unload.
#pragma once

#include <string>

#include "win/basetypes.h"

namespace platform::filters {

// Filter names are compared without regard to case; files use the lower-case name.
std::string controlFolder();
std::string lockPath(const std::wstring& filterName);
std::string socketPath(const std::wstring& filterName);
// <root>/kernel/<name>.log: the host's output, with the driver's traces.
std::string logPath(const std::wstring& filterName);

constexpr const char* kRequestCreate = "create";
constexpr const char* kRequestUnload = "unload";

constexpr HRESULT kFilterNotFound = static_cast<HRESULT>(0x801F0013u);

} // namespace platform::filters
