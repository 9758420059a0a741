#include "agent/WinInfo.h"

#include <cstring>
#include <iterator>
#include <vector>

#include "agent/FileDigestCache.h"
#include "port/checksums/MurmurHash.h"
#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"
#include "port/files/FileUtilities.h"
#include "port/files/PathUtils.h"
#include "port/logging/Log.h"
#include "port/strings/Strings.h"
#include "port/strings/Utf16.h"
#include "port/sync/Handle.h"
#include "port/system/ProcessUtilities.h"
#include "port/system/TimeUtilities.h"

namespace tavrin {

namespace {

using web::json::value;

value text(const std::wstring& s) { return value::string(utf16ToUtf8(s)); }

// UTF-16 units (as the driver and process memory hold them, in this machine's byte order, which
// is little-endian) as wide text; an unpaired surrogate becomes U+FFFD.
std::wstring fromUtf16(const char16_t* units, size_t count) {
    return fromUtf16le(units, count * sizeof(char16_t), LoneSurrogates::Replace);
}

// The node id of a process id for the rest of the run; a reused process id keeps its node id. The
// ids are a keyed hash of the process id under a key drawn at random once per run: as random as
// drawing one per process id and remembering it, but nothing grows with every process id the
// machine hands out.
DataUid processNodeId(uint32_t pid) {
    static const DataUid runKey = DataUid::generate();
    uint8_t bytes[12];
    const uint64_t key = runKey.value();
    std::memcpy(bytes, &key, sizeof key);
    std::memcpy(bytes + sizeof key, &pid, sizeof pid);
    const uint64_t id = murmurHash64(bytes, sizeof bytes);
    return DataUid::fromValue(id != 0 ? id : 1); // zero would mean "unset"
}

using NtQueryInformationProcessRoutine = NTSTATUS (*)(HANDLE, PROCESSINFOCLASS, void*, ULONG, ULONG*);

// Looked up once by name in "ntdll.dll".
NtQueryInformationProcessRoutine ntQueryInformationProcess() {
    static const auto routine = reinterpret_cast<NtQueryInformationProcessRoutine>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess"));
    return routine;
}

uint32_t readU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The fields of a process's environment block (32-bit layout) read here: the loader data (0x0C) and
// the parameters, what the command line is found through (0x10).
struct EnvironmentBlock {
    uint32_t loaderData = 0;
    uint32_t parameters = 0;
};

// Only what is needed is read: the parameters, and the loader data before them when asked for.
bool readEnvironmentBlock(HANDLE process, const PROCESS_BASIC_INFORMATION& basic, EnvironmentBlock& block,
                          bool withLoaderData) {
    SIZE_T read = 0;
    uint8_t fields[8];
    const size_t from = withLoaderData ? 0x0C : 0x10;
    const size_t bytes = 0x14 - from;
    if (!ReadProcessMemory(process, static_cast<const uint8_t*>(basic.PebBaseAddress) + from, fields, bytes, &read))
        return false;
    block.loaderData = withLoaderData ? readU32(fields) : 0;
    block.parameters = readU32(fields + bytes - 4);
    return true;
}

// The command line from the process's memory, through the 32-bit layout of its environment
// block (parameters at 0x10, read already) and parameters (16-bit byte length at 0x40, buffer at
// 0x44). Empty when the parameters cannot be read; a failed read of the text throws.
std::wstring readCommandLine(HANDLE process, const EnvironmentBlock& block) {
    SIZE_T read = 0;
    const uintptr_t parametersAddress = block.parameters;
    uint8_t parameters[72];
    if (!ReadProcessMemory(process, reinterpret_cast<const void*>(parametersAddress), parameters, sizeof parameters,
                           &read))
        return {};
    uint16_t length;
    std::memcpy(&length, parameters + 0x40, sizeof length);
    const uintptr_t bufferAddress = readU32(parameters + 0x44);
    std::vector<char16_t> units(length / 2 + 1);
    if (length != 0 &&
        !ReadProcessMemory(process, reinterpret_cast<const void*>(bufferAddress), units.data(), length, &read))
        THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    return fromUtf16(units.data(), length / 2);
}

bool isValidHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// The file a process runs, opened through the process; null when it cannot be had (status).
HANDLE openRunningImage(HANDLE process, NTSTATUS& status) {
    HANDLE image = nullptr;
    const auto query = ntQueryInformationProcess();
    status = query ? query(process, ProcessImageFileHandle, &image, sizeof image, nullptr) : STATUS_INVALID_PARAMETER;
    return NT_SUCCESS(status) ? image : nullptr;
}

// An opened process, closed by the one closing rule when the scope ends.
class ProcessHandle : public win32::ScopedHandle {
public:
    using ScopedHandle::ScopedHandle;
    bool valid() const { return isValidHandle(get()); }
};

const std::wstring kExecutable = L"Executable";
const std::wstring kOther = L"Other";

bool endsWithExe(const std::wstring& path) {
    return path.size() > 3 && path.compare(path.size() - 4, 4, L".exe") == 0;
}

} // namespace

// ---- Items -------------------------------------------------------------------------------------

OsEvent::~OsEvent() = default;

value NodeOsEvent::toJson() const {
    value v = value::object();
    v["event_type"] = value::string(eventType());
    v["id"] = text(id.toString());
    v["group_id"] = text(groupId.toString());
    v["data"] = data();
    return v;
}

value EdgeOsEvent::toJson() const {
    value v = value::object();
    v["event_type"] = value::string(eventType());
    v["source"] = text(source.toString());
    v["target"] = text(target.toString());
    v["data"] = data();
    return v;
}

// The program a created-process notification names (its image's NT path) and until when to wait
// for the process to run it. Nothing is opened by its name: a file of the watched area that the
// agent opens is one more open the driver has to judge.
struct ProcessInfo::ExpectedProgram {
    std::wstring image;
    std::chrono::steady_clock::time_point deadline;

