/*
 * Starts Winsock 2.2 when a WinsockSession is built and calls WSACleanup when it is destroyed.
 */
#include "Communicator/testsupport/WinsockSession.h"

#include "win/winsock.h"

namespace testsupport {

WinsockSession::WinsockSession() {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
}

WinsockSession::~WinsockSession() { WSACleanup(); }

} // namespace testsupport
