// The driver loaded by FilterLoad into the kernel host, watching a scratch folder: listed
// programs cannot run, others run and are reported, and FilterUnload removes every trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/testsupport/ChildProcess.h"
#include "platform/testsupport/Eventually.h"
#include "platform/testsupport/FilterHost.h"
#include "platform/testsupport/PrivateFilesystem.h"
#include "shared/FilterControl.h"
#include "shared/RegistryStore.h"
#include "driver/testsupport/LoadedDriver.h"
#include "win/fltload.h"
#include "host/machine.h"
#include "host/text.h"

using namespace testsupport;

namespace {

constexpr HRESULT kAlreadyRunning = static_cast<HRESULT>(0x80070420u);
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x801F0013u);

void registerDriverService() {
    std::shared_ptr<platform::RegistryKey> service, config;
    ASSERT_EQ(platform::createRegistryKey(platform::utf16ToWide(kServiceKey), service), 0u);
    const std::string image = platform::wideToUtf16le(platform::toWindowsPath(testsupport::binPath("Duskel.sys")) + L'\0');
    ASSERT_EQ(service->setValue(L"ImagePath", 2 /* REG_EXPAND_SZ */, image), 0u);
    ASSERT_EQ(platform::createRegistryKey(platform::utf16ToWide(kServiceKey) + L"\\Config", config), 0u);
    // The kernel host, as machine setup records it.
    ASSERT_TRUE(platform::writeSetting("kernel", "host", testsupport::binPath("kernelhost")));
}

std::string copyProgram(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    chmod(to.c_str(), 0755);
    return to;
}

// A program's arguments as execv takes them, laid out before the fork: a child of this process,
// which runs other threads, must not allocate (a lock another thread held at the fork stays held in
// the child for good). They point into `argv`, which must outlive them.
std::vector<char*> execArguments(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// Starts a program (arguments from execArguments) without waiting for it; its process id.
pid_t start(const std::vector<char*>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        execv(args[0], args.data());
        _exit(126); // the exec was refused
    }
    return pid;
}

// Runs a program; its wait status.
int run(const std::vector<std::string>& argv, pid_t* pid) {
    *pid = start(execArguments(argv));
    int status = 0;
    waitpid(*pid, &status, 0);
    return status;
}

// Wait statuses: killed (as the driver stops a listed program at its exec), or ended with 0.
bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
bool ranToTheEnd(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

HashRecord digestRecord(const std::string& path, uint8_t flag) {
    const std::string content = testsupport::readFile(path);
    ImageDigest d;
    Sha1Digest(reinterpret_cast<const uint8_t*>(content.data()), static_cast<uint32_t>(content.size()), &d);
    HashRecord r{};
    memcpy(r.digest, d.words, 20);
    r.flag = flag;
    return r;
}

using PortClientPtr = std::unique_ptr<platform::ports::PortClient>;

// A client of the loaded driver's port: made its notifications client when `notifications`, and
// giving the driver the records as its list when there are any.
void connectClient(PortClientPtr& client, bool notifications, const std::vector<HashRecord>& listed = {}) {
    client = connectPort();
    ASSERT_NE(client, nullptr);
    if (notifications) {
        ASSERT_EQ(sendCode(*client, MsgSetAsNotificationsClientPort).status, STATUS_SUCCESS);
    }
    if (!listed.empty()) {
        ASSERT_EQ(send(*client, updateRequest(listed)).status, STATUS_SUCCESS);
    }
}

// The process notification of a message the collector returned.
ProcessNotification notificationOf(const std::vector<uint8_t>& message) {
    ProcessNotification notification{};
    memcpy(&notification, message.data(), std::min(message.size(), sizeof notification));
    return notification;
}

// A machine root with the driver's service and a watched scratch folder, on a filesystem of the
// test's own (a folder watch marks the folder's whole filesystem) that also holds a folder outside
// the watch.
struct WatchedRoot {
    WatchedRoot() {
        registerDriverService();
        std::filesystem::create_directories(scratch);
        std::filesystem::create_directories(outside);
        EXPECT_TRUE(platform::writeSetting("kernel", "watch", "folder:" + scratch));
    }
    // A test that stopped half-way leaves no kernel host behind.
    ~WatchedRoot() { FilterUnload(L"TavrinMonitor"); }
    testsupport::TestRoot root;
    const std::string filesystemPath = root.driveC() + "/fs";
    testsupport::PrivateFilesystem filesystem{filesystemPath};
    const std::string scratch = filesystemPath + "/scratch";
    const std::string outside = filesystemPath + "/outside";
};

// The dynamic loader of this machine's programs, started directly.
constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";

// Runs a program, expecting the driver to stop it: killed, its marker never made.
void expectStopped(const std::vector<std::string>& argv, const std::string& marker, pid_t* pid = nullptr) {
    pid_t child = 0;
    const int status = run(argv, &child);
    EXPECT_TRUE(killed(status)) << argv[0] << " " << argv[1] << ": " << status;
    EXPECT_FALSE(std::filesystem::exists(marker)) << argv[0] << " " << argv[1];
    if (pid) *pid = child;
}

// A child whose exec failed ends with this plus the exec's errno.
constexpr int kExecFailed = 100;
// Its exec was refused by the host (FAN_DENY: EPERM), not killed and not run.
bool refusedByTheHost(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == kExecFailed + EPERM; }

// Makes the calling process (a child) the second account's, nobody; false when it cannot.
bool becomeNobody(uid_t uid, gid_t gid) { return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0; }

// The descriptor number under which runAs's programs find the folder they are given.
constexpr int kFolderDescriptor = 100;

// A path by which a program that runAs started reaches a file in its folder, whatever its account
// (nobody has no way through the test's private folders above it).
std::string inFolder(const std::string& name) { return "/proc/self/fd/" + std::to_string(kFolderDescriptor) + "/" + name; }

// Runs a program as this process's account or as nobody, and waits for it; its wait status. A
// program named without a slash lies in the folder open on `folder` and is executed from there
// (execveat); `argv[0]` with a slash (the dynamic loader) is executed by its path, and finds the
// folder through inFolder.
int runAs(bool nobody, int folder, const std::vector<std::string>& argv, pid_t* pid) {
    const std::vector<char*> args = execArguments(argv);
    const uid_t uid = testsupport::nobodyUid();
    const gid_t gid = testsupport::nobodyGid();
    *pid = fork();
    if (*pid == 0) {
        if (dup2(folder, kFolderDescriptor) < 0 || (nobody && !becomeNobody(uid, gid))) _exit(2);
        if (strchr(args[0], '/'))
            execv(args[0], args.data());
        else
            syscall(SYS_execveat, folder, args[0], args.data(), environ, 0);
        _exit(kExecFailed + errno);
    }
    int status = 0;
    waitpid(*pid, &status, 0);
    return status;
}

// The second account's flood: processes of nobody that each exec a large file in the watched
// folder over and over. nobody keeps the file open for writing, so the host can vouch for no
// digest of it and hashes it whole at every exec, and the exec itself then fails (a file open for
// writing cannot run). The processes also make themselves undumpable, which turns their files in
// /proc over to root: they still count as nobody's. All of them end with the flood.
class Flood {
public:
    Flood(int folder, const std::string& file, int loops) {
        const uid_t uid = testsupport::nobodyUid();
        const gid_t gid = testsupport::nobodyGid();
        char name[256];
        snprintf(name, sizeof name, "%s", file.c_str());
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            if (!becomeNobody(uid, gid)) _exit(2);
            const int writer = openat(folder, name, O_WRONLY);
            if (writer < 0) _exit(3);
            for (int i = 0; i < loops; ++i) {
                if (fork() != 0) continue;
                prctl(PR_SET_DUMPABLE, 0);
                char* const argv[] = {name, nullptr};
                for (;;) {
                    const pid_t child = fork();
                    if (child == 0) {
                        syscall(SYS_execveat, folder, name, argv, environ, 0);
                        _exit(kExecFailed + errno);
                    }
                    if (child < 0 || waitpid(child, nullptr, 0) < 0) _exit(4);
                }
            }
            for (;;) pause();
        }
        if (pid_ > 0) setpgid(pid_, pid_);
    }
    ~Flood() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// A copy of a program (/bin/true unless said) grown with zeros to `bytes` (the host hashes at most
// the first 100 MiB of an image).
std::string largeProgram(const std::string& path, off_t bytes, const std::string& program = "/bin/true") {
    const std::string content = testsupport::readFile(program);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) return {};
    const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                         ftruncate(fd, std::max(bytes, static_cast<off_t>(content.size()))) == 0;
    close(fd);
    return written ? path : std::string();
}

