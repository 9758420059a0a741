// FindFirstFileW / FindNextFileW / FindClose: a listing taken when the search starts.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "files/FileObject.h"
#include "shared/RegistryStore.h"
#include "win/errors.h"
#include "win/files.h"
#include "win/handles.h"
#include "host/machine.h"
#include "host/text.h"
#include "host/errors.h"

namespace {

// One search's listing, taken whole when FindFirstFileW runs, so later changes to the folder never
// show in it; FindNextFileW hands out entries[next] and advances next under mutex, so two threads
// sharing one handle never get the same entry.
class FindObject : public platform::KernelObject {
public:
    // FindNextFileW and FindClose ask referenceHandle for Other and then narrow with
    // dynamic_pointer_cast, so a handle to some other Other object comes back null and fails as
    // ERROR_INVALID_HANDLE.
    platform::ObjectType type() const override { return platform::ObjectType::Other; }
    std::mutex mutex;
    std::vector<WIN32_FIND_DATAW> entries;
    // Starts at 1 once FindFirstFileW has handed out entry 0 itself.
    size_t next = 0;
};

// Windows wildcard match: '*' any run, '?' one character; without regard to case.
bool matches(std::wstring_view pattern, std::wstring_view name) {
    if (pattern == L"*.*" || pattern == L"*") return true;
    std::wstring p = platform::upcaseName(pattern), n = platform::upcaseName(name);
    // star is where the last '*' sits and mark is the first name position it has not yet
    // swallowed; on a mismatch the star takes one more character. Pattern "A*C", name "ABC": A
    // matches, '*' sets star=1 and mark=1, 'C' against 'B' fails, so pi=2 and ni=mark=2, 'C'
    // matches, and pi ends at 3, the pattern's size: a match.
    size_t pi = 0, ni = 0, star = std::wstring::npos, mark = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == L'?' || p[pi] == n[ni])) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p[pi] == L'*') {
            star = pi++;
            mark = ni;
        } else if (star != std::wstring::npos) {
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == L'*') ++pi;
    return pi == p.size();
}

// Returns false, and the caller drops the name, when the wide name cannot fit cFileName with its
// NUL or neither stat nor lstat works; stat follows links, and lstat lets a link to nothing still
// be listed with its own attributes.
bool fillEntry(const std::string& folder, const std::string& name, WIN32_FIND_DATAW& d) {
    std::wstring wide = platform::utf8ToWide(name);
    if (wide.size() >= MAX_PATH) return false;
    // Avoids "//name" when the folder is the host root.
    std::string full = folder == "/" ? "/" + name : folder + "/" + name;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0 && ::lstat(full.c_str(), &st) != 0) return false;
    WIN32_FILE_ATTRIBUTE_DATA a{};
    platform::fillAttributeData(st, full, a);
    // Zeroes every field not copied below, such as the alternate name.
    std::memset(&d, 0, sizeof d);
    d.dwFileAttributes = a.dwFileAttributes;
    d.ftCreationTime = a.ftCreationTime;
    d.ftLastAccessTime = a.ftLastAccessTime;
    d.ftLastWriteTime = a.ftLastWriteTime;
    d.nFileSizeHigh = a.nFileSizeHigh;
    d.nFileSizeLow = a.nFileSizeLow;
    std::wmemcpy(d.cFileName, wide.c_str(), wide.size() + 1);
    return true;
}

bool isDriveRoot(const std::string& folder) {
    for (auto& d : platform::drives())
        if (d.linuxRoot == folder) return true;
    return false;
}

} // namespace

HANDLE FindFirstFileW(const wchar_t* fileName, LPWIN32_FIND_DATAW findData) {
    if (!fileName || !findData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Split at the last separator: "C:\dir\*.txt" gives folder "C:\dir\" and pattern "*.txt"; a
    // bare pattern searches "."; a trailing separator leaves an empty pattern, which fails as
    // ERROR_FILE_NOT_FOUND.
    std::wstring spec(fileName);
    size_t sep = spec.find_last_of(L"\\/");
    std::wstring folderPart = sep == std::wstring::npos ? L"." : spec.substr(0, sep + 1);
    std::wstring pattern = sep == std::wstring::npos ? spec : spec.substr(sep + 1);
    if (pattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto folder = platform::linuxPathOf(folderPart.c_str());
    if (!folder) return INVALID_HANDLE_VALUE;
    DIR* dir = ::opendir(folder->c_str());
    if (!dir) {
        // A missing or non-folder path is the folder's fault, so it reports ERROR_PATH_NOT_FOUND
        // rather than file not found.
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : platform::win32FromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    // Pairs of upcased wide name and host bytes: sorting orders by the upcased name, so the
    // listing is alphabetical without regard to case, with ties settled by the bytes.
    std::vector<std::pair<std::wstring, std::string>> names;
    while (dirent* e = ::readdir(dir)) {
        // The host's own "." and ".." are dropped; they are put back below in a fixed place.
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        names.emplace_back(platform::upcaseName(platform::utf8ToWide(e->d_name)), e->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    if (!isDriveRoot(*folder)) {
        // Inserting ".." and then "." at the front yields ".", "..", then the sorted names.
        names.insert(names.begin(), {L"..", ".."});
        names.insert(names.begin(), {L".", "."});
    }
    auto find = std::make_shared<FindObject>();
    for (auto& n : names) {
        // "." and ".." go through the pattern too, so "*" lists them and "*.txt" does not.
        if (!matches(pattern, platform::utf8ToWide(n.second))) continue;
        WIN32_FIND_DATAW d;
        if (fillEntry(*folder, n.second, d)) find->entries.push_back(d);
    }
    // With nothing matched, no handle is made at all.
    if (find->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *findData = find->entries[0];
    find->next = 1;
    HANDLE h = platform::insertHandle(find, 0);
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW findData) {
    DWORD error = 0;
    auto f = std::dynamic_pointer_cast<FindObject>(platform::referenceHandle(find, platform::ObjectType::Other, 0, &error));
    if (!f || !findData) {
        SetLastError(f ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(f->mutex);
    // Once the listing is used up, every later call fails with ERROR_NO_MORE_FILES, and next stays
    // where it is.
    if (f->next >= f->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *findData = f->entries[f->next++];
    return TRUE;
}

BOOL FindClose(HANDLE find) {
    DWORD error = 0;
    // Checks that this is a find handle first, so FindClose on some other handle fails instead of
    // closing it.
    auto f = std::dynamic_pointer_cast<FindObject>(platform::referenceHandle(find, platform::ObjectType::Other, 0, &error));
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(find);
}
