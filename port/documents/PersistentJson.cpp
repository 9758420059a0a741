/*
 * Loads and saves a JSON document in the configuration folder, stored as UTF-16LE text either
 * behind a byte-order mark or scrambled behind a marker. load opens the file with retries, decodes
 * and parses it, records the outcome in lastLoad_ and loadError_, and moves a malformed writable
 * file aside. A save never writes into the target: it holds the target open with readers and
 * writers denied, writes a complete temporary file beside it and moves that over it, optionally
 * refusing when the file's stamp differs from the one the caller saw. The base folder comes from a
 * registry value, with a config folder beside the executable as the fallback, and both the pauses
 * and the step before the move can be replaced through test hooks.
 */
#include "port/documents/PersistentJson.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <windows.h>

#include "port/documents/FormatConstants.h"
#include "port/logging/Log.h"
#include "port/registry/RegKey.h"
#include "port/security/AdministratorsOnlySecurity.h"
#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"
#include "port/strings/Strings.h"
#include "port/sync/Handle.h"

namespace tavrin {

namespace {

constexpr const wchar_t* kConfigKey = L"SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor\\Config";
constexpr int kLoadAttempts = 5;
constexpr DWORD kLoadPauseMs = 1000;
constexpr DWORD kSavePauseMs = 2000;

// These are function-local statics, so the hooks exist before any static initializer could call
// pause or beforeReplace.
std::mutex& hooksLock() {
    static std::mutex m;
    return m;
}
std::function<void(DWORD)>& sleepHook() {
    static std::function<void(DWORD)> f;
    return f;
}
std::function<bool()>& beforeReplaceHook() {
    static std::function<bool()> f;
    return f;
}

// Copies the hook under the lock and calls it outside, so a hook that sleeps, or one that replaces
// the hooks, neither holds nor re-enters the mutex.
void pause(DWORD ms) {
    std::function<void(DWORD)> f;
    {
        std::lock_guard<std::mutex> g(hooksLock());
        f = sleepHook();
    }
    if (f)
        f(ms);
    else
        Sleep(ms);
}

// With no hook, or a hook that returns true, writeBeside goes on to the move; false makes the save
// fail with ERROR_WRITE_FAULT.
bool beforeReplace() {
    std::function<bool()> f;
    {
        std::lock_guard<std::mutex> g(hooksLock());
        f = beforeReplaceHook();
    }
    return !f || f();
}

// The run-time library's error number for a failed open, as its file functions report it.
int errnoOfOpenError(DWORD error) {
    // Only ENOENT and EACCES steer load: the first ends loading as Missing, the second retries
    // after a pause, and any other code is logged and retried at once.
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    default:
        return EINVAL;
    }
}

// Reads in chunks of at most 1 MiB because ReadFile takes a 32-bit count. A file that shrinks
// while it is read ends at the first zero-byte read, and the string is cut to what arrived.
bool readWhole(HANDLE h, std::string& out) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size) || size.QuadPart < 0) return false;
    out.assign(static_cast<size_t>(size.QuadPart), '\0');
    size_t done = 0;
    while (done < out.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(out.size() - done, 1u << 20));
        DWORD got = 0;
        if (!ReadFile(h, out.data() + done, chunk, &got, nullptr)) return false;
        if (got == 0) break;
        done += got;
    }
    out.resize(done);
    return true;
}

// A zero-byte write counts as a failure, so the loop cannot spin without progress.
bool writeAll(HANDLE h, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
        DWORD put = 0;
        if (!WriteFile(h, bytes.data() + done, chunk, &put, nullptr) || put == 0) return false;
        done += put;
    }
    return true;
}

// The process id plus a per-process counter give each saver its own name, for example
// a.json.1234.0.tmp; removeLeftTemporaries searches for exactly this pattern.
std::wstring temporaryPathFor(const std::wstring& path) {
    static std::atomic<unsigned> counter{0};
    return path + L"." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(counter.fetch_add(1)) +
           L".tmp";
}

} // namespace

PersistentJson::PersistentJson(std::wstring fileName, bool scrambled, bool readOnly)
    : fileName_(std::move(fileName)), scrambled_(scrambled), readOnly_(readOnly) {}

