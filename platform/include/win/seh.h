// Structured exceptions: the one declaration of the exception record and pointers, for a user-mode
// fault handler and for kernel code alike (nt/ntddk.h includes this header; both orders of
// inclusion work). The processor context is the crash handler's business and stays opaque here.
#pragma once

#include "win/basetypes.h"

#define EXCEPTION_ACCESS_VIOLATION static_cast<DWORD>(0xC0000005L)
#define EXCEPTION_ILLEGAL_INSTRUCTION static_cast<DWORD>(0xC000001DL)
#define EXCEPTION_INT_DIVIDE_BY_ZERO static_cast<DWORD>(0xC0000094L)
#define EXCEPTION_STACK_OVERFLOW static_cast<DWORD>(0xC00000FDL)
#define EXCEPTION_BREAKPOINT static_cast<DWORD>(0x80000003L)

// What an exception filter answers.
#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

#define EXCEPTION_MAXIMUM_PARAMETERS 15

struct EXCEPTION_RECORD {
    DWORD ExceptionCode; // an NTSTATUS in kernel code's terms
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
