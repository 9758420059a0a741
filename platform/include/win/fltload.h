// The filter manager's user side for loading and finding minifilters: FilterLoad, FilterUnload,
// FilterCreate, FilterClose. Included by win/fltuser.h. Declared with wchar_t directly, so kernel
// code's tests (where WCHAR is UTF-16) may include it too.
#pragma once

#include "win/basetypes.h"

struct HFILTER__;
using HFILTER = HFILTER__*;
using PHFILTER = HFILTER*;

// What these functions answer besides S_OK.
#define ERROR_FLT_FILTER_NOT_FOUND_HRESULT static_cast<HRESULT>(0x801F0013u)

// Loads the minifilter registered as the service lpFilterName: the kernel host loads the module
// named by the service's ImagePath and runs its DriverEntry. S_OK once DriverEntry succeeded;
// HRESULT_FROM_WIN32(ERROR_SERVICE_ALREADY_RUNNING) when the filter is loaded already;
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for an unknown service or a missing image;
// HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT) for an image that is no driver; DriverEntry's failure
// as HRESULT_FROM_WIN32 of its Win32 error; HRESULT_FROM_WIN32(ERROR_PRIVILEGE_NOT_HELD) for a
// caller who is not an administrator; E_INVALIDARG for a null or empty name.
HRESULT FilterLoad(const wchar_t* lpFilterName);
// Runs the loaded filter's unload callback and ends its host. 0x801F0013
// (ERROR_FLT_FILTER_NOT_FOUND) when the filter is not loaded; the callback's refusal as
// HRESULT_FROM_WIN32 of its Win32 error; the privilege and argument errors of FilterLoad.
HRESULT FilterUnload(const wchar_t* lpFilterName);
// A handle to a loaded filter; 0x801F0013 when it is not loaded.
HRESULT FilterCreate(const wchar_t* lpFilterName, HFILTER* hFilter);
HRESULT FilterClose(HFILTER hFilter);