// The base is recomputed on each call and joined to the file name with no separator added, so the
// folder text must end with its own separator, as the fallback's does.
std::wstring PersistentJson::getFilePath() const { return getConfigsBaseDir() + fileName_; }
bool PersistentJson::isScrambled() const { return scrambled_; }
bool PersistentJson::isReadOnly() const { return readOnly_; }

void PersistentJson::setSleepForTests(std::function<void(DWORD)> sleep) {
    std::lock_guard<std::mutex> g(hooksLock());
    sleepHook() = std::move(sleep);
}

void PersistentJson::setBeforeReplaceForTests(std::function<bool()> hook) {
    std::lock_guard<std::mutex> g(hooksLock());
    beforeReplaceHook() = std::move(hook);
}

// For example, the text {} becomes FF FE 7B 00 7D 00 when unscrambled; when scrambled it becomes
// the marker followed by those four bytes, each XORed with the key byte at its index.
std::string PersistentJson::encodeDocument(const std::wstring& jsonText, bool scrambled) {
    std::string body = toUtf16le(jsonText);
    std::string out;
    out.reserve(body.size() + 4);
    if (scrambled) {
        out.append(reinterpret_cast<const char*>(format::kDocumentScrambleMarker), sizeof format::kDocumentScrambleMarker);
        for (size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>(static_cast<uint8_t>(body[i]) ^
                                        format::kDocumentScrambleKey[i % sizeof format::kDocumentScrambleKey]);
    } else {
        out.push_back(static_cast<char>(0xFF));
        out.push_back(static_cast<char>(0xFE));
    }
    out += body;
    return out;
}

// The scramble marker decides the form; otherwise a leading FF FE is skipped when present, so text
// saved without the mark also reads.
std::wstring PersistentJson::decodeDocument(const std::string& bytes) {
    constexpr size_t markerSize = sizeof format::kDocumentScrambleMarker;
    if (bytes.size() >= markerSize && std::memcmp(bytes.data(), format::kDocumentScrambleMarker, markerSize) == 0) {
        std::string body = bytes.substr(markerSize);
        for (size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>(static_cast<uint8_t>(body[i]) ^
                                        format::kDocumentScrambleKey[i % sizeof format::kDocumentScrambleKey]);
        return fromUtf16le(body.data(), body.size());
    }
    size_t start = 0;
    if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE)
        start = 2;
    return fromUtf16le(bytes.data() + start, bytes.size() - start);
}

// Serializes through a fresh object, so only the keys that this object's toJson writes appear.
std::wstring PersistentJson::toJsonText() const {
    web::json::value object = web::json::value::object();
    toJson(object);
    return utf8ToUtf16(object.serialize());
}

// Reads the 64-bit registry view even from a 32-bit process. Any Win32Error raised here, including
// the one for an over-long value, sends getConfigsBaseDir to its fallback.
std::wstring PersistentJson::readConfigsBaseDir() {
    RegKey key(HKEY_LOCAL_MACHINE, kConfigKey);
    key.open(KEY_READ | KEY_WOW64_64KEY);
    std::wstring text = key.getStringValue(L"ConfigsBaseDir");
    // Read as into a buffer of MAX_PATH characters: a longer value does not fit.
    if (text.size() > MAX_PATH) THROW_LOGGED(win32::Win32Error, static_cast<DWORD>(ERROR_MORE_DATA), L"Win32 Error");
    // The value need not end with a terminator; the text ends at the first one it holds.
    return text.substr(0, text.find(L'\0'));
}

// The fallback is the executable's folder plus config\, so C:\App\svc.exe gives C:\App\config\. A
// zero return, or a path that fills all 32768 characters (n equals the size), is treated as empty
// and throws.
std::wstring PersistentJson::getConfigsBaseDir() {
    try {
        return readConfigsBaseDir();
    } catch (const win32::Win32Error& e) {
        LOG_WARN(L"Failed to read registry with error %d", static_cast<int>(e.code().value()));
        std::wstring exe(32768, L'\0');
        DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
        exe.resize(n < exe.size() ? n : 0);
        size_t slash = exe.find_last_of(L"\\/");
        if (exe.empty() || slash == std::wstring::npos) THROW_LOGGED(win32::Win32Error, L"Win32 Error");
        return exe.substr(0, slash + 1) + L"config\\";
    }
}

void PersistentJson::load() {
    const std::wstring path = getFilePath();
    // Both messages are cleared first, so after load they describe only this attempt.
    loadError_.clear();
    setAside_.clear();
    // A writable document shares deletion, so that a malformed file can be moved aside while it is
    // still held: writers stay denied, so no other save comes between the reading and the move.
    const DWORD share = readOnly_ ? (FILE_SHARE_READ | FILE_SHARE_WRITE) : (FILE_SHARE_READ | FILE_SHARE_DELETE);
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD openError = ERROR_SUCCESS;
    int remaining = kLoadAttempts;
    // Only a locked file pauses, and only when another attempt follows, so five locked attempts
    // wait about four seconds in all.
    while (remaining >= 1) {
        h = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) break;
        openError = GetLastError();
        int err = errnoOfOpenError(openError);
        // A missing file leaves every member untouched and loadError_ empty.
        if (err == ENOENT) {
            LOG_WARN(L"PersistentJson file missing, using default values; file = %s", fileName_);
            lastLoad_ = LoadResult::Missing;
            return;
        }
        if (err == EACCES) {
            LOG_WARN(L"Permission denied to PersistentJson, possibly locked; file = %s, attempts_remaining = %d",
                     fileName_, remaining);
            if (remaining >= 2) pause(kLoadPauseMs);
        } else {
            std::string text = std::generic_category().message(err).substr(0, 127);
            LOG_ERROR(L"Unexpected PersistentJson error; error = %s, attempts_remaining = %d",
                      utf8ToUtf16(text), remaining);
        }
        --remaining;
    }
    // When every attempt fails, the members keep their previous values and loadError_ holds the
    // text of the last open error.
    if (h == INVALID_HANDLE_VALUE) {
        LOG_ERROR(L"Out of PersistentJson loading attempts, using previous values; file = %s", fileName_);
        lastLoad_ = LoadResult::Unreadable;
        loadError_ = utf8ToUtf16(win32::win32Category().message(static_cast<int>(openError)));
        return;
    }

    // The handle stays open until the function returns, which is after setAside, so writers stay
    // out while a malformed file is moved.
    win32::ScopedHandle file(h);
    std::string bytes;
    if (!readWhole(file.get(), bytes)) {
        const DWORD readError = GetLastError();
        std::string text = std::generic_category().message(EIO);
        LOG_ERROR(L"Unexpected PersistentJson error; error = %s, attempts_remaining = %d", utf8ToUtf16(text),
                  remaining);
        lastLoad_ = LoadResult::Unreadable;
        loadError_ = utf8ToUtf16(win32::win32Category().message(static_cast<int>(readError)));
        return;
    }
    std::string jsonError;
    try {
        // The decoded UTF-16 text is re-encoded as UTF-8 for the parser. A valid JSON value that
        // is not an object, such as [1], also counts as malformed.
        web::json::value value = web::json::value::parse(utf16ToUtf8(decodeDocument(bytes)));
        // If fromJson throws on a wrong-typed key, the earlier keys are already read and the later
        // ones are not, and the document is then handled as malformed.
        if (value.is_object())
            fromJson(value);
        else
            jsonError = "the document is not a JSON object";
    } catch (const web::json::json_exception& e) {
        jsonError = e.what();
    } catch (const std::range_error& e) {
        // The parser's text conversion refuses a \u escape of a lone surrogate with range_error.
        jsonError = e.what();
    }
    if (jsonError.empty()) {
        lastLoad_ = LoadResult::Loaded;
        return;
    }
    LOG_ERROR(L"JSON format != object format, we will have to use the defaults; file = %s, json_error = %S", fileName_,
              jsonError);
    lastLoad_ = LoadResult::Malformed;
    loadError_ = utf8ToUtf16(jsonError);
    // After the move, the next save finds no file and creates a new one instead of overwriting the
    // malformed copy.
    if (!readOnly_) setAside(path);
}

