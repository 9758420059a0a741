// The installed Debian packages as read-only uninstall entries: one key per package that dpkg's
// status database lists as "install ok installed", under
// \REGISTRY\MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\<package>, with
//   DisplayName = the package, DisplayVersion = its Version, Publisher = its Maintainer,
//   EstimatedSize = its Installed-Size (KiB, as Windows keeps it), UninstallString = "dpkg -r <package>",
// and the key's last-write time = the modification time of the package's file list (info/<package>.list).
// The status file is [software] DpkgStatus of the machine root (default /var/lib/dpkg/status); it is
// read again whenever it changes.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "registry/RegistryView.h"
#include "win/errors.h"
#include "win/registry.h"
#include "host/machine.h"
#include "host/text.h"
#include "host/process.h"

namespace platform {
namespace {

const wchar_t kUninstall[] = L"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// A full name in one spelling: upper case, single separators, no trailing one.
std::wstring normalized(std::wstring_view fullName) {
    std::wstring out;
    size_t i = 0;
    while (i < fullName.size()) {
        while (i < fullName.size() && fullName[i] == L'\\') ++i;
        size_t start = i;
        while (i < fullName.size() && fullName[i] != L'\\') ++i;
        if (i > start) out += L"\\" + upcaseName(fullName.substr(start, i - start));
    }
    return out;
}

uint64_t fileTimeOf(const struct stat& st) { return fileTimeFromTimespec(st.st_mtim); }

RegistryValue text(const wchar_t* name, const std::string& utf8) {
    std::wstring w = utf8ToWide(utf8);
    w.push_back(L'\0'); // stored with its terminator, as Windows programs write REG_SZ
    return RegistryValue{name, REG_SZ, wideToUtf16le(w)};
}

RegistryValue dword(const wchar_t* name, uint32_t v) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return RegistryValue{name, REG_DWORD, bytes};
}

// One paragraph of the status file: field names in lower case, continuation lines joined.
using Paragraph = std::vector<std::pair<std::string, std::string>>;

std::string field(const Paragraph& p, const char* name) {
    for (auto& [k, v] : p)
        if (k == name) return v;
    return {};
}

std::vector<Paragraph> readParagraphs(std::istream& in) {
    std::vector<Paragraph> out;
    Paragraph current;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) {
            if (!current.empty()) out.push_back(std::move(current));
            current.clear();
            continue;
        }
        if (line[0] == ' ' || line[0] == '\t') {
            if (!current.empty()) current.back().second += "\n" + line.substr(1);
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        size_t b = value.find_first_not_of(" \t");
        value = b == std::string::npos ? std::string() : value.substr(b);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        current.emplace_back(lowerAscii(line.substr(0, colon)), value);
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

struct Snapshot {
    std::string statusPath;
    struct stat status {};
    bool valid = false;
    std::vector<std::shared_ptr<const ViewKey>> packages; // in enumeration order
    std::vector<std::wstring> upperNames;                 // of the packages, in the same order
    DWORD maxNameChars = 0;
};

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::shared_ptr<const Snapshot> build(const std::string& statusPath, const struct stat& st) {
    auto snap = std::make_shared<Snapshot>();
    snap->statusPath = statusPath;
    snap->status = st;
    snap->valid = true;
    std::ifstream in(statusPath);
    std::string infoFolder = statusPath.substr(0, statusPath.find_last_of('/') + 1) + "info/";
    std::vector<std::shared_ptr<const ViewKey>> list;
    std::set<std::wstring> names;
    for (auto& p : readParagraphs(in)) {
        std::string package = field(p, "package");
        if (package.empty() || package.find_first_of("\\/") != std::string::npos) continue;
        std::istringstream status(field(p, "status"));
        std::string want, flag, state;
        status >> want >> flag >> state;
        if (want != "install" || flag != "ok" || state != "installed") continue;
        std::string arch = field(p, "architecture");
        // A package installed for two architectures: the second one is named with its architecture.
        std::wstring keyName = utf8ToWide(package);
        if (!names.insert(upcaseName(keyName)).second) {
            keyName += L":" + utf8ToWide(arch);
            if (!names.insert(upcaseName(keyName)).second) continue;
        }
        auto key = std::make_shared<ViewKey>();
        key->fullName = std::wstring(kUninstall) + L"\\" + keyName;
        key->data.name = keyName;
        struct stat listStat {};
        if (::stat((infoFolder + package + ".list").c_str(), &listStat) == 0 ||
            ::stat((infoFolder + package + ":" + arch + ".list").c_str(), &listStat) == 0)
            key->data.lastWriteTime = fileTimeOf(listStat);
        else
            key->data.lastWriteTime = fileTimeOf(st);
        key->data.values.push_back(text(L"DisplayName", package));
        key->data.values.push_back(text(L"DisplayVersion", field(p, "version")));
        std::string maintainer = field(p, "maintainer");
        if (!maintainer.empty()) key->data.values.push_back(text(L"Publisher", maintainer));
        std::string size = field(p, "installed-size");
        if (!size.empty() && size.find_first_not_of("0123456789") == std::string::npos && size.size() <= 9)
            key->data.values.push_back(dword(L"EstimatedSize", static_cast<uint32_t>(std::stoul(size))));
        key->data.values.push_back(text(L"UninstallString", "dpkg -r " + package));
        list.push_back(std::move(key));
    }
    std::vector<std::pair<std::wstring, std::shared_ptr<const ViewKey>>> sorted;
    for (auto& k : list) sorted.emplace_back(upcaseName(k->data.name), k);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [upper, k] : sorted) {
        snap->maxNameChars = std::max<DWORD>(snap->maxNameChars, static_cast<DWORD>(k->data.name.size()));
        snap->upperNames.push_back(upper);
        snap->packages.push_back(k);
    }
    return snap;
}

// The packages of the current status file, read again only when it changed. The list is kept only
// while something holds it (an open handle of the Uninstall key pins it, so that an enumeration
// reads the file once); an idle process keeps none of it.
std::shared_ptr<const Snapshot> packages() {
    static std::mutex mutex;
    static std::weak_ptr<const Snapshot> cached;
    std::string path = setting("software", "DpkgStatus", "/var/lib/dpkg/status");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::make_shared<Snapshot>();
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<const Snapshot> snapshot = cached.lock();
    if (!snapshot || snapshot->statusPath != path || !sameFile(snapshot->status, st)) {
        snapshot = build(path, st);
        cached = snapshot;
    }
    return snapshot;
}

} // namespace

