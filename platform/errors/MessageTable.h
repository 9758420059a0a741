// Internal: lookups in the message tables. Null when the code has no text.
#pragma once

#include "win/basetypes.h"

namespace platform {
const char* win32MessageText(DWORD code);
const char* wmiMessageText(DWORD code);
} // namespace platform
