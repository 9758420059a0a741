// Processes, threads, toolhelp snapshots, modules, time, system information, version information,
// computer names and shutdown requests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "win/basetypes.h"
#include "win/errors.h"

#ifndef ERROR_BAD_ARGUMENTS
#define ERROR_BAD_ARGUMENTS 160L
#endif
#ifndef ERROR_OLD_WIN_VERSION
#define ERROR_OLD_WIN_VERSION 1150L
#endif
#ifndef ERROR_RESOURCE_TYPE_NOT_FOUND
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#endif
#ifndef ERROR_RESOURCE_DATA_NOT_FOUND
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#endif

// Declared as void (*)() so that casts to the routine's real type draw no warning.
using FARPROC = void (*)();

// ---------------------------------------------------------------------------------------------
// Processes and threads

#define PROCESS_TERMINATE 0x0001u
#define PROCESS_CREATE_THREAD 0x0002u
#define PROCESS_VM_OPERATION 0x0008u
#define PROCESS_VM_READ 0x0010u
#define PROCESS_VM_WRITE 0x0020u
#define PROCESS_DUP_HANDLE 0x0040u
#define PROCESS_CREATE_PROCESS 0x0080u
#define PROCESS_SET_QUOTA 0x0100u
#define PROCESS_SET_INFORMATION 0x0200u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_SUSPEND_RESUME 0x0800u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFFu)

#define THREAD_TERMINATE 0x0001u
#define THREAD_SUSPEND_RESUME 0x0002u
#define THREAD_GET_CONTEXT 0x0008u
#define THREAD_SET_CONTEXT 0x0010u
#define THREAD_SET_INFORMATION 0x0020u
#define THREAD_QUERY_INFORMATION 0x0040u
#define THREAD_SET_THREAD_TOKEN 0x0080u
#define THREAD_IMPERSONATE 0x0100u
#define THREAD_DIRECT_IMPERSONATION 0x0200u
#define THREAD_QUERY_LIMITED_INFORMATION 0x0800u
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFFu)

#define STILL_ACTIVE 259u

// Creation flags. DEBUG_PROCESS and CREATE_SUSPENDED are not supported (ERROR_NOT_SUPPORTED).
#define DEBUG_PROCESS 0x00000001u
#define DEBUG_ONLY_THIS_PROCESS 0x00000002u
#define CREATE_SUSPENDED 0x00000004u
#define DETACHED_PROCESS 0x00000008u
#define CREATE_NEW_CONSOLE 0x00000010u
#define NORMAL_PRIORITY_CLASS 0x00000020u
#define IDLE_PRIORITY_CLASS 0x00000040u
#define HIGH_PRIORITY_CLASS 0x00000080u
#define CREATE_NEW_PROCESS_GROUP 0x00000200u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000u
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000u
#define CREATE_BREAKAWAY_FROM_JOB 0x01000000u
#define CREATE_DEFAULT_ERROR_MODE 0x04000000u
#define CREATE_NO_WINDOW 0x08000000u

#define STARTF_USESHOWWINDOW 0x00000001u
#define STARTF_USESTDHANDLES 0x00000100u

