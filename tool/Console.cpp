/*
 * Writes the tool's wide texts to standard output or error as UTF-8, flushing after the text and
 * again after any line feed; hex8 renders a 32-bit value as eight hex digits.
 */
#include "tool/Console.h"

#include <cstdio>
#include <iostream>

#include "port/strings/Strings.h"

namespace tavrin::plovic {

namespace {

void write(std::ostream& stream, const std::wstring& text, bool newline) {
    stream << utf16ToUtf8(text);
    stream.flush();
    if (newline) {
        stream << '\n';
        stream.flush();
    }
}

} // namespace

void writeOut(const std::wstring& text) { write(std::cout, text, true); }
void writeOutNoNewline(const std::wstring& text) { write(std::cout, text, false); }
void writeErr(const std::wstring& text) { write(std::cerr, text, true); }

std::wstring hex8(uint32_t value) {
    // Bytes go most significant first, so the hex text reads in the same order as the number.
    const uint8_t bytes[] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                             static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return hexEncode(bytes, sizeof bytes);
}

} // namespace tavrin::plovic
