// Security: SIDs, ACLs, security descriptors, tokens, accounts and privileges.
#pragma once

#include "win/basetypes.h"

// SECURITY_ATTRIBUTES is in win/basetypes.h.