struct STARTUPINFOW {
    DWORD cb;
    wchar_t* lpReserved;
    wchar_t* lpDesktop;
    wchar_t* lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// The calling process's command line: its arguments joined by the Windows rules (so that
// CommandLineToArgvW splits it back), the same text its process block shows. Valid for the
// process's lifetime.
wchar_t* GetCommandLineW();

// The command line is split into the child's argv by the Windows rules (CommandLineToArgvW). The
// image is the application name when given, else the first token of the command line (quoted, or up
// to the first blank: a blank-separated prefix is never tried as an image). A bare name is searched
// in the caller's program folder, the current folder, %SystemRoot%\System32, %SystemRoot% and the
// machine's Windows PATH, first with ".exe" appended when it has no extension, then as written. The
// image is mapped through the drive table and started directly, never through a shell. The child
// inherits standard input, output and error (or the STARTF_USESTDHANDLES handles when bInheritHandles
// is TRUE) and nothing else; lpEnvironment must be null (the child sees the machine's environment).
// Ended children are reaped in the background: no zombie remains once the child has ended.
BOOL CreateProcessW(const wchar_t* applicationName, wchar_t* commandLine, SECURITY_ATTRIBUTES* processAttributes,
                    SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    void* environment, const wchar_t* currentDirectory, STARTUPINFOW* startupInfo,
                    PROCESS_INFORMATION* processInformation);

// STILL_ACTIVE (259) while the process runs. Afterwards: its exit status for children of this
// process and for processes ended by TerminateProcess/TerminateThread of this process; 0 for other
// processes whose status cannot be read any more.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);

// A handle on a pidfd of the process (waitable: signalled when the process has ended). Process id 0,
// a process that does not exist, and a kernel thread give ERROR_INVALID_PARAMETER. Administrators
// (root) get any access; other callers get full access to their own processes and only
// SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION to processes of other users (ERROR_ACCESS_DENIED
// for anything more).
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
// SIGKILL through the pidfd; the exit code is remembered for GetExitCodeProcess. A process that has
// already ended gives ERROR_ACCESS_DENIED. The calling process ends itself with _exit.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
DWORD GetProcessId(HANDLE process);
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
DWORD GetThreadId(HANDLE thread);
void ExitProcess(UINT exitCode);

// Whether a debugger traces this process (the "TracerPid" of /proc/self/status is not 0).
BOOL IsDebuggerPresent();
// Breaks into the debugger (SIGTRAP); without one attached the process ends by that signal.
void DebugBreak();

// A thread of any process. A thread handle waits on the owner process: the wait ends when the
// owning process ends. TerminateThread of a thread of another process ends that whole process
// (Linux cannot end one thread of another process alone); a thread of the calling process cannot be
// terminated (ERROR_NOT_SUPPORTED). A thread that has ended: OpenThread gives ERROR_INVALID_PARAMETER.
HANDLE OpenThread(DWORD desiredAccess, BOOL inheritHandle, DWORD threadId);
BOOL TerminateThread(HANDLE thread, DWORD exitCode);

void Sleep(DWORD milliseconds);
DWORD SleepEx(DWORD milliseconds, BOOL alertable);

// Process ids of the machine: 0 (the idle process) and every process that is not a kernel thread.
BOOL EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned);

// The image of the process as an NT device path ("\Device\HarddiskVolume2\usr\bin\ls"), from
// /proc/<pid>/exe (read at each call while the process runs, the last one read after it ended).
// A buffer too short fails with ERROR_INSUFFICIENT_BUFFER.
DWORD GetProcessImageFileNameW(HANDLE process, wchar_t* imageFileName, DWORD size);
#define PROCESS_NAME_NATIVE 0x00000001u
// Win32 path (or the NT path with PROCESS_NAME_NATIVE); *size in: buffer characters, out: length.
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, wchar_t* exeName, DWORD* size);

// Session 0 for processes without a login session (services, daemons), else the login session id.
BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);

// Creation time from the process's start time; exit time is known for children that have ended;
// kernel and user times from /proc/<pid>/stat (100 ns units).
BOOL GetProcessTimes(HANDLE process, FILETIME* creationTime, FILETIME* exitTime, FILETIME* kernelTime,
                     FILETIME* userTime);

// ---------------------------------------------------------------------------------------------
// Toolhelp snapshots

#define TH32CS_SNAPHEAPLIST 0x00000001u
#define TH32CS_SNAPPROCESS 0x00000002u
#define TH32CS_SNAPTHREAD 0x00000004u
#define TH32CS_SNAPMODULE 0x00000008u
#define TH32CS_SNAPMODULE32 0x00000010u
#define TH32CS_SNAPALL (TH32CS_SNAPHEAPLIST | TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD | TH32CS_SNAPMODULE)
#define TH32CS_INHERIT 0x80000000u

struct PROCESSENTRY32W {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    wchar_t szExeFile[MAX_PATH];
};
using LPPROCESSENTRY32W = PROCESSENTRY32W*;

