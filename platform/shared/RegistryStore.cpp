// The file-backed registry store (see RegistryStore.h for the layout).
#include "shared/RegistryStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "win/errors.h"
#include "win/registry.h"
#include "host/machine.h"
#include "host/accounts.h"
#include "host/text.h"
#include "shared/Hex.h"
#include "host/process.h"
#include "host/errors.h"

namespace platform {

namespace {

// The file in each key's folder that holds its name, last write time and values; the leading dot
// keeps listSubKeys from taking it for a sub-key.
constexpr const char* kKeyFile = ".key";
// Checked for each name in splitPath, where a longer component fails with ERROR_INVALID_PARAMETER
// before any folder is touched.
constexpr size_t kMaxNameLength = 255;      // characters of one key name
// Encodings longer than this become at most 180 bytes of prefix plus an 18-byte hash tail, so 198
// bytes at most.
constexpr size_t kMaxFolderNameBytes = 200; // longer encodings are shortened with a hash

// ---- names -------------------------------------------------------------------------------------

uint64_t fnv1a(std::string_view s) {
    // Starts from the 64-bit FNV-1a offset basis and, for each byte, XORs it in and multiplies by
    // the FNV prime; the result is used only in the tail of shortened folder names.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The folder name of a key name: upper-cased UTF-8, with '%', '/', control characters and a
// leading '.' written as %XX (names of our own files begin with '.').
std::string folderName(std::wstring_view name) {
    // Upper-casing before encoding makes names that differ only in case share one folder, which is
    // how the store compares key names without regard to case.
    std::string utf8 = wideToUtf8(upcaseName(name));
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        auto b = static_cast<unsigned char>(utf8[i]);
        // Example: "a/b" becomes "A%2FB"; a '.' is escaped only as the first byte, so "x.y" stays
        // "X.Y" while ".x" becomes "%2EX".
        if (b == '%' || b == '/' || b < 0x20 || b == 0x7F || (i == 0 && b == '.')) {
            out.push_back('%');
            // Upper-case digits matter: decodeFolderName accepts only 0-9 and A-F after '%', so a
            // lower-case escape would stay literal when read back.
            hex::appendDigits(out, b, 2, hex::Case::Upper);
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    if (out.size() > kMaxFolderNameBytes) {
        // Starts 20 bytes short of the limit to leave room for the tail, which is "%~" plus 16
        // hexadecimal digits.
        size_t cut = kMaxFolderNameBytes - 20;
        // Cut neither inside a %XX escape nor inside a UTF-8 sequence.
        while (cut > 0 && ((static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80 || out[cut - 1] == '%' ||
                           (cut >= 2 && out[cut - 2] == '%')))
            --cut;
        char tail[24];
        // The hash covers the whole upper-cased UTF-8 name, not the escaped text. Since every '%'
        // of a name is escaped and escapes hold only hex digits, "%~" appears only in this tail,
        // which is the marker listSubKeys looks for.
        std::snprintf(tail, sizeof tail, "%%~%016llx", static_cast<unsigned long long>(fnv1a(utf8)));
        out = out.substr(0, cut) + tail;
    }
    return out;
}

// The upper-cased UTF-8 name of a folder name that was not shortened.
std::string decodeFolderName(const std::string& folder) {
    // Undoes folderName byte for byte; a '%' not followed by two upper-case hex digits is kept as
    // it is. On a shortened name it would give only a prefix, so listSubKeys never calls it for
    // one.
    std::string out;
    for (size_t i = 0; i < folder.size(); ++i) {
        unsigned a, b;
        auto hexv = [](char c, unsigned& v) {
            if (c >= '0' && c <= '9') v = static_cast<unsigned>(c - '0');
            else if (c >= 'A' && c <= 'F') v = static_cast<unsigned>(c - 'A' + 10);
            else return false;
            return true;
        };
        // i + 2 < size requires both digits to be present, so a trailing "%2" is copied literally.
        if (folder[i] == '%' && i + 2 < folder.size() && hexv(folder[i + 1], a) && hexv(folder[i + 2], b)) {
            out.push_back(static_cast<char>(a * 16 + b));
            i += 2;
        } else {
            out.push_back(folder[i]);
        }
    }
    return out;
}

// Splits a relative key path into names. One trailing '\' is allowed; other empty names are not.
DWORD splitPath(std::wstring_view path, std::vector<std::wstring_view>& names) {
    names.clear();
    // An empty path, or a lone '\', gives no names; callers then act on the key itself.
    if (path.empty()) return ERROR_SUCCESS;
    if (path.back() == L'\\') path.remove_suffix(1);
    if (path.empty()) return ERROR_SUCCESS;
    size_t i = 0;
    while (true) {
        // Example: "Software\Vendor\" yields Software and Vendor, while two backslashes in a row
        // or a leading '\' produce an empty name and ERROR_BAD_PATHNAME.
        size_t j = path.find(L'\\', i);
        std::wstring_view n = path.substr(i, j == std::wstring_view::npos ? std::wstring_view::npos : j - i);
        if (n.empty()) return ERROR_BAD_PATHNAME;
        if (n.size() > kMaxNameLength) return ERROR_INVALID_PARAMETER;
        names.push_back(n);
        if (j == std::wstring_view::npos) break;
        i = j + 1;
    }
    return ERROR_SUCCESS;
}

// ---- the text form of a key file ---------------------------------------------------------------

struct TypeName {
    DWORD type;
    const char* name;
};
// formatKeyFile looks types up here by number and parseKeyFile by name; a type not listed is
// written as 0x and eight hex digits, which parseNumber reads back.
constexpr TypeName kTypeNames[] = {
    {REG_NONE, "REG_NONE"},
    {REG_SZ, "REG_SZ"},
    {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"},
    {REG_DWORD, "REG_DWORD"},
    {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, "REG_LINK"},
    {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_RESOURCE_LIST, "REG_RESOURCE_LIST"},
    {REG_FULL_RESOURCE_DESCRIPTOR, "REG_FULL_RESOURCE_DESCRIPTOR"},
    {REG_RESOURCE_REQUIREMENTS_LIST, "REG_RESOURCE_REQUIREMENTS_LIST"},
    {REG_QWORD, "REG_QWORD"},
};

// The types whose data appendData tries to show as quoted text; other types are written as numbers
// or hex.
bool isStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_LINK || type == REG_MULTI_SZ;
}

// A quoted text of UTF-16 units: printable characters as UTF-8, the rest as \uXXXX.
void appendQuoted(std::string& out, std::u16string_view units) {
    out.push_back('"');
    for (size_t i = 0; i < units.size(); ++i) {
        char16_t u = units[i];
        if (u == u'\\' || u == u'"') {
            out.push_back('\\');
            out.push_back(static_cast<char>(u));
        } else if (u >= 0x20 && u < 0x7F) {
            out.push_back(static_cast<char>(u));
        } else if (u == u'\n') {
            out += "\\n";
        } else if (u == u'\r') {
            out += "\\r";
        } else if (u == u'\t') {
            out += "\\t";
        } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                   units[i + 1] <= 0xDFFF) {
            out += wideToUtf8(utf16ToWide(units.substr(i, 2)));
            ++i;
        } else if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0) || (u >= 0xD800 && u <= 0xDFFF) ||
                   u == 0xFFFD || u == 0xFEFF) {
            out += "\\u";
            hex::appendDigits(out, u, 4);
        } else {
            out += wideToUtf8(std::wstring(1, static_cast<wchar_t>(u)));
        }
    }
    out.push_back('"');
}

// Pairs of bytes become units, low byte first; an odd last byte is dropped, which is why
// appendData calls this only for even sizes.
std::u16string bytesToUnits(std::string_view bytes) {
    std::u16string u;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        u.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return u;
}

// The inverse of bytesToUnits: each unit as its low byte and then its high byte, two bytes per
// unit.
std::string unitsToBytes(std::u16string_view units) {
    std::string b;
    for (char16_t u : units) {
        b.push_back(static_cast<char>(u & 0xFF));
        b.push_back(static_cast<char>(u >> 8));
    }
    return b;
}

void appendData(std::string& out, DWORD type, const std::string& data) {
    // The four bytes are read through memcpy in host byte order and written as eight hex digits; a
    // REG_DWORD of any other size falls through to hex.
    if (type == REG_DWORD && data.size() == sizeof(uint32_t)) {
        uint32_t v;
        std::memcpy(&v, data.data(), 4);
        out += "dword:0x";
        hex::appendDigits(out, v, 8);
        return;
    }
    if (type == REG_QWORD && data.size() == sizeof(uint64_t)) {
        out += "qword:0x";
        uint64_t q;
        std::memcpy(&q, data.data(), 8);
        hex::appendDigits(out, q, 16);
        return;
    }
    // String data of odd size cannot be split into units and is written as hex instead.
    if (isStringType(type) && data.size() % 2 == 0) {
        std::u16string units = bytesToUnits(data);
        if (!units.empty() && units.back() == 0) {
            units.pop_back();
            out += "sz:";
        } else {
            out += "chars:";
        }
        appendQuoted(out, units);
        return;
    }
    // Everything else is hex, including empty data of a non-string type, which is written as a
    // bare "hex:".
    out += "hex:";
    hex::appendBytes(out, data.data(), data.size());
}

// Only feeds the readable remark after ';' on the lastwrite line, which the parser never reads;
// the fraction is the ticks left over after whole seconds, padded to seven digits.
std::string filetimeText(uint64_t ft) {
    // Times before the Unix epoch would need a negative time_t, so they get a fixed remark
    // instead.
    if (ft < kUnixEpochAsFileTime) return "before 1970";
    uint64_t since1970 = ft - kUnixEpochAsFileTime;
    time_t secs = static_cast<time_t>(since1970 / kFileTimeTicksPerSecond);
    struct tm tm {};
    ::gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%07llu UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<unsigned long long>(since1970 % kFileTimeTicksPerSecond));
    return buf;
}

// A small reader of the key file's tokens.
struct Reader {
    // A cursor over the text; each method advances i, and a line's content ends at '\n', '\r' or a
    // ';' that opens a remark.
    std::string_view s;
    size_t i = 0;

