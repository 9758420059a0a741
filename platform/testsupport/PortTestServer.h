// A communication port served by the kernel side, for tests of the ports and of their users.
// Its callbacks record what happens. Free of kernel and Win32 headers, so that tests of either
// side include it: statuses are NTSTATUS values as int32_t, client ports opaque pointers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class PortTestServer {
public:
    struct Connection {
        PortTestServer* server;
        void* clientPort;      // PFLT_PORT
        std::string context;   // the connection context the client sent
    };

    // Serves the port (status: what FltCreateCommunicationPort returned).
    explicit PortTestServer(const char16_t* name, int32_t maxConnections = 5);
    // Closes the port and runs the filter's rundown.
    ~PortTestServer();
    PortTestServer(const PortTestServer&) = delete;
    PortTestServer& operator=(const PortTestServer&) = delete;

    void* filter(); // PFLT_FILTER
    // The client port of the n-th accepted connection (0-based), waiting up to 5 s for it.
    void* clientPort(size_t n);
    // FltSendMessage to the n-th connection; timeoutMs < 0 waits for ever.
    int32_t sendMessage(size_t n, const void* data, uint32_t size, int64_t timeoutMs);
    // Waits up to 5 s until `count` disconnects have run.
    bool waitForDisconnects(size_t count);
    // Closes the port and waits for every callback of its connections (FltUnregisterFilter's part).
    void rundown();

    int32_t status;
    void* port = nullptr;            // PFLT_PORT
    int32_t refuseWith = 0;          // a failure status makes the connect callback refuse

    // The message callback is an echo service: the output is the input reversed. An input that
    // starts with 'F' fails with STATUS_INVALID_PARAMETER; one that starts with 'B' blocks until
    // `release` is set.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<Connection*> disconnects;
    std::vector<std::string> events; // "callback returned", "disconnect"
    bool lastInputWasNull = false, lastOutputWasNull = false;
    uint32_t lastOutputLength = 0;
    bool blocked = false, release = false;

private:
    char filterObject_ = 0;
};

} // namespace testsupport
