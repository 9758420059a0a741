// File mappings (sections) and their views.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "objects/NamedObjects.h"
#include "objects/SectionObject.h"
#include "win/errors.h"
#include "win/handles.h"
#include "host/errors.h"

namespace platform {

// Sections are backed by one of three descriptors: a named object's backing file, whose data
// starts at NamedHolder::kDataOffset and whose descriptor the holder owns; an anonymous memfd; or
// a duplicate of a file object's descriptor, which the section owns and closes. CreateFileMappingW
// picks the backing, and OpenFileMappingW only opens named ones. MapViewOfFile maps a range of the
// section's descriptor and records it in a process-wide map keyed by base address, which
// UnmapViewOfFile and FlushViewOfFile look up under one mutex. Each view holds a reference to its
// section, so the section and its descriptor outlive a closed handle until the view is unmapped.
GenericMapping sectionGenericMapping() {
    return {READ_CONTROL | SECTION_QUERY | SECTION_MAP_READ, READ_CONTROL | SECTION_MAP_WRITE,
            READ_CONTROL | SECTION_MAP_EXECUTE, SECTION_ALL_ACCESS};
}

// Only the memfd and duplicated-file cases set ownFd_; a named section's descriptor is closed by
// its NamedHolder when the last reference to it drops.
SectionObject::~SectionObject() {
    if (ownFd_ >= 0) ::close(ownFd_);
}

// A named section maps through the holder's descriptor, so its views share the one backing file
// with every other process that holds the object.
int SectionObject::fd() const { return named_ ? named_->fd() : ownFd_; }

namespace {

struct View {
    size_t length;
    std::shared_ptr<SectionObject> section; // a view keeps its section alive
};

// Ordered by base address, so FlushViewOfFile can find the view that contains an inner address.
std::mutex g_viewsMutex;
std::map<uintptr_t, View>& views() {
    static auto* v = new std::map<uintptr_t, View>();
    return *v;
}

// View offsets must be multiples of this: 0x10000 passes, 0x1000 fails with
// ERROR_MAPPED_ALIGNMENT.
constexpr uint64_t kGranularity = 65536;

// PAGE_WRITECOPY is not counted: copy-on-write pages never reach the file, so such a section gets
// no map-write or extend right and never grows a file.
bool writableProtect(DWORD protect) {
    return protect == PAGE_READWRITE || protect == PAGE_EXECUTE_READWRITE;
}

bool validProtect(DWORD protect) {
    return protect == PAGE_READONLY || protect == PAGE_READWRITE || protect == PAGE_WRITECOPY ||
           protect == PAGE_EXECUTE_READ || protect == PAGE_EXECUTE_READWRITE;
}

// The most a handle may do given the section's page protection.
ACCESS_MASK accessForProtect(DWORD protect) {
    // For example PAGE_EXECUTE_READ gives the standard rights plus query, map-read and
    // map-execute, but not map-write.
    ACCESS_MASK a = STANDARD_RIGHTS_REQUIRED | SECTION_QUERY | SECTION_MAP_READ;
    if (writableProtect(protect)) a |= SECTION_MAP_WRITE | SECTION_EXTEND_SIZE;
    if (protect == PAGE_EXECUTE_READ || protect == PAGE_EXECUTE_READWRITE) a |= SECTION_MAP_EXECUTE;
    return a;
}

// A section on a named object's backing file.
std::shared_ptr<SectionObject> namedSection(std::shared_ptr<NamedHolder> holder, DWORD protect) {
    // The size comes from the stored header, not from the caller, so an opener sees the creator's
    // size.
    auto section = std::make_shared<SectionObject>();
    section->size_ = holder->sectionSize();
    section->dataOffset_ = NamedHolder::kDataOffset;
    section->protect_ = protect;
    section->named_ = std::move(holder);
    return section;
}

} // namespace

} // namespace platform

