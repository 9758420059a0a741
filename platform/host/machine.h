// The machine root: the folder that holds everything machine-wide (drives, environment, OS profile,
// registry, named objects, services). Named by PLATFORM_ROOT; a default serves installed use.
// The functions that turn Windows paths into Linux paths and back live here and nowhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win/basetypes.h"

namespace platform {

constexpr const char* kDefaultMachineRoot = "/var/lib/tavrin-machine";

// The machine root folder (PLATFORM_ROOT, else the default). No trailing slash.
std::string machineRoot();
// A path under the machine root: machineRoot() + "/" + relative.
std::string rootPath(const std::string& relative);
// Drops cached settings so that the next call re-reads the root's settings file
// (for tools and tests that rewrite it while running).
void reloadMachineSettings();
// A number that changes whenever the cached settings are dropped or read anew: what was taken from
// the settings under one number still holds while it stays the same (and PLATFORM_ROOT too).
uint64_t machineSettingsGeneration();

// The settings file of a root ("machine.ini"): INI sections [drives], [devices], [environment],
// [os], [settings]. Missing keys take the defaults below.
std::string settingsFilePath();
// A value of the settings file, or the default when it is absent.
std::string setting(const std::string& section, const std::string& key, const std::string& fallback = {});
bool settingFlag(const std::string& section, const std::string& key, bool fallback = false);
// Writes one value into the root's settings file (machine setup and tests).
bool writeSetting(const std::string& section, const std::string& key, const std::string& value);

struct Drive {
    wchar_t letter;            // upper case
    std::string linuxRoot;     // no trailing slash except for "/"
    std::wstring devicePath;   // such as \Device\HarddiskVolume1
};
// The drive table: [drives] "C=<linux folder>" and [devices] "C=\Device\HarddiskVolume1".
// Defaults: C: is <root>/drive_c (\Device\HarddiskVolume1), Z: is / (\Device\HarddiskVolume2).
std::vector<Drive> drives();
std::optional<Drive> driveForLetter(wchar_t letter);

// Windows path -> Linux path. Accepts drive paths ("C:\x", "c:/x"), "\\?\" and "\??\" prefixes,
// NT device paths ("\Device\HarddiskVolume1\x"), rooted paths ("\x", on the current drive) and
// relative paths (against the current directory). "." and ".." are folded, trailing dots and
// blanks of components dropped, and each existing component is matched without regard to case.
// On failure returns nullopt and sets *error (ERROR_PATH_NOT_FOUND for an unknown drive,
// ERROR_BAD_NETPATH for UNC paths, ERROR_INVALID_NAME for an empty path).
std::optional<std::string> toLinuxPath(std::wstring_view windowsPath, DWORD* error = nullptr);
// The components of the part of a Windows path after its root ('\' and '/' separate them): "."
// is dropped and ".." takes back the component before it, never climbing above the root;
// trimDots drops the trailing dots and blanks of each component, as Win32 reads names.
std::vector<std::wstring> pathComponents(std::wstring_view rest, bool trimDots);
// Linux path -> Windows drive path: the drive whose root is the longest prefix ("C:\x\y").
std::wstring toWindowsPath(const std::string& linuxPath);
// Linux path -> NT device path ("\Device\HarddiskVolume2\usr\bin\ls").
std::wstring toDevicePath(const std::string& linuxPath);
// The current directory as a Windows path.
std::wstring currentDirectory();

// The Windows environment of the machine ([environment] of the root) with this process's changes
// on top. Names are case-insensitive.
std::optional<std::wstring> environmentVariable(std::wstring_view name);
void setEnvironmentVariable(std::wstring_view name, const std::optional<std::wstring>& value);
// %NAME% expansion; unknown names are left as written. (Named apart from the product's own
// expandEnvironment, port/files/PathUtils.h, so that code that sees both calls either plainly.)
std::wstring expandWindowsEnvironment(std::wstring_view text);

// The operating-system profile ([os] of the root).
struct OsProfile {
    DWORD majorVersion = 10;
    DWORD minorVersion = 0;
    DWORD buildNumber = 19045;
    DWORD platformId = 2;
    std::wstring csdVersion;   // such as "Service Pack 3"; empty without a service pack
    WORD servicePackMajor = 0;
    WORD servicePackMinor = 0;
    WORD suiteMask = 0x100;
    BYTE productType = 1;      // 1 workstation, 2 domain controller, 3 server
    std::wstring productName = L"Windows 10 Pro";
    std::wstring architecture = L"x86"; // as the product is a 32-bit program: "x86" or "AMD64"
    std::wstring computerName;  // default: the host name in upper case
};
OsProfile osProfile();

} // namespace platform
