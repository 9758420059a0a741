/*
 * Ties COM initialisation of the current thread to an object's lifetime; only a successful
 * CoInitializeEx is balanced by CoUninitialize in the destructor.
 */
#include "port/system/ComInitializer.h"

#include "port/errors/Win32Error.h"

namespace win32 {

ComInitializer::ComInitializer() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {
    if (FAILED(result_) && result_ != RPC_E_CHANGED_MODE)
        throw win32::Win32Error(static_cast<DWORD>(result_), L"Failed to initialize COM for the current thread");
}

ComInitializer::~ComInitializer() {
    if (SUCCEEDED(result_)) CoUninitialize();
}

} // namespace win32