struct THREADENTRY32 {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ThreadID;
    DWORD th32OwnerProcessID;
    LONG tpBasePri;
    LONG tpDeltaPri;
    DWORD dwFlags;
};
using LPTHREADENTRY32 = THREADENTRY32*;
static_assert(sizeof(THREADENTRY32) == 28);

// Processes: entry 0 is "[System Process]" (pid 0), then every process that is not a kernel thread.
// szExeFile is the image's file name. Threads: every thread of every listed process (the process id
// argument is ignored for threads, as on Windows). Only TH32CS_SNAPPROCESS and TH32CS_SNAPTHREAD.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
// dwSize smaller than the structure: ERROR_BAD_LENGTH; past the end: ERROR_NO_MORE_FILES.
BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);
BOOL Thread32First(HANDLE snapshot, THREADENTRY32* entry);
BOOL Thread32Next(HANDLE snapshot, THREADENTRY32* entry);

// ---------------------------------------------------------------------------------------------
// Modules

// The program's own path as a Windows path. Null module only (others: ERROR_MOD_NOT_FOUND). A short
// buffer gets the truncated path with its terminator; the result is then `size` and the last error
// ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, wchar_t* fileName, DWORD size);
// Null: the program's own module. "ntdll.dll" and "kernel32.dll" (with or without extension and
// folder) are known system modules; GetProcAddress finds the routines this platform has of them.
HMODULE GetModuleHandleW(const wchar_t* moduleName);
FARPROC GetProcAddress(HMODULE module, const char* procName);

// The safe DLL search folders. kernel32.dll exports them from Windows 8 on, and on Vista and 7 once
// update KB2533623 is installed ([os] KB2533623 = 1); GetProcAddress does not find them on older
// systems. The folder must be fully qualified (else ERROR_INVALID_PARAMETER) and exist. Nothing is
// loaded from the folders here: the platform loads no DLLs.
using DLL_DIRECTORY_COOKIE = void*;
DLL_DIRECTORY_COOKIE AddDllDirectory(const wchar_t* newDirectory);
BOOL RemoveDllDirectory(DLL_DIRECTORY_COOKIE cookie);

// The main module of a process is its only module here.
BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes, DWORD* bytesNeeded);
DWORD GetModuleBaseNameW(HANDLE process, HMODULE module, wchar_t* baseName, DWORD size);

struct PROCESS_MEMORY_COUNTERS {
    DWORD cb;
    DWORD PageFaultCount;
    SIZE_T PeakWorkingSetSize;
    SIZE_T WorkingSetSize;
    SIZE_T QuotaPeakPagedPoolUsage;
    SIZE_T QuotaPagedPoolUsage;
    SIZE_T QuotaPeakNonPagedPoolUsage;
    SIZE_T QuotaNonPagedPoolUsage;
    SIZE_T PagefileUsage;
    SIZE_T PeakPagefileUsage;
};
// Working set: resident memory; page-file usage: the private committed memory (data and stack).
BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb);

// ---------------------------------------------------------------------------------------------
// NT routines

#define STATUS_SUCCESS static_cast<NTSTATUS>(0x00000000L)
#define STATUS_INVALID_INFO_CLASS static_cast<NTSTATUS>(0xC0000003L)
#define STATUS_INFO_LENGTH_MISMATCH static_cast<NTSTATUS>(0xC0000004L)
#define STATUS_INVALID_HANDLE static_cast<NTSTATUS>(0xC0000008L)
#define STATUS_INVALID_PARAMETER static_cast<NTSTATUS>(0xC000000DL)
#define STATUS_ACCESS_DENIED static_cast<NTSTATUS>(0xC0000022L)
#define STATUS_SHARING_VIOLATION static_cast<NTSTATUS>(0xC0000043L)
#define STATUS_PROCESS_IS_TERMINATING static_cast<NTSTATUS>(0xC000010AL)
#define NT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)

enum SYSTEM_INFORMATION_CLASS { SystemBasicInformation = 0, SystemTimeOfDayInformation = 3 };

struct SYSTEM_TIMEOFDAY_INFORMATION {
    LARGE_INTEGER BootTime;
    LARGE_INTEGER CurrentTime;
    LARGE_INTEGER TimeZoneBias;
    ULONG TimeZoneId;
    ULONG Reserved;
    ULONGLONG BootTimeBias;
    ULONGLONG SleepTimeBias;
};
static_assert(sizeof(SYSTEM_TIMEOFDAY_INFORMATION) == 48);

