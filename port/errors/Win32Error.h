// Exceptions of failed Windows calls.
//
//   throw win32::Win32Error(code, L"Win32 Error");   // what(): "Win32 Error: Access is denied."
//   win32::Win32Error(L"Win32 Error")               // code = GetLastError() at construction
//   win32::WMIError(hr, L"...")                      // COM / WMI failures, WMI texts as fallback
//
// Usually thrown through THROW_LOGGED (Throw.h). The code is in code().value() (as int; cast to
// DWORD or HRESULT).
#pragma once

#include <string>
#include <system_error>

#include "windows.h"

namespace win32 {

// The system's error category: messages from the platform's message table, "unknown error" for
// codes it does not know.
const std::error_category& win32Category() noexcept;

class Win32Error : public std::system_error {
public:
    Win32Error(DWORD code, const std::wstring& context);
    // The code is the calling thread's last error, read now.
    explicit Win32Error(const std::wstring& context);
    Win32Error(const Win32Error&) = default;
    Win32Error& operator=(const Win32Error&) = default;
    ~Win32Error() override;

    // The context, ": " and the system's text for the code, without trailing white space.
    // Never throws.
    const char* what() const noexcept override;

protected:
    mutable std::string cache_;
};

class WMIError : public Win32Error {
public:
    WMIError(HRESULT hr, const std::wstring& context);
    WMIError(const WMIError&) = default;
    WMIError& operator=(const WMIError&) = default;
    ~WMIError() override;

    // As Win32Error::what; when the system has no text for the code, the WMI library's text
    // (lower case, without its final period) takes the place of "unknown error".
    const char* what() const noexcept override;
};

} // namespace win32
