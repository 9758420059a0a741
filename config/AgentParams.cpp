#include "config/AgentParams.h"

#include <stdexcept>

#include "config/AgentParamsHolder.h"
#include "port/files/FileUtilities.h"
#include "port/logging/Log.h"
#include "port/files/PathJoin.h"
#include "port/errors/Win32Error.h"

namespace tavrin::Structs {

namespace {

using web::json::value;

std::atomic<DWORD>& minimumWatchInterval() {
    static std::atomic<DWORD> ms{1000};
    return ms;
}

// A key bound to a member that is also read without the holder's lock: read and written atomically.
template <typename T, typename M>
FieldBinding<T> atomicField(const wchar_t* key, M T::*member) {
    return FieldBinding<T>{
        key,
        [member](const T& object, value& out) { tavrin::packField(out, atomicLoad(object.*member)); },
        [member](T& object, const value& in) {
            M read{};
            tavrin::unpackField(in, read);
            atomicStore(object.*member, read);
        },
    };
}

std::wstring nameOf(const std::wstring& prefix, const wchar_t* key) {
    return prefix.empty() ? std::wstring(key) : prefix + L"." + key;
}

// One printed line: name, TAB, the value (booleans as words, numbers in decimal, text unquoted).
template <typename V>
void printLine(std::wostream& out, const std::wstring& name, const V& v) {
    out << name << L'\t' << std::boolalpha << v << std::endl;
}

using Doc = AgentParams;
using Comm = AgentParams::CommunicatorConfig;
using Static = AgentParams::StaticConfig;
using Install = AgentParams::InstallationConfig;
using Service = AgentParams::InstallationConfig::ServiceConfig;
using Driver = AgentParams::InstallationConfig::DriverConfig;

const FieldTable<Doc>& documentFields() {
    static const FieldTable<Doc> table(
        "allowUnsignedAssets, communicatorConfig, crashDumpIsMuted, crashOnError, encryptionExists, "
        "filterSystemEvents, filterThreatsWithOplockNotGranted, infectedStatus, installationConfig, "
        "keepAliveFailCount, keepAliveInterval, learningMode, logicClassifier, muteCrashDumpsExpiration, "
        "muteResearchDataExpiration, networkInfoCrc, processListRate, purgeCrashDumps, purgeResearchData, "
        "researchCollect, researchDataIsMuted, researchUpload, sendAllOSEvents, sendApplicationInventory, "
        "sendExecutablesOnce, sendRapidLogging, sendThreatLogs, softwareInventoryCrc, softwareInventoryInterval, "
        "softwareInventoryMaxCount, staticConfig, version, wscRegistration",
        {
            field(L"version", &Doc::version),
            field(L"sendApplicationInventory", &Doc::sendApplicationInventory),
            field(L"sendRapidLogging", &Doc::sendRapidLogging),
            field(L"sendThreatLogs", &Doc::sendThreatLogs),
            field(L"keepAliveInterval", &Doc::keepAliveInterval),
            field(L"encryptionExists", &Doc::encryptionExists),
            field(L"infectedStatus", &Doc::infectedStatus),
            field(L"keepAliveFailCount", &Doc::keepAliveFailCount),
            field(L"allowUnsignedAssets", &Doc::allowUnsignedAssets),
            field(L"crashDumpIsMuted", &Doc::crashDumpIsMuted),
            field(L"crashOnError", &Doc::crashOnError),
            field(L"researchCollect", &Doc::researchCollect),
            field(L"researchDataIsMuted", &Doc::researchDataIsMuted),
            field(L"researchUpload", &Doc::researchUpload),
            field(L"muteCrashDumpsExpiration", &Doc::muteCrashDumpsExpiration),
            field(L"muteResearchDataExpiration", &Doc::muteResearchDataExpiration),
            atomicField(L"processListRate", &Doc::processListRate),
            field(L"softwareInventoryInterval", &Doc::softwareInventoryInterval),
            field(L"softwareInventoryMaxCount", &Doc::softwareInventoryMaxCount),
            atomicField(L"networkInfoCrc", &Doc::networkInfoCrc),
            field(L"softwareInventoryCrc", &Doc::softwareInventoryCrc),
            field(L"filterSystemEvents", &Doc::filterSystemEvents),
            field(L"filterThreatsWithOplockNotGranted", &Doc::filterThreatsWithOplockNotGranted),
            field(L"learningMode", &Doc::learningMode),
            field(L"logicClassifier", &Doc::logicClassifier),
            atomicField(L"purgeCrashDumps", &Doc::purgeCrashDumps),
            field(L"purgeResearchData", &Doc::purgeResearchData),
            field(L"sendAllOSEvents", &Doc::sendAllOSEvents),
            field(L"sendExecutablesOnce", &Doc::sendExecutablesOnce),
            field(L"wscRegistration", &Doc::wscRegistration),
            field(L"communicatorConfig", &Doc::communicatorConfig),
            field(L"staticConfig", &Doc::staticConfig),
            field(L"installationConfig", &Doc::installationConfig),
        });
    return table;
}

const FieldTable<Comm>& communicatorFields() {
    static const FieldTable<Comm> table(
        "agentApiVersion, notificationMaxIntervalMS, notificationInitialBackoffMS, tryReconnectInterval, "
        "eventsPerSystemTrace, flushBuffersIntervalMS, researchDataUploadInterval, lastSoftCrc",
        {
            field(L"agentApiVersion", &Comm::agentApiVersion),
            field(L"notificationMaxIntervalMS", &Comm::notificationMaxIntervalMS),
            field(L"notificationInitialBackoffMS", &Comm::notificationInitialBackoffMS),
            field(L"tryReconnectInterval", &Comm::tryReconnectInterval),
            atomicField(L"eventsPerSystemTrace", &Comm::eventsPerSystemTrace),
            field(L"flushBuffersIntervalMS", &Comm::flushBuffersIntervalMS),
            field(L"lastSoftCrc", &Comm::lastSoftCrc),
            field(L"researchDataUploadInterval", &Comm::researchDataUploadInterval),
        });
    return table;
}

const FieldTable<Static>& staticFields() {
    static const FieldTable<Static> table("maxFileSize", {field(L"maxFileSize", &Static::maxFileSize)});
    return table;
}

const FieldTable<Install>& installationFields() {
    static const FieldTable<Install> table(
        "baseDir, service, driver, logsDir, logFile, crashDumpsDir, userCrashDumpsDir, behaviorsLog, "
        "installationBaseDir, maxCountCrashdumps",
        {
            field(L"baseDir", &Install::baseDir),
            field(L"service", &Install::service),
            field(L"driver", &Install::driver),
            field(L"logsDir", &Install::logsDir),
            field(L"logFile", &Install::logFile),
            field(L"crashDumpsDir", &Install::crashDumpsDir),
            field(L"userCrashDumpsDir", &Install::userCrashDumpsDir),
            field(L"behaviorsLog", &Install::behaviorsLog),
            field(L"installationBaseDir", &Install::installationBaseDir),
            field(L"maxCountCrashdumps", &Install::maxCountCrashdumps),
        });
    return table;
}

const FieldTable<Service>& serviceFields() {
    static const FieldTable<Service> table("name, display, description, timeout",
                                           {
                                               field(L"name", &Service::name),
                                               field(L"display", &Service::display),
                                               field(L"description", &Service::description),
                                               field(L"timeout", &Service::timeout),
                                           });
    return table;
}

const FieldTable<Driver>& driverFields() {
    static const FieldTable<Driver> table("display", {field(L"display", &Driver::display)});
    return table;
}

} // namespace

// --- CommunicatorConfig ---------------------------------------------------------------------------

void Comm::toJson(value& object) const { communicatorFields().toJson(*this, object); }
void Comm::fromJson(const value& object) { communicatorFields().fromJson(*this, object); }
void Comm::setDefaults() {
    agentApiVersion = L"1.6";
    notificationMaxIntervalMS = 180000;
    notificationInitialBackoffMS = 10000;
    tryReconnectInterval = 30;
    atomicStore(eventsPerSystemTrace, 100u);
    flushBuffersIntervalMS = 30000;
    researchDataUploadInterval = 600;
    lastSoftCrc = 0;
}
void Comm::print(std::wostream& out, const std::wstring& prefix) const {
    printLine(out, nameOf(prefix, L"tryReconnectInterval"), tryReconnectInterval);
    printLine(out, nameOf(prefix, L"flushBuffersIntervalMS"), flushBuffersIntervalMS);
    printLine(out, nameOf(prefix, L"researchDataUploadInterval"), researchDataUploadInterval);
    printLine(out, nameOf(prefix, L"lastSoftCrc"), lastSoftCrc);
}

// --- StaticConfig ---------------------------------------------------------------------------------

void Static::toJson(value& object) const { staticFields().toJson(*this, object); }
void Static::fromJson(const value& object) { staticFields().fromJson(*this, object); }
void Static::setDefaults() { maxFileSize = 31457280; }
void Static::print(std::wostream& out, const std::wstring& prefix) const {
    printLine(out, nameOf(prefix, L"maxFileSize"), maxFileSize);
}

// --- InstallationConfig and its sections ----------------------------------------------------------

void Service::toJson(value& object) const { serviceFields().toJson(*this, object); }
void Service::fromJson(const value& object) { serviceFields().fromJson(*this, object); }
void Service::setDefaults() {
    name = L"TavrinAgent";
    display = L"Tavrin Agent Service";
    description = L"Halvora";
    timeout = 20000;
}
void Service::print(std::wostream& out, const std::wstring& prefix) const {
    printLine(out, nameOf(prefix, L"name"), name);
    printLine(out, nameOf(prefix, L"display"), display);
    printLine(out, nameOf(prefix, L"description"), description);
    printLine(out, nameOf(prefix, L"timeout"), timeout);
}

void Driver::toJson(value& object) const { driverFields().toJson(*this, object); }
void Driver::fromJson(const value& object) { driverFields().fromJson(*this, object); }
void Driver::setDefaults() { display = L"Tavrin Agent Driver"; }
void Driver::print(std::wostream& out, const std::wstring& prefix) const {
    printLine(out, nameOf(prefix, L"display"), display);
}

void Install::toJson(value& object) const { installationFields().toJson(*this, object); }
void Install::fromJson(const value& object) { installationFields().fromJson(*this, object); }
void Install::setDefaults() {
    baseDir = std::wstring(L"%ProgramData%\\Tavrin\\");
    service.setDefaults();
    driver.setDefaults();
    logsDir = L"logs\\";
    logFile = L"agent.txt";
    crashDumpsDir = L"CrashDumps";
    userCrashDumpsDir = L"UserCrashDumps";
    behaviorsLog = L"behavior.json";
    installationBaseDir = std::wstring(L"%ProgramFiles%\\Halvora\\");
    maxCountCrashdumps = 10;
}
std::wstring Install::getLogsDir() const { return joinPath(baseDir.expanded(), logsDir); }
std::wstring Install::getCrashDumpsDir() const { return joinPath(baseDir.expanded(), crashDumpsDir); }
std::wstring Install::getUserCrashDumpsDir() const { return joinPath(baseDir.expanded(), userCrashDumpsDir); }

// --- AgentParams ----------------------------------------------------------------------------------

AgentParams::AgentParams() : PersistentJson(L"config.json", true, false) {
    setDefaults();
    load();
    save();
}

AgentParams::~AgentParams() { stopWatcher(); }

void AgentParams::stopWatcher() {
    if (!watcher_.joinable()) return;
    stopEvent_.set();
    watcher_.join();
    runningWatchInterval_ = 0;
}

void AgentParams::toJson(value& object) const { documentFields().toJson(*this, object); }
void AgentParams::fromJson(const value& object) { documentFields().fromJson(*this, object); }

void AgentParams::setDefaults() {
    version = L"1.8.4";
    sendApplicationInventory = false;
    sendRapidLogging = false;
    sendThreatLogs = false;
    keepAliveInterval = 30;
    encryptionExists = false;
    infectedStatus = false;
    keepAliveFailCount = 4;
    allowUnsignedAssets = false;
    crashDumpIsMuted = false;
    crashOnError = false;
    researchCollect = true;
    researchDataIsMuted = false;
    researchUpload = true;
    muteCrashDumpsExpiration = 0;
    muteResearchDataExpiration = 0;
    atomicStore(processListRate, 10u);
    softwareInventoryInterval = 3600;
    softwareInventoryMaxCount = 1500;
    atomicStore(networkInfoCrc, 0u);
    softwareInventoryCrc = 0;
    filterSystemEvents = true;
    filterThreatsWithOplockNotGranted = true;
    learningMode = false;
    logicClassifier = true;
    atomicStore(purgeCrashDumps, false);
    purgeResearchData = false;
    sendAllOSEvents = false;
    sendExecutablesOnce = true;
    wscRegistration = false;
    communicatorConfig.setDefaults();
    staticConfig.setDefaults();
    installationConfig.setDefaults();
}

void AgentParams::print(std::wostream& out, const std::wstring& prefix) const {
    auto line = [&](const wchar_t* key, const auto& v) { printLine(out, nameOf(prefix, key), v); };
    line(L"allowUnsignedAssets", allowUnsignedAssets);
    communicatorConfig.print(out, nameOf(prefix, L"communicatorConfig"));
    line(L"crashDumpIsMuted", crashDumpIsMuted);
    line(L"crashOnError", crashOnError);
    line(L"encryptionExists", encryptionExists);
    line(L"filterSystemEvents", filterSystemEvents);
    line(L"filterThreatsWithOplockNotGranted", filterThreatsWithOplockNotGranted);
    line(L"infectedStatus", infectedStatus);
    line(L"keepAliveFailCount", keepAliveFailCount);
    line(L"keepAliveInterval", keepAliveInterval);
    line(L"learningMode", learningMode);
    line(L"logicClassifier", logicClassifier);
    line(L"muteCrashDumpsExpiration", muteCrashDumpsExpiration);
    line(L"muteResearchDataExpiration", muteResearchDataExpiration);
    line(L"networkInfoCrc", readNetworkInfoCrc());
    line(L"processListRate", readProcessListRate());
    line(L"purgeCrashDumps", readPurgeCrashDumps());
    line(L"purgeResearchData", purgeResearchData);
    line(L"researchCollect", researchCollect);
    line(L"researchDataIsMuted", researchDataIsMuted);
    line(L"researchUpload", researchUpload);
    line(L"sendAllOSEvents", sendAllOSEvents);
    line(L"sendApplicationInventory", sendApplicationInventory);
    line(L"sendExecutablesOnce", sendExecutablesOnce);
    line(L"sendRapidLogging", sendRapidLogging);
    line(L"sendThreatLogs", sendThreatLogs);
    line(L"softwareInventoryCrc", softwareInventoryCrc);
    line(L"softwareInventoryInterval", softwareInventoryInterval);
    line(L"softwareInventoryMaxCount", softwareInventoryMaxCount);
    staticConfig.print(out, nameOf(prefix, L"staticConfig"));
    line(L"version", version);
    line(L"wscRegistration", wscRegistration);
}

// --- The file watcher -----------------------------------------------------------------------------

void AgentParams::setMinimumWatchIntervalForTests(DWORD milliseconds) { minimumWatchInterval() = milliseconds; }

void AgentParams::startWatcher(AgentParamsHolder& holder) {
    if (watcher_.joinable()) throw std::logic_error("the configuration watcher runs already");
    const DWORD minimum = minimumWatchInterval();
    const DWORD interval = watchInterval_ > minimum ? watchInterval_ : minimum;
    lastWriteTime_ = FILETIME{};
    stopEvent_.reset();
    runningWatchInterval_ = interval;
    finishedWatchPasses_ = 0;
    watcher_ = std::thread(&AgentParams::watcherThread, this, &holder, interval);
}

void AgentParams::watcherThread(AgentParamsHolder* holder, DWORD interval) {
    DWORD wait = interval * 2;
    while (WaitForSingleObject(stopEvent_.handle(), wait) == WAIT_TIMEOUT) {
        watchPass(*holder);
        ++finishedWatchPasses_;
        wait = interval;
    }
}

void AgentParams::watchPass(AgentParamsHolder& holder) {
    FILETIME newTime{};
    try {
        newTime = getFileTimes(getFilePath()).lastWrite;
    } catch (const win32::Win32Error& e) {
        LOG_AT(LogLevel::Warn, "Messages",
               L"Failed to query file time stamps, recreating AgentParams from current settings (%S)", e.what());
        try {
            createDirectories(getConfigsBaseDir());
        } catch (const win32::Win32Error&) {
            // The save below reports that the file cannot be written.
        }
        auto shared = holder.read();
        save();
    }
    if (CompareFileTime(&newTime, &lastWriteTime_) != 0) {
        LOG_AT(LogLevel::Info, "Messages", L"The AgentParams config file %s was changed, loading the new configuration",
               L"config.json");
        auto exclusive = holder.write();
        load();
        lastWriteTime_ = newTime;
    }
}

} // namespace tavrin::Structs
