// The NT kernel routines available to a driver: strings, lists, IRQL, critical regions,
// interlocked operations, executive resources, pool, debug output, routine lookup, files,
// sections and views, registry keys, processes and the process notify routines.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "nt/ntdef.h"
#include "win/seh.h"

using PSTR = char*;
using PCVOID = const void*;
using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
using KPROCESSOR_MODE = CCHAR;
using PEPROCESS = struct _EPROCESS*;
using PETHREAD = struct _ETHREAD*;

#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define FIELD_OFFSET(type, field) (static_cast<LONG>(offsetof(type, field)))
#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<PCHAR>(address) - offsetof(type, field)))

// A counted 8-bit string.
struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
};
using PANSI_STRING = ANSI_STRING*;
using PCANSI_STRING = const ANSI_STRING*;

// Doubly linked list links; an empty list's head points at itself.
struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

// ---- Bug checks -------------------------------------------------------------------------------

#define IRQL_NOT_LESS_OR_EQUAL 0x0000000Au
#define KMODE_EXCEPTION_NOT_HANDLED 0x0000001Eu
#define RESOURCE_NOT_OWNED 0x000000E3u
#define BAD_POOL_CALLER 0x000000C2u
#define DRIVER_CORRUPTED_EXPOOL 0x000000C5u
#define KERNEL_APC_PENDING_DURING_EXIT 0x00000020u
#define APC_INDEX_MISMATCH 0x00000001u
#define IRQL_UNEXPECTED_VALUE 0x000000C8u
#define KERNEL_SECURITY_CHECK_FAILURE 0x00000139u
#define FAST_FAIL_CORRUPT_LIST_ENTRY 3u

// Stops the machine: here, writes the code and parameters to standard error and ends the host.
[[noreturn]] void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4);
[[noreturn]] void RtlFailFast(ULONG Code);

// ---- IRQL (checked bookkeeping per thread) -----------------------------------------------------

#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

KIRQL KeGetCurrentIrql();
// Raising to a lower level, or lowering to a higher one, is a bug check.
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
void KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel();
// Pageable code runs at APC_LEVEL or below.
void KePagedCodeCheck(const char* function);
#define PAGED_CODE() KePagedCodeCheck(__func__)

// ---- Critical regions ----------------------------------------------------------------------------

void KeEnterCriticalRegion();
void KeLeaveCriticalRegion();
// Whether normal kernel APCs are off for this thread (critical region or IRQL at APC_LEVEL).
BOOLEAN KeAreApcsDisabled();

// ---- Lists (with the checks of the kernel's list operations: a corrupt list is a fail-fast) -----

inline void InitializeListHead(PLIST_ENTRY ListHead) { ListHead->Flink = ListHead->Blink = ListHead; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) { return ListHead->Flink == ListHead; }

inline void RtlpCheckListEntry(PLIST_ENTRY Entry) {
    if (Entry->Flink->Blink != Entry || Entry->Blink->Flink != Entry) RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
}

inline void InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY last = ListHead->Blink;
    if (last->Flink != ListHead) RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    Entry->Flink = ListHead;
    Entry->Blink = last;
    last->Flink = Entry;
    ListHead->Blink = Entry;
}

inline void InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY first = ListHead->Flink;
    if (first->Blink != ListHead) RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    Entry->Flink = first;
    Entry->Blink = ListHead;
    first->Blink = Entry;
    ListHead->Flink = Entry;
}

// Unlinks Entry; answers whether the list is empty afterwards.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
    PLIST_ENTRY next = Entry->Flink;
    PLIST_ENTRY prev = Entry->Blink;
    if (next->Blink != Entry || prev->Flink != Entry) RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}

inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY entry = ListHead->Flink;
    PLIST_ENTRY next = entry->Flink;
    if (entry->Blink != ListHead || next->Blink != entry) RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    ListHead->Flink = next;
    next->Blink = ListHead;
    return entry;
}

inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY entry = ListHead->Blink;
    PLIST_ENTRY prev = entry->Blink;
    if (entry->Flink != ListHead || prev->Flink != entry) RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    ListHead->Blink = prev;
    prev->Flink = ListHead;
    return entry;
}

// ---- Interlocked operations and barriers ---------------------------------------------------------

inline LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* p, LONG64 v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline CHAR InterlockedExchange8(CHAR volatile* p, CHAR v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
// An atomic read of a pointer-sized global.
inline PVOID ReadPointerAcquire(PVOID const volatile* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void KeMemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#define MemoryBarrier KeMemoryBarrier

// ---- Executive resources (reader/writer locks) ----------------------------------------------------

// Opaque storage; the kernel keeps its own state inside.
struct ERESOURCE {
    alignas(16) unsigned char Opaque[128];
};
using PERESOURCE = ERESOURCE*;

NTSTATUS ExInitializeResourceLite(PERESOURCE Resource);
// Deleting a resource that is held is a bug check.
NTSTATUS ExDeleteResourceLite(PERESOURCE Resource);
// Both must be called with normal kernel APCs off (critical region or APC_LEVEL).
BOOLEAN ExAcquireResourceSharedLite(PERESOURCE Resource, BOOLEAN Wait);
BOOLEAN ExAcquireResourceExclusiveLite(PERESOURCE Resource, BOOLEAN Wait);
void ExReleaseResourceLite(PERESOURCE Resource);
BOOLEAN ExIsResourceAcquiredExclusiveLite(PERESOURCE Resource);
ULONG ExIsResourceAcquiredSharedLite(PERESOURCE Resource);

// ---- Pool -------------------------------------------------------------------------------------------

enum POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolNx = 512,
};

// Tags are four characters in memory order: 'tHmT' as a multi-character literal is "TmHt".
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
// Freeing with another tag than the allocation's, or freeing twice, is a bug check.
void ExFreePoolWithTag(PVOID P, ULONG Tag);
void ExFreePool(PVOID P);

// ---- Counted strings ---------------------------------------------------------------------------------

// An empty counted string over a buffer of BufferSize bytes.
inline void RtlInitEmptyUnicodeString(PUNICODE_STRING UnicodeString, PWCH Buffer, USHORT BufferSize) {
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = BufferSize;
    UnicodeString->Buffer = Buffer;
}
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
void RtlZeroMemory(PVOID Destination, SIZE_T Length);
void RtlCopyMemory(PVOID Destination, const void* Source, SIZE_T Length);
// The Win32 error that corresponds to an NTSTATUS.
ULONG RtlNtStatusToDosError(NTSTATUS Status);

// ---- Debug output -------------------------------------------------------------------------------------

// printf-style, with the kernel's conversions: %wZ (PUNICODE_STRING), %Z (PANSI_STRING), %ws and
// %S (UTF-16 text), %s (8-bit text), %p, %Ix, %I64x, %lu, widths and precision.
ULONG DbgPrint(PCSTR Format, ...);
ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list arglist);

// ---- Routine lookup -------------------------------------------------------------------------------------

// The address of an exported kernel routine by name, or null when the kernel does not export it.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName);

// ---- Structured exceptions ----------------------------------------------------------------------------

// EXCEPTION_RECORD, EXCEPTION_POINTERS and the filter answers come from win/seh.h.

// The structured guard of kernel code, in place of __try/__except (which this compiler does not
// have): status = SehTryExcept(body, context, filter) does what
//     __try { status = body(context); }
//     __except (filter(GetExceptionCode(), GetExceptionInformation())) { status = GetExceptionCode(); }
// does. Runs body(context); a memory
// fault inside it (reading a mapped view whose pages cannot be read, or an unreadable caller
// buffer) becomes an exception: STATUS_ACCESS_VIOLATION with parameters (access type 0 read /
// 1 write, address), or STATUS_IN_PAGE_ERROR with (access type, address, underlying status).
// filter(code, pointers) decides: EXCEPTION_EXECUTE_HANDLER ends the guard with the code as its
// result; EXCEPTION_CONTINUE_SEARCH hands the exception to an enclosing guard, or, with none, is
// a bug check. The filter runs after the faulting code has been left. Without a fault the
// result is body's. The body must hold no objects with destructors (it is left by a long jump).
typedef NTSTATUS (*PSEH_GUARDED_BODY)(PVOID Context);
typedef LONG (*PSEH_EXCEPTION_FILTER)(ULONG ExceptionCode, PEXCEPTION_POINTERS ExceptionPointers);
NTSTATUS SehTryExcept(PSEH_GUARDED_BODY Body, PVOID Context, PSEH_EXCEPTION_FILTER Filter);

