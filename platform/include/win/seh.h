// Structured exceptions as a user-mode fault handler receives them. The processor context is the
// crash handler's business and stays opaque here. Kernel code takes the same layouts from
// nt/ntddk.h; a source that includes both gets them once.
#pragma once

#include "win/basetypes.h"

#define EXCEPTION_ACCESS_VIOLATION static_cast<DWORD>(0xC0000005L)
#define EXCEPTION_ILLEGAL_INSTRUCTION static_cast<DWORD>(0xC000001DL)
#define EXCEPTION_INT_DIVIDE_BY_ZERO static_cast<DWORD>(0xC0000094L)
#define EXCEPTION_STACK_OVERFLOW static_cast<DWORD>(0xC00000FDL)
#define EXCEPTION_BREAKPOINT static_cast<DWORD>(0x80000003L)

#ifndef EXCEPTION_MAXIMUM_PARAMETERS
#define EXCEPTION_MAXIMUM_PARAMETERS 15

struct EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    EXCEPTION_RECORD* ExceptionRecord;
    PVOID ExceptionAddress;
    DWORD NumberParameters;
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
using PEXCEPTION_RECORD = EXCEPTION_RECORD*;

struct CONTEXT;
using PCONTEXT = CONTEXT*;

struct EXCEPTION_POINTERS {
    PEXCEPTION_RECORD ExceptionRecord;
    PCONTEXT ContextRecord;
};
using PEXCEPTION_POINTERS = EXCEPTION_POINTERS*;
#endif
