// The service database and the services' state files under the machine root.
#include "services/ServiceState.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "win/errors.h"
#include "win/registry.h"
#include "host/machine.h"
#include "host/text.h"
#include "host/services.h"

namespace platform::services {

namespace {

const wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\Services";

std::optional<DWORD> queryDword(HKEY key, const wchar_t* value) {
    DWORD type = 0, data = 0, size = sizeof data;
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return std::nullopt;
    return data;
}

std::optional<std::wstring> queryText(HKEY key, const wchar_t* value) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    text.resize(wcsnlen(text.c_str(), text.size()));
    return type == REG_EXPAND_SZ ? expandWindowsEnvironment(text) : text;
}

// The key's name as the database spells it.
std::wstring spelledName(const std::wstring& name) {
    HKEY services = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &services) != ERROR_SUCCESS) return name;
    std::wstring result = name;
    for (DWORD i = 0;; ++i) {
        wchar_t buf[300];
        DWORD chars = 300;
        if (RegEnumKeyExW(services, i, buf, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        std::wstring candidate(buf, chars);
        if (iequals(candidate, name)) {
            result = candidate;
            break;
        }
    }
    RegCloseKey(services);
    return result;
}

std::map<std::string, std::string> readKeyValues(const std::string& text) {
    std::map<std::string, std::string> kv;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

unsigned long long number(const std::map<std::string, std::string>& kv, const char* key) {
    auto it = kv.find(key);
    if (it == kv.end()) return 0;
    try {
        return std::stoull(it->second, nullptr, 0);
    } catch (...) {
        return 0;
    }
}

std::string readWhole(int fd) {
    std::string text;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
}

constexpr int kStatusReadAttempts = 50;
constexpr const char* kStatusSumKey = "sum=";

// FNV-1a of the text, in hexadecimal.
std::string checksumText(const std::string& text) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
    return out;
}

// The status text of a status file read whole (the text up to its checksum line, which must
// match); nullopt for a file read in the middle of a write.
std::optional<std::string> checkedStatusText(const std::string& file) {
    size_t at = 0;
    while (at < file.size()) {
        if (file.compare(at, std::strlen(kStatusSumKey), kStatusSumKey) == 0) {
            size_t end = file.find('\n', at);
            if (end == std::string::npos) return std::nullopt;
            std::string body = file.substr(0, at);
            if (file.substr(at + std::strlen(kStatusSumKey), end - at - std::strlen(kStatusSumKey)) != checksumText(body))
                return std::nullopt;
            return body;
        }
        size_t next = file.find('\n', at);
        if (next == std::string::npos) break;
        at = next + 1;
    }
    return std::nullopt;
}

std::string statusText(const Status& s) {
    std::ostringstream out;
    out << "type=" << s.status.dwServiceType << "\nstate=" << s.status.dwCurrentState
        << "\naccepted=" << s.status.dwControlsAccepted << "\nexit=" << s.status.dwWin32ExitCode
        << "\nspecific=" << s.status.dwServiceSpecificExitCode << "\ncheckpoint=" << s.status.dwCheckPoint
        << "\nhint=" << s.status.dwWaitHint << "\npid=" << s.pid << "\nstart=" << s.startTime << "\n";
    return out.str();
}

Status statusFrom(const std::map<std::string, std::string>& kv) {
    Status s;
    s.status.dwServiceType = static_cast<DWORD>(number(kv, "type"));
    s.status.dwCurrentState = static_cast<DWORD>(number(kv, "state"));
    s.status.dwControlsAccepted = static_cast<DWORD>(number(kv, "accepted"));
    s.status.dwWin32ExitCode = static_cast<DWORD>(number(kv, "exit"));
    s.status.dwServiceSpecificExitCode = static_cast<DWORD>(number(kv, "specific"));
    s.status.dwCheckPoint = static_cast<DWORD>(number(kv, "checkpoint"));
    s.status.dwWaitHint = static_cast<DWORD>(number(kv, "hint"));
    s.pid = static_cast<DWORD>(number(kv, "pid"));
    s.startTime = number(kv, "start");
    return s;
}

} // namespace

