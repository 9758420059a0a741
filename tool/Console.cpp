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
    wchar_t buffer[9];
    static const wchar_t digits[] = L"0123456789abcdef";
    for (int i = 7; i >= 0; --i) {
        buffer[i] = digits[value & 0xF];
        value >>= 4;
    }
    buffer[8] = L'\0';
    return buffer;
}

} // namespace tavrin::plovic
