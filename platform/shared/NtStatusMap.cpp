/*
 * Turns an NTSTATUS into a Win32 error code by a fixed order of tests, and derives an HRESULT from
 * that code. win32FromNtStatus tries zero first, then statuses that embed a Win32 code, then a
 * table of known statuses, then exception codes it hands back unchanged, and ends with one
 * catch-all code. hresultFromNtStatus decides success with NT_SUCCESS itself and calls the first
 * function only for failures, so the two disagree on success statuses other than zero.
 */
#include "shared/NtStatusMap.h"

#include "nt/ntstatus.h"
#include "win/errors.h"

namespace platform {

// The embedded-code test runs before the table, so a status such as 0xC0070005 yields 5 even
// though no case lists it; the table only sees statuses without a facility-7 code.
DWORD win32FromNtStatus(NTSTATUS status) {
    // Compared as unsigned so that the hexadecimal case labels, which exceed the signed range for
    // warnings and errors, match the negative NTSTATUS values.
    const ULONG s = static_cast<ULONG>(status);
    // Only zero maps to success here; other success statuses such as 0x102 and 0x103 fall through
    // to the table and come back as error codes.
    if (s == 0) return ERROR_SUCCESS;
    // The upper 16 bits select error (0xC007) or warning (0x8007) severity with facility 7, and
    // the low 16 bits are returned as the Win32 code: 0x80070020 gives 0x20.
    if ((s & 0xFFFF0000u) == 0xC0070000u || (s & 0xFFFF0000u) == 0x80070000u) return s & 0xFFFFu;
    // Several statuses share one Win32 code (four give ERROR_INVALID_PARAMETER), so the mapping
    // cannot be reversed.
    switch (s) {
    case 0x00000102u: return ERROR_TIMEOUT;                 // STATUS_TIMEOUT
    case 0x00000103u: return ERROR_IO_PENDING;              // STATUS_PENDING
    case 0x80000005u: return ERROR_MORE_DATA;               // STATUS_BUFFER_OVERFLOW
    case 0x80000006u: return ERROR_NO_MORE_FILES;           // STATUS_NO_MORE_FILES
    case 0x8000001Au: return ERROR_NO_MORE_ITEMS;           // STATUS_NO_MORE_ENTRIES
    case 0xC0000001u: return ERROR_GEN_FAILURE;             // STATUS_UNSUCCESSFUL
    case 0xC0000002u: return ERROR_INVALID_FUNCTION;        // STATUS_NOT_IMPLEMENTED
    case 0xC0000003u: return ERROR_INVALID_PARAMETER;       // STATUS_INVALID_INFO_CLASS
    case 0xC0000004u: return ERROR_BAD_LENGTH;              // STATUS_INFO_LENGTH_MISMATCH
    case 0xC0000005u: return ERROR_NOACCESS;                // STATUS_ACCESS_VIOLATION
    case 0xC0000006u: return 999;                           // STATUS_IN_PAGE_ERROR: ERROR_SWAPERROR
    case 0xC0000008u: return ERROR_INVALID_HANDLE;          // STATUS_INVALID_HANDLE
    case 0xC000000Bu: return ERROR_INVALID_PARAMETER;       // STATUS_INVALID_CID
    case 0xC000000Du: return ERROR_INVALID_PARAMETER;       // STATUS_INVALID_PARAMETER
    case 0xC000000Eu: return ERROR_FILE_NOT_FOUND;          // STATUS_NO_SUCH_DEVICE
    case 0xC000000Fu: return ERROR_FILE_NOT_FOUND;          // STATUS_NO_SUCH_FILE
    case 0xC0000010u: return ERROR_INVALID_FUNCTION;        // STATUS_INVALID_DEVICE_REQUEST
    case 0xC0000011u: return ERROR_HANDLE_EOF;              // STATUS_END_OF_FILE
    case 0xC0000017u: return ERROR_NOT_ENOUGH_MEMORY;       // STATUS_NO_MEMORY
    case 0xC0000019u: return ERROR_INVALID_ADDRESS;         // STATUS_NOT_MAPPED_VIEW
    case 0xC000001Fu: return ERROR_INVALID_PARAMETER;       // STATUS_INVALID_VIEW_SIZE
    case 0xC0000020u: return ERROR_BAD_EXE_FORMAT;          // STATUS_INVALID_FILE_FOR_SECTION
    case 0xC0000022u: return ERROR_ACCESS_DENIED;           // STATUS_ACCESS_DENIED
    case 0xC0000023u: return ERROR_INSUFFICIENT_BUFFER;     // STATUS_BUFFER_TOO_SMALL
    case 0xC0000024u: return ERROR_INVALID_HANDLE;          // STATUS_OBJECT_TYPE_MISMATCH
    case 0xC0000033u: return ERROR_INVALID_NAME;            // STATUS_OBJECT_NAME_INVALID
    case 0xC0000034u: return ERROR_FILE_NOT_FOUND;          // STATUS_OBJECT_NAME_NOT_FOUND
    case 0xC0000035u: return ERROR_ALREADY_EXISTS;          // STATUS_OBJECT_NAME_COLLISION
    case 0xC0000037u: return ERROR_INVALID_HANDLE;          // STATUS_PORT_DISCONNECTED
    case 0xC0000039u: return ERROR_BAD_PATHNAME;            // STATUS_OBJECT_PATH_INVALID
    case 0xC000003Au: return ERROR_PATH_NOT_FOUND;          // STATUS_OBJECT_PATH_NOT_FOUND
    case 0xC000003Bu: return ERROR_BAD_PATHNAME;            // STATUS_OBJECT_PATH_SYNTAX_BAD
    case 0xC0000043u: return ERROR_SHARING_VIOLATION;       // STATUS_SHARING_VIOLATION
    case 0xC0000056u: return ERROR_ACCESS_DENIED;           // STATUS_DELETE_PENDING
    case 0xC0000061u: return ERROR_PRIVILEGE_NOT_HELD;      // STATUS_PRIVILEGE_NOT_HELD
    case 0xC000007Au: return ERROR_PROC_NOT_FOUND;          // STATUS_PROCEDURE_NOT_FOUND
    case 0xC000007Bu: return ERROR_BAD_EXE_FORMAT;          // STATUS_INVALID_IMAGE_FORMAT
    case 0xC0000095u: return ERROR_ARITHMETIC_OVERFLOW;     // STATUS_INTEGER_OVERFLOW
    case 0xC000009Au: return ERROR_NO_SYSTEM_RESOURCES;     // STATUS_INSUFFICIENT_RESOURCES
    case 0xC00000BAu: return ERROR_ACCESS_DENIED;           // STATUS_FILE_IS_A_DIRECTORY
    case 0xC00000BBu: return ERROR_NOT_SUPPORTED;           // STATUS_NOT_SUPPORTED
    case 0xC00000E5u: return ERROR_INTERNAL_ERROR;          // STATUS_INTERNAL_ERROR
    case 0xC00000FDu: return 1001;                          // STATUS_STACK_OVERFLOW: ERROR_STACK_OVERFLOW
    case 0xC0000103u: return ERROR_DIRECTORY;               // STATUS_NOT_A_DIRECTORY
    case 0xC000010Au: return ERROR_ACCESS_DENIED;           // STATUS_PROCESS_IS_TERMINATING
    case 0xC000011Eu: return 1006;                          // STATUS_MAPPED_FILE_SIZE_ZERO: ERROR_FILE_INVALID
    case 0xC000011Fu: return ERROR_TOO_MANY_OPEN_FILES;     // STATUS_TOO_MANY_OPENED_FILES
    case 0xC0000120u: return ERROR_OPERATION_ABORTED;       // STATUS_CANCELLED
    case 0xC0000184u: return 22;                            // STATUS_INVALID_DEVICE_STATE: ERROR_BAD_COMMAND
    case 0xC0000185u: return ERROR_IO_DEVICE;               // STATUS_IO_DEVICE_ERROR
    case 0xC0000225u: return ERROR_NOT_FOUND;               // STATUS_NOT_FOUND
    case 0xC0000236u: return ERROR_CONNECTION_REFUSED;      // STATUS_CONNECTION_REFUSED
    case 0xC0000246u: return ERROR_CONNECTION_COUNT_LIMIT;  // STATUS_CONNECTION_COUNT_LIMIT
    default: break;
    }
    // Exception codes without a Win32 meaning stay themselves.
    switch (s) {
    // The DWORD returned is the raw status bit pattern, for example 0x80000003 for a breakpoint,
    // which lies far above the range of ordinary Win32 codes.
    case 0x80000001u: // STATUS_GUARD_PAGE_VIOLATION
    case 0x80000002u: // STATUS_DATATYPE_MISALIGNMENT
    case 0x80000003u: // STATUS_BREAKPOINT
    case 0x80000004u: // STATUS_SINGLE_STEP
    case 0xC000001Du: // STATUS_ILLEGAL_INSTRUCTION
    case 0xC0000025u: // STATUS_NONCONTINUABLE_EXCEPTION
    case 0xC0000026u: // STATUS_INVALID_DISPOSITION
    case 0xC0000094u: // STATUS_INTEGER_DIVIDE_BY_ZERO
    case 0xC0000096u: // STATUS_PRIVILEGED_INSTRUCTION
        return s;
    default: break;
    }
    // The range holds the eight statuses 0xC000008C to 0xC0000093; 0xC0000094 and 0xC0000096 sit
    // just past it and are listed above, while 0xC0000095 was already mapped to
    // ERROR_ARITHMETIC_OVERFLOW by the first table.
    if (s >= 0xC000008Cu && s <= 0xC0000093u) return s; // array bounds and floating-point faults
    // Every status that reaches this point, including unknown success and informational values
    // other than zero, becomes this one code.
    return ERROR_MR_MID_NOT_FOUND;
}

HRESULT hresultFromNtStatus(NTSTATUS status) {
    // NT_SUCCESS accepts every non-negative status, so 0x102 gives S_OK here although
    // win32FromNtStatus maps it to ERROR_TIMEOUT.
    if (NT_SUCCESS(status)) return S_OK;
    // Warnings fail here as well: 0x80000005 becomes HRESULT_FROM_WIN32(ERROR_MORE_DATA).
    return HRESULT_FROM_WIN32(win32FromNtStatus(status));
}

} // namespace platform
