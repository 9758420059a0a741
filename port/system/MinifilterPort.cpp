/*
 * Opens a client connection to the filter driver's communication port at construction and closes
 * it at destruction. The attempt's HRESULT is kept, so a caller that chose not to throw can
 * inspect why it failed.
 */
#include "port/system/MinifilterPort.h"

#include "port/sync/Handle.h"
#include "protocol/MonitorProtocol.h"
#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"

namespace tavrin {

DWORD MinifilterPort::errorCode(HRESULT result) {
    return HRESULT_FACILITY(result) == FACILITY_WIN32 ? HRESULT_CODE(result) : static_cast<DWORD>(result);
}

MinifilterPort::MinifilterPort(bool throwOnError) {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = nullptr;
    // The handle is not inheritable, and a null descriptor gives the default security.
    attributes.bInheritHandle = FALSE;
    result_ = FilterConnectCommunicationPort(kMonitorPortName, 0, nullptr, 0, &attributes, &port_);
    if (FAILED(result_) && throwOnError) THROW_LOGGED(win32::Win32Error, errorCode(result_), L"Win32 Error");
}

MinifilterPort::~MinifilterPort() { win32HandleClose(port_); }

} // namespace tavrin
