// The agent's configuration: "config.json" in the configuration folder, stored scrambled. Thirty
// settings and three sections (the management-server link, one size limit, the installation's
// folders), read and written through the JSON form of the key lists, printed one "name<TAB>value"
// line per key, and watched for changes on disk (the watcher belongs to the document and reloads it
// through its holder, see AgentParamsHolder.h).
//
// Members that some readers take without the holder's lock (networkInfoCrc, processListRate,
// communicatorConfig.eventsPerSystemTrace, purgeCrashDumps) are read and written only atomically:
// use the accessors below for them, never the members directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "config/ExpandablePath.h"
#include "port/documents/PersistentJson.h"
#include "port/sync/Win32Event.h"
#include "windows.h"

namespace tavrin {
class AgentParamsHolder;
}

namespace tavrin::Structs {

// Atomic access to a member that is also read without the holder's lock.
template <typename T>
T atomicLoad(const T& member) {
    return std::atomic_ref<T>(const_cast<T&>(member)).load();
}
template <typename T>
void atomicStore(T& member, T value) {
    std::atomic_ref<T>(member).store(value);
}

// The out-of-range values a structure of the configuration refused, by dotted key: the WARN of a
// refusal is written once per distinct value of a key, not again each time the same value is read
// (the server sends its configuration with every keep-alive). It belongs to one structure and is no
// part of its value: a copy starts with nothing remembered, and an assignment keeps what the
// target remembered.
class RefusedValues {
public:
    RefusedValues() = default;
    RefusedValues(const RefusedValues&) {}
    RefusedValues& operator=(const RefusedValues&) { return *this; }

    // True the first time the value (its JSON text) is refused for the key. At most
    // kRememberedPerKey values are kept per key; beyond that the key's are forgotten.
    bool firstRefusal(const std::wstring& key, const std::string& value);
    static constexpr size_t kRememberedPerKey = 64;

private:
    std::mutex lock_;
    std::map<std::wstring, std::set<std::string>> refused_;
};

class AgentParams : public PersistentJson {
public:
    class CommunicatorConfig : public JsonPackable {
    public:
        std::wstring agentApiVersion;
        uint32_t notificationMaxIntervalMS = 0;
        uint32_t notificationInitialBackoffMS = 0;
        uint32_t tryReconnectInterval = 0;
        uint32_t eventsPerSystemTrace = 0; // atomic: readEventsPerSystemTrace
        uint32_t flushBuffersIntervalMS = 0;
        uint32_t lastSoftCrc = 0;
        uint32_t researchDataUploadInterval = 0;

        void toJson(web::json::value& object) const override;
        void fromJson(const web::json::value& object) override;
        void setDefaults() override;
        virtual void print(std::wostream& out, const std::wstring& prefix) const;

        uint32_t readEventsPerSystemTrace() const { return atomicLoad(eventsPerSystemTrace); }

        RefusedValues refusedValues;
    };

    class StaticConfig : public JsonPackable {
    public:
        uint32_t maxFileSize = 0;

        void toJson(web::json::value& object) const override;
        void fromJson(const web::json::value& object) override;
        void setDefaults() override;
        virtual void print(std::wostream& out, const std::wstring& prefix) const;

        RefusedValues refusedValues;
    };

    class InstallationConfig : public JsonPackable {
    public:
        class ServiceConfig : public JsonPackable {
        public:
            std::wstring name;
            std::wstring display;
            std::wstring description;
            int32_t timeout = 0;

            void toJson(web::json::value& object) const override;
            void fromJson(const web::json::value& object) override;
            void setDefaults() override;
            virtual void print(std::wostream& out, const std::wstring& prefix) const;

            RefusedValues refusedValues;
        };

        class DriverConfig : public JsonPackable {
        public:
            std::wstring display;

            void toJson(web::json::value& object) const override;
            void fromJson(const web::json::value& object) override;
            void setDefaults() override;
            virtual void print(std::wostream& out, const std::wstring& prefix) const;
        };

        ExpandablePath baseDir;
        ServiceConfig service;
        DriverConfig driver;
        std::wstring logsDir;
        std::wstring logFile;
        std::wstring crashDumpsDir;
        std::wstring userCrashDumpsDir;
        std::wstring behaviorsLog;
        ExpandablePath installationBaseDir;
        uint8_t maxCountCrashdumps = 0;

        void toJson(web::json::value& object) const override;
        void fromJson(const web::json::value& object) override;
        void setDefaults() override;

        // The expanded baseDir joined with logsDir, crashDumpsDir or userCrashDumpsDir.
        std::wstring getLogsDir() const;
        std::wstring getCrashDumpsDir() const;
        std::wstring getUserCrashDumpsDir() const;

        RefusedValues refusedValues;
    };

