// Text conversion, case handling, base64 and hexadecimal decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ASCII letters A-Z become a-z; every other character stays as it is.
std::wstring toLower(const std::wstring& text);

// UTF-8 <-> wide text. Lengths are the strings' own (embedded NULs kept); never throw; malformed
// input becomes U+FFFD; empty input gives an empty result.
std::wstring utf8ToUtf16(const std::string& text);
std::string utf16ToUtf8(const std::wstring& text);

// Wide text <-> UTF-16LE, the form text takes in files, records, registry data and wire formats
// (a wchar_t holds a whole code point here). Code points above U+FFFF become surrogate pairs and a
// wchar_t above U+10FFFF becomes U+FFFD; reading joins surrogate pairs, keeps a lone surrogate as
// it is and ignores an odd final byte.
std::string toUtf16le(std::wstring_view text);
std::wstring fromUtf16le(const void* bytes, size_t byteCount);
// The byte count of toUtf16le(text), and the same bytes written to out, which has room for them.
size_t utf16leSize(std::wstring_view text);
void writeUtf16le(std::wstring_view text, char* out);

// Same length and, position by position, equal characters or two characters in 65..122 that
// differ only in bit 0x20 (so only ASCII letters compare regardless of case).
bool equalsIgnoreCaseAscii(const std::wstring& a, const std::wstring& b);

// Strict base64: white space is skipped; any other character outside the alphabet, or bad
// padding, gives an empty vector. Padding may be left out.
std::vector<uint8_t> base64Decode(const std::wstring& text);

// '0'-'9', 'a'-'f', 'A'-'F' -> 0..15; anything else throws std::logic_error "Invalid hex char"
// (after the exception record).
uint8_t hexCharValue(char c);

// Bytes -> lower-case hexadecimal text, two digits a byte (CryptBinaryToStringW).
std::wstring hexEncode(const void* bytes, size_t count);
std::wstring hexEncode(const std::vector<uint8_t>& bytes);

// Hexadecimal text -> bytes; an odd length reads as if a '0' led the text.
std::vector<uint8_t> hexDecode(const std::string& text);
std::vector<uint8_t> hexDecode(const std::wstring& text);
