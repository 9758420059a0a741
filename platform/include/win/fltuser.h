// The filter manager's user-mode library: communication ports of minifilters.
#pragma once

#include "win/basetypes.h"

// What FilterGetMessage writes in front of every message.
struct FILTER_MESSAGE_HEADER {
    ULONG ReplyLength;
    ULONGLONG MessageId;
};
using PFILTER_MESSAGE_HEADER = FILTER_MESSAGE_HEADER*;
static_assert(sizeof(FILTER_MESSAGE_HEADER) == 16);

#define FLT_PORT_FLAG_SYNC_HANDLE 0x00000001u

// Connects to the named port ("\Name"). On success *port is a handle to the connection;
// otherwise it is INVALID_HANDLE_VALUE. 0x80070002 when nobody serves the port; a refusal gives
// the Win32 code of the reason in facility 7 (0x80070005 access, 0x800704D6 the port's connection
// limit). A server that does not run as SYSTEM is refused (0x80070005).
HRESULT FilterConnectCommunicationPort(const wchar_t* portName, DWORD options, LPCVOID context, WORD sizeOfContext,
                                       LPSECURITY_ATTRIBUTES securityAttributes, HANDLE* port);

// One request to the minifilter's message callback: S_OK when its status is a success, otherwise
// HRESULT_FROM_WIN32 of the status's Win32 code; *bytesReturned gets the output bytes.
HRESULT FilterSendMessage(HANDLE port, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer, DWORD outBufferSize,
                          LPDWORD bytesReturned);

// Receives the next message the minifilter sends (FltSendMessage): the header and the message.
// Without overlapped it waits; with it, it returns HRESULT_FROM_WIN32(ERROR_IO_PENDING) and the
// request completes later (overlapped->Internal leaves STATUS_PENDING, hEvent is set). A buffer
// too small for the message fails with error 111 (the message is consumed); a cancelled receive
// fails with 995.
HRESULT FilterGetMessage(HANDLE port, PFILTER_MESSAGE_HEADER messageBuffer, DWORD messageBufferSize,
                         LPOVERLAPPED overlapped);

// Asynchronous requests (filter ports are the handles that have them here).
// GetOverlappedResult: ERROR_IO_INCOMPLETE (996) while pending and not waiting; otherwise the
// request's outcome as a Win32 error, and the bytes it transferred.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);
// Cancels the calling thread's pending requests on the handle; each completes with 995 (or with
// what it got before the cancel arrived).
BOOL CancelIo(HANDLE file);

#if __has_include("win/fltload.h")
#include "win/fltload.h"
#endif
