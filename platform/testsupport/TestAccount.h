// Test equipment: a local account made for one test and removed with it (useradd and userdel, so
// only root can make one): the other account of tests that check what one account can do to
// another's calls.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/testsupport/ChildProcess.h"

namespace testsupport {

class TestAccount {
public:
    // Makes the account with a group of its own; ok() tells whether that worked.
    TestAccount();
    // Removes the account and its group.
    ~TestAccount();
    TestAccount(const TestAccount&) = delete;
    TestAccount& operator=(const TestAccount&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    // Runs a child process as this account.
    ChildProcess::Options asThisAccount() const;

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool ok_ = false;
};

} // namespace testsupport