// The copy is named path.YYYYMMDDTHHMMSSZ.bad in UTC, and suffixes -2 to -100 are tried while that
// name exists; any other move error stops the tries.
void PersistentJson::setAside(const std::wstring& path) {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    const auto digits = [](unsigned value, size_t width) {
        std::wstring text = std::to_wstring(value);
        return std::wstring(text.size() < width ? width - text.size() : 0, L'0') + text;
    };
    const std::wstring stamp = digits(now.wYear, 4) + digits(now.wMonth, 2) + digits(now.wDay, 2) + L"T" +
                               digits(now.wHour, 2) + digits(now.wMinute, 2) + digits(now.wSecond, 2) + L"Z";
    DWORD error = ERROR_SUCCESS;
    for (int n = 1; n <= 100; ++n) {
        const std::wstring aside =
            path + L"." + stamp + (n == 1 ? std::wstring() : L"-" + std::to_wstring(n)) + L".bad";
        if (MoveFileExW(path.c_str(), aside.c_str(), 0)) {
            setAside_ = aside;
            LOG_ERROR(L"The unreadable PersistentJson file was kept as %s; file = %s", aside, fileName_);
            return;
        }
        error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
    }
    LOG_ERROR(L"Failed to keep the unreadable PersistentJson file; file = %s, error = %d", fileName_,
              static_cast<int>(error));
}

