// The control channel. Paths under the machine root may be longer than a socket address allows,
// so both ends reach the socket through /proc/self/fd/<folder descriptor>/control.
#include "services/ControlProtocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "services/ServiceState.h"
#include "win/errors.h"
#include "host/machine.h"

namespace platform::services {

namespace {

// The path is "/proc/self/fd/<n>/control", whose length does not depend on the state folder; with
// descriptor 5 it is 23 characters. The result is false when the path and its terminator do not
// fit in sun_path.
bool shortAddress(int folderFd, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::string path = "/proc/self/fd/" + std::to_string(folderFd) + "/control";
    if (path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A non-numeric setting falls back to 30000. std::stoi accepts leading digits, so "500ms" gives
// 500. A negative value makes poll wait without limit.
int controlTimeoutMs() {
    try {
        return std::stoi(setting("settings", "ServiceControlTimeoutMs", "30000"));
    } catch (...) {
        return 30000;
    }
}

} // namespace

std::string controlSocketPath(const std::string& stateFolder) { return stateFolder + "/run/control"; }

// Connects through the run folder's descriptor, which is closed once the connect is done. It then
// checks the listener's pid and start time before sending, so a socket planted by another process
// in the service's folder never gets the control.
DWORD sendControl(const std::string& stateFolder, DWORD control, DWORD pid, unsigned long long startTime) {
    int folder = ::open((stateFolder + "/run").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return kNoDispatcher;
    sockaddr_un addr;
    bool ok = shortAddress(folder, &addr);
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (!ok || s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (s >= 0) ::close(s);
        ::close(folder);
        return kNoDispatcher;
    }
    ::close(folder);
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || static_cast<DWORD>(peer.pid) != pid ||
        processStartTime(pid) != startTime) {
        ::close(s);
        return kNoDispatcher;
    }
    ControlRequest req{control, 0};
    DWORD result = kNoDispatcher;
    // MSG_NOSIGNAL turns a vanished listener into a failed send instead of SIGPIPE; a short send
    // leaves the result as kNoDispatcher.
    if (::send(s, &req, sizeof req, MSG_NOSIGNAL) == sizeof req) {
        pollfd p{s, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, controlTimeoutMs());
        } while (r < 0 && errno == EINTR);
        // A failed or short recv, including the listener closing without answering, also leaves
        // kNoDispatcher.
        if (r == 0) {
            result = ERROR_SERVICE_REQUEST_TIMEOUT;
        } else {
            ControlReply reply{};
            if (::recv(s, &reply, sizeof reply, 0) == sizeof reply) result = reply.result;
        }
    }
    ::close(s);
    return result;
}

// A stale socket from an earlier run is removed first, since bind fails on an existing path. Mode
// 0666 lets every account connect. errno is saved before close so the caller sees the error that
// caused the failure.
int listenControl(const std::string& stateFolder) {
    int folder = ::open((stateFolder + "/run").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return -1;
    ::unlinkat(folder, "control", 0);
    sockaddr_un addr;
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    int err = 0;
    if (s < 0 || !shortAddress(folder, &addr) || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::fchmodat(folder, "control", 0666, 0) != 0 || ::listen(s, 16) != 0) {
        err = errno;
        if (s >= 0) ::close(s);
        s = -1;
    }
    ::close(folder);
    if (s < 0) errno = err;
    return s;
}

} // namespace platform::services
