// The filter manager's kernel interface for minifilters: registration, start, unregistration,
// instance callbacks, the default port security descriptor, and (from nt/fltports.h) the
// communication ports.
//
// A filter here registers no I/O: the operation list is accepted but its callbacks are never
// called (no file system I/O passes through this filter manager). Instances are attached to the
// machine's volumes (the drive table) when filtering starts and torn down at unregistration.
#pragma once

#include "nt/fltports.h"
#include "nt/ntddk.h"

struct FLT_VOLUME;
using PFLT_VOLUME = FLT_VOLUME*;
struct FLT_INSTANCE;
using PFLT_INSTANCE = FLT_INSTANCE*;

using FLT_FILTER_UNLOAD_FLAGS = ULONG;
using FLT_INSTANCE_SETUP_FLAGS = ULONG;
using FLT_INSTANCE_QUERY_TEARDOWN_FLAGS = ULONG;
using FLT_INSTANCE_TEARDOWN_FLAGS = ULONG;
using FLT_REGISTRATION_FLAGS = ULONG;
using FLT_OPERATION_REGISTRATION_FLAGS = ULONG;
using DEVICE_TYPE = ULONG;

#define FLT_REGISTRATION_VERSION 0x0200
#define FLTFL_REGISTRATION_DO_NOT_SUPPORT_SERVICE_STOP 0x00000001u
#define FLTFL_FILTER_UNLOAD_MANDATORY 0x00000001u
#define FLTFL_INSTANCE_SETUP_AUTOMATIC_ATTACHMENT 0x00000001u
#define FLTFL_INSTANCE_TEARDOWN_MANUAL 0x00000001u
#define FLTFL_INSTANCE_TEARDOWN_FILTER_UNLOAD 0x00000002u
#define FILE_DEVICE_DISK_FILE_SYSTEM 0x00000008u
#define IRP_MJ_OPERATION_END static_cast<UCHAR>(0x80)

#define STATUS_FLT_DO_NOT_ATTACH NTSTATUS_VALUE(0xC01C000Fu)

enum FLT_FILESYSTEM_TYPE {
    FLT_FSTYPE_UNKNOWN = 0,
    FLT_FSTYPE_RAW = 1,
    FLT_FSTYPE_NTFS = 2,
};

struct FLT_RELATED_OBJECTS {
    USHORT Size;
    USHORT TransactionContext;
    PFLT_FILTER Filter;
    PFLT_VOLUME Volume;
    PFLT_INSTANCE Instance;
    PVOID FileObject;
    PVOID Transaction;
};
using PFLT_RELATED_OBJECTS = FLT_RELATED_OBJECTS*;
using PCFLT_RELATED_OBJECTS = const FLT_RELATED_OBJECTS*;

using PFLT_FILTER_UNLOAD_CALLBACK = NTSTATUS (*)(FLT_FILTER_UNLOAD_FLAGS Flags);
using PFLT_INSTANCE_SETUP_CALLBACK = NTSTATUS (*)(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_SETUP_FLAGS Flags,
                                                  DEVICE_TYPE VolumeDeviceType, FLT_FILESYSTEM_TYPE VolumeFilesystemType);
using PFLT_INSTANCE_QUERY_TEARDOWN_CALLBACK = NTSTATUS (*)(PCFLT_RELATED_OBJECTS FltObjects,
                                                           FLT_INSTANCE_QUERY_TEARDOWN_FLAGS Flags);
using PFLT_INSTANCE_TEARDOWN_CALLBACK = VOID (*)(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_TEARDOWN_FLAGS Reason);
using PFLT_PRE_OPERATION_CALLBACK = PVOID;
using PFLT_POST_OPERATION_CALLBACK = PVOID;

struct FLT_OPERATION_REGISTRATION {
    UCHAR MajorFunction;
    FLT_OPERATION_REGISTRATION_FLAGS Flags;
    PFLT_PRE_OPERATION_CALLBACK PreOperation;
    PFLT_POST_OPERATION_CALLBACK PostOperation;
    PVOID Reserved1;
};

struct FLT_CONTEXT_REGISTRATION;

// Sizes follow this build: Size is sizeof(FLT_REGISTRATION).
struct FLT_REGISTRATION {
    USHORT Size;
    USHORT Version;
    FLT_REGISTRATION_FLAGS Flags;
    const FLT_CONTEXT_REGISTRATION* ContextRegistration;
    const FLT_OPERATION_REGISTRATION* OperationRegistration;
    PFLT_FILTER_UNLOAD_CALLBACK FilterUnloadCallback;
    PFLT_INSTANCE_SETUP_CALLBACK InstanceSetupCallback;
    PFLT_INSTANCE_QUERY_TEARDOWN_CALLBACK InstanceQueryTeardownCallback;
    PFLT_INSTANCE_TEARDOWN_CALLBACK InstanceTeardownStartCallback;
    PFLT_INSTANCE_TEARDOWN_CALLBACK InstanceTeardownCompleteCallback;
    PVOID GenerateFileNameCallback;
    PVOID NormalizeNameComponentCallback;
    PVOID NormalizeContextCleanupCallback;
};
using PFLT_REGISTRATION = FLT_REGISTRATION*;

// Registers the driver's filter. STATUS_INVALID_PARAMETER for a missing argument, a registration
// of another size or version, or context registrations (not supported here);
// STATUS_FLT_INSTANCE_ALTITUDE_COLLISION when the driver object has a filter already.
NTSTATUS FltRegisterFilter(PDRIVER_OBJECT Driver, const FLT_REGISTRATION* Registration, PFLT_FILTER* RetFilter);
// Offers every volume of the machine to the instance setup callback; a volume whose setup
// answers a failure gets no instance. Starting twice: STATUS_INVALID_DEVICE_STATE.
NTSTATUS FltStartFiltering(PFLT_FILTER Filter);
// Tears every instance down (teardown start, then complete, with FLTFL_INSTANCE_TEARDOWN_FILTER_UNLOAD),
// closes every port of the filter and breaks its connections, waits until no port callback runs,
// and frees the filter.
VOID FltUnregisterFilter(PFLT_FILTER Filter);

// A security descriptor that grants DesiredAccess to SYSTEM and Administrators only (for
// FltCreateCommunicationPort); free it with FltFreeSecurityDescriptor.
NTSTATUS FltBuildDefaultSecurityDescriptor(PSECURITY_DESCRIPTOR* SecurityDescriptor, ACCESS_MASK DesiredAccess);
VOID FltFreeSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor);