std::chrono::milliseconds millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

} // namespace

TEST(RealBlocking, ListedProgramsCannotRunInAWatchedFolder) {
    SKIP_UNLESS_ROOT("fanotify permission events and the process connector need root");
    WatchedRoot watched;
    const testsupport::TestRoot& root = watched.root;
    const std::string& scratch = watched.scratch;
    const std::string listed = copyProgram("/usr/bin/touch", scratch + "/listed-touch");
    const std::string unlisted = copyProgram("/bin/true", scratch + "/unlisted-true");
    const std::string marker = root.path() + "/marker";

    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    EXPECT_EQ(FilterLoad(L"TavrinMonitor"), kAlreadyRunning);
    HFILTER filter = nullptr;
    ASSERT_EQ(FilterCreate(L"TavrinMonitor", &filter), 0);
    EXPECT_EQ(FilterClose(filter), 0);

    PortClientPtr client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client, true, {digestRecord(listed, 0), digestRecord("/usr/bin/yes", 1)}));
    auto collector = std::make_unique<Collector>(*client);

    // The listed copy: the exec is refused and the process killed, so the image never runs.
    pid_t pid = 0;
    int status = run({listed, marker}, &pid);
    EXPECT_TRUE(killed(status)) << status;
    EXPECT_FALSE(std::filesystem::exists(marker));
    std::vector<uint8_t> message;
    ASSERT_TRUE(collector->waitFor(NotifyProcessBlocked, static_cast<uint32_t>(pid), &message));
    const ProcessNotification blocked = notificationOf(message);
    EXPECT_EQ(std::u16string(blocked.imagePath), ntPathOf(listed));
    EXPECT_EQ(blocked.parentProcessId, static_cast<uint32_t>(getpid()));

    // The unlisted one runs, and its creation and its end are reported.
    status = run({unlisted}, &pid);
    EXPECT_TRUE(ranToTheEnd(status)) << status;
    ASSERT_TRUE(collector->waitFor(NotifyProcessCreated, static_cast<uint32_t>(pid), &message))
        << testsupport::readFile(root.path() + "/kernel/TavrinMonitor.log").substr(0, 3000);
    const ProcessNotification created = notificationOf(message);
    EXPECT_EQ(0, memcmp(created.imageDigest, digestRecord(unlisted, 0).digest, 20));
    ASSERT_TRUE(collector->waitFor(NotifyProcessExited, static_cast<uint32_t>(pid), &message))
        << testsupport::readFile(root.path() + "/kernel/TavrinMonitor.log").substr(0, 3000);
    EXPECT_EQ(message.size(), 14u);

    // With no client connected the listed program is still blocked.
    collector.reset();
    client->close();
    status = run({listed, marker}, &pid);
    EXPECT_TRUE(killed(status)) << status;
    EXPECT_FALSE(std::filesystem::exists(marker));

    // Unloading removes the port and the host; the folder is no longer watched.
    ASSERT_EQ(FilterUnload(L"TavrinMonitor"), 0);
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), kNotFound);
    EXPECT_EQ(FilterCreate(L"TavrinMonitor", &filter), kNotFound);
    EXPECT_EQ(filter, nullptr);
    HRESULT hr = 0;
    EXPECT_EQ(connectPort(&hr), nullptr);
    EXPECT_EQ(static_cast<uint32_t>(hr), 0x80070002u);
    status = run({listed, marker}, &pid);
    EXPECT_TRUE(ranToTheEnd(status)) << status;
    EXPECT_TRUE(std::filesystem::exists(marker));
    const std::string log = testsupport::readFile(root.path() + "/kernel/TavrinMonitor.log");
    EXPECT_NE(log.find("TavrinMonitor unloaded"), std::string::npos) << log;
    EXPECT_EQ(log.find(" left "), std::string::npos) << log;
}

TEST(RealBlocking, InterpretersAreCheckedButNotReported) {
    SKIP_UNLESS_ROOT("fanotify permission events and the process connector need root");
    WatchedRoot watched;
    const testsupport::TestRoot& root = watched.root;
    const std::string& scratch = watched.scratch;
    const std::string shell = copyProgram("/bin/sh", scratch + "/shell");
    const std::string marker = root.path() + "/marker";
    const std::string script = root.writeFile("drive_c/fs/scratch/script", "#!" + shell + "\ntouch " + marker + "\n");
    chmod(script.c_str(), 0755);

    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    PortClientPtr client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client, true));
    Collector collector(*client);
    {
        pid_t pid = 0;
        int status = run({script}, &pid);
        EXPECT_TRUE(ranToTheEnd(status)) << status;
        EXPECT_TRUE(std::filesystem::exists(marker));
        // One creation, with the script as its image; the interpreter the exec opened is not reported.
        std::vector<uint8_t> message;
        ASSERT_TRUE(collector.waitFor(NotifyProcessCreated, static_cast<uint32_t>(pid), &message));
        const ProcessNotification created = notificationOf(message);
        EXPECT_EQ(std::u16string(created.imagePath), ntPathOf(script));
        ASSERT_TRUE(collector.waitFor(NotifyProcessExited, static_cast<uint32_t>(pid), &message));
        EXPECT_EQ(collector.count(NotifyProcessCreated, static_cast<uint32_t>(pid)), 1u);
    }
    // A listed interpreter is blocked all the same.
    std::filesystem::remove(marker);
    ASSERT_EQ(send(*client, updateRequest({digestRecord(shell, 0)})).status, STATUS_SUCCESS);
    pid_t pid = 0;
    int status = run({script}, &pid);
    EXPECT_TRUE(killed(status)) << status;
    EXPECT_FALSE(std::filesystem::exists(marker));
    client->close();
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
    if (HasFailure()) {
        const std::string log = testsupport::readFile(root.path() + "/kernel/TavrinMonitor.log");
        size_t at = log.find("Hashed");
        std::string hashed;
        while (at != std::string::npos) {
            hashed += log.substr(at, log.find('\n', at) - at + 1);
            at = log.find("Hashed", at + 1);
        }
        ADD_FAILURE() << hashed;
    }
}

