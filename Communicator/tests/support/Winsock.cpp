/*
 * Starts Winsock 2.2 for the tests' machines and ends it again.
 */
#include "support/WinsockSession.h"

#include "win/winsock.h"

namespace commtest {

void startWinsock() {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
}

void endWinsock() { WSACleanup(); }

} // namespace commtest
