/*
 * Gathers facts about the machine: a list of processes with the CPU use each had between two
 * samples, the ids of running processes, whether the fixed volumes are BitLocker protected, and
 * the machine account's SID. listProcesses opens each process once and takes a first sample of its
 * times. It then waits once for all processes, one second unless the caller gives a hook. It takes
 * the second sample through the same handle, so the difference in kernel plus user time becomes a
 * percent of all processors. The BitLocker and SID checks catch the failures they expect, log them
 * and answer false or an empty string.
 */
#include "Communicator/ComputerInfo.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"
#include "port/logging/Log.h"
#include "port/strings/Strings.h"
#include "port/sync/Handle.h"
#include "port/system/ComInitializer.h"
#include "port/system/ComPtr.h"
#include "port/system/ProcessUtilities.h"
#include "port/system/SystemInformationUtils.h"
#include "port/system/TimeUtilities.h"
#include "port/system/Wql.h"

namespace tavrin {

namespace {

// listProcesses skips these two ids before opening anything, so neither ever gets a record.
constexpr DWORD kSystemProcess = 4;
constexpr DWORD kIdleProcess = 0;
// Starting room, in ids, for countProcesses; it doubles until EnumProcesses leaves part of the
// buffer unused.
constexpr DWORD kFirstProcessIdRoom = 4096;
// Only the first handle, the process's own executable module, is read for the name, so a process
// with more modules than this still gets one.
constexpr DWORD kModuleRoom = 256;

// Counter ticks become 100 ns units, and 0 is returned when the counter cannot be read. Whole
// seconds and the remainder are scaled apart so c times 10^7 cannot overflow: c=25,000,000 at
// f=10,000,000 gives 2*10^7 + 5,000,000*10^7/10^7 = 25,000,000.
uint64_t monotonicNow() {
    LARGE_INTEGER count{}, frequency{};
    if (!QueryPerformanceCounter(&count) || !QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) return 0;
    const auto c = static_cast<unsigned long long>(count.QuadPart), f = static_cast<unsigned long long>(frequency.QuadPart);
    return static_cast<uint64_t>(c / f * 10000000ull + c % f * 10000000ull / f);
}

// A path with no backslash is returned whole.
std::wstring fileNamePart(const std::wstring& path) {
    const size_t sep = path.find_last_of(L'\\');
    return sep == std::wstring::npos ? path : path.substr(sep + 1);
}

// Creation, kernel and user times of a process; throws win32::Win32Error (no record).
struct Times {
    uint64_t creation = 0, exit = 0, kernel = 0, user = 0;
};
Times processTimes(HANDLE process) {
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (!GetProcessTimes(process, &creation, &exit, &kernel, &user)) throw win32::Win32Error(L"Win32 Error");
    return Times{fileTimeValue(creation), fileTimeValue(exit), fileTimeValue(kernel), fileTimeValue(user)};
}

// The first sample of one process; throws win32::Win32Error (no record) when a fact cannot be read.
ProcessRecord firstSample(HANDLE process, const ProcessSampling& sampling) {
    // The creation time is kept so the second sample can tell whether the pid now names another
    // process.
    ProcessRecord record;
    record.pid = GetProcessId(process);
    record.executablePath = getProcessImageFileName(process);

    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    // When the counters cannot be read, memoryBytes keeps its default rather than failing the
    // record.
    if (GetProcessMemoryInfo(process, &counters, sizeof counters)) record.memoryBytes = counters.PagefileUsage;

    HMODULE modules[kModuleRoom] = {};
    DWORD needed = 0;
    // When modules cannot be listed, the name falls back to the last part of the image path.
    if (EnumProcessModules(process, modules, sizeof modules, &needed) && needed != 0) {
        wchar_t name[MAX_PATH] = {};
        const DWORD length = GetModuleBaseNameW(process, modules[0], name, MAX_PATH);
        record.processName.assign(name, length);
    } else {
        record.processName = fileNamePart(record.executablePath);
    }

    const Times times = processTimes(process);
    const FILETIME creation = makeFileTime(times.creation);
    if (!FileTimeToSystemTime(&creation, &record.startTime)) throw win32::Win32Error(L"Win32 Error");
    record.creationTime = times.creation;
    record.kernelTime = times.kernel;
    record.userTime = times.user;
    // The clock is read after the times, and this stamp is where the measured interval begins.
    record.sampleTime = sampling.now();
    return record;
}

// CPU use over the interval in percent of the whole machine: 0..100; 0 for an empty interval.
int32_t cpuPercent(uint64_t cpuTime, int64_t interval, uint32_t processors) {
    // Example: 5,000,000 units of CPU over an interval of 10,000,000 on 4 processors is 0.5/4*100
    // = 12.5, reported as 12; the clamp bounds any mismatch between the two clocks.
    if (interval <= 0 || processors == 0) return 0;
    const double percent = static_cast<double>(cpuTime) / static_cast<double>(interval) / processors * 100.0;
    return static_cast<int32_t>(std::clamp(percent, 0.0, 100.0));
}

} // namespace

// Read from the system once; later calls return the cached count.
uint32_t ProcessorCount() {
    static const uint32_t count = [] {
        SYSTEM_INFO system{};
        GetSystemInfo(&system);
        return static_cast<uint32_t>(system.dwNumberOfProcessors);
    }();
    return count;
}

web::json::value ProcessRecord::toJson() const {
    web::json::value json = web::json::value::object();
    json["process_name"] = web::json::value::string(utf16ToUtf8(processName));
    json["pid"] = web::json::value::number(pid);
    json["cpu_usage"] = web::json::value::number(cpuUsage);
    // Sent in whole MiB, rounded down: 52,428,800 bytes becomes 50.
    json["memory_usage"] = web::json::value::number(static_cast<int32_t>(memoryBytes >> 20));
    json["executable_path"] = web::json::value::string(utf16ToUtf8(executablePath));
    json["start_time"] = web::json::value::string(utf16ToUtf8(toIso8601(startTime)));
    return json;
}

ComputerInfo::ComputerInfo() {
    // network collected itself as it was built.
    hardware.collect();
    os.collect();
}

web::json::value ComputerInfo::listProcesses() { return listProcesses(ProcessSampling{}); }

web::json::value ComputerInfo::listProcesses(const ProcessSampling& given) {
    ProcessSampling sampling = given;
    // Any hook or count the caller left unset gets its default; a processor count of 0 counts as
    // unset.
    if (!sampling.betweenSamples) sampling.betweenSamples = [] { Sleep(1000); };
    if (!sampling.now) sampling.now = monotonicNow;
    if (!sampling.processors) sampling.processors = ProcessorCount();

    // When the snapshot or its first entry cannot be read, an empty array is returned and no
    // process is opened.
    win32::ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot.get() == INVALID_HANDLE_VALUE) {
        LOG_ERROR(L"CreateToolhelp32Snapshot Failed %d", static_cast<int>(GetLastError()));
        return web::json::value::array();
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!Process32FirstW(snapshot.get(), &entry)) {
        LOG_ERROR(L"Process32First Failed %d", static_cast<int>(GetLastError()));
        return web::json::value::array();
    }