    void skipBlanks() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    }
    bool atLineEnd() {
        skipBlanks();
        // Treating ';' as the end of content allows trailing remarks such as the date after
        // lastwrite; callers then call nextLine to skip the rest of the line.
        return i >= s.size() || s[i] == '\n' || s[i] == '\r' || s[i] == ';';
    }
    void nextLine() {
        while (i < s.size() && s[i] != '\n') ++i;
        if (i < s.size()) ++i;
    }
    // Stops at '"' as well as at blanks, so a quoted text that follows is left for quoted();
    // returns an empty view at the end of a line.
    std::string_view word() {
        skipBlanks();
        size_t b = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r' && s[i] != ';' &&
               s[i] != '"')
            ++i;
        return s.substr(b, i - b);
    }
    bool hexDigit(char c, unsigned& v) {
        if (c >= '0' && c <= '9') v = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') v = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v = static_cast<unsigned>(c - 'A' + 10);
        else return false;
        return true;
    }
    bool quoted(std::u16string& out) {
        skipBlanks();
        out.clear();
        if (i >= s.size() || s[i] != '"') return false;
        ++i;
        std::string run; // raw UTF-8 between escapes
        auto flush = [&] {
            if (!run.empty()) out += wideToUtf16(utf8ToWide(run));
            run.clear();
        };
        while (i < s.size()) {
            char c = s[i++];
            if (c == '"') {
                flush();
                return true;
            }
            // A text never spans lines, because appendQuoted writes line breaks as \n, so a raw
            // one means the file is damaged.
            if (c == '\n') return false;
            if (c != '\\') {
                run.push_back(c);
                continue;
            }
            if (i >= s.size()) return false;
            char e = s[i++];
            switch (e) {
            case '\\': run.push_back('\\'); break;
            case '"': run.push_back('"'); break;
            case 'n': run.push_back('\n'); break;
            case 'r': run.push_back('\r'); break;
            case 't': run.push_back('\t'); break;
            case 'u': {
                unsigned v = 0;
                for (int k = 0; k < 4; ++k) {
                    unsigned d;
                    if (i >= s.size() || !hexDigit(s[i], d)) return false;
                    v = v * 16 + d;
                    ++i;
                }
                flush();
                // The unit is added as it is, without conversion, which is how lone surrogates
                // written by appendQuoted come back unchanged.
                out.push_back(static_cast<char16_t>(v));
                break;
            }
            default: return false;
            }
        }
        return false;
    }
};

