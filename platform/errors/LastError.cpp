// The thread's last error, errno translation, FormatMessage and the message-table modules.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "errors/MessageTable.h"
#include "win/errors.h"
#include "host/text.h"
#include "host/errors.h"

namespace {
// Each thread has its own copy, so a failure on one thread never overwrites the code another
// thread is about to read; it starts at 0.
thread_local DWORD t_lastError = 0;

// Handles of the message-table modules the product loads. Only the WMI utility library is known.
struct HINSTANCE_tag {
    // The address of an instance, not this field, is what identifies the module: LoadLibraryExW
    // hands the address out as the HMODULE and lookup compares source against it.
    int kind;
};
HINSTANCE_tag g_wmiUtils{1};
} // namespace

// Reads only the calling thread's value, so the code must be read on the thread that set it.
DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

namespace platform {

// Maps an errno value to a Win32 code, with use picking the variant where the meaning depends on
// the caller; any errno not listed below becomes ERROR_GEN_FAILURE.
DWORD win32FromErrno(int err, ErrnoUse use) {
    // Checked before the switch because otherwise ENOTDIR would give ERROR_PATH_NOT_FOUND and
    // ELOOP ERROR_CANT_RESOLVE_FILENAME.
    if (use == ErrnoUse::Registry && (err == ENOTDIR || err == ELOOP)) return ERROR_REGISTRY_CORRUPT;
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    // CreateFile callers get ERROR_FILE_EXISTS, all other callers ERROR_ALREADY_EXISTS.
    case EEXIST: return use == ErrnoUse::CreateFile ? ERROR_FILE_EXISTS : ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EIO: return ERROR_IO_DEVICE;
    case ESRCH: return ERROR_INVALID_PARAMETER;
    case ECHILD: return ERROR_WAIT_NO_CHILDREN;
    case EAGAIN: return ERROR_NO_SYSTEM_RESOURCES;
    case ETIMEDOUT: return WAIT_TIMEOUT;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
    case ECONNRESET:
    case ECONNABORTED: return ERROR_CONNECTION_ABORTED;
    case ENOTCONN: return ERROR_PIPE_NOT_CONNECTED;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EFBIG: return ERROR_DISK_FULL;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EFAULT: return ERROR_NOACCESS;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case ENXIO:
    case ENODEV: return ERROR_FILE_NOT_FOUND;
    default: return ERROR_GEN_FAILURE;
    }
}

// Splits ENOENT into a missing file and a missing folder by examining the parent; every other
// errno goes through win32FromErrno with use.
DWORD win32FromErrnoForPath(int err, const std::string& linuxPath, ErrnoUse use) {
    if (err == ENOENT) {
        std::string parent = linuxPath;
        while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
        // Trailing slashes are trimmed first, so "/a/b/" gives the parent "/a"; a name with no
        // slash at all counts as a missing file and skips the stat.
        auto slash = parent.rfind('/');
        if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
        // A slash at position 0, as in "/x", makes the root the parent.
        parent = slash == 0 ? std::string("/") : parent.substr(0, slash);
        struct stat st {};
        // A parent that is absent or is not a folder means the path, not just the file, is
        // missing.
        if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
        return ERROR_FILE_NOT_FOUND;
    }
    return win32FromErrno(err, use);
}

// Stores the translated code for the calling thread and also returns it, so a caller can return it
// directly.
DWORD setLastErrorFromErrno(int err, ErrnoUse use) {
    DWORD code = win32FromErrno(err, use);
    SetLastError(code);
    return code;
}

} // namespace platform

namespace {

// Returns null when no table applies; a module other than the WMI one falls back to the system
// table only if FORMAT_MESSAGE_FROM_SYSTEM is also set.
const char* lookup(DWORD flags, LPCVOID source, DWORD id) {
    if (flags & FORMAT_MESSAGE_FROM_HMODULE) {
        if (source == &g_wmiUtils) return platform::wmiMessageText(id);
        if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM)) return nullptr;
    }
    if (flags & FORMAT_MESSAGE_FROM_SYSTEM) return platform::win32MessageText(id);
    return nullptr;
}

// Copies text with its terminator and returns its length without the terminator.
template <typename Char>
DWORD deliver(DWORD flags, const std::basic_string<Char>& text, Char* buffer, DWORD size) {
    // In this mode buffer actually points to a Char* that receives a LocalAlloc copy, which the
    // caller releases with LocalFree; size is ignored.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        if (!buffer) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        auto* mem = static_cast<Char*>(LocalAlloc(LPTR, (text.size() + 1) * sizeof(Char)));
        if (!mem) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(mem, text.c_str(), (text.size() + 1) * sizeof(Char));
        *reinterpret_cast<Char**>(buffer) = mem;
        return static_cast<DWORD>(text.size());
    }
    // size counts characters and must leave room for the terminator, so a 10-character text needs
    // at least 11.
    if (!buffer || size < text.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(Char));
    return static_cast<DWORD>(text.size());
}

} // namespace

// The language and argument parameters are ignored, and no inserts are expanded; the returned
// length includes the appended "\r\n".
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD, char* buffer, DWORD size, void*) {
    const char* t = lookup(flags, source, messageId);
    if (!t) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    return deliver<char>(flags, std::string(t) + "\r\n", buffer, size);
}

// The UTF-8 text is converted after "\r\n" is appended, so size and the result count wide
// characters.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD, wchar_t* buffer, DWORD size, void*) {
    const char* t = lookup(flags, source, messageId);
    if (!t) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    return deliver<wchar_t>(flags, platform::utf8ToWide(std::string(t) + "\r\n"), buffer, size);
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    // A request for 0 bytes still allocates 1, so success always yields a non-null pointer.
    void* p = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
    if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

// Always returns null, the success result.
HLOCAL LocalFree(HLOCAL mem) {
    std::free(mem);
    return nullptr;
}

// The name is matched on its last component after ASCII lowercasing and turning '/' into '\\', so
// "C:/Windows/System32/WMIUTILS.DLL" matches as "wmiutils.dll"; the file handle and flags are
// ignored.
HMODULE LoadLibraryExW(const wchar_t* fileName, HANDLE, DWORD) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::wstring name(fileName);
    for (auto& c : name) c = (c >= L'A' && c <= L'Z') ? c + 32 : (c == L'/' ? L'\\' : c);
    auto slash = name.rfind(L'\\');
    std::wstring base = slash == std::wstring::npos ? name : name.substr(slash + 1);
    if (base == L"wmiutils.dll" || base == L"wmiutils") return reinterpret_cast<HMODULE>(&g_wmiUtils);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

HMODULE LoadLibraryW(const wchar_t* fileName) { return LoadLibraryExW(fileName, nullptr, 0); }

// Any non-null module returns TRUE and nothing is released, since the returned handles point at
// static objects.
BOOL FreeLibrary(HMODULE module) {
    if (!module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
