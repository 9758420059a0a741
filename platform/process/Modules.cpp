// Modules: the program's own module, the known system modules and their routines, the main module
// of other processes, and process memory counters.
#include <unistd.h>

#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>

#include "ProcFs.h"
#include "ProcessObjects.h"
#include "win/files.h"
#include "host/machine.h"
#include "win/process.h"
#include "host/text.h"
#include "host/process.h"

namespace platform {
namespace {

// The main module of every process has this handle (the customary image base).
HMODULE mainModule() { return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x00400000)); }

// One routine a system module offers: its name as GetProcAddress matches it, and its address as a
// generic FARPROC.
struct Export {
    const char* name;
    FARPROC proc;
};

struct SystemModule {
    const wchar_t* name;
    std::vector<Export> exports;
};

// Casts any routine pointer to FARPROC so the export tables can list routines of differing
// signatures.
template <typename F>
FARPROC asProc(F* f) {
    return reinterpret_cast<FARPROC>(f);
}

// Built once on first call and reached only through this function, so the object's address stays
// fixed: GetModuleHandleW hands that address out as the module handle and GetProcAddress compares
// against it.
SystemModule& ntdll() {
    static SystemModule* m = new SystemModule{L"ntdll.dll",
                                              {
                                                  {"NtQuerySystemInformation", asProc(&NtQuerySystemInformation)},
                                                  {"NtQueryInformationProcess", asProc(&NtQueryInformationProcess)},
                                                  {"RtlGetVersion", asProc(&RtlGetVersion)},
                                              }};
    return *m;
}

SystemModule& kernel32() {
    static SystemModule* m = new SystemModule{
        L"kernel32.dll",
        {
            {"AddDllDirectory", asProc(&AddDllDirectory)},
            {"RemoveDllDirectory", asProc(&RemoveDllDirectory)},
            {"GetTickCount64", asProc(&GetTickCount64)},
            {"GetNativeSystemInfo", asProc(&GetNativeSystemInfo)},
            {"QueryFullProcessImageNameW", asProc(&QueryFullProcessImageNameW)},
            {"GetSystemTimeAsFileTime", asProc(&GetSystemTimeAsFileTime)},
            {"GetLogicalProcessorInformation", asProc(&GetLogicalProcessorInformation)},
        }};
    return *m;
}

// The safe DLL search routines came with Windows 8 and, for Vista and 7, with update KB2533623
// ([os] KB2533623 = 1 in the root's settings); Windows XP and Server 2003 never had them.
bool hasDllDirectoryRoutines() {
    const OsProfile p = osProfile();
    if (p.majorVersion > 6 || (p.majorVersion == 6 && p.minorVersion >= 2)) return true;
    return p.majorVersion == 6 && settingFlag("os", "KB2533623");
}

// Only AddDllDirectory and RemoveDllDirectory of kernel32 depend on the OS profile; every other
// listed routine counts as exported. The module is recognised by object address.
bool exported(const SystemModule& m, const char* name) {
    if (&m == &kernel32() && (std::strcmp(name, "AddDllDirectory") == 0 || std::strcmp(name, "RemoveDllDirectory") == 0))
        return hasDllDirectoryRoutines();
    return true;
}

// The folders added with AddDllDirectory, by cookie.
std::mutex g_dllDirectoriesLock;
// Maps cookie to folder; read and written only under g_dllDirectoriesLock.
std::map<uintptr_t, std::wstring>& dllDirectories() {
    static auto* folders = new std::map<uintptr_t, std::wstring>;
    return *folders;
}
// Cookies start at 0x1000 and count up, so a cookie handed out is not null, the value
// AddDllDirectory returns on failure.
uintptr_t g_nextDllDirectoryCookie = 0x1000;

// Splits at the last backslash or slash; a path with neither comes back whole, and one ending in a
// separator gives an empty name.
std::wstring baseNameOf(const std::wstring& path) {
    size_t sep = path.find_last_of(L"\\/");
    return sep == std::wstring::npos ? path : path.substr(sep + 1);
}

} // namespace
} // namespace platform

using namespace platform;

