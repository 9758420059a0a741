// Text conversion, case handling, base64 and hexadecimal text (UTF-16LE bytes: Utf16.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "port/strings/Utf16.h"

// ASCII letters A-Z become a-z; every other character stays as it is.
std::wstring toLower(const std::wstring& text);

// UTF-8 <-> wide text. Lengths are the strings' own (embedded NULs kept); never throw; malformed
// input becomes U+FFFD; empty input gives an empty result.
std::wstring utf8ToUtf16(const std::string& text);
std::string utf16ToUtf8(const std::wstring& text);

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
