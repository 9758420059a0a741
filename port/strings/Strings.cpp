/*
 * Converts text between UTF-8 and wide strings, compares and lowers ASCII case, and decodes base64
 * and hexadecimal to bytes. The Windows conversion calls are each made twice: once to size the
 * buffer, then to fill it. The hexadecimal decoder relies on hexCharValue, so a bad digit throws
 * instead of returning a partial result.
 */
#include "port/strings/Strings.h"

#include <stdexcept>

#include "port/errors/Throw.h"
#include "windows.h"

std::wstring toLower(const std::wstring& text) {
    std::wstring out(text);
    for (auto& c : out)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + (L'a' - L'A'));
    return out;
}

std::wstring utf8ToUtf16(const std::string& text) {
    // The Win32 converters take int lengths, so text longer than INT32_MAX is refused. Empty text
    // returns empty without calling them.
    if (text.empty() || text.size() > static_cast<size_t>(INT32_MAX)) return {};
    const int bytes = static_cast<int>(text.size());
    // With a null buffer the call only reports how many characters the result needs.
    int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, nullptr, 0);
    if (needed <= 0) return {};
    std::wstring out(static_cast<size_t>(needed), L'\0');
    int written = MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, out.data(), needed);
    if (written <= 0) return {};
    out.resize(static_cast<size_t>(written));
    return out;
}

std::string utf16ToUtf8(const std::wstring& text) {
    if (text.empty() || text.size() > static_cast<size_t>(INT32_MAX)) return {};
    // Paths, ids and digests are plain ASCII: copied as they are, without the two passes below.
    bool ascii = true;
    // Any character at or above 0x80 sends the text through WideCharToMultiByte. Below that, each
    // wide character becomes one byte of the same value.
    for (const wchar_t c : text) ascii = ascii && static_cast<uint32_t>(c) < 0x80;
    if (ascii) return std::string(text.begin(), text.end());
    const int chars = static_cast<int>(text.size());
    int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), chars, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::string out(static_cast<size_t>(needed), '\0');
    int written = WideCharToMultiByte(CP_UTF8, 0, text.data(), chars, out.data(), needed, nullptr, nullptr);
    if (written <= 0) return {};
    out.resize(static_cast<size_t>(written));
    return out;
}

bool equalsIgnoreCaseAscii(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const wchar_t x = a[i], y = b[i];
        if (x == y) continue;
        // Example: 'Q' (81) and 'q' (113) are both in range and differ by 0x20, so they match. '['
        // (91) would pair with 123, which is out of range, so only letters pass.
        const bool inRange = x >= 65 && x <= 122 && y >= 65 && y <= 122;
        if (!inRange || (x ^ y) != 0x20) return false;
    }
    return true;
}

namespace {

int base64Value(wchar_t c) {
    if (c >= L'A' && c <= L'Z') return c - L'A';
    if (c >= L'a' && c <= L'z') return c - L'a' + 26;
    if (c >= L'0' && c <= L'9') return c - L'0' + 52;
    if (c == L'+') return 62;
    if (c == L'/') return 63;
    return -1;
}

bool isBase64Space(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f'; }

} // namespace

std::vector<uint8_t> base64Decode(const std::wstring& text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t bits = 0;
    size_t count = 0;   // alphabet characters
    size_t padding = 0; // '=' characters seen
    for (wchar_t c : text) {
        if (isBase64Space(c)) continue;
        if (c == L'=') {
            ++padding;
            continue;
        }
        const int v = base64Value(c);
        if (v < 0 || padding > 0) return {}; // outside the alphabet, or data after padding
        bits = (bits << 6) | static_cast<uint32_t>(v);
        // Every fourth alphabet character completes 24 bits, which are emitted as three bytes.
        if (++count % 4 == 0) {
            out.push_back(static_cast<uint8_t>(bits >> 16));
            out.push_back(static_cast<uint8_t>(bits >> 8));
            out.push_back(static_cast<uint8_t>(bits));
            bits = 0;
        }
    }
    const size_t rest = count % 4;
    // A single leftover character carries only 6 bits, less than a byte.
    if (rest == 1) return {};
    // Padding, when present, completes the last group exactly.
    if (padding > 0 && (rest == 0 || rest + padding != 4)) return {};
    // Two leftover characters hold 12 bits, whose top 8 are one byte. "QQ" gives bits 0x410 and
    // byte 0x41. Three hold 18 bits, giving two bytes: "QUI" gives 0x10508, then 0x41 and 0x42.
    if (rest == 2) {
        out.push_back(static_cast<uint8_t>(bits >> 4));
    } else if (rest == 3) {
        out.push_back(static_cast<uint8_t>(bits >> 10));
        out.push_back(static_cast<uint8_t>(bits >> 2));
    }
    return out;
}

uint8_t hexCharValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    THROW_LOGGED_AT("Utilities", std::logic_error, "Invalid hex char");
}

std::wstring hexEncode(const void* bytes, size_t count) {
    constexpr DWORD kFormat = CRYPT_STRING_HEXRAW | CRYPT_STRING_NOCRLF;
    // The size goes to the API as a DWORD. Zero bytes give empty text.
    if (count == 0 || count > 0x7FFFFFFFu) return {};
    const auto* data = static_cast<const BYTE*>(bytes);
    DWORD chars = 0;
    // The size query counts a terminating null. The second call sets chars to the length without
    // it, so the resize drops that null.
    if (!CryptBinaryToStringW(data, static_cast<DWORD>(count), kFormat, nullptr, &chars)) return {};
    std::wstring text(chars, L'\0');
    if (!CryptBinaryToStringW(data, static_cast<DWORD>(count), kFormat, text.data(), &chars)) return {};
    text.resize(chars);
    return text;
}

std::wstring hexEncode(const std::vector<uint8_t>& bytes) { return hexEncode(bytes.data(), bytes.size()); }

std::vector<uint8_t> hexDecode(const std::string& text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2 + (text.size() % 2));
    bool high = true;
    // An odd length starts with a zero byte whose low nibble the first digit fills. "abc" gives
    // 0x0A, then 0xBC.
    if (text.size() % 2 != 0) {
        out.push_back(0);
        high = false;
    }
    for (char c : text) {
        const uint8_t v = hexCharValue(c);
        if (high)
            out.push_back(static_cast<uint8_t>(v * 16));
        else
            out.back() = static_cast<uint8_t>(out.back() + v);
        high = !high;
    }
    return out;
}

// Non-ASCII characters become multi-byte UTF-8, which hexCharValue rejects with its exception.
std::vector<uint8_t> hexDecode(const std::wstring& text) { return hexDecode(utf16ToUtf8(text)); }