bool validName(const std::wstring& name) {
    if (name.empty() || name.size() > 256 || name == L"." || name == L"..") return false;
    for (wchar_t c : name)
        if (c == L'/' || c == L'\\' || c == 0) return false;
    return true;
}

std::optional<Config> readConfig(const std::wstring& name, DWORD* error) {
    *error = ERROR_SERVICE_DOES_NOT_EXIST;
    if (!validName(name)) {
        *error = ERROR_INVALID_NAME;
        return std::nullopt;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kServicesKey) + L"\\" + name).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return std::nullopt;
    Config c;
    auto type = queryDword(key, L"Type");
    if (!type) {
        RegCloseKey(key); // a key without a type is not a service (a driver's Config key, say)
        return std::nullopt;
    }
    c.type = *type;
    c.start = queryDword(key, L"Start").value_or(SERVICE_DEMAND_START);
    c.imagePath = queryText(key, L"ImagePath").value_or(L"");
    c.account = queryText(key, L"ObjectName").value_or(L"");
    RegCloseKey(key);
    c.name = spelledName(name);
    *error = 0;
    return c;
}

std::string stateFolder(const std::wstring& name) {
    // One folder per name without regard to case: the upper-cased name, ASCII letters then written
    // in lower case for a person reading the root (an upper-cased name holds no a-z, so the folder
    // names stay distinct).
    std::wstring folded = upcaseName(name);
    for (auto& c : folded)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
    return rootPath("services/" + wideToUtf8(folded));
}

std::optional<ProcessRecord> readProcessRecord(const std::wstring& name) {
    std::string path = stateFolder(name) + "/process";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    bool trusted = ::fstat(fd, &st) == 0 && st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH));
    std::string text = trusted ? readWhole(fd) : std::string();
    ::close(fd);
    if (!trusted) return std::nullopt;
    auto kv = readKeyValues(text);
    ProcessRecord r;
    r.name = utf8ToWide(kv["name"]);
    r.pid = static_cast<DWORD>(number(kv, "pid"));
    r.startTime = number(kv, "start");
    r.type = static_cast<DWORD>(number(kv, "type"));
    r.readyFd = kv.count("ready-fd") ? static_cast<int>(number(kv, "ready-fd")) : -1;
    if (r.pid == 0) return std::nullopt;
    return r;
}

bool writeProcessRecord(const ProcessRecord& r) {
    std::string folder = stateFolder(r.name);
    std::string tmp = folder + "/process.tmp";
    std::ostringstream out;
    out << "name=" << wideToUtf8(r.name) << "\npid=" << r.pid << "\nstart=" << r.startTime << "\ntype=" << r.type
        << "\nready-fd=" << r.readyFd << "\n";
    std::string text = out.str();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::fchmod(fd, 0644) == 0 && ok;
    ::close(fd);
    return ok && ::rename(tmp.c_str(), (folder + "/process").c_str()) == 0;
}

std::optional<unsigned long long> processStartTime(DWORD pid) {
    if (pid == 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    std::vector<std::string> f;
    while (fields >> field) f.push_back(field);
    // f[0] is the state (field 3 of the line), f[19] the start time (field 22).
    if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return std::nullopt;
    try {
        return std::stoull(f[19]);
    } catch (...) {
        return std::nullopt;
    }
}

// The status file is read by every user who queries the service and written by the service's
// account, without locks (a lock that one could take, any reader could hold, and keep the writer
// waiting): the text ends with a checksum line, written over the old text in one write, and a
// reader that finds the checksum wrong read in the middle of a write and reads again.
std::optional<Status> readStatus(const std::wstring& name) {
    std::string path = stateFolder(name) + "/status";
    for (int attempt = 0; attempt < kStatusReadAttempts; ++attempt) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) return std::nullopt;
        std::string text = readWhole(fd);
        ::close(fd);
        if (auto body = checkedStatusText(text)) return statusFrom(readKeyValues(*body));
        if (attempt < 3) {
            std::this_thread::yield();
        } else {
            struct timespec ts {0, 1000000};
            ::nanosleep(&ts, nullptr);
        }
    }
    return std::nullopt; // never whole: as if the service had reported nothing
}

