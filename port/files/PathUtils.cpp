/*
 * Path helpers layered on Win32 and shell path calls, most of which hand back their input, or the
 * empty text, when the system call fails instead of throwing. normalizePath chains expansion,
 * canonicalisation, long-name lookup and the DOS-to-device mapping, which relies on
 * QueryDosDeviceW through deviceOfDrive. splitCommandLine tries the three hand-written matchers in
 * a fixed order and takes the first match. It then looks the image up on the search path if it is
 * relative, and normalises it. commandLineArguments runs the same matchers alone, and the
 * temporary-file helpers sit on GetTempPathW and GetTempFileNameW.
 */
#include "port/files/PathUtils.h"

#include <locale>
#include <vector>

#include "port/logging/Log.h"
#include "port/strings/Strings.h"
#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"

const std::wstring& longPathPrefix() {
    // Built on the first call and handed out by reference, so every caller shares one string.
    static const std::wstring prefix = L"\\\\?\\";
    return prefix;
}

namespace {

// The device of a DOS drive name ("c:") up to its last non-NUL character; empty when unknown.
std::wstring deviceOfDrive(const std::wstring& drive) {
    wchar_t buffer[MAX_PATH] = {};
    DWORD n = QueryDosDeviceW(drive.c_str(), buffer, MAX_PATH);
    // n counts every character stored, terminators included, so below 2 there is no room for a
    // name and its NUL; trailing NULs are then trimmed.
    if (n < 2) return {};
    size_t end = n;
    while (end > 0 && buffer[end - 1] == L'\0') --end;
    return std::wstring(buffer, end);
}

} // namespace

std::wstring expandEnvironment(const std::wstring& text) {
    DWORD size = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (size == 0) return text;
    std::vector<wchar_t> buffer(size);
    DWORD done = ExpandEnvironmentStringsW(text.c_str(), buffer.data(), size);
    // A done above size means the expansion grew between the two calls and did not fit.
    if (done == 0 || done > size) return text;
    return std::wstring(buffer.data());
}

const std::wstring& getProgramDataPath() {
    static const std::wstring path = expandEnvironment(L"%ProgramData%");
    return path;
}

std::wstring devicePathToDosPath(const std::wstring& path) {
    if (path.empty()) return path;
    static const std::wstring systemRoot = L"\\SystemRoot\\";
    if (path.starts_with(systemRoot)) return expandEnvironment(L"%SYSTEMROOT%\\") + path.substr(systemRoot.size());
    if (!path.starts_with(L"\\Device\\")) return path;
    static const std::wstring mup = L"\\Device\\Mup\\";
    if (path.starts_with(mup)) return L"\\\\" + path.substr(mup.size());
    DWORD drives = GetLogicalDrives();
    for (wchar_t letter = L'a'; letter <= L'z'; ++letter) {
        // Bit 0 of the mask is drive a, and bit 25 is z.
        if (!(drives & (1u << (letter - L'a')))) continue;
        std::wstring drive{letter, L':'};
        std::wstring device = deviceOfDrive(drive);
        if (device.empty()) continue;
        // The backslash test stops "\Device\HarddiskVolume1" from claiming
        // "\Device\HarddiskVolume10\x".
        if (path.starts_with(device) && path.size() > device.size() && path[device.size()] == L'\\')
            return drive + path.substr(device.size());
    }
    return path;
}

std::wstring dosPathToDevicePath(const std::wstring& input) {
    if (input.empty()) return input;
    std::wstring path = input.starts_with(longPathPrefix()) ? input.substr(longPathPrefix().size()) : input;
    // In "C:\x" the first separator is at index 2, so "C:" is looked up and "\x" is appended to
    // its device.
    size_t sep = path.find_first_of(L"\\/");
    if (sep == std::wstring::npos) return path;
    std::wstring device = deviceOfDrive(path.substr(0, sep));
    if (device.empty()) return path;
    return device + path.substr(sep);
}

bool isAbsolutePath(const std::wstring& path) {
    if (path.starts_with(L"\\Device\\")) return true;
    if (path.size() < 3) return false;
    if (path.find_first_of(L"*?\"<>|") != std::wstring::npos) return false;
    return path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
}

std::wstring canonicalizePath(const std::wstring& path) {
    if (path.empty()) return path;
    wchar_t buffer[MAX_PATH] = {};
    // PathCanonicalizeW writes into a MAX_PATH buffer, so longer inputs are returned as given;
    // "C:\a\..\b" becomes "C:\b".
    if (path.size() >= MAX_PATH || !PathCanonicalizeW(buffer, path.c_str())) return path;
    return buffer;
}

