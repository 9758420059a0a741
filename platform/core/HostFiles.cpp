// Where the host's facts are read: /proc and /sys, or the trees a machine root names instead.
#include "core/HostFiles.h"

#include <cstdint>
#include <cstdlib>

#include "host/machine.h"


namespace platform {

namespace {
std::string folderSetting(const char* key, const char* fallback) {
    std::string folder = setting("host", key, fallback);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder.empty() ? std::string(fallback) : folder;
}

// A folder setting as this thread last read it: every path of a process's facts starts with one,
// so it is read from the settings again only when they or the root have changed. The settings'
// generation starts at 1, so a folder never read has none of its own.
struct KnownFolder {
    uint64_t generation = 0;
    std::string root; // PLATFORM_ROOT as it was (unset and empty name the same root)
    std::string folder;
};

const std::string& knownFolder(KnownFolder& known, const char* key, const char* fallback) {
    const char* set = std::getenv("PLATFORM_ROOT");
    const char* root = set ? set : "";
    // Taken before the settings are read: a change meanwhile makes the next call read them again.
    const uint64_t generation = machineSettingsGeneration();
    if (known.generation == generation && known.root == root) return known.folder;
    known.folder = folderSetting(key, fallback);
    known.root = root;
    known.generation = generation;
    return known.folder;
}
} // namespace

std::string hostProcRoot() {
    thread_local KnownFolder known;
    return knownFolder(known, "ProcRoot", "/proc");
}

std::string hostSysRoot() {
    thread_local KnownFolder known;
    return knownFolder(known, "SysRoot", "/sys");
}

std::string hostProcPath(const std::string& relative) { return hostProcRoot() + "/" + relative; }

std::string hostSysPath(const std::string& relative) { return hostSysRoot() + "/" + relative; }

bool hostProcIsReal() { return hostProcRoot() == "/proc"; }

} // namespace platform
