// Driver entry, filter registration, the port server with its request handlers, and unload.
#include "Driver.h"

#ifndef DUSKEL_BUILD_ID
// Used only when the build supplies no id. DriverBuildId returns it, and HandleMsgStatus copies it
// into the reply's buildId with RtlStringCbCopyA, so an id longer than that field fails the status
// request.
#define DUSKEL_BUILD_ID "0.0.0.0+0000000000000000000000000000000000000000-Unknown.unknown"
#endif

ULONG DebugLevel = 0;
// Null until FltRegisterFilter succeeds and again after unload; TavrinMonitorUnload and the
// registration failure path rely on that to decide whether to unregister.
PFLT_FILTER FilterHandle = nullptr;
PFLT_PORT ServerPort = nullptr;
// Set by the first connection that wins the claim in HandleMsgSetAsNotificationsClientPort, by
// compare-exchange against null. The disconnect callback closes the port through this variable,
// which clears it so another connection can claim.
PFLT_PORT NotificationClientPort = nullptr;
// Holds the service key path with "\Config" appended. Its buffer is pool memory owned by the
// driver and freed in TavrinMonitorUnload.
UNICODE_STRING RegConfigPath = {0, 0, nullptr};

namespace {

// Holds only the end marker, so the filter registers no I/O operation callbacks. Registration
// serves for unload, the instance callbacks and the communication port.
const FLT_OPERATION_REGISTRATION Callbacks[] = {
    {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr},
};

const FLT_REGISTRATION FilterRegistration = {
    sizeof(FLT_REGISTRATION),
    FLT_REGISTRATION_VERSION,
    0,
    nullptr,
    Callbacks,
    TavrinMonitorUnload,
    TavrinMonitorInstanceSetup,
    TavrinMonitorInstanceQueryTeardown,
    TavrinMonitorInstanceTeardownStart,
    TavrinMonitorInstanceTeardownComplete,
    nullptr,
    nullptr,
    nullptr,
};

// TavrinMonitorUnload deletes the lock and drops the current list only while this is set, then
// clears it, so a second unload does not delete the lock again.
bool CurrentHashListLockReady = false;

// Gathers the message callback's arguments so they can pass through the single PVOID that
// SehTryExcept hands to dispatchMessage.
struct MessageRequest {
    PortContext* context;
    PVOID input;
    ULONG inputLength;
    PVOID output;
    ULONG outputLength;
    PULONG returned;
};

// Runs under SehTryExcept, so a fault while reading or writing the caller's buffers ends in the
// exception filter rather than here. Input shorter than the code itself, and any unknown code, are
// rejected with STATUS_INVALID_PARAMETER.
NTSTATUS dispatchMessage(PVOID argument) {
    auto* request = static_cast<MessageRequest*>(argument);
    if (!request->input || request->inputLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    // The code is read once through a volatile pointer into a local, so the switch and the chosen
    // handler act on one value even if the caller's buffer changes meanwhile.
    const ULONG code = *static_cast<volatile ULONG*>(request->input);
    switch (code) {
    case MsgStatus: return HandleMsgStatus(request->output, request->outputLength, request->returned);
    case MsgSetAsNotificationsClientPort:
        return HandleMsgSetAsNotificationsClientPort(request->context, request->input, request->inputLength);
    case MsgUpdateHashes: return HandleMsgUpdateHashes(request->input, request->inputLength);
    default:
        DUSKEL_TRACE(TRACE_ERROR, "TavrinMonitorMessageNotifyCallback got unknown port message: %d.\n", static_cast<int>(code));
        return STATUS_INVALID_PARAMETER;
    }
}

struct FillRequest {
    ImageHashTable* table;
    const HashRecord* records;
    ULONG count;
};

// FillHashList reports nothing, so this always returns success. A faulting read of the records is
// turned into a failing status by SehTryExcept in UpdateHashList.
NTSTATUS fillFromMessage(PVOID argument) {
    auto* request = static_cast<FillRequest*>(argument);
    FillHashList(request->table, request->records, request->count);
    return STATUS_SUCCESS;
}

} // namespace

const char* DriverBuildId() { return DUSKEL_BUILD_ID; }

// Handles four memory faults: guard page, access violation, stack overflow and in-page error. For
// those it logs the access type and address, taken from the first two exception parameters when
// present, and returns EXCEPTION_EXECUTE_HANDLER. Every other exception continues the search.
LONG UserModeMemoryExceptionFilter(ULONG code, PEXCEPTION_POINTERS pointers) {
    DUSKEL_TRACE(TRACE_ENTRY, "TavrinMonitor!UserModeMemoryExceptionFilter: Entered\n");
    PEXCEPTION_RECORD record = pointers ? pointers->ExceptionRecord : nullptr;
    PVOID instruction = record ? record->ExceptionAddress : nullptr;
    ULONG_PTR accessType = 0, address = 0;
    if (record && record->NumberParameters >= 2) {
        accessType = record->ExceptionInformation[0];
        address = record->ExceptionInformation[1];
    }
    switch (static_cast<NTSTATUS>(code)) {
    case STATUS_GUARD_PAGE_VIOLATION:
        DUSKEL_TRACE(TRACE_DETAIL, "Guard page violation accessing 0x%Ix (type: %d) from instruction 0x%p\n", address,
                     static_cast<int>(accessType), instruction);
        return EXCEPTION_EXECUTE_HANDLER;
    case STATUS_ACCESS_VIOLATION:
        DUSKEL_TRACE(TRACE_DETAIL, "Access violation accessing 0x%Ix (type: %d) from instruction 0x%p\n", address,
                     static_cast<int>(accessType), instruction);
        return EXCEPTION_EXECUTE_HANDLER;
    case STATUS_STACK_OVERFLOW:
        DUSKEL_TRACE(TRACE_DETAIL, "Stack overflow accessing 0x%Ix (type: %d) from instruction 0x%p\n", address,
                     static_cast<int>(accessType), instruction);
        return EXCEPTION_EXECUTE_HANDLER;
    case STATUS_IN_PAGE_ERROR:
        // For an in-page error the third parameter, when present, carries the underlying status;
        // otherwise 0 is logged.
        DUSKEL_TRACE(TRACE_DETAIL, "In-page error accessing 0x%Ix (type: %d) from instruction 0x%p with status 0x%08x",
                     address, static_cast<int>(accessType), instruction,
                     record && record->NumberParameters >= 3 ? static_cast<ULONG>(record->ExceptionInformation[2]) : 0u);
        return EXCEPTION_EXECUTE_HANDLER;
    default:
        return EXCEPTION_CONTINUE_SEARCH;
    }
}

// ---- Requests ----------------------------------------------------------------------------------------------

NTSTATUS HandleMsgStatus(PVOID OutputBuffer, ULONG OutputBufferLength, PULONG ReturnOutputBufferLength) {
    *ReturnOutputBufferLength = 0;
    // The returned length was zeroed first, so every failing path below reports zero bytes. A
    // buffer smaller than StatusReply is refused whole rather than filled in part.
    DUSKEL_TRACE(TRACE_DETAIL, "HandleMsgStatus: buf size %d", static_cast<int>(OutputBufferLength));
    if (!OutputBuffer) return STATUS_INVALID_PARAMETER;
    if (OutputBufferLength < sizeof(StatusReply)) return STATUS_BUFFER_OVERFLOW;
    auto* reply = static_cast<StatusReply*>(OutputBuffer);
    // Zeroing first leaves every byte after the id's terminator at zero.
    RtlZeroMemory(reply, sizeof *reply);
    reply->magic = kStatusReplyMagic;
    reply->reserved = 0;
    NTSTATUS status = RtlStringCbCopyA(reply->buildId, sizeof reply->buildId, DriverBuildId());
    if (!NT_SUCCESS(status)) return status;
    *ReturnOutputBufferLength = sizeof(StatusReply);
    return STATUS_SUCCESS;
}

// The first connection to claim becomes the notification client for as long as it stays connected;
// a claim from any other connection gets STATUS_ACCESS_DENIED. The connection's flag is what the
// disconnect callback checks before closing through NotificationClientPort.
NTSTATUS HandleMsgSetAsNotificationsClientPort(PortContext* context, PVOID InputBuffer, ULONG InputBufferLength) {
    UNREFERENCED_PARAMETER(InputBuffer);
    UNREFERENCED_PARAMETER(InputBufferLength);
    KIRQL oldIrql;
    KeRaiseIrql(APC_LEVEL, &oldIrql);
    // Several requests of one connection may claim at once, so the flag changes by interlocked
    // exchanges only, and a refused claim never takes it from a claim of the same connection that won.
    auto* flag = reinterpret_cast<CHAR volatile*>(&context->isNotificationClient);
    // The flag is raised before the port is published, so once NotificationClientPort names this
    // connection its flag already reads TRUE. The old value tells a repeated claim from a fresh
    // one.
    const BOOLEAN wasNotificationClient = static_cast<BOOLEAN>(InterlockedExchange8(flag, TRUE));
    KeMemoryBarrier();
    NTSTATUS status;
    if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&NotificationClientPort), context->clientPort,
                                          nullptr) == nullptr) {
        // Example: claims A and B of one connection both exchange the flag. B sees FALSE, A sees
        // TRUE, and A wins the compare-exchange. B, having lost, resets the flag to FALSE; this
        // second exchange undoes that if B ran after A's first one.
        InterlockedExchange8(flag, TRUE); // a refused claim running alongside may have put it back
        DUSKEL_TRACE(TRACE_ENTRY, "Client notification port set to 0x%p.\n", context->clientPort);
        status = STATUS_SUCCESS;
    } else {
        DUSKEL_TRACE(TRACE_ENTRY, "Client notification port is already set.\n");
        // Only a claim that itself raised the flag lowers it. It then re-raises it if the
        // published port turns out to be its own connection's, which happens when a parallel claim
        // of the same connection won.
        if (!wasNotificationClient) {
            InterlockedExchange8(flag, FALSE);
            if (ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&NotificationClientPort)) == context->clientPort)
                InterlockedExchange8(flag, TRUE);
        }
        status = STATUS_ACCESS_DENIED;
    }
    KeLowerIrql(oldIrql);
    return status;
}

