// The filter manager's communication ports, kernel side: a minifilter creates a named server
// port, user-mode callers connect to it (FilterConnectCommunicationPort), send requests that reach
// the message callback, and receive what the minifilter sends with FltSendMessage.
//
// nt/fltkernel.h includes this header; the registration side (FltRegisterFilter, FLT_FILTER and
// the rest) lives there.
//
// What the ports need of the registration side:
// - PFLT_FILTER is only kept and compared, never looked into: any non-null filter pointer works.
// - FltUnregisterFilter must call platform::closeFilterPorts(filter) (declared in
//   platform/fltkernel/PortsRundown.h) before the filter goes away: it closes the server ports the
//   filter left open, breaks every connection of its ports and waits until every connect,
//   disconnect and message callback of them has returned.
//
// Transport: each server port is a Unix SOCK_SEQPACKET socket under the machine root. A
// connecting process must run as SYSTEM or Administrators (root), or as the account of the process
// that serves the port; everyone else is refused with STATUS_ACCESS_DENIED. The security
// descriptor of the object attributes is not interpreted beyond that.
#pragma once

#include "nt/ntdef.h"

struct FLT_FILTER; // defined by the registration side
using PFLT_FILTER = FLT_FILTER*;

// Server and client ports. The values are opaque: a closed port's value is never handed out
// again, so a stale copy reaches no other connection.
struct FLT_PORT;
using PFLT_PORT = FLT_PORT*;

#define FLT_PORT_CONNECT 0x0001u
#define FLT_PORT_ALL_ACCESS (FLT_PORT_CONNECT | STANDARD_RIGHTS_ALL)

// A new connection. Returning a failure refuses it (the caller's connect fails with the matching
// Win32 code); on success *ConnectionPortCookie is handed to the message and disconnect callbacks.
using PFLT_CONNECT_NOTIFY = NTSTATUS (*)(PFLT_PORT ClientPort, PVOID ServerPortCookie, PVOID ConnectionContext,
                                         ULONG SizeOfContext, PVOID* ConnectionPortCookie);
// The connection ended (the client closed its handle, the port's connection was closed, or the
// filter unregisters). Runs once per accepted connection, after its last message callback.
using PFLT_DISCONNECT_NOTIFY = VOID (*)(PVOID ConnectionCookie);
// One FilterSendMessage. Runs on a thread of its own, several at once; the buffers are the
// kernel's copies (null where the caller passed none). The returned length is cut to the output
// buffer's length.
using PFLT_MESSAGE_NOTIFY = NTSTATUS (*)(PVOID PortCookie, PVOID InputBuffer, ULONG InputBufferLength,
                                         PVOID OutputBuffer, ULONG OutputBufferLength,
                                         PULONG ReturnOutputBufferLength);

// Creates the server port named by ObjectAttributes->ObjectName ("\Name"; names compare without
// regard to case). STATUS_OBJECT_NAME_COLLISION when the name is served already;
// STATUS_INVALID_PARAMETER for a missing argument, callback or a MaxConnections below 1;
// STATUS_OBJECT_PATH_SYNTAX_BAD for a name without its leading backslash.
NTSTATUS FltCreateCommunicationPort(PFLT_FILTER Filter, PFLT_PORT* ServerPort, POBJECT_ATTRIBUTES ObjectAttributes,
                                    PVOID ServerPortCookie, PFLT_CONNECT_NOTIFY ConnectNotifyCallback,
                                    PFLT_DISCONNECT_NOTIFY DisconnectNotifyCallback,
                                    PFLT_MESSAGE_NOTIFY MessageNotifyCallback, LONG MaxConnections);
// Stops accepting connections; established connections live on until they are closed.
VOID FltCloseCommunicationPort(PFLT_PORT ServerPort);

// Sends a message to the client of *ClientPort and waits until the client has taken it with
// FilterGetMessage. Timeout: null waits for ever, negative is relative and positive absolute
// (100 ns units), zero does not wait. STATUS_SUCCESS once taken; STATUS_TIMEOUT when no receive
// took it in time (the message is dropped); STATUS_PORT_DISCONNECTED at once when *ClientPort is
// null, closed or its connection has ended. Replies are not supported here: a ReplyBuffer or
// ReplyLength gives STATUS_NOT_SUPPORTED.
NTSTATUS FltSendMessage(PFLT_FILTER Filter, PFLT_PORT* ClientPort, PVOID SenderBuffer, ULONG SenderBufferLength,
                        PVOID ReplyBuffer, PULONG ReplyLength, PLARGE_INTEGER Timeout);
// Closes the client port held in *ClientPort and empties the variable (atomically against
// FltSendMessage on the same variable). The connection ends; when that happens outside the
// disconnect callback, the disconnect callback follows.
VOID FltCloseClientPort(PFLT_FILTER Filter, PFLT_PORT* ClientPort);