// ---- File content stamps ------------------------------------------------------------------------------

// What a cache of something computed from a file's content is keyed by: the file (its volume and
// index number), its size and times (100 ns units), and a number the kernel gives the content while
// it vouches for it (a new one whenever the file may have changed). Two equal stamps of a file mean
// its content did not change in between.
struct FILE_CONTENT_STAMP {
    ULONGLONG Volume;
    ULONGLONG IndexNumber;
    LONGLONG EndOfFile;
    LONGLONG LastWriteTime;
    LONGLONG ChangeTime;
    ULONGLONG Modifications;
};
using PFILE_CONTENT_STAMP = FILE_CONTENT_STAMP*;

// The stamp of an open file: STATUS_SUCCESS with the stamp; STATUS_SHARING_VIOLATION when a
// writer has the file open (it may change at any moment); STATUS_NOT_SUPPORTED when the kernel does
// not vouch for its content (a filesystem it does not follow, or no regular file);
// STATUS_ACCESS_VIOLATION without a stamp to fill; the handle's own failures for a bad handle.
// Only a stamp that succeeded may serve a cache: take it before reading the file, so that a write
// during the reading changes the next one.
NTSTATUS QueryFileContentStamp(HANDLE FileHandle, PFILE_CONTENT_STAMP Stamp);

// ---- I/O status, files, sections and views --------------------------------------------------------

struct IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

#define FILE_READ_DATA 0x0001u
#define FILE_LIST_DIRECTORY 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_EXECUTE 0x0020u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define FILE_DIRECTORY_FILE 0x00000001u
#define FILE_WRITE_THROUGH 0x00000002u
#define FILE_SEQUENTIAL_ONLY 0x00000004u
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010u
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020u
#define FILE_NON_DIRECTORY_FILE 0x00000040u

#define FILE_OPENED 0x00000001u

enum FILE_INFORMATION_CLASS {
    FileBasicInformation = 4,
    FileStandardInformation = 5,
    FileInternalInformation = 6,
};

struct FILE_STANDARD_INFORMATION {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
};
struct FILE_INTERNAL_INFORMATION {
    LARGE_INTEGER IndexNumber;
};

NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                    PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions);
NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                ULONG Length, FILE_INFORMATION_CLASS FileInformationClass);
NTSTATUS ZwClose(HANDLE Handle);

#define SECTION_QUERY 0x0001u
#define SECTION_MAP_WRITE 0x0002u
#define SECTION_MAP_READ 0x0004u
#define SECTION_MAP_EXECUTE 0x0008u
#define SECTION_ALL_ACCESS 0x000F001Fu

#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_WRITECOPY 0x08u
#define PAGE_EXECUTE 0x10u
#define PAGE_EXECUTE_READ 0x20u

#define SEC_IMAGE 0x01000000u
#define SEC_RESERVE 0x04000000u
#define SEC_COMMIT 0x08000000u

enum SECTION_INHERIT { ViewShare = 1, ViewUnmap = 2 };

// The current process (the host here).
#define NtCurrentProcess() (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))
#define ZwCurrentProcess() NtCurrentProcess()

// A data section over an open file (SEC_COMMIT); MaximumSize null means the file's size.
NTSTATUS ZwCreateSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                         PLARGE_INTEGER MaximumSize, ULONG SectionPageProtection, ULONG AllocationAttributes,
                         HANDLE FileHandle);
