// Internal: the kernel objects of processes and threads, and the reaper of child processes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ProcFs.h"
#include "objects/KernelObject.h"
#include "win/process.h"

namespace platform {

// An owned pidfd.
struct PidFd {
    explicit PidFd(int f) : fd(f) {}
    ~PidFd();
    PidFd(const PidFd&) = delete;
    PidFd& operator=(const PidFd&) = delete;
    int fd;
    // True once the process has ended (the pidfd is readable).
    bool ended() const;
};

// Opens a pidfd of a live process; -1 with errno when it cannot.
int openPidFd(DWORD pid);

// How a process ended, shared by every object of one process and, for children, the reaper.
struct ExitState {
    std::mutex mutex;
    bool child = false;
    bool reaped = false;                  // children: the wait status has been collected
    DWORD exitCode = 0;                   // valid once reaped
    ULONGLONG exitTime = 0;               // FILETIME value, once reaped
    std::optional<DWORD> terminateCode;   // set by TerminateProcess/TerminateThread of this process
    std::optional<DWORD> seenExitCode;    // another process's exit code, once seen for good
};

class ProcessObject : public KernelObject {
public:
    // What cannot change for the process (its creation time, its creator's id) is kept from its
    // stat line, read now or just before.
    ProcessObject(DWORD pid, std::shared_ptr<PidFd> fd, std::shared_ptr<ExitState> state);
    ProcessObject(DWORD pid, std::shared_ptr<PidFd> fd, std::shared_ptr<ExitState> state, const StatLine& stat);
    ObjectType type() const override { return ObjectType::Process; }
    bool waitable() const override { return true; }
    WaitPoint waitPoint() override;
    AcquireResult tryAcquire() override;
    bool isSignalled() override;
    GenericMapping genericMapping() const override;

    DWORD pid() const { return pid_; }
    bool self() const;
    // True once the process has ended: its pidfd is readable, or, for a process of a table that
    // the root shows instead of /proc (no pidfd), its entry is gone, a zombie, or another process
    // (another start time) under the same id. An end once seen stays.
    bool ended() const;
    // True when an end has been seen already (nothing is read).
    bool endSeen() const { return endSeen_.load(std::memory_order_acquire); }
    const std::shared_ptr<PidFd>& pidfd() const { return fd_; }
    const std::shared_ptr<ExitState>& exitState() const { return state_; }
    // The exit code, or STILL_ACTIVE while the process runs (collects a child's status).
    DWORD exitCode();
    // The Linux path of the image: read anew while the process runs (an exec replaces it), the last
    // one read once it has ended.
    std::string imagePath();
    // For a child just started: its image may not be in /proc until its exec has finished; it is
    // kept from then on.
    void setImagePath(const std::string& linuxPath);
    ULONGLONG creationTime() const { return creationTime_; }
    // The process's parent when the object was made: the process that created it, as Windows keeps
    // it, even when the process has been handed to another parent since.
    DWORD parentPid() const { return parentPid_; }
    // Last known kernel and user times (read now when the process is alive).
    void cpuTimes(ULONGLONG& kernel, ULONGLONG& user);
    // A read of the process's parameters takes its command line as it is then: the reads of the
    // text that follow see that very line, whose length the parameters gave, until one of them has
    // read it to its end.
    void keepCommandLine(std::string line);
    std::optional<std::string> keptCommandLine();
    void forgetCommandLine();

private:
    DWORD pid_;
    std::shared_ptr<PidFd> fd_;
    std::shared_ptr<ExitState> state_;
    std::mutex mutex_;
    // Whether /proc still lists this very process (same start time, not a zombie).
    bool stillListed() const;
    // Keeps the facts of the process's stat line (and reads its image).
    void keep(const StatLine& stat);
    // The process's CPU times from its clocks; false when they cannot be read or it has ended.
    bool liveCpuTimes(ULONGLONG& kernel, ULONGLONG& user) const;

    std::string image_;
    bool imageGiven_ = false;
    ULONGLONG creationTime_ = 0;
    unsigned long long startTicks_ = 0;
    bool known_ = false; // /proc listed the process when the object was made
    DWORD parentPid_ = 0;
    mutable std::atomic<bool> endSeen_{false};
    ULONGLONG kernel_ = 0, user_ = 0;
    std::optional<std::string> commandLine_;
};

class ThreadObject : public KernelObject {
public:
    ThreadObject(DWORD tid, std::shared_ptr<ProcessObject> owner) : tid_(tid), owner_(std::move(owner)) {}
    ObjectType type() const override { return ObjectType::Thread; }
    bool waitable() const override { return true; }
    WaitPoint waitPoint() override;
    AcquireResult tryAcquire() override;
    bool isSignalled() override;
    GenericMapping genericMapping() const override;
    DWORD tid() const { return tid_; }
    const std::shared_ptr<ProcessObject>& owner() const { return owner_; }

private:
    DWORD tid_;
    std::shared_ptr<ProcessObject> owner_;
};

// The object of the calling process (one per process).
std::shared_ptr<ProcessObject> selfProcessObject();
// A process object for any live process id; null with *error set. The owner's user id, read on
// the way, goes to *ownerUid when given.
std::shared_ptr<ProcessObject> makeProcessObject(DWORD pid, DWORD* error, uint32_t* ownerUid = nullptr);

// A process or thread handle (pseudo handles included) with the required access; for queries, any
// one bit of `anyOf` suffices. Null with the last error set.
std::shared_ptr<ProcessObject> referenceProcess(HANDLE h, ACCESS_MASK required, ACCESS_MASK anyOf = 0);
std::shared_ptr<ThreadObject> referenceThread(HANDLE h, ACCESS_MASK required);

// The exit code Windows would report for a Linux wait status.
DWORD exitCodeFromWaitStatus(int code, int status);

} // namespace platform
