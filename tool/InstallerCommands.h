// Installer support: check_requirements and clean_after_upgrade.
#pragma once

#include <string>

#include "tool/BaseCommandsHandler.h"

namespace tavrin::plovic {

// check_requirements: 0 when the machine meets the minimum for installing the agent, 50 when it
// does not, 1 when a system query failed.
class CheckReq : public BaseCommandsHandler {
public:
    int run(int argc, char** argv) override;
};

// clean_after_upgrade -d <folder>: deletes the previous installation's folder; 0, or 1 when the
// folder is or holds the root of a drive (refused, nothing deleted).
class CleanAfterUpgrade : public BaseCommandsHandler {
public:
    int run(int argc, char** argv) override;
};

// Deletes the folder tree when the path names an existing folder; removal errors are passed over.
// A folder that is or holds the root of a drive, by whatever path it is named, is refused
// (standard error) and answers false.
bool deleteOldAgentDir(const std::wstring& folder);

} // namespace tavrin::plovic