NTSTATUS HandleMsgUpdateHashes(PVOID InputBuffer, ULONG InputBufferLength) {
    DUSKEL_TRACE(TRACE_ENTRY, "HandleMsgUpdateHashes entered.\n");
    // The count is traced only when the buffer reaches past the count field; otherwise 0 is shown.
    DUSKEL_TRACE(TRACE_INFO, "HandleMsgUpdateHashes received size: %lu with #hashes: %lu\n",
                 static_cast<unsigned long>(InputBufferLength),
                 InputBufferLength >= offsetof(UpdateHashesRequest, records)
                     ? static_cast<unsigned long>(*reinterpret_cast<const volatile ULONG*>(
                           static_cast<const UCHAR*>(InputBuffer) + offsetof(UpdateHashesRequest, count)))
                     : 0ul);
    return UpdateHashList(InputBuffer, InputBufferLength);
}

// Builds a whole new table from the request and swaps it in only after the fill succeeded. Lookups
// therefore see either the old list or the complete new one, and a failed update leaves the old
// one current.
NTSTATUS UpdateHashList(PVOID message, ULONG messageLength) {
    // The shortest request taken is as long as a saved list of one record (count and record).
    if (messageLength < sizeof(SavedHashList)) return STATUS_INFO_LENGTH_MISMATCH;
    const auto* bytes = static_cast<const UCHAR*>(message);
    // Read once through a volatile pointer. The same value then sizes both the length check and
    // the fill, so a later change to the caller's buffer cannot make the fill read past what was
    // checked.
    const ULONG count = *reinterpret_cast<const volatile ULONG*>(bytes + offsetof(UpdateHashesRequest, count));
    if (count == 0) return STATUS_SUCCESS; // an empty push leaves the list as it is
    // Computed in 64 bits so that a huge count cannot wrap the product to a small value that would
    // pass the length check.
    const ULONG64 needed = offsetof(UpdateHashesRequest, records) + static_cast<ULONG64>(sizeof(HashRecord)) * count;
    if (messageLength < needed) return STATUS_INFO_LENGTH_MISMATCH;
    ImageHashTable* table = AllocateHashList();
    if (!table) return STATUS_UNSUCCESSFUL;
    FillRequest fill{table, reinterpret_cast<const HashRecord*>(bytes + offsetof(UpdateHashesRequest, records)), count};
    NTSTATUS status = SehTryExcept(fillFromMessage, &fill, UserModeMemoryExceptionFilter);
    if (!NT_SUCCESS(status)) {
        FreeHashList(table); // the caller's buffer went away: the current list stays
        return status;
    }
    PublishHashList(table);
    return STATUS_SUCCESS;
}