// Decimal, or hexadecimal after 0x; no sign and no blanks. "0x" alone is read as decimal and fails
// at the x.
bool parseNumber(std::string_view t, uint64_t& v) {
    if (t.empty()) return false;
    int base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t.remove_prefix(2);
    }
    v = 0;
    for (char c : t) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return false;
        uint64_t next = v * static_cast<unsigned>(base) + d;
        // A step that wrapped past 64 bits no longer gives v back when divided by the base, and
        // the number is refused.
        if (next / static_cast<unsigned>(base) != v && v != 0) return false;
        v = next;
    }
    return true;
}

// The type is not consulted: the written form alone decides the bytes, so a REG_DWORD stored as
// hex: stays hex.
bool parseValueData(Reader& r, DWORD type, std::string& data) {
    std::string_view form = r.word();
    data.clear();
    if (form == "dword:" || form.substr(0, 6) == "dword:") {
        uint64_t v;
        // Values above 0xFFFFFFFF are refused rather than cut; the four bytes are stored in host
        // order, matching appendData.
        if (!parseNumber(form.substr(6), v) || v > 0xFFFFFFFFull) return false;
        uint32_t d = static_cast<uint32_t>(v);
        data.assign(reinterpret_cast<const char*>(&d), 4);
        return true;
    }
    if (form.substr(0, 6) == "qword:") {
        uint64_t v;
        if (!parseNumber(form.substr(6), v)) return false;
        data.assign(reinterpret_cast<const char*>(&v), 8);
        return true;
    }
    // Only these two forms are followed by a separate quoted token, which word() left in place.
    if (form == "sz:" || form == "chars:") {
        std::u16string units;
        if (!r.quoted(units)) return false;
        if (form == "sz:") units.push_back(0);
        data = unitsToBytes(units);
        return true;
    }
    if (form.substr(0, 4) == "hex:") {
        std::string_view h = form.substr(4);
        // The hex digits are part of the same word, so they cannot contain blanks; an odd number
        // of digits is refused.
        if (h.size() % 2) return false;
        for (size_t k = 0; k < h.size(); k += 2) {
            unsigned a, b;
            if (!r.hexDigit(h[k], a) || !r.hexDigit(h[k + 1], b)) return false;
            data.push_back(static_cast<char>(a * 16 + b));
        }
        return true;
    }
    (void)type;
    return false;
}

// ---- files -------------------------------------------------------------------------------------

std::atomic<uint64_t> g_counter{0};

// Process id, thread id and a process-wide counter keep names apart between concurrent writers on
// one machine; every prefix used starts with '.', so listSubKeys skips these entries.
std::string uniqueName(const char* prefix) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s.%d.%ld.%llu", prefix, static_cast<int>(::getpid()),
                  static_cast<long>(::syscall(SYS_gettid)), static_cast<unsigned long long>(++g_counter));
    return buf;
}

// Reads the whole file, retrying reads interrupted by signals; on failure err holds errno, which
// readKeyAt uses to tell a missing .key (ENOENT) from other errors.
bool readAllAt(int dirFd, const char* name, std::string& out, int& err) {
    int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return false;
    }
    out.clear();
    char buf[8192];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// Loops over short writes and retries writes interrupted by signals.
