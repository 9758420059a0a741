/*
 * Connects to a filter's control socket, a Unix seqpacket socket at the path FilterControl derives
 * from the filter name, and reads the connection's peer credentials to learn which process serves
 * that filter.
 */
#include "platform/testsupport/FilterHost.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "shared/FilterControl.h"

namespace testsupport {

int connectFilterControl(const std::wstring& filterName, int socketFlags) {
    const std::string path = platform::filters::socketPath(filterName);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit with its terminating NUL; a longer one yields -1.
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Extra flags such as SOCK_NONBLOCK are ORed into the type.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | socketFlags, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

pid_t filterHostPid(const std::wstring& filterName) {
    const int fd = connectFilterControl(filterName);
    if (fd < 0) return 0;
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    close(fd);
    // 0 means unknown: no connection, or no credentials.
    return known ? peer.pid : 0;
}

} // namespace testsupport
