// Benchmark equipment: execs from a small parent. The program exec_launcher (a few kilobytes, the C
// library only) runs each program it is asked to and times it, so that what a new process's parent
// weighs on its observers is that of a shell, not of the benchmark. It ends with its parent.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

class ExecLauncher {
public:
    // Starts "exec_launcher serve" from the build's bin folder and waits until it answers;
    // started() tells whether it runs.
    ExecLauncher();
    // Ends the launcher (closes its input, then kills and reaps it).
    ~ExecLauncher();
    ExecLauncher(const ExecLauncher&) = delete;
    ExecLauncher& operator=(const ExecLauncher&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Runs the program (no arguments) and waits for its end: microseconds from the launcher's vfork
    // to the child's end, as the launcher measured them; -1 when the launcher did not answer.
    // `status` receives the wait status.
    double exec(const std::string& program, int* status = nullptr);
    // The same through the dynamic loader started directly on the program.
    double execThroughLoader(const std::string& loader, const std::string& program, int* status = nullptr);

private:
    double command(const std::string& line, int* status);
    pid_t pid_ = -1;
    int in_ = -1;  // the launcher's standard input
    int out_ = -1; // its standard output
    std::string buffer_;
};

// Writes the 16 bytes at the end of the file with `number` and a value of this process's own:
// new content (a digest never seen before), the file's size unchanged. False when it cannot.
bool renewFileEnd(const std::string& file, unsigned long long number);

} // namespace testsupport