TEST(RealBlocking, ListedProgramsStartedByTheDynamicLoaderCannotRun) {
    SKIP_UNLESS_ROOT("fanotify permission events and the process connector");
    if (access(kLoader, X_OK) != 0) GTEST_SKIP() << "no " << kLoader << " on this machine";
    WatchedRoot watched;
    const testsupport::TestRoot& root = watched.root;
    const std::string listed = copyProgram("/usr/bin/touch", watched.scratch + "/listed-touch");
    const std::string unlisted = copyProgram("/usr/bin/cmp", watched.scratch + "/unlisted-cmp");
    // A byte-for-byte copy of the loader, outside every watch, is the loader all the same.
    const std::string loaderCopy = copyProgram(kLoader, root.path() + "/loader-copy");
    const std::string marker = root.path() + "/marker";

    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    PortClientPtr client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client, true, {digestRecord(listed, 0)}));
    Collector collector(*client);

    // The loader's open of the listed program is its process's creation: blocked and reported
    // with the program as the image.
    for (const std::string& loader : {std::string(kLoader), loaderCopy}) {
        pid_t pid = 0;
        expectStopped({loader, listed, marker}, marker, &pid);
        std::vector<uint8_t> message;
        ASSERT_TRUE(collector.waitFor(NotifyProcessBlocked, static_cast<uint32_t>(pid), &message)) << loader;
        const ProcessNotification blocked = notificationOf(message);
        EXPECT_EQ(std::u16string(blocked.imagePath), ntPathOf(listed)) << loader;
    }

    // An unlisted program runs; its one creation names the program, not the loader. The program
    // then opens the listed file as data, which is no creation.
    pid_t pid = 0;
    const int status = run({kLoader, unlisted, "-s", listed, listed}, &pid);
    EXPECT_TRUE(ranToTheEnd(status)) << status;
    std::vector<uint8_t> message;
    ASSERT_TRUE(collector.waitFor(NotifyProcessCreated, static_cast<uint32_t>(pid), &message));
    const ProcessNotification created = notificationOf(message);
    EXPECT_EQ(std::u16string(created.imagePath), ntPathOf(unlisted));
    EXPECT_EQ(0, memcmp(created.imageDigest, digestRecord(unlisted, 0).digest, 20));
    ASSERT_TRUE(collector.waitFor(NotifyProcessExited, static_cast<uint32_t>(pid), &message));
    EXPECT_EQ(collector.count(NotifyProcessCreated, static_cast<uint32_t>(pid)), 1u);
    EXPECT_EQ(collector.count(NotifyProcessBlocked, static_cast<uint32_t>(pid)), 0u);

    // A loader in the watched folder is checked when it is executed, but the process's one
    // creation is that of the program it runs.
    const std::string watchedLoader = copyProgram(kLoader, watched.scratch + "/loader");
    const int loaderStatus = run({watchedLoader, unlisted, "-s", listed, listed}, &pid);
    EXPECT_TRUE(ranToTheEnd(loaderStatus)) << loaderStatus;
    ASSERT_TRUE(collector.waitFor(NotifyProcessExited, static_cast<uint32_t>(pid), &message));
    ASSERT_TRUE(collector.waitFor(NotifyProcessCreated, static_cast<uint32_t>(pid), &message));
    EXPECT_EQ(std::u16string(notificationOf(message).imagePath), ntPathOf(unlisted));
    EXPECT_EQ(collector.count(NotifyProcessCreated, static_cast<uint32_t>(pid)), 1u);
    // Its exec is allowed, and so is the exec's own open of it; the open of the listed program
    // that follows is refused all the same.
    expectStopped({watchedLoader, listed, marker}, marker, &pid);
    ASSERT_TRUE(collector.waitFor(NotifyProcessBlocked, static_cast<uint32_t>(pid), &message));
    EXPECT_EQ(std::u16string(notificationOf(message).imagePath), ntPathOf(listed));

    // Outside the watched folder, on its filesystem, the loader runs what it is given.
    const std::string outsideCopy = copyProgram(listed, watched.outside + "/listed-touch");
    const int outsideStatus = run({kLoader, outsideCopy, marker}, &pid);
    EXPECT_TRUE(ranToTheEnd(outsideStatus)) << outsideStatus;
    EXPECT_TRUE(std::filesystem::exists(marker));

    client->close();
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
}

// Without the process connector (exits not reported), nothing tells the host that an exec is
// done: a loader executed from the watched folder still cannot start a listed program, however
// soon after its own exec it opens it.
TEST(RealBlocking, AWatchedLoaderCannotStartAListedProgramWithoutExitReports) {
    SKIP_UNLESS_ROOT("fanotify permission events");
    if (access(kLoader, X_OK) != 0) GTEST_SKIP() << "no " << kLoader << " on this machine";
    WatchedRoot watched;
    ASSERT_TRUE(platform::writeSetting("kernel", "exits", "0"));
    const std::string listed = copyProgram("/usr/bin/touch", watched.scratch + "/listed-touch");
    const std::string unlisted = copyProgram("/usr/bin/cmp", watched.scratch + "/unlisted-cmp");
    const std::string watchedLoader = copyProgram(kLoader, watched.scratch + "/loader");
    const std::string marker = watched.root.path() + "/marker";
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    PortClientPtr client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client, false, {digestRecord(listed, 0)}));
    for (int i = 0; i < 20; ++i) {
        expectStopped({watchedLoader, listed, marker}, marker);
        pid_t pid = 0;
        const int status = run({watchedLoader, unlisted, "-s", listed, listed}, &pid);
        EXPECT_TRUE(ranToTheEnd(status)) << status;
    }
    client->close();
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
}

TEST(RealBlocking, AFolderWatchCoversFoldersMadeLater) {
    SKIP_UNLESS_ROOT("fanotify permission events and the process connector");
    WatchedRoot watched;
    const testsupport::TestRoot& root = watched.root;
    const std::string listed = copyProgram("/usr/bin/touch", watched.outside + "/listed-touch");
    const std::string marker = root.path() + "/marker";
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    PortClientPtr client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client, true, {digestRecord(listed, 0)}));
    Collector collector(*client);

    // Folders made in the watched folder after the driver was loaded, at any depth.
    std::filesystem::create_directories(watched.scratch + "/new/deeper");
    const std::string made = copyProgram(listed, watched.scratch + "/new/deeper/listed-touch");
    pid_t pid = 0;
    expectStopped({made, marker}, marker, &pid);
    std::vector<uint8_t> message;
    ASSERT_TRUE(collector.waitFor(NotifyProcessBlocked, static_cast<uint32_t>(pid), &message));
    const ProcessNotification blocked = notificationOf(message);
    EXPECT_EQ(std::u16string(blocked.imagePath), ntPathOf(made));
    if (access(kLoader, X_OK) == 0) expectStopped({kLoader, made, marker}, marker);

    // A folder filled outside the watch runs its program there, and not once moved in.
    std::filesystem::create_directories(watched.outside + "/pack/bin");
    const std::string packed = copyProgram(listed, watched.outside + "/pack/bin/listed-touch");
    int status = run({packed, marker}, &pid);
    EXPECT_TRUE(ranToTheEnd(status)) << status;
    EXPECT_TRUE(std::filesystem::remove(marker));
    std::filesystem::rename(watched.outside + "/pack", watched.scratch + "/pack");
    expectStopped({watched.scratch + "/pack/bin/listed-touch", marker}, marker);

    // The watch goes with the watched folder when it is renamed.
    const std::string renamed = watched.filesystemPath + "/renamed";
    std::filesystem::rename(watched.scratch, renamed);
    expectStopped({renamed + "/new/deeper/listed-touch", marker}, marker);
    // A folder moved out of the watched one is no longer watched.
    std::filesystem::rename(renamed + "/new", watched.outside + "/new");
    status = run({watched.outside + "/new/deeper/listed-touch", marker}, &pid);
    EXPECT_TRUE(ranToTheEnd(status)) << status;

    client->close();
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
}

// Another filesystem mounted in the watched folder before the driver is loaded is watched too.
TEST(RealBlocking, AFolderWatchCoversFilesystemsMountedInIt) {
    SKIP_UNLESS_ROOT("fanotify permission events and mounts");
    WatchedRoot watched;
    testsupport::PrivateFilesystem inner(watched.scratch + "/mounted");
    const std::string listed = copyProgram("/usr/bin/touch", inner.path() + "/listed-touch");
    const std::string marker = watched.root.path() + "/marker";
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    PortClientPtr client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client, false, {digestRecord(listed, 0)}));
    client->close();
    expectStopped({listed, marker}, marker);
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
}

// The watched folder seen through another mount, made in a mount namespace of the opener's own
// (any user can make one inside a user namespace), is the watched folder all the same: a program
// in it reached that way cannot run, by exec or by the dynamic loader.
TEST(RealBlocking, AFolderWatchCoversTheFolderSeenThroughOtherMounts) {
    SKIP_UNLESS_ROOT("fanotify permission events and mounts");
    WatchedRoot watched;
    std::filesystem::create_directories(watched.scratch + "/sub");
    const std::string listed = copyProgram("/usr/bin/touch", watched.scratch + "/sub/listed-touch");
    const std::string view = watched.outside + "/view";
    std::filesystem::create_directories(view);
    const std::string marker = watched.root.path() + "/marker";
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    PortClientPtr client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client, true, {digestRecord(listed, 0)}));
    Collector collector(*client);

    struct Case {
        std::string mounted; // bound at the view
        std::string program; // its path below the view
        std::string loader;  // empty: exec
    };
    std::vector<Case> cases = {{watched.scratch, "sub/listed-touch", ""}, {watched.scratch + "/sub", "listed-touch", ""}};
    if (access(kLoader, X_OK) == 0) cases.push_back({watched.scratch + "/sub", "listed-touch", kLoader});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mounted + " " + c.loader);
        pid_t pid = 0;
        expectStopped({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                       "mount --bind \"$0\" \"$1\" && exec $3 \"$1/$2\" \"$4\"", c.mounted, view, c.program,
                       c.loader, marker},
                      marker, &pid);
        // Reported by its path in the watched folder, not by the view's.
        std::vector<uint8_t> message;
        ASSERT_TRUE(collector.waitFor(NotifyProcessBlocked, static_cast<uint32_t>(pid), &message));
        const ProcessNotification blocked = notificationOf(message);
        EXPECT_EQ(std::u16string(blocked.imagePath), ntPathOf(listed));
    }
    client->close();
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
}