std::wstring getLongPathName(const std::wstring& path) {
    DWORD size = GetLongPathNameW(path.c_str(), nullptr, 0);
    if (size == 0) return path;
    std::vector<wchar_t> buffer(size);
    DWORD done = GetLongPathNameW(path.c_str(), buffer.data(), size);
    // A done at or above size means the buffer was too small, since the call then returns the size
    // it needs.
    if (done == 0 || done >= size) return path;
    return std::wstring(buffer.data(), done);
}

std::wstring getFullPathName(const std::wstring& path) {
    if (path.empty()) return path;
    DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return {};
    std::vector<wchar_t> buffer(size);
    DWORD done = GetFullPathNameW(path.c_str(), size, buffer.data(), nullptr);
    if (done == 0 || done >= size) return {};
    return std::wstring(buffer.data(), done);
}

std::wstring getFullLongPathName(const std::wstring& path) {
    if (path.empty()) return path;
    return getLongPathName(getFullPathName(path));
}

std::wstring normalizePath(const std::wstring& path) {
    if (path.size() <= 2) return {};
    // Expansion comes first so that a path built from a variable is canonicalised as a whole;
    // GetLongPathNameW gets the DOS form, before it becomes a device path.
    return dosPathToDevicePath(getLongPathName(canonicalizePath(expandEnvironment(path))));
}

std::wstring searchPath(const std::wstring& fileName) {
    if (fileName.empty() || fileName.size() >= MAX_PATH) return {};
    wchar_t buffer[MAX_PATH] = {};
    fileName.copy(buffer, fileName.size());
    if (!PathFindOnPathW(buffer, nullptr)) return {};
    return buffer;
}

std::wstring addLongPathPrefix(const std::wstring& path) {
    // A 300-character "C:\..." path becomes "\\?\C:\..."; shorter and already-prefixed paths stay
    // as they are.
    if (path.size() >= MAX_PATH && !path.starts_with(longPathPrefix())) return longPathPrefix() + path;
    return path;
}

// ---- the command-line patterns -----------------------------------------------------------------

namespace commandLinePatterns {

namespace {

// The classes as the standard library's ECMAScript engine sees them for wchar_t in the global
// locale: \s is the locale's space class, '.' is anything but a line terminator.
const std::ctype<wchar_t>& ctype() {
    // The facet comes from the global locale at first use, so a later change of the global locale
    // is not seen.
    static const std::ctype<wchar_t>& facet = std::use_facet<std::ctype<wchar_t>>(std::locale());
    return facet;
}
bool isSpace(wchar_t c) { return ctype().is(std::ctype_base::space, c); }
bool isLineEnd(wchar_t c) { return c == L'\n' || c == L'\r' || c == L'\u2028' || c == L'\u2029'; }
bool sameIgnoringCase(wchar_t a, wchar_t b) { return ctype().tolower(a) == ctype().tolower(b); }

// Whether line[from..] holds no line terminator ('.*' can take it to the end).
struct Tail {
    explicit Tail(const std::wstring& line) {
        last = std::wstring::npos;
        for (size_t i = line.size(); i > 0; --i)
            if (isLineEnd(line[i - 1])) {
                last = i - 1;
                break;
            }
    }
    // For "a\nb" last is 1, so freeFrom(2) is true and freeFrom(1) is false.
    bool freeFrom(size_t from) const { return last == std::wstring::npos || last < from; }
    size_t last;
};

bool knownExtensionAt(const std::wstring& line, size_t dot) {
    // Three letters must follow the dot, so ".ex" at the end fails; case is folded through the
    // locale.
    if (dot + 3 >= line.size() || line[dot] != L'.') return false;
    static const wchar_t* const kExtensions[] = {L"sys", L"exe", L"dll", L"ocx"};
    for (const wchar_t* ext : kExtensions)
        if (sameIgnoringCase(line[dot + 1], ext[0]) && sameIgnoringCase(line[dot + 2], ext[1]) &&
            sameIgnoringCase(line[dot + 3], ext[2]))
            return true;
    return false;
}

} // namespace

std::optional<Match> matchQuoted(const std::wstring& line) {
    const size_t n = line.size();
    if (n < 3 || line[0] != L'"') return std::nullopt;
    Tail tail(line);
    // The lazy group ends at the first closing quote after which the rest can match.
    for (size_t q = 2; q < n; ++q) {
        if (isLineEnd(line[q - 1])) break; // the group cannot hold it
        if (line[q] != L'"') continue;
        // Because \s? is greedy, skipping one space after the quote is tried first: "\"C:\a
        // b.exe\" -x" gives image C:\a b.exe and arguments "-x".
        if (q + 1 < n && isSpace(line[q + 1]) && tail.freeFrom(q + 2))
            return Match{line.substr(1, q - 1), line.substr(q + 2)};
        if (tail.freeFrom(q + 1)) return Match{line.substr(1, q - 1), line.substr(q + 1)};
    }
    return std::nullopt;
}

std::optional<Match> matchKnownExtension(const std::wstring& line) {
    const size_t n = line.size();
    Tail tail(line);
    size_t lead = 0;
    while (lead < n && (isSpace(line[lead]) || line[lead] == L'"')) ++lead;
    // With the group starting at `start`, the lazy part ends at the first known extension after
    // at least one character whose rest matches \s*(.*).
    auto tryFrom = [&](size_t start) -> std::optional<Match> {
        // dot starts one past start so that the lazy group holds at least one character before the
        // extension.
        for (size_t dot = start + 1; dot + 3 < n; ++dot) {
            // line[dot-1] joins the group, so a terminator there ends every later try from this
            // start.
            if (isLineEnd(line[dot - 1])) return std::nullopt;
            if (!knownExtensionAt(line, dot)) continue;
            size_t end = dot + 4;
            size_t rest = end;
            while (rest < n && isSpace(line[rest])) ++rest;
            // For example, "  C:\x\a.exe  -k" gives image "C:\x\a.exe" and arguments "-k".
            if (tail.freeFrom(rest)) return Match{line.substr(start, end - start), line.substr(rest)};
        }
        return std::nullopt;
    };
    // The greedy leading class gives back one character at most usefully: the group needs a
    // character before the dot, and an earlier start only adds constraints.
    if (auto m = tryFrom(lead)) return m;
    // For "\".exe x" the first try has no character before the dot; starting at the quote gives
    // image "\".exe" and arguments "x".
    if (lead > 0) return tryFrom(lead - 1);
    return std::nullopt;
}

std::optional<Match> matchFirstWord(const std::wstring& line) {
    const size_t n = line.size();
    size_t word = 0;
    while (word < n && !isSpace(line[word])) ++word;
    // An empty line, a leading space or a line with no space fails, because R3 needs one non-space
    // followed by one space.
    if (word == 0 || word == n) return std::nullopt;
    if (!Tail(line).freeFrom(word + 1)) return std::nullopt;
    return Match{line.substr(0, word), line.substr(word + 1)};
}

} // namespace commandLinePatterns

