// The process create/exit notify routine: hashes every new image, terminates the blocked ones and
// tells the notification client of every creation, block and exit.
#include "Driver.h"

LONGLONG NotificationTimeout100ns = kMonitorNotificationTimeout100ns;

namespace {

using QueryInformationProcessRoutine = NTSTATUS (*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

// Looked up on first use; written with the same value by whichever call resolves it first.
PVOID volatile QueryInformationProcessAddress = nullptr;

constexpr USHORT kImageNameBufferBytes = 520;

void sendNotification(PVOID message, ULONG size, ULONG type) {
    DUSKEL_TRACE(TRACE_INFO, "Sending process notification of type 0x%08x\n", type);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -NotificationTimeout100ns;
    NTSTATUS status = FltSendMessage(FilterHandle, &NotificationClientPort, message, size, nullptr, nullptr, &timeout);
    if (status == STATUS_TIMEOUT)
        DUSKEL_TRACE(TRACE_INFO, "Timed out sending process message to notification client port.\n");
    else if (status == STATUS_PORT_DISCONNECTED)
        DUSKEL_TRACE(TRACE_INFO, "No agent listening for process notification.\n");
    else if (!NT_SUCCESS(status))
        DUSKEL_TRACE(TRACE_INFO, "Process notification failed with status 0x%08x.\n", status);
}

void notifyCreation(HANDLE parentId, HANDLE processId, HANDLE process, PUNICODE_STRING image) {
    ImageDigest digest;
    if (!NT_SUCCESS(HashFile(image, &digest))) return;
    DUSKEL_TRACE(TRACE_INFO, "Hashed: %08X%08X%08X%08X%08X, pid: %d, Image: %wZ\n", __builtin_bswap32(digest.words[0]),
                 __builtin_bswap32(digest.words[1]), __builtin_bswap32(digest.words[2]),
                 __builtin_bswap32(digest.words[3]), __builtin_bswap32(digest.words[4]),
                 static_cast<int>(reinterpret_cast<ULONG_PTR>(processId)), image);

    BOOLEAN blocked = FALSE;
    ULONG type;
    if (FindInCurrentHashList(&digest, &type) && type == 0) {
        DUSKEL_TRACE(TRACE_DETAIL, "Blocked process, pid: %d, %wZ\n", static_cast<int>(reinterpret_cast<ULONG_PTR>(processId)),
                     image);
        NTSTATUS status = ZwTerminateProcess(process, STATUS_ACCESS_DENIED);
        // Reported as blocked only when it is really ending.
        if (NT_SUCCESS(status) || status == STATUS_PROCESS_IS_TERMINATING)
            blocked = TRUE;
        else
            DUSKEL_TRACE(TRACE_ERROR, "Failed to terminate blocked process, pid: %d, status = 0x%08x\n",
                         static_cast<int>(reinterpret_cast<ULONG_PTR>(processId)), status);
    }

    // The wire carries paths of at most 518 bytes; a longer one is blocked all the same, but
    // cannot be reported.
    if (image->Length > kMaxNotificationImagePathBytes) {
        DUSKEL_TRACE(TRACE_ERROR, "Image path of pid %d is too long to report (%u bytes): %wZ\n",
                     static_cast<int>(reinterpret_cast<ULONG_PTR>(processId)), image->Length, image);
        return;
    }
    const ULONG size = processNotificationSize(image->Length);
    auto* message = static_cast<ProcessNotification*>(ExAllocatePoolWithTag(PagedPool, size, kTagMessage));
    if (!message) return;
    RtlZeroMemory(message, size);
    message->type = blocked ? NotifyProcessBlocked : NotifyProcessCreated;
    message->processId = static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(processId));
    message->parentProcessId = static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(parentId));
    RtlCopyMemory(message->imageDigest, digest.words, sizeof message->imageDigest);
    message->imagePathLength = image->Length;
    if (NT_SUCCESS(RtlStringCbCopyUnicodeString(reinterpret_cast<PWSTR>(message->imagePath), image->Length + sizeof(WCHAR), image)))
        sendNotification(message, size, message->type);
    ExFreePoolWithTag(message, kTagMessage);
}

