// The stand-in for the product's uninstaller that machine setup registers as the uninstall entry's
// command: it records its command line as one line of <root>/uninstall.log and removes nothing.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "windows.h"
#include "host/machine.h"

int main(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
    line += "\n";
    int fd = ::open(platform::rootPath("uninstall.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return ok ? 0 : 1;
}
