// An owning handle of the service control manager or of one service. Every failing call throws
// win32::Win32Error ("Win32 Error", the last error) after the exception record.
#pragma once

#include <string>
#include <vector>

#include "windows.h"

namespace tavrin::plovic {

class ServiceHandle {
public:
    ServiceHandle() = default;
    explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
    ~ServiceHandle();
    ServiceHandle(ServiceHandle&& other) noexcept;
    ServiceHandle& operator=(ServiceHandle&& other) noexcept;
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;

    // The local manager with SC_MANAGER_CONNECT.
    static ServiceHandle openManager();
    static ServiceHandle openService(const ServiceHandle& manager, const std::wstring& name, DWORD access);

    // StartServiceW; a service that already runs (1056) counts as started.
    void start();
    void start(const std::vector<std::wstring>& arguments);
    // SERVICE_CONTROL_STOP; does not wait for the service to stop.
    void stop();
    SERVICE_STATUS queryStatus();
    SERVICE_STATUS_PROCESS queryStatusEx();

    SC_HANDLE get() const { return handle_; }

private:
    SC_HANDLE handle_ = nullptr;
};

} // namespace tavrin::plovic