// ---- Port callbacks ------------------------------------------------------------------------------------------

NTSTATUS TavrinMonitorConnectNotifyCallback(PFLT_PORT ClientPort, PVOID ServerPortCookie, PVOID ConnectionContext,
                                            ULONG SizeOfContext, PVOID* ConnectionCookie) {
    UNREFERENCED_PARAMETER(ServerPortCookie);
    UNREFERENCED_PARAMETER(ConnectionContext);
    UNREFERENCED_PARAMETER(SizeOfContext);
    // Each connection gets its own PortContext from paged pool. Its address becomes the connection
    // cookie that the message and disconnect callbacks receive. If allocation fails, the
    // connection is refused.
    auto* context = static_cast<PortContext*>(ExAllocatePoolWithTag(PagedPool, sizeof(PortContext), kTagPortContext));
    if (!context) {
        *ConnectionCookie = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    context->clientPort = ClientPort;
    context->isNotificationClient = FALSE;
    *ConnectionCookie = context;
    return STATUS_SUCCESS;
}

VOID TavrinMonitorDisconnectNotifyCallback(PVOID ConnectionCookie) {
    auto* context = static_cast<PortContext*>(ConnectionCookie);
    if (!context) return;
    // The close goes through the global only when this connection holds the claim, so that
    // FltCloseClientPort clears NotificationClientPort and a later connection can claim. Any other
    // connection closes only its own handle.
    if (context->isNotificationClient &&
        context->clientPort == ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&NotificationClientPort))) {
        FltCloseClientPort(FilterHandle, &NotificationClientPort);
        DUSKEL_TRACE(TRACE_ENTRY, "Client notification port 0x%p disconnected.\n", context->clientPort);
    } else {
        FltCloseClientPort(FilterHandle, &context->clientPort);
    }
    ExFreePoolWithTag(context, kTagPortContext);
}

