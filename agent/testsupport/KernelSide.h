// Test equipment on the kernel side of the driver's port, free of kernel and Win32 headers: the
// real driver loaded in the test's own process (the test plays the kernel host, processes are
// simulated), and a port server that records every request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// The driver's DriverEntry and unload in this process; its service key must exist.
class InProcessDriver {
public:
    InProcessDriver();
    // Unloads when loaded.
    ~InProcessDriver();
    InProcessDriver(const InProcessDriver&) = delete;
    InProcessDriver& operator=(const InProcessDriver&) = delete;

    // DriverEntry's status.
    int32_t load();
    // The filter's unload, as FilterUnload runs it.
    int32_t unload();
    bool loaded() const { return loaded_; }

    // A simulated process of the image file (a Linux path) is created: true when the driver
    // terminated it.
    bool create(uint32_t pid, uint32_t parentPid, const std::string& linuxImage);
    void exit(uint32_t pid, uint32_t parentPid);
    // What the driver traced while this object lived.
    std::string traces();

private:
    struct State;
    std::unique_ptr<State> state_;
    bool loaded_ = false;
};

// Serves "\TavrinMonitorPort": every request is recorded and answered with success, except the
// code given as refused (the driver's answer to requests it does not know).
class RecordingPort {
public:
    RecordingPort();
    ~RecordingPort();
    RecordingPort(const RecordingPort&) = delete;
    RecordingPort& operator=(const RecordingPort&) = delete;

    int32_t status = 0; // of the port's creation
    uint32_t refusedCode = 0x1003;

    std::vector<std::vector<uint8_t>> requests();
    // Waits up to 20 s until `count` requests have arrived.
    bool waitForRequests(size_t count);
    // Waits up to 20 s until `count` connections were accepted.
    bool waitForConnections(size_t count);
    // FltSendMessage to the n-th accepted connection; timeoutMs < 0 waits for ever.
    int32_t send(size_t connection, const std::vector<uint8_t>& message, int64_t timeoutMs);
    // Closes the port and every connection.
    void close();

    // Called by the port's callbacks.
    struct Connection {
        RecordingPort* server;
        void* clientPort;
    };
    void onConnect(std::unique_ptr<Connection> connection);
    void onRequest(const uint8_t* input, size_t length);
    void* filter() { return &filter_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<std::vector<uint8_t>> requests_;
    void* port_ = nullptr;
    char filter_ = 0;
};

} // namespace testsupport