// Only a null handle or the main module's handle names a file here: both give the calling
// process's own image, converted to a Windows path.
DWORD GetModuleFileNameW(HMODULE module, wchar_t* fileName, DWORD size) {
    if (module && module != mainModule()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::string exe = processImagePath(static_cast<DWORD>(::getpid()));
    if (exe.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    std::wstring path = toWindowsPath(exe);
    // Checked after the lookup, so a missing image reports ERROR_FILE_NOT_FOUND even when the
    // buffer is also bad.
    if (size == 0 || !fileName) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Example: a 10-character path and size 8 copy 7 characters plus a terminator and return 8.
    if (path.size() + 1 > size) {
        // Truncated, with its terminator; the result is the buffer's size.
        std::wmemcpy(fileName, path.c_str(), size - 1);
        fileName[size - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::wmemcpy(fileName, path.c_str(), path.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

// Any folder part of the name is ignored; the base matches a module's name case-insensitively,
// whole or less its last four characters, so "KERNEL32" and "kernel32.dll" both find kernel32. The
// handle is the SystemModule's address.
HMODULE GetModuleHandleW(const wchar_t* moduleName) {
    if (!moduleName) return mainModule();
    std::wstring base = baseNameOf(moduleName);
    for (SystemModule* m : {&ntdll(), &kernel32()}) {
        std::wstring name = m->name;
        if (iequals(base, name) || iequals(base, name.substr(0, name.size() - 4)))
            return reinterpret_cast<HMODULE>(m);
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

// Only handles given out by GetModuleHandleW for a system module find anything; the main module's
// handle and any other leave m null and fail.
FARPROC GetProcAddress(HMODULE module, const char* procName) {
    SystemModule* m = nullptr;
    if (module == reinterpret_cast<HMODULE>(&ntdll())) m = &ntdll();
    if (module == reinterpret_cast<HMODULE>(&kernel32())) m = &kernel32();
    // Ordinals (values below 0x10000) and routines this platform does not have are not found.
    if (m && reinterpret_cast<uintptr_t>(procName) >= 0x10000) {
        for (auto& e : m->exports)
            if (std::strcmp(e.name, procName) == 0 && exported(*m, procName)) return e.proc;
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

// Every process shows just its main module. bytesNeeded always reports one handle's size, and a
// buffer too small for it still returns TRUE with nothing written, so callers compare bytesNeeded
// with bytes.
BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes, DWORD* bytesNeeded) {
    auto obj = referenceProcess(process, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
    if (!obj) return FALSE;
    if (!bytesNeeded) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    if (obj->ended() || obj->imagePath().empty()) {
        SetLastError(ERROR_PARTIAL_COPY);
        return FALSE;
    }
    *bytesNeeded = sizeof(HMODULE);
    if (modules && bytes >= sizeof(HMODULE)) modules[0] = mainModule();
    return TRUE;
}

DWORD GetModuleBaseNameW(HANDLE process, HMODULE module, wchar_t* baseName, DWORD size) {
    auto obj = referenceProcess(process, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
    if (!obj) return 0;
    if (module && module != mainModule()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::string image = obj->imagePath();
    if (image.empty() || !baseName || size == 0) {
        // A process with no image reports a partial copy ahead of any buffer problem.
        SetLastError(image.empty() ? ERROR_PARTIAL_COPY : ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wstring name = baseNameOf(toWindowsPath(image));
    // Truncated to the buffer, terminator included, as Windows does.
    size_t n = std::min<size_t>(name.size(), size - 1);
    // Example: "app.exe" into size 4 copies "app" and returns 3.
    std::wmemcpy(baseName, name.c_str(), n);
    baseName[n] = L'\0';
    return static_cast<DWORD>(n);
}

// Counters come from the process's /proc status, already in bytes; pagefile usage is taken as data
// plus stack size, and its peak simply repeats that sum.
BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb) {
    auto obj = referenceProcess(process, 0, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION);
    if (!obj) return FALSE;
    if (!counters || cb < sizeof(PROCESS_MEMORY_COUNTERS)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto status = readStatus(obj->pid());
    if (!status) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Zeroing first leaves every counter not derived from status at 0.
    std::memset(counters, 0, sizeof *counters);
    counters->cb = sizeof *counters;
    counters->WorkingSetSize = status->rssBytes;
    counters->PeakWorkingSetSize = status->peakRssBytes;
    counters->PagefileUsage = status->dataBytes + status->stackBytes;
    counters->PeakPagefileUsage = counters->PagefileUsage;
    return TRUE;
}

DLL_DIRECTORY_COOKIE AddDllDirectory(const wchar_t* newDirectory) {
    // Only a fully qualified folder ("C:\\..." or "\\\\server\\...") that exists is accepted.
    const bool qualified = newDirectory && ((std::iswalpha(newDirectory[0]) && newDirectory[1] == L':' &&
                                             (newDirectory[2] == L'\\' || newDirectory[2] == L'/')) ||
                                            (newDirectory[0] == L'\\' && newDirectory[1] == L'\\'));
    if (!qualified) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const DWORD attributes = GetFileAttributesW(newDirectory);
    if (attributes == INVALID_FILE_ATTRIBUTES) return nullptr; // the last error tells why
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        SetLastError(ERROR_DIRECTORY);
        return nullptr;
    }
    // The lock covers only taking the cookie and storing the folder, so two callers never share a
    // cookie.
    std::lock_guard<std::mutex> guard(g_dllDirectoriesLock);
    const uintptr_t cookie = g_nextDllDirectoryCookie++;
    dllDirectories()[cookie] = newDirectory;
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<DLL_DIRECTORY_COOKIE>(cookie);
}

// A cookie never given out, or one already removed, is not in the map and fails with
// ERROR_INVALID_PARAMETER.
BOOL RemoveDllDirectory(DLL_DIRECTORY_COOKIE cookie) {
    std::lock_guard<std::mutex> guard(g_dllDirectoriesLock);
    if (dllDirectories().erase(reinterpret_cast<uintptr_t>(cookie)) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}
