// The agent program: its process-wide objects, in the order they are made before main (and
// destroyed in reverse at exit), and main, which hosts the agent service "TavrinAgent" under the
// service manager or, with --standalone, in the console.
#include <iostream>
#include <memory>
#include <string>
#include <utility> // before the HTTP library's thread pool, whose asio headers need it

#include <pplx/threadpool.h>
#include <tclap/CmdLine.h>

#include "agent/Corvane.h"
#include "agent/WinsockSession.h"
#include "config/AgentParamsHolder.h"
#include "config/AgentUid.h"
#include "config/AssetManager.h"
#include "config/RSAPublicKey.h"
#include "port/errors/ScopeGuard.h"
#include "port/logging/InProcessLogger.h"
#include "port/logging/Log.h"
#include "port/service/Compatibility.h"
#include "port/service/CrashHandler.h"
#include "port/service/ServiceHost.h"
#include "port/strings/Strings.h"
#include "port/sync/ThreadpoolSchedulers.h"
#include "port/system/ComInitializer.h"
#include "port/system/System.h"
#include "windows.h"

namespace {

constexpr uint8_t kMaxCrashDumps = 10;
constexpr size_t kHttpThreads = 2;

// A start-up step: runs its action when made, keeps nothing.
struct StartupStep {
    template <typename F>
    explicit StartupStep(F action) {
        action();
    }
};

// Empties a process-wide slot of the logging at exit.
struct AtExit {
    void (*action)();
    ~AtExit() { action(); }
};

std::wstring assetsFolder(tavrin::AgentParamsHolder& configuration) {
    auto params = configuration.read();
    std::wstring base = params->installationConfig.baseDir.expanded();
    if (!base.empty() && base.back() != L'\\') base += L'\\';
    return base + L"assets";
}

std::wstring crashDumpsFolder(tavrin::AgentParamsHolder& configuration) {
    auto params = configuration.read();
    return params->installationConfig.getCrashDumpsDir();
}

// 1, 2: start-up steps.
const StartupStep g_programDataCompatibility([] { applyProgramDataCompatibility(); });
const StartupStep g_scheduler([] { tavrin::installNewThreadScheduler(); });
// The HTTP client's I/O threads (its own pool, apart from the scheduler's tasks): the agent keeps
// one request of each kind in flight at a time, so a few threads serve it.
const StartupStep g_httpThreads([] { crossplat::threadpool::initialize_with_threads(kHttpThreads); });
// 3: the log front end, installed when the service starts.
const AtExit g_logSlot{[] { tavrin::Log::install(nullptr).reset(); }};
// 4: the in-process log pipeline, made when the service starts.
const AtExit g_pipelineSlot{[] { tavrin::InProcessLogger::releasePipeline(); }};
// 5: the installation of the pipeline's log.
std::unique_ptr<tavrin::InProcessLogger::InstalledLogHolder> g_installedLog;
// 6 to 9: identifier, configuration, asset store, crash handler.
tavrin::AgentUid g_agentUid;
tavrin::AgentParamsHolder g_configuration(tavrin::AgentParamsHolder::Options{true});
tavrin::AssetManager g_assets(tavrin::crypto::RSAPublicKey(), assetsFolder(g_configuration));
tavrin::CrashHandler g_crashHandler(crashDumpsFolder(g_configuration), kMaxCrashDumps);
// 10: the service host, made by main.
std::unique_ptr<ServiceHost> g_serviceHost;

} // namespace

// The name of the service to run in the console, or empty. The parser handles its own errors, help
// and version (it writes its text and ends the process).
std::wstring parseCommandLine(const std::wstring& programName, int argc, char** argv) {
    TCLAP::CmdLine cmd(utf16ToUtf8(programName), ' ', "0");
    TCLAP::SwitchArg debug("", "debug", "Wait for debugger", cmd, false);
    TCLAP::ValueArg<std::string> standalone("", "standalone", "Launch outside SCM", false, "", "string", cmd);
    cmd.parse(argc, argv);
    if (debug.getValue()) {
        while (!IsDebuggerPresent()) Sleep(100);
        DebugBreak();
    }
    if (!standalone.isSet()) return std::wstring();
    return utf8ToUtf16(standalone.getValue());
}

int main(int argc, char** argv) {
    if (!tavrin::startWinsock()) {
        std::cout << "error: WSAStartup failed" << std::endl;
        return 1;
    }
    ScopeGuard winsock(ScopeGuard::When::Always, [] { tavrin::stopWinsock(); });
    enableAgentPrivileges();
    win32::ComInitializer com;

    const std::wstring standalone = parseCommandLine(L"TavrinAgent", argc, argv);

    ServiceHost::ServiceList services;
    tavrin::Agent::Options agentOptions;
    agentOptions.identifierDocument = &g_agentUid;
    auto service = std::make_unique<tavrin::Corvane>(
        tavrin::Corvane::Environment{g_configuration, g_assets, g_agentUid.getUid(), &g_installedLog, agentOptions});
    tavrin::Corvane* agentService = service.get();
    services.emplace_back(std::move(service));
    g_serviceHost.reset();
    g_serviceHost = std::make_unique<ServiceHost>(std::move(services));

    if (standalone.empty())
        g_serviceHost->runServiceDispatcher();
    else
        g_serviceHost->runStandalone(standalone);

    // The host lives on until every stop path has left its entry: the named event's path first,
    // then whatever path still holds an entry's stop lock.
    agentService->endStopWait();
    for (auto& entry : g_serviceHost->entries()) std::lock_guard<std::mutex> wait(entry.stopLock);

    services.clear();
    return 0;
}