    // Whether the process shows the notified image now.
    bool shownBy(HANDLE process) const {
        wchar_t shown[2047];
        const DWORD length = GetProcessImageFileNameW(process, shown, static_cast<DWORD>(std::size(shown)));
        return length != 0 && image.compare(0, std::wstring::npos, shown, length) == 0;
    }

    // Whether the process runs this program, set up: it shows the notified image and its process
    // block (read into `block`) shows the loader data (no copy made by fork, no exec half done).
    bool runBy(HANDLE process, const PROCESS_BASIC_INFORMATION& basic, bool shown, EnvironmentBlock& block) const {
        return shown && readEnvironmentBlock(process, basic, block, true) && block.loaderData != 0;
    }

    // Waits until the process runs the program; false when it ended first or the deadline passed.
    // `shownNow` is the image the process showed a moment ago (the first look needs no new read);
    // on success `block` holds the process block that showed the program set up.
    bool waitUntilRunBy(HANDLE process, const PROCESS_BASIC_INFORMATION& basic, const std::wstring& shownNow,
                        EnvironmentBlock& block) const {
        constexpr DWORD kRetryMs = 2;
        for (bool first = true;; first = false) {
            if (runBy(process, basic, first ? shownNow == image : shownBy(process), block)) return true;
            DWORD code = 0;
            if (!GetExitCodeProcess(process, &code) || code != STILL_ACTIVE) return false;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            Sleep(kRetryMs);
        }
    }
};

ProcessInfo::ProcessInfo(uint32_t processId, bool detailed)
    : NodeOsEvent("node.win.process", CategoryProcessNode), pid(processId) {
    id = processNodeId(pid);
    if (detailed) readLiveProcess();
}

void ProcessInfo::readLiveProcess(const ExpectedProgram* expected) {
    bool canReadMemory = true;
    HANDLE opened = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (!isValidHandle(opened)) {
        // A process that may not be read is opened once more for less; one that is gone stays gone
        // for this node, which reads it no more.
        if (GetLastError() != ERROR_ACCESS_DENIED) {
            gone_ = true;
            return;
        }
        canReadMemory = false;
        opened = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
        if (!isValidHandle(opened)) {
            gone_ = GetLastError() != ERROR_ACCESS_DENIED;
            return;
        }
    }
    // Kept with the node (and its copies): the image the process runs is read later through this
    // very process, whose id may name another process by then.
    process_ = std::shared_ptr<void>(opened, [](void* handle) {
        HANDLE owned = handle;
        win32HandleClose(owned);
    });
    // The creation time is the process's whatever happens next: taken at once, so that a process
    // that ends while it is read keeps it too.
    FILETIME exited{}, kernel{}, user{};
    creationTimeRead_ = GetProcessTimes(opened, &creationTime_, &exited, &kernel, &user) != FALSE;
    if (!creationTimeRead_) creationTime_ = FILETIME{};
    // A process that ends while it is read is one that could not be opened: the queries that fail
    // for that reason leave the node as it was built, not the whole graph without its items.
    const auto endedMeanwhile = [&] {
        DWORD code = 0;
        if (!GetExitCodeProcess(opened, &code) || code == STILL_ACTIVE) return false;
        parentPid = kUnknown;
        sessionId = kUnknown;
        imagePath.clear();
        commandLine.clear();
        return true;
    };

    PROCESS_BASIC_INFORMATION basic{};
    ULONG returned = 0;
    const auto query = ntQueryInformationProcess();
    const NTSTATUS status = query ? query(opened, ProcessBasicInformation, &basic, sizeof basic, &returned)
                                  : STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status)) {
        if (endedMeanwhile()) return;
        THROW_LOGGED(win32::Win32Error, static_cast<DWORD>(status), L"Win32 Error");
    }
    parentPid = static_cast<uint32_t>(basic.InheritedFromUniqueProcessId);

    wchar_t image[2047]; // on the stack: a node is read for every new image the machine runs
    const DWORD length = GetProcessImageFileNameW(opened, image, static_cast<DWORD>(std::size(image)));
    if (length == 0) {
        const DWORD error = GetLastError();
        if (endedMeanwhile()) return;
        SetLastError(error);
        THROW_LOGGED(win32::Win32Error, L"Win32 Error");
    }
    imagePath.assign(image, length);

    // The command line is the program's: read only once the process runs the expected one, and
    // kept only when it still shows that image after the read (another exec may come between).
    EnvironmentBlock block{};
    if (canReadMemory && (expected ? expected->waitUntilRunBy(opened, basic, imagePath, block)
                                   : readEnvironmentBlock(opened, basic, block, false))) {
        try {
            commandLine = readCommandLine(opened, block);
        } catch (const std::exception& e) {
            LOG_WARN(L"Failed to retrieve command line: %S", e.what());
            commandLine.clear();
        }
        if (expected && !expected->shownBy(opened)) commandLine.clear();
    } else if (canReadMemory && expected) {
        LOG_TRACE(L"Command line of process %d not read: it did not run its notified image in time", pid);
    }
    DWORD session = kUnknown;
    if (!ProcessIdToSessionId(pid, &session)) {
        const DWORD error = GetLastError();
        if (endedMeanwhile()) return;
        SetLastError(error);
        session = getProcessSessionId(pid); // logs and throws its failure
    }
    sessionId = session;
}