// SystemTimeOfDayInformation only: boot time and current time as FILETIME values. A length other
// than 48 gives STATUS_INFO_LENGTH_MISMATCH; other classes STATUS_INVALID_INFO_CLASS.
NTSTATUS NtQuerySystemInformation(SYSTEM_INFORMATION_CLASS infoClass, void* info, ULONG length, ULONG* returned);

enum PROCESSINFOCLASS {
    ProcessBasicInformation = 0,
    // This platform's own class (Windows documents none that opens the image file of another
    // process), beyond the range of Windows' classes: see NtQueryInformationProcess.
    ProcessImageFileHandle = 0x1000,
};

struct PROCESS_BASIC_INFORMATION {
    NTSTATUS ExitStatus;
    void* PebBaseAddress;
    ULONG_PTR AffinityMask;
    LONG BasePriority;
    ULONG_PTR UniqueProcessId;
    ULONG_PTR InheritedFromUniqueProcessId;
};

// ProcessBasicInformation: the parent process id and the address of the process environment block.
// The block and its process parameters are synthesised for ReadProcessMemory at fixed addresses
// below 4 GiB: the block holds the parameters' address at offset 0x10 (32 bits) and 0x20 (64 bits);
// the parameters hold the command line as a counted UTF-16 string at offset 0x40 (16-bit byte
// length, 32-bit buffer address at 0x44) and at 0x70 (64-bit buffer address at 0x78). The command
// line is the process's argv joined by the Windows quoting rules. The loader data's address (offset
// 0x0C, 32 bits, and 0x18, 64 bits) is null while the process has no program of its own set up: a
// copy made by fork that has not started a program (it shows its creator's image and command line
// meanwhile), and a process whose exec is laying out the new program (from the moment it shows the
// new image until the program's arguments are in place).
// ProcessImageFileHandle: a HANDLE (the buffer holds one) to the very file the process runs, open
// for reading (FILE_GENERIC_READ, sharing everything and outside share modes: no lock on the file
// refuses it), even when no name leads to that file any more; close it with CloseHandle. Needs PROCESS_QUERY_INFORMATION; the caller must also be allowed
// to read the file (STATUS_ACCESS_DENIED otherwise). A process that has ended, whose id may name
// another process by now, gives STATUS_PROCESS_IS_TERMINATING.
NTSTATUS NtQueryInformationProcess(HANDLE process, PROCESSINFOCLASS infoClass, void* info, ULONG length,
                                   ULONG* returned);
// The synthesised blocks above, else the process's memory (process_vm_readv). Needs PROCESS_VM_READ.
// A read that is cut short fails with ERROR_PARTIAL_COPY.
BOOL ReadProcessMemory(HANDLE process, const void* address, void* buffer, SIZE_T size, SIZE_T* bytesRead);

// ---------------------------------------------------------------------------------------------
// Versions: the OS profile of the machine root ([os] of machine.ini).

struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    wchar_t szCSDVersion[128];
};
struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    wchar_t szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
using RTL_OSVERSIONINFOW = OSVERSIONINFOW;
using RTL_OSVERSIONINFOEXW = OSVERSIONINFOEXW;
using PRTL_OSVERSIONINFOW = OSVERSIONINFOW*;

#define VER_NT_WORKSTATION 0x0000001
#define VER_NT_DOMAIN_CONTROLLER 0x0000002
#define VER_NT_SERVER 0x0000003
#define VER_PLATFORM_WIN32_NT 2

#define VER_MINORVERSION 0x0000001u
#define VER_MAJORVERSION 0x0000002u
#define VER_BUILDNUMBER 0x0000004u
#define VER_PLATFORMID 0x0000008u
#define VER_SERVICEPACKMINOR 0x0000010u
#define VER_SERVICEPACKMAJOR 0x0000020u
#define VER_SUITENAME 0x0000040u
#define VER_PRODUCT_TYPE 0x0000080u

