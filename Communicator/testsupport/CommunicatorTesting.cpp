/*
 * Provides the communicator tests' equipment: a machine root made by machine_setup with a network
 * adapter fixture, the agent's configuration and asset documents, a fake process list, quick
 * timings and string conversions. An AgentMachine runs the setup program, then writes its default
 * network. AgentDocuments hands out the CommunicatorConfig section and applies changes under the
 * configuration holder's access.
 */
#include "Communicator/testsupport/CommunicatorTesting.h"

#include <sys/wait.h>

#include <stdexcept>
#include <thread>

#include "config/RSAPublicKey.h"
#include "host/machine.h"
#include "port/strings/Strings.h"

namespace testsupport {

AgentMachine::AgentMachine() {
    const int status = testsupport::runProgram({testsupport::binPath("machine_setup"), "--root", root_.path()});
    platform::reloadMachineSettings();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("machine_setup failed");
    setNetwork("10.0.0.5/24");
}

void AgentMachine::setNetwork(const std::string& inet) {
    root_.writeFile("network/adapters.ini", "[lo]\nIndex = 1\nUp = 1\nRunning = 1\nType = loopback\n"
                                            "Inet = 127.0.0.1/8\n\n"
                                            "[eth0]\nIndex = 2\nUp = 1\nRunning = 1\nType = ethernet\n"
                                            "Address = 52:54:00:12:34:56\nInet = " + inet + "\n");
}

std::string AgentMachine::configFile(const std::string& name) const {
    return root_.driveC() + "/ProgramData/Tavrin/Config/" + name;
}

std::string AgentMachine::assetsPath(const std::string& name) const {
    return root_.driveC() + "/ProgramData/Tavrin/assets" + (name.empty() ? "" : "/" + name);
}

std::optional<DWORD> AgentMachine::everConnected() {
    HKEY key = nullptr;
    // An absent key or value, or a type other than REG_DWORD, gives nullopt.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, tavrin::CommunicatorClient::kEverConnectedKey, 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return std::nullopt;
    DWORD value = 0, size = sizeof value, type = 0;
    const LSTATUS status = RegQueryValueExW(key, tavrin::CommunicatorClient::kEverConnectedValue, nullptr, &type,
                                            reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
    return value;
}

AgentDocuments::AgentDocuments() : assets(tavrin::crypto::RSAPublicKey(), AgentMachine::assetsFolder()) {}

tavrin::Structs::AgentParams::CommunicatorConfig AgentDocuments::communicatorConfig() {
    // Returns a copy of the section, taken while read access is held.
    auto params = configuration.read();
    return params->communicatorConfig;
}

void AgentDocuments::configure(const std::function<void(tavrin::Structs::AgentParams&)>& change) {
    // The change runs while write access is held.
    auto params = configuration.write();
    change(*params);
}

web::json::value fakeProcesses() {
    web::json::value process = web::json::value::object();
    process["process_name"] = web::json::value::string("listed.exe");
    process["pid"] = web::json::value::number(4242);
    return web::json::value::array({process});
}

tavrin::Communicator::Options quickOptions() {
    tavrin::Communicator::Options options;
    options.registrationInterval = std::chrono::milliseconds(50);
    options.keepAliveSecond = std::chrono::milliseconds(20);
    options.listProcesses = fakeProcesses;
    return options;
}

std::wstring wide(const std::string& text) { return utf8ToUtf16(text); }
std::string narrow(const std::wstring& text) { return utf16ToUtf8(text); }

web::json::value numbered(int n) {
    web::json::value body = web::json::value::object();
    body["n"] = web::json::value::number(n);
    return body;
}

} // namespace testsupport
