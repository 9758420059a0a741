// Files, data sections and views: NT paths become Linux paths through the drive table; a file's
// handles and sections share its open description, a view is an mmap of it into this process, or,
// when read-only and not over 32 MiB, a copy of its bytes in a buffer kept for the next view.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "FileLeases.h"
#include "KernelObjects.h"
#include "host/kernel.h"
#include "win/errors.h"
#include "host/machine.h"
#include "host/text.h"

namespace platform::kernel {

namespace {

constexpr ACCESS_MASK kReadBits = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA | FILE_EXECUTE | GENERIC_EXECUTE;
constexpr ACCESS_MASK kWriteBits = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;

class KernelFile : public KernelObjectBase {
public:
    KernelFile(std::shared_ptr<OpenFile> file, bool readable, bool writable)
        : file(std::move(file)), readable(readable), writable(writable) {}
    KernelObjectType type() const override { return KernelObjectType::File; }
    const std::shared_ptr<OpenFile> file;
    const bool readable;
    const bool writable;
};

// A data section of a file: its open description (no duplicate of the descriptor) and its size.
class KernelSection : public KernelObjectBase {
public:
    KernelSection(std::shared_ptr<OpenFile> file, uint64_t size, bool writable)
        : file(std::move(file)), size(size), writable(writable) {}
    KernelObjectType type() const override { return KernelObjectType::Section; }
    const std::shared_ptr<OpenFile> file;
    const uint64_t size;
    const bool writable;
};

// The status of an open file: the one read under the lease that vouches for its content, while the
// lease holds (no writer can change the file meanwhile; the image of a creation was vouched for when
// its exec was read); else read now.
bool statusOf(OpenFile& file, struct stat* st) {
    if (file.statKnown && file.vouch == OpenFile::Vouch::Held && fileLeases().stillHeld(file.st, file.generation)) {
        *st = file.st;
        return true;
    }
    return fstat(file.fd, st) == 0;
}

// Unmapping a file view interrupts every processor that ran a thread of this process, to flush
// its address translations; with a view per exec that cost dominates. A fresh mapping costs more
// still where the hypervisor shadows the page tables: the first read through each new page-table
// entry traps (about 6 us a page here, 26 ms for a 16 MiB view on top of 11 ms of hashing, whether
// or not the mapping was populated), while a buffer that stays mapped is read at full speed. A
// read-only view of up to kLargeCopyCapacity bytes is therefore read into a buffer kept for the
// next view: small views into buffers of kCopiedViewCapacity bytes, larger ones into one of
// kLargeCopyCapacity bytes (only its pages ever written are backed). A file that turns out shorter
// than the view, or whose bytes cannot be read, is mapped after all, so that reading its missing or
// failing pages faults as it should. Longer views are mapped, populated at once.
constexpr size_t kCopiedViewCapacity = 512 * 1024;
constexpr size_t kSpareCopyBuffers = 16;
constexpr size_t kLargeCopyCapacity = 32u << 20;
constexpr size_t kSpareLargeCopyBuffers = 1;

struct View {
    size_t length;
    size_t bufferCapacity; // a kept buffer of this many bytes, not a mapping of the file; 0 for a mapping
};

struct CopyBuffers {
    const size_t capacity;
    const size_t keep;
    std::vector<void*> spare;
};

struct Views {
    std::mutex lock;
    std::map<uintptr_t, View> mapped;
    CopyBuffers small{kCopiedViewCapacity, kSpareCopyBuffers, {}};
    CopyBuffers large{kLargeCopyCapacity, kSpareLargeCopyBuffers, {}};
    std::function<void(PVOID, SIZE_T)> mappedHook;

