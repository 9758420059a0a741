// Accounts as the security area's tokens see them, for the areas that check a Linux account or
// name the caller's user (the communication ports, the registry store).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// "Administrator" everywhere in the platform: the process token is a member of Administrators
// (root; the owner of the machine root, who administers that machine; users that the machine's
// [account_groups] make Administrators).
bool isAdministrator();
// The same test for the token of another account (a peer on a socket).
bool isAdministratorAccount(uint32_t uid);
// The text of the calling process's user SID ("S-1-5-21-..."), and the Linux account a SID text
// names (nullopt for text that is no SID or a SID of no account).
std::wstring currentUserSidText();
std::optional<uint32_t> uidOfSidText(std::wstring_view sid);

} // namespace platform