namespace {

bool isUninstallKey(std::wstring_view fullName) { return normalized(fullName) == normalized(kUninstall); }

// The store's sub-keys in enumeration order with their upper-case names.
DWORD storeSubKeys(const RegistryKey* key, std::vector<std::pair<std::wstring, RegistrySubKey>>& out) {
    out.clear();
    if (!key) return ERROR_SUCCESS;
    std::vector<RegistrySubKey> list;
    DWORD e = key->subKeys(list);
    if (e != ERROR_SUCCESS) return e;
    for (auto& s : list) out.emplace_back(upcaseName(s.name), s);
    return ERROR_SUCCESS;
}

// Walks the merged list in order; visit returns false to stop.
template <typename Visit>
void walkMerged(const std::vector<std::pair<std::wstring, RegistrySubKey>>& store, const Snapshot& view, Visit visit) {
    size_t i = 0, j = 0;
    while (i < store.size() || j < view.packages.size()) {
        if (j < view.packages.size() && i < store.size() && store[i].first == view.upperNames[j]) {
            ++j; // hidden by the store's key of the same name
            continue;
        }
        bool takeStore = j >= view.packages.size() || (i < store.size() && store[i].first < view.upperNames[j]);
        const RegistrySubKey entry = takeStore ? store[i++].second
                                               : RegistrySubKey{view.packages[j]->data.name,
                                                                view.packages[j++]->data.lastWriteTime};
        if (!visit(entry)) return;
    }
}

} // namespace

DWORD mergedSubKeyAt(const RegistryKey* storeKey, std::wstring_view fullName, size_t index, RegistrySubKey& out) {
    if (storeKey && !isUninstallKey(fullName)) return storeKey->subKeyAt(index, out);
    std::vector<std::pair<std::wstring, RegistrySubKey>> store;
    DWORD e = storeSubKeys(storeKey, store);
    if (e != ERROR_SUCCESS) return e;
    auto view = packages();
    size_t at = 0;
    bool found = false;
    walkMerged(store, *view, [&](const RegistrySubKey& s) {
        if (at++ != index) return true;
        out = s;
        found = true;
        return false;
    });
    return found ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS;
}

DWORD mergedSubKeyCount(const RegistryKey* storeKey, std::wstring_view fullName, DWORD& count, DWORD* maxNameChars) {
    if (storeKey && !isUninstallKey(fullName)) return storeKey->subKeyCount(count, maxNameChars);
    std::vector<std::pair<std::wstring, RegistrySubKey>> store;
    DWORD e = storeSubKeys(storeKey, store);
    if (e != ERROR_SUCCESS) return e;
    auto view = packages();
    count = 0;
    DWORD longest = 0;
    walkMerged(store, *view, [&](const RegistrySubKey& s) {
        ++count;
        longest = std::max<DWORD>(longest, static_cast<DWORD>(s.name.size()));
        return true;
    });
    if (maxNameChars) *maxNameChars = longest;
    return ERROR_SUCCESS;
}

std::shared_ptr<const void> pinView(std::wstring_view fullName) {
    if (!isUninstallKey(fullName)) return nullptr;
    return packages();
}

std::shared_ptr<const ViewKey> viewKey(std::wstring_view fullName) {
    std::wstring want = normalized(fullName);
    std::wstring parent = normalized(kUninstall);
    if (want.size() < parent.size() || want.compare(0, parent.size(), parent) != 0) return nullptr;
    auto snap = packages();
    if (want == parent) {
        // The Uninstall key itself, for a store that does not have it, while there are packages to show.
        if (!snap->valid) return nullptr;
        auto key = std::make_shared<ViewKey>();
        key->fullName = kUninstall;
        key->data.name = L"Uninstall";
        key->data.lastWriteTime = snap->valid ? fileTimeOf(snap->status) : 0;
        key->container = true;
        return key;
    }
    if (want[parent.size()] != L'\\') return nullptr;
    std::wstring_view name = std::wstring_view(want).substr(parent.size() + 1);
    auto it = std::lower_bound(snap->upperNames.begin(), snap->upperNames.end(), name);
    if (it == snap->upperNames.end() || *it != name) return nullptr;
    return snap->packages[static_cast<size_t>(it - snap->upperNames.begin())];
}

} // namespace platform