#define VER_EQUAL 1
#define VER_GREATER 2
#define VER_GREATER_EQUAL 3
#define VER_LESS 4
#define VER_LESS_EQUAL 5
#define VER_AND 6
#define VER_OR 7

// dwOSVersionInfoSize must be the size of OSVERSIONINFOW or OSVERSIONINFOEXW.
BOOL GetVersionExW(OSVERSIONINFOW* info);
NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* info);
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition);
// Major, minor and service-pack numbers compare as one version, with the condition of the highest
// of them that is given. FALSE with ERROR_OLD_WIN_VERSION when the system does not match.
BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, DWORDLONG conditionMask);

// File version resources. Only "kernel32.dll" (a bare name, or in %SystemRoot%\System32 or
// SysWOW64) has one: its file and product version are the profile's major.minor.build.revision.
// Other existing files: ERROR_RESOURCE_TYPE_NOT_FOUND; missing files: ERROR_FILE_NOT_FOUND.
struct VS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);
DWORD GetFileVersionInfoSizeW(const wchar_t* fileName, DWORD* handle);
BOOL GetFileVersionInfoW(const wchar_t* fileName, DWORD handle, DWORD size, void* data);
// Sub-block "\" only: a pointer into the block to its VS_FIXEDFILEINFO.
BOOL VerQueryValueW(const void* block, const wchar_t* subBlock, void** buffer, UINT* length);

// ---------------------------------------------------------------------------------------------
// Computer names: NetBIOS from the OS profile; DNS host and domain from [os] DnsHostname and
// DnsDomain, else from the host's name.

enum COMPUTER_NAME_FORMAT {
    ComputerNameNetBIOS,
    ComputerNameDnsHostname,
    ComputerNameDnsDomain,
    ComputerNameDnsFullyQualified,
    ComputerNamePhysicalNetBIOS,
    ComputerNamePhysicalDnsHostname,
    ComputerNamePhysicalDnsDomain,
    ComputerNamePhysicalDnsFullyQualified,
    ComputerNameMax
};
#define MAX_COMPUTERNAME_LENGTH 15

// *size in: buffer characters; out: the length copied, or (ERROR_MORE_DATA) the size needed with its
// terminator. An empty name succeeds with *size 0 whatever the buffer.
BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, wchar_t* buffer, DWORD* size);
// A short buffer: ERROR_BUFFER_OVERFLOW with the size needed.
BOOL GetComputerNameW(wchar_t* buffer, DWORD* size);

// ---------------------------------------------------------------------------------------------
// System information

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_ARM 5
#define PROCESSOR_ARCHITECTURE_IA64 6
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_ARM64 12
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xffff
#define PROCESSOR_INTEL_PENTIUM 586
#define PROCESSOR_AMD_X8664 8664

struct SYSTEM_INFO {
    union {
        DWORD dwOemId;
        struct {
            WORD wProcessorArchitecture;
            WORD wReserved;
        };
    };
    DWORD dwPageSize;
    void* lpMinimumApplicationAddress;
    void* lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};
using LPSYSTEM_INFO = SYSTEM_INFO*;

// The processor count is [os] NumberOfProcessors when set, else the online processors.
// GetSystemInfo answers as for the 32-bit programs the product is (x86); GetNativeSystemInfo
// gives the profile's architecture.
void GetSystemInfo(SYSTEM_INFO* info);
void GetNativeSystemInfo(SYSTEM_INFO* info);

struct MEMORYSTATUSEX {
    DWORD dwLength;
    DWORD dwMemoryLoad;
    DWORDLONG ullTotalPhys;
    DWORDLONG ullAvailPhys;
    DWORDLONG ullTotalPageFile;
    DWORDLONG ullAvailPageFile;
    DWORDLONG ullTotalVirtual;
    DWORDLONG ullAvailVirtual;
    DWORDLONG ullAvailExtendedVirtual;
};
static_assert(sizeof(MEMORYSTATUSEX) == 64);
// dwLength must be sizeof(MEMORYSTATUSEX) (else ERROR_INVALID_PARAMETER). Total physical memory is
// [os] TotalPhysicalMemory (bytes) when set.
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status);

