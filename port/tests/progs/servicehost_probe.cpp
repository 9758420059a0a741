// Test helper: hosts one configurable service in a ServiceHost.
//   servicehost_probe service <name> <start: ok|7|throw> <acceptsStop: 1|0> [<behaviour>]
//   servicehost_probe console <name> <start: ok|7|throw>
// Behaviours: stopTwice (stop() delivers a second STOP control to the host), twoPaths (a second
// thread runs the stop path as soon as the stop event is set, beside the registered wait),
// stopThrows, stop5 (stop() returns 5), noWait (the stop event cannot be waited on, so the
// registered wait fails), stopEarly (a STOP comes before the wait on the stop event is registered).
// After the run, "wait released" or "wait kept" tells whether the registered wait was unregistered.
// In stopEarly, stop() says "stop before the wait" when it runs while the wait is not registered yet:
// the stop path must come through the wait. onStarted gives an early stop path a while (it returns
// as soon as stop() has begun, at most after 300 ms) to show.
// Prints one line per event: "start", "onStarted", "stop", "ready" (console, once started),
// "returned" (after the run), and the ERROR log lines as "log <text>".
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "port/service/ServiceHost.h"
#include "port/testsupport/LogCapture.h"
#include "host/text.h"

namespace {

std::string g_start, g_behaviour;
bool g_acceptsStop = true;
std::mutex g_stopLock;
std::condition_variable g_stopBegun;
bool g_stopCalled = false;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

ServiceHost::ServiceEntry& ownEntry() { return ServiceHost::instance()->entries().front(); }

class ProbeService : public tavrin::TavrinService {
public:
    using TavrinService::TavrinService;
    int start() override {
        say("start");
        if (g_start == "throw") throw std::runtime_error("start failed on purpose");
        return g_start == "7" ? 7 : 0;
    }
    void onStarted() override {
        say("onStarted");
        if (g_behaviour == "noWait") {
            // Only SetEvent works on the event from now on: the registration needs SYNCHRONIZE.
            ServiceHost::ServiceEntry& e = ownEntry();
            HANDLE setOnly = nullptr;
            DuplicateHandle(GetCurrentProcess(), e.stopEvent, GetCurrentProcess(), &setOnly, EVENT_MODIFY_STATE, FALSE, 0);
            CloseHandle(e.stopEvent);
            e.stopEvent = setOnly;
        }
        if (g_behaviour == "stopEarly") {
            ServiceHost::controlHandler(SERVICE_CONTROL_STOP, 0, nullptr, &ownEntry());
            std::unique_lock<std::mutex> lock(g_stopLock);
            g_stopBegun.wait_for(lock, std::chrono::milliseconds(300), [] { return g_stopCalled; });
        }
        if (g_behaviour == "twoPaths")
            std::thread([] {
                ServiceHost::ServiceEntry& e = ownEntry();
                WaitForSingleObject(e.stopEvent, INFINITE);
                ServiceHost::instance()->stopService(e);
            }).detach();
    }
    int stop() override {
        say("stop");
        if (g_behaviour == "stopEarly") {
            {
                ServiceHost::ServiceEntry& e = ownEntry();
                std::lock_guard<std::mutex> lock(e.reportLock);
                if (!e.waitHandle) say("stop before the wait");
            }
            std::lock_guard<std::mutex> lock(g_stopLock);
            g_stopCalled = true;
            g_stopBegun.notify_all();
        }
        if (g_behaviour == "stopTwice") ServiceHost::controlHandler(SERVICE_CONTROL_STOP, 0, nullptr, &ownEntry());
        if (g_behaviour == "twoPaths") std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (g_behaviour == "stopThrows") throw std::logic_error("stop failed on purpose");
        return g_behaviour == "stop5" ? 5 : 0;
    }
    bool acceptsStop() override { return g_acceptsStop; }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    std::string mode = argv[1];
    std::wstring name = platform::utf8ToWide(argv[2]);
    g_start = argv[3];
    g_acceptsStop = argc > 4 ? std::string(argv[4]) == "1" : true;
    g_behaviour = argc > 5 ? argv[5] : "";
    testsupport::LogCapture log;

    ServiceHost::ServiceList list;
    list.emplace_back(std::make_unique<ProbeService>(name));
    ServiceHost host(std::move(list));
    if (mode == "service") {
        bool ok = host.runServiceDispatcher();
        if (!ok) say("dispatcher " + std::to_string(GetLastError()));
        if (HANDLE wait = host.entries().front().waitHandle) {
            // The stop path may still be finishing on the wait's thread.
            DWORD flags = 0;
            bool kept = true;
            for (int i = 0; i < 200 && kept; ++i) {
                kept = GetHandleInformation(wait, &flags);
                if (kept) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            say(kept ? "wait kept" : "wait released");
        }
        // The manager sees nothing after SERVICE_STOPPED, even when a control comes late.
        ServiceHost::controlHandler(SERVICE_CONTROL_STOP, 0, nullptr, &host.entries().front());
    } else {
        std::thread([] {
            // "ready" once the console handler is in place: the signal actions come with it, one
            // signal after the other, so both signals the tests send are looked at.
            auto handled = [](int signal) {
                struct sigaction sa{};
                sigaction(signal, nullptr, &sa);
                return sa.sa_handler != SIG_DFL;
            };
            while (!handled(SIGINT) || !handled(SIGQUIT)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            say("ready");
        }).detach();
        host.runStandalone(name);
    }
    for (auto& line : log.find(tavrin::LogLevel::Error)) say("log " + platform::wideToUtf8(line.text));
    say("returned");
    return 0;
}
