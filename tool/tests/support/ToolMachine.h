// Test equipment of the control tool's tests: a machine root made by machine setup (the agent
// service played by agent_standin), runs of Plovic.exe as a real process with its exit code and
// both output streams, the configuration documents, and a second account of the machine.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <cpprest/json.h>

#include "platform/testsupport/TestRoot.h"

namespace tooltest {

// What a run of the tool gave: the exit status (the low 8 bits of the Windows exit code, as Linux
// keeps them; -1 when the process did not exit normally) and its standard output and error.
struct ToolResult {
    int code = -1;
    std::string out;
    std::string err;
};

// The exit status a Windows exit code becomes here.
constexpr int exitStatus(int windowsCode) { return windowsCode & 0xFF; }

// Runs Plovic.exe with the arguments (after the program name), as `user` when given; a run that
// takes more than a minute is killed (and gives code -1).
ToolResult runTool(const std::vector<std::string>& args, std::optional<uid_t> user = std::nullopt);

// A machine root made by machine setup, with the configuration folder
// C:\ProgramData\Tavrin\Config\. Made by an ordinary user too (the owner of a root administers it).
class ToolMachine {
public:
    ToolMachine();
    ~ToolMachine();

    testsupport::TestRoot& root() { return root_; }
    const std::string& path() const { return root_.path(); }
    // The Linux path of a document in the configuration folder.
    std::string configPath(const std::string& fileName) const;
    // The JSON of a document of the configuration folder (null when there is none).
    web::json::value document(const std::string& fileName) const;
    void writeDocument(const std::string& fileName, const web::json::value& json, bool scrambled) const;

    // A user of this machine that is no administrator: a uid without a Linux account, listed in the
    // root's account table as a member of Users only.
    uid_t createUserAccount();

    // Stops the agent stand-in and unloads the driver if a test left them running.
    void cleanUp();

private:
    testsupport::TestRoot root_;
};

// Registry helpers over HKEY_LOCAL_MACHINE (the calling process's root).
bool machineDwordExists(const std::wstring& key, const std::wstring& name);
uint32_t machineDword(const std::wstring& key, const std::wstring& name);
std::wstring machineString(const std::wstring& key, const std::wstring& name);
void setMachineDword(const std::wstring& key, const std::wstring& name, uint32_t value);
void setMachineString(const std::wstring& key, const std::wstring& name, const std::wstring& value);
void deleteMachineValue(const std::wstring& key, const std::wstring& name);
void deleteMachineKey(const std::wstring& key);

} // namespace tooltest