bool writeStatus(const std::wstring& name, const Status& status, bool appendHistory) {
    std::string folder = stateFolder(name);
    int fd = ::open((folder + "/status").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    std::string text = statusText(status);
    const std::string file = text + kStatusSumKey + checksumText(text) + "\n";
    // Over the old text first, then cut what the old text had beyond it: a reader never finds the
    // file empty, and whatever it finds after the checksum line it ignores.
    bool ok = ::pwrite(fd, file.data(), file.size(), 0) == static_cast<ssize_t>(file.size()) &&
              ::ftruncate(fd, static_cast<off_t>(file.size())) == 0;
    ::close(fd);
    if (ok && appendHistory) {
        int h = ::open((folder + "/history").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (h >= 0) {
            std::string line = text;
            for (auto& c : line)
                if (c == '\n') c = ' ';
            line.back() = '\n';
            ok = ::write(h, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            ::close(h);
        }
    }
    return ok;
}

SERVICE_STATUS_PROCESS queryStatus(const Config& config) {
    SERVICE_STATUS_PROCESS out{};
    out.dwServiceType = config.type;
    out.dwCurrentState = SERVICE_STOPPED;
    auto s = readStatus(config.name);
    if (!s) {
        out.dwWin32ExitCode = ERROR_SERVICE_NEVER_STARTED;
        return out;
    }
    out.dwServiceType = s->status.dwServiceType ? s->status.dwServiceType : config.type;
    out.dwCurrentState = s->status.dwCurrentState;
    out.dwControlsAccepted = s->status.dwControlsAccepted;
    out.dwWin32ExitCode = s->status.dwWin32ExitCode;
    out.dwServiceSpecificExitCode = s->status.dwServiceSpecificExitCode;
    out.dwCheckPoint = s->status.dwCheckPoint;
    out.dwWaitHint = s->status.dwWaitHint;
    bool alive = s->pid != 0 && processStartTime(s->pid) == s->startTime;
    if (out.dwCurrentState != SERVICE_STOPPED && !alive) {
        // The process ended without reporting that the service stopped.
        out.dwCurrentState = SERVICE_STOPPED;
        out.dwControlsAccepted = 0;
        out.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
        out.dwServiceSpecificExitCode = 0;
        out.dwCheckPoint = 0;
        out.dwWaitHint = 0;
    }
    out.dwProcessId = out.dwCurrentState == SERVICE_STOPPED ? 0 : s->pid;
    return out;
}

std::optional<ProcessRecord> recordOfProcess(DWORD pid) {
    auto start = processStartTime(pid);
    if (!start) return std::nullopt;
    std::string folder = rootPath("services");
    std::vector<std::string> names;
    if (auto* dir = ::opendir(folder.c_str())) {
        while (auto* e = ::readdir(dir))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(dir);
    }
    for (auto& n : names) {
        auto r = readProcessRecord(utf8ToWide(n));
        if (r && r->pid == pid && r->startTime == *start) return r;
    }
    return std::nullopt;
}

} // namespace platform::services

namespace platform {

std::optional<std::wstring> serviceNameOfProcess(DWORD pid) {
    auto r = services::recordOfProcess(pid);
    if (!r) return std::nullopt;
    return r->name;
}

std::vector<SERVICE_STATUS> serviceStatusHistory(const std::wstring& serviceName) {
    std::vector<SERVICE_STATUS> out;
    std::ifstream in(services::stateFolder(serviceName) + "/history");
    std::string line;
    while (std::getline(in, line)) {
        // A history line is a status file's text with its line breaks made spaces.
        std::replace(line.begin(), line.end(), ' ', '\n');
        out.push_back(services::statusFrom(services::readKeyValues(line)).status);
    }
    return out;
}

} // namespace platform