    std::vector<ProcessRecord> records;
    std::unordered_map<DWORD, HANDLE> handles;
    // Every handle left in the map is closed on each way out of the function, exceptions included.
    struct CloseAll {
        std::unordered_map<DWORD, HANDLE>& handles;
        ~CloseAll() {
            for (auto& [pid, h] : handles) win32HandleClose(h);
        }
    } closeAll{handles};

    do {
        const DWORD pid = entry.th32ProcessID;
        if (pid == kIdleProcess || pid == kSystemProcess) continue;
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
        // Processes this account may not query are left out without a log.
        if (!process) continue; // not ours to see
        try {
            records.push_back(firstSample(process, sampling));
        } catch (const win32::Win32Error& e) {
            LOG_WARN(L"Skipping process %u: %S", static_cast<unsigned>(pid), e.what());
            // The handle is closed here because it is not yet in the map that CloseAll empties.
            CloseHandle(process);
            continue;
        }
        // If a pid shows up twice, the older handle is closed and replaced, so the map holds one
        // handle for each pid.
        auto [it, inserted] = handles.emplace(records.back().pid, process);
        if (!inserted) {
            CloseHandle(it->second);
            it->second = process;
        }
    } while (Process32NextW(snapshot.get(), &entry));

    // A single wait serves every process, so the call takes about one interval however many
    // processes there are.
    sampling.betweenSamples();

