// Winsock 2.2 started for the object's lifetime, as the agent's main starts it. A header of its
// own: win/winsock.h and the host's socket headers (which the HTTP library brings) cannot meet in
// one source file.
#pragma once

namespace testsupport {

struct WinsockSession {
    WinsockSession();
    ~WinsockSession();
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;
};

} // namespace testsupport