NTSTATUS TavrinMonitorMessageNotifyCallback(PVOID ConnectionCookie, PVOID InputBuffer, ULONG InputBufferLength,
                                            PVOID OutputBuffer, ULONG OutputBufferLength, PULONG ReturnOutputBufferLength) {
    DUSKEL_TRACE(TRACE_ENTRY, "TavrinMonitorMessageNotifyCallback entered.\n");
    ULONG returned = 0;
    MessageRequest request{static_cast<PortContext*>(ConnectionCookie), InputBuffer, InputBufferLength, OutputBuffer,
                           OutputBufferLength, &returned};
    NTSTATUS status = SehTryExcept(dispatchMessage, &request, UserModeMemoryExceptionFilter);
    *ReturnOutputBufferLength = NT_SUCCESS(status) ? returned : 0;
    return status;
}

// ---- Registration and instances ----------------------------------------------------------------------------------

NTSTATUS TavrinMonitorInstanceSetup(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_SETUP_FLAGS Flags,
                                    DEVICE_TYPE VolumeDeviceType, FLT_FILESYSTEM_TYPE VolumeFilesystemType) {
    // Returns success for every volume offered, so the filter attaches to all of them.
    UNREFERENCED_PARAMETER(FltObjects);
    UNREFERENCED_PARAMETER(Flags);
    UNREFERENCED_PARAMETER(VolumeDeviceType);
    UNREFERENCED_PARAMETER(VolumeFilesystemType);
    return STATUS_SUCCESS;
}