bool writeAllFd(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

DWORD errorFromErrno(int e) { return win32FromErrno(e, ErrnoUse::Registry); }

// Writes a key file atomically into the folder: a new file, flushed, renamed over ".key".
DWORD writeKeyFileAt(int dirFd, const RegistryKeyData& data) {
    // O_EXCL on a unique name keeps concurrent writers out of each other's files, and the rename
    // replaces .key whole, so a reader sees either the old text or the new one, never part of one.
    std::string tmp = uniqueName(".key.tmp");
    int fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errorFromErrno(errno);
    std::string text = formatKeyFile(data);
    // fsync before the rename puts the new contents on disk before the name points at them.
    bool ok = writeAllFd(fd, text) && ::fsync(fd) == 0;
    // errno is saved before close can change it.
    int e = errno;
    ::close(fd);
    if (ok && ::renameat(dirFd, tmp.c_str(), dirFd, kKeyFile) == 0) return ERROR_SUCCESS;
    // When writing and fsync succeeded, the failure was the rename's, so its errno is the one
    // reported.
    if (ok) e = errno;
    ::unlinkat(dirFd, tmp.c_str(), 0);
    // Only ENOSPC is told apart; every other failure becomes ERROR_CANTWRITE.
    return e == ENOSPC ? ERROR_DISK_FULL : ERROR_CANTWRITE;
}

// An exclusive lock on a key, held through an open file description of its own so that it
// excludes other threads of this process as well as other processes. It is taken on the file
// ".lock" in the key's folder, mode 0600 and owned by the folder's owner: only the accounts that
// may change the key can open it, so no other account can hold it and make a writer wait (a lock
// on the folder itself could be taken by every account that may read the folder). A hive's root
// folder may be open to everybody (the users' hive is 1777), so its lock is "<store>/.<hive>.lock"
// beside it.
class FolderLock {
public:
    // On any failure fd_ stays -1 and locked() is false; each caller picks its own error for that
    // (modify and deleteSubKey report a deleted key or a write failure).
    FolderLock(int dirFd, const std::string& hiveLockPath) {
        struct stat folder {};
        if (::fstat(dirFd, &folder) != 0) return;
        // O_NOFOLLOW refuses a symbolic link placed under the lock's name, so the lock never opens
        // a file elsewhere.
        fd_ = hiveLockPath.empty()
                  ? ::openat(dirFd, ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)
                  : ::open(hiveLockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        struct stat file {};
        // A lock file that root created in another account's folder is given to the folder's
        // owner, who could otherwise not open it under mode 0600.
        if (::fstat(fd_, &file) == 0 && file.st_uid != folder.st_uid)
            (void)!::fchown(fd_, folder.st_uid, folder.st_gid); // made by root in another account's key
        // flock blocks until the lock is free and is retried when a signal interrupts it.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_); // closing the description releases the lock
    }
    bool locked() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A folder removed by deleteSubKey has no links left, while descriptors open on it still work;
// this is how every open key notices its deletion. A failing fstat counts as deleted too.
bool folderDeleted(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) != 0 || st.st_nlink == 0;
}

DWORD readKeyAt(int dirFd, RegistryKeyData& out, std::wstring_view fallbackName) {
    std::string text;
    int err = 0;
    if (!readAllAt(dirFd, kKeyFile, text, err)) {
        // ENOENT means either the folder was removed or no .key was ever written in it; the link
        // count tells which.
        if (err == ENOENT) {
            if (folderDeleted(dirFd)) return ERROR_KEY_DELETED;
            // A folder made by hand: a key without values.
            out = RegistryKeyData{};
            out.name = std::wstring(fallbackName);
            struct stat st {};
            if (::fstat(dirFd, &st) == 0)
                out.lastWriteTime = fileTimeFromTimespec(st.st_mtim);
            return ERROR_SUCCESS;
        }
        return errorFromErrno(err);
    }
    // Any text parseKeyFile refuses makes the whole key unreadable, values included.
    if (!parseKeyFile(text, out)) return ERROR_REGISTRY_CORRUPT;
    // fallbackName supplies the name when the file carries none or is absent.
    if (out.name.empty()) out.name = std::wstring(fallbackName);
    return ERROR_SUCCESS;
}

// The text after the last '\', or the whole name when it has none.
std::wstring lastName(const std::wstring& fullName) {
    size_t p = fullName.rfind(L'\\');
    return p == std::wstring::npos ? fullName : fullName.substr(p + 1);
}

// Whether a folder of the users' hive owned by `owner` may be the key of the account `sidName`.
bool userKeyFolderOwner(uid_t owner, std::wstring_view sidName) {
    // Accepted owners are root, the owner of the machine root folder and the account whose SID
    // text is sidName; when uidOfSidText maps no account, only the first two are accepted.
    if (owner == 0) return true;
    struct stat root {};
    if (::stat(machineRoot().c_str(), &root) == 0 && root.st_uid == owner) return true;
    const auto uid = uidOfSidText(sidName);
    return uid && *uid == owner;
}

// Whether the calling process may change the key of the given full name.
bool mayWrite(RegistryHive hive, std::wstring_view fullName) {
    // With own key K, "\REGISTRY\USER\K\Software" passes and "\REGISTRY\USER\KX" fails, because
    // the character after K must be '\' or the end of the name.
    if (isAdministrator()) return true;
    if (hive != RegistryHive::Users) return false;
    std::wstring own = L"\\REGISTRY\\USER\\" + currentUserKeyName();
    return fullName.size() >= own.size() && iequals(fullName.substr(0, own.size()), own) &&
           (fullName.size() == own.size() || fullName[own.size()] == L'\\');
}

} // namespace

// ---- exposed helpers ---------------------------------------------------------------------------

std::string formatKeyFile(const RegistryKeyData& data) {
    // The leading lines begin with ';', which the parser skips as blank lines; then come one name
    // line, one lastwrite line with a readable date after ';', and one line per value in stored
    // order.
    std::string out = "; registry key: values are REG_<type> followed by dword:, qword:, sz: (text with its NUL),\n"
                      "; chars: (text without NUL) or hex: (raw bytes)\n";
    out += "name ";
    appendQuoted(out, wideToUtf16(data.name));
    out += "\nlastwrite " + std::to_string(data.lastWriteTime) + " ; " + filetimeText(data.lastWriteTime) + "\n";
    for (auto& v : data.values) {
        out += "value ";
        appendQuoted(out, wideToUtf16(v.name));
        out.push_back(' ');
        const char* tn = nullptr;
        // The loop has no break; the last match wins, which is the only match while the table has
        // no repeated types.
        for (auto& t : kTypeNames)
            if (t.type == v.type) tn = t.name;
        if (tn) {
            out += tn;
        } else {
            out += "0x";
            hex::appendDigits(out, v.type, 8);
        }
        out.push_back(' ');
        appendData(out, v.type, v.data);
        out.push_back('\n');
    }
    return out;
}

// Lines may come in any order, with blank and remark lines anywhere; every line must end after its
// tokens, and an unknown keyword fails the whole parse.
bool parseKeyFile(std::string_view text, RegistryKeyData& out) {
    out = RegistryKeyData{};
    Reader r{text};
    while (r.i < text.size()) {
        if (r.atLineEnd()) {
            r.nextLine();
            continue;
        }
        std::string_view w = r.word();
        if (w == "name") {
            std::u16string n;
            if (!r.quoted(n)) return false;
            out.name = utf16ToWide(n);
        } else if (w == "lastwrite") {
            uint64_t v;
            if (!parseNumber(r.word(), v)) return false;
            out.lastWriteTime = v;
        } else if (w == "value") {
            RegistryValue v;
            std::u16string n;
            if (!r.quoted(n)) return false;
            v.name = utf16ToWide(n);
            std::string_view t = r.word();
            bool known = false;
            for (auto& tn : kTypeNames)
                if (t == tn.name) {
                    v.type = tn.type;
                    known = true;
                }
            uint64_t num;
            if (!known) {
                if (!parseNumber(t, num) || num > 0xFFFFFFFFull) return false;
                v.type = static_cast<DWORD>(num);
            }
            if (!parseValueData(r, v.type, v.data)) return false;
            bool replaced = false;
            // A value name seen twice, compared without regard to case, replaces the earlier entry
            // in place: the later line wins and the order of first appearance is kept.
            for (auto& existing : out.values)
                if (iequals(existing.name, v.name)) {
                    existing = v;
                    replaced = true;
                }
            if (!replaced) out.values.push_back(std::move(v));
        } else {
            return false;
        }
        if (!r.atLineEnd()) return false;
        r.nextLine();
    }
    return true;
}

// The key of the calling account under \REGISTRY\USER is named by its SID text.
std::wstring currentUserKeyName() { return currentUserSidText(); }

std::string registryFolder() { return rootPath("registry"); }

// ---- keys --------------------------------------------------------------------------------------

RegistryKey::RegistryKey(int dirFd, RegistryHive hive, std::wstring fullName, std::string folder)
    : fd_(dirFd), hive_(hive), fullName_(std::move(fullName)), folder_(std::move(folder)) {}

// Each RegistryKey owns its directory descriptor; startWalk and openChild open new descriptors
// instead of sharing one.
RegistryKey::~RegistryKey() {
    if (fd_ >= 0) ::close(fd_);
}

// Decided from the full name and the caller's rights, not from the folder's permissions.
bool RegistryKey::writable() const { return mayWrite(hive_, fullName_); }

// The lock file of a hive's root key ("<store>/.MACHINE.lock", "<store>/.USER.lock"); empty for
// other keys, whose lock is in their own folder.
std::string RegistryKey::hiveLockPath() const {
    if (iequals(fullName_, L"\\REGISTRY\\MACHINE")) return registryFolder() + "/.MACHINE.lock";
    if (iequals(fullName_, L"\\REGISTRY\\USER")) return registryFolder() + "/.USER.lock";
    return {};
}

bool RegistryKey::deleted() const { return folderDeleted(fd_); }

// The key file is read afresh on every call; the object caches nothing.
DWORD RegistryKey::read(RegistryKeyData& out) const { return readKeyAt(fd_, out, lastName(fullName_)); }

// A missing value gives ERROR_FILE_NOT_FOUND; a deleted key gives ERROR_KEY_DELETED from read.
DWORD RegistryKey::queryValue(std::wstring_view name, RegistryValue& out) const {
    RegistryKeyData data;
    DWORD e = read(data);
    if (e != ERROR_SUCCESS) return e;
    for (auto& v : data.values)
        if (iequals(v.name, name)) {
            out = v;
            return ERROR_SUCCESS;
        }
    return ERROR_FILE_NOT_FOUND;
}

// The sub-key folders in enumeration order, each with its upper-cased name. Reads a key file only
// for a name whose folder name was shortened.
DWORD RegistryKey::listSubKeys(std::vector<std::pair<std::wstring, std::string>>& out) const {
    out.clear();
    // A second descriptor for the same folder, because closedir closes the one given to fdopendir
    // while fd_ must stay open.
    int dfd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return errorFromErrno(errno);
    DIR* dir = ::fdopendir(dfd);
    if (!dir) {
        ::close(dfd);
        return ERROR_CANTREAD;
    }
    // Checked after opening the directory, so a key deleted meanwhile is reported instead of
    // listed as empty.
    if (folderDeleted(fd_)) {
        ::closedir(dir);
        return ERROR_KEY_DELETED;
    }
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue; // our own files, and keys being made or deleted
        // Some file systems report DT_UNKNOWN; such entries are checked by fstatat below, or by
        // the O_DIRECTORY open for shortened names.
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
        std::string folder = e->d_name;
        std::wstring upper;
        // A shortened folder name carries only a prefix, so the real name comes from the child's
        // key file; a child that cannot be read is left out.
        if (folder.find("%~") != std::string::npos) {
            int cfd = ::openat(dfd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (cfd < 0) continue;
            RegistryKeyData data;
            DWORD err = readKeyAt(cfd, data, utf8ToWide(folder));
            ::close(cfd);
            if (err != ERROR_SUCCESS) continue;
            upper = upcaseName(data.name);
        } else {
            if (e->d_type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(dfd, folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
            }
            // Otherwise the name is decoded from the folder name alone, which is already
            // upper-cased.
            upper = utf8ToWide(decodeFolderName(folder));
        }
        out.emplace_back(std::move(upper), std::move(folder));
    }
    ::closedir(dir);
    // Pairs sort by upper-cased name first, so enumeration order does not depend on readdir and
    // repeats from call to call while nothing changes.
    std::sort(out.begin(), out.end());
    return ERROR_SUCCESS;
}

// maxNameChars counts characters of the upper-cased names, not of the names as stored.
DWORD RegistryKey::subKeyCount(DWORD& count, DWORD* maxNameChars) const {
    std::vector<std::pair<std::wstring, std::string>> list;
    DWORD e = listSubKeys(list);
    if (e != ERROR_SUCCESS) return e;
    count = static_cast<DWORD>(list.size());
    if (maxNameChars) {
        *maxNameChars = 0;
        for (auto& l : list) *maxNameChars = std::max<DWORD>(*maxNameChars, static_cast<DWORD>(l.first.size()));
    }
    return ERROR_SUCCESS;
}

// Lists again on every call, so index counts in the order of that moment; a sub-key made or
// deleted between calls shifts later indices. The name returned is the stored one, with its case.
DWORD RegistryKey::subKeyAt(size_t index, RegistrySubKey& out) const {
    std::vector<std::pair<std::wstring, std::string>> list;
    DWORD e = listSubKeys(list);
    if (e != ERROR_SUCCESS) return e;
    if (index >= list.size()) return ERROR_NO_MORE_ITEMS;
    int cfd = ::openat(fd_, list[index].second.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (cfd < 0) return errorFromErrno(errno);
    RegistryKeyData data;
    e = readKeyAt(cfd, data, list[index].first);
    ::close(cfd);
    if (e != ERROR_SUCCESS) return e;
    out = RegistrySubKey{data.name, data.lastWriteTime};
    return ERROR_SUCCESS;
}

// Children that vanish or cannot be read are skipped rather than failing the whole list.
DWORD RegistryKey::subKeys(std::vector<RegistrySubKey>& out) const {
    out.clear();
    std::vector<std::pair<std::wstring, std::string>> list;
    DWORD e = listSubKeys(list);
    if (e != ERROR_SUCCESS) return e;
    for (auto& l : list) {
        int cfd = ::openat(fd_, l.second.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (cfd < 0) continue; // deleted meanwhile
        RegistryKeyData data;
        e = readKeyAt(cfd, data, l.first);
        ::close(cfd);
        if (e == ERROR_SUCCESS) out.push_back(RegistrySubKey{data.name, data.lastWriteTime});
    }
    return ERROR_SUCCESS;
}

// Reading, changing and writing all happen under the key's lock, so concurrent changes do not lose
// each other; when change returns an error nothing is written.
DWORD RegistryKey::modify(const std::function<DWORD(RegistryKeyData&)>& change) {
    if (!writable()) return ERROR_ACCESS_DENIED;
    FolderLock lock(fd_, hiveLockPath());
    if (!lock.locked()) return folderDeleted(fd_) ? ERROR_KEY_DELETED : ERROR_CANTWRITE;
    // Checked again under the lock: deleteSubKey holds this key's lock while removing it, so a
    // deletion that finished before the lock was taken shows here.
    if (folderDeleted(fd_)) return ERROR_KEY_DELETED;
    RegistryKeyData data;
    DWORD e = read(data);
    if (e != ERROR_SUCCESS) return e;
    e = change(data);
    if (e != ERROR_SUCCESS) return e;
    uint64_t now = currentFileTime();
    // Strictly increasing even when the clock goes back: a stored 100 with a clock reading of 90
    // gives 101.
    data.lastWriteTime = std::max(now, data.lastWriteTime + 1);
    return writeKeyFileAt(fd_, data);
}

// A value whose name matches without regard to case keeps the case it was stored with; only its
// type and data change.
DWORD RegistryKey::setValue(std::wstring_view name, DWORD type, std::string_view bytes) {
    return modify([&](RegistryKeyData& data) {
        for (auto& v : data.values)
            if (iequals(v.name, name)) {
                v.type = type;
                v.data.assign(bytes);
                return static_cast<DWORD>(ERROR_SUCCESS);
            }
        data.values.push_back(RegistryValue{std::wstring(name), type, std::string(bytes)});
        return static_cast<DWORD>(ERROR_SUCCESS);
    });
}

DWORD RegistryKey::deleteValue(std::wstring_view name) {
    return modify([&](RegistryKeyData& data) {
        auto it = std::find_if(data.values.begin(), data.values.end(),
                               [&](const RegistryValue& v) { return iequals(v.name, name); });
        if (it == data.values.end()) return static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
        data.values.erase(it);
        return static_cast<DWORD>(ERROR_SUCCESS);
    });
}

DWORD RegistryKey::openChild(std::wstring_view name, std::shared_ptr<RegistryKey>& out) const {
    std::string folder = folderName(name);
    int cfd = ::openat(fd_, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (hive_ == RegistryHive::Users && fullName_ == L"\\REGISTRY\\USER") {
        // Every account may make its own key in the users' hive (HKEY_USERS\<SID>), so an entry
        // there is that key only when its folder belongs to the account it names, to root or to the
        // owner of the machine root. Anything else was planted by another account: it is not the key,
        // and an administrator sets it aside so that the real key can be made.
        struct stat st {};
        // An entry counts as planted when its folder has an owner not accepted for that name, or
        // when it is no folder at all: ENOTDIR for a file, ELOOP for a symbolic link refused by
        // O_NOFOLLOW.
        bool planted = cfd >= 0 ? (::fstat(cfd, &st) != 0 || !userKeyFolderOwner(st.st_uid, name))
                                : (errno == ENOTDIR || errno == ELOOP);
        if (planted) {
            if (cfd >= 0) ::close(cfd);
            // Renamed to a dot name so that listings skip it; ERROR_FILE_NOT_FOUND then lets
            // createChild go on to make the real key in its place.
            if (!isAdministrator() || ::renameat(fd_, folder.c_str(), fd_, uniqueName(".planted").c_str()) != 0)
                return ERROR_ACCESS_DENIED;
            return ERROR_FILE_NOT_FOUND;
        }
    }
    if (cfd < 0) {
        // ENOENT inside a parent that was itself deleted reports the deletion, not a missing
        // child.
        if (errno == ENOENT && folderDeleted(fd_)) return ERROR_KEY_DELETED;
        return errorFromErrno(errno);
    }
    // The name as stored (case-preserving) makes the full name.
    RegistryKeyData data;
    std::wstring stored(name);
    // A child whose key file cannot be read still opens, under the name as requested.
    if (readKeyAt(cfd, data, name) == ERROR_SUCCESS) stored = data.name;
    out = std::make_shared<RegistryKey>(cfd, hive_, fullName_ + L"\\" + stored, folder_ + "/" + folder);
    return ERROR_SUCCESS;
}

// The names of a relative path and a second object of this key to walk from.
DWORD RegistryKey::startWalk(std::wstring_view path, std::vector<std::wstring_view>& names,
                             std::shared_ptr<RegistryKey>& start) const {
    DWORD e = splitPath(path, names);
    if (e != ERROR_SUCCESS) return e;
    if (folderDeleted(fd_)) return ERROR_KEY_DELETED;
    // A fresh descriptor for the start, so the walk's objects can be released without closing this
    // key's fd_.
    int dup = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return errorFromErrno(errno);
    start = std::make_shared<RegistryKey>(dup, hive_, fullName_, folder_);
    return ERROR_SUCCESS;
}

// Opens one name at a time, each step going through openChild's ownership and deletion checks; an
// empty path gives a new object for this key itself.
DWORD RegistryKey::openSubKey(std::wstring_view path, std::shared_ptr<RegistryKey>& out) const {
    std::vector<std::wstring_view> names;
    std::shared_ptr<RegistryKey> current;
    DWORD e = startWalk(path, names, current);
    if (e != ERROR_SUCCESS) return e;
    for (auto n : names) {
        std::shared_ptr<RegistryKey> next;
        e = current->openChild(n, next);
        if (e != ERROR_SUCCESS) return e;
        current = std::move(next);
    }
    out = std::move(current);
    return ERROR_SUCCESS;
}

DWORD RegistryKey::createChild(std::wstring_view name, std::shared_ptr<RegistryKey>& out, bool* created) {
    if (created) *created = false;
    // Only a missing child goes on; an existing child is returned opened, and any other error,
    // including ERROR_ACCESS_DENIED for a planted entry, is returned as it is.
    DWORD e = openChild(name, out);
    if (e != ERROR_FILE_NOT_FOUND) return e;
    std::wstring childFull = fullName_ + L"\\" + std::wstring(name);
    // The right is checked on the child's full name, which is what lets an account without
    // administrator rights make its own key directly under \REGISTRY\USER.
    if (!mayWrite(hive_, childFull)) return ERROR_ACCESS_DENIED;
    // Made under the parent's lock, which a deletion of the parent holds too. The users' hive root
    // is never deleted and every account makes its own key there: no lock, the rename below alone
    // decides between creators.
    const bool usersRoot = hive_ == RegistryHive::Users && fullName_ == L"\\REGISTRY\\USER";
    std::optional<FolderLock> lock;
    if (!usersRoot) {
        lock.emplace(fd_, hiveLockPath());
        // A lock that cannot be taken on a parent that still exists is reported as
        // ERROR_ACCESS_DENIED.
        if (!lock->locked() || folderDeleted(fd_)) return folderDeleted(fd_) ? ERROR_KEY_DELETED : ERROR_ACCESS_DENIED;
        e = openChild(name, out); // made by someone else while we waited
        if (e != ERROR_FILE_NOT_FOUND) return e;
    }
    std::string folder = folderName(name);
    // The key is built in a dot-named folder and renamed into place with RENAME_NOREPLACE, so no
    // one sees a key folder without its key file, and of two concurrent creators only one rename
    // succeeds.
    std::string tmp = uniqueName(".new");
    if (::mkdirat(fd_, tmp.c_str(), 0755) != 0) return errorFromErrno(errno);
    int tfd = ::openat(fd_, tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    RegistryKeyData data;
    data.name = std::wstring(name);
    data.lastWriteTime = currentFileTime();
    e = tfd < 0 ? errorFromErrno(errno) : writeKeyFileAt(tfd, data);
    bool lostRace = false;
    if (e == ERROR_SUCCESS && ::renameat2(fd_, tmp.c_str(), fd_, folder.c_str(), RENAME_NOREPLACE) != 0) {
        // Only EEXIST means another creator was first; the loser removes its temporary folder and
        // opens the winner's key.
        lostRace = errno == EEXIST;
        e = errorFromErrno(errno);
    }
    if (e != ERROR_SUCCESS) {
        // The key file goes first, because removing a folder with AT_REMOVEDIR fails while it
        // still holds a file.
        if (tfd >= 0) {
            ::unlinkat(tfd, kKeyFile, 0);
            ::close(tfd);
        }
        ::unlinkat(fd_, tmp.c_str(), AT_REMOVEDIR);
        return lostRace ? openChild(name, out) : e; // another creator was first
    }
    // tfd stays valid across the rename and now refers to the new key's folder, so the returned
    // key needs no second open.
    out = std::make_shared<RegistryKey>(tfd, hive_, childFull, folder_ + "/" + folder);
    if (created) *created = true;
    // A new sub-key is a change of the parent.
    RegistryKeyData parent;
    // Runs while the parent's lock, when one was taken, is still held; a failure to update the
    // parent's time does not fail the creation.
    if (read(parent) == ERROR_SUCCESS) {
        parent.lastWriteTime = std::max(currentFileTime(), parent.lastWriteTime + 1);
        writeKeyFileAt(fd_, parent);
    }
    return ERROR_SUCCESS;
}

// Missing keys along the path are made one by one; created tells only whether the last one was
// made, so "A\B" with A existing and B new gives true. A failure part way leaves the keys already
// made.
DWORD RegistryKey::createSubKey(std::wstring_view path, std::shared_ptr<RegistryKey>& out, bool* created) {
    if (created) *created = false;
    std::vector<std::wstring_view> names;
    std::shared_ptr<RegistryKey> current;
    DWORD e = startWalk(path, names, current);
    if (e != ERROR_SUCCESS) return e;
    bool last = false;
    for (auto n : names) {
        std::shared_ptr<RegistryKey> next;
        e = current->createChild(n, next, &last);
        if (e != ERROR_SUCCESS) return e;
        current = std::move(next);
    }
    if (created) *created = last;
    out = std::move(current);
    return ERROR_SUCCESS;
}

DWORD RegistryKey::deleteSubKey(std::wstring_view path) {
    std::vector<std::wstring_view> names;
    DWORD e = splitPath(path, names);
    if (e != ERROR_SUCCESS) return e;
    // An empty path would name this key itself, which this method does not delete.
    if (names.empty()) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<RegistryKey> parent;
    std::wstring parentPath;
    // All names but the last, joined by '\', lead back to the parent through openSubKey.
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        if (i) parentPath += L"\\";
        parentPath += names[i];
    }
    e = openSubKey(parentPath, parent);
    if (e != ERROR_SUCCESS) return e;
    std::shared_ptr<RegistryKey> child;
    e = parent->openChild(names.back(), child);
    if (e != ERROR_SUCCESS) return e;
    if (!child->writable()) return ERROR_ACCESS_DENIED;
    // Parent first, then child: the child's lock stops changes and new sub-keys in the child, so
    // the count below stays true until the rename.
    FolderLock parentLock(parent->fd_, parent->hiveLockPath());
    FolderLock childLock(child->fd_, child->hiveLockPath());
    // Any failure here, including a child deleted meanwhile by someone else, is reported as
    // ERROR_KEY_DELETED.
    if (!parentLock.locked() || !childLock.locked() || folderDeleted(child->fd_)) return ERROR_KEY_DELETED;
    DWORD grandChildren = 0;
    e = child->subKeyCount(grandChildren);
    if (e != ERROR_SUCCESS) return e;
    // Only a key without sub-keys may be deleted; its values go with it.
    if (grandChildren != 0) return ERROR_ACCESS_DENIED;
    std::string folder = folderName(names.back());
    std::string tomb = uniqueName(".del");
    // Renaming to a dot name first frees the child's name at once and hides it from listings while
    // its folder is emptied.
    if (::renameat(parent->fd_, folder.c_str(), parent->fd_, tomb.c_str()) != 0) return errorFromErrno(errno);
    // Empty the folder (our files, keys half made by hand) and remove it: open handles see nlink 0.
    if (DIR* dir = ::fdopendir(::openat(child->fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
        std::vector<std::string> files;
        while (dirent* d = ::readdir(dir))
            if (std::strcmp(d->d_name, ".") && std::strcmp(d->d_name, "..")) files.push_back(d->d_name);
        // Each entry is unlinked as a file first; one that is a folder, such as a key half made by
        // hand, is retried with AT_REMOVEDIR, which works only if it is empty.
        for (auto& f : files)
            if (::unlinkat(::dirfd(dir), f.c_str(), 0) != 0) ::unlinkat(::dirfd(dir), f.c_str(), AT_REMOVEDIR);
        ::closedir(dir);
    }
    ::unlinkat(parent->fd_, tomb.c_str(), AT_REMOVEDIR);
    RegistryKeyData data;
    // The parent's write time moves on, as for a new sub-key; a failure here does not fail the
    // deletion.
    if (parent->read(data) == ERROR_SUCCESS) {
        data.lastWriteTime = std::max(currentFileTime(), data.lastWriteTime + 1);
        writeKeyFileAt(parent->fd_, data);
    }
    return ERROR_SUCCESS;
}

// ---- hives -------------------------------------------------------------------------------------

namespace {

// name forms the full name \REGISTRY\<name>, and folder is the hive's folder under the store.
struct HiveName {
    RegistryHive hive;
    const wchar_t* name;
    const char* folder;
};
constexpr HiveName kHives[] = {
    {RegistryHive::Machine, L"MACHINE", "MACHINE"},
    {RegistryHive::Users, L"USER", "USER"},
};

// Opens a hive root folder, making the store when it is missing and the caller may.
DWORD openHive(const HiveName& h, std::shared_ptr<RegistryKey>& out) {
    std::string base = registryFolder();
    std::string folder = base + "/" + h.folder;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Only administrators make a missing hive; any other caller gets ERROR_FILE_NOT_FOUND.
    if (fd < 0 && errno == ENOENT && isAdministrator()) {
        ::mkdir(base.c_str(), 0755);
        std::string tmp = base + "/" + uniqueName(".new");
        if (::mkdir(tmp.c_str(), 0755) == 0) {
            // Every account makes its own key in the users' hive (sticky, like /tmp).
            if (h.hive == RegistryHive::Users) ::chmod(tmp.c_str(), 01777);
            int tfd = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            RegistryKeyData data;
            data.name = h.name;
            data.lastWriteTime = currentFileTime();
            // Built in a temporary folder and renamed with RENAME_NOREPLACE, so two processes
            // making the same hive do not clash: the loser cleans up and opens the winner's
            // folder.
            if (tfd >= 0 && writeKeyFileAt(tfd, data) == ERROR_SUCCESS &&
                ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) == 0) {
                fd = tfd;
            } else {
                if (tfd >= 0) {
                    ::unlinkat(tfd, kKeyFile, 0);
                    ::close(tfd);
                }
                ::rmdir(tmp.c_str());
                fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            }
        }
    }
    if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : errorFromErrno(errno);
    out = std::make_shared<RegistryKey>(fd, h.hive, std::wstring(L"\\REGISTRY\\") + h.name, folder);
    return ERROR_SUCCESS;
}

// Splits \REGISTRY\<hive>\rest; returns the hive entry or null.
const HiveName* parseFullName(std::wstring_view fullName, std::wstring_view& rest) {
    // Example: "\REGISTRY\MACHINE\Software" gives the machine hive with rest "Software";
    // "\REGISTRY\USER" gives the users' hive with an empty rest; "\REGISTRY\MACHINEX" gives null.
    constexpr std::wstring_view prefix = L"\\REGISTRY\\";
    if (fullName.size() < prefix.size() || !iequals(fullName.substr(0, prefix.size()), prefix)) return nullptr;
    std::wstring_view tail = fullName.substr(prefix.size());
    for (auto& h : kHives) {
        std::wstring_view n = h.name;
        if (tail.size() >= n.size() && iequals(tail.substr(0, n.size()), n) &&
            (tail.size() == n.size() || tail[n.size()] == L'\\')) {
            // std::min keeps substr in range when the hive name ends the text, which leaves rest
            // empty.
            rest = tail.substr(std::min(tail.size(), n.size() + 1));
            return &h;
        }
    }
    return nullptr;
}

} // namespace

namespace {

DWORD openOrCreate(std::wstring_view fullName, std::shared_ptr<RegistryKey>& out, bool create, bool* created) {
    if (created) *created = false;
    std::wstring_view rest;
    const HiveName* h = parseFullName(fullName, rest);
    // A name outside the two hives is reported as a missing key.
    if (!h) return ERROR_FILE_NOT_FOUND;
    std::shared_ptr<RegistryKey> hive;
    DWORD e = openHive(*h, hive);
    if (e != ERROR_SUCCESS) return e;
    // The hive root itself; created stays false even when openHive has just made it.
    if (rest.empty()) {
        out = std::move(hive);
        return ERROR_SUCCESS;
    }
    return create ? hive->createSubKey(rest, out, created) : hive->openSubKey(rest, out);
}

} // namespace

DWORD openRegistryKey(std::wstring_view fullName, std::shared_ptr<RegistryKey>& out) {
    return openOrCreate(fullName, out, false, nullptr);
}

DWORD createRegistryKey(std::wstring_view fullName, std::shared_ptr<RegistryKey>& out, bool* created) {
    return openOrCreate(fullName, out, true, created);
}

} // namespace platform
