// Path functions, drives, DOS devices and the shell's special folders.
#include <sys/stat.h>

#include <cstring>
#include <cwctype>
#include <vector>

#include "files/FileObject.h"
#include "win/errors.h"
#include "win/files.h"
#include "win/paths.h"
#include "host/machine.h"
#include "host/errors.h"
#include "host/text.h"

namespace {

bool isSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// Returns false, and the DWORD callers write "fail(e), 0" so that the comma operator yields 0.
bool fail(DWORD error) {
    SetLastError(error);
    return false;
}

// Copies text into a caller's buffer of `chars` characters: the length without the NUL when it
// fits, else the size needed with it.
DWORD copyOut(const std::wstring& text, wchar_t* buffer, DWORD chars) {
    // Text "C:\a" (4 characters) with chars 4 returns 5, the size needed; with chars 5 it copies
    // all 5 including the NUL and returns 4. A null buffer always gets the size needed.
    if (!buffer || chars <= text.size()) return static_cast<DWORD>(text.size() + 1);
    std::wmemcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

// Splits a path into its root ("C:\", "C:", "\\server\share\", "\", or nothing) and the rest.
size_t rootLength(std::wstring_view p) {
    // "C:\x" gives 3 and "C:x" gives 2.
    if (p.size() >= 2 && std::iswalpha(p[0]) && p[1] == L':') return p.size() >= 3 && isSep(p[2]) ? 3 : 2;
    if (p.size() >= 2 && isSep(p[0]) && isSep(p[1])) {
        // \\server\share\ (or \\?\ and \\.\ prefixes followed by their own root)
        if (p.size() >= 4 && (p[2] == L'?' || p[2] == L'.') && isSep(p[3])) return 4 + rootLength(p.substr(4));
        size_t server = p.find_first_of(L"\\/", 2);
        if (server == std::wstring_view::npos) return p.size();
        size_t share = p.find_first_of(L"\\/", server + 1);
        // "\\server\share\dir" ends the root after the separator that follows the share;
        // "\\server" or "\\server\share" with nothing after is all root.
        return share == std::wstring_view::npos ? p.size() : share + 1;
    }
    if (!p.empty() && isSep(p[0])) return 1;
    return 0;
}

// Folds "." and ".." in the part after the root; ".." never climbs above the root. Keeps a
// trailing separator. trimDots: drop trailing dots and blanks of components (Win32 rules).
std::wstring fold(std::wstring_view root, std::wstring_view rest, bool trimDots) {
    // pathComponents drops the trailing separator, so it is remembered here; it comes back only
    // when components remain, so "C:\" plus "\" stays "C:\".
    const bool trailing = !rest.empty() && isSep(rest.back());
    const std::vector<std::wstring> parts = platform::pathComponents(rest, trimDots);
    std::wstring out(root);
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += L'\\';
        out += parts[k];
    }
    if (trailing && !parts.empty()) out += L'\\';
    return out;
}

std::wstring fullPath(std::wstring_view name) {
    // These are returned untouched: no slash conversion, no folding.
    if (name.size() >= 4 && name.substr(0, 4) == L"\\\\?\\") return std::wstring(name); // taken literally
    std::wstring p(name);
    for (auto& c : p)
        if (c == L'/') c = L'\\';
    std::wstring cwd = platform::currentDirectory();
    // "D:foo" with current folder "C:\work" resolves against "D:\" to "D:\foo"; with current
    // folder "D:\work" it becomes "D:\work\foo". substr(3) strips the "X:\" of the base.
    if (p.size() >= 2 && std::iswalpha(p[0]) && p[1] == L':') {
        wchar_t letter = platform::upcaseChar(p[0]);
        if (p.size() >= 3 && p[2] == L'\\') return fold(std::wstring(1, letter) + L":\\", p.substr(3), true);
        // Drive-relative: against the current folder when it is on that drive.
        std::wstring base = (platform::upcaseChar(cwd[0]) == letter) ? cwd : std::wstring(1, letter) + L":\\";
        return fold(std::wstring(1, letter) + L":\\", base.substr(3) + L"\\" + p.substr(2), true);
    }
    if (p.size() >= 2 && p[0] == L'\\' && p[1] == L'\\') {
        size_t root = rootLength(p);
        std::wstring r = p.substr(0, root);
        // "\\.\C:x" has root "\\.\C:" with text after it, so a separator is added, giving
        // "\\.\C:\x".
        if (!r.empty() && r.back() != L'\\' && root < p.size()) r += L'\\';
        return fold(r, p.substr(root), true);
    }
    // Rooted but without a drive: takes the current drive, so "\tmp" with current folder "C:\work"
    // becomes "C:\tmp".
    if (!p.empty() && p[0] == L'\\') return fold(cwd.substr(0, 2) + L"\\", p.substr(1), true);
    // Relative: appended to the current folder, and ".." folds away, so "..\b" from "C:\work\a"
    // becomes "C:\work\b".
    return fold(cwd.substr(0, 3), cwd.substr(3) + L"\\" + p, true);
}

bool exists(const std::wstring& windowsPath) {
    auto lp = platform::toLinuxPath(windowsPath);
    struct stat st {};
    // False when the path has no host form or stat fails; stat follows links, so a link to nothing
    // counts as absent.
    return lp && ::stat(lp->c_str(), &st) == 0;
}

// Relative only when there is no root of any kind; "C:x" and "\x" are not relative here.
bool isRelative(std::wstring_view p) { return rootLength(p) == 0; }

} // namespace