NTSTATUS TavrinMonitorInstanceQueryTeardown(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_QUERY_TEARDOWN_FLAGS Flags) {
    UNREFERENCED_PARAMETER(FltObjects);
    // Detaching is never refused.
    UNREFERENCED_PARAMETER(Flags);
    return STATUS_SUCCESS;
}

VOID TavrinMonitorInstanceTeardownStart(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_TEARDOWN_FLAGS Flags) {
    UNREFERENCED_PARAMETER(FltObjects);
    UNREFERENCED_PARAMETER(Flags);
    DUSKEL_TRACE(TRACE_ENTRY, "TavrinMonitor!TavrinMonitorInstanceTeardownStart: Entered\n");
}

VOID TavrinMonitorInstanceTeardownComplete(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_TEARDOWN_FLAGS Flags) {
    UNREFERENCED_PARAMETER(FltObjects);
    UNREFERENCED_PARAMETER(Flags);
    DUSKEL_TRACE(TRACE_ENTRY, "TavrinMonitor!TavrinMonitorInstanceTeardownComplete: Entered\n");
}

NTSTATUS TavrinMonitorPrepareServerPort() {
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The descriptor is needed only while the port is created, and it is freed on both the success
    // and the failure path.
    NTSTATUS status = FltBuildDefaultSecurityDescriptor(&sd, FLT_PORT_ALL_ACCESS);
    if (!NT_SUCCESS(status)) {
        DUSKEL_TRACE(TRACE_ERROR, "TavrinMonitorPrepareServerPort: FltBuildDefaultSecurityDescriptor FAILED. status = 0x%x\n",
                     status);
        return status;
    }
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\TavrinMonitorPort");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, sd);
    status = FltCreateCommunicationPort(FilterHandle, &ServerPort, &attributes, nullptr, TavrinMonitorConnectNotifyCallback,
                                        TavrinMonitorDisconnectNotifyCallback, TavrinMonitorMessageNotifyCallback,
                                        kMonitorPortMaxConnections);
    if (!NT_SUCCESS(status)) {
        // Reset to null so that unload, which runs after this failure, does not close a port that
        // was never created.
        ServerPort = nullptr;
        DUSKEL_TRACE(TRACE_ERROR, "TavrinMonitorPrepareServerPort: FltCreateCommunicationPort FAILED. status = 0x%x\n", status);
    }
    FltFreeSecurityDescriptor(sd);
    return status;
}

