// Test equipment: the product's three service accounts, known to the current test machine.
#pragma once

#include "host/machine.h"

namespace testsupport {

// "NT SERVICE\TavrinAgent", "...\LogProcessorService" and "...\TavrinHelperService" resolve from now on.
inline void registerServiceAccounts() {
    for (const char* service : {"TavrinAgent", "LogProcessorService", "TavrinHelperService"})
        platform::writeSetting("service_accounts", service, "1");
    platform::reloadMachineSettings();
}

} // namespace testsupport
