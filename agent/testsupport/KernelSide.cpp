/*
 * Runs the real driver inside the test process and serves the monitor port with a recorder.
 * InProcessDriver keeps the loaded driver and a trace capture together in State, created with the
 * object, so traces() covers its whole life; load must succeed before create or exit are useful,
 * and the destructor unloads only after a successful load. RecordingPort creates the communication
 * port with itself as server cookie; portConnect makes a Connection whose address becomes the
 * connection cookie that portMessage and portDisconnect get back. Requests and connections are
 * appended under mutex_ and wake waiters through changed_.
 */
#include "agent/testsupport/KernelSide.h"

#include <chrono>
#include <cstring>

#include "Driver.h"
#include "driver/testsupport/LoadedDriver.h"
#include "fltkernel/PortsRundown.h"
#include "host/kernel.h"
#include "host/machine.h"
#include "host/text.h"

namespace testsupport {

namespace {

NTSTATUS portConnect(PFLT_PORT clientPort, PVOID serverCookie, PVOID, ULONG, PVOID* cookie) {
    auto* self = static_cast<RecordingPort*>(serverCookie);
    // The Connection is owned by connections_, which this file only appends to, so the cookie
    // pointer stays valid after a disconnect until the port object is destroyed.
    auto connection = std::make_unique<RecordingPort::Connection>(RecordingPort::Connection{self, clientPort});
    *cookie = connection.get();
    self->onConnect(std::move(connection));
    return STATUS_SUCCESS;
}

VOID portDisconnect(PVOID cookie) {
    auto* connection = static_cast<RecordingPort::Connection*>(cookie);
    PFLT_PORT port = static_cast<PFLT_PORT>(connection->clientPort);
    // FltCloseClientPort receives the address of a local copy, so the stored clientPort is not
    // changed by the close.
    FltCloseClientPort(static_cast<PFLT_FILTER>(connection->server->filter()), &port);
}

NTSTATUS portMessage(PVOID cookie, PVOID input, ULONG inputLength, PVOID, ULONG, PULONG returned) {
    auto* connection = static_cast<RecordingPort::Connection*>(cookie);
    *returned = 0;
    // The request is recorded before it is checked, so short or refused requests also appear in
    // requests().
    connection->server->onRequest(static_cast<const uint8_t*>(input), inputLength);
    uint32_t code = 0;
    // The code is the first four bytes in host byte order; e.g. a two-byte request, or one whose
    // code equals refusedCode, is answered with STATUS_INVALID_PARAMETER.
    if (inputLength >= 4) std::memcpy(&code, input, 4);
    return inputLength >= 4 && code != connection->server->refusedCode ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

} // namespace

// ---- The driver in this process -----------------------------------------------------------------

// The driver's own equipment loads it and records its traces; the agent's tests unload it
// without the driver tests' checks that nothing is left (a client may still be connected).
struct InProcessDriver::State {
    LoadedDriver driver;
    TraceCapture traces;
};

InProcessDriver::InProcessDriver() : state_(std::make_unique<State>()) {}

InProcessDriver::~InProcessDriver() {
    if (loaded_) unload();
}

std::string InProcessDriver::traces() { return state_->traces.text(); }

int32_t InProcessDriver::load() {
    // A fresh DRIVER_OBJECT each time, so a second load starts without the state of the first.
    state_->driver.driverObject = DRIVER_OBJECT{};
    const NTSTATUS status = state_->driver.load();
    // loaded_ is set only on success, so the destructor does not unload a driver whose DriverEntry
    // failed.
    loaded_ = NT_SUCCESS(status);
    return status;
}

int32_t InProcessDriver::unload() {
    const NTSTATUS status = platform::kernel::unloadDriverFilter(&state_->driver.driverObject, 0);
    // Both flags are cleared whatever status the unload returned.
    state_->driver.loaded = false;
    loaded_ = false;
    return status;
}

bool InProcessDriver::create(uint32_t pid, uint32_t parentPid, const std::string& linuxImage) {
    platform::kernel::ProcessCreation creation;
    creation.processId = pid;
    creation.parentProcessId = parentPid;
    // The driver is given the image as an NT path, converted from the Linux path.
    creation.imagePath = ntPathOf(linuxImage);
    return platform::kernel::notifyProcessCreated(creation, true).terminated;
}

void InProcessDriver::exit(uint32_t pid, uint32_t parentPid) { platform::kernel::notifyProcessExited(pid, parentPid); }

// ---- A recording port ---------------------------------------------------------------------------

RecordingPort::RecordingPort() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kMonitorPortNameUtf16);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    PFLT_PORT port = nullptr;
    // This object is the server cookie the connect callback receives; the creation status stays in
    // the public status field for tests to check.
    status = FltCreateCommunicationPort(static_cast<PFLT_FILTER>(filter()), &port, &attributes, this, portConnect,
                                        portDisconnect, portMessage, kMonitorPortMaxConnections);
    port_ = port;
}

RecordingPort::~RecordingPort() { close(); }

void RecordingPort::close() {
    if (port_) FltCloseCommunicationPort(static_cast<PFLT_PORT>(port_));
    // port_ is cleared, so a second close, as the destructor runs after an explicit one, does not
    // close the port twice.
    port_ = nullptr;
    platform::closeFilterPorts(static_cast<PFLT_FILTER>(filter()));
}

void RecordingPort::onConnect(std::unique_ptr<Connection> connection) {
    std::lock_guard<std::mutex> guard(mutex_);
    connections_.push_back(std::move(connection));
    changed_.notify_all();
}

void RecordingPort::onRequest(const uint8_t* input, size_t length) {
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.emplace_back(input, input + length);
    changed_.notify_all();
}

std::vector<std::vector<uint8_t>> RecordingPort::requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

bool RecordingPort::waitForRequests(size_t count) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return requests_.size() >= count; });
}

bool RecordingPort::waitForConnections(size_t count) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return connections_.size() >= count; });
}

int32_t RecordingPort::send(size_t connection, const std::vector<uint8_t>& message, int64_t timeoutMs) {
    PFLT_PORT client = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // An index past the accepted connections returns STATUS_PORT_DISCONNECTED without sending
        // anything.
        if (connection >= connections_.size()) return STATUS_PORT_DISCONNECTED;
        // The client port is copied under the lock and sent outside it, so a long FltSendMessage
        // does not block onConnect or onRequest.
        client = static_cast<PFLT_PORT>(connections_[connection]->clientPort);
    }
    LARGE_INTEGER timeout;
    // A negative value is a relative time in 100 ns units: 1 ms is 10000 units, so 500 ms becomes
    // -5000000.
    timeout.QuadPart = -timeoutMs * 10000;
    // No reply buffer is passed; a null timeout, used when timeoutMs is negative, waits with no
    // limit.
    return FltSendMessage(static_cast<PFLT_FILTER>(filter()), &client, const_cast<uint8_t*>(message.data()),
                          static_cast<ULONG>(message.size()), nullptr, nullptr, timeoutMs < 0 ? nullptr : &timeout);
}

} // namespace testsupport
