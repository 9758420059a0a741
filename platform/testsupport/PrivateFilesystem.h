// Test equipment: a filesystem of a test's own. A folder watch of the kernel host marks the whole
// filesystem that holds the folder, so a test that watches a folder puts it on one of these,
// never on a filesystem of the machine.
#pragma once

#include <string>

namespace testsupport {

// A tmpfs mounted at a folder (made when missing), in a mount namespace that only the calling thread
// and the processes it starts from then on share (the kernel host that FilterLoad starts among
// them); unmounted at destruction. Needs root; throws std::runtime_error when it cannot be made.
// `size` is tmpfs's size option ("256m", "64k"): a small one gives a test a disk that fills up.
class PrivateFilesystem {
public:
    explicit PrivateFilesystem(const std::string& mountPoint, const std::string& size = "256m");
    ~PrivateFilesystem();
    PrivateFilesystem(const PrivateFilesystem&) = delete;
    PrivateFilesystem& operator=(const PrivateFilesystem&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace testsupport
