// Renames that refuse an existing target. The kernel decides in the one step that renames, so of
// two movers to one new name exactly one succeeds: no look at the target comes first, which both
// could pass before either renames.
#pragma once

#include <string>

namespace platform {

// Renames `from` to `to` unless `to` exists: 0, or the errno (EEXIST for an existing target, a
// link to nothing included). renameat2 with RENAME_NOREPLACE; on a file system that refuses the
// flag (EINVAL), linkThenUnlink. Not for folders.
int renameNoReplace(const std::string& from, const std::string& to);

// The same through a new link to the file, which fails on an existing name, and the removal of the
// old name; the new link is taken back when the old name cannot be removed. For file systems
// without RENAME_NOREPLACE; needs hard links. Not for folders.
int linkThenUnlink(const std::string& from, const std::string& to);

} // namespace platform