    web::json::value list = web::json::value::array();
    size_t n = 0;
    for (auto& record : records) {
        auto it = handles.find(record.pid);
        if (it == handles.end()) continue;
        // Each process gets its own end time, read just before its times, so its interval matches
        // its own samples.
        const uint64_t now = sampling.now();
        Times times;
        try {
            times = processTimes(it->second);
        } catch (const win32::Win32Error& e) {
            LOG_WARN(L"Skipping process %u: %S", static_cast<unsigned>(record.pid), e.what());
            continue;
        }
        // Ended, or its id names another process now: no second sample of this one.
        if (times.exit != 0 || times.creation != record.creationTime) continue;
        // A total that went backwards counts as no CPU use, not as a huge unsigned value.
        const uint64_t before = record.kernelTime + record.userTime, after = times.kernel + times.user;
        record.cpuUsage = cpuPercent(after >= before ? after - before : 0,
                                     static_cast<int64_t>(now) - static_cast<int64_t>(record.sampleTime),
                                     sampling.processors);
        // Indexing one past the end grows the array, so skipped processes leave no gaps.
        list[n++] = record.toJson();
    }
    return list;
}

// Example: 4096 ids fill 16,384 bytes; a reply of exactly 16,384 bytes may be cut off, so the list
// is asked for again with room for 8192 ids.
std::vector<DWORD> ComputerInfo::countProcesses() {
    std::vector<DWORD> ids(kFirstProcessIdRoom);
    while (true) {
        DWORD bytes = 0;
        const DWORD room = static_cast<DWORD>(ids.size() * sizeof(DWORD));
        // A failed enumeration throws and is logged; no partial list is returned.
        if (!EnumProcesses(ids.data(), room, &bytes)) THROW_LOGGED(win32::Win32Error, L"Win32 Error");
        // A full buffer may have cut the list: ask again with more room.
        if (bytes < room) {
            ids.resize(bytes / sizeof(DWORD));
            return ids;
        }
        ids.assign(ids.size() * 2, 0);
    }
}

namespace {

// A value that is missing, not a string or null throws a WMIError, carrying the failed HRESULT or
// a type mismatch. The variant is cleared before the throw so its string is not leaked.
std::wstring deviceIdOf(IWbemClassObject* object, const wchar_t* failure) {
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = object->Get(L"DeviceId", 0, &value, nullptr, nullptr);
    if (FAILED(hr) || value.vt != VT_BSTR || !value.bstrVal) {
        VariantClear(&value);
        THROW_LOGGED(win32::WMIError, FAILED(hr) ? hr : WBEM_E_TYPE_MISMATCH, failure);
    }
    std::wstring id(value.bstrVal, SysStringLen(value.bstrVal));
    VariantClear(&value);
    return id;
}

// Runs a query and hands each object's DeviceId to `take`.
template <typename Take>
void eachDeviceId(const wchar_t* ns, const wchar_t* query, const wchar_t* failure, Take take) {
    CComPtr<IWbemLocator> locator;
    CComPtr<IWbemServices> services;
    CComPtr<IEnumWbemClassObject> enumerator;
    wqlQuery(locator, services, enumerator, ns, query);
    while (true) {
        CComPtr<IWbemClassObject> object;
        ULONG returned = 0;
        const HRESULT hr = enumerator->Next(WBEM_INFINITE, 1, &object, &returned);
        // WBEM_S_FALSE with no object is the normal end of the results; any other failure or empty
        // return throws.
        if (hr == WBEM_S_FALSE && returned == 0) return; // the end of the results
        if (FAILED(hr) || returned == 0) THROW_LOGGED(win32::WMIError, hr, L"enumerator->Next() failed");
        take(deviceIdOf(object, failure));
    }
}

// Carries an HRESULT from getMachineSid's lookup steps to its handler.
struct HResultFailure {
    HRESULT hr;
};

} // namespace

