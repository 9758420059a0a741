/*
 * Creates, once per process, the named manual-reset event that stops the agent, with a fixed owner
 * and a DACL that gives two accounts full access and users only wait and read-control rights. The
 * handle is cached in g_stopEvent. An existing event that fails the trust check is closed and null
 * is returned, and a later call tries again.
 */
#include "port/service/AgentStop.h"

#include "port/security/Dacl.h"
#include "port/logging/Log.h"
#include "port/security/ObjectSecurityManager.h"
#include "port/security/SecurityDesc.h"
#include "port/security/Sid.h"

namespace tavrin {

namespace {

constexpr wchar_t kStopEventName[] = L"Global\\StopCorvaneEvent";
constexpr ACCESS_MASK kUsersMayWait = SYNCHRONIZE | READ_CONTROL; // 0x120000

HANDLE g_stopEvent = nullptr;

} // namespace

HANDLE getAgentStopEvent() {
    if (g_stopEvent && g_stopEvent != INVALID_HANDLE_VALUE) return g_stopEvent;

    SecurityDesc descriptor;
    descriptor.setOwner(Sid::fromString(L"S-1-5-10"));
    Dacl dacl;
    dacl.addAllowedAce(Sid::fromString(L"S-1-5-18"), EVENT_ALL_ACCESS);
    dacl.addAllowedAce(Sid::fromString(L"S-1-5-32-544"), EVENT_ALL_ACCESS);
    dacl.addAllowedAce(Sid::fromString(L"S-1-5-32-545"), kUsersMayWait);
    descriptor.setDacl(dacl);
    SecurityAttributes attributes(descriptor);

    // Manual reset: once set it stays signalled, so every waiter sees the stop; it starts
    // unsignalled.
    HANDLE event = CreateEventW(attributes, TRUE, FALSE, kStopEventName);
    // Read at once, because the log call below may change the last error.
    DWORD lastError = GetLastError();
    LOG_INFO(L"AGENT_STOP_EVENT created, LastError=%d", lastError);
    if (event && lastError == ERROR_ALREADY_EXISTS &&
        !ObjectSecurityManager::isTrustedExistingObject(event, EVENT_MODIFY_STATE, kStopEventName)) {
        LOG_ERROR(L"Refusing the existing %s: somebody else could stop the agent", kStopEventName);
        CloseHandle(event);
        return nullptr;
    }
    g_stopEvent = event;
    return event;
}

} // namespace tavrin
