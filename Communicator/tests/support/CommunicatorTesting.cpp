/*
 * Provides the equipment of the communicator's tests: a machine root prepared by the machine_setup
 * program, the agent's configuration and asset documents, quick timings, a polling wait, and a
 * gtest fixture that ties these to a server and a communicator. SetUp makes the machine first,
 * then the server and the documents. make() builds the communicator from the documents'
 * configuration and the server's URL. TearDown releases them in the reverse order, so the
 * communicator goes before everything it was built on.
 */
#include "support/CommunicatorTesting.h"

#include <sys/wait.h>

#include <stdexcept>
#include <thread>

#include "config/RSAPublicKey.h"
#include "port/strings/Strings.h"

namespace commtest {

AgentMachine::AgentMachine() {
    // Machine settings are reloaded whatever the program's outcome. A program that did not exit
    // normally, or exited with a nonzero status, then makes the constructor throw.
    const int status = testsupport::runProgram({testsupport::binPath("machine_setup"), "--root", root_.path()});
    platform::reloadMachineSettings();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("machine_setup failed");
}

std::string AgentMachine::configFile(const std::string& name) const {
    return root_.driveC() + "/ProgramData/Tavrin/Config/" + name;
}

std::string AgentMachine::assetsPath(const std::string& name) const {
    // An empty name gives the assets folder itself, with no trailing slash.
    return root_.driveC() + "/ProgramData/Tavrin/assets" + (name.empty() ? "" : "/" + name);
}

std::optional<DWORD> AgentMachine::everConnected() {
    HKEY key = nullptr;
    // A missing key, a failed read, or a value whose type is not REG_DWORD all give nullopt. The
    // key is closed before the type is checked, so each path that opened it closes it.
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
    auto params = configuration.read();
    return params->communicatorConfig;
}

void AgentDocuments::configure(const std::function<void(tavrin::Structs::AgentParams&)>& change) {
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

// Polls every 2 ms until the condition holds or the deadline has passed. The condition is checked
// before the clock, so one that already holds returns true even with a zero timeout.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

size_t countLines(const testsupport::LogCapture& log, tavrin::LogLevel level, const std::wstring& part) {
    return log.count(level, part);
}

std::wstring wide(const std::string& text) { return utf8ToUtf16(text); }
std::string narrow(const std::wstring& text) { return utf16ToUtf8(text); }

} // namespace commtest

namespace commtest {

void CommunicatorTest::SetUp() {
    // Without root the test is skipped before anything is made; TearDown's resets then act on
    // empty pointers.
    if (!testsupport::isRoot()) GTEST_SKIP() << kNeedsRoot;
    machine = std::make_unique<AgentMachine>();
    server = std::make_unique<mgmtserver::MgmtServer>();
    documents = std::make_unique<AgentDocuments>();
}

void CommunicatorTest::TearDown() {
    // The communicator goes first, since it was built on the documents and the server's URL. The
    // machine root goes last.
    communicator.reset();
    documents.reset();
    server.reset();
    machine.reset();
}

tavrin::Communicator& CommunicatorTest::make(tavrin::Communicator::Options options,
                                             const std::function<void(tavrin::Structs::AgentParams&)>& change) {
    // The change is applied before the section is read, so the communicator starts with the
    // changed configuration.
    if (change) documents->configure(change);
    communicator = std::make_unique<tavrin::Communicator>(wide(server->url()), L"", documents->communicatorConfig(),
                                                          documents->configuration, documents->assets, kAgentUid,
                                                          std::move(options));
    return *communicator;
}

void CommunicatorTest::startAndSettle() {
    communicator->start();
    // Only a keep-alive answered with status 200 counts; failed ones leave the wait going.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& request : server->requests(mgmtserver::kKeepAliveRoute))
            if (request.status == 200) return true;
        return false;
    })) << "no keep-alive answered";
}

web::json::value numbered(int n) {
    web::json::value body = web::json::value::object();
    body["n"] = web::json::value::number(n);
    return body;
}

} // namespace commtest
