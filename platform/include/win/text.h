// Text conversion: the code-page functions and the one pair of helpers between std::wstring
// (wchar_t is 32-bit here) and UTF-16.
#pragma once

#include <string>
#include <string_view>

#include "win/basetypes.h"

#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_UTF8 65001u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_ERR_INVALID_CHARS 0x00000080u

// UTF-8 only (CP_ACP and CP_OEMCP are UTF-8 on this platform). Counts are in units of the
// respective side (bytes, wchar_t). cbMultiByte / cchWideChar of -1 include the terminator.
// Malformed input becomes U+FFFD unless the ERR_INVALID_CHARS flag asks for failure (1113).
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcBytes, wchar_t* dst, int dstChars);
int WideCharToMultiByte(UINT codePage, DWORD flags, const wchar_t* src, int srcChars, char* dst, int dstBytes,
                        const char* defaultChar, BOOL* usedDefaultChar);
