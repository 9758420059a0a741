// Where the host's facts are read: /proc and /sys, or the trees a machine root names instead.
#include "core/HostFiles.h"
#include "host/machine.h"


namespace platform {

namespace {
std::string folderSetting(const char* key, const char* fallback) {
    std::string folder = setting("host", key, fallback);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder.empty() ? std::string(fallback) : folder;
}
} // namespace

std::string hostProcRoot() { return folderSetting("ProcRoot", "/proc"); }

std::string hostSysRoot() { return folderSetting("SysRoot", "/sys"); }

std::string hostProcPath(const std::string& relative) { return hostProcRoot() + "/" + relative; }

std::string hostSysPath(const std::string& relative) { return hostSysRoot() + "/" + relative; }

bool hostProcIsReal() { return hostProcRoot() == "/proc"; }

} // namespace platform
