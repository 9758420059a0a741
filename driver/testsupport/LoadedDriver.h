// Test equipment of the driver's tests: the driver loaded in the test's own process (the test
// plays the kernel host), clients of its port, simulated processes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Driver.h"
#include "platform/testsupport/TestRoot.h"
#include "filtermgr/PortClient.h"
#include "host/kernel.h"

namespace testsupport {

inline const std::u16string kServiceKey = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor";

// Creates the driver's service key, with its Config subkey unless told otherwise.
void createServiceKey(bool withConfig = true);

// NT path of a Linux file.
std::u16string ntPathOf(const std::string& linuxPath);

// A connection to "\TavrinMonitorPort".
std::unique_ptr<platform::ports::PortClient> connectPort(HRESULT* result = nullptr);

// Sends a request; the status and the returned bytes.
struct Answer {
    NTSTATUS status;
    uint32_t returned;
};
Answer send(platform::ports::PortClient& client, const std::vector<uint8_t>& input, void* output = nullptr,
            uint32_t outputSize = 0);
Answer sendCode(platform::ports::PortClient& client, uint32_t code, void* output = nullptr, uint32_t outputSize = 0);

// An UpdateHashesRequest of the given records.
std::vector<uint8_t> updateRequest(const std::vector<HashRecord>& records);

// One receive on a client: the message bytes without the 16-byte header, or the failure status.
class Receiver {
public:
    explicit Receiver(platform::ports::PortClient& client);
    // Waits up to `seconds` for the message: true and its bytes when one came.
    bool wait(std::vector<uint8_t>* message, double seconds = 10);
    // Whether the receive has ended (within `seconds`).
    bool ended(double seconds);

private:
    // Shared with the completion, which may come after the receiver is gone.
    struct State {
        std::vector<uint8_t> buffer;
        std::promise<std::pair<NTSTATUS, size_t>> done;
    };
    std::shared_ptr<State> state_;
    std::future<std::pair<NTSTATUS, size_t>> future_;
};

// Keeps a receive pending on a client at all times (as the agent's message loop does) and
// collects what arrives.
class Collector {
public:
    explicit Collector(platform::ports::PortClient& client);
    ~Collector();
    // Waits for a notification of `type` for `pid`; true and its bytes when it came in time.
    bool waitFor(uint32_t type, uint32_t pid, std::vector<uint8_t>* message, double seconds = 20);
    // Notifications of `type` for `pid` collected so far.
    size_t count(uint32_t type, uint32_t pid);
    // The types of the notifications for `pid` collected so far, in the order they came.
    std::vector<uint32_t> typesOf(uint32_t pid);
    // The processes of the notifications of `type` collected so far, in the order they came.
    std::vector<uint32_t> pidsOf(uint32_t type);

private:
    // The type and process of each notification collected so far, in the order they came.
    std::vector<std::pair<uint32_t, uint32_t>> heads();

    platform::ports::PortClient& client_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<std::vector<uint8_t>> messages_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// DriverEntry in this process with the service's registry path, then its unload and the
// checks that nothing is left (filters, notify routines, pool, port).
class LoadedDriver {
public:
    LoadedDriver();
    ~LoadedDriver();
    NTSTATUS load();
    // Unloads through the filter manager; checks that nothing stays behind.
    void unload();
    DRIVER_OBJECT driverObject{};
    bool loaded = false;
};

// Everything the driver's traces wrote while alive.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    std::string text();

private:
    std::shared_ptr<struct TraceBuffer> buffer_;
};

// Expects that no trace of the driver is left: no filter, notify routine, pool or port.
void expectNothingLeft();

} // namespace testsupport