    CopyBuffers& buffersOf(size_t capacity) { return capacity == kCopiedViewCapacity ? small : large; }
    // Keeps a copy buffer for the next view; false when enough are kept (the caller unmaps it).
    // The caller holds the lock.
    bool keepSpare(void* buffer, size_t capacity) {
        CopyBuffers& buffers = buffersOf(capacity);
        if (buffers.spare.size() >= buffers.keep) return false;
        buffers.spare.push_back(buffer);
        return true;
    }
};

Views& views() {
    static Views* v = new Views();
    return *v;
}

size_t pageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// The bytes of a read-only view in a kept buffer of `capacity` bytes; null when the file holds
// fewer bytes than the view or they cannot be read (the caller maps it instead), or no buffer can
// be had.
void* copyView(const KernelSection& section, uint64_t offset, uint64_t length, size_t capacity) {
    void* buffer = nullptr;
    {
        Views& v = views();
        std::lock_guard<std::mutex> guard(v.lock);
        CopyBuffers& buffers = v.buffersOf(capacity);
        if (!buffers.spare.empty()) {
            buffer = buffers.spare.back();
            buffers.spare.pop_back();
        }
    }
    if (!buffer) {
        buffer = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (buffer == MAP_FAILED) return nullptr;
    }
    auto* bytes = static_cast<char*>(buffer);
    uint64_t done = 0;
    while (done < length) {
        const ssize_t n = pread(section.file->fd, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    if (done < length) {
        bool kept;
        {
            Views& v = views();
            std::lock_guard<std::mutex> guard(v.lock);
            kept = v.keepSpare(buffer, capacity);
        }
        if (!kept) munmap(buffer, capacity);
        return nullptr;
    }
    // The rest of the last page reads as zeros, as in a mapped view.
    const size_t rounded = (length + pageSize() - 1) / pageSize() * pageSize();
    memset(bytes + length, 0, rounded - length);
    return buffer;
}

bool isCurrentProcess(HANDLE process) {
    if (process == NtCurrentProcess()) return true;
    return false;
}

} // namespace

std::u16string textOf(PCUNICODE_STRING s) {
    if (!s || !s->Buffer) return {};
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

NTSTATUS linuxPathOf(POBJECT_ATTRIBUTES attributes, std::string* path) {
    if (!attributes || !attributes->ObjectName || attributes->RootDirectory) return STATUS_OBJECT_NAME_INVALID;
    std::u16string name = textOf(attributes->ObjectName);
    if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    DWORD error = 0;
    auto converted = toLinuxPath(utf16ToWide(name), &error);
    if (!converted) return error == ERROR_INVALID_NAME ? STATUS_OBJECT_NAME_INVALID : STATUS_OBJECT_PATH_NOT_FOUND;
    *path = *converted;
    return STATUS_SUCCESS;
}

NTSTATUS statusFromErrno(int err, const std::string& path) {
    switch (err) {
    case ENOENT: {
        auto slash = path.find_last_of('/');
        struct stat st;
        if (slash != std::string::npos && slash > 0 && stat(path.substr(0, slash).c_str(), &st) != 0)
            return STATUS_OBJECT_PATH_NOT_FOUND;
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    case ENOTDIR:
    case ELOOP: return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return STATUS_ACCESS_DENIED;
    case EISDIR: return STATUS_FILE_IS_A_DIRECTORY;
    case EMFILE:
    case ENFILE: return STATUS_TOO_MANY_OPENED_FILES;
    case ENAMETOOLONG: return STATUS_OBJECT_NAME_INVALID;
    case ENOMEM: return STATUS_INSUFFICIENT_RESOURCES;
    case ETXTBSY: return STATUS_SHARING_VIOLATION;
    default: return STATUS_UNSUCCESSFUL;
    }
}

void setViewMappedHook(std::function<void(PVOID base, SIZE_T size)> hook) {
    Views& v = views();
    std::lock_guard<std::mutex> guard(v.lock);
    v.mappedHook = std::move(hook);
}

size_t mappedViews() {
    Views& v = views();
    std::lock_guard<std::mutex> guard(v.lock);
    return v.mapped.size();
}

} // namespace platform::kernel

using namespace platform::kernel;

NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                    PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions) {
    PAGED_CODE();
    if (!FileHandle || !IoStatusBlock) return STATUS_ACCESS_VIOLATION;
    *FileHandle = nullptr;
    const bool readable = DesiredAccess & kReadBits;
    const bool writable = DesiredAccess & kWriteBits;
    int flags = O_CLOEXEC | (writable ? (readable ? O_RDWR : O_WRONLY) : O_RDONLY);
    if (OpenOptions & FILE_DIRECTORY_FILE) flags = O_CLOEXEC | O_RDONLY | O_DIRECTORY;

    // The file being executed by the creation this thread is notifying is the very description the
    // exec's file was opened with (read-only, its status already read), so that what is read is what
    // runs, whether or not its name leads back to it through the drive table (a file on no drive is
    // named by its Linux path). Nothing here reads at the descriptor's own offset, so sharing it is
    // harmless.
    std::shared_ptr<OpenFile> file;
    std::string path;
    ExecImage exec = currentExecImage();
    const bool isImage = (exec.file || exec.fd >= 0) && !(OpenOptions & FILE_DIRECTORY_FILE) && !writable &&
                         exec.imagePath && ObjectAttributes && ObjectAttributes->ObjectName &&
                         !ObjectAttributes->RootDirectory && *exec.imagePath == textOf(ObjectAttributes->ObjectName);
    if (isImage && exec.file) {
        file = exec.file;
    } else {
        int fd;
        if (isImage) {
            fd = fcntl(exec.fd, F_DUPFD_CLOEXEC, 0);
        } else {
            NTSTATUS status = linuxPathOf(ObjectAttributes, &path);
            if (!NT_SUCCESS(status)) return IoStatusBlock->Status = status;
            fd = open(path.c_str(), flags);
        }
        if (fd < 0) {
            if (errno == EISDIR && writable) return IoStatusBlock->Status = STATUS_FILE_IS_A_DIRECTORY;
            return IoStatusBlock->Status = statusFromErrno(errno, path);
        }
        file = std::make_shared<OpenFile>(fd);
    }
    struct stat st;
    if ((OpenOptions & FILE_NON_DIRECTORY_FILE) && statusOf(*file, &st) && S_ISDIR(st.st_mode))
        return IoStatusBlock->Status = STATUS_FILE_IS_A_DIRECTORY;
    (void)ShareAccess; // Linux keeps no share modes; every open shares everything.
    *FileHandle = insertKernelHandle(std::make_shared<KernelFile>(std::move(file), readable || !writable, writable),
                                     DesiredAccess);
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = FILE_OPENED;
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
    PAGED_CODE();
    NTSTATUS status;
    auto file = referenceKernelHandleAs<KernelFile>(FileHandle, KernelObjectType::File, 0, &status);
    if (!file) return status;
    struct stat st;
    if (!statusOf(*file->file, &st)) return IoStatusBlock->Status = STATUS_UNSUCCESSFUL;
    switch (FileInformationClass) {
    case FileStandardInformation: {
        if (Length < sizeof(FILE_STANDARD_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
        auto* info = static_cast<FILE_STANDARD_INFORMATION*>(FileInformation);
        info->AllocationSize.QuadPart = static_cast<LONGLONG>(st.st_blocks) * 512;
        info->EndOfFile.QuadPart = S_ISDIR(st.st_mode) ? 0 : st.st_size;
        info->NumberOfLinks = static_cast<ULONG>(st.st_nlink);
        info->DeletePending = st.st_nlink == 0;
        info->Directory = S_ISDIR(st.st_mode);
        IoStatusBlock->Information = sizeof(FILE_STANDARD_INFORMATION);
        break;
    }
    case FileInternalInformation: {
        if (Length < sizeof(FILE_INTERNAL_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
        static_cast<FILE_INTERNAL_INFORMATION*>(FileInformation)->IndexNumber.QuadPart = static_cast<LONGLONG>(st.st_ino);
        IoStatusBlock->Information = sizeof(FILE_INTERNAL_INFORMATION);
        break;
    }
    default:
        return IoStatusBlock->Status = STATUS_INVALID_INFO_CLASS;
    }
    return IoStatusBlock->Status = STATUS_SUCCESS;
}

namespace {

// Times of a file as NT times (100 ns units since 1601).
LONGLONG ntTime(const timespec& t) {
    constexpr LONGLONG kEpochDifference = 116444736000000000LL;
    return kEpochDifference + static_cast<LONGLONG>(t.tv_sec) * 10000000LL + t.tv_nsec / 100;
}

} // namespace

// Vouched for only while the kernel host holds a read lease on the file (on a filesystem it follows):
// then no writer can open it, truncate it or change it through a mapping without the host hearing
// of it first, and the stamp names the lease. A writer that has the file open already refuses the
// lease. The image of a creation was vouched for when its exec was read; any other file is vouched
// for here, and its lease kept while it is used.
NTSTATUS QueryFileContentStamp(HANDLE FileHandle, PFILE_CONTENT_STAMP Stamp) {
    PAGED_CODE();
    if (!Stamp) return STATUS_ACCESS_VIOLATION;
    NTSTATUS status;
    auto object = referenceKernelHandleAs<KernelFile>(FileHandle, KernelObjectType::File, 0, &status);
    if (!object) return status;
    OpenFile& file = *object->file;
    struct stat st;
    if (!statusOf(file, &st) || !S_ISREG(st.st_mode) || !fileLeases().follows(st.st_dev)) return STATUS_NOT_SUPPORTED;
    if (object->writable) return STATUS_SHARING_VIOLATION;
    // A lease broken since (a long-held handle) vouches no more: ask again.
    if (file.vouch == OpenFile::Vouch::Held && !fileLeases().stillHeld(file.st, file.generation))
        file.vouch = OpenFile::Vouch::Unknown;
    if (file.vouch == OpenFile::Vouch::Unknown) {
        std::shared_ptr<LeasedFile> lease;
        fileLeases().vouch(object->file, nullptr, false, &lease);
    }
    if (file.vouch == OpenFile::Vouch::Busy) return STATUS_SHARING_VIOLATION;
    if (file.vouch != OpenFile::Vouch::Held) return STATUS_NOT_SUPPORTED;
    Stamp->Volume = static_cast<ULONGLONG>(file.st.st_dev);
    Stamp->IndexNumber = static_cast<ULONGLONG>(file.st.st_ino);
    Stamp->EndOfFile = static_cast<LONGLONG>(file.st.st_size);
    Stamp->LastWriteTime = ntTime(file.st.st_mtim);
    Stamp->ChangeTime = ntTime(file.st.st_ctim);
    Stamp->Modifications = file.generation;
    return STATUS_SUCCESS;
}

NTSTATUS ZwCreateSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                         PLARGE_INTEGER MaximumSize, ULONG SectionPageProtection, ULONG AllocationAttributes,
                         HANDLE FileHandle) {
    PAGED_CODE();
    if (!SectionHandle) return STATUS_ACCESS_VIOLATION;
    *SectionHandle = nullptr;
    if (ObjectAttributes && ObjectAttributes->ObjectName) return STATUS_NOT_SUPPORTED; // unnamed sections only
    if (!FileHandle) return STATUS_NOT_SUPPORTED;                                      // page-file sections
    if (AllocationAttributes & SEC_IMAGE) return STATUS_NOT_SUPPORTED;
    bool writable;
    switch (SectionPageProtection) {
    case PAGE_READONLY:
    case PAGE_EXECUTE:
    case PAGE_EXECUTE_READ:
    case PAGE_WRITECOPY: writable = false; break;
    case PAGE_READWRITE: writable = true; break;
    default: return STATUS_INVALID_PAGE_PROTECTION;
    }
    NTSTATUS status;
    auto file = referenceKernelHandleAs<KernelFile>(FileHandle, KernelObjectType::File, 0, &status);
    if (!file) return status;
    if (!file->readable || (writable && !file->writable)) return STATUS_ACCESS_DENIED;
    struct stat st;
    if (!statusOf(*file->file, &st)) return STATUS_UNSUCCESSFUL;
    if (!S_ISREG(st.st_mode)) return STATUS_INVALID_FILE_FOR_SECTION;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (MaximumSize && MaximumSize->QuadPart) {
        if (static_cast<uint64_t>(MaximumSize->QuadPart) > size && !writable) return static_cast<NTSTATUS>(0xC0000040L); // STATUS_SECTION_TOO_BIG
        size = static_cast<uint64_t>(MaximumSize->QuadPart);
    }
    if (size == 0) return STATUS_MAPPED_FILE_SIZE_ZERO;
    *SectionHandle = insertKernelHandle(std::make_shared<KernelSection>(file->file, size, writable), DesiredAccess);
    return STATUS_SUCCESS;
}

NTSTATUS ZwMapViewOfSection(HANDLE SectionHandle, HANDLE ProcessHandle, PVOID* BaseAddress, ULONG_PTR ZeroBits,
                            SIZE_T CommitSize, PLARGE_INTEGER SectionOffset, PSIZE_T ViewSize,
                            SECTION_INHERIT InheritDisposition, ULONG AllocationType, ULONG Win32Protect) {
    PAGED_CODE();
    (void)ZeroBits;
    (void)CommitSize;
    (void)InheritDisposition;
    (void)AllocationType;
    if (!BaseAddress || !ViewSize) return STATUS_ACCESS_VIOLATION;
    if (!isCurrentProcess(ProcessHandle)) return STATUS_NOT_SUPPORTED; // views of other processes
    NTSTATUS status;
    auto section = referenceKernelHandleAs<KernelSection>(SectionHandle, KernelObjectType::Section, 0, &status);
    if (!section) return status;
    int prot;
    switch (Win32Protect) {
    case PAGE_READONLY:
    case PAGE_EXECUTE_READ:
    case PAGE_WRITECOPY: prot = PROT_READ; break;
    case PAGE_READWRITE:
        if (!section->writable) return STATUS_SECTION_PROTECTION;
        prot = PROT_READ | PROT_WRITE;
        break;
    default: return STATUS_INVALID_PAGE_PROTECTION;
    }
    const uint64_t offset = SectionOffset ? static_cast<uint64_t>(SectionOffset->QuadPart) : 0;
    if (offset % 65536) return static_cast<NTSTATUS>(0xC0000220L); // STATUS_MAPPED_ALIGNMENT
    if (offset >= section->size) return STATUS_INVALID_VIEW_SIZE;
    uint64_t length = *ViewSize ? *ViewSize : section->size - offset;
    if (offset + length > section->size) return STATUS_INVALID_VIEW_SIZE;
    const size_t rounded = (length + pageSize() - 1) / pageSize() * pageSize();
    void* view = nullptr;
    size_t bufferCapacity = 0;
    if (prot == PROT_READ && !*BaseAddress && rounded <= kLargeCopyCapacity) {
        bufferCapacity = rounded <= kCopiedViewCapacity ? kCopiedViewCapacity : kLargeCopyCapacity;
        view = copyView(*section, offset, length, bufferCapacity);
        if (!view) bufferCapacity = 0;
    }
    if (!view) {
        int flags = MAP_SHARED;
        if (*BaseAddress) flags |= MAP_FIXED_NOREPLACE;
        // A read-only view is read whole by its users (a digest of a large image): the pages are
        // read and mapped in one go rather than faulted in one at a time. A file shorter than the
        // view leaves the pages past its end unmapped: reading them faults.
        if (prot == PROT_READ) flags |= MAP_POPULATE;
        view = mmap(*BaseAddress, length, prot, flags, section->file->fd, static_cast<off_t>(offset));
        if (view == MAP_FAILED) return errno == EEXIST ? STATUS_CONFLICTING_ADDRESSES : STATUS_INSUFFICIENT_RESOURCES;
    }
    std::function<void(PVOID, SIZE_T)> hook;
    {
        Views& v = views();
        std::lock_guard<std::mutex> guard(v.lock);
        v.mapped[reinterpret_cast<uintptr_t>(view)] = View{rounded, bufferCapacity};
        hook = v.mappedHook;
    }
    if (hook) hook(view, rounded);
    *BaseAddress = view;
    *ViewSize = rounded;
    return STATUS_SUCCESS;
}

NTSTATUS ZwUnmapViewOfSection(HANDLE ProcessHandle, PVOID BaseAddress) {
    PAGED_CODE();
    if (!isCurrentProcess(ProcessHandle)) return STATUS_NOT_SUPPORTED;
    size_t length;
    {
        Views& v = views();
        std::lock_guard<std::mutex> guard(v.lock);
        auto it = v.mapped.upper_bound(reinterpret_cast<uintptr_t>(BaseAddress));
        if (it == v.mapped.begin()) return STATUS_NOT_MAPPED_VIEW;
        --it;
        if (reinterpret_cast<uintptr_t>(BaseAddress) >= it->first + it->second.length) return STATUS_NOT_MAPPED_VIEW;
        BaseAddress = reinterpret_cast<PVOID>(it->first);
        const View view = it->second;
        v.mapped.erase(it);
        length = view.length;
        if (view.bufferCapacity) {
            if (v.keepSpare(BaseAddress, view.bufferCapacity)) return STATUS_SUCCESS;
            length = view.bufferCapacity;
        }
    }
    munmap(BaseAddress, length);
    return STATUS_SUCCESS;
}
