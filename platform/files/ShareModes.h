// Windows share modes between the processes of one machine, kept with open-file-description locks
// on a lock file per file (<root>/locks/<device>-<inode>). Every open that reads, writes or deletes
// holds shared locks on bytes that say what it does and what it denies; a new open fails with
// ERROR_SHARING_VIOLATION when it would do what an existing open denies, or deny what one does.
// A gate byte, locked exclusively, makes the check and the taking of the locks one step.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "win/basetypes.h"

namespace platform {

struct ShareRequest {
    bool read = false, write = false, del = false;                  // what the open does
    bool shareRead = false, shareWrite = false, shareDelete = false; // what it lets others do
    bool matters() const { return read || write || del; }
};

// What an access mask does, for the share check.
ShareRequest shareRequest(ACCESS_MASK access, DWORD shareMode);

class ShareLock {
public:
    ~ShareLock();
    ShareLock(const ShareLock&) = delete;
    ShareLock& operator=(const ShareLock&) = delete;

    // Takes the locks of one open of the file st names. An open that neither reads, writes nor
    // deletes takes none (out stays null), as Windows does not check such opens.
    static DWORD acquire(const struct stat& st, const ShareRequest& request, std::unique_ptr<ShareLock>& out);

    // Runs action (an unlink or rename of the file) when no open denies deletion; ERROR_SHARING_VIOLATION
    // otherwise. No new open can start in between.
    static DWORD withDeleteAccess(const struct stat& st, const std::function<DWORD()>& action);

private:
    ShareLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

} // namespace platform
