// COM initialisation of threads. Only the per-thread bookkeeping of COM exists here: no objects are
// activated through it (the WMI area provides its own locator; BSTR and VARIANT are in oleauto.h).
#pragma once

#include "win/basetypes.h"
#include "win/errors.h"

enum COINIT {
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_MULTITHREADED = 0x0,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
};

// S_OK for the first initialisation of a thread, S_FALSE for a further one in the same model,
// RPC_E_CHANGED_MODE for one in the other model (which does not count). Each success must be
// matched by a CoUninitialize on the same thread.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
HRESULT CoInitialize(LPVOID reserved);
void CoUninitialize();