// Maps a view into the current process only; *ViewSize of 0 maps the section from the offset on.
NTSTATUS ZwMapViewOfSection(HANDLE SectionHandle, HANDLE ProcessHandle, PVOID* BaseAddress, ULONG_PTR ZeroBits,
                            SIZE_T CommitSize, PLARGE_INTEGER SectionOffset, PSIZE_T ViewSize,
                            SECTION_INHERIT InheritDisposition, ULONG AllocationType, ULONG Win32Protect);
NTSTATUS ZwUnmapViewOfSection(HANDLE ProcessHandle, PVOID BaseAddress);

// ---- Registry keys ------------------------------------------------------------------------------------------

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_READ 0x00020019u
#define KEY_ALL_ACCESS 0x000F003Fu

// Opens \REGISTRY\MACHINE\... in the machine's registry.
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);

// ---- Processes ------------------------------------------------------------------------------------------------

#define PROCESS_TERMINATE 0x0001u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define PROCESS_ALL_ACCESS 0x001FFFFFu

enum PROCESSINFOCLASS {
    ProcessBasicInformation = 0,
    ProcessImageFileName = 27,
};

NTSTATUS ZwOpenProcess(PHANDLE ProcessHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                       PCLIENT_ID ClientId);
// ProcessImageFileName: a UNICODE_STRING followed by the NT path of the image and its terminator.
// A buffer too small answers STATUS_INFO_LENGTH_MISMATCH with the size needed in *ReturnLength.
// Reached through MmGetSystemRoutineAddress, as on Windows (the name table also exports it).
NTSTATUS ZwQueryInformationProcess(HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                   PVOID ProcessInformation, ULONG ProcessInformationLength, PULONG ReturnLength);
NTSTATUS ZwTerminateProcess(HANDLE ProcessHandle, NTSTATUS ExitStatus);

using PCREATE_PROCESS_NOTIFY_ROUTINE = void (*)(HANDLE ParentId, HANDLE ProcessId, BOOLEAN Create);

struct PS_CREATE_NOTIFY_INFO {
    SIZE_T Size;
    union {
        ULONG Flags;
        struct {
            ULONG FileOpenNameAvailable : 1;
            ULONG IsSubsystemProcess : 1;
            ULONG Reserved : 30;
        };
    };
    HANDLE ParentProcessId;
    CLIENT_ID CreatingThreadId;
    PVOID FileObject;
    PCUNICODE_STRING ImageFileName;
    PCUNICODE_STRING CommandLine;
    NTSTATUS CreationStatus;
};
using PPS_CREATE_NOTIFY_INFO = PS_CREATE_NOTIFY_INFO*;
using PCREATE_PROCESS_NOTIFY_ROUTINE_EX = void (*)(PEPROCESS Process, HANDLE ProcessId,
                                                   PPS_CREATE_NOTIFY_INFO CreateInfo);

// Installs (Remove FALSE) or removes (TRUE) a routine called for every process created and ended.
// Removing waits until no call of the routine is in flight; removing a routine that is not
// installed answers STATUS_INVALID_PARAMETER.
NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE NotifyRoutine, BOOLEAN Remove);
// The extended form: CreateInfo is null for an ending process; a routine that sets
// CreateInfo->CreationStatus to a failure refuses the creation.
NTSTATUS PsSetCreateProcessNotifyRoutineEx(PCREATE_PROCESS_NOTIFY_ROUTINE_EX NotifyRoutine, BOOLEAN Remove);
HANDLE PsGetCurrentProcessId();
HANDLE PsGetProcessId(PEPROCESS Process);

// ---- Driver objects ---------------------------------------------------------------------------------------------

struct DRIVER_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT DriverObject);
struct DRIVER_OBJECT {
    SHORT Type;
    SHORT Size;
    PVOID DriverStart;
    ULONG DriverSize;
    UNICODE_STRING DriverName;
    PUNICODE_STRING RegistryPath;
    PDRIVER_UNLOAD DriverUnload;
};
using PDRIVER_INITIALIZE = NTSTATUS (*)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
