// Test equipment: a minifilter that serves "\TavrinMonitorPort" in the kernel host in place of the
// driver and records every message it receives, so that a test can tell exactly what reached the
// driver's port. Each message becomes one line of hexadecimal bytes in <root>/recorded-messages.
// It answers MsgStatus with the build id "recording-monitor" and every other request as unknown, and
// refuses to be unloaded while the file <root>/refuse-unload exists.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/MonitorProtocol.h"
#include "nt/fltkernel.h"

namespace {

PFLT_FILTER Filter = nullptr;
PFLT_PORT Server = nullptr;

void record(const void* input, ULONG length) {
    const char* root = std::getenv("PLATFORM_ROOT");
    if (!root) return;
    std::string line;
    char byte[4];
    for (ULONG i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", static_cast<const unsigned char*>(input)[i]);
        line += byte;
    }
    line += '\n';
    FILE* file = std::fopen((std::string(root) + "/recorded-messages").c_str(), "a");
    if (!file) return;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
}

NTSTATUS connect(PFLT_PORT client, PVOID, PVOID, ULONG, PVOID* cookie) {
    *cookie = client;
    return STATUS_SUCCESS;
}

VOID disconnect(PVOID cookie) {
    PFLT_PORT client = static_cast<PFLT_PORT>(cookie);
    FltCloseClientPort(Filter, &client);
}

NTSTATUS message(PVOID, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength, PULONG returned) {
    *returned = 0;
    if (!input) return STATUS_INVALID_PARAMETER;
    record(input, inputLength);
    uint32_t code = 0;
    if (inputLength >= sizeof code) std::memcpy(&code, input, sizeof code);
    if (code == MsgStatus && output && outputLength >= sizeof(StatusReply)) {
        StatusReply reply{};
        reply.magic = kStatusReplyMagic;
        std::strcpy(reply.buildId, "recording-monitor");
        std::memcpy(output, &reply, sizeof reply);
        *returned = sizeof reply;
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

// While <root>/refuse-unload exists, the filter refuses to be unloaded.
bool refusesUnload() {
    const char* root = std::getenv("PLATFORM_ROOT");
    if (!root) return false;
    FILE* file = std::fopen((std::string(root) + "/refuse-unload").c_str(), "r");
    if (!file) return false;
    std::fclose(file);
    return true;
}

NTSTATUS unload(FLT_FILTER_UNLOAD_FLAGS) {
    if (refusesUnload()) return STATUS_FLT_DO_NOT_DETACH;
    if (Server) FltCloseCommunicationPort(Server);
    Server = nullptr;
    if (Filter) FltUnregisterFilter(Filter);
    Filter = nullptr;
    return STATUS_SUCCESS;
}

const FLT_REGISTRATION Registration = {
    sizeof(FLT_REGISTRATION), FLT_REGISTRATION_VERSION, 0, nullptr, nullptr, unload, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,
};

} // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    NTSTATUS status = FltRegisterFilter(driver, &Registration, &Filter);
    if (!NT_SUCCESS(status)) return status;
    PSECURITY_DESCRIPTOR sd = nullptr;
    status = FltBuildDefaultSecurityDescriptor(&sd, FLT_PORT_ALL_ACCESS);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\TavrinMonitorPort");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, sd);
        status = FltCreateCommunicationPort(Filter, &Server, &attributes, nullptr, connect, disconnect, message, 5);
        FltFreeSecurityDescriptor(sd);
    }
    if (NT_SUCCESS(status)) status = FltStartFiltering(Filter);
    if (!NT_SUCCESS(status)) unload(0);
    return status;
}
