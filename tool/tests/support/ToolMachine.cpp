#include "support/ToolMachine.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/testsupport/Services.h"
#include "port/documents/PersistentJson.h"
#include "shared/RegistryStore.h"
#include "win/text.h"
#include "windows.h"
#include "host/machine.h"
#include "host/text.h"

// Passed to execve so the tool gets the test process's environment unchanged.
extern char** environ;

namespace tooltest {

namespace {

// For example, SOFTWARE\Tavrin becomes \REGISTRY\MACHINE\SOFTWARE\Tavrin.
std::wstring machineKey(const std::wstring& key) { return L"\\REGISTRY\\MACHINE\\" + key; }

// Any nonzero error code becomes a runtime_error naming the key and the code, so callers that use
// this never receive a null key.
std::shared_ptr<platform::RegistryKey> openKey(const std::wstring& key, bool create) {
    std::shared_ptr<platform::RegistryKey> k;
    const DWORD e = create ? platform::createRegistryKey(machineKey(key), k) : platform::openRegistryKey(machineKey(key), k);
    if (e != 0) throw std::runtime_error("registry key " + platform::wideToUtf8(key) + ": " + std::to_string(e));
    return k;
}

// Rewinds first: the child wrote through descriptors inherited across fork, which share this file
// offset and leave it at the end.
std::string readWhole(int fd) {
    std::string text;
    char buffer[4096];
    ::lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

} // namespace

ToolResult runTool(const std::vector<std::string>& args, std::optional<uid_t> user) {
    // Another account runs the tool from where it can reach it.
    const std::string program =
        user ? testsupport::runnableByAnyAccount(testsupport::binPath("Plovic.exe")) : testsupport::binPath("Plovic.exe");
    // The argv pointers borrow from program and args, which stay alive until execve in the child.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The files are unlinked right after creation, so they disappear once both descriptors are
    // closed, while parent and child can still use them.
    char outName[] = "/tmp/plovic-out-XXXXXX";
    char errName[] = "/tmp/plovic-err-XXXXXX";
    const int out = ::mkstemp(outName);
    const int err = ::mkstemp(errName);
    ::unlink(outName);
    ::unlink(errName);
    ToolResult result;
    const pid_t pid = ::fork();
    // In the child, stdin comes from /dev/null, so a prompt reads end of file instead of waiting.
    if (pid == 0) {
        ::dup2(out, 1);
        ::dup2(err, 2);
        const int none = ::open("/dev/null", O_RDONLY);
        if (none >= 0) ::dup2(none, 0);
        if (user) {
            // setgroups runs first while still privileged, and setgid runs before setuid because
            // the group can no longer be changed afterwards. The gid is the same number as the
            // uid. Exit 126 separates a failed switch from 127, a failed exec.
            if (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0) ::_exit(126);
        }
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    // A tool that hangs fails the test instead of blocking it: at most a minute per run.
    const int handle = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
    // The pidfd becomes readable when the child ends. A poll result of 0 means 60000 ms passed, so
    // the child is killed. If pidfd_open fails, no limit applies.
    if (handle >= 0) {
        pollfd ended{handle, POLLIN, 0};
        if (::poll(&ended, 1, 60000) == 0) ::kill(pid, SIGKILL);
        ::close(handle);
    }
    int status = 0;
    // Loops until the child is reaped, for example after an interrupted wait.
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0) {
    }
    // A child killed by a signal, including the timeout's SIGKILL, leaves code at -1.
    if (pid > 0 && WIFEXITED(status)) result.code = WEXITSTATUS(status);
    // The streams are read only after the child has been reaped, so all of its output is in the
    // files.
    result.out = readWhole(out);
    result.err = readWhole(err);
    ::close(out);
    ::close(err);
    return result;
}

// machine_setup writes its log into the root. If setup exits nonzero or by a signal, the log text
// goes into the exception.
ToolMachine::ToolMachine() {
    const std::string bin = std::filesystem::path(testsupport::binPath("Plovic.exe")).parent_path().string();
    const int status = testsupport::runProgram({testsupport::binPath("machine_setup"), "--root", root_.path(), "--bin",
                                                bin, "--agent", "agent_standin"},
                                               root_.path() + "/machine_setup.log");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("machine_setup failed: " + testsupport::readFile(root_.path() + "/machine_setup.log"));
    // Reloads so this process sees what machine_setup wrote before it adds one more setting.
    platform::reloadMachineSettings();
    // Service starts and controls answer within a test's patience.
    platform::writeSetting("settings", "ServiceStartTimeoutMs", "20000");
}

ToolMachine::~ToolMachine() { cleanUp(); }

// A successful FilterCreate shows that the filter is loaded. If the service manager cannot be
// opened, the services are left alone.
void ToolMachine::cleanUp() {
    // A driver (or its stand-in) that is still loaded ends with the root.
    HFILTER filter = nullptr;
    if (FilterCreate(L"TavrinMonitor", &filter) == S_OK) {
        FilterClose(filter);
        FilterUnload(L"TavrinMonitor");
    }
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return;
    for (const wchar_t* name : {L"TavrinAgent", L"LogProcessorService", L"TavrinStaticEngine"}) {
        SC_HANDLE service = OpenServiceW(manager, name, SERVICE_STOP | SERVICE_QUERY_STATUS);
        if (!service) continue;
        SERVICE_STATUS status{};
        // Only running services are stopped, and each is waited on until it reports
        // SERVICE_STOPPED.
        if (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED) {
            ControlService(service, SERVICE_CONTROL_STOP, &status);
            testsupport::waitForServiceState(service, SERVICE_STOPPED);
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

std::string ToolMachine::configPath(const std::string& fileName) const {
    return root_.driveC() + "/ProgramData/Tavrin/Config/" + fileName;
}

// An absent or empty file gives JSON null. Otherwise the PersistentJson bytes are decoded to wide
// text, converted to UTF-8 and parsed.
web::json::value ToolMachine::document(const std::string& fileName) const {
    const std::string bytes = testsupport::readFile(configPath(fileName));
    if (bytes.empty()) return web::json::value::null();
    return web::json::value::parse(platform::wideToUtf8(tavrin::PersistentJson::decodeDocument(bytes)));
}

// scrambled selects between PersistentJson's two encodings; document reads either kind back.
void ToolMachine::writeDocument(const std::string& fileName, const web::json::value& json, bool scrambled) const {
    root_.writeFile("drive_c/ProgramData/Tavrin/Config/" + fileName,
                    tavrin::PersistentJson::encodeDocument(platform::utf8ToWide(json.serialize()), scrambled));
}

// Searches uids 61000 to 64999 for one with neither a passwd nor a group entry, because runTool
// also uses that number as the gid. The uid is then listed as a member of Users and the settings
// are reloaded.
uid_t ToolMachine::createUserAccount() {
    for (uid_t uid = 61000; uid < 65000; ++uid) {
        if (::getpwuid(uid) || ::getgrgid(uid)) continue;
        platform::writeSetting("account_groups", std::to_string(uid), "Users");
        platform::reloadMachineSettings();
        return uid;
    }
    throw std::runtime_error("no free uid for a second account");
}

// Any value type counts. A missing key gives false instead of throwing.
bool machineDwordExists(const std::wstring& key, const std::wstring& name) {
    std::shared_ptr<platform::RegistryKey> k;
    if (platform::openRegistryKey(machineKey(key), k) != 0) return false;
    platform::RegistryValue v;
    return k->queryValue(name, v) == 0;
}

// The value must be REG_DWORD and exactly 4 bytes long, and it is read in host byte order.
uint32_t machineDword(const std::wstring& key, const std::wstring& name) {
    platform::RegistryValue v;
    if (openKey(key, false)->queryValue(name, v) != 0 || v.type != REG_DWORD || v.data.size() != 4)
        throw std::runtime_error("no REG_DWORD " + platform::wideToUtf8(name));
    uint32_t value = 0;
    std::memcpy(&value, v.data.data(), 4);
    return value;
}

// Trailing NULs are stripped, so stored abc\0 comes back as abc.
std::wstring machineString(const std::wstring& key, const std::wstring& name) {
    platform::RegistryValue v;
    if (openKey(key, false)->queryValue(name, v) != 0 || v.type != REG_SZ)
        throw std::runtime_error("no REG_SZ " + platform::wideToUtf8(name));
    std::wstring text = platform::utf16leToWide(v.data.data(), v.data.size());
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

// Creates the key when it is missing and stores the value's 4 bytes in host byte order.
void setMachineDword(const std::wstring& key, const std::wstring& name, uint32_t value) {
    openKey(key, true)->setValue(name, REG_DWORD, std::string(reinterpret_cast<const char*>(&value), 4));
}

void setMachineString(const std::wstring& key, const std::wstring& name, const std::wstring& value) {
    // Appends the terminating NUL that REG_SZ data carries. machineString strips it again.
    openKey(key, true)->setValue(name, REG_SZ, platform::wideToUtf16le(value + L'\0'));
}

// Does nothing when the key does not exist.
void deleteMachineValue(const std::wstring& key, const std::wstring& name) {
    std::shared_ptr<platform::RegistryKey> k;
    if (platform::openRegistryKey(machineKey(key), k) == 0) k->deleteValue(name);
}

void deleteMachineKey(const std::wstring& key) {
    // Splits at the last backslash: SOFTWARE\Tavrin\Old opens SOFTWARE\Tavrin and deletes its
    // subkey Old.
    const size_t slash = key.find_last_of(L'\\');
    std::shared_ptr<platform::RegistryKey> parent;
    if (platform::openRegistryKey(machineKey(key.substr(0, slash)), parent) == 0) parent->deleteSubKey(key.substr(slash + 1));
}

} // namespace tooltest
