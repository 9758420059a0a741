// Registered waits: a callback that runs on a thread of the pool when an object is signalled or a
// time-out passes.
#pragma once

#include "win/basetypes.h"

using WAITORTIMERCALLBACK = void (*)(PVOID context, BOOLEAN timerOrWaitFired);

#define WT_EXECUTEDEFAULT 0x00000000u
#define WT_EXECUTEINIOTHREAD 0x00000001u
#define WT_EXECUTEINWAITTHREAD 0x00000004u
#define WT_EXECUTEONLYONCE 0x00000008u
#define WT_EXECUTELONGFUNCTION 0x00000010u
#define WT_EXECUTEINPERSISTENTTHREAD 0x00000080u

// Calls callback(context, FALSE) each time `object` is signalled (once with WT_EXECUTEONLYONCE) and
// callback(context, TRUE) when `milliseconds` pass without it. The object handle needs SYNCHRONIZE;
// the registration keeps its own duplicate, so the caller may close its handle.
BOOL RegisterWaitForSingleObject(PHANDLE newWaitObject, HANDLE object, WAITORTIMERCALLBACK callback, PVOID context,
                                 ULONG milliseconds, ULONG flags);

// Cancels the registration and frees it; never waits for a callback. When a callback is running
// (also when this is called from inside it), the registration is cancelled all the same and the
// call returns FALSE with ERROR_IO_PENDING, as on Windows.
BOOL UnregisterWait(HANDLE waitHandle);