namespace {
// Removes a folder by descriptors, so that paths longer than PATH_MAX go too.
void removeTreeAt(int parent, const std::string& name) {
    const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        DIR* dir = fdopendir(fd);
        std::vector<std::string> entries;
        while (dirent* entry = readdir(dir)) {
            const std::string child = entry->d_name;
            if (child != "." && child != "..") entries.push_back(child);
        }
        for (const std::string& child : entries)
            if (unlinkat(fd, child.c_str(), 0) != 0) removeTreeAt(fd, child); // a folder
        closedir(dir);
    }
    unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}
} // namespace

TEST(RealBlocking, AListedProgramWhosePathCannotBeReadCannotRun) {
    SKIP_UNLESS_ROOT("fanotify permission events and the process connector need root");
    WatchedRoot watched;
    const testsupport::TestRoot& root = watched.root;
    const std::string& scratch = watched.scratch;
    std::filesystem::create_directories(scratch + "/bin");
    const std::string listed = copyProgram("/usr/bin/touch", scratch + "/bin/listed-touch");
    const std::string marker = root.path() + "/marker";
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    PortClientPtr client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client, false, {digestRecord(listed, 0)}));
    client->close();

    // The watched folder moves below folders whose path together is longer than PATH_MAX: its mark
    // goes with it, but the kernel can no longer print the path of a file in it.
    const int scratchFd = open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(scratchFd, 0);
    const std::string part(200, 'd');
    int deep = dup(scratchFd);
    for (int level = 0; level < 24; ++level) {
        ASSERT_EQ(mkdirat(deep, part.c_str(), 0755), 0);
        const int next = openat(deep, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(deep);
        ASSERT_GE(next, 0);
        deep = next;
    }
    ASSERT_EQ(renameat(scratchFd, "bin", deep, "bin"), 0);
    const int bin = openat(deep, "bin", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(bin, 0);

    const pid_t child = fork();
    if (child == 0) {
        const char* argv[] = {"listed-touch", marker.c_str(), nullptr};
        syscall(SYS_execveat, bin, "listed-touch", argv, environ, 0);
        _exit(126); // the exec was refused
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_FALSE(ranToTheEnd(status)) << status;
    EXPECT_FALSE(std::filesystem::exists(marker));

    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
    close(bin);
    close(deep);
    removeTreeAt(scratchFd, part);
    close(scratchFd);
}

// A file rewritten in place and executed at once is judged by what it holds now, never by the
// digest of what it held before: same size, and often the same times, as the last content.
TEST(RealBlocking, ARewrittenImageIsJudgedByItsNewContent) {
    SKIP_UNLESS_ROOT("fanotify permission events and the process connector need root");
    WatchedRoot watched;
    // A program with one byte after its end, which no one maps but the digest covers: 'L' makes
    // it the listed content, 'U' another.
    const std::string program = testsupport::readFile("/bin/true");
    const std::string image = watched.scratch + "/rewritten";
    const std::string listedCopy = watched.root.writeFile("listed-content", program + "L");
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    PortClientPtr client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client, false, {digestRecord(listedCopy, 0)}));
    copyProgram(listedCopy, image);
    int wrong = 0;
    std::string firstWrong;
    for (int i = 0; i < 1000; ++i) {
        const bool listed = i % 2 == 0;
        const char last = listed ? 'L' : 'U';
        const int fd = open(image.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, &last, 1, static_cast<off_t>(program.size())), 1);
        close(fd);
        pid_t pid = 0;
        const int status = run({image}, &pid);
        const bool stopped = killed(status);
        const bool ran = ranToTheEnd(status);
        if (listed ? !stopped : !ran) {
            if (!wrong++) firstWrong = "run " + std::to_string(i) + ": status " + std::to_string(status);
        }
    }
    client->close();
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
    EXPECT_EQ(wrong, 0) << firstWrong;
}

// A writer that changes an image while its exec is judged never has the new bytes run under the
// judgement of the old ones: the exec runs the bytes judged, or fails as for any busy image (a writer
// that opens the image during the judgement waits, and still holds it open when the kernel denies
// the image's writers), or is judged by the new bytes. A writer that held the image open from before
// the exec, and writes and closes during the judgement, is waited for, never outrun. The old bytes
// are an unlisted program, the new ones a listed one; the image is large, so that its judgement
// outlasts the write.
TEST(RealBlocking, AnImageRewrittenWhileItsExecIsJudgedNeverRunsUnjudged) {
    SKIP_UNLESS_ROOT("fanotify permission events and the process connector need root");
    WatchedRoot watched;
    constexpr off_t kImageBytes = off_t{24} << 20;
    const std::string listedBytes = testsupport::readFile("/usr/bin/touch");
    const std::string listedCopy = largeProgram(watched.root.driveC() + "/listed-copy", kImageBytes, "/usr/bin/touch");
    ASSERT_FALSE(listedCopy.empty());
    const std::string marker = watched.root.path() + "/marker";
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    PortClientPtr client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client, true, {digestRecord(listedCopy, 0)}));
    Collector collector(*client);
    const HashRecord unlisted = digestRecord(largeProgram(watched.root.driveC() + "/unlisted-copy", kImageBytes), 0);

    struct Case {
        const char* what;
        bool openedBefore; // the writer opened the image before its exec
    };
    const Case cases[] = {{"a writer who opens the image while its exec is judged", false},
                          {"a writer who has it open already and writes while its exec is judged", true}};
    int round = 0;
    for (const Case& c : cases) {
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(i));
            const std::string image = largeProgram(watched.scratch + "/image-" + std::to_string(++round), kImageBytes);
            ASSERT_FALSE(image.empty());
            // The writer is a process of its own: the exec's process must not inherit its descriptor.
            int ready[2], go[2];
            ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
            ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
            const pid_t writer = fork();
            if (writer == 0) {
                int fd = c.openedBefore ? open(image.c_str(), O_WRONLY | O_CLOEXEC) : -1;
                char signal = 0;
                if ((c.openedBefore && fd < 0) || write(ready[1], "r", 1) != 1 || read(go[0], &signal, 1) != 1) _exit(2);
                if (fd < 0) fd = open(image.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0) _exit(3); // too late: the exec runs, its image is no longer open to writers
                const bool written = pwrite(fd, listedBytes.data(), listedBytes.size(), 0) ==
                                     static_cast<ssize_t>(listedBytes.size());
                close(fd);
                _exit(written ? 0 : 4);
            }
            char signal = 0;
            ASSERT_EQ(read(ready[0], &signal, 1), 1);
            const pid_t child = fork();
            if (child == 0) {
                execl(image.c_str(), image.c_str(), marker.c_str(), static_cast<char*>(nullptr));
                _exit(kExecFailed + errno);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2)); // the judgement has begun
            ASSERT_EQ(write(go[1], "g", 1), 1);
            int status = 0, writerStatus = 0;
            waitpid(child, &status, 0);
            waitpid(writer, &writerStatus, 0);
            for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
            EXPECT_FALSE(std::filesystem::exists(marker)) << "the rewritten image ran, status " << status;
            std::filesystem::remove(marker);
            std::vector<uint8_t> message;
            if (killed(status)) {
                // Judged after the writer had written and closed it: as the listed program it then was.
                EXPECT_EQ(writerStatus, 0);
                EXPECT_TRUE(collector.waitFor(NotifyProcessBlocked, static_cast<uint32_t>(child), &message));
            } else if (ranToTheEnd(status)) {
                // The exec passed the kernel's denial of writers first: the unlisted program ran,
                // reported with its own digest, and the writer found the image busy.
                ASSERT_TRUE(collector.waitFor(NotifyProcessCreated, static_cast<uint32_t>(child), &message));
                EXPECT_EQ(memcmp(notificationOf(message).imageDigest, unlisted.digest, sizeof unlisted.digest), 0);
                EXPECT_NE(writerStatus, 0);
            } else {
                // The writer opened it while it was judged: it held it open when the kernel denied
                // the image's writers.
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExecFailed + ETXTBSY) << status;
            }
            // A writer that held the image open before its exec is waited for, never outrun.
            if (c.openedBefore) {
                EXPECT_TRUE(killed(status)) << status;
            }
        }
    }
    client->close();
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
}