// Only opens and closes the key. Success means the Config key exists and opens for reading, and
// DriverEntry refuses to load without it.
NTSTATUS ReadConfigKey(PUNICODE_STRING keyPath) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, keyPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (!NT_SUCCESS(status)) {
        DUSKEL_TRACE(TRACE_ERROR, "Unable to open registry key %wZ, status = %x", keyPath, status);
        return status;
    }
    ZwClose(key);
    return STATUS_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    DebugLevel = 2;
    // The lock is initialized before any step that can fail, because every failure path below
    // calls TavrinMonitorUnload, which deletes it and drops the list.
    ResetProcessQueryRoutine();
    ExInitializeResourceLite(&CurrentHashListLock);
    CurrentHashListLockReady = true;

    NTSTATUS status = FltRegisterFilter(DriverObject, &FilterRegistration, &FilterHandle);
    if (!NT_SUCCESS(status)) {
        FilterHandle = nullptr;
        DUSKEL_TRACE(TRACE_ERROR, "TavrinMonitor!DriverEntry: FltRegisterFilter FAILED. status = 0x%x\n", status);
        TavrinMonitorUnload(0);
        return status;
    }
    status = TavrinMonitorPrepareServerPort();
    if (!NT_SUCCESS(status)) {
        DUSKEL_TRACE(TRACE_ERROR, "TavrinMonitor!DriverEntry: TavrinMonitorPrepareServerPort FAILED. status = 0x%x\n", status);
        TavrinMonitorUnload(0);
        return status;
    }
    status = FltStartFiltering(FilterHandle);
    if (!NT_SUCCESS(status)) {
        DUSKEL_TRACE(TRACE_ERROR, "TavrinMonitor!DriverEntry: FltStartFiltering FAILED. status = 0x%x\n", status);
        TavrinMonitorUnload(0);
        return status;
    }
    status = PsSetCreateProcessNotifyRoutine(ProcessNotifyRoutine, FALSE);
    if (!NT_SUCCESS(status)) {
        DUSKEL_TRACE(TRACE_ERROR, "TavrinMonitor!DriverEntry: PsSetCreateProcessNotifyRoutine FAILED. status = 0x%x\n", status);
        TavrinMonitorUnload(0);
        return status;
    }
    // The extra 512 bytes leave room for "\Config". The clamp to 0xFFFE keeps the capacity within
    // the USHORT maximum length of a UNICODE_STRING.
    const ULONG capacity = static_cast<ULONG>(RegistryPath->Length) + 512;
    auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, capacity, kTagRegConfigPath));
    if (!buffer) {
        DUSKEL_TRACE(TRACE_ERROR, "Unable to allocate RegConfigPath buffer, insufficient resources");
        TavrinMonitorUnload(0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlInitEmptyUnicodeString(&RegConfigPath, buffer, static_cast<USHORT>(capacity > 0xFFFE ? 0xFFFE : capacity));
    status = RtlUnicodeStringCopy(&RegConfigPath, RegistryPath);
    if (NT_SUCCESS(status)) status = RtlUnicodeStringCatString(&RegConfigPath, u"\\Config");
    if (!NT_SUCCESS(status)) {
        DUSKEL_TRACE(TRACE_ERROR, "Failed to create RegConfigPath string");
        TavrinMonitorUnload(0);
        return status;
    }
    status = ReadConfigKey(&RegConfigPath);
    if (!NT_SUCCESS(status)) {
        DUSKEL_TRACE(TRACE_ERROR, "Unable to read config key, status = 0x%x ", status);
        TavrinMonitorUnload(0);
        return status;
    }
    ImageHashTable* table = AllocateHashList();
    if (!table) {
        DUSKEL_TRACE(TRACE_ERROR, "Failed to initialize hash list, status = %x", status);
        TavrinMonitorUnload(0);
        return STATUS_UNSUCCESSFUL;
    }
    // An empty table is published so that lookups have a list before the first MsgUpdateHashes
    // arrives.
    PublishHashList(table);
    return STATUS_SUCCESS;
}

NTSTATUS TavrinMonitorUnload(FLT_FILTER_UNLOAD_FLAGS Flags) {
    UNREFERENCED_PARAMETER(Flags);
    DUSKEL_TRACE(TRACE_ENTRY, "TavrinMonitor!TavrinMonitorUnload: Entered\n");
    // STATUS_INVALID_PARAMETER is the result when the routine was never registered, as after an
    // early DriverEntry failure, so it goes untraced.
    NTSTATUS status = PsSetCreateProcessNotifyRoutine(ProcessNotifyRoutine, TRUE);
    if (!NT_SUCCESS(status) && status != STATUS_INVALID_PARAMETER)
        DUSKEL_TRACE(TRACE_INFO, "TavrinMonitor Error unregistering ProcessNotifyRoutine, status=%08x\n", status);
    // The server port is closed before unregistering, so no new connection arrives while the
    // filter goes away.
    if (ServerPort) {
        FltCloseCommunicationPort(ServerPort);
        ServerPort = nullptr;
    }
    // Unregistering breaks the remaining connections and waits for their callbacks, so no
    // request can touch the list once it returns.
    if (FilterHandle) {
        FltUnregisterFilter(FilterHandle);
        FilterHandle = nullptr;
    }
    if (CurrentHashListLockReady) {
        PublishHashList(nullptr);
        ExDeleteResourceLite(&CurrentHashListLock);
        CurrentHashListLockReady = false;
    }
    // The string is reset after freeing its buffer, so a repeated unload finds no buffer to free.
    if (RegConfigPath.Buffer) {
        ExFreePoolWithTag(RegConfigPath.Buffer, kTagRegConfigPath);
        RtlInitEmptyUnicodeString(&RegConfigPath, nullptr, 0);
    }
    return STATUS_SUCCESS;
}