using namespace platform;

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, const wchar_t* name) {
    // Only the low byte is the page protection; any flags in the upper bits are dropped here.
    DWORD pageProtect = protect & 0xFFu;
    if (!validProtect(pageProtect)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    uint64_t size = (uint64_t(maximumSizeHigh) << 32) | maximumSizeLow;
    bool inherit = attributes && attributes->bInheritHandle;
    // The handle never gets rights that the protection rules out.
    ACCESS_MASK access = SECTION_ALL_ACCESS & accessForProtect(pageProtect);
    auto section = std::make_shared<SectionObject>();
    section->protect_ = pageProtect;
    // The section takes the descriptor over and becomes the caller's handle.
    auto handleOf = [&](int fd, uint64_t bytes) {
        section->ownFd_ = fd;
        section->size_ = bytes;
        HANDLE h = insertHandle(section, access, inherit);
        // Cleared so that a caller never sees an ERROR_ALREADY_EXISTS left over from earlier.
        SetLastError(ERROR_SUCCESS);
        return h;
    };

    if (file == INVALID_HANDLE_VALUE) {
        if (size == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        if (name && *name) {
            NamedRequest req;
            req.kind = NamedKind::Section;
            req.name = name;
            req.attributes = attributes;
            req.desired = access;
            req.mapping = sectionGenericMapping();
            req.sectionSize = size;
            NamedResult r = openNamedObject(req);
            if (!r.holder) {
                SetLastError(r.error);
                return nullptr;
            }
            // The header stores no protection, so a section on an existing object gets
            // PAGE_READWRITE; its handle's rights are those the object's access check granted.
            HANDLE h = insertHandle(namedSection(r.holder, r.created ? pageProtect : PAGE_READWRITE), r.granted, inherit);
            // As on Windows, an existing object yields a valid handle together with
            // ERROR_ALREADY_EXISTS.
            SetLastError(r.created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
            return h;
        }
        int fd = ::memfd_create("section", MFD_CLOEXEC);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            if (fd >= 0) ::close(fd);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        return handleOf(fd, size);
    }

    // A mapping of a file: the file object's descriptor.
    DWORD error = 0;
    auto fileObj = referenceHandle(file, ObjectType::File, 0, &error);
    if (!fileObj || fileObj->fileDescriptor() < 0) {
        SetLastError(fileObj ? ERROR_INVALID_HANDLE : error);
        return nullptr;
    }
    if (name && *name) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // A duplicate, so the section keeps working after the file handle is closed.
    int fd = ::fcntl(fileObj->fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        SetLastError(win32FromErrno(errno));
        return nullptr;
    }
    uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    // Zero means the whole file; a zero-length file is then rejected.
    if (size == 0) size = fileSize;
    if (size == 0) {
        ::close(fd);
        SetLastError(ERROR_FILE_INVALID); // an empty file cannot be mapped
        return nullptr;
    }
    // A read-only section larger than the file fails instead of growing it.
    if (size > fileSize) {
        // Windows grows the file to the mapping's size when the pages may be written.
        if (!writableProtect(pageProtect) || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            ::close(fd);
            SetLastError(writableProtect(pageProtect) ? ERROR_DISK_FULL : ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    return handleOf(fd, size);
}

HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL inheritHandle, const wchar_t* name) {
    // FILE_MAP_* rights are the section's map rights.
    return openNamedHandle(NamedKind::Section, name, desiredAccess, sectionGenericMapping(), inheritHandle,
                           [](std::shared_ptr<NamedHolder> h) { return namedSection(std::move(h), PAGE_READWRITE); });
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
    // A copy view needs only the map-read right, yet its pages are writable, because MAP_PRIVATE
    // keeps writes in this process.
    bool copy = desiredAccess & FILE_MAP_COPY;
    bool write = (desiredAccess & FILE_MAP_WRITE) != 0;
    ACCESS_MASK required = SECTION_MAP_READ;
    if (write && !copy) required |= SECTION_MAP_WRITE;
    if (desiredAccess & FILE_MAP_EXECUTE) required |= SECTION_MAP_EXECUTE;
    DWORD error = 0;
    auto section = referenceHandleAs<SectionObject>(mapping, ObjectType::Section, required, &error);
    if (!section) {
        SetLastError(error);
        return nullptr;
    }
    uint64_t offset = (uint64_t(offsetHigh) << 32) | offsetLow;
    if (offset % kGranularity) {
        SetLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    // Zero bytes maps to the end: size 0x30000, offset 0x10000 gives a view of 0x20000 bytes.
    if (offset >= section->size_ || (bytes && offset + bytes > section->size_)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    size_t length = bytes ? bytes : static_cast<size_t>(section->size_ - offset);
    int prot = PROT_READ | (write || copy ? PROT_WRITE : 0);
    // A holder opened read-only cannot back a shared writable view, though a private copy view is
    // allowed.
    if (section->named_ && !section->named_->writable() && (write && !copy)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    void* p = ::mmap(nullptr, length, prot, copy ? MAP_PRIVATE : MAP_SHARED, section->fd(),
                     static_cast<off_t>(section->dataOffset_ + offset));
    if (p == MAP_FAILED) {
        SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_viewsMutex);
    // The record keeps the section alive while the view exists.
    views()[reinterpret_cast<uintptr_t>(p)] = View{length, section};
    return p;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress) {
    View v;
    {
        std::lock_guard<std::mutex> lock(g_viewsMutex);
        auto it = views().find(reinterpret_cast<uintptr_t>(baseAddress));
        if (it == views().end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        // The record is copied out and erased under the lock, and munmap runs after it is
        // released; the copy holds the section until the unmap is done.
        v = it->second;
        views().erase(it);
    }
    ::munmap(const_cast<void*>(baseAddress), v.length);
    return TRUE;
}

BOOL FlushViewOfFile(LPCVOID baseAddress, SIZE_T bytes) {
    uintptr_t addr = reinterpret_cast<uintptr_t>(baseAddress);
    std::lock_guard<std::mutex> lock(g_viewsMutex);
    // upper_bound finds the first view starting after addr; only the one before it can contain
    // addr.
    auto it = views().upper_bound(addr);
    if (it == views().begin()) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    --it;
    if (addr >= it->first + it->second.length) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    // msync needs a page-aligned start: addr base+0x1234 with 0x100 bytes flushes from base+0x1000
    // for 0x334 bytes; zero bytes flushes to the view's end.
    uintptr_t start = addr & ~uintptr_t(4095);
    size_t len = bytes ? bytes + (addr - start) : it->first + it->second.length - start;
    if (::msync(reinterpret_cast<void*>(start), len, MS_SYNC) != 0) {
        SetLastError(win32FromErrno(errno));
        return FALSE;
    }
    return TRUE;
}
