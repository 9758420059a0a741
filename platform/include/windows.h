// The user-mode Windows API of this platform: one header that brings in every area, as the
// product's sources expect from <windows.h>.
#pragma once

#include "win/basetypes.h"
#include "win/errors.h"
#include "win/etw.h"
#include "win/intrin.h"
#include "win/machine.h"
#include "win/rpc.h"
#include "win/text.h"

// Areas add their headers here as they are built.
#if __has_include("win/user_areas.h")
#include "win/user_areas.h"
#endif
