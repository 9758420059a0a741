// The wide text types of user mode, as Windows code names them. Here WCHAR is wchar_t (the kernel
// side's nt/ntdef.h makes it UTF-16); code is written for the Unicode character set, so the
// TCHAR names are the wide ones.
#pragma once

#include "win/basetypes.h"

using WCHAR = wchar_t;
using PWCHAR = WCHAR*;
using PWCH = WCHAR*;
using LPWCH = WCHAR*;
using PCWCH = const WCHAR*;
using LPCWCH = const WCHAR*;
using PWSTR = WCHAR*;
using LPWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using LPCWSTR = const WCHAR*;
using TCHAR = WCHAR;
using PTSTR = WCHAR*;
using LPTSTR = WCHAR*;
using PCTSTR = const WCHAR*;
using LPCTSTR = const WCHAR*;