ProcessInfo ProcessInfo::fromNotification(const ProcessNotification& notification, bool detailed) {
    ProcessInfo process(notification.processId, detailed);
    process.parentPid = notification.parentProcessId;
    const uint32_t declared = notification.imagePathLength; // a packed field: read, never bound
    const uint32_t bytes = std::min(declared, kMaxNotificationImagePathBytes);
    process.imagePath = fromUtf16(notification.imagePath, bytes / 2);
    return process;
}

ProcessInfo ProcessInfo::fromCreation(const ProcessNotification& notification,
                                      std::chrono::steady_clock::time_point deadline) {
    ProcessInfo process(notification.processId, false);
    const uint32_t declared = notification.imagePathLength; // a packed field: read, never bound
    const uint32_t bytes = std::min(declared, kMaxNotificationImagePathBytes);
    const std::wstring notifiedPath = fromUtf16(notification.imagePath, bytes / 2);
    const ExpectedProgram expected{notifiedPath, deadline};
    process.readLiveProcess(&expected);
    process.parentPid = notification.parentProcessId;
    process.imagePath = notifiedPath;
    return process;
}

ProcessInfo ProcessInfo::parentInfo(const ProcessInfo& process) { return ProcessInfo(process.parentPid, true); }

FILETIME ProcessInfo::instanceCreationTime() const {
    if (creationTimeRead_) return creationTime_;
    return gone_ ? FILETIME{} : creationTime(pid);
}