// An image that a writer keeps open may change after it was read and before the kernel denies its
// writers: its exec is judged (and reported) as any other, but runs only if the writer closes it in
// time; a listed one is stopped all the same.
TEST(RealBlocking, AnExecWhoseImageAWriterKeepsOpenDoesNotRun) {
    SKIP_UNLESS_ROOT("fanotify permission events and the process connector need root");
    WatchedRoot watched;
    const std::string listed = copyProgram("/usr/bin/touch", watched.scratch + "/held-listed");
    const std::string unlisted = copyProgram("/bin/true", watched.scratch + "/held-unlisted");
    const std::string marker = watched.root.path() + "/marker";
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    PortClientPtr client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client, true, {digestRecord(listed, 0)}));
    Collector collector(*client);
    struct Case {
        std::string image;
        uint32_t reported;
    };
    for (const Case& c : {Case{unlisted, NotifyProcessCreated}, Case{listed, NotifyProcessBlocked}}) {
        SCOPED_TRACE(c.image);
        // Held open for writing by a process of its own, so that the exec's process holds no copy.
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        const pid_t holder = fork();
        if (holder == 0) {
            if (open(c.image.c_str(), O_WRONLY | O_CLOEXEC) < 0 || write(ready[1], "r", 1) != 1) _exit(2);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char signal = 0;
        ASSERT_EQ(read(ready[0], &signal, 1), 1);
        close(ready[0]);
        pid_t pid = 0;
        const int status = run({c.image, marker}, &pid);
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        EXPECT_FALSE(std::filesystem::exists(marker));
        if (c.reported == NotifyProcessBlocked)
            EXPECT_TRUE(killed(status)) << status;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 126) << status; // run()'s child whose exec failed
        std::vector<uint8_t> message;
        EXPECT_TRUE(collector.waitFor(c.reported, static_cast<uint32_t>(pid), &message));
    }
    client->close();
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
    const std::string log = testsupport::readFile(watched.root.path() + "/kernel/TavrinMonitor.log");
    EXPECT_NE(log.find("a writer kept its image open"), std::string::npos) << log;
}

// Ends come to the client in the order the processes ended, however many end together.
TEST(RealBlocking, EndsAreReportedInTheOrderTheProcessesEnded) {
    SKIP_UNLESS_ROOT("fanotify permission events and the process connector need root");
    WatchedRoot watched;
    const std::string program = copyProgram("/bin/true", watched.scratch + "/ordered-true");
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    PortClientPtr client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client, true));
    Collector collector(*client);
    std::vector<uint32_t> ended;
    for (int i = 0; i < 60; ++i) {
        pid_t pid = 0;
        ASSERT_TRUE(ranToTheEnd(run({program}, &pid)));
        ended.push_back(static_cast<uint32_t>(pid));
    }
    std::vector<uint8_t> message;
    ASSERT_TRUE(collector.waitFor(NotifyProcessExited, ended.back(), &message));
    std::vector<uint32_t> reported;
    for (uint32_t pid : collector.pidsOf(NotifyProcessExited))
        if (std::find(ended.begin(), ended.end(), pid) != ended.end()) reported.push_back(pid);
    EXPECT_EQ(reported, ended);
    client->close();
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
}

// A burst of execs is spread over the host's workers, a lone one is handled by the thread that
// read it: either way each is judged by its image and reported once, with its parent.
TEST(RealBlocking, ConcurrentExecBurstsAreAllJudgedAndReported) {
    SKIP_UNLESS_ROOT("fanotify permission events and the process connector need root");
    WatchedRoot watched;
    ASSERT_TRUE(platform::writeSetting("kernel", "workers", "2"));
    const std::string listed = copyProgram("/bin/false", watched.scratch + "/burst-listed");
    const std::string unlisted = copyProgram("/bin/true", watched.scratch + "/burst-unlisted");
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    PortClientPtr client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client, true, {digestRecord(listed, 0)}));
    Collector collector(*client);
    // Rounds of a lone exec, then a burst started at once.
    for (int round = 0; round < 3; ++round) {
        pid_t pid = 0;
        int status = run({unlisted}, &pid);
        EXPECT_TRUE(ranToTheEnd(status)) << status;
        std::vector<uint8_t> message;
        EXPECT_TRUE(collector.waitFor(NotifyProcessCreated, static_cast<uint32_t>(pid), &message));

        std::vector<std::pair<pid_t, bool>> children;
        for (int i = 0; i < 24; ++i) {
            const bool isListed = i % 3 == 0;
            const pid_t child = fork();
            if (child == 0) {
                const char* program = isListed ? listed.c_str() : unlisted.c_str();
                execl(program, program, static_cast<char*>(nullptr));
                _exit(126);
            }
            children.emplace_back(child, isListed);
        }
        for (const auto& [child, isListed] : children) {
            waitpid(child, &status, 0);
            if (isListed)
                EXPECT_TRUE(killed(status)) << status;
            else
                EXPECT_TRUE(ranToTheEnd(status)) << status;
            ASSERT_TRUE(collector.waitFor(isListed ? NotifyProcessBlocked : NotifyProcessCreated,
                                          static_cast<uint32_t>(child), &message))
                << child;
            const ProcessNotification notification = notificationOf(message);
            EXPECT_EQ(notification.parentProcessId, static_cast<uint32_t>(getpid()));
        }
        for (const auto& [child, isListed] : children) {
            EXPECT_EQ(collector.count(NotifyProcessCreated, static_cast<uint32_t>(child)) +
                          collector.count(NotifyProcessBlocked, static_cast<uint32_t>(child)),
                      1u);
        }
    }
    client->close();
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
}

// The routines hear of the end of each process whose creation they were shown, reported or not,
// once, after its creation; and of no other (the machine's other programs, forks that never exec).
TEST(RealBlocking, EndsAreReportedForTheProcessesShownCreatedOnly) {
    SKIP_UNLESS_ROOT("fanotify permission events and the process connector need root");
    WatchedRoot watched;
    const std::string watchedTrue = copyProgram("/bin/true", watched.scratch + "/watched-true");
    const std::string watchedShell = copyProgram("/bin/sh", watched.scratch + "/watched-sh");
    const std::string outsideTrue = copyProgram("/bin/true", watched.outside + "/outside-true");
    // An empty image cannot be hashed: its creation is shown to the routines but not reported.
    const std::string empty = watched.root.writeFile("drive_c/fs/scratch/empty", "");
    chmod(empty.c_str(), 0755);
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    PortClientPtr client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client, true));
    Collector collector(*client);

    struct Case {
        std::string what;
        std::vector<std::string> argv; // empty: a fork that ends without an exec
        std::vector<uint32_t> reported;
    };
    const std::vector<uint32_t> createdAndEnded = {NotifyProcessCreated, NotifyProcessExited};
    std::vector<Case> cases = {
        {"a program on a filesystem nobody watches", {"/bin/true"}, {}},
        {"a program beside the watched folder, on its filesystem", {outsideTrue}, {}},
        {"a fork that never execs", {}, {}},
        {"a watched program", {watchedTrue}, createdAndEnded},
        {"a watched program that execs an unwatched one", {watchedShell, "-c", "exec /bin/true"}, createdAndEnded},
        {"a watched image that cannot be hashed", {empty}, {NotifyProcessExited}},
    };
    if (access(kLoader, X_OK) == 0) {
        cases.push_back({"the dynamic loader started on a program beside the watched folder", {kLoader, outsideTrue}, {}});
        cases.push_back({"the dynamic loader started on a watched program", {kLoader, watchedTrue}, createdAndEnded});
    }
    std::vector<pid_t> pids;
    for (const Case& c : cases) {
        pid_t pid = 0;
        if (c.argv.empty()) {
            pid = fork();
            if (pid == 0) _exit(0);
            waitpid(pid, nullptr, 0);
        } else {
            run(c.argv, &pid);
        }
        pids.push_back(pid);
    }
    // Ends are reported in the order the processes ended: once the last one expected has come, an
    // unexpected one would have come before it.
    std::vector<uint8_t> message;
    for (size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].reported.empty()) continue;
        EXPECT_TRUE(collector.waitFor(cases[i].reported.back(), static_cast<uint32_t>(pids[i]), &message))
            << cases[i].what;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(collector.typesOf(static_cast<uint32_t>(pids[i])), cases[i].reported) << cases[i].what;
    client->close();
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
}