// True only when each fixed volume with a file system and more than 1 GiB of space is also
// reported with protection status 1. When no such volume exists, all_of over the empty map gives
// true, and any std::exception gives false.
bool ComputerInfo::isSystemDriveBitLocked() {
    try {
        // COM stays set up for this thread for as long as both queries run.
        win32::ComInitializer com;
        std::map<std::wstring, bool> volumes; // device id -> protected
        eachDeviceId(L"ROOT\\CIMV2",
                     L"SELECT DeviceId FROM Win32_Volume WHERE DriveType = 3 AND FileSystem IS NOT NULL AND Capacity > "
                     L"1073741824",
                     L"clsObj->Get(DeviceId) failed", [&](const std::wstring& id) { volumes[id] = false; });
        eachDeviceId(L"ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption",
                     L"SELECT DeviceId FROM Win32_EncryptableVolume WHERE ProtectionStatus = 1",
                     L"clsObj->Get(ProtectionStatus) failed", [&](const std::wstring& id) {
                         // A protected volume that is not one of the fixed volumes above does not count.
                         auto it = volumes.find(id);
                         if (it != volumes.end()) it->second = true;
                     });
        return std::all_of(volumes.begin(), volumes.end(), [](const auto& v) { return v.second; });
    } catch (const std::exception& e) {
        LOG_WARN(L"isSystemDriveBitLocked failed; what = %S", e.what());
        return false;
    }
}

// The machine account is the NetBIOS name with "$" appended. The first lookup passes no buffers
// just to learn their sizes. An account that does not map gives an empty SID with no warning, and
// other failures are logged and also give an empty string.
std::wstring ComputerInfo::getMachineSid() {
    std::wstring result;
    try {
        const std::wstring account = getComputerNameByFormat(ComputerNameNetBIOS) + L"$";
        DWORD sidSize = 0, domainSize = 0;
        SID_NAME_USE use{};
        std::vector<BYTE> sid;
        std::vector<wchar_t> domain;
        BOOL found = LookupAccountNameW(nullptr, account.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
        if (!found && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
            sid.resize(sidSize);
            // One more character of room than the size the first call reported.
            domain.resize(domainSize + 1);
            found = LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use);
        }
        if (found) {
            wchar_t* text = nullptr;
            if (!ConvertSidToStringSidW(sid.data(), &text)) throw HResultFailure{HRESULT_FROM_WIN32(GetLastError())};
            result = text;
            LocalFree(text);
        } else if (GetLastError() != ERROR_NONE_MAPPED) {
            throw HResultFailure{HRESULT_FROM_WIN32(GetLastError())};
        }
        LOG_TRACE(L"Machine sid is %s", result);
    } catch (const HResultFailure& failure) {
        LOG_WARN(L"Failed retrieving machine SID: 0x%08x", static_cast<unsigned>(failure.hr));
        result.clear();
    } catch (const win32::Win32Error& e) {
        LOG_WARN(L"Failed retrieving computer name: %S", e.what());
        result.clear();
    }
    return result;
}

} // namespace tavrin
