// Test equipment of the communicator's tests: a machine root made by machine_setup, the documents
// and the asset store the agent makes before main, quick timings, and small helpers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Communicator/Communicator.h"
#include "platform/testsupport/TestRoot.h"
#include "config/AgentParamsHolder.h"
#include "config/AssetManager.h"
#include "Communicator/testsupport/WinsockSession.h"
#include "port/testsupport/LogCapture.h"
#include "windows.h"

namespace testsupport {

// A fresh machine root set up as the installer would (machine_setup); the test's user administers it.
class AgentMachine {
public:
    AgentMachine();
    testsupport::TestRoot& root() { return root_; }
    // Linux paths of a document in the configuration folder and of the assets folder.
    std::string configFile(const std::string& name) const;
    std::string assetsPath(const std::string& name = {}) const;
    // The assets folder as the agent names it.
    static std::wstring assetsFolder() { return L"C:\\ProgramData\\Tavrin\\assets"; }
    // The value recorded on the first successful registration, when there is one.
    static std::optional<DWORD> everConnected();
    // The machine's network: one Ethernet adapter with this IPv4 address ("10.0.0.5/24"), from the
    // root's adapter fixture (set at construction to "10.0.0.5/24").
    void setNetwork(const std::string& inet);

private:
    testsupport::TestRoot root_;
    // As the agent's main, with Winsock started (the network inventory's address texts need it).
    WinsockSession winsock_;
};

// The configuration holder (it loads and saves "config.json") and the asset store with the built-in
// key, as the agent makes them before main.
struct AgentDocuments {
    tavrin::AgentParamsHolder configuration;
    tavrin::AssetManager assets;
    AgentDocuments();
    tavrin::Structs::AgentParams::CommunicatorConfig communicatorConfig();
    // Changes the configuration under an exclusive access (the listeners run).
    void configure(const std::function<void(tavrin::Structs::AgentParams&)>& change);
};

// What a keep-alive lists as running processes in these tests (no one-second sampling).
web::json::value fakeProcesses();

// Registration every 50 ms, keep-alives 20 ms per configured second, fakeProcesses.
tavrin::Communicator::Options quickOptions();

std::wstring wide(const std::string& text);
std::string narrow(const std::wstring& text);

// Agent identifier of the tests.
inline constexpr const wchar_t* kAgentUid = L"0123456789abcdef0123456789abcdef01234567";

// Waits until the task is done (false when it is not in time).
template <typename T>
bool finished(const pplx::task<T>& task, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return eventually([&] { return task.is_done(); }, timeout);
}

// Cancels the source when the scope ends: declared after the futures of a test's calls, it ends
// calls still waiting before those futures wait for them.
struct CancelOnExit {
    pplx::cancellation_token_source& source;
    ~CancelOnExit() { source.cancel(); }
};

// The JSON {"n": n}.
web::json::value numbered(int n);

} // namespace testsupport