// What the host takes from the process connector: a creation's parent is the process that forked
// it, even when that one has ended before the exec (its fork); a second exec of a watched process
// is a creation of its own (its first exec was done); and the end of the process.
TEST(RealBlocking, TheHostHearsTheForksExecsAndEndsOfWatchedProcesses) {
    SKIP_UNLESS_ROOT("fanotify permission events and the process connector need root");
    WatchedRoot watched;
    const std::string watchedTrue = copyProgram("/bin/true", watched.scratch + "/watched-true");
    const std::string watchedShell = copyProgram("/bin/sh", watched.scratch + "/watched-sh");
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    PortClientPtr client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client, true));
    Collector collector(*client);

    // A creator that ends at once; what it forked waits for that, then execs.
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t creator = fork();
    if (creator == 0) {
        const pid_t self = getpid();
        const pid_t child = fork();
        if (child == 0) {
            while (getppid() == self) usleep(1000);
            execl(watchedTrue.c_str(), watchedTrue.c_str(), static_cast<char*>(nullptr));
            _exit(126);
        }
        (void)!write(channel[1], &child, sizeof child);
        _exit(0);
    }
    close(channel[1]);
    pid_t orphan = 0;
    ASSERT_EQ(read(channel[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
    close(channel[0]);
    waitpid(creator, nullptr, 0);
    std::vector<uint8_t> message;
    ASSERT_TRUE(collector.waitFor(NotifyProcessExited, static_cast<uint32_t>(orphan), &message));
    ASSERT_TRUE(collector.waitFor(NotifyProcessCreated, static_cast<uint32_t>(orphan), &message));
    EXPECT_EQ(notificationOf(message).parentProcessId, static_cast<uint32_t>(creator));
    EXPECT_EQ(collector.typesOf(static_cast<uint32_t>(orphan)),
              (std::vector<uint32_t>{NotifyProcessCreated, NotifyProcessExited}));

    pid_t pid = 0;
    EXPECT_TRUE(ranToTheEnd(run({watchedShell, "-c", "exec " + watchedTrue}, &pid)));
    ASSERT_TRUE(collector.waitFor(NotifyProcessExited, static_cast<uint32_t>(pid), &message));
    EXPECT_EQ(collector.typesOf(static_cast<uint32_t>(pid)),
              (std::vector<uint32_t>{NotifyProcessCreated, NotifyProcessCreated, NotifyProcessExited}));
    client->close();
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
}

// Whether a process runs a program of its own, laid out whole, as /proc/<pid>/stat shows it now: no
// fork flag, its code and stack in place. Nullopt when the line cannot be read.
std::optional<bool> runsItsProgram(pid_t pid) {
    const std::string line = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 2)); // from field 3 (the state) on
    std::vector<std::string> field(3);
    for (std::string f; fields >> f;) field.push_back(f);
    if (field.size() < 29) return std::nullopt;
    constexpr unsigned long kForkedNoExec = 0x40;
    const unsigned long flags = std::stoul(field[9]);
    return (flags & kForkedNoExec) == 0 && std::stoull(field[26]) != 0 && std::stoull(field[28]) != 0;
}

// A client that reads a created process the moment it is told of it finds the program laid out,
// not an exec half done (whose reads would hold the exec up, and which it would have to read again).
TEST(RealBlocking, AnAllowedExecIsToldOnceItIsThrough) {
    SKIP_UNLESS_ROOT("fanotify permission events and the process connector need root");
    WatchedRoot watched;
    const std::string program = copyProgram("/bin/sleep", watched.scratch + "/watched-sleep");
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    PortClientPtr client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client, true));
    const std::vector<std::string> argv = {program, "0.5"};
    const std::vector<char*> args = execArguments(argv);
    std::vector<pid_t> children;
    std::vector<std::string> halfDone;
    // One receive pending at all times, as the agent keeps one.
    auto receiver = std::make_unique<testsupport::Receiver>(*client);
    for (int i = 0; i < 20; ++i) {
        const pid_t pid = start(args);
        ASSERT_GT(pid, 0);
        children.push_back(pid);
        // Messages of earlier children (their ends) may come first.
        for (;;) {
            std::vector<uint8_t> message;
            ASSERT_TRUE(receiver->wait(&message))
                << "no creation of process " << pid << "\n"
                << testsupport::readFile(watched.root.path() + "/kernel/TavrinMonitor.log").substr(0, 3000);
            receiver = std::make_unique<testsupport::Receiver>(*client);
            const ProcessNotification notification = notificationOf(message);
            if (notification.type != NotifyProcessCreated || notification.processId != static_cast<uint32_t>(pid))
                continue;
            const std::optional<bool> laidOut = runsItsProgram(pid);
            ASSERT_TRUE(laidOut.has_value()) << pid;
            if (!*laidOut) halfDone.push_back(std::to_string(pid));
            break;
        }
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(ranToTheEnd(status)) << pid << " " << status;
    }
    EXPECT_TRUE(halfDone.empty()) << "told while the exec was under way: " << testing::PrintToString(halfDone);
    client->close();
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
}

// An end that comes while a creation is judged is told after it: the receive the client keeps
// pending takes the creation's message, which the exec would otherwise wait for until the client
// has read that end and asked again.
TEST(RealBlocking, AnEndThatComesWhileAnExecIsJudgedDoesNotTakeItsReceive) {
    SKIP_UNLESS_ROOT("fanotify permission events and the process connector need root");
    WatchedRoot watched;
    const std::string sleeper = copyProgram("/bin/sleep", watched.scratch + "/watched-sleep");
    // Bytes after the program are hashed but never mapped: its judgement takes a while.
    const std::string large = copyProgram("/bin/true", watched.scratch + "/watched-large-true");
    ASSERT_EQ(truncate(large.c_str(), 96 << 20), 0);
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    PortClientPtr client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client, true));
    const std::vector<std::string> sleepArgv = {sleeper, "30"}, largeArgv = {large};
    const std::vector<char*> sleepArgs = execArguments(sleepArgv), largeArgs = execArguments(largeArgv);
    auto receiver = std::make_unique<testsupport::Receiver>(*client);
    const pid_t sleeping = start(sleepArgs);
    ASSERT_GT(sleeping, 0);
    std::vector<uint8_t> message;
    ASSERT_TRUE(receiver->wait(&message));
    EXPECT_EQ(notificationOf(message).type, NotifyProcessCreated);
    EXPECT_EQ(notificationOf(message).processId, static_cast<uint32_t>(sleeping));
    receiver = std::make_unique<testsupport::Receiver>(*client);
    const pid_t judged = start(largeArgs);
    ASSERT_GT(judged, 0);
    ASSERT_TRUE(testsupport::eventually([&] { return testsupport::systemCallOf(judged) == SYS_execve; }));
    kill(sleeping, SIGKILL);
    int status = 0;
    waitpid(sleeping, &status, 0);
    ASSERT_TRUE(receiver->wait(&message));
    const ProcessNotification first = notificationOf(message);
    EXPECT_EQ(first.type, NotifyProcessCreated);
    EXPECT_EQ(first.processId, static_cast<uint32_t>(judged));
    // The end follows.
    Collector collector(*client);
    EXPECT_TRUE(collector.waitFor(NotifyProcessExited, static_cast<uint32_t>(sleeping), &message));
    waitpid(judged, &status, 0);
    EXPECT_TRUE(ranToTheEnd(status)) << status;
    client->close();
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
}

// A listed program ends while the routine that terminated it still runs: its end is reported
// after its block, never before, by exec and by the dynamic loader alike.
TEST(RealBlocking, ABlockedProgramsEndIsReportedAfterItsBlock) {
    SKIP_UNLESS_ROOT("fanotify permission events and the process connector need root");
    WatchedRoot watched;
    const std::string listed = copyProgram("/usr/bin/touch", watched.scratch + "/listed-touch");
    const std::string marker = watched.root.path() + "/marker";
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    PortClientPtr client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client, true, {digestRecord(listed, 0)}));
    Collector collector(*client);
    std::vector<std::vector<std::string>> starts = {{listed, marker}};
    if (access(kLoader, X_OK) == 0) starts.push_back({kLoader, listed, marker});
    for (const auto& argv : starts) {
        std::vector<pid_t> pids;
        for (int i = 0; i < 20; ++i) {
            pid_t pid = 0;
            expectStopped(argv, marker, &pid);
            pids.push_back(pid);
        }
        std::vector<uint8_t> message;
        for (pid_t pid : pids) {
            ASSERT_TRUE(collector.waitFor(NotifyProcessExited, static_cast<uint32_t>(pid), &message)) << argv[0];
            EXPECT_EQ(collector.typesOf(static_cast<uint32_t>(pid)),
                      (std::vector<uint32_t>{NotifyProcessBlocked, NotifyProcessExited}))
                << argv[0] << " " << pid;
        }
    }
    client->close();
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
}