// A read-only document returns true without writing. Otherwise the result is true only when the
// new content has replaced the file, and on false saveError_ holds the reason.
bool PersistentJson::save() {
    saveError_.clear();
    if (readOnly_) return true;
    const std::wstring path = getFilePath();
    const std::string bytes = encodeDocument(toJsonText(), scrambled_);
    return writeReplacing(path, bytes);
}

// Two missing files compare equal whatever their other fields. Existing files must match on
// volume, file index, size and last write time, so a file replaced by a move has a new index and
// differs even with the same size and time.
bool PersistentJson::FileStamp::operator==(const FileStamp& other) const {
    if (exists != other.exists) return false;
    return !exists || (volume == other.volume && indexHigh == other.indexHigh && indexLow == other.indexLow &&
                       sizeHigh == other.sizeHigh && sizeLow == other.sizeLow &&
                       CompareFileTime(&lastWrite, &other.lastWrite) == 0);
}

// A failed query returns the default stamp, which is the same one a missing file gets.
PersistentJson::FileStamp PersistentJson::stampOfHandle(HANDLE file) {
    FileStamp stamp;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return stamp;
    stamp.exists = true;
    stamp.volume = info.dwVolumeSerialNumber;
    stamp.indexHigh = info.nFileIndexHigh;
    stamp.indexLow = info.nFileIndexLow;
    stamp.sizeHigh = info.nFileSizeHigh;
    stamp.sizeLow = info.nFileSizeLow;
    stamp.lastWrite = info.ftLastWriteTime;
    return stamp;
}

PersistentJson::FileStamp PersistentJson::stampOf(const std::wstring& path) {
    win32::ScopedHandle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    // Any open failure, not only a missing file, gives the missing stamp.
    if (file.get() == INVALID_HANDLE_VALUE) return FileStamp{};
    return stampOfHandle(file.get());
}

// Returns false only when the file changed after seen was taken. A save that fails for another
// reason still returns true and leaves its reason in saveError_.
bool PersistentJson::saveUnlessChangedSince(const FileStamp& seen) {
    saveError_.clear();
    if (readOnly_) return true;
    const std::wstring path = getFilePath();
    const std::string bytes = encodeDocument(toJsonText(), scrambled_);
    bool changedMeanwhile = false;
    writeReplacing(path, bytes, &seen, &changedMeanwhile);
    return !changedMeanwhile;
}

