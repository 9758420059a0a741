/*
 * Converts between wide strings and UTF-16LE bytes. utf16leSize and writeUtf16le must agree on
 * each character's length, because toUtf16le allocates by the first and fills with the second.
 * fromUtf16le rejoins surrogate pairs.
 */
#include "port/strings/Utf16.h"

#include <cstdint>

size_t utf16leSize(std::wstring_view text) {
    size_t bytes = text.size() * 2;
    for (wchar_t c : text)
        if (static_cast<char32_t>(c) >= 0x10000 && static_cast<char32_t>(c) <= 0x10FFFF) bytes += 2;
    return bytes;
}

void writeUtf16le(std::wstring_view text, char* out) {
    auto unit = [&out](char32_t u) {
        *out++ = static_cast<char>(u & 0xFF);
        *out++ = static_cast<char>(u >> 8);
    };
    for (wchar_t wc : text) {
        const auto c = static_cast<char32_t>(wc);
        if (c > 0x10FFFF) {
            unit(0xFFFD);
        } else if (c >= 0x10000) {
            // Example: 0x1F600 gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + (c & 0x3FF));
        } else {
            unit(c);
        }
    }
}

std::string toUtf16le(std::wstring_view text) {
    std::string out(utf16leSize(text), '\0');
    writeUtf16le(text, out.data());
    return out;
}

std::wstring fromUtf16le(const void* bytes, size_t byteCount, LoneSurrogates lone) {
    const auto* b = static_cast<const uint8_t*>(bytes);
    // A trailing odd byte is ignored.
    const size_t units = byteCount / 2;
    auto unitAt = [b](size_t i) { return static_cast<char32_t>(b[2 * i] | (b[2 * i + 1] << 8)); };
    std::wstring out;
    out.reserve(units);
    for (size_t i = 0; i < units; ++i) {
        const char32_t c = unitAt(i);
        const char32_t next = i + 1 < units ? unitAt(i + 1) : 0;
        if (c >= 0xD800 && c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            // 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The low unit is
            // consumed too.
            out.push_back(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00)));
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF && lone == LoneSurrogates::Replace) {
            out.push_back(L'\xFFFD');
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
    }
    return out;
}
