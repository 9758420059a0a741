/*
 * Implements two installer commands. CheckReq::run checks, in order, the OS version, the processor
 * count, physical memory, free space on the Program Files volume and whether kernel32 exports
 * AddDllDirectory. It stops at the first unmet requirement with 50, or at the first failed query
 * with 1. CleanAfterUpgrade::run reads -d and hands the folder to deleteOldAgentDir, which deletes
 * the tree unless the folder is or holds a drive root.
 */
#include "tool/InstallerCommands.h"

#include <string>

#include <tclap/CmdLine.h>

#include "port/errors/UtilitiesBase.h"
#include "port/logging/Log.h"
#include "port/service/Compatibility.h"
#include "port/strings/Strings.h"
#include "tool/Console.h"
#include "tool/DirectoryTree.h"
#include "windows.h"

#define PLOVIC_LOG(level, ...) LOG_AT(::tavrin::LogLevel::level, "Plovic", __VA_ARGS__)

namespace tavrin::plovic {

namespace {

constexpr ULONGLONG kMinimumMemory = 0x3E800000ull;    // 1000 MiB
constexpr ULONGLONG kMinimumFreeSpace = 0x80000000ull; // 2 GiB

// A requirement not met (50) or a failed query (1): logged and written to standard error.
int refuse(const std::wstring& text, int code) {
    PLOVIC_LOG(Error, L"%s", text);
    writeErr(text);
    return code;
}

// Windows XP SP2 / Windows Server 2003 or newer.
bool osIsXpSp2OrLater() { return isWindowsVersionOrGreater(5, 1, 2); }

} // namespace

int CheckReq::run(int, char**) {
    if (!osIsXpSp2OrLater())
        return refuse(L"OS requirements are not met: Windows XP SP2 / Windows Server 2003 or newer.", 50);

    // GetSystemInfo has no failure result, so its count is used as is; a single-core machine gets
    // 50 with the count in the text.
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    if (system.dwNumberOfProcessors < 2)
        return refuse(L"Minimum system requirements are not met: Minimum 1 GHz dual-core CPU is required (Found " +
                          std::to_wstring(system.dwNumberOfProcessors) + L" cores).",
                      50);

    MEMORYSTATUSEX memory{};
    // GlobalMemoryStatusEx needs dwLength set to the structure size before the call, or it fails.
    memory.dwLength = sizeof memory;
    if (!GlobalMemoryStatusEx(&memory))
        return refuse(L"Failed to query memory status, win32 error code: " + std::to_wstring(GetLastError()) + L".", 1);
    if (memory.ullTotalPhys < kMinimumMemory)
        return refuse(L"Minimum system requirements are not met: Minimum 1 GB of RAM is required.", 50);

    wchar_t programFiles[MAX_PATH] = {};
    const HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, programFiles);
    if (FAILED(hr))
        return refuse(L"Failed to retrieve program files path, hresult: 0x" + hex8(static_cast<uint32_t>(hr)) + L".", 1);

    // The first three characters form the volume root: "C:\Program Files" gives "C:\", which
    // GetDiskFreeSpaceExW accepts.
    const std::wstring volume = std::wstring(programFiles).substr(0, 3);
    ULARGE_INTEGER available{}, total{}, totalFree{};
    if (!GetDiskFreeSpaceExW(volume.c_str(), &available, &total, &totalFree))
        return refuse(L"Failed to query disk free space, win32 error code: " + std::to_wstring(GetLastError()) + L".", 1);
    // available is the space free to the calling user, so a disk quota can lead to the refusal
    // even when totalFree is larger.
    if (available.QuadPart < kMinimumFreeSpace)
        return refuse(L"Minimum system requirements are not met: Minimum 2 GB of free disk space is required.", 50);

    // The update counts as installed when kernel32 exports AddDllDirectory; the function is only
    // looked up, never called.
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (!kernel32 || !GetProcAddress(kernel32, "AddDllDirectory"))
        return refuse(L"Minimum system requirements are not met: Microsoft KB2533623 (Insecure library loading could "
                      L"allow remote code execution) must be installed. After installation of the update you need to "
                      L"restart your computer and begin the agent installation process again.",
                      50);

    writeOutNoNewline(L"Minimum system requirements are met.");
    return 0;
}

bool deleteOldAgentDir(const std::wstring& folder) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    // A missing path or a plain file means nothing to delete and answers true, so running the
    // cleanup twice still succeeds.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
    // A folder that holds a drive (C: of this machine lies inside its root, which Z: names) would
    // take the drive with it: refused as the root of a drive itself is.
    if (holdsDriveRoot(folder)) {
        const std::wstring text = L"Refusing to delete " + folder + L": it is the root of a drive";
        PLOVIC_LOG(Error, L"%s", text);
        writeErr(text);
        return false;
    }
    PLOVIC_LOG(Info, L"Deleting old agent dir %s", folder);
    // The callback answers true for every path and error code, and the function answers true
    // whatever removal reports.
    removeDirectoryTree(folder, [](const std::wstring&, DWORD) { return true; });
    return true;
}

int CleanAfterUpgrade::run(int argc, char** argv) {
    TCLAP::CmdLine cmd(kParserMessage, kParserDelimiter, kParserVersion);
    // Optional: without -d nothing is deleted and the command answers 0.
    TCLAP::ValueArg<std::string> dir("d", "dir", "Old agent dir to delete", false, "", "string", cmd);
    cmd.parse(argc, argv);
    bool refused = false;
    runGuarded(
        [&] {
            // refused comes only from deleteOldAgentDir's answer, so exit code 1 means a refused
            // drive root.
            if (argc > 2 && dir.isSet()) refused = !deleteOldAgentDir(utf8ToUtf16(dir.getValue()));
        },
        L"Cleanup LevelDB dir");
    return refused ? 1 : 0;
}

} // namespace tavrin::plovic