bool splitCommandLine(const std::wstring& commandLine, std::wstring& image, std::wstring& arguments) {
    image.clear();
    arguments.clear();
    // R1 is tried before R2 and R2 before R3; the first one that matches decides, even if a later
    // one would fit better.
    std::optional<commandLinePatterns::Match> m = commandLinePatterns::matchQuoted(commandLine);
    if (!m) m = commandLinePatterns::matchKnownExtension(commandLine);
    if (!m) m = commandLinePatterns::matchFirstWord(commandLine);
    if (m) {
        image = std::move(m->image);
        arguments = std::move(m->arguments);
    } else {
        image = commandLine;
    }
    if (image.size() >= 8 && equalsIgnoreCaseAscii(image.substr(0, 8), L"file:///")) image.erase(0, 8);
    // A relative name such as "cmd.exe" is looked up on the search path; if it is not found, the
    // empty text stays empty through normalizePath and the result is false.
    if (!isAbsolutePath(image)) image = searchPath(image);
    image = normalizePath(image);
    return isAbsolutePath(image);
}

std::wstring commandLineArguments(const std::wstring& commandLine) {
    std::optional<commandLinePatterns::Match> m = commandLinePatterns::matchQuoted(commandLine);
    if (!m) m = commandLinePatterns::matchKnownExtension(commandLine);
    if (!m) m = commandLinePatterns::matchFirstWord(commandLine);
    return m ? std::move(m->arguments) : std::wstring();
}

// ---- temporary files ---------------------------------------------------------------------------

std::wstring getTempPath() {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    DWORD n = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    // An n larger than the buffer is the size needed, terminator included.
    if (n > buffer.size()) { // a folder longer than the usual buffer: ask again with room for it
        buffer.resize(n);
        n = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (n >= buffer.size()) n = 0;
    }
    if (n == 0) THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    return std::wstring(buffer.data(), n);
}

std::wstring createTempFileName() {
    std::wstring folder = getTempPath();
    wchar_t name[MAX_PATH] = {};
    // Unique value 0 makes the system choose the name and create the empty file; a failure gives
    // the empty text rather than an exception.
    if (GetTempFileNameW(folder.c_str(), L"tav", 0, name) == 0) return {};
    return getFullLongPathName(name);
}
