/*
 * Wraps service control manager and service handles as move-only owners that close their SC_HANDLE
 * in the destructor and on move assignment. openManager connects to the local manager, and
 * openService uses that handle to open one service with the caller's access. start, stop and the
 * status queries then act on the opened handle. Failing Win32 calls throw win32::Win32Error
 * through THROW_LOGGED, except a start refused because the service already runs.
 */
#include "tool/ServiceHandle.h"

#include <utility>

#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"

namespace tavrin::plovic {

ServiceHandle::~ServiceHandle() {
    if (handle_) CloseServiceHandle(handle_);
}

// The source is left null, so its destructor closes nothing and each handle is closed once.
ServiceHandle::ServiceHandle(ServiceHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

ServiceHandle& ServiceHandle::operator=(ServiceHandle&& other) noexcept {
    // Without this check, self-assignment would close the handle and then keep it.
    if (this != &other) {
        if (handle_) CloseServiceHandle(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

ServiceHandle ServiceHandle::openManager() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    return ServiceHandle(manager);
}

ServiceHandle ServiceHandle::openService(const ServiceHandle& manager, const std::wstring& name, DWORD access) {
    SC_HANDLE service = OpenServiceW(manager.get(), name.c_str(), access);
    if (!service) THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    return ServiceHandle(service);
}

void ServiceHandle::start() { start({}); }

void ServiceHandle::start(const std::vector<std::wstring>& arguments) {
    // The pointers point into the strings of `arguments`, which outlive the StartServiceW call. An
    // empty list passes null with a count of 0.
    std::vector<const wchar_t*> argv;
    for (const auto& a : arguments) argv.push_back(a.c_str());
    if (!StartServiceW(handle_, static_cast<DWORD>(argv.size()), argv.empty() ? nullptr : argv.data()) &&
        GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
        THROW_LOGGED(win32::Win32Error, L"Win32 Error");
}

void ServiceHandle::stop() {
    SERVICE_STATUS status{};
    if (!ControlService(handle_, SERVICE_CONTROL_STOP, &status)) THROW_LOGGED(win32::Win32Error, L"Win32 Error");
}

SERVICE_STATUS ServiceHandle::queryStatus() {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(handle_, &status)) THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    return status;
}

SERVICE_STATUS_PROCESS ServiceHandle::queryStatusEx() {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    // The buffer is exactly one SERVICE_STATUS_PROCESS, which SC_STATUS_PROCESS_INFO fills.
    if (!QueryServiceStatusEx(handle_, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                              &needed))
        THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    return status;
}

} // namespace tavrin::plovic
