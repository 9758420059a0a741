// Event Tracing for Windows: the structure layouts that the log records reuse, and the session
// control call. No trace sessions exist on this platform.
#pragma once

#include "win/basetypes.h"

#pragma pack(push, 8)

struct EVENT_DESCRIPTOR {
    USHORT Id;
    UCHAR Version;
    UCHAR Channel;
    UCHAR Level;
    UCHAR Opcode;
    USHORT Task;
    ULONGLONG Keyword;
};
using PEVENT_DESCRIPTOR = EVENT_DESCRIPTOR*;
using PCEVENT_DESCRIPTOR = const EVENT_DESCRIPTOR*;

struct EVENT_DATA_DESCRIPTOR {
    ULONGLONG Ptr;
    ULONG Size;
    ULONG Reserved;
};
using PEVENT_DATA_DESCRIPTOR = EVENT_DATA_DESCRIPTOR*;

struct EVENT_HEADER {
    USHORT Size;
    USHORT HeaderType;
    USHORT Flags;
    USHORT EventProperty;
    ULONG ThreadId;
    ULONG ProcessId;
    LARGE_INTEGER TimeStamp;
    GUID ProviderId;
    EVENT_DESCRIPTOR EventDescriptor;
    union {
        struct {
            ULONG KernelTime;
            ULONG UserTime;
        };
        ULONG64 ProcessorTime;
    };
    GUID ActivityId;
};
using PEVENT_HEADER = EVENT_HEADER*;

struct ETW_BUFFER_CONTEXT {
    union {
        struct {
            UCHAR ProcessorNumber;
            UCHAR Alignment;
        };
        USHORT ProcessorIndex;
    };
    USHORT LoggerId;
};

struct EVENT_HEADER_EXTENDED_DATA_ITEM;

struct EVENT_RECORD {
    EVENT_HEADER EventHeader;
    ETW_BUFFER_CONTEXT BufferContext;
    USHORT ExtendedDataCount;
    USHORT UserDataLength;
    EVENT_HEADER_EXTENDED_DATA_ITEM* ExtendedData;
    PVOID UserData;
    PVOID UserContext;
};
using PEVENT_RECORD = EVENT_RECORD*;

struct WNODE_HEADER {
    ULONG BufferSize;
    ULONG ProviderId;
    union {
        ULONG64 HistoricalContext;
        struct {
            ULONG Version;
            ULONG Linkage;
        };
    };
    union {
        ULONG CountLost;
        HANDLE KernelHandle32; // 32-bit in the SDK; kept to the structure's size below
        LARGE_INTEGER TimeStamp;
    };
    GUID Guid;
    ULONG ClientContext;
    ULONG Flags;
};

struct EVENT_TRACE_PROPERTIES {
    WNODE_HEADER Wnode;
    ULONG BufferSize;
    ULONG MinimumBuffers;
    ULONG MaximumBuffers;
    ULONG MaximumFileSize;
    ULONG LogFileMode;
    ULONG FlushTimer;
    ULONG EnableFlags;
    LONG AgeLimit;
    ULONG NumberOfBuffers;
    ULONG FreeBuffers;
    ULONG EventsLost;
    ULONG BuffersWritten;
    ULONG LogBuffersLost;
    ULONG RealTimeBuffersLost;
    HANDLE LoggerThreadId;
    ULONG LogFileNameOffset;
    ULONG LoggerNameOffset;
};
using PEVENT_TRACE_PROPERTIES = EVENT_TRACE_PROPERTIES*;

#pragma pack(pop)

static_assert(sizeof(EVENT_DESCRIPTOR) == 16);
static_assert(sizeof(EVENT_DATA_DESCRIPTOR) == 16);
static_assert(sizeof(EVENT_HEADER) == 80);
static_assert(sizeof(WNODE_HEADER) == 48);
static_assert(sizeof(EVENT_TRACE_PROPERTIES) == 120);
static_assert(offsetof(EVENT_HEADER, TimeStamp) == 16 && offsetof(EVENT_HEADER, ProviderId) == 24 &&
              offsetof(EVENT_HEADER, EventDescriptor) == 40 && offsetof(EVENT_HEADER, ActivityId) == 64);
static_assert(offsetof(EVENT_RECORD, UserDataLength) == 86 && offsetof(EVENT_RECORD, UserData) == 96);

using TRACEHANDLE = ULONG64;

#define WNODE_FLAG_TRACED_GUID 0x00020000u
#define EVENT_TRACE_CONTROL_QUERY 0u
#define EVENT_TRACE_CONTROL_STOP 1u
#define EVENT_TRACE_CONTROL_UPDATE 2u
#define EVENT_TRACE_CONTROL_FLUSH 3u
#define EVENT_HEADER_FLAG_EXTENDED_INFO 0x0001u
#define EVENT_HEADER_FLAG_PRIVATE_SESSION 0x0002u
#define EVENT_HEADER_FLAG_STRING_ONLY 0x0004u
#define EVENT_HEADER_FLAG_TRACE_MESSAGE 0x0008u
#define EVENT_HEADER_FLAG_NO_CPUTIME 0x0010u
#define EVENT_HEADER_FLAG_32_BIT_HEADER 0x0020u
#define EVENT_HEADER_FLAG_64_BIT_HEADER 0x0040u
#define EVENT_HEADER_FLAG_CLASSIC_HEADER 0x0100u

// No trace session exists here: every control fails with ERROR_WMI_INSTANCE_NOT_FOUND
// ("no such session"), after checking its arguments (ERROR_INVALID_PARAMETER).
ULONG ControlTraceW(TRACEHANDLE session, const wchar_t* sessionName, EVENT_TRACE_PROPERTIES* properties,
                    ULONG controlCode);
