// Text of this platform: UTF-8, UTF-16 and wide-text conversions and the comparison of names.
// The product converts through MultiByteToWideChar and WideCharToMultiByte (win/text.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// The text without the blanks, tabs and line ends around it (lines of the root's text files).
std::string trimBlanks(std::string_view text);
// The text with A-Z as a-z and every other byte as it is (keys of the root's text files, names
// that Linux tools write).
std::string lowerAscii(std::string_view text);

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
