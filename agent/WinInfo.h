// The OS-event graph (process and file nodes, process-creation edges, the end marker of one graph)
// and the threat that carries such a graph. Each item gathers its facts from the live system and
// turns itself into the JSON of system traces and threat notifications.
//
//   ProcessInfo process(pid, true);              // read the live process
//   FileInfo image = FileInfo::imageOf(process); // hash the file it runs
//   process.executableFileId.assign(image.id);
//   process.toJson();
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <cpprest/json.h>

#include "protocol/MonitorProtocol.h"
#include "port/documents/IJSONSerializable.h"
#include "port/strings/DataUid.h"
#include "windows.h"

namespace tavrin {

// Low 16 bits: 1 node, 2 edge; high 16 bits: the subtype.
enum OsEventCategory : uint32_t {
    CategoryProcessNode = 0x00010001,
    CategoryFileNode = 0x00020001,
    CategoryGraphEndMarker = 0x00050001,
    CategoryProcessCreationEdge = 0x00030002,
    CategoryRootProcessCreationEdge = 0x00040002,
};

class OsEvent : public IJSONSerializable {
public:
    virtual ~OsEvent();
    web::json::value toJson() const override = 0;
    // The item's own facts: the "data" member of its JSON.
    virtual web::json::value data() const = 0;
    // Whether the item is complete (nothing queues only valid items: this only tells).
    virtual bool isValid() const = 0;

    const std::string& eventType() const { return eventType_; }
    uint32_t category() const { return category_; }

protected:
    OsEvent(std::string eventType, uint32_t category) : eventType_(std::move(eventType)), category_(category) {}
    OsEvent(const OsEvent&) = default;
    OsEvent& operator=(const OsEvent&) = default;

private:
    std::string eventType_;
    uint32_t category_;
};

class NodeOsEvent : public OsEvent {
public:
    // {"event_type", "id", "group_id", "data"}
    web::json::value toJson() const override;
    bool isValid() const override { return !id.isNull(); }

    // The node; the process instance it belongs to. Both null until set (DataUid::assign).
    DataUid id;
    DataUid groupId;

protected:
    using OsEvent::OsEvent;
};

class EdgeOsEvent : public OsEvent {
public:
    // {"event_type", "source", "target", "data"}
    web::json::value toJson() const override;
    bool isValid() const override { return !target.isNull(); }

    // The node the edge starts from and the node it points to.
    DataUid source;
    DataUid target;

protected:
    using OsEvent::OsEvent;
};

class ProcessInfo : public NodeOsEvent {
public:
    static constexpr uint32_t kUnknown = 0xFFFFFFFF;

    // A process node. Its id is the one node id of the process id for this run of the agent.
    // With `detailed` the live process is read: parent id, image path, command line (when its
    // memory can be read) and session; a process that cannot be opened keeps the unknown values.
    // A failed parent, image or session query throws win32::Win32Error.
    ProcessInfo(uint32_t pid, bool detailed);

    // The process of a created or blocked process notification: its parent id and image path
    // replace what the live read found.
    static ProcessInfo fromNotification(const ProcessNotification& notification, bool detailed);
    // The process of a created-process notification read live as fromNotification does, except for
    // its command line, which belongs to the program: the process may still be the copy its creator
    // made, or be half way through its exec, and then shows its creator's command line or none. It
    // is read once the process runs the notified image (it shows the notified path) with its
    // program set up (the loader data of its process block), tried again every few milliseconds
    // until the deadline; else, or when the process ended first, the command line stays empty. Its
    // session and creation time are the process's own whatever it runs.
    static ProcessInfo fromCreation(const ProcessNotification& notification,
                                    std::chrono::steady_clock::time_point deadline);
    // The parent of a process node, read in detail.
    static ProcessInfo parentInfo(const ProcessInfo& process);
    // The creation time of a live process; zero when it cannot be opened or read.
    static FILETIME creationTime(uint32_t pid);
    // The creation time of this node's process: the one its live read took from the handle it had
    // open (the process is not opened again), zero when that read found no process, else
    // creationTime(pid).
    FILETIME instanceCreationTime() const;
    // The SHA-1 of the file this node's process runs, read through the process (never the file
    // that now has its name): through the handle its live read opened, so through the very process
    // that was read, else (a node not read live) through the process its id names now. False with a
    // Windows error code: 2 when the process is gone (or the live read found none), 5 when it or its
    // file may not be read, else as runningImageDigest.
    bool runningImageDigest(std::array<uint8_t, 20>& digest, DWORD& error) const;

    // {"arguments", "display_name", "pid", "is_suspended", "is_root", "is_dot_net", "executable_file_id"}
    web::json::value data() const override;
    // A node id, a known pid and session, and an image path.
    bool isValid() const override;

    uint32_t pid;
    uint32_t parentPid = kUnknown;
    uint32_t sessionId = kUnknown;
    std::wstring imagePath;   // NT path
    std::wstring commandLine;
    DataUid executableFileId; // the image's file node
    bool isRoot = true;
    bool isSuspended = false;
    bool isDotNet = false;

private:
    struct ExpectedProgram;
    // With `expected`, the command line only once the process runs that program (see fromCreation).
    void readLiveProcess(const ExpectedProgram* expected = nullptr);

