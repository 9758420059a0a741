/*
 * Maps the agent's configuration document to JSON, defaults and printed lines through one
 * FieldTable per nested structure, and bounds its numbers by dotted-path rules. Each table entry
 * is built by a helper (setting, atomicSetting, ranged, atomicRanged, section, unprinted) that
 * fills a binding's read, write, reset and print functions, and every structure's toJson,
 * fromJson, setDefaults and print just hand themselves to their table. Ranged reads pass through
 * allowed, which keeps the old value on refusal and warns once per refused value through
 * RefusedValues. AgentParams loads config.json when built and can run a watcher thread that
 * reloads the file under the holder's write lock when its last-write time changes.
 */
#include "config/AgentParams.h"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "config/AgentParamsHolder.h"
#include "port/files/FileUtilities.h"
#include "port/logging/Log.h"
#include "port/files/PathJoin.h"
#include "port/errors/Win32Error.h"
#include "port/security/AdministratorsOnlySecurity.h"

namespace tavrin::Structs {

namespace {

using web::json::value;

std::atomic<DWORD>& minimumWatchInterval() {
    // A function-local static shared by every AgentParams, so tests can lower the 1000 ms floor
    // before startWatcher; atomic because it is set and read from different threads.
    static std::atomic<DWORD> ms{1000};
    return ms;
}

// The values each number of the document may take, by its dotted path. A value read from JSON (the
// file, the server's configuration, the control tool) outside its range is refused with a WARN and
// the member keeps the value it had. Unsigned checksums and times take every 32-bit value, in the
// JSON form too (2^31 and more are written negative).
struct NumberRule {
    const wchar_t* path;
    int64_t min;
    int64_t max;
};

constexpr int64_t kDaySeconds = 86400;
constexpr int64_t kDayMs = 86400000;
// e.g. the unsigned value 3000000000 is written in JSON as -1294967296, which lies between
// kAny32Min and kU32Max and is accepted.
constexpr int64_t kAny32Min = -2147483648LL; // the JSON form of an unsigned value of 2^31 and more
constexpr int64_t kU32Max = 4294967295LL;

const std::vector<NumberRule>& numberRules() {
    // Nested keys use dotted paths; every ranged binding looks its rule up by path when its table
    // is first built, so a path missing here throws logic_error at that first use.
    static const std::vector<NumberRule> rules = {
        {L"keepAliveFailCount", 0, 1000},
        {L"keepAliveInterval", 0, kDaySeconds},  // 0 and 1 both mean one second
        {L"muteCrashDumpsExpiration", kAny32Min, kU32Max},
        {L"muteResearchDataExpiration", kAny32Min, kU32Max},
        {L"networkInfoCrc", kAny32Min, kU32Max},
        {L"processListRate", 0, kDaySeconds},  // 0: the processes go with every keep-alive
        {L"softwareInventoryCrc", kAny32Min, kU32Max},
        {L"softwareInventoryInterval", 60, kDaySeconds},
        {L"softwareInventoryMaxCount", 1, 100000},
        {L"communicatorConfig.notificationMaxIntervalMS", 0, kDayMs},
        {L"communicatorConfig.notificationInitialBackoffMS", 0, kDayMs},
        {L"communicatorConfig.tryReconnectInterval", 0, kDaySeconds},
        {L"communicatorConfig.eventsPerSystemTrace", 0, 10000},  // 0: a batch ends at the next graph end
        {L"communicatorConfig.flushBuffersIntervalMS", 0, kDayMs},
        {L"communicatorConfig.researchDataUploadInterval", 0, kDaySeconds},
        {L"communicatorConfig.lastSoftCrc", kAny32Min, kU32Max},
        {L"staticConfig.maxFileSize", 0, int64_t{1} << 30},
        {L"installationConfig.maxCountCrashdumps", 0, 255},
        {L"installationConfig.service.timeout", 0, kDayMs},
    };
    return rules;
}

const NumberRule* findRule(const std::wstring& path) {
    // Linear, exact and case-sensitive match on the whole dotted path.
    for (const NumberRule& rule : numberRules())
        if (path == rule.path) return &rule;
    return nullptr;
}

const NumberRule& ruleOf(const wchar_t* path) {
    if (const NumberRule* rule = findRule(path)) return *rule;
    throw std::logic_error("no range for a configuration number");
}

// A JSON number as a whole number (a fraction cut toward zero); nothing when it has no such value
// (NaN, infinity, beyond 64 bits). A value that is not a number throws web::json::json_exception,
// as the other types' reads do.
std::optional<int64_t> wholeNumber(const value& in) {
    if (!in.is_number()) throw web::json::json_exception("not a number");
    const web::json::number& n = in.as_number();
    if (n.is_integral()) {
        if (n.is_int64()) return n.to_int64();
        // An integral value that does not fit int64 can only be an unsigned one, so it is refused
        // as out of range.
        return std::nullopt; // an unsigned value above 2^63
    }
    // Truncation goes toward zero: 2.9 becomes 2 and -2.9 becomes -2.
    const double d = std::trunc(n.to_double());
    // -2^63 is exactly representable and allowed, while 2^63 itself is excluded because converting
    // it to int64_t would overflow.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(d);
}

// The value of `in` when the rule allows it; otherwise nothing, and a WARN the first time this
// value is refused for the key.
std::optional<int64_t> allowed(const NumberRule& rule, const value& in, int64_t previous, RefusedValues& refused) {
    const std::optional<int64_t> number = wholeNumber(in);
    // e.g. for keepAliveFailCount (0 to 1000), 1000.7 is accepted as 1000, while -1, NaN or a
    // value past 64 bits gives nothing.
    if (number && *number >= rule.min && *number <= rule.max) return number;
    // The serialized JSON text is what RefusedValues remembers for this key.
    const std::string text = in.serialize();
    if (refused.firstRefusal(rule.path, text))
        LOG_AT(LogLevel::Warn, "AgentParams",
               L"Configuration value out of range, refused: %s = %S (allowed %d to %d); it stays %d", rule.path, text,
               rule.min, rule.max, previous);
    return std::nullopt;
}

// One "name<TAB>value" line: booleans as words, numbers in decimal, text unquoted.
template <typename V>
void printLine(std::wostream& out, const std::wstring& name, const V& v) {
    // boolalpha prints booleans as true or false; endl flushes after each line.
    out << name << L'\t' << std::boolalpha << v << std::endl;
}

// Member types with a printed line (8-bit numbers and folder paths are never printed).
template <typename M>
constexpr bool kPrinted = std::is_same_v<M, bool> || std::is_same_v<M, uint32_t> || std::is_same_v<M, int32_t> ||
                          std::is_same_v<M, std::wstring>;

// A key of the document: its member, its default and, for the printed types, its line.
template <typename T, typename M, typename V>
FieldBinding<T> setting(const wchar_t* key, M T::*member, V defaultValue) {
    FieldBinding<T> binding = field(key, member, std::move(defaultValue));
    // Only bool, uint32_t, int32_t and std::wstring members get a print function from this helper.
    if constexpr (kPrinted<M>)
        binding.print = [member](const T& object, std::wostream& out, const std::wstring& name) {
            printLine(out, name, object.*member);
        };
    return binding;
}

// A key whose member is also read without the holder's lock: read and written atomically.
template <typename T, typename M>
FieldBinding<T> atomicSetting(const wchar_t* key, M T::*member, M defaultValue) {
    return FieldBinding<T>{
        key,
        [member](const T& object, value& out) { tavrin::packField(out, atomicLoad(object.*member)); },
        [member](T& object, const value& in) {
            // The value is unpacked into a local first and stored in one atomic step, so a reader
            // without the lock never sees a partly read member.
            M read{};
            tavrin::unpackField(in, read);
            atomicStore(object.*member, read);
        },
        [member, defaultValue](T& object) { atomicStore(object.*member, defaultValue); },
        [member](const T& object, std::wostream& out, const std::wstring& name) {
            printLine(out, name, atomicLoad(object.*member));
        },
    };
}

// A number whose values the rule of its dotted path bounds (see numberRules).
template <typename T, typename M>
FieldBinding<T> ranged(const wchar_t* key, M T::*member, M defaultValue, const wchar_t* path) {
    FieldBinding<T> binding = setting(key, member, defaultValue);
    const NumberRule& rule = ruleOf(path);
    // The rule is captured by reference into the static rule table, whose construction finishes
    // before any table that uses it, so it is destroyed after them.
    binding.read = [member, &rule](T& object, const value& in) {
        // The old value is passed only for the warning text; the cast after the range check keeps
        // each value within its member, e.g. -1294967296 stored in a uint32_t member becomes
        // 3000000000.
        if (const auto number = allowed(rule, in, static_cast<int64_t>(object.*member), object.refusedValues))
            object.*member = static_cast<M>(*number);
    };
    return binding;
}

// A ranged number that is also read without the holder's lock.
template <typename T, typename M>
FieldBinding<T> atomicRanged(const wchar_t* key, M T::*member, M defaultValue, const wchar_t* path) {
    FieldBinding<T> binding = atomicSetting(key, member, defaultValue);
    const NumberRule& rule = ruleOf(path);
    binding.read = [member, &rule](T& object, const value& in) {
        // Same as ranged, with the old value loaded and the new one stored atomically.
        if (const auto number =
                allowed(rule, in, static_cast<int64_t>(atomicLoad(object.*member)), object.refusedValues))
            atomicStore(object.*member, static_cast<M>(*number));
    };
    return binding;
}

// A nested section: its own defaults, and its own print where it has one.
template <typename T, typename S>
FieldBinding<T> section(const wchar_t* key, S T::*member) {
    FieldBinding<T> binding = field(key, member);
    // Resetting a section resets every key of the nested structure through its own setDefaults.
    binding.reset = [member](T& object) { (object.*member).setDefaults(); };
    // A print function is set only when the nested structure has print(out, prefix); the requires
    // expression is checked at compile time.
    if constexpr (requires(const S& s, std::wostream& out) { s.print(out, std::wstring()); })
        binding.print = [member](const T& object, std::wostream& out, const std::wstring& name) {
            (object.*member).print(out, name);
        };
    return binding;
}

// A key that the printed form leaves out.
template <typename T>
FieldBinding<T> unprinted(FieldBinding<T> binding) {
    binding.print = nullptr;
    return binding;
}

using Doc = AgentParams;
using Comm = AgentParams::CommunicatorConfig;
using Static = AgentParams::StaticConfig;
using Install = AgentParams::InstallationConfig;
using Service = AgentParams::InstallationConfig::ServiceConfig;
using Driver = AgentParams::InstallationConfig::DriverConfig;

// Each structure's keys, one table each, in key-list order (the order of the JSON form and of the
// printed lines): key, member, default.
const FieldTable<Doc>& documentFields() {
    // Built once on first use, which C++ makes thread-safe for function-local statics; defaults
    // are not checked against the number rules, so each must lie within its rule by hand, e.g.
    // keepAliveFailCount 4 within 0 to 1000.
    static const FieldTable<Doc> table({
        setting(L"allowUnsignedAssets", &Doc::allowUnsignedAssets, false),
        section(L"communicatorConfig", &Doc::communicatorConfig),
        setting(L"crashDumpIsMuted", &Doc::crashDumpIsMuted, false),
        setting(L"crashOnError", &Doc::crashOnError, false),
        setting(L"encryptionExists", &Doc::encryptionExists, false),
        setting(L"filterSystemEvents", &Doc::filterSystemEvents, true),
        setting(L"filterThreatsWithOplockNotGranted", &Doc::filterThreatsWithOplockNotGranted, true),
        setting(L"infectedStatus", &Doc::infectedStatus, false),
        section(L"installationConfig", &Doc::installationConfig), // has no printed form
        ranged(L"keepAliveFailCount", &Doc::keepAliveFailCount, 4u, L"keepAliveFailCount"),
        ranged(L"keepAliveInterval", &Doc::keepAliveInterval, 30u, L"keepAliveInterval"),
        setting(L"learningMode", &Doc::learningMode, false),
        setting(L"logicClassifier", &Doc::logicClassifier, true),
        ranged(L"muteCrashDumpsExpiration", &Doc::muteCrashDumpsExpiration, 0u, L"muteCrashDumpsExpiration"),
        ranged(L"muteResearchDataExpiration", &Doc::muteResearchDataExpiration, 0u, L"muteResearchDataExpiration"),
        atomicRanged(L"networkInfoCrc", &Doc::networkInfoCrc, 0u, L"networkInfoCrc"),
        atomicRanged(L"processListRate", &Doc::processListRate, 10u, L"processListRate"),
        atomicSetting(L"purgeCrashDumps", &Doc::purgeCrashDumps, false),
        setting(L"purgeResearchData", &Doc::purgeResearchData, false),
        setting(L"researchCollect", &Doc::researchCollect, true),
        setting(L"researchDataIsMuted", &Doc::researchDataIsMuted, false),
        setting(L"researchUpload", &Doc::researchUpload, true),
        setting(L"sendAllOSEvents", &Doc::sendAllOSEvents, false),
        setting(L"sendApplicationInventory", &Doc::sendApplicationInventory, false),
        setting(L"sendExecutablesOnce", &Doc::sendExecutablesOnce, true),
        setting(L"sendRapidLogging", &Doc::sendRapidLogging, false),
        setting(L"sendThreatLogs", &Doc::sendThreatLogs, false),
        ranged(L"softwareInventoryCrc", &Doc::softwareInventoryCrc, 0u, L"softwareInventoryCrc"),
        ranged(L"softwareInventoryInterval", &Doc::softwareInventoryInterval, 3600u, L"softwareInventoryInterval"),
        ranged(L"softwareInventoryMaxCount", &Doc::softwareInventoryMaxCount, 1500u, L"softwareInventoryMaxCount"),
        section(L"staticConfig", &Doc::staticConfig),
        setting(L"version", &Doc::version, std::wstring(L"1.8.4")),
        setting(L"wscRegistration", &Doc::wscRegistration, false),
    });
    return table;
}

const FieldTable<Comm>& communicatorFields() {
    // The unprinted entries are still read and written in JSON; only the printed lines leave them
    // out.
    static const FieldTable<Comm> table({
        unprinted(setting(L"agentApiVersion", &Comm::agentApiVersion, std::wstring(L"1.6"))),
        unprinted(ranged(L"notificationMaxIntervalMS", &Comm::notificationMaxIntervalMS, 180000u,
                         L"communicatorConfig.notificationMaxIntervalMS")),
        unprinted(ranged(L"notificationInitialBackoffMS", &Comm::notificationInitialBackoffMS, 10000u,
                         L"communicatorConfig.notificationInitialBackoffMS")),
        ranged(L"tryReconnectInterval", &Comm::tryReconnectInterval, 30u, L"communicatorConfig.tryReconnectInterval"),
        unprinted(atomicRanged(L"eventsPerSystemTrace", &Comm::eventsPerSystemTrace, 100u,
                               L"communicatorConfig.eventsPerSystemTrace")),
        ranged(L"flushBuffersIntervalMS", &Comm::flushBuffersIntervalMS, 30000u, L"communicatorConfig.flushBuffersIntervalMS"),
        ranged(L"researchDataUploadInterval", &Comm::researchDataUploadInterval, 600u,
               L"communicatorConfig.researchDataUploadInterval"),
        ranged(L"lastSoftCrc", &Comm::lastSoftCrc, 0u, L"communicatorConfig.lastSoftCrc"),
    });
    return table;
}

const FieldTable<Static>& staticFields() {
    // The default 31457280 lies below the rule's cap of 2^30.
    static const FieldTable<Static> table({ranged(L"maxFileSize", &Static::maxFileSize, 31457280u, L"staticConfig.maxFileSize")});
    return table;
}

const FieldTable<Install>& installationFields() {
    static const FieldTable<Install> table({
        setting(L"baseDir", &Install::baseDir, std::wstring(L"%ProgramData%\\Tavrin\\")),
        section(L"service", &Install::service),
        section(L"driver", &Install::driver),
        setting(L"logsDir", &Install::logsDir, std::wstring(L"logs\\")),
        setting(L"logFile", &Install::logFile, std::wstring(L"agent.txt")),
        setting(L"crashDumpsDir", &Install::crashDumpsDir, std::wstring(L"CrashDumps")),
        setting(L"userCrashDumpsDir", &Install::userCrashDumpsDir, std::wstring(L"UserCrashDumps")),
        setting(L"behaviorsLog", &Install::behaviorsLog, std::wstring(L"behavior.json")),
        setting(L"installationBaseDir", &Install::installationBaseDir, std::wstring(L"%ProgramFiles%\\Halvora\\")),
        ranged(L"maxCountCrashdumps", &Install::maxCountCrashdumps, uint8_t{10}, L"installationConfig.maxCountCrashdumps"),
    });
    return table;
}

const FieldTable<Service>& serviceFields() {
    static const FieldTable<Service> table({
        setting(L"name", &Service::name, std::wstring(L"TavrinAgent")),
        setting(L"display", &Service::display, std::wstring(L"Tavrin Agent Service")),
        setting(L"description", &Service::description, std::wstring(L"Halvora")),
        ranged(L"timeout", &Service::timeout, int32_t{20000}, L"installationConfig.service.timeout"),
    });
    return table;
}

const FieldTable<Driver>& driverFields() {
    static const FieldTable<Driver> table({setting(L"display", &Driver::display, std::wstring(L"Tavrin Agent Driver"))});
    return table;
}

} // namespace

bool RefusedValues::firstRefusal(const std::wstring& key, const std::string& value) {
    std::lock_guard<std::mutex> guard(lock_);
    // operator[] makes an empty set the first time a key is refused.
    std::set<std::string>& values = refused_[key];
    if (values.count(value) != 0) return false;
    // When the set is full it is emptied before the new value goes in, so memory per key stays
    // bounded and a value forgotten this way warns again when it is next refused.
    if (values.size() >= kRememberedPerKey) values.clear();
    values.insert(value);
    return true;
}

// Every structure reads, writes, resets and prints through its table.
void Comm::toJson(value& object) const { communicatorFields().toJson(*this, object); }
void Comm::fromJson(const value& object) { communicatorFields().fromJson(*this, object); }
void Comm::setDefaults() { communicatorFields().setDefaults(*this); }
void Comm::print(std::wostream& out, const std::wstring& prefix) const { communicatorFields().print(*this, out, prefix); }

void Static::toJson(value& object) const { staticFields().toJson(*this, object); }
void Static::fromJson(const value& object) { staticFields().fromJson(*this, object); }
void Static::setDefaults() { staticFields().setDefaults(*this); }
void Static::print(std::wostream& out, const std::wstring& prefix) const { staticFields().print(*this, out, prefix); }

void Service::toJson(value& object) const { serviceFields().toJson(*this, object); }
void Service::fromJson(const value& object) { serviceFields().fromJson(*this, object); }
void Service::setDefaults() { serviceFields().setDefaults(*this); }
void Service::print(std::wostream& out, const std::wstring& prefix) const { serviceFields().print(*this, out, prefix); }

void Driver::toJson(value& object) const { driverFields().toJson(*this, object); }
void Driver::fromJson(const value& object) { driverFields().fromJson(*this, object); }
void Driver::setDefaults() { driverFields().setDefaults(*this); }
void Driver::print(std::wostream& out, const std::wstring& prefix) const { driverFields().print(*this, out, prefix); }

void Install::toJson(value& object) const { installationFields().toJson(*this, object); }
void Install::fromJson(const value& object) { installationFields().fromJson(*this, object); }
void Install::setDefaults() { installationFields().setDefaults(*this); }
std::wstring Install::getLogsDir() const { return joinPath(baseDir.expanded(), logsDir); }
std::wstring Install::getCrashDumpsDir() const { return joinPath(baseDir.expanded(), crashDumpsDir); }
std::wstring Install::getUserCrashDumpsDir() const { return joinPath(baseDir.expanded(), userCrashDumpsDir); }

// --- AgentParams ----------------------------------------------------------------------------------

AgentParams::AgentParams() : PersistentJson(L"config.json", true, false) {
    // Defaults come first so that keys absent from the file keep them after load.
    setDefaults();
    load();
    // A file that could not be read (nor kept aside) is not replaced by the values in memory.
    if (fileIsSafeToReplace()) save();
}

// Stopping and joining here keeps the watcher thread from running against a destroyed object.
AgentParams::~AgentParams() { stopWatcher(); }

void AgentParams::stopWatcher() {
    // A no-op when no watcher runs, so the destructor may call it after an explicit stop.
    if (!watcher_.joinable()) return;
    // Setting the event ends the thread's WaitForSingleObject early instead of waiting out the
    // interval.
    stopEvent_.set();
    watcher_.join();
    runningWatchInterval_ = 0;
}

void AgentParams::toJson(value& object) const { documentFields().toJson(*this, object); }
void AgentParams::fromJson(const value& object) { documentFields().fromJson(*this, object); }
void AgentParams::setDefaults() { documentFields().setDefaults(*this); }
void AgentParams::print(std::wostream& out, const std::wstring& prefix) const { documentFields().print(*this, out, prefix); }

bool AgentParams::checkValue(const std::wstring& path, const value& candidate) const {
    const NumberRule* rule = findRule(path);
    // A path without a rule, or a value that is not a number, gives false rather than a verdict.
    if (!rule || !candidate.is_number()) return false;
    const std::optional<int64_t> number = wholeNumber(candidate);
    if (number && *number >= rule->min && *number <= rule->max) return true;
    // e.g. keepAliveInterval with 90000 throws "Value out of range, allowed 0 to 86400"; the
    // message text is built through std::string.
    throw web::json::json_exception(("Value out of range, allowed " + std::to_string(rule->min) + " to " +
                                     std::to_string(rule->max))
                                        .c_str());
}

// --- The file watcher -----------------------------------------------------------------------------

void AgentParams::setMinimumWatchIntervalForTests(DWORD milliseconds) { minimumWatchInterval() = milliseconds; }

void AgentParams::startWatcher(AgentParamsHolder& holder) {
    // Only one watcher may run; a second start without stopWatcher in between throws.
    if (watcher_.joinable()) throw std::logic_error("the configuration watcher runs already");
    const DWORD minimum = minimumWatchInterval();
    // The interval is the larger of watchInterval_ and the floor, e.g. 200 ms with a floor of 1000
    // ms gives 1000 ms.
    const DWORD interval = watchInterval_ > minimum ? watchInterval_ : minimum;
    // A zero time makes the first pass see the file's real time as a change and load it.
    lastWriteTime_ = FILETIME{};
    stopEvent_.reset();
    runningWatchInterval_ = interval;
    finishedWatchPasses_ = 0;
    // The holder is kept by pointer, so it must outlive the thread until stopWatcher has joined
    // it.
    watcher_ = std::thread(&AgentParams::watcherThread, this, &holder, interval);
}

void AgentParams::watcherThread(AgentParamsHolder* holder, DWORD interval) {
    // The first pass waits twice the interval, the next ones once: with 1000 ms, passes come at
    // about 2000, 3000, 4000 ms.
    DWORD wait = interval * 2;
    // The loop ends when the stop event is signalled or the wait returns anything but a timeout.
    while (WaitForSingleObject(stopEvent_.handle(), wait) == WAIT_TIMEOUT) {
        watchPass(*holder);
        // Counts completed passes, so a test can wait for a whole pass to have run.
        ++finishedWatchPasses_;
        wait = interval;
    }
}

void AgentParams::watchPass(AgentParamsHolder& holder) {
    FILETIME newTime{};
    try {
        // When the query throws, newTime stays zero.
        newTime = getFileTimes(getFilePath()).lastWrite;
    } catch (const win32::Win32Error& e) {
        LOG_AT(LogLevel::Warn, "Messages",
               L"Failed to query file time stamps, recreating AgentParams from current settings (%S)", e.what());
        try {
            // The folder is for SYSTEM and the Administrators, as the installer makes it.
            AdministratorsOnlySecurity security;
            // The result is not checked; a folder that exists already is also fine for the save
            // below.
            SHCreateDirectoryExW(nullptr, getConfigsBaseDir().c_str(), security.get());
        } catch (const win32::Win32Error&) {
            // The save below reports that the file cannot be written.
        }
        // The shared lock is held across save, so no writer changes the values while they are
        // written.
        auto shared = holder.read();
        save();
    }
    // After the recreate path newTime is zero: if a real time was stored, they differ, so the file
    // is reloaded and the stored time becomes zero, and the next pass that reads a real time loads
    // it again.
    if (CompareFileTime(&newTime, &lastWriteTime_) != 0) {
        LOG_AT(LogLevel::Info, "Messages", L"The AgentParams config file %s was changed, loading the new configuration",
               L"config.json");
        // The exclusive lock keeps readers from seeing a document that is only partly loaded.
        auto exclusive = holder.write();
        load();
        lastWriteTime_ = newTime;
    }
}

} // namespace tavrin::Structs