// The kernel lets through unseen a permission event that finds the listener's queue full, so a
// flood of waiting execs would carry a listed image past the host: its queue has no limit.
TEST(RealBlocking, TheHostsExecQueueHasNoLimit) {
    SKIP_UNLESS_ROOT("fanotify permission events and the process connector need root");
    WatchedRoot watched;
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    // The host is the peer of its control socket.
    const pid_t host = filterHostPid(L"TavrinMonitor");
    ASSERT_GT(host, 0);
    // The group of permission events (its other group, of modifications, keeps a bounded queue).
    std::string flags;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(host) + "/fdinfo")) {
        const std::string info = testsupport::readFile(entry.path().string());
        const size_t at = info.find("fanotify flags:");
        if (at == std::string::npos) continue;
        const std::string these = info.substr(at + 15, info.find(' ', at + 15) - at - 15);
        if (std::stoul(these, nullptr, 16) & FAN_CLASS_CONTENT) flags = these;
    }
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
    ASSERT_FALSE(flags.empty()) << "the host watches nothing";
    EXPECT_TRUE(std::stoul(flags, nullptr, 16) & FAN_UNLIMITED_QUEUE) << flags;
}

// A creation the routines have not judged within the watchdog's limit is denied, whoever started
// it and however: it never runs unjudged. Here every routine waits in a send to a notification
// client that never reads (5 s) while the limit is 300 ms.
TEST(RealBlocking, TheWatchdogDeniesCreationsNotJudgedInTime) {
    SKIP_UNLESS_ROOT("fanotify permission events, the process connector and a second account need root");
    WatchedRoot watched;
    const testsupport::TestRoot& root = watched.root;
    ASSERT_TRUE(platform::writeSetting("kernel", "watchdog_ms", "300"));
    copyProgram("/bin/true", watched.scratch + "/slow-true");
    const int folder = open(watched.scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    PortClientPtr client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client, true));

    struct Case {
        std::string what;
        bool nobody;
        std::vector<std::string> argv;
    };
    std::vector<Case> cases = {
        {"an exec of this account's", false, {"slow-true"}},
        {"an exec of another account's", true, {"slow-true"}},
    };
    if (access(kLoader, X_OK) == 0) {
        cases.push_back({"a program this account starts by the dynamic loader", false,
                         {kLoader, inFolder("slow-true")}});
        cases.push_back({"a program another account starts by the dynamic loader", true,
                         {kLoader, inFolder("slow-true")}});
    }
    std::vector<pid_t> pids;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = 0;
        const int status = runAs(c.nobody, folder, c.argv, &pid);
        pids.push_back(pid);
        EXPECT_LT(millisecondsSince(start), std::chrono::seconds(4)); // not held for the send
        EXPECT_FALSE(ranToTheEnd(status)) << status;
        // An exec is refused; the loader's open of its program fails, and the loader ends.
        if (c.argv[0] != kLoader) {
            EXPECT_TRUE(refusedByTheHost(status)) << status;
        }
    }
    client->close();
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
    close(folder);
    // Logged (the first denial of a second with its process), and counted.
    const std::string log = testsupport::readFile(root.path() + "/kernel/TavrinMonitor.log");
    EXPECT_NE(log.find("denied the exec of process " + std::to_string(pids[0]) + " unjudged: not judged within 300 ms"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(std::to_string(cases.size()) + " execs and program starts in the watched areas were denied unjudged"),
              std::string::npos)
        << log;
}

// Another account floods the host with execs that each cost a whole hash of a large file, more
// than the workers can judge within the watchdog's limit, so that its own execs time out and are
// denied. This account's execs in the same folder are judged all the same, at once: an unlisted
// program runs within 2 s and a listed one is stopped. (Served first come, first served, they
// would wait behind the flood until the watchdog answered them unjudged.)
TEST(RealBlocking, AnotherAccountsFloodHoldsUpOnlyItsOwnExecs) {
    SKIP_UNLESS_ROOT("fanotify permission events, the process connector and a second account need root");
    WatchedRoot watched;
    const testsupport::TestRoot& root = watched.root;
    ASSERT_TRUE(platform::writeSetting("kernel", "workers", "2"));
    ASSERT_TRUE(platform::writeSetting("kernel", "watchdog_ms", "2500"));
    const std::string listed = copyProgram("/usr/bin/touch", watched.scratch + "/listed-touch");
    const std::string unlisted = copyProgram("/bin/true", watched.scratch + "/unlisted-true");
    const std::string flooded = largeProgram(watched.scratch + "/flooded", off_t{100} << 20);
    ASSERT_FALSE(flooded.empty());
    ASSERT_EQ(chown(flooded.c_str(), testsupport::nobodyUid(), testsupport::nobodyGid()), 0);
    const std::string marker = root.path() + "/marker";
    const int folder = open(watched.scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    PortClientPtr client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client, false, {digestRecord(listed, 0)}));
    client->close();
    {
        Flood flood(folder, "flooded", 64);
        ASSERT_TRUE(flood.started());
        // Long enough for the flood's own execs to outlast the watchdog's limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        for (int i = 0; i < 3; ++i) {
            const auto start = std::chrono::steady_clock::now();
            pid_t pid = 0;
            const int status = run({unlisted}, &pid);
            EXPECT_TRUE(ranToTheEnd(status)) << status;
            EXPECT_LT(millisecondsSince(start), std::chrono::seconds(2));
        }
        const auto start = std::chrono::steady_clock::now();
        expectStopped({listed, marker}, marker);
        EXPECT_LT(millisecondsSince(start), std::chrono::seconds(2));
    }
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
    close(folder);
    // The flood's cost fell on its own execs.
    const std::string log = testsupport::readFile(root.path() + "/kernel/TavrinMonitor.log");
    EXPECT_NE(log.find("unjudged: not judged within 2500 ms"), std::string::npos) << log.substr(0, 3000);
}

// The thread that reads the host's questions judges a lone exec itself; while a routine of it
// waits (here in a send to a client that never reads), another thread reads: an exec outside the
// watched folder is not held up for the send's 5 seconds.
TEST(RealBlocking, WhileALoneExecWaitsInASendOtherExecsAreAnswered) {
    SKIP_UNLESS_ROOT("fanotify permission events and the process connector need root");
    WatchedRoot watched;
    const std::string held = copyProgram("/bin/true", watched.scratch + "/held-true");
    const std::string outside = copyProgram("/bin/true", watched.outside + "/outside-true");
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    PortClientPtr client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client, true));
    const auto start = std::chrono::steady_clock::now();
    const pid_t first = fork();
    if (first == 0) {
        execl(held.c_str(), held.c_str(), static_cast<char*>(nullptr));
        _exit(126);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // its routine waits in the send now
    pid_t pid = 0;
    const int status = run({outside}, &pid);
    const auto answered = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(ranToTheEnd(status)) << status;
    EXPECT_LT(answered, std::chrono::seconds(2));
    int firstStatus = 0;
    waitpid(first, &firstStatus, 0);
    EXPECT_TRUE(ranToTheEnd(firstStatus)) << firstStatus;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)); // it did wait for the send
    client->close();
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
}