    // The process the live read opened, kept for reading its image (null when it was not read).
    std::shared_ptr<void> process_;
    bool gone_ = false; // the live read found no process under the id
    bool creationTimeRead_ = false;
    FILETIME creationTime_{};
};

class FileInfo : public NodeOsEvent {
public:
    using ContentHash = std::array<uint8_t, 20>;

    // A file node of an NT path with a new id. The file's SHA-1 is taken (FileDigestCache: regular
    // files only, read without following a link or waiting) unless the path is empty or on the
    // network (then the hash is twenty 0xFF bytes); a missing file leaves it zero silently, any
    // other failure with an ERROR record.
    explicit FileInfo(std::wstring path);
    // The same node with the file's digest already known (the driver's digest of an image): the
    // file is not read.
    FileInfo(std::wstring path, const ContentHash& digest);
    // The node of a process's image (its image path): the digest is that of the file the process
    // runs, read through the process (ProcessInfo::runningImageDigest), never of the file that now
    // has its name; empty when it cannot be had (silently when the process is gone).
    static FileInfo imageOf(const ProcessInfo& process);

    // The node JSON plus "malicious_content".
    web::json::value toJson() const override;
    // {"content_hash", "extension_type", "permission", "size", "is_executable", "is_system", "path",
    //  "verification_type"}
    web::json::value data() const override;

    ContentHash contentHash{}; // all zero: not computed
    bool isExecutable;         // the path ends in ".exe", exactly
    std::wstring extensionType;
    bool isSystem = false;
    std::wstring path;
    std::wstring verificationType = L"Other";
    bool maliciousContent = false;

private:
    // The digest: the known one, else the running image of `runner`, else the file at the path.
    FileInfo(std::wstring path, const ContentHash* knownDigest, const ProcessInfo* runner);
};

// Closes the items of one graph in the OS-event queue; never sent.
class OsEventGraphEndMarker : public NodeOsEvent {
public:
    OsEventGraphEndMarker();
    // {"_type": "graphEnd"}
    web::json::value toJson() const override;
    web::json::value data() const override;
};

class GenericProcessCreationEvent : public EdgeOsEvent {
public:
    // The edge JSON plus "timestamp" when the creation time is known.
    web::json::value toJson() const override;
    web::json::value data() const override;

    uint32_t pid;
    FILETIME creationTime{}; // zero: unknown

protected:
    // Both ids null; the creation time of the live process, or the one given.
    GenericProcessCreationEvent(std::string eventType, uint32_t category, uint32_t processId);
    GenericProcessCreationEvent(std::string eventType, uint32_t category, uint32_t processId, const FILETIME& creation);
};

// Parent process -> created process.
class ProcessCreationEvent : public GenericProcessCreationEvent {
public:
    explicit ProcessCreationEvent(uint32_t processId);
    // With the process's creation time already known.
    ProcessCreationEvent(uint32_t processId, const FILETIME& creation);
};

// The edges of a threat's graph.
class RootProcessCreationEvent : public GenericProcessCreationEvent {
public:
    explicit RootProcessCreationEvent(uint32_t processId);
};

// One process instance: murmurHash64 of the pid and the creation time's low and high halves
// (three little-endian 32-bit words).
DataUid processInstanceId(uint32_t pid, const FILETIME& creationTime);

// The SHA-1 of the file a process runs (a handle with PROCESS_QUERY_INFORMATION), opened through
// the process, so never whatever file has its name by now, and read as FileDigestCache reads. False
// with a Windows error code: 2 when the process has ended, 5 when the file may not be read, 32
// when an open of it shares no reading, or the cache's code.
bool runningImageDigest(HANDLE process, std::array<uint8_t, 20>& digest, DWORD& error);

enum class ThreatType : uint32_t {
    BlacklistScan = 1,       // a running process found by the blocked-list scan
    BlacklistPreemptive = 2,
    Preemptive = 3,          // a process the driver blocked
};

// "BLACKLIST" for types 1 and 2, "PREEMPTIVE" for 3, else empty.
std::wstring classifierName(ThreatType type);

// A blocked or killed process with its graph: the process, its image, its parent and the parent's
// image, and the edges between them.
class Threat : public IJSONSerializable {
public:
    // Builds the graph of the process node under the group: its image file (marked malicious),
    // its parent read live (a node of pid 0xFFFFFFFF when the parent is unknown) and the parent's
    // image. Images are hashed through the processes that run them (FileInfo::imageOf). The
    // parent's group is the creator's to set.
    Threat(DataUid group, const ProcessInfo& processNode);
    // The same, with the digest of the process's image already known (the driver's): the image
    // is not read.
    Threat(DataUid group, const ProcessInfo& processNode, const FileInfo::ContentHash& imageDigest);
    Threat(const Threat&) = delete;
    Threat& operator=(const Threat&) = delete;

    // The body of a threat notification's "data". For type 3 the process edge's time becomes the
    // moment of the call.
    web::json::value toJson() const override;

    ThreatType type{};
    std::wstring description;
    DataUid groupId;
    ProcessInfo process;
    std::unique_ptr<RootProcessCreationEvent> processEdge; // parent -> process
    FileInfo processFile;
    ProcessInfo parent;
    std::unique_ptr<RootProcessCreationEvent> parentFileEdge; // parent -> parent's image
    FileInfo parentFile;

private:
    Threat(DataUid group, const ProcessInfo& processNode, FileInfo image);
};

} // namespace tavrin