BOOL PathCanonicalizeW(wchar_t* buffer, const wchar_t* path) {
    if (!buffer || !path) return fail(ERROR_INVALID_PARAMETER);
    std::wstring_view p(path);
    if (p.size() >= MAX_PATH) return fail(ERROR_INVALID_PARAMETER);
    std::wstring out;
    if (p.empty()) {
        out = L"\\";
    } else {
        size_t root = rootLength(p);
        std::wstring r(p.substr(0, root));
        // trimDots is false here, so trailing dots of components are kept, unlike in fullPath.
        out = fold(r, p.substr(root), false);
        // Input that folds to nothing, such as ".", becomes "\".
        if (out.empty()) out = L"\\";
    }
    if (out.size() >= MAX_PATH) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::wmemcpy(buffer, out.c_str(), out.size() + 1);
    return TRUE;
}

DWORD GetLongPathNameW(const wchar_t* shortPath, wchar_t* longPath, DWORD bufferChars) {
    // The comma operator sets the error and returns 0.
    if (!shortPath) return fail(ERROR_INVALID_PARAMETER), 0;
    auto lp = platform::linuxPathOf(shortPath);
    if (!lp) return 0;
    struct stat st {};
    if (::stat(lp->c_str(), &st) != 0) {
        SetLastError(platform::win32FromErrnoForPath(errno, *lp));
        return 0;
    }
    // There are no short names here: every component is already in its long form.
    return copyOut(shortPath, longPath, bufferChars);
}

DWORD GetFullPathNameW(const wchar_t* fileName, DWORD bufferChars, wchar_t* buffer, wchar_t** filePart) {
    if (!fileName || !*fileName) return fail(ERROR_INVALID_NAME), 0;
    std::wstring full = fullPath(fileName);
    DWORD r = copyOut(full, buffer, bufferChars);
    // Set only when the copy took place (r is the length, not the size needed); it points into the
    // caller's buffer after the last backslash, and is null when the path ends in a separator, as
    // "C:\dir\" does.
    if (filePart && r == full.size()) {
        size_t last = full.find_last_of(L'\\');
        *filePart = (last == std::wstring::npos || last + 1 == full.size()) ? nullptr : buffer + last + 1;
    }
    return r;
}

BOOL PathFindOnPathW(wchar_t* buffer, const wchar_t** otherDirs) {
    if (!buffer || !*buffer) return fail(ERROR_INVALID_PARAMETER);
    std::wstring name(buffer);
    // Writes the full path over the caller's buffer on success; a candidate whose full form needs
    // MAX_PATH characters or more is passed over.
    auto found = [&](const std::wstring& candidate) {
        if (!exists(candidate)) return false;
        std::wstring full = fullPath(candidate);
        if (full.size() >= MAX_PATH) return false;
        std::wmemcpy(buffer, full.c_str(), full.size() + 1);
        return true;
    };
    // A name with a root is checked only as given, never against the search folders.
    if (!isRelative(name)) return found(name) ? TRUE : fail(ERROR_FILE_NOT_FOUND);
    std::vector<std::wstring> dirs;
    for (const wchar_t** d = otherDirs; d && *d; ++d) dirs.emplace_back(*d);
    std::wstring systemRoot = platform::environmentVariable(L"SystemRoot").value_or(L"C:\\Windows");
    // Search order: otherDirs in their order, then system32, SystemRoot, then each PATH entry.
    dirs.push_back(systemRoot + L"\\system32");
    dirs.push_back(systemRoot);
    std::wstring path = platform::environmentVariable(L"PATH").value_or(L"");
    size_t i = 0;
    // <= visits the piece after the last ';'; empty pieces, such as the one from an empty PATH,
    // are skipped once quotes are stripped and variables expanded.
    while (i <= path.size()) {
        size_t j = path.find(L';', i);
        if (j == std::wstring::npos) j = path.size();
        std::wstring dir = path.substr(i, j - i);
        i = j + 1;
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        dir = platform::expandWindowsEnvironment(dir);
        if (!dir.empty()) dirs.push_back(dir);
    }
    for (auto& dir : dirs) {
        if (dir.empty()) continue;
        std::wstring candidate = dir + (isSep(dir.back()) ? L"" : L"\\") + name;
        if (found(candidate)) return TRUE;
    }
    return fail(ERROR_FILE_NOT_FOUND);
}