TEST(RealBlocking, ManyWaitingExecsAreNotRefusedForWantOfDescriptors) {
    SKIP_UNLESS_ROOT("fanotify permission events and the process connector need root");
    WatchedRoot watched;
    ASSERT_TRUE(platform::writeSetting("kernel", "workers", "1"));
    const std::string program = copyProgram("/bin/true", watched.scratch + "/many-true");
    // The host starts with the small descriptor limit services often get; each waiting exec holds one.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const HRESULT loaded = FilterLoad(L"TavrinMonitor");
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(loaded, 0);
    // A notification client that does not read yet holds the one worker in its send: the execs
    // queue up, until it reads.
    PortClientPtr client;
    ASSERT_NO_FATAL_FAILURE(connectClient(client, true));
    std::vector<pid_t> children;
    for (int i = 0; i < 150; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(126); // the exec was refused
        }
        children.push_back(child);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Collector reading(*client);
    int refused = 0;
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        refused += !ranToTheEnd(status);
    }
    client->close();
    EXPECT_EQ(refused, 0) << "of " << children.size() << " execs";
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
}

TEST(RealBlocking, OnlyAdministratorsLoadAndUnload) {
    SKIP_UNLESS_ROOT("run a child as nobody");
    testsupport::TestRoot root;
    registerDriverService();
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const HRESULT refused = static_cast<HRESULT>(0x80070522u); // ERROR_PRIVILEGE_NOT_HELD
        HFILTER filter = nullptr;
        const bool ok = FilterLoad(L"TavrinMonitor") == refused && FilterUnload(L"TavrinMonitor") == refused &&
                        FilterCreate(L"TavrinMonitor", &filter) == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(ranToTheEnd(status)) << status;
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
}

// On a root that machine setup made, a program installed anywhere loads and unloads the driver: the
// kernel host comes from the machine root, not from the caller's folder.
TEST(RealBlocking, AProgramInstalledElsewhereLoadsTheDriver) {
    SKIP_UNLESS_ROOT("the driver's notify routines need the process connector (root)");
    testsupport::TestRoot root;
    const std::string bin = std::filesystem::path(testsupport::binPath("machine_setup")).parent_path();
    ASSERT_EQ(testsupport::runProgram({testsupport::binPath("machine_setup"), "--root", root.path(), "--bin", bin}), 0);
    platform::reloadMachineSettings();
    std::filesystem::create_directories(root.driveC() + "/Tools");
    const std::string loader = copyProgram(testsupport::binPath("filter_loader"), root.driveC() + "/Tools/loader");
    testsupport::ChildProcess load({loader, "load", "TavrinMonitor"});
    EXPECT_EQ(load.readLine(), "0x00000000");
    testsupport::ChildProcess unload({loader, "unload", "TavrinMonitor"});
    EXPECT_EQ(unload.readLine(), "0x00000000");
}

TEST(RealBlocking, LoadFailuresReportDriverEntrysStatus) {
    SKIP_UNLESS_ROOT("the kernel host watches processes through fanotify and the process connector");
    testsupport::TestRoot root;
    EXPECT_EQ(FilterLoad(L"TavrinMonitor"), static_cast<HRESULT>(0x80070002u)); // no service
    registerDriverService();
    std::shared_ptr<platform::RegistryKey> service;
    ASSERT_EQ(platform::openRegistryKey(platform::utf16ToWide(kServiceKey), service), 0u);
    ASSERT_EQ(service->deleteSubKey(L"Config"), 0u);
    // DriverEntry fails with STATUS_OBJECT_NAME_NOT_FOUND: ERROR_FILE_NOT_FOUND, and nothing stays loaded.
    EXPECT_EQ(FilterLoad(L"TavrinMonitor"), static_cast<HRESULT>(0x80070002u));
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), kNotFound);
    // An image that is no driver.
    const std::string notADriver = root.writeFile("drive_c/bogus.sys", "not a module");
    ASSERT_EQ(service->setValue(L"ImagePath", 2, platform::wideToUtf16le(platform::toWindowsPath(notADriver) + L'\0')), 0u);
    EXPECT_EQ(FilterLoad(L"TavrinMonitor"), static_cast<HRESULT>(0x800700C1u));
}

TEST(RealBlocking, AHostThatCannotServeItsSocketFailsTheLoad) {
    // A machine root so deep that the control socket's path does not fit a socket address.
    testsupport::TestRoot outer;
    const std::string deep = outer.path() + "/" + std::string(100, 'r');
    ASSERT_TRUE(std::filesystem::create_directory(deep));
    const char* tmp = getenv("TMPDIR");
    const std::string savedTmp = tmp ? tmp : "";
    setenv("TMPDIR", deep.c_str(), 1);
    {
        testsupport::TestRoot root;
        if (tmp)
            setenv("TMPDIR", savedTmp.c_str(), 1);
        else
            unsetenv("TMPDIR");
        registerDriverService();
        ASSERT_GE(platform::filters::socketPath(L"TavrinMonitor").size(), sizeof(sockaddr_un::sun_path));
        // ERROR_FILENAME_EXCED_RANGE, never a stale code (or success) left by an earlier call.
        EXPECT_EQ(static_cast<uint32_t>(FilterLoad(L"TavrinMonitor")), 0x800700CEu);
        EXPECT_NE(FilterLoad(L"TavrinMonitor"), kAlreadyRunning);
    }
}

TEST(RealBlocking, AControlClientThatSaysNothingCannotHoldUpUnloading) {
    SKIP_UNLESS_ROOT("the kernel host watches processes through fanotify and the process connector");
    testsupport::TestRoot root;
    registerDriverService();
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    // Every account may reach the host's control socket; this client connects and never speaks.
    const int idle = connectFilterControl(L"TavrinMonitor");
    ASSERT_GE(idle, 0);
    auto unload = std::async(std::launch::async, [] { return FilterUnload(L"TavrinMonitor"); });
    const bool answered = unload.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    close(idle); // lets a host that still waits for it go on
    EXPECT_TRUE(answered) << "FilterUnload waited behind a client that sent nothing";
    EXPECT_EQ(unload.get(), 0);
}

TEST(RealBlocking, ManyControlClientsThatSayNothingCannotHoldUpUnloading) {
    SKIP_UNLESS_ROOT("the kernel host watches processes through fanotify and the process connector");
    testsupport::TestRoot root;
    registerDriverService();
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    // More silent clients than the socket's backlog: served one after the other, each would hold
    // the host for its whole time-out.
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i)
        if (const int fd = connectFilterControl(L"TavrinMonitor", SOCK_NONBLOCK); fd >= 0) idle.push_back(fd);
    EXPECT_GT(idle.size(), 16u);
    auto create = std::async(std::launch::async, [] {
        HFILTER filter = nullptr;
        const HRESULT hr = FilterCreate(L"TavrinMonitor", &filter);
        if (filter) FilterClose(filter);
        return hr;
    });
    const bool created = create.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    auto unload = std::async(std::launch::async, [] { return FilterUnload(L"TavrinMonitor"); });
    const bool answered = unload.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    for (int fd : idle) close(fd);
    EXPECT_TRUE(created) << "FilterCreate waited behind clients that sent nothing";
    EXPECT_TRUE(answered) << "FilterUnload waited behind clients that sent nothing";
    EXPECT_EQ(create.get(), 0);
    EXPECT_EQ(unload.get(), 0);
}

TEST(RealBlocking, TheHostsLogIsKeptToItsSize) {
    SKIP_UNLESS_ROOT("loading a filter and the process connector need root");
    WatchedRoot watched;
    const std::string program = copyProgram("/bin/true", watched.scratch + "/traced-true");
    ASSERT_TRUE(platform::writeSetting("kernel", "log_max_bytes", "2000"));
    ASSERT_TRUE(platform::writeSetting("kernel", "debug_print", "1")); // the driver's traces fill it
    ASSERT_EQ(FilterLoad(L"TavrinMonitor"), 0);
    // Every watched program that starts and ends is traced (a few hundred bytes with no client).
    const std::string log = platform::filters::logPath(L"TavrinMonitor");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(log + ".old") && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 5; ++i) {
            pid_t pid = 0;
            run({program}, &pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Right after a rotation the new log may not have been started yet: a missing log is empty.
    std::error_code missing;
    const uintmax_t size = std::filesystem::file_size(log, missing);
    EXPECT_TRUE(std::filesystem::exists(log + ".old")) << (missing ? 0 : size);
    EXPECT_LT(missing ? 0 : size, 4000u);
    EXPECT_NE(testsupport::readFile(log + ".old").find("Sending process notification of type 0x00001002"), std::string::npos);
    EXPECT_EQ(FilterUnload(L"TavrinMonitor"), 0);
    EXPECT_NE(testsupport::readFile(log).find("TavrinMonitor unloaded"), std::string::npos);
}
