// The image digest: SHA-1 of at most the first 100 MiB of a file, over a read-only view; the
// digests of files whose content the kernel vouches unchanged are kept.
#include "Driver.h"

namespace {

struct DigestJob {
    const UCHAR* view;
    ULONG length;
    ImageDigest* digest;
};

NTSTATUS digestView(PVOID context) {
    auto* job = static_cast<DigestJob*>(context);
    Sha1Digest(job->view, job->length, job->digest);
    return STATUS_SUCCESS;
}

// Pages of the view that cannot be read end the hashing with the exception's code.
LONG viewExceptionFilter(ULONG code, PEXCEPTION_POINTERS) {
    return (code == static_cast<ULONG>(STATUS_IN_PAGE_ERROR) || code == static_cast<ULONG>(STATUS_ACCESS_VIOLATION))
               ? EXCEPTION_EXECUTE_HANDLER
               : EXCEPTION_CONTINUE_SEARCH;
}

// Digests of files already hashed, by file: a repeated image is not read again while the kernel
// vouches that its content is what was hashed (see QueryFileContentStamp). One entry
// per slot, taken by whichever thread finds it free; a busy slot is passed over.
constexpr ULONG kDigestCacheSlots = 1024;

struct DigestCacheSlot {
    LONG volatile busy;
    BOOLEAN valid;
    FILE_CONTENT_STAMP stamp;
    ImageDigest digest;
};

DigestCacheSlot DigestCache[kDigestCacheSlots];

DigestCacheSlot& slotOf(const FILE_CONTENT_STAMP& stamp) {
    const ULONGLONG key = (stamp.Volume * 0x9E3779B97F4A7C15ull) ^ (stamp.IndexNumber * 0xC2B2AE3D27D4EB4Full);
    return DigestCache[(key >> 32) % kDigestCacheSlots];
}

bool sameStamp(const FILE_CONTENT_STAMP& a, const FILE_CONTENT_STAMP& b) {
    return a.Volume == b.Volume && a.IndexNumber == b.IndexNumber && a.EndOfFile == b.EndOfFile &&
           a.LastWriteTime == b.LastWriteTime && a.ChangeTime == b.ChangeTime && a.Modifications == b.Modifications;
}

bool findCachedDigest(const FILE_CONTENT_STAMP& stamp, ImageDigest* digest) {
    DigestCacheSlot& slot = slotOf(stamp);
    if (InterlockedCompareExchange(&slot.busy, 1, 0) != 0) return false;
    const bool found = slot.valid && sameStamp(slot.stamp, stamp);
    if (found) *digest = slot.digest;
    InterlockedExchange(&slot.busy, 0);
    return found;
}

void cacheDigest(const FILE_CONTENT_STAMP& stamp, const ImageDigest& digest) {
    DigestCacheSlot& slot = slotOf(stamp);
    if (InterlockedCompareExchange(&slot.busy, 1, 0) != 0) return;
    slot.stamp = stamp;
    slot.digest = digest;
    slot.valid = TRUE;
    InterlockedExchange(&slot.busy, 0);
}

} // namespace

NTSTATUS GetFileId(HANDLE file, LARGE_INTEGER* fileId) {
    IO_STATUS_BLOCK io;
    FILE_INTERNAL_INFORMATION info;
    NTSTATUS status = ZwQueryInformationFile(file, &io, &info, sizeof info, FileInternalInformation);
    if (NT_SUCCESS(status)) *fileId = info.IndexNumber;
    return status;
}

NTSTATUS HashFileHandle(HANDLE file, ImageDigest* digest) {
    PAGED_CODE();
    // The stamp is taken before the file is read: a write during the hashing changes the next one.
    FILE_CONTENT_STAMP stamp;
    const bool stamped = NT_SUCCESS(QueryFileContentStamp(file, &stamp));
    if (stamped && findCachedDigest(stamp, digest)) return STATUS_SUCCESS;
    HANDLE section = nullptr;
    PVOID view = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    NTSTATUS status = ZwCreateSection(&section, SECTION_MAP_READ, &attributes, nullptr, PAGE_READONLY, SEC_COMMIT, file);
    if (NT_SUCCESS(status)) {
        LARGE_INTEGER fileId;
        status = GetFileId(file, &fileId);
    }
    FILE_STANDARD_INFORMATION standard;
    if (NT_SUCCESS(status)) {
        IO_STATUS_BLOCK io;
        status = ZwQueryInformationFile(file, &io, &standard, sizeof standard, FileStandardInformation);
    }
    ULONG length = 0;
    if (NT_SUCCESS(status)) {
        length = standard.EndOfFile.QuadPart <= kHashCap ? static_cast<ULONG>(standard.EndOfFile.QuadPart) : kHashCap;
        SIZE_T viewSize = length;
        LARGE_INTEGER offset;
        offset.QuadPart = 0;
        status = ZwMapViewOfSection(section, ZwCurrentProcess(), &view, 0, 0, &offset, &viewSize, ViewUnmap, 0,
                                    PAGE_READONLY);
        if (!NT_SUCCESS(status)) view = nullptr;
    }
    if (NT_SUCCESS(status)) {
        DigestJob job{static_cast<const UCHAR*>(view), length, digest};
        status = SehTryExcept(digestView, &job, viewExceptionFilter);
    }
    if (view) ZwUnmapViewOfSection(ZwCurrentProcess(), view);
    if (section) ZwClose(section);
    if (NT_SUCCESS(status) && stamped) cacheDigest(stamp, *digest);
    return status;
}

NTSTATUS HashFile(PCUNICODE_STRING path, ImageDigest* digest) {
    PAGED_CODE();
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(path), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    HANDLE file = nullptr;
    IO_STATUS_BLOCK io;
    NTSTATUS status = ZwOpenFile(&file, GENERIC_READ, &attributes, &io, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 FILE_SYNCHRONOUS_IO_NONALERT);
    if (NT_SUCCESS(status)) status = HashFileHandle(file, digest);
    if (file) ZwClose(file);
    return status;
}
