// Windows share modes between the processes of one machine, kept with open-file-description locks
// on the file itself, at offsets far beyond any data: one byte range for each thing an open does
// (read, write, delete) and one for each thing it denies. Every open that reads, writes or deletes
// holds a lock on one byte of its own in each range that applies; a new open fails with
// ERROR_SHARING_VIOLATION when another open holds a lock where it would do what that open denies,
// or deny what it does.
//
// Only a process that can open a file can take part in its share modes, as on Windows, and no lock
// is ever waited for: no account can make another's open wait, and none that cannot open a file
// can make another's open of it fail. The locks go with the open file description: they last until
// its last descriptor is closed (a handle given to the C run-time keeps them, as on Windows).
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
    ShareLock(const ShareLock&) = delete;
    ShareLock& operator=(const ShareLock&) = delete;

    // Takes the locks of one open on fd, the open file (read, written or a folder). An open that
    // neither reads, writes nor deletes takes none (out stays null), as Windows does not check such
    // opens. Two opens that race may both be refused now and then; neither ever waits.
    static DWORD acquire(int fd, const struct stat& st, const ShareRequest& request, std::unique_ptr<ShareLock>& out);

    // Runs action (an unlink or rename of path, whose file st describes) when no open denies
    // deletion; ERROR_SHARING_VIOLATION otherwise. An open that would deny deletion meanwhile is
    // refused. A file this process cannot open for reading or writing is deleted without the check.
    static DWORD withDeleteAccess(const std::string& path, const struct stat& st, const std::function<DWORD()>& action);

private:
    explicit ShareLock(off_t slot) : slot_(slot) {}
    off_t slot_; // the offset of this open's bytes in each range
};

} // namespace platform