// The process's default heap (the C run-time's allocator here). HeapCompact gives the memory of
// freed blocks back to the system; it returns the bytes still free in the heap (0 with last error
// 0 when none is), or 0 with ERROR_INVALID_HANDLE for any other handle.
HANDLE GetProcessHeap();
SIZE_T HeapCompact(HANDLE heap, DWORD flags);

struct SYSTEM_POWER_STATUS {
    BYTE ACLineStatus;
    BYTE BatteryFlag;
    BYTE BatteryLifePercent;
    BYTE SystemStatusFlag;
    DWORD BatteryLifeTime;
    DWORD BatteryFullLifeTime;
};
// [power] ACLineStatus, BatteryFlag, BatteryLifePercent of the root when set; else the host's
// batteries (/sys/class/power_supply); no battery gives BatteryFlag 128.
BOOL GetSystemPowerStatus(SYSTEM_POWER_STATUS* status);

enum LOGICAL_PROCESSOR_RELATIONSHIP {
    RelationProcessorCore = 0,
    RelationNumaNode = 1,
    RelationCache = 2,
    RelationProcessorPackage = 3,
};
struct CACHE_DESCRIPTOR {
    BYTE Level;
    BYTE Associativity;
    WORD LineSize;
    DWORD Size;
    DWORD Type;
};
struct SYSTEM_LOGICAL_PROCESSOR_INFORMATION {
    ULONG_PTR ProcessorMask;
    LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
    union {
        struct {
            BYTE Flags;
        } ProcessorCore;
        struct {
            DWORD NodeNumber;
        } NumaNode;
        CACHE_DESCRIPTOR Cache;
        ULONGLONG Reserved[2];
    };
};
// One RelationProcessorCore record per core (its logical processors in the mask) and one
// RelationProcessorPackage per package; *length is in bytes (ERROR_INSUFFICIENT_BUFFER with the size).
BOOL GetLogicalProcessorInformation(SYSTEM_LOGICAL_PROCESSOR_INFORMATION* buffer, DWORD* length);

// ---------------------------------------------------------------------------------------------
// Time

struct TIME_ZONE_INFORMATION {
    LONG Bias;
    wchar_t StandardName[32];
    SYSTEMTIME StandardDate;
    LONG StandardBias;
    wchar_t DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
};
#define TIME_ZONE_ID_UNKNOWN 0u
#define TIME_ZONE_ID_STANDARD 1u
#define TIME_ZONE_ID_DAYLIGHT 2u
#define TIME_ZONE_ID_INVALID 0xFFFFFFFFu

void GetSystemTime(SYSTEMTIME* time);
void GetSystemTimeAsFileTime(FILETIME* time);
void GetLocalTime(SYSTEMTIME* time);
// Fails with ERROR_INVALID_PARAMETER for values of 0x8000000000000000 and above.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
// Fails with ERROR_INVALID_PARAMETER for a field out of range (year 1601 to 30827).
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);
BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, FILETIME* localFileTime);
BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, FILETIME* fileTime);
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);
// Time zone null: the host's time zone (TZ rules, daylight saving of that date included); a given
// time zone applies its Bias only.
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* timeZone, const SYSTEMTIME* universal,
                                     SYSTEMTIME* local);
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* info);
// Milliseconds since boot (sleep included).
DWORD GetTickCount();
ULONGLONG GetTickCount64();
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

// ---------------------------------------------------------------------------------------------
// Shutdown

#define SHTDN_REASON_FLAG_PLANNED 0x80000000u
#define SHTDN_REASON_MAJOR_APPLICATION 0x00040000u
#define SHTDN_REASON_MINOR_SECURITY 0x00000013u

// Records the request as one line in <root>/shutdown.log and succeeds; nothing is powered off
// unless [settings] ShutdownCommand (RebootCommand for a restart) names a program, which is then
// started with its blank-separated arguments. A machine name other than this computer's:
// ERROR_BAD_NETPATH.
BOOL InitiateSystemShutdownExW(const wchar_t* machineName, const wchar_t* message, DWORD timeout,
                               BOOL forceAppsClosed, BOOL rebootAfterShutdown, DWORD reason);