BOOL PathIsNetworkPathW(const wchar_t* path) {
    if (!path) return FALSE;
    std::wstring_view p(path);
    // Only all-upper or all-lower "UNC" is recognised after "\\?\".
    if (p.size() >= 8 && (p.substr(0, 8) == L"\\\\?\\UNC\\" || p.substr(0, 8) == L"\\\\?\\unc\\")) return TRUE;
    if (p.size() >= 2 && isSep(p[0]) && isSep(p[1])) {
        // Other "\\?\" and "\\.\" paths are local device paths; any other leading pair of
        // separators is a UNC path.
        bool prefixed = p.size() >= 4 && (p[2] == L'?' || p[2] == L'.') && isSep(p[3]);
        return prefixed ? FALSE : TRUE;
    }
    return FALSE; // this machine has no network drives
}

BOOL PathFileExistsW(const wchar_t* path) {
    if (!path || !*path) return FALSE;
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES ? TRUE : FALSE;
}

DWORD QueryDosDeviceW(const wchar_t* deviceName, wchar_t* targetPath, DWORD maxChars) {
    std::wstring out;
    auto table = platform::drives();
    // With no name, lists every drive as "X:" and a NUL, e.g. "A:\0C:\0", and the NUL added below
    // ends the list.
    if (!deviceName) {
        for (auto& d : table) {
            out += d.letter;
            out += L':';
            out += L'\0';
        }
    } else {
        std::wstring_view n(deviceName);
        for (auto& d : table) {
            // The name must be exactly a letter and a colon; the letter is compared after upcasing
            // and the first matching drive wins.
            if (n.size() == 2 && n[1] == L':' && platform::upcaseChar(n[0]) == d.letter) {
                out = d.devicePath;
                out += L'\0';
                break;
            }
        }
        if (out.empty()) return fail(ERROR_FILE_NOT_FOUND), 0;
    }
    out += L'\0';
    // Nothing is copied unless every character, both final NULs included, fits.
    if (!targetPath || maxChars < out.size()) return fail(ERROR_INSUFFICIENT_BUFFER), 0;
    std::wmemcpy(targetPath, out.data(), out.size());
    return static_cast<DWORD>(out.size());
}

DWORD GetLogicalDrives() {
    DWORD mask = 0;
    for (auto& d : platform::drives())
        if (d.letter >= L'A' && d.letter <= L'Z') mask |= 1u << (d.letter - L'A');
    return mask;
}

HRESULT SHGetFolderPathW(HWND, int folder, HANDLE, DWORD, wchar_t* path) {
    if (!path) return E_INVALIDARG;
    auto env = [](const wchar_t* name, const wchar_t* fallback) {
        return platform::environmentVariable(name).value_or(fallback);
    };
    std::wstring result;
    // The create flag is masked off to pick the folder and honoured after the path is known.
    switch (folder & ~CSIDL_FLAG_CREATE) {
    case CSIDL_PROGRAM_FILES: result = env(L"ProgramFiles", L"C:\\Program Files"); break;
    case CSIDL_PROGRAM_FILESX86:
        // Falls back to ProgramFiles, then to the literal.
        result = env(L"ProgramFiles(x86)", env(L"ProgramFiles", L"C:\\Program Files").c_str());
        break;
    case CSIDL_PROGRAM_FILES_COMMON: result = env(L"CommonProgramFiles", L"C:\\Program Files\\Common Files"); break;
    case CSIDL_COMMON_APPDATA: result = env(L"ProgramData", L"C:\\ProgramData"); break;
    case CSIDL_WINDOWS: result = env(L"SystemRoot", L"C:\\Windows"); break;
    case CSIDL_SYSTEM: result = env(L"SystemRoot", L"C:\\Windows") + L"\\system32"; break;
    case CSIDL_APPDATA: result = env(L"APPDATA", L""); break;
    case CSIDL_LOCAL_APPDATA: result = env(L"LOCALAPPDATA", L""); break;
    default: return E_INVALIDARG;
    }
    // An unset APPDATA or LOCALAPPDATA ends up here as E_INVALIDARG.
    if (result.empty()) return E_INVALIDARG;
    if (result.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW);
    if (folder & CSIDL_FLAG_CREATE) {
        int e = SHCreateDirectoryExW(nullptr, result.c_str(), nullptr);
        // A folder that is already there is not an error.
        if (e != ERROR_SUCCESS && e != ERROR_ALREADY_EXISTS) return HRESULT_FROM_WIN32(static_cast<DWORD>(e));
    }
    std::wmemcpy(path, result.c_str(), result.size() + 1);
    return S_OK;
}
