// The base library's chief header: logging, log-then-throw, the Windows error model and the
// common utilities.
#pragma once

#include "Log.h"
#include "Strings.h"
#include "Throw.h"
#include "Win32Error.h"
