// A connection to the driver's communication port "\TavrinMonitorPort".
#pragma once

#include "windows.h"

namespace tavrin {

class MinifilterPort {
public:
    // Connects at once. With throwOnError a failure is thrown as win32::Win32Error (after the
    // exception record): the Win32 code of an HRESULT of facility 7, otherwise the HRESULT
    // itself; so a driver that is not loaded gives code 2. Without it, a failed connection leaves
    // an invalid handle and the HRESULT that tells why.
    explicit MinifilterPort(bool throwOnError);
    ~MinifilterPort();
    MinifilterPort(const MinifilterPort&) = delete;
    MinifilterPort& operator=(const MinifilterPort&) = delete;

    // The connection's handle (INVALID_HANDLE_VALUE when not connected), for FilterSendMessage
    // and FilterGetMessage.
    HANDLE handle() const { return port_; }
    // What the connection attempt returned.
    HRESULT hresult() const { return result_; }

    // The error code a failed connection is thrown with.
    static DWORD errorCode(HRESULT result);

private:
    HANDLE port_ = INVALID_HANDLE_VALUE;
    HRESULT result_ = S_OK;
};

} // namespace tavrin
