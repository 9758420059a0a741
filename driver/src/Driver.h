// The filter driver's globals and routines: hash list, image digest, process notify routine,
// entry, port server and unload. Kernel code: no exceptions, no RTTI, NTSTATUS results.
#pragma once

#include "protocol/MonitorProtocol.h"
#include "Sha1.h"
#include "nt/fltkernel.h"
#include "nt/ntstrsafe.h"

// ---- Traces ------------------------------------------------------------------------------------------

#define TRACE_ENTRY 1u
#define TRACE_INFO 2u
#define TRACE_DETAIL 4u
#define TRACE_ERROR 8u

extern ULONG DebugLevel;
#define DUSKEL_TRACE(bit, ...)                       \
    do {                                             \
        if (DebugLevel & (bit)) DbgPrint(__VA_ARGS__); \
    } while (0)

// Pool tags: four characters in memory order, read as a little-endian 32-bit value.
constexpr ULONG DuskelPoolTag(const char (&text)[5]) {
    return ULONG(UCHAR(text[0])) | ULONG(UCHAR(text[1])) << 8 | ULONG(UCHAR(text[2])) << 16 | ULONG(UCHAR(text[3])) << 24;
}
constexpr ULONG kTagHashTable = DuskelPoolTag("TmHt");
constexpr ULONG kTagHashEntry = DuskelPoolTag("TmHn");
constexpr ULONG kTagRegConfigPath = DuskelPoolTag("TmRp");
constexpr ULONG kTagPortContext = DuskelPoolTag("TmCp");
constexpr ULONG kTagMessage = DuskelPoolTag("TmVm");
constexpr ULONG kTagProcessImage = DuskelPoolTag("Dgpi");
constexpr ULONG kTagLongImageName = DuskelPoolTag("TmIp");

// ---- Hash list -----------------------------------------------------------------------------------------

constexpr ULONG kHashBuckets = 1024;

struct HashListEntry {
    LIST_ENTRY links;
    ImageDigest digest;
    ULONG type; // 0 blocked, 1 listed only
};

struct HashBucket {
    LIST_ENTRY head;
    ERESOURCE lock;
};

struct ImageHashTable {
    HashBucket buckets[kHashBuckets];
};

// The published list, or null. Written only by an interlocked exchange under
// CurrentHashListLock held exclusive; lookups read it under that lock held shared, so a table
// that an update has exchanged out is freed only once no lookup can still walk it.
extern ImageHashTable* volatile CurrentHashList;
extern ERESOURCE CurrentHashListLock;

ImageHashTable* AllocateHashList();
// Found: TRUE with the entry's type copied out.
BOOLEAN FindHashListEntry(ImageHashTable* table, const ImageDigest* digest, ULONG* type);
void AddHashListEntry(ImageHashTable* table, const ImageDigest* digest, ULONG type);
void RemoveHashListEntry(ImageHashTable* table, HashListEntry* entry);
void FreeHashList(ImageHashTable* table);
// 40 upper-case hexadecimal digits and a terminator.
void HashToString(const ImageDigest* digest, char text[41]);
// A lookup in the published list; no list counts as not found.
BOOLEAN FindInCurrentHashList(const ImageDigest* digest, ULONG* type);
// Adds `count` records in message order (a non-zero flag is type 1); a digest keeps the type of
// its first record. Reads the records with plain loads: the caller guards them, and frees the
// table when that faults.
void FillHashList(ImageHashTable* table, const HashRecord* records, ULONG count);
// Digest comparisons that the duplicate checks of FillHashList have made so far.
extern LONG64 volatile HashListBuildComparisons;
// Publishes a complete table (null: unpublish) and frees the one it replaces once no lookup
// can still read it.
void PublishHashList(ImageHashTable* table);

// ---- Image digest ----------------------------------------------------------------------------------------

constexpr ULONG kHashCap = 0x6400000; // 100 MiB

NTSTATUS HashFile(PCUNICODE_STRING path, ImageDigest* digest);
NTSTATUS HashFileHandle(HANDLE file, ImageDigest* digest);
NTSTATUS GetFileId(HANDLE file, LARGE_INTEGER* fileId);

// ---- Process notify routine ---------------------------------------------------------------------------------

// How long a notification waits for the client to take it, in 100 ns units (5 seconds; tests shorten it).
extern LONGLONG NotificationTimeout100ns;

void ProcessNotifyRoutine(HANDLE ParentId, HANDLE ProcessId, BOOLEAN Create);
NTSTATUS GetProcessImageName(PUNICODE_STRING image, HANDLE process);
NTSTATUS QueryProcessInformation(HANDLE process, PROCESSINFOCLASS informationClass, PVOID buffer, ULONG length,
                                 PULONG returnedLength);
// Forgets the looked-up address of ZwQueryInformationProcess (a fresh load starts without it).
void ResetProcessQueryRoutine();

// ---- Entry, port server, unload -----------------------------------------------------------------------------

extern PFLT_FILTER FilterHandle;
extern PFLT_PORT ServerPort;
extern PFLT_PORT NotificationClientPort;
extern UNICODE_STRING RegConfigPath;

struct PortContext {
    PFLT_PORT clientPort;
    BOOLEAN isNotificationClient;
};

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS TavrinMonitorUnload(FLT_FILTER_UNLOAD_FLAGS Flags);
NTSTATUS TavrinMonitorPrepareServerPort();
NTSTATUS ReadConfigKey(PUNICODE_STRING keyPath);
NTSTATUS TavrinMonitorInstanceSetup(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_SETUP_FLAGS Flags,
                                    DEVICE_TYPE VolumeDeviceType, FLT_FILESYSTEM_TYPE VolumeFilesystemType);
NTSTATUS TavrinMonitorInstanceQueryTeardown(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_QUERY_TEARDOWN_FLAGS Flags);
VOID TavrinMonitorInstanceTeardownStart(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_TEARDOWN_FLAGS Flags);
VOID TavrinMonitorInstanceTeardownComplete(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_TEARDOWN_FLAGS Flags);
NTSTATUS TavrinMonitorConnectNotifyCallback(PFLT_PORT ClientPort, PVOID ServerPortCookie, PVOID ConnectionContext,
                                            ULONG SizeOfContext, PVOID* ConnectionCookie);
VOID TavrinMonitorDisconnectNotifyCallback(PVOID ConnectionCookie);
NTSTATUS TavrinMonitorMessageNotifyCallback(PVOID ConnectionCookie, PVOID InputBuffer, ULONG InputBufferLength,
                                            PVOID OutputBuffer, ULONG OutputBufferLength, PULONG ReturnOutputBufferLength);
NTSTATUS HandleMsgStatus(PVOID OutputBuffer, ULONG OutputBufferLength, PULONG ReturnOutputBufferLength);
NTSTATUS HandleMsgSetAsNotificationsClientPort(PortContext* context, PVOID InputBuffer, ULONG InputBufferLength);
NTSTATUS HandleMsgUpdateHashes(PVOID InputBuffer, ULONG InputBufferLength);
NTSTATUS UpdateHashList(PVOID message, ULONG messageLength);
LONG UserModeMemoryExceptionFilter(ULONG code, PEXCEPTION_POINTERS pointers);

// The build identifier of StatusReply: version, revision, configuration and architecture.
const char* DriverBuildId();
