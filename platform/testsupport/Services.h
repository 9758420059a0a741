// Test equipment for services: registering a service in the machine's database and waiting for
// the state the manager reports.
#pragma once

#include <chrono>
#include <string>

#include "windows.h"

namespace testsupport {

// Writes HKLM\SYSTEM\CurrentControlSet\Services\<name> (Type, Start, ImagePath, ObjectName when
// given); needs an administrator. False when the key cannot be written.
bool registerService(const std::wstring& name, const std::wstring& imagePath, DWORD type = SERVICE_WIN32_OWN_PROCESS,
                     DWORD start = SERVICE_DEMAND_START, const std::wstring& account = L"");

// The Windows command line that runs a program of the build's bin folder with arguments.
std::wstring serviceImage(const std::string& program, const std::wstring& arguments = L"");

// Polls the service's status until it is in `state` or the time is up; returns the last status.
SERVICE_STATUS_PROCESS waitForServiceState(SC_HANDLE service, DWORD state,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Owns a service manager handle.
struct ScHandle {
    SC_HANDLE h = nullptr;
    explicit ScHandle(SC_HANDLE handle) : h(handle) {}
    ~ScHandle() {
        if (h) CloseServiceHandle(h);
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    operator SC_HANDLE() const { return h; }
};

} // namespace testsupport
