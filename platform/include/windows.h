// The user-mode Windows API of this platform: one header that brings in every area, as the
// product's sources expect from <windows.h>. Each area owns its header under win/.
#pragma once

#include "win/basetypes.h"
#include "win/wintypes.h"
#include "win/errors.h"
#include "win/etw.h"
#include "win/intrin.h"
#include "win/environment.h"
#include "win/rpc.h"
#include "win/text.h"

#if __has_include("win/handles.h")
#include "win/handles.h"      // handles, events, mutexes, waits, file mappings
#endif
#if __has_include("win/security.h")
#include "win/security.h"     // SIDs, tokens, ACLs, security descriptors, accounts
#endif
#if __has_include("win/crypt.h")
#include "win/crypt.h"        // CryptoAPI's binary-to-text encoding
#endif
#if __has_include("win/com.h")
#include "win/com.h"          // COM initialisation, VARIANT, BSTR
#endif
#if __has_include("win/files.h")
#include "win/files.h"        // files, folders, attributes, temporary files
#endif
#if __has_include("win/paths.h")
#include "win/paths.h"        // path functions, drives, DOS devices
#endif
#if __has_include("win/registry.h")
#include "win/registry.h"     // the registry
#endif
#if __has_include("win/process.h")
#include "win/process.h"      // processes, threads, toolhelp, privileges, time, system information
#endif
#if __has_include("win/wmi.h")
#include "win/wmi.h"          // WMI locator, services, class objects
#endif
#if __has_include("win/services.h")
#include "win/services.h"     // service control manager
#endif
#if __has_include("win/threadpool.h")
#include "win/threadpool.h"   // RegisterWaitForSingleObject, UnregisterWait
#endif
#if __has_include("win/console.h")
#include "win/console.h"      // console control handlers
#endif
#if __has_include("win/fltuser.h")
#include "win/fltuser.h"      // filter manager, user side
#endif
