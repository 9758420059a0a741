// Machine root, settings file, drive table, Windows <-> Linux paths, environment, OS profile.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "win/errors.h"
#include "host/machine.h"
#include "host/text.h"

namespace platform {

namespace {

// Environment names are keyed by this upper-cased form, so lookups and changes ignore case.
std::wstring upperWide(std::wstring_view s) { return upcaseName(s); }

using Section = std::map<std::string, std::string>; // lower-case key -> value
using Settings = std::map<std::string, Section>;    // lower-case section -> keys

// Bumped whenever the cache below is dropped or filled anew.
std::atomic<uint64_t> g_settingsGeneration{1};

// This holds the parsed machine.ini for the root last seen, the process's environment changes and
// the drive table. Every access to it goes through g_mutex.
struct Cache {
    std::string root;
    bool loaded = false;
    Settings settings;
    // Process-local environment changes: upper-case name -> value (nullopt = deleted).
    std::map<std::wstring, std::optional<std::wstring>> envChanges;
    // The drive table, built from `settings` on first use and again after they are re-read.
    bool drivesBuilt = false;
    std::vector<Drive> drives;
};

// Functions named with "Locked" expect this held. std::mutex is not recursive, so they must not
// call the locking public functions.
std::mutex g_mutex;
Cache& cache() {
    static Cache* c = new Cache(); // never destroyed: used by threads during exit
    return *c;
}

// Section and key names are lower-cased, while values keep their case after trimming. Entries
// before any header go under the empty section name. A later duplicate key overwrites an earlier
// one. An unreadable file yields empty settings rather than an error.
Settings parseSettings(const std::string& path) {
    Settings s;
    std::ifstream in(path);
    std::string line, section;
    while (std::getline(in, line)) {
        line = trimBlanks(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = lowerAscii(trimBlanks(line.substr(1, line.size() - 2)));
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        s[section][lowerAscii(trimBlanks(line.substr(0, eq)))] = trimBlanks(line.substr(eq + 1));
    }
    return s;
}

// Caller holds g_mutex.
Cache& loadedCache() {
    Cache& c = cache();
    std::string root = machineRoot();
    // The file is re-read when it was never read, when it was marked stale, or when PLATFORM_ROOT
    // now names another root. A root change also drops the process's environment changes. Each
    // re-read bumps the generation and forces the drive table to be rebuilt.
    if (!c.loaded || c.root != root) {
        if (c.root != root) c.envChanges.clear();
        c.root = root;
        c.settings = parseSettings(root + "/machine.ini");
        c.loaded = true;
        g_settingsGeneration.fetch_add(1);
        c.drivesBuilt = false;
    }
    return c;
}

// Both names are matched without case. A present entry with an empty value returns that empty
// string, not the fallback.
std::string settingLocked(const std::string& section, const std::string& key, const std::string& fallback) {
    Cache& c = loadedCache();
    auto s = c.settings.find(lowerAscii(section));
    if (s == c.settings.end()) return fallback;
    auto k = s->second.find(lowerAscii(key));
    return k == s->second.end() ? fallback : k->second;
}

// C (the root's drive_c) and Z ("/") exist unless [drives] overrides them. An empty value removes
// a letter. A new letter's device number comes from the table size after insertion: with C and Z
// present, adding D makes three entries, so D gets \Device\HarddiskVolume5.
std::vector<Drive> buildDrives(const Cache& c) {
    std::map<wchar_t, Drive> table;
    table[L'C'] = Drive{L'C', c.root + "/drive_c", L"\\Device\\HarddiskVolume1"};
    table[L'Z'] = Drive{L'Z', "/", L"\\Device\\HarddiskVolume2"};
    auto ds = c.settings.find("drives");
    if (ds != c.settings.end()) {
        for (auto& [k, v] : ds->second) {
            // Only the first character counts, so "d" and "d:" both name D. Keys are visited in
            // map order, so "d:" is applied after "d" and wins.
            if (k.size() < 1 || !std::isalpha(static_cast<unsigned char>(k[0]))) continue;
            wchar_t letter = static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(k[0])));
            std::string path = v;
            while (path.size() > 1 && path.back() == '/') path.pop_back();
            if (path.empty()) {
                table.erase(letter);
                continue;
            }
            auto& d = table[letter];
            d.letter = letter;
            d.linuxRoot = path;
            if (d.devicePath.empty()) d.devicePath = L"\\Device\\HarddiskVolume" + std::to_wstring(table.size() + 2);
        }
    }
    // [devices] only replaces the device path of letters already in the table. Other keys are
    // ignored.
    auto dev = c.settings.find("devices");
    if (dev != c.settings.end()) {
        for (auto& [k, v] : dev->second) {
            if (k.empty()) continue;
            wchar_t letter = static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(k[0])));
            auto it = table.find(letter);
            if (it != table.end()) it->second.devicePath = utf8ToWide(v);
        }
    }
    // std::map keeps the letters sorted, so the table comes out in letter order.
    std::vector<Drive> out;
    for (auto& [l, d] : table) out.push_back(d);
    return out;
}

