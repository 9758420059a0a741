// The kernel's own handle table (kernel handles live apart from the user-mode handle table, as
// they do in the system process on Windows) and the objects it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "nt/ntddk.h"

struct stat;

namespace platform::kernel {

struct OpenFile;

enum class KernelObjectType { File, Section, Key, Process };

class KernelObjectBase {
public:
    virtual ~KernelObjectBase() = default;
    virtual KernelObjectType type() const = 0;
};

HANDLE insertKernelHandle(std::shared_ptr<KernelObjectBase> object, ACCESS_MASK granted);
// The object of a handle of the expected type: STATUS_INVALID_HANDLE for an unknown handle,
// STATUS_OBJECT_TYPE_MISMATCH for another type, STATUS_ACCESS_DENIED when `required` is not granted.
std::shared_ptr<KernelObjectBase> referenceKernelHandle(HANDLE handle, KernelObjectType type, ACCESS_MASK required,
                                                        NTSTATUS* status);
template <typename T>
std::shared_ptr<T> referenceKernelHandleAs(HANDLE handle, KernelObjectType type, ACCESS_MASK required, NTSTATUS* status) {
    return std::static_pointer_cast<T>(referenceKernelHandle(handle, type, required, status));
}

// The name of an object as a Linux path: the UTF-16 NT path of the attributes, converted through
// the drive table. STATUS_OBJECT_NAME_INVALID / STATUS_OBJECT_PATH_NOT_FOUND on failure.
NTSTATUS linuxPathOf(POBJECT_ATTRIBUTES attributes, std::string* path);
std::u16string textOf(PCUNICODE_STRING s);

// The parent of a Linux process from /proc; 0 when it cannot be read.
uint32_t parentOfLinuxProcess(uint32_t pid);

// The NTSTATUS of an errno from opening a path.
NTSTATUS statusFromErrno(int err, const std::string& path);

// The file being executed by the creation that the calling thread is notifying, if any: its NT
// path, and its open description as the event source opened it (or, from a source that gives only a
// descriptor, that descriptor; -1 when none).
struct ExecImage {
    const std::u16string* imagePath = nullptr;
    std::shared_ptr<OpenFile> file;
    int fd = -1;
};
ExecImage currentExecImage();

// Whether the process of a creation the host's event source is showing the routines has ended since
// the creation began (its id may then name another process already). False when the source cannot
// tell; ask only for creations whose `endsFollowed` is set.
bool creationEnded(uint32_t pid);

} // namespace platform::kernel
