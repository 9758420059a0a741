// The benchmarks' equipment: execs from the small parent, new content that really is new, and the
// clean-ups run when a benchmark is interrupted.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/testsupport/ChildProcess.h"
#include "platform/testsupport/Eventually.h"
#include "platform/testsupport/ExecLauncher.h"
#include "platform/testsupport/OnTermination.h"
#include "platform/testsupport/TestRoot.h"

namespace {

std::string copyOfTrue(const testsupport::TestRoot& root, const std::string& name) {
    const std::string path = root.path() + "/" + name;
    std::filesystem::copy_file("/bin/true", path);
    std::filesystem::resize_file(path, std::filesystem::file_size(path) + 16);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
}

TEST(ExecLauncher, RunsEachProgramAndReportsHowItEnded) {
    testsupport::TestRoot root;
    testsupport::ExecLauncher launcher;
    ASSERT_TRUE(launcher.started());
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(launcher.pid()) + "/exe", error).filename(),
              "exec_launcher");
    struct Case {
        std::string program;
        int exitCode;
    };
    const std::string padded = copyOfTrue(root, "true-padded");
    for (const Case& c : {Case{"/bin/true", 0}, Case{"/bin/false", 1}, Case{padded, 0},
                          Case{root.path() + "/missing", 127}}) {
        int status = -1;
        EXPECT_GE(launcher.exec(c.program, &status), 0) << c.program;
        ASSERT_TRUE(WIFEXITED(status)) << c.program;
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << c.program;
    }
}

TEST(ExecLauncher, NewContentChangesTheBytesButNotTheSize) {
    testsupport::TestRoot root;
    const std::string file = copyOfTrue(root, "image");
    const std::string before = testsupport::readFile(file);
    ASSERT_TRUE(testsupport::renewFileEnd(file, 1));
    const std::string first = testsupport::readFile(file);
    ASSERT_TRUE(testsupport::renewFileEnd(file, 2));
    const std::string second = testsupport::readFile(file);
    EXPECT_EQ(first.size(), before.size());
    EXPECT_EQ(second.size(), before.size());
    EXPECT_NE(first, before);
    EXPECT_NE(second, first);
    // Only the last 16 bytes change: the program still runs.
    EXPECT_EQ(second.substr(0, second.size() - 16), before.substr(0, before.size() - 16));
    testsupport::ExecLauncher launcher;
    int status = -1;
    launcher.exec(file, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::string small = root.writeFile("small", "short");
    EXPECT_FALSE(testsupport::renewFileEnd(small, 3));
    EXPECT_FALSE(testsupport::renewFileEnd(root.path() + "/missing", 3));
}

// The line a burst ends with.
struct BurstSummary {
    bool read = false;
    std::string line;
    long execs = -1, failed = -1, waited = -1;
    double seconds = -1, longestWait = -1;
};

BurstSummary burstSummary(testsupport::ChildProcess& burst) {
    BurstSummary s;
    const auto line = burst.readLine();
    if (!line) return s;
    s.line = *line;
    s.read = sscanf(line->c_str(), "%ld %lf %ld %ld %lf", &s.execs, &s.seconds, &s.failed, &s.waited,
                    &s.longestWait) == 5;
    return s;
}

TEST(ExecLauncher, ABurstRunsEveryExecWithContentOfItsOwn) {
    testsupport::TestRoot root;
    const std::string a = copyOfTrue(root, "a"), b = copyOfTrue(root, "b");
    const std::string before = testsupport::readFile(a);
    testsupport::ChildProcess burst({testsupport::binPath("exec_launcher"), "burst", "5", a, b});
    const BurstSummary summary = burstSummary(burst);
    ASSERT_TRUE(summary.read) << summary.line;
    EXPECT_EQ(summary.execs, 5);
    EXPECT_EQ(summary.failed, 0);
    EXPECT_GE(summary.seconds, 0);
    const std::string after = testsupport::readFile(a);
    EXPECT_EQ(after.size(), before.size());
    EXPECT_NE(after, before);
    EXPECT_NE(after.substr(after.size() - 16), testsupport::readFile(b).substr(after.size() - 16));
}

// A program still kept from writes by a run of it is written once that run lets go: the rewrite
// waits and the exec is not lost.
TEST(ExecLauncher, ABurstWaitsForAProgramStillHeldByARun) {
    testsupport::TestRoot root;
    const std::string a = copyOfTrue(root, "a");
    // A run stopped right after its exec holds the program until it is ended.
    const pid_t held = fork();
    if (held == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execl(a.c_str(), a.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(held, 0);
    int status = 0;
    ASSERT_EQ(waitpid(held, &status, 0), held);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    testsupport::ChildProcess burst({testsupport::binPath("exec_launcher"), "burst", "2", a});
    // The burst sleeps only between tries of a write it was refused; on a loaded machine it may take
    // a while to get there, so the hold is counted from then.
    ASSERT_TRUE(testsupport::eventually([&] {
        const long call = testsupport::systemCallOf(burst.pid());
        return call == SYS_clock_nanosleep || call == SYS_nanosleep;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(held, SIGKILL);
    waitpid(held, &status, 0);
    const BurstSummary summary = burstSummary(burst);
    ASSERT_TRUE(summary.read) << summary.line;
    EXPECT_EQ(summary.execs, 2);
    EXPECT_EQ(summary.failed, 0);
    EXPECT_EQ(summary.waited, 1);
    EXPECT_GE(summary.longestWait, 0.1);
}

TEST(OnTerminationDeathTest, ASignalRunsTheLivingCleanupsAndEndsTheProgram) {
    testsupport::TestRoot root;
    const std::string marker = root.path() + "/cleaned";
    const std::string folder = root.path() + "/machine";
    std::filesystem::create_directories(folder + "/inside");
    EXPECT_EXIT(
        {
            testsupport::OnTermination removed(folder, {});
            testsupport::OnTermination cleanup([&] { std::ofstream(marker) << "done"; });
            { testsupport::OnTermination dropped([&] { std::ofstream(marker + ".dropped") << "ran"; }); }
            raise(SIGTERM);
            sleep(20);
        },
        ::testing::ExitedWithCode(128 + SIGTERM), "");
    EXPECT_EQ(testsupport::readFile(marker), "done");
    EXPECT_FALSE(std::filesystem::exists(marker + ".dropped"));
    // The folder goes once the program has ended, by a process of its own.
    for (int i = 0; i < 200 && std::filesystem::exists(folder); ++i) usleep(10000);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

} // namespace
