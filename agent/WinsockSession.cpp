/*
 * Starts and ends the process's use of Winsock, as paired calls: start first, stop later.
 */
#include "agent/WinsockSession.h"

#include "win/winsock.h"
#include "windows.h"

namespace tavrin {

bool startWinsock() {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

// Winsock counts its start-ups, so call this once for each startWinsock that returned true.
void stopWinsock() { WSACleanup(); }

} // namespace tavrin
