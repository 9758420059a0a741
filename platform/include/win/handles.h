// Handles, waits, events, mutexes and file mappings.
#pragma once

#include "win/basetypes.h"
#include "win/security.h"

#ifndef ERROR_MAPPED_ALIGNMENT
#define ERROR_MAPPED_ALIGNMENT 1132L
#endif

// The pseudo handles of the calling process and thread. Note that GetCurrentProcess() equals
// INVALID_HANDLE_VALUE, as on Windows.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();

BOOL CloseHandle(HANDLE handle);

#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u
// Only the calling process is supported as source and target process. A duplicate never gets access
// bits the source handle lacks (ERROR_ACCESS_DENIED).
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess, HANDLE* targetHandle,
                     DWORD desiredAccess, BOOL inheritHandle, DWORD options);

#define HANDLE_FLAG_INHERIT 0x00000001u
#define HANDLE_FLAG_PROTECT_FROM_CLOSE 0x00000002u
BOOL GetHandleInformation(HANDLE handle, DWORD* flags);

// Waits.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
#define STATUS_WAIT_0 0x00000000

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, BOOL alertable);

// Events.
#define EVENT_QUERY_STATE 0x0001u
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u
#define CREATE_EVENT_MANUAL_RESET 0x00000001u
#define CREATE_EVENT_INITIAL_SET 0x00000002u

// Names: "Global\X", "Local\X" and "X" name one object of the machine (there are no sessions here).
// Name comparison is case-sensitive. An existing object is opened (last error 183) when any process
// still holds it; an existing object of another type fails with ERROR_INVALID_HANDLE.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, const wchar_t* name);
HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, const wchar_t* name, DWORD flags, DWORD desiredAccess);
HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, const wchar_t* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Mutexes.
#define MUTANT_QUERY_STATE 0x0001u
#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS 0x001F0001u
#define CREATE_MUTEX_INITIAL_OWNER 0x00000001u

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, const wchar_t* name);
HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES attributes, const wchar_t* name, DWORD flags, DWORD desiredAccess);
HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, const wchar_t* name);
// ERROR_NOT_OWNER (288) when the calling thread does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);

// File mappings.
#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_WRITECOPY 0x08u
#define PAGE_EXECUTE 0x10u
#define PAGE_EXECUTE_READ 0x20u
#define PAGE_EXECUTE_READWRITE 0x40u
#define SEC_COMMIT 0x08000000u
#define SEC_RESERVE 0x04000000u

#define SECTION_QUERY 0x0001u
#define SECTION_MAP_WRITE 0x0002u
#define SECTION_MAP_READ 0x0004u
#define SECTION_MAP_EXECUTE 0x0008u
#define SECTION_EXTEND_SIZE 0x0010u
#define SECTION_ALL_ACCESS 0x000F001Fu

#define FILE_MAP_COPY 0x0001u
#define FILE_MAP_WRITE SECTION_MAP_WRITE
#define FILE_MAP_READ SECTION_MAP_READ
#define FILE_MAP_EXECUTE 0x0020u
#define FILE_MAP_ALL_ACCESS SECTION_ALL_ACCESS

// file: INVALID_HANDLE_VALUE for the page file, or a file handle whose object has a file
// descriptor. A page-file mapping needs a size; a named page-file mapping lives in a backing file
// under the machine root and every process that maps it sees the same bytes. Named mappings of
// files are not supported (ERROR_NOT_SUPPORTED).
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, const wchar_t* name);
HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL inheritHandle, const wchar_t* name);
// The offset must be a multiple of the allocation granularity (64 KiB); bytes 0 maps to the end.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID baseAddress);
BOOL FlushViewOfFile(LPCVOID baseAddress, SIZE_T bytes);
