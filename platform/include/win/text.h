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

namespace platform {

// UTF-8 <-> wide. Never throw; malformed input becomes U+FFFD.
std::wstring utf8ToWide(std::string_view utf8);
std::string wideToUtf8(std::wstring_view wide);

// Wide <-> UTF-16. Code points above U+FFFF become surrogate pairs; a lone surrogate in either
// direction is kept as that unit; a wchar_t above U+10FFFF becomes U+FFFD.
std::u16string wideToUtf16(std::wstring_view wide);
std::wstring utf16ToWide(std::u16string_view utf16);

// UTF-16LE bytes (2 per unit). The byte count of wideToUtf16le(s) is 2 x its UTF-16 units.
std::string wideToUtf16le(std::wstring_view wide);
// An odd final byte is ignored.
std::wstring utf16leToWide(const void* bytes, size_t byteCount);

// Number of UTF-16 units the wide text needs.
size_t utf16Length(std::wstring_view wide);

// The one rule for names that Windows compares without regard to case (registry keys and values,
// file and folder names, environment variables, services, accounts, ...): each character is
// upper-cased by the Unicode simple mapping, whatever the process's locale. So "Été" equals "éTÉ".
wchar_t upcaseChar(wchar_t c);
std::wstring upcaseName(std::wstring_view name);
// Whether two texts are equal by that rule.
bool iequals(std::wstring_view a, std::wstring_view b);

} // namespace platform