void notifyExit(HANDLE parentId, HANDLE processId) {
    auto* message = static_cast<ProcessExitNotification*>(
        ExAllocatePoolWithTag(PagedPool, sizeof(ProcessExitNotification), kTagMessage));
    if (!message) return;
    RtlZeroMemory(message, sizeof *message);
    message->type = NotifyProcessExited;
    message->processId = static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(processId));
    message->parentProcessId = static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(parentId));
    sendNotification(message, sizeof *message, NotifyProcessExited);
    ExFreePoolWithTag(message, kTagMessage);
}

} // namespace

void ResetProcessQueryRoutine() { InterlockedExchangePointer(&QueryInformationProcessAddress, nullptr); }

NTSTATUS QueryProcessInformation(HANDLE process, PROCESSINFOCLASS informationClass, PVOID buffer, ULONG length,
                                 PULONG returnedLength) {
    PVOID address = ReadPointerAcquire(&QueryInformationProcessAddress);
    if (!address) {
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"ZwQueryInformationProcess");
        address = MmGetSystemRoutineAddress(&name);
        if (!address) {
            DUSKEL_TRACE(TRACE_ERROR, "Routine %wZ is not exported from the NT kernel", &name);
            return STATUS_PROCEDURE_NOT_FOUND;
        }
        InterlockedExchangePointer(&QueryInformationProcessAddress, address);
    }
    return reinterpret_cast<QueryInformationProcessRoutine>(address)(process, informationClass, buffer, length,
                                                                     returnedLength);
}

NTSTATUS GetProcessImageName(PUNICODE_STRING image, HANDLE process) {
    ULONG needed = 0;
    NTSTATUS status = QueryProcessInformation(process, ProcessImageFileName, nullptr, 0, &needed);
    if (status != STATUS_INFO_LENGTH_MISMATCH) return status;
    if (needed < sizeof(UNICODE_STRING)) return STATUS_UNSUCCESSFUL;
    const ULONG textBytes = needed - static_cast<ULONG>(sizeof(UNICODE_STRING));
    if (image->MaximumLength < textBytes) {
        image->Length = static_cast<USHORT>(textBytes);
        return STATUS_BUFFER_OVERFLOW;
    }
    auto* buffer = static_cast<PUNICODE_STRING>(ExAllocatePoolWithTag(PagedPool, needed, kTagProcessImage));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    status = QueryProcessInformation(process, ProcessImageFileName, buffer, needed, &needed);
    if (NT_SUCCESS(status)) RtlCopyUnicodeString(image, buffer);
    ExFreePoolWithTag(buffer, kTagProcessImage);
    return status;
}

void ProcessNotifyRoutine(HANDLE ParentId, HANDLE ProcessId, BOOLEAN Create) {
    if (Create != 1) {
        notifyExit(ParentId, ProcessId);
        return;
    }
    HANDLE process = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    CLIENT_ID client{ProcessId, nullptr};
    if (!NT_SUCCESS(ZwOpenProcess(&process, GENERIC_ALL, &attributes, &client))) return;

    WCHAR stackBuffer[kImageNameBufferBytes / sizeof(WCHAR)];
    UNICODE_STRING image;
    RtlInitEmptyUnicodeString(&image, stackBuffer, kImageNameBufferBytes);
    PWCH longBuffer = nullptr;
    NTSTATUS status = GetProcessImageName(&image, process);
    if (status == STATUS_BUFFER_OVERFLOW) {
        // A path longer than the stack buffer: read it into a buffer of the size reported, so a
        // long path is hashed, looked up and blocked like any other.
        const USHORT bytes = image.Length;
        longBuffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes, kTagLongImageName));
        if (longBuffer) {
            RtlInitEmptyUnicodeString(&image, longBuffer, bytes);
            status = GetProcessImageName(&image, process);
        }
    }
    if (NT_SUCCESS(status)) notifyCreation(ParentId, ProcessId, process, &image);
    if (longBuffer) ExFreePoolWithTag(longBuffer, kTagLongImageName);
    ZwClose(process);
}
