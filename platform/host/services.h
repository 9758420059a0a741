// The service control manager's records that are not part of the Windows interface.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "win/services.h"

namespace platform {

// The name of the service whose process `pid` is, as the service manager recorded when it started
// it (checked against the process's start time); nullopt for any other process. The security area
// gives such a process its service SID.
std::optional<std::wstring> serviceNameOfProcess(DWORD pid);

// Every status the service reported with SetServiceStatus since it was last started, oldest first
// (test equipment: the order of reports is the service's protocol with the manager).
std::vector<SERVICE_STATUS> serviceStatusHistory(const std::wstring& serviceName);

} // namespace platform