    // Assigns the defaults, loads "config.json" and saves it again (the file then holds every key
    // and only those), unless the file could not be read. Starts no watcher: the holder does that
    // in the agent program.
    AgentParams();
    // Stops the watcher, if it runs.
    ~AgentParams() override;
    AgentParams(const AgentParams&) = delete;
    AgentParams& operator=(const AgentParams&) = delete;

    void toJson(web::json::value& object) const override;
    void fromJson(const web::json::value& object) override;
    void setDefaults() override;
    // One "name<TAB>value" line per key of the key list but installationConfig; names are
    // prefix + "." + key when the prefix is not empty.
    virtual void print(std::wostream& out, const std::wstring& prefix) const;
    // Every number of the document has a range (see the README of config/): true when the dotted
    // path names one and the candidate number lies inside; web::json::json_exception "Value out of
    // range, allowed <min> to <max>" when it lies outside; false for any other path or value. Numbers
    // read from JSON are held to the same ranges (out of range: a WARN, and the member keeps its value).
    bool checkValue(const std::wstring& path, const web::json::value& candidate) const override;

    // The members read without the holder's lock.
    uint32_t readProcessListRate() const { return atomicLoad(processListRate); }
    uint32_t readEventsPerSystemTrace() const { return communicatorConfig.readEventsPerSystemTrace(); }
    bool readPurgeCrashDumps() const { return atomicLoad(purgeCrashDumps); }
    void writePurgeCrashDumps(bool value) { atomicStore(purgeCrashDumps, value); }
    // Stores the new checksum and answers the one it replaced, in one atomic step.
    uint32_t exchangeNetworkInfoCrc(uint32_t value) {
        return std::atomic_ref<uint32_t>(networkInfoCrc).exchange(value);
    }
    uint32_t readNetworkInfoCrc() const { return atomicLoad(networkInfoCrc); }

    // Starts the watcher thread, which reloads the file through the holder when its last-write time
    // changes and writes it again when it is missing. Once per document.
    void startWatcher(AgentParamsHolder& holder);
    // Sets the stop event and joins the watcher (it ends at its next wait); nothing when none runs.
    void stopWatcher();
    // The watch interval (ms) the next startWatcher uses; values of at most the minimum (1000 ms,
    // which a test may lower) count as the minimum.
    void setWatchInterval(DWORD milliseconds) { watchInterval_ = milliseconds; }
    DWORD watchInterval() const { return watchInterval_; }
    static void setMinimumWatchIntervalForTests(DWORD milliseconds);
    // What tests observe of the watcher: the interval the running one waits (0 when none runs;
    // its first pass comes after two), and the passes it has finished since it started.
    DWORD runningWatchInterval() const { return runningWatchInterval_.load(); }
    uint64_t finishedWatchPasses() const { return finishedWatchPasses_.load(); }

    std::wstring version;
    bool sendApplicationInventory = false;
    bool sendRapidLogging = false;
    bool sendThreatLogs = false;
    uint32_t keepAliveInterval = 0;
    bool encryptionExists = false;
    bool infectedStatus = false;
    uint32_t keepAliveFailCount = 0;
    bool allowUnsignedAssets = false;
    bool crashDumpIsMuted = false;
    bool crashOnError = false;
    bool researchCollect = false;
    bool researchDataIsMuted = false;
    bool researchUpload = false;
    uint32_t muteCrashDumpsExpiration = 0;
    uint32_t muteResearchDataExpiration = 0;
    uint32_t processListRate = 0; // atomic: readProcessListRate
    uint32_t softwareInventoryInterval = 0;
    uint32_t softwareInventoryMaxCount = 0;
    uint32_t networkInfoCrc = 0; // atomic: exchangeNetworkInfoCrc, readNetworkInfoCrc
    uint32_t softwareInventoryCrc = 0;
    bool filterSystemEvents = false;
    bool filterThreatsWithOplockNotGranted = false;
    bool learningMode = false;
    bool logicClassifier = false;
    bool purgeCrashDumps = false; // atomic: readPurgeCrashDumps, writePurgeCrashDumps
    bool purgeResearchData = false;
    bool sendAllOSEvents = false;
    bool sendExecutablesOnce = false;
    bool wscRegistration = false;
    CommunicatorConfig communicatorConfig;
    StaticConfig staticConfig;
    InstallationConfig installationConfig;
    RefusedValues refusedValues;

private:
    void watcherThread(AgentParamsHolder* holder, DWORD interval);
    void watchPass(AgentParamsHolder& holder);

    DWORD watchInterval_ = 10000;
    FILETIME lastWriteTime_{};
    win32::Win32Event stopEvent_{true};
    std::thread watcher_;
    std::atomic<DWORD> runningWatchInterval_{0};
    std::atomic<uint64_t> finishedWatchPasses_{0};
};

} // namespace tavrin::Structs