bool ProcessInfo::runningImageDigest(std::array<uint8_t, 20>& digest, DWORD& error) const {
    if (process_) return tavrin::runningImageDigest(process_.get(), digest, error);
    if (gone_) {
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    ProcessHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
    if (!process.valid()) {
        error = GetLastError() == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
        return false;
    }
    return tavrin::runningImageDigest(process.get(), digest, error);
}

FILETIME ProcessInfo::creationTime(uint32_t pid) {
    FILETIME creation{}, exit{}, kernel{}, user{};
    ProcessHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
    if (!process.valid() || !GetProcessTimes(process.get(), &creation, &exit, &kernel, &user)) return FILETIME{};
    return creation;
}

value ProcessInfo::data() const {
    // Only the arguments are reported: the image part of the line is not looked for.
    const std::wstring arguments = commandLine.empty() ? std::wstring() : commandLineArguments(commandLine);
    const size_t slash = imagePath.rfind(L'\\');
    value v = value::object();
    v["arguments"] = text(arguments);
    v["display_name"] = text(slash == std::wstring::npos ? imagePath : imagePath.substr(slash + 1));
    v["pid"] = value::number(pid);
    v["is_suspended"] = value::boolean(isSuspended);
    v["is_root"] = value::boolean(isRoot);
    v["is_dot_net"] = value::boolean(isDotNet);
    v["executable_file_id"] = text(executableFileId.toString());
    return v;
}

bool ProcessInfo::isValid() const {
    return !id.isNull() && pid != kUnknown && sessionId != kUnknown && !imagePath.empty();
}

FileInfo::FileInfo(std::wstring filePath) : FileInfo(std::move(filePath), nullptr, nullptr) {}

FileInfo::FileInfo(std::wstring filePath, const ContentHash& digest)
    : FileInfo(std::move(filePath), &digest, nullptr) {}

FileInfo FileInfo::imageOf(const ProcessInfo& process) { return FileInfo(process.imagePath, nullptr, &process); }

FileInfo::FileInfo(std::wstring filePath, const ContentHash* knownDigest, const ProcessInfo* runner)
    : NodeOsEvent("node.win.file", CategoryFileNode),
      isExecutable(endsWithExe(filePath)),
      extensionType(isExecutable ? kExecutable : kOther),
      path(std::move(filePath)) {
    id = DataUid::generate();
    if (path.empty()) return;
    DWORD code = 0;
    try {
        const std::wstring dosPath = devicePathToDosPath(path);
        if (PathIsNetworkPathW(dosPath.c_str()))
            contentHash.fill(0xFF);
        else if (knownDigest)
            contentHash = *knownDigest;
        else if (runner ? !runner->runningImageDigest(contentHash, code)
                        : !FileDigestCache::instance().digestOf(dosPath, contentHash, code))
            contentHash.fill(0);
    } catch (const win32::Win32Error& e) {
        code = static_cast<DWORD>(e.code().value());
    }
    if (code != 0 && code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
        LOG_ERROR(L"Error given when trying to calculate hash for \"%s\": %d", path, code);
}

value FileInfo::toJson() const {
    value v = NodeOsEvent::toJson();
    v["malicious_content"] = value::boolean(maliciousContent);
    return v;
}

value FileInfo::data() const {
    bool computed = false;
    for (uint8_t b : contentHash) computed |= b != 0;
    value v = value::object();
    v["content_hash"] = text(computed ? hexEncode(contentHash.data(), contentHash.size()) : std::wstring());
    v["extension_type"] = text(extensionType);
    v["permission"] = value::string("");
    v["size"] = value::string("0");
    v["is_executable"] = value::boolean(isExecutable);
    v["is_system"] = value::boolean(isSystem);
    v["path"] = text(path);
    v["verification_type"] = text(verificationType);
    return v;
}

OsEventGraphEndMarker::OsEventGraphEndMarker() : NodeOsEvent("", CategoryGraphEndMarker) {}

value OsEventGraphEndMarker::toJson() const {
    value v = value::object();
    v["_type"] = value::string("graphEnd");
    return v;
}

value OsEventGraphEndMarker::data() const { return value::object(); }

GenericProcessCreationEvent::GenericProcessCreationEvent(std::string eventType, uint32_t category, uint32_t processId)
    : GenericProcessCreationEvent(std::move(eventType), category, processId, ProcessInfo::creationTime(processId)) {}

GenericProcessCreationEvent::GenericProcessCreationEvent(std::string eventType, uint32_t category, uint32_t processId,
                                                         const FILETIME& creation)
    : EdgeOsEvent(std::move(eventType), category), pid(processId), creationTime(creation) {}

value GenericProcessCreationEvent::toJson() const {
    value v = EdgeOsEvent::toJson();
    if (fileTimeValue(creationTime) != 0) v["timestamp"] = text(toIso8601(creationTime));
    return v;
}

value GenericProcessCreationEvent::data() const { return value::object(); }

ProcessCreationEvent::ProcessCreationEvent(uint32_t processId)
    : GenericProcessCreationEvent("edge.win.process.creation", CategoryProcessCreationEdge, processId) {}

ProcessCreationEvent::ProcessCreationEvent(uint32_t processId, const FILETIME& creation)
    : GenericProcessCreationEvent("edge.win.process.creation", CategoryProcessCreationEdge, processId, creation) {}

RootProcessCreationEvent::RootProcessCreationEvent(uint32_t processId)
    : GenericProcessCreationEvent("edge.win.process.root.creation", CategoryRootProcessCreationEdge, processId) {}

bool runningImageDigest(HANDLE process, std::array<uint8_t, 20>& digest, DWORD& error) {
    NTSTATUS status = STATUS_SUCCESS;
    win32::ScopedHandle image(openRunningImage(process, status));
    if (!image.get()) {
        error = status == STATUS_PROCESS_IS_TERMINATING ? ERROR_FILE_NOT_FOUND
                : status == STATUS_SHARING_VIOLATION   ? ERROR_SHARING_VIOLATION
                                                       : ERROR_ACCESS_DENIED;
        return false;
    }
    return FileDigestCache::instance().digestOfFile(image.get(), digest, error);
}

DataUid processInstanceId(uint32_t pid, const FILETIME& creationTime) {
    uint8_t bytes[12];
    const uint32_t words[3] = {pid, creationTime.dwLowDateTime, creationTime.dwHighDateTime};
    for (int w = 0; w < 3; ++w)
        for (int b = 0; b < 4; ++b) bytes[w * 4 + b] = static_cast<uint8_t>(words[w] >> (8 * b));
    return DataUid::fromValue(murmurHash64(bytes, sizeof bytes));
}

// ---- Threats -----------------------------------------------------------------------------------

std::wstring classifierName(ThreatType type) {
    switch (type) {
    case ThreatType::BlacklistScan:
    case ThreatType::BlacklistPreemptive:
        return L"BLACKLIST";
    case ThreatType::Preemptive:
        return L"PREEMPTIVE";
    }
    return L"";
}

Threat::Threat(DataUid group, const ProcessInfo& processNode)
    : Threat(group, processNode, FileInfo::imageOf(processNode)) {}

Threat::Threat(DataUid group, const ProcessInfo& processNode, const FileInfo::ContentHash& imageDigest)
    : Threat(group, processNode, FileInfo(processNode.imagePath, imageDigest)) {}

Threat::Threat(DataUid group, const ProcessInfo& processNode, FileInfo image)
    : groupId(group),
      process(processNode),
      processEdge(std::make_unique<RootProcessCreationEvent>(process.pid)),
      processFile(std::move(image)),
      parent(process.parentPid == ProcessInfo::kUnknown ? ProcessInfo(ProcessInfo::kUnknown, false)
                                                         : ProcessInfo::parentInfo(process)),
      parentFileEdge(std::make_unique<RootProcessCreationEvent>(parent.pid)),
      parentFile(FileInfo::imageOf(parent)) {
    processFile.groupId.assign(group);
    processFile.maliciousContent = true;
    processEdge->source.assign(parent.id);
    processEdge->target.assign(process.id);
    parentFileEdge->source.assign(parent.id);
    parentFileEdge->target.assign(parentFile.id);
    if (process.groupId.isNull()) process.groupId.assign(group);
    process.executableFileId.assign(processFile.id);
    parent.executableFileId.assign(parentFile.id);
}

value Threat::toJson() const {
    if (type == ThreatType::Preemptive) GetSystemTimeAsFileTime(&processEdge->creationTime);
    const bool preemptive = type == ThreatType::BlacklistPreemptive || type == ThreatType::Preemptive;
    value graph = value::array(6);
    graph[0] = parent.toJson();
    graph[1] = process.toJson();
    graph[2] = parentFile.toJson();
    graph[3] = processFile.toJson();
    graph[4] = parentFileEdge->toJson();
    graph[5] = processEdge->toJson();
    value v = value::object();
    v["classifier_name"] = text(classifierName(type));
    v["description"] = text(description);
    v["detailed_description"] = graph;
    v["file_id"] = text(processFile.id.toString());
    v["malicious_process_id"] = text(process.id.toString());
    v["malicious_group_id"] = text(process.groupId.toString());
    v["mitigation_actions"] = value::array();
    v["mitigation_results"] = value::object();
    v["mitigation_status"] = value::string(preemptive ? "mitigation.preemptive" : "mitigation.delayed");
    v["silent_threat"] = value::boolean(false);
    return v;
}

} // namespace tavrin
