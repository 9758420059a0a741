#include "platform/testsupport/TestAccount.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>

#include "platform/testsupport/TestRoot.h"

namespace testsupport {

namespace {

std::atomic<unsigned> g_accounts{0};

} // namespace

TestAccount::TestAccount() {
    // Unique on the machine while the test runs: the process id and a counter of this process.
    name_ = "tvtest" + std::to_string(::getpid()) + "x" + std::to_string(g_accounts++);
    int status = runProgram({"/usr/sbin/useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                             "--shell", "/usr/sbin/nologin", "--user-group", name_},
                            "/dev/null");
    if (status != 0) return;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwnam_r(name_.c_str(), &pw, buffer, sizeof buffer, &found) != 0 || !found) return;
    uid_ = found->pw_uid;
    gid_ = found->pw_gid;
    ok_ = true;
}

TestAccount::~TestAccount() {
    if (ok_) runProgram({"/usr/sbin/userdel", name_}, "/dev/null");
}

ChildProcess::Options TestAccount::asThisAccount() const {
    ChildProcess::Options options;
    options.user = uid_;
    options.group = gid_;
    return options;
}

} // namespace testsupport
