#include "platform/testsupport/PortTestServer.h"

#include <chrono>

#include "fltkernel/PortsRundown.h"
#include "nt/fltports.h"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

NTSTATUS onConnect(PFLT_PORT clientPort, PVOID serverCookie, PVOID context, ULONG size, PVOID* cookie) {
    auto* self = static_cast<PortTestServer*>(serverCookie);
    std::lock_guard<std::mutex> lock(self->mutex);
    if (!NT_SUCCESS(self->refuseWith)) {
        *cookie = nullptr;
        return self->refuseWith;
    }
    auto c = std::make_unique<PortTestServer::Connection>(PortTestServer::Connection{
        self, clientPort, std::string(static_cast<const char*>(context ? context : ""), size)});
    *cookie = c.get();
    self->connections.push_back(std::move(c));
    self->changed.notify_all();
    return STATUS_SUCCESS;
}

VOID onDisconnect(PVOID cookie) {
    auto* c = static_cast<PortTestServer::Connection*>(cookie);
    PortTestServer* self = c->server;
    PFLT_PORT port;
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        port = static_cast<PFLT_PORT>(c->clientPort); // the record stays readable by the test
    }
    FltCloseClientPort(static_cast<PFLT_FILTER>(self->filter()), &port);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->disconnects.push_back(c);
    self->events.push_back("disconnect");
    self->changed.notify_all();
}

NTSTATUS onMessage(PVOID cookie, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength,
                   PULONG returned) {
    auto* c = static_cast<PortTestServer::Connection*>(cookie);
    PortTestServer* self = c->server;
    *returned = 0;
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lastInputWasNull = input == nullptr;
        self->lastOutputWasNull = output == nullptr;
        self->lastOutputLength = outputLength;
    }
    const auto* in = static_cast<const uint8_t*>(input);
    if (inputLength && in[0] == 'F') return STATUS_INVALID_PARAMETER;
    if (inputLength && in[0] == 'B') {
        std::unique_lock<std::mutex> lock(self->mutex);
        self->blocked = true;
        self->changed.notify_all();
        self->changed.wait(lock, [&] { return self->release; });
        self->events.push_back("callback returned");
    }
    ULONG n = inputLength < outputLength ? inputLength : outputLength;
    for (ULONG i = 0; i < n; ++i) static_cast<uint8_t*>(output)[i] = in[inputLength - 1 - i];
    *returned = inputLength; // more than fits when the output is short: the port cuts it
    return STATUS_SUCCESS;
}

} // namespace

PortTestServer::PortTestServer(const char16_t* name, int32_t maxConnections) {
    UNICODE_STRING us;
    RtlInitUnicodeString(&us, name);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    PFLT_PORT p = nullptr;
    status = FltCreateCommunicationPort(static_cast<PFLT_FILTER>(filter()), &p, &oa, this, onConnect, onDisconnect,
                                        onMessage, maxConnections);
    port = p;
}

PortTestServer::~PortTestServer() { rundown(); }

void PortTestServer::rundown() {
    if (port) FltCloseCommunicationPort(static_cast<PFLT_PORT>(port));
    port = nullptr;
    platform::closeFilterPorts(static_cast<PFLT_FILTER>(filter()));
}

void* PortTestServer::filter() { return &filterObject_; }

void* PortTestServer::clientPort(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, 5s, [&] { return connections.size() > n; });
    return connections.size() > n ? connections[n]->clientPort : nullptr;
}

int32_t PortTestServer::sendMessage(size_t n, const void* data, uint32_t size, int64_t timeoutMs) {
    PFLT_PORT p = static_cast<PFLT_PORT>(clientPort(n));
    LARGE_INTEGER t;
    t.QuadPart = -timeoutMs * 10000;
    return FltSendMessage(static_cast<PFLT_FILTER>(filter()), &p, const_cast<void*>(data), size, nullptr, nullptr,
                          timeoutMs < 0 ? nullptr : &t);
}

bool PortTestServer::waitForDisconnects(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return disconnects.size() >= count; });
}

} // namespace testsupport
