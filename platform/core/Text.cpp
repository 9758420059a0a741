// UTF-8, UTF-16 and wide-text conversions.
#include <locale.h>
#include <wctype.h>

#include <cstring>
#include <cwctype>

#include "win/errors.h"
#include "win/text.h"
#include "host/text.h"

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s[i]; advances i. Returns kReplacement (and sets bad) for a
// malformed sequence, consuming the maximal invalid prefix as one unit.
char32_t decodeUtf8(std::string_view s, size_t& i, bool& bad) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int need;
    char32_t cp;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        ++i;
        bad = true;
        return kReplacement;
    }
    size_t j = i + 1;
    for (int k = 0; k < need; ++k, ++j) {
        if (j >= s.size()) {
            i = j;
            bad = true;
            return kReplacement;
        }
        auto b = static_cast<unsigned char>(s[j]);
        // The second byte's range depends on the lead byte (no overlongs, no surrogates, <= U+10FFFF).
        unsigned char lo = 0x80, hi = 0xBF;
        if (k == 0) {
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        }
        if (b < lo || b > hi) {
            i = j;
            bad = true;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i = j;
    if (cp < min) {
        bad = true;
        return kReplacement;
    }
    return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacement;
    if (cp > 0x10FFFF) cp = kReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::wstring decodeAll(std::string_view s, bool& bad) {
    std::wstring out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) out.push_back(static_cast<wchar_t>(decodeUtf8(s, i, bad)));
    return out;
}

// Wide text to UTF-8, pairing UTF-16 surrogates that a wide string may carry as two units.
std::string encodeAll(std::wstring_view w, bool& bad) {
    std::string out;
    out.reserve(w.size());
    for (size_t i = 0; i < w.size(); ++i) {
        auto c = static_cast<char32_t>(w[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size()) {
            auto d = static_cast<char32_t>(w[i + 1]);
            if (d >= 0xDC00 && d <= 0xDFFF) {
                appendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
                ++i;
                continue;
            }
        }
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) bad = true;
        appendUtf8(out, c);
    }
    return out;
}

} // namespace

std::wstring utf8ToWide(std::string_view utf8) {
    bool bad = false;
    return decodeAll(utf8, bad);
}

std::string wideToUtf8(std::wstring_view wide) {
    bool bad = false;
    return encodeAll(wide, bad);
}

std::u16string wideToUtf16(std::wstring_view wide) {
    std::u16string out;
    out.reserve(wide.size());
    for (wchar_t wc : wide) {
        auto c = static_cast<char32_t>(wc);
        if (c > 0x10FFFF) c = kReplacement;
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::wstring utf16ToWide(std::u16string_view u) {
    std::wstring out;
    out.reserve(u.size());
    for (size_t i = 0; i < u.size(); ++i) {
        char16_t c = u[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            out.push_back(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00)));
            ++i;
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
    }
    return out;
}

std::string wideToUtf16le(std::wstring_view wide) {
    std::u16string u = wideToUtf16(wide);
    std::string out(u.size() * 2, '\0');
    for (size_t i = 0; i < u.size(); ++i) {
        out[2 * i] = static_cast<char>(u[i] & 0xFF);
        out[2 * i + 1] = static_cast<char>(u[i] >> 8);
    }
    return out;
}

std::wstring utf16leToWide(const void* bytes, size_t byteCount) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    std::u16string u(byteCount / 2, u'\0');
    for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    return utf16ToWide(u);
}

std::string trimBlanks(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

size_t utf16Length(std::wstring_view wide) {
    size_t n = 0;
    for (wchar_t wc : wide) n += (static_cast<char32_t>(wc) >= 0x10000 && static_cast<char32_t>(wc) <= 0x10FFFF) ? 2 : 1;
    return n;
}

wchar_t upcaseChar(wchar_t c) {
    if (c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
    // The C.UTF-8 locale's table, not the process's locale: the same answer in every program.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return utf8 ? static_cast<wchar_t>(::towupper_l(static_cast<wint_t>(c), utf8)) : c;
}

std::wstring upcaseName(std::wstring_view name) {
    std::wstring r(name);
    for (auto& c : r) c = upcaseChar(c);
    return r;
}

bool iequals(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && upcaseChar(a[i]) != upcaseChar(b[i])) return false;
    return true;
}

} // namespace platform

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcBytes, wchar_t* dst, int dstChars) {
    if (codePage != CP_UTF8 && codePage != CP_ACP && codePage != CP_OEMCP) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!src || srcBytes == 0 || srcBytes < -1 || dstChars < 0 || (dstChars > 0 && !dst)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = srcBytes == -1 ? std::strlen(src) + 1 : static_cast<size_t>(srcBytes);
    bool bad = false;
    std::wstring w = platform::decodeAll(std::string_view(src, n), bad);
    if (bad && (flags & MB_ERR_INVALID_CHARS)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (dstChars == 0) return static_cast<int>(w.size());
    if (w.size() > static_cast<size_t>(dstChars)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(dst, w.data(), w.size() * sizeof(wchar_t));
    return static_cast<int>(w.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const wchar_t* src, int srcChars, char* dst, int dstBytes,
                        const char* defaultChar, BOOL* usedDefaultChar) {
    if (codePage != CP_UTF8 && codePage != CP_ACP && codePage != CP_OEMCP) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // As on Windows, UTF-8 takes no default character.
    if (codePage == CP_UTF8 && (defaultChar || usedDefaultChar)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!src || srcChars == 0 || srcChars < -1 || dstBytes < 0 || (dstBytes > 0 && !dst)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = srcChars == -1 ? std::wcslen(src) + 1 : static_cast<size_t>(srcChars);
    bool bad = false;
    std::string s = platform::encodeAll(std::wstring_view(src, n), bad);
    if (bad && (flags & WC_ERR_INVALID_CHARS)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (dstBytes == 0) return static_cast<int>(s.size());
    if (s.size() > static_cast<size_t>(dstBytes)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(dst, s.data(), s.size());
    return static_cast<int>(s.size());
}
