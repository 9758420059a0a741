// The base library's chief header: logging, log-then-throw, the Windows error model, guards and
// the common value utilities.
#pragma once

#include "ComPtr.h"
#include "Crc32c.h"
#include "DataUid.h"
#include "KillProcess.h"
#include "Log.h"
#include "MurmurHash.h"
#include "Notifiable.h"
#include "ProcessUtilities.h"
#include "ScopeGuard.h"
#include "SE_Exception.h"
#include "Strings.h"
#include "System.h"
#include "SystemInformationUtils.h"
#include "ThreadsEnumerator.h"
#include "Throw.h"
#include "TimeUtilities.h"
#include "UtilitiesBase.h"
#include "Win32Error.h"
#include "Wql.h"
