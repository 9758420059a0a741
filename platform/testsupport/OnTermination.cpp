#include "platform/testsupport/OnTermination.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

namespace testsupport {

namespace {

struct Cleanup {
    unsigned long id = 0;
    std::function<void()> run;        // or, when empty, a folder to remove after the end
    std::string folder;
    std::vector<std::string> mounts;
};

struct Cleanups {
    std::mutex lock;
    std::vector<Cleanup> list;
    unsigned long next = 1;
    int pipe[2] = {-1, -1};
};

Cleanups& cleanups() {
    static auto* all = new Cleanups; // never destroyed: the clean-up thread may run during exit
    return *all;
}

void onSignal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    (void)!write(cleanups().pipe[1], &byte, 1);
    errno = saved;
}

// A process that waits until this one has ended (its end of the pipe closes with it), then
// detaches the mounts and removes the folder.
void removeAfterEnd(const Cleanup& cleanup) {
    int ended[2];
    if (pipe2(ended, O_CLOEXEC) != 0) return;
    std::vector<const char*> mounts;
    for (const std::string& mount : cleanup.mounts) mounts.push_back(mount.c_str());
    const char* folder = cleanup.folder.c_str();
    if (fork() == 0) {
        // Only system calls from here on: the parent has threads.
        close(ended[1]);
        setsid();
        char byte;
        while (read(ended[0], &byte, 1) < 0 && errno == EINTR) {
        }
        for (const char* mount : mounts) umount2(mount, MNT_DETACH);
        execl("/bin/rm", "rm", "-rf", "--", folder, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ended[0]);
    // The write end stays open (close-on-exec) until this process ends.
}

// The handlers and the thread that runs the clean-ups, once. A handler does not outlive an exec,
// so the programs this one starts keep the default dispositions.
void installOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        Cleanups& all = cleanups();
        if (pipe2(all.pipe, O_CLOEXEC) != 0) return;
        std::thread([] {
            Cleanups& all = cleanups();
            unsigned char number = 0;
            while (read(all.pipe[0], &number, 1) < 0 && errno == EINTR) {
            }
            const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (nowhere >= 0) dup2(nowhere, 1);
            {
                std::lock_guard<std::mutex> guard(all.lock);
                for (auto it = all.list.rbegin(); it != all.list.rend(); ++it) {
                    try {
                        if (it->run)
                            it->run();
                        else
                            removeAfterEnd(*it);
                    } catch (...) {
                    }
                }
            }
            _exit(128 + number);
        }).detach();
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        // SIGPIPE: whoever read the figures (a pipe into another program) has gone.
        for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(number, &action, nullptr);
    });
}

unsigned long add(Cleanup cleanup) {
    installOnce();
    Cleanups& all = cleanups();
    std::lock_guard<std::mutex> guard(all.lock);
    cleanup.id = all.next++;
    all.list.push_back(std::move(cleanup));
    return all.list.back().id;
}

} // namespace

OnTermination::OnTermination(std::function<void()> cleanup) {
    Cleanup entry;
    entry.run = std::move(cleanup);
    id_ = add(std::move(entry));
}

OnTermination::OnTermination(std::string folder, std::vector<std::string> mounts) {
    Cleanup entry;
    entry.folder = std::move(folder);
    entry.mounts = std::move(mounts);
    id_ = add(std::move(entry));
}

OnTermination::~OnTermination() {
    Cleanups& all = cleanups();
    std::lock_guard<std::mutex> guard(all.lock);
    for (auto it = all.list.begin(); it != all.list.end(); ++it)
        if (it->id == id_) {
            all.list.erase(it);
            break;
        }
}

} // namespace testsupport
