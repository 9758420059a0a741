// Wide text <-> UTF-16LE, the form text takes in files, records, registry data and wire formats
// (a wchar_t holds a whole code point here). Code points above U+FFFF become surrogate pairs and a
// wchar_t above U+10FFFF becomes U+FFFD; reading joins surrogate pairs, keeps a lone surrogate as
// it is (so that stored text comes back unchanged) or, for text that leaves as a character string,
// makes it U+FFFD, and ignores an odd final byte. Depends on nothing else of this library (the log front end
// uses it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

std::string toUtf16le(std::wstring_view text);
enum class LoneSurrogates { Keep, Replace };
std::wstring fromUtf16le(const void* bytes, size_t byteCount, LoneSurrogates lone = LoneSurrogates::Keep);
// The byte count of toUtf16le(text), and the same bytes written to out, which has room for them.
size_t utf16leSize(std::wstring_view text);
void writeUtf16le(std::wstring_view text, char* out);
