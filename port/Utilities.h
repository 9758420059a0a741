// The base library's chief header: logging, log-then-throw, the Windows error model, guards and
// the common value utilities.
#pragma once

#include "Crc32c.h"
#include "DataUid.h"
#include "Log.h"
#include "MurmurHash.h"
#include "Notifiable.h"
#include "ScopeGuard.h"
#include "SE_Exception.h"
#include "Strings.h"
#include "Throw.h"
#include "UtilitiesBase.h"
#include "Win32Error.h"