// Caller holds g_mutex; the table stays valid until the settings are re-read.
const std::vector<Drive>& drivesLocked() {
    // The table is built lazily. loadedCache clears drivesBuilt on every re-read, so a reload
    // rebuilds it here.
    Cache& c = loadedCache();
    if (!c.drivesBuilt) {
        c.drives = buildDrives(c);
        c.drivesBuilt = true;
    }
    return c.drives;
}

bool isSep(wchar_t c) { return c == L'\\' || c == L'/'; }

bool startsWithI(std::wstring_view s, std::wstring_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Finds the entry of dir whose name equals want without regard to case; empty when none.
std::string matchComponent(const std::string& dir, const std::string& want) {
    struct stat st {};
    std::string exact = dir == "/" ? "/" + want : dir + "/" + want;
    // The exact name is tried first with lstat, which also finds a symlink whose target is
    // missing. Only then is the directory scanned.
    if (::lstat(exact.c_str(), &st) == 0) return want;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return {};
    std::wstring wantW = utf8ToWide(want);
    std::string found;
    // The first entry in readdir order that matches ignoring case wins. A directory that cannot be
    // opened, or one with no match, gives an empty result.
    while (dirent* e = ::readdir(d)) {
        if (iequals(utf8ToWide(e->d_name), wantW)) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Once a component has no match, later components are not looked up. For example, parts
// {"WINDOWS","New"} under "/r", where only /r/windows exists, give "/r/windows/New".
std::string joinLinux(const std::string& root, const std::vector<std::wstring>& parts) {
    std::string path = root;
    bool resolving = true;
    for (auto& p : parts) {
        std::string comp = wideToUtf8(p);
        if (resolving) {
            std::string m = matchComponent(path, comp);
            if (m.empty())
                resolving = false; // the rest does not exist: keep the names as given
            else
                comp = m;
        }
        // This check keeps a root of "/" from producing a doubled slash.
        if (path.empty() || path.back() != '/') path += '/';
        path += comp;
    }
    return path;
}

} // namespace

// An empty PLATFORM_ROOT counts as unset and gives kDefaultMachineRoot. Trailing slashes are cut,
// but "/" stays.
std::string machineRoot() {
    const char* r = std::getenv("PLATFORM_ROOT");
    std::string root = (r && *r) ? r : kDefaultMachineRoot;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

std::string rootPath(const std::string& relative) { return machineRoot() + "/" + relative; }

// This only marks the cache stale, so the file is read on the next lookup. The root is unchanged,
// so the process's environment changes survive.
void reloadMachineSettings() {
    std::lock_guard<std::mutex> lock(g_mutex);
    cache().loaded = false;
    g_settingsGeneration.fetch_add(1);
}

// Callers such as the host folder lookups compare this with the value they last saw to decide when
// to read settings again.
uint64_t machineSettingsGeneration() { return g_settingsGeneration.load(); }

std::string settingsFilePath() { return rootPath("machine.ini"); }

std::string setting(const std::string& section, const std::string& key, const std::string& fallback) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return settingLocked(section, key, fallback);
}

bool settingFlag(const std::string& section, const std::string& key, bool fallback) {
    // The fallback is turned into "1" or "0" so it passes through the same test. Any other value,
    // such as "2" or "enabled", reads as false.
    std::string v = lowerAscii(setting(section, key, fallback ? "1" : "0"));
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

namespace {

// The lock that serialises rewrites of machine.ini across processes: "<root>/.machine.ini.lock",
// mode 0600 and owned by the owner of the root, so that only the accounts that may write the
// settings (the root's owner and root) can open it, and no other account can make a writer wait.
class SettingsFileLock {
public:
    SettingsFileLock() {
        const std::string root = machineRoot();
        // O_NOFOLLOW makes the open fail when a symlink sits at the lock path.
        fd_ = ::open((root + "/.machine.ini.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        struct stat folder {}, file {};
        // When the file's owner differs from the root folder's owner, the file is handed to the
        // folder's owner. A failed fchown is ignored.
        if (::stat(root.c_str(), &folder) == 0 && ::fstat(fd_, &file) == 0 && file.st_uid != folder.st_uid)
            (void)!::fchown(fd_, folder.st_uid, folder.st_gid); // made by root in another owner's root
        // flock is retried after a signal. Any other failure leaves locked() false. The lock is
        // released when the destructor closes the descriptor.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~SettingsFileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool locked() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace

// g_mutex is taken before the file lock, so threads of this process queue on the mutex and only
// one of them waits on the file.
bool writeSetting(const std::string& section, const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Read, change and replace the file under the lock: two processes that write settings at once
    // both keep their values.
    SettingsFileLock fileLock;
    if (!fileLock.locked()) return false;
    std::string path = settingsFilePath();
    std::vector<std::string> lines;
    {
        std::ifstream in(path);
        std::string l;
        while (std::getline(in, l)) lines.push_back(l);
    }
    std::string want = lowerAscii(section);
    std::string cur;
    bool inSection = false, done = false;
    size_t sectionEnd = std::string::npos;
    // Only the first section whose name matches ignoring case is searched, because the next header
    // ends the loop. A matching key line is replaced whole, with the key as the caller wrote it.
    for (size_t i = 0; i < lines.size() && !done; ++i) {
        std::string t = trimBlanks(lines[i]);
        if (!t.empty() && t.front() == '[' && t.back() == ']') {
            if (inSection) {
                sectionEnd = i;
                break;
            }
            inSection = lowerAscii(trimBlanks(t.substr(1, t.size() - 2))) == want;
            if (inSection) sectionEnd = i + 1;
            continue;
        }
        if (!inSection) continue;
        // The section's end moves past every line in it, including blanks and comments. For lines
        // "[os]","A=1","","[drives]", a new key is inserted at index 3, after the blank line and
        // before "[drives]".
        sectionEnd = i + 1;
        auto eq = t.find('=');
        if (eq != std::string::npos && lowerAscii(trimBlanks(t.substr(0, eq))) == lowerAscii(key)) {
            lines[i] = key + "=" + value;
            done = true;
        }
    }
    if (!done) {
        // A missing section is appended at the end of the file, with its header spelled as the
        // caller gave it.
        if (sectionEnd == std::string::npos) {
            lines.push_back("[" + section + "]");
            lines.push_back(key + "=" + value);
        } else {
            lines.insert(lines.begin() + static_cast<long>(sectionEnd), key + "=" + value);
        }
    }
    // The temporary name carries the process id, so writers in different processes do not share a
    // file. rename then swaps the complete file in one step.
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (auto& l : lines) out << l << "\n";
        if (!out.good()) return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    // The cache is marked stale and the generation bumped, so the next lookup reads the new file.
    cache().loaded = false;
    g_settingsGeneration.fetch_add(1);
    return true;
}

// This returns a copy, so callers keep a stable table after the lock is released.
std::vector<Drive> drives() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return drivesLocked();
}

std::optional<Drive> driveForLetter(wchar_t letter) {
    letter = platform::upcaseChar(letter);
    for (auto& d : drives())
        if (d.letter == letter) return d;
    return std::nullopt;
}

std::wstring currentDirectory() {
    char buf[4096];
    // If getcwd fails, for example on a path longer than the buffer, the result falls back to C:\.
    if (!::getcwd(buf, sizeof buf)) return L"C:\\";
    return toWindowsPath(buf);
}

std::optional<std::string> toLinuxPath(std::wstring_view in, DWORD* error) {
    auto fail = [&](DWORD e) -> std::optional<std::string> {
        if (error) *error = e;
        return std::nullopt;
    };
    if (in.empty()) return fail(ERROR_INVALID_NAME);
    std::wstring p(in);
    for (auto& c : p)
        if (c == L'/') c = L'\\';
    bool literal = false;
    if (startsWithI(p, L"\\\\?\\UNC\\")) return fail(ERROR_BAD_NETPATH);
    if (startsWithI(p, L"\\\\?\\") || startsWithI(p, L"\\??\\")) {
        p = p.substr(4);
        literal = true;
    } else if (startsWithI(p, L"\\\\.\\")) {
        p = p.substr(4);
    }
    std::vector<Drive> table = drives();
    const Drive* drive = nullptr;
    std::wstring rest;
    if (startsWithI(p, L"\\Device\\")) {
        size_t best = 0;
        for (auto& d : table) {
            // The match must end at a separator or at the end of the path, so
            // \Device\HarddiskVolume1 does not claim \Device\HarddiskVolume10\x. The longest
            // matching device path wins.
            if (startsWithI(p, d.devicePath) && (p.size() == d.devicePath.size() || isSep(p[d.devicePath.size()])) &&
                d.devicePath.size() > best) {
                best = d.devicePath.size();
                drive = &d;
            }
        }
        if (!drive) return fail(ERROR_PATH_NOT_FOUND);
        rest = p.substr(best);
    } else if (p.size() >= 2 && p[1] == L':' && std::iswalpha(p[0])) {
        wchar_t letter = platform::upcaseChar(p[0]);
        for (auto& d : table)
            if (d.letter == letter) drive = &d;
        if (!drive) return fail(ERROR_PATH_NOT_FOUND);
        // A drive-relative form such as "C:foo" is taken from the drive's root and becomes "<C
        // root>/foo".
        rest = p.substr(2);
    } else if (p.size() >= 2 && p[0] == L'\\' && p[1] == L'\\') {
        return fail(ERROR_BAD_NETPATH);
    } else {
        std::wstring cwd = currentDirectory();
        wchar_t letter = platform::upcaseChar(cwd[0]);
        for (auto& d : table)
            if (d.letter == letter) drive = &d;
        if (!drive) return fail(ERROR_PATH_NOT_FOUND);
        // A rooted path uses the current directory's drive. Otherwise the path is appended to the
        // directory after its "X:". With a current directory of "C:\Work", "a\b" becomes
        // "\Work\a\b".
        rest = (p[0] == L'\\') ? p : cwd.substr(2) + L"\\" + p;
    }
    // ".." can never climb above the drive's root, because pathComponents drops it when nothing is
    // left to pop.
    return joinLinux(drive->linuxRoot, pathComponents(rest, !literal));
}

std::vector<std::wstring> pathComponents(std::wstring_view rest, bool trimDots) {
    std::vector<std::wstring> parts;
    size_t i = 0;
    // Using <= lets the last component be read when no separator follows it.
    while (i <= rest.size()) {
        size_t j = rest.find_first_of(L"\\/", i);
        if (j == std::wstring_view::npos) j = rest.size();
        std::wstring comp(rest.substr(i, j - i));
        i = j + 1;
        if (comp.empty() || comp == L".") continue;
        // The ".." test runs before trimming, so "..." is not a parent step. With trimming on,
        // "\a\b.. \..\c." yields {"a","c"}.
        if (comp == L"..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        if (trimDots) {
            while (!comp.empty() && (comp.back() == L'.' || comp.back() == L' ')) comp.pop_back();
            if (comp.empty()) continue;
        }
        parts.push_back(std::move(comp));
    }
    return parts;
}

namespace {
const Drive* driveOfLinuxPath(const std::vector<Drive>& table, const std::string& path, size_t& prefixLen) {
    const Drive* best = nullptr;
    prefixLen = 0;
    for (auto& d : table) {
        const std::string& r = d.linuxRoot;
        // A root of "/" matches any absolute path with a prefix length of 0. Other roots must end
        // at a component boundary, so "/m/drive_c" does not match "/m/drive_cx".
        bool match = r == "/" ? (!path.empty() && path[0] == '/')
                              : (path.compare(0, r.size(), r) == 0 && (path.size() == r.size() || path[r.size()] == '/'));
        size_t len = r == "/" ? 0 : r.size();
        // The longest root wins, so a path under drive_c maps to C rather than Z. On a tie, the
        // first drive in letter order is kept.
        if (match && (!best || len > prefixLen)) {
            best = &d;
            prefixLen = len;
        }
    }
    return best;
}

std::wstring linuxRest(const std::string& path, size_t prefixLen) {
    std::wstring rest = utf8ToWide(path.substr(prefixLen));
    for (auto& c : rest)
        if (c == L'/') c = L'\\';
    // The result always starts with a backslash. The root itself gives "\", and "/m/drive_c/a/b"
    // under root "/m/drive_c" gives "\a\b".
    if (rest.empty() || rest[0] != L'\\') rest.insert(rest.begin(), L'\\');
    return rest;
}

std::string absoluteLinux(const std::string& p) {
    // A relative path is joined to the current directory without resolving "." or "..". If getcwd
    // fails, the path is treated as relative to "/".
    if (!p.empty() && p[0] == '/') return p;
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return "/" + p;
    return std::string(buf) + "/" + p;
}
} // namespace

std::wstring toWindowsPath(const std::string& linuxPath) {
    std::string path = absoluteLinux(linuxPath);
    size_t len = 0;
    wchar_t letter;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const Drive* d = driveOfLinuxPath(drivesLocked(), path, len);
        // A path under no drive comes back as its Linux form in wide characters. This can only
        // happen after the Z entry has been removed or moved.
        if (!d) return utf8ToWide(path);
        letter = d->letter;
    }
    return std::wstring(1, letter) + L":" + linuxRest(path, len);
}

std::wstring toDevicePath(const std::string& linuxPath) {
    std::string path = absoluteLinux(linuxPath);
    size_t len = 0;
    std::wstring device;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const Drive* d = driveOfLinuxPath(drivesLocked(), path, len);
        if (!d) return utf8ToWide(path);
        device = d->devicePath;
    }
    std::wstring rest = linuxRest(path, len);
    // A drive's root maps to the bare device path with no trailing backslash, such as
    // "\Device\HarddiskVolume1".
    return device + (rest == L"\\" ? std::wstring() : rest);
}

namespace {

std::wstring defaultEnvironment(const std::wstring& upperName, const std::string& root) {
    (void)root;
    static const std::pair<const wchar_t*, const wchar_t*> kDefaults[] = {
        {L"ALLUSERSPROFILE", L"C:\\ProgramData"},
        {L"PROGRAMDATA", L"C:\\ProgramData"},
        {L"PROGRAMFILES", L"C:\\Program Files"},
        {L"COMMONPROGRAMFILES", L"C:\\Program Files\\Common Files"},
        {L"SYSTEMROOT", L"C:\\Windows"},
        {L"WINDIR", L"C:\\Windows"},
        {L"SYSTEMDRIVE", L"C:"},
        {L"TEMP", L"C:\\Windows\\Temp"},
        {L"TMP", L"C:\\Windows\\Temp"},
        {L"PATH", L"C:\\Windows\\system32;C:\\Windows;Z:\\usr\\local\\bin;Z:\\usr\\bin;Z:\\bin"},
        {L"PATHEXT", L".COM;.EXE;.BAT;.CMD"},
        {L"USERPROFILE", L"C:\\Windows\\system32\\config\\systemprofile"},
        {L"APPDATA", L"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Roaming"},
        {L"LOCALAPPDATA", L"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Local"},
        {L"PUBLIC", L"C:\\Users\\Public"},
        {L"OS", L"Windows_NT"},
        {L"PROCESSOR_ARCHITECTURE", L"x86"},
        {L"NUMBER_OF_PROCESSORS", nullptr},
        {L"COMPUTERNAME", nullptr},
        {L"USERNAME", L"SYSTEM"},
    };
    for (auto& [n, v] : kDefaults) {
        // Names match only in their upper-case form. A null value means the default is computed:
        // the count of online processors, or the computer name.
        if (upperName != n) continue;
        if (v) return v;
        if (upperName == L"NUMBER_OF_PROCESSORS") return std::to_wstring(::sysconf(_SC_NPROCESSORS_ONLN));
        if (upperName == L"COMPUTERNAME") return osProfile().computerName;
    }
    return {};
}

std::optional<std::wstring> envLocked(std::wstring_view name) {
    Cache& c = loadedCache();
    std::wstring upper = upperWide(name);
    auto ch = c.envChanges.find(upper);
    // The found entry may be nullopt, which records a deletion. It still returns here, so
    // machine.ini cannot bring the name back.
    if (ch != c.envChanges.end()) return ch->second;
    auto sec = c.settings.find("environment");
    if (sec != c.settings.end()) {
        // Keys were lower-cased when parsed, so the lookup compares them without case against the
        // given name.
        for (auto& [k, v] : sec->second)
            if (iequals(utf8ToWide(k), name)) return utf8ToWide(v);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::wstring> environmentVariable(std::wstring_view name) {
    if (name.empty()) return std::nullopt;
    std::optional<std::wstring> v;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        v = envLocked(name);
        if (v) return v;
        // A deleted name must also hide its built-in default.
        if (cache().envChanges.count(upperWide(name))) return std::nullopt;
    }
    // This runs after the lock is released because COMPUTERNAME goes through osProfile, which
    // takes g_mutex itself. An empty default counts as unset.
    std::wstring d = defaultEnvironment(upperWide(name), machineRoot());
    if (d.empty()) return std::nullopt;
    return d;
}

void setEnvironmentVariable(std::wstring_view name, const std::optional<std::wstring>& value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // A nullopt value is stored rather than erased so the deletion also hides the machine.ini
    // value and the default. Changes last only in this process and are dropped if the root
    // changes.
    loadedCache().envChanges[upperWide(name)] = value;
}

std::wstring expandWindowsEnvironment(std::wstring_view text) {
    std::wstring out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != L'%') {
            out.push_back(text[i++]);
            continue;
        }
        // An unknown name is kept, and the scan restarts at its closing '%'. With X unknown,
        // "%X%y%PATH%" gives "%X%y" followed by the PATH value. A lone '%' copies the rest of the
        // text unchanged.
        size_t close = text.find(L'%', i + 1);
        if (close == std::wstring_view::npos) {
            out.append(text.substr(i));
            break;
        }
        std::wstring_view name = text.substr(i + 1, close - i - 1);
        auto v = name.empty() ? std::nullopt : environmentVariable(name);
        if (v) {
            out += *v;
            i = close + 1;
        } else {
            // Unknown: leave "%NAME" as written and continue the scan at the closing '%'.
            out.append(text.substr(i, close - i));
            i = close;
        }
    }
    return out;
}

OsProfile osProfile() {
    OsProfile p;
    // Base 0 accepts hex and octal, so "0x100" gives 256 and "010" gives 8. A leading number
    // before other text is kept, so "12abc" gives 12. An empty or unparsable value keeps the
    // struct's default.
    auto num = [](const std::string& s, DWORD d) -> DWORD {
        if (s.empty()) return d;
        try {
            return static_cast<DWORD>(std::stoul(s, nullptr, 0));
        } catch (...) {
            return d;
        }
    };
    std::lock_guard<std::mutex> lock(g_mutex);
    p.majorVersion = num(settingLocked("os", "MajorVersion", ""), p.majorVersion);
    p.minorVersion = num(settingLocked("os", "MinorVersion", ""), p.minorVersion);
    p.buildNumber = num(settingLocked("os", "BuildNumber", ""), p.buildNumber);
    p.servicePackMajor = static_cast<WORD>(num(settingLocked("os", "ServicePackMajor", ""), p.servicePackMajor));
    p.servicePackMinor = static_cast<WORD>(num(settingLocked("os", "ServicePackMinor", ""), p.servicePackMinor));
    p.suiteMask = static_cast<WORD>(num(settingLocked("os", "SuiteMask", ""), p.suiteMask));
    p.productType = static_cast<BYTE>(num(settingLocked("os", "ProductType", ""), p.productType));
    std::string csd = settingLocked("os", "CSDVersion", "");
    if (!csd.empty()) p.csdVersion = utf8ToWide(csd);
    std::string name = settingLocked("os", "ProductName", "");
    if (!name.empty()) p.productName = utf8ToWide(name);
    std::string arch = settingLocked("os", "Architecture", "");
    if (!arch.empty()) p.architecture = utf8ToWide(arch);
    std::string computer = settingLocked("os", "ComputerName", "");
    // Without a setting, the host name is cut at its first dot, upper-cased in ASCII and cut to 15
    // characters, so "builder.lan" becomes "BUILDER".
    if (computer.empty()) {
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        computer = host;
        auto dot = computer.find('.');
        if (dot != std::string::npos) computer.resize(dot);
        for (auto& ch : computer) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (computer.size() > 15) computer.resize(15);
    }
    p.computerName = utf8ToWide(computer);
    return p;
}

} // namespace platform

namespace {
DWORD copyOut(const std::wstring& value, wchar_t* buffer, DWORD size) {
    // Returns the characters copied (without terminator) or, when the buffer is short, the size
    // needed including the terminator.
    if (!buffer || size < value.size() + 1) return static_cast<DWORD>(value.size() + 1);
    std::wmemcpy(buffer, value.c_str(), value.size() + 1);
    return static_cast<DWORD>(value.size());
}
} // namespace

DWORD ExpandEnvironmentStringsW(const wchar_t* src, wchar_t* dst, DWORD size) {
    if (!src) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring out = platform::expandWindowsEnvironment(src);
    // The result counts the terminator, whether or not it fit.
    if (dst && size >= out.size() + 1) std::wmemcpy(dst, out.c_str(), out.size() + 1);
    else if (dst && size > 0) SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<DWORD>(out.size() + 1);
}

DWORD GetEnvironmentVariableW(const wchar_t* name, wchar_t* buffer, DWORD size) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto v = platform::environmentVariable(name);
    if (!v) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // An empty value copies just the terminator and returns 0, without setting an error.
    return copyOut(*v, buffer, size);
}

BOOL SetEnvironmentVariableW(const wchar_t* name, const wchar_t* value) {
    // An empty name, or one holding '=' anywhere, is refused. A null value records a deletion.
    if (!name || !*name || std::wcschr(name, L'=')) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    platform::setEnvironmentVariable(name, value ? std::optional<std::wstring>(value) : std::nullopt);
    return TRUE;
}