bool PersistentJson::writeReplacing(const std::wstring& path, const std::string& bytes, const FileStamp* expected,
                                    bool* changedMeanwhile) {
    // The share lock: the target stays open with every reader and writer denied while the new
    // content is written beside it and moved over it (deletion sharing lets the move through).
    auto openTarget = [&]() {
        return CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    // Under the lock (or with no file to lock): the file is the one the caller last saw.
    auto unchanged = [&](HANDLE locked) {
        // Without an expected stamp, every file counts as unchanged.
        if (!expected) return true;
        const FileStamp now = locked == INVALID_HANDLE_VALUE ? FileStamp{} : stampOfHandle(locked);
        if (now == *expected) return true;
        *changedMeanwhile = true;
        return false;
    };
    auto missing = [](DWORD error) { return error == ERROR_FILE_NOT_FOUND; };
    auto failed = [&](DWORD error) {
        saveError_ = utf8ToUtf16(win32::win32Category().message(static_cast<int>(error)));
        return false;
    };
    HANDLE target = openTarget();
    // Any open error other than a missing file, such as another holder's lock, gets exactly one
    // retry after two seconds.
    if (target == INVALID_HANDLE_VALUE && !missing(GetLastError())) {
        pause(kSavePauseMs);
        LOG_INFO(L"Failed to open a basic_ifstream %s with read-write protection (_SH_DENYRW), will retry", path);
        target = openTarget();
        const DWORD error = GetLastError();
        if (target == INVALID_HANDLE_VALUE && !missing(error)) {
            LOG_WARN(L"Failed to open a basic_ifstream %s with read-write protection (_SH_DENYRW), will use defaults",
                     path);
            return failed(error);
        }
    }
    // No file yet: the new one appears whole, by a move that replaces nothing. A file that another
    // process made meanwhile is replaced under the lock, as any other.
    if (target == INVALID_HANDLE_VALUE) {
        // The file the caller saw is gone: another program removed it.
        if (!unchanged(INVALID_HANDLE_VALUE)) return false;
        DWORD error = ERROR_SUCCESS;
        // A move with flags 0 fails with ERROR_ALREADY_EXISTS if a file appeared in the meantime.
        // That file is then opened and, when a stamp is expected, found changed, because a missing
        // stamp never equals an existing one.
        if (writeBeside(path, bytes, 0, error)) return true;
        if (error != ERROR_ALREADY_EXISTS || (target = openTarget()) == INVALID_HANDLE_VALUE) {
            // After a failed reopen, the open's own error replaces ERROR_ALREADY_EXISTS in the log
            // and in saveError_.
            if (error == ERROR_ALREADY_EXISTS) error = GetLastError();
            LOG_WARN(L"Failed to write PersistentJson, the previous content stays; file = %s, error = %d", path,
                     static_cast<int>(error));
            return failed(error);
        }
    }
    // The lock is held until return, across the move, which can replace the file because the lock
    // shares deletion.
    win32::ScopedHandle lock(target);
    if (!unchanged(target)) return false;
    // Under the lock no other save of this file runs: what is left beside it was left by a saver
    // that ended in the middle of its save.
    removeLeftTemporaries(path);
    DWORD error = ERROR_SUCCESS;
    if (writeBeside(path, bytes, MOVEFILE_REPLACE_EXISTING, error)) return true;
    LOG_WARN(L"Failed to write PersistentJson, the previous content stays; file = %s, error = %d", path,
             static_cast<int>(error));
    return failed(error);
}

// Creates the temporary with CREATE_NEW, so it never overwrites another file, then writes, flushes
// and closes it before the move, which goes through with write-through. Any failure deletes the
// temporary and leaves error with the code of the failing step.
bool PersistentJson::writeBeside(const std::wstring& path, const std::string& bytes, DWORD moveFlags, DWORD& error) {
    const std::wstring temporary = temporaryPathFor(path);
    bool ok = false;
    {
        // The documents are for SYSTEM and the Administrators only, as the configuration folder.
        AdministratorsOnlySecurity security;
        win32::ScopedHandle temp(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
        if (temp.get() != INVALID_HANDLE_VALUE) {
            ok = writeAll(temp.get(), bytes) && FlushFileBuffers(temp.get());
            // close() is evaluated first, so the handle is closed even when the write or flush
            // failed.
            ok = temp.close() && ok;
        }
    }
    error = ok ? ERROR_SUCCESS : GetLastError();
    if (ok && !beforeReplace()) {
        ok = false;
        error = ERROR_WRITE_FAULT;
    }
    if (ok && !MoveFileExW(temporary.c_str(), path.c_str(), moveFlags | MOVEFILE_WRITE_THROUGH)) {
        ok = false;
        error = GetLastError();
    }
    if (!ok) DeleteFileW(temporary.c_str());
    return ok;
}

// Matches path.*.tmp, the names that temporaryPathFor makes. FindFirstFileW returns bare names, so
// the folder is prepended: C:\cfg\a.json finds a.json.77.3.tmp and deletes C:\cfg\a.json.77.3.tmp.
void PersistentJson::removeLeftTemporaries(const std::wstring& path) {
    const size_t cut = path.find_last_of(L"\\/");
    const std::wstring folder = cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((path + L".*.tmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileW((folder + found.cFileName).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// The base accepts no value and returns false for every key.
bool PersistentJson::checkValue(const std::wstring&, const web::json::value&) const { return false; }

} // namespace tavrin
