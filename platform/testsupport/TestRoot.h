// Test equipment: a private machine root per test and the programs built for tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// Makes a fresh machine root in a temporary folder, points PLATFORM_ROOT at it for this process
// (and the children it starts), and removes it again at destruction.
class TestRoot {
public:
    TestRoot();
    ~TestRoot();
    TestRoot(const TestRoot&) = delete;
    TestRoot& operator=(const TestRoot&) = delete;

    const std::string& path() const { return path_; }
    // <root>/drive_c, created.
    std::string driveC() const { return path_ + "/drive_c"; }
    // A file under the root with the given content (folders made as needed); returns its path.
    std::string writeFile(const std::string& relative, const std::string& content) const;

private:
    std::string path_;
    std::string previous_;
    bool hadPrevious_ = false;
};

// Path of a program built into the build's bin folder (test helpers, the deliverables).
std::string binPath(const std::string& program);

// A path of the program that every account can run: the program itself when every folder above it
// lets everybody through, else a copy in a folder of this test process's own under /tmp (made once,
// removed when the process exits). A clone in a folder that other accounts cannot enter (a home
// folder, one made by mktemp -d) runs its programs as another account from there.
std::string runnableByAnyAccount(const std::string& program);

// Runs a program with arguments and waits for it; returns its exit status as waitpid reports it.
// Output goes to the given file when not empty.
int runProgram(const std::vector<std::string>& argv, const std::string& outputFile = {});

// Whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

// The permission bits of a file or folder (of a link itself, not followed); 07777 when it cannot be read.
mode_t modeOf(const std::string& path);

bool isRoot();

} // namespace testsupport

// Skips the running test unless the process runs as root, saying what needs root. Only what truly
// needs it takes it (fanotify, the process connector, running helpers as other accounts, being
// SYSTEM): the owner of a test's machine root administers that machine, so everything else runs
// for an ordinary user. One statement, written `SKIP_UNLESS_ROOT("what needs it");`: an `else`
// after it belongs to the `if` around it.
#define SKIP_UNLESS_ROOT(reason)                                                                   \
    do {                                                                                           \
        if (!::testsupport::isRoot()) {                                                            \
            GTEST_SKIP() << "needs root: " << (reason);                                            \
        }                                                                                          \
    } while (false)

namespace testsupport {

} // namespace testsupport
