// The README's first command, scripts/demo.sh, on the programs of this build: the whole road runs
// and says what it shows; an interrupted run leaves nothing behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "platform/testsupport/TestRoot.h"

namespace {

// Result of one script run: the raw waitpid status, which stays -1 when the pipe cannot be made
// and the early default return is taken, and the merged output.
struct DemoRun {
    int status = -1;
    std::string output;
};

// Runs the demo script without setup and build; onLine sees each line of its output (standard
// output and error) as it comes, with the script's pid.
DemoRun runDemo(const std::function<void(const std::string&, pid_t)>& onLine = {}) {
    int out[2];
    if (pipe(out) != 0) return {};
    const std::string script = std::string(TAVRIN_SOURCE_DIR) + "/scripts/demo.sh";
    const pid_t child = fork();
    if (child == 0) {
        // Standard output and error share one pipe, so lines keep the order the script wrote them
        // and a checked marker may come from either stream.
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        ::unsetenv("PLATFORM_ROOT");
        ::unsetenv("TAVRIN_DEMO_ROAD");
        execl("/bin/bash", "bash", script.c_str(), "--no-build", "--bin", TAVRIN_TEST_BIN_DIR,
              static_cast<char*>(nullptr));
        // Reached only when execl fails; 127 is the shell's usual "command not found" status.
        _exit(127);
    }
    // The parent must drop its write end, or fgets would never see end of file; end of file still
    // waits until every holder of the write end, including processes the script started, has
    // exited.
    close(out[1]);
    DemoRun run;
    FILE* in = fdopen(out[0], "r");
    char buffer[4096];
    // A line longer than the buffer arrives in pieces of at most 4095 bytes, so onLine may see
    // part of a line.
    while (std::fgets(buffer, sizeof buffer, in)) {
        run.output += buffer;
        if (onLine) onLine(buffer, child);
    }
    std::fclose(in);
    // Reaped only after end of file, so the status belongs to a script whose output has been fully
    // read.
    waitpid(child, &run.status, 0);
    return run;
}

std::string machineRoot(const std::string& output) {
    std::smatch match;
    // The root is taken from the script's "machine root" line; an empty result means that line
    // never appeared, which both tests treat as failure.
    const std::regex rootLine(R"(machine root +(/tmp/tavrin-demo-[A-Za-z0-9]+))");
    return std::regex_search(output, match, rootLine) ? match[1].str() : std::string();
}

// Processes of this machine still running: their environment names the root.
std::vector<std::string> processesOf(const std::string& root) {
    std::vector<std::string> found;
    std::error_code error;
    // The error_code form makes an unreadable /proc yield an empty list rather than throw.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename();
        // Only all-digit names in /proc are processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // environ is NUL-separated; a process that ended meanwhile or cannot be read gives an
        // empty stream and is passed over.
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        std::string variable;
        while (std::getline(environ, variable, '\0'))
            if (variable == "PLATFORM_ROOT=" + root) found.push_back(pid);
    }
    return found;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Demo, TheMainJobRunsEndToEndAndLeavesNothingBehind) {
    SKIP_UNLESS_ROOT("the driver's process events (fanotify) and the demo's own mount namespace");
    const DemoRun run = runDemo();
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
    const std::string root = machineRoot(run.output);
    ASSERT_FALSE(root.empty()) << run.output;
    // Each step shows what it claims.
    for (const char* shown : {
             "Monitor Build id: ",
             "TavrinMonitor is loaded",
             "TavrinAgent was successfully loaded",
             "registrations    1",
             "-> killed at exec (exit 137: SIGKILL)",
             "-> ran (exit 0)",
             "threats          ",
             "    digest       ",
             "    group id     ",
             "system traces    ",
             "keepAliveInterval  -> 5",
             "TavrinMonitor was successfully unloaded",
             "TavrinAgent is not loaded",
             "demo: every step passed",
         })
        EXPECT_TRUE(contains(run.output, shown)) << "missing \"" << shown << "\" in\n" << run.output;
    // Cleanup means both the root folder is gone and no process still carries PLATFORM_ROOT set to
    // it.
    EXPECT_FALSE(std::filesystem::exists(root)) << root;
    EXPECT_TRUE(processesOf(root).empty()) << run.output;
}

TEST(Demo, AnInterruptedRunStopsWhatItStartedAndRemovesTheRoot) {
    SKIP_UNLESS_ROOT("the driver's process events (fanotify) and the demo's own mount namespace");
    bool interrupted = false;
    const DemoRun run = runDemo([&](const std::string& line, pid_t script) {
        // Ctrl-C once the driver is loaded and the agent and the server run.
        if (!interrupted && contains(line, "registered ")) {
            interrupted = true;
            ::kill(script, SIGINT);
        }
    });
    ASSERT_TRUE(interrupted) << run.output;
    // The script must exit on its own with a non-zero status, not die from the signal, which shows
    // it caught the interrupt and ran its cleanup.
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) != 0) << run.output;
    EXPECT_TRUE(contains(run.output, "demo: interrupted")) << run.output;
    const std::string root = machineRoot(run.output);
    ASSERT_FALSE(root.empty()) << run.output;
    EXPECT_FALSE(std::filesystem::exists(root)) << run.output;
    EXPECT_TRUE(processesOf(root).empty()) << run.output;
}

} // namespace
