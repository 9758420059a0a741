// DbgPrint with the kernel's conversions, formatted by our own code (never glibc's wide printf).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

#include "host/kernel.h"

namespace {

void appendUtf16(std::string& out, const char16_t* text, size_t units) {
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

void pad(std::string& out, const std::string& text, int width, bool left, char fill = ' ') {
    const int padding = width > static_cast<int>(text.size()) ? width - static_cast<int>(text.size()) : 0;
    if (!left) {
        if (fill == '0' && !text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) {
            out += text[0];
            out.append(static_cast<size_t>(padding), '0');
            out.append(text, 1);
            return;
        }
        out.append(static_cast<size_t>(padding), fill);
    }
    out += text;
    if (left) out.append(static_cast<size_t>(padding), ' ');
}

enum class Size { Int, Char, Short, Long, LongLong, Pointer, Wide };

std::string format(const char* fmt, va_list args) {
    std::string out;
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        const char* start = p++;
        bool left = false, plus = false, space = false, alt = false, zero = false;
        for (;; ++p) {
            if (*p == '-') left = true;
            else if (*p == '+') plus = true;
            else if (*p == ' ') space = true;
            else if (*p == '#') alt = true;
            else if (*p == '0') zero = true;
            else break;
        }
        int width = -1, precision = -1;
        if (*p == '*') {
            width = va_arg(args, int);
            if (width < 0) { left = true; width = -width; }
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') width = (width < 0 ? 0 : width * 10) + (*p++ - '0');
        }
        if (*p == '.') {
            ++p;
            precision = 0;
            if (*p == '*') {
                precision = va_arg(args, int);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
            }
        }
        Size size = Size::Int;
        if (*p == 'h') { ++p; size = Size::Short; if (*p == 'h') { ++p; size = Size::Char; } }
        else if (*p == 'l') { ++p; size = Size::Long; if (*p == 'l') { ++p; size = Size::LongLong; } }
        else if (*p == 'w') { ++p; size = Size::Wide; }
        else if (*p == 'z' || *p == 't' || *p == 'j') { ++p; size = Size::Pointer; }
        else if (*p == 'I') {
            if (p[1] == '6' && p[2] == '4') { p += 3; size = Size::LongLong; }
            else if (p[1] == '3' && p[2] == '2') { p += 3; size = Size::Int; }
            else { ++p; size = Size::Pointer; }
        }
        const char conv = *p;
        if (!conv) { out.append(start); break; }
        std::string text;
        char fill = zero && !left ? '0' : ' ';
        switch (conv) {
        case '%':
            out += '%';
            continue;
        case 'd':
        case 'i': {
            long long v;
            if (size == Size::LongLong) v = va_arg(args, long long);
            else if (size == Size::Pointer) v = va_arg(args, ptrdiff_t);
            else v = va_arg(args, int);
            if (size == Size::Short) v = static_cast<short>(v);
            if (size == Size::Char) v = static_cast<signed char>(v);
            char buf[32];
            snprintf(buf, sizeof buf, "%lld", v);
            text = buf;
            if (v >= 0 && plus) text = "+" + text;
            else if (v >= 0 && space) text = " " + text;
            if (precision >= 0) fill = ' ';
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            unsigned long long v;
            if (size == Size::LongLong) v = va_arg(args, unsigned long long);
            else if (size == Size::Pointer) v = va_arg(args, size_t);
            else v = va_arg(args, unsigned int);
            if (size == Size::Short) v = static_cast<unsigned short>(v);
            if (size == Size::Char) v = static_cast<unsigned char>(v);
            char buf[40];
            const char* spec = conv == 'u' ? "%llu" : conv == 'x' ? "%llx" : conv == 'X' ? "%llX" : "%llo";
            snprintf(buf, sizeof buf, spec, v);
            text = buf;
            if (precision >= 0) {
                if (static_cast<int>(text.size()) < precision) text.insert(0, static_cast<size_t>(precision) - text.size(), '0');
                fill = ' ';
            }
            if (alt && v && conv == 'x') text = "0x" + text;
            if (alt && v && conv == 'X') text = "0X" + text;
            break;
        }
        case 'p': {
            char buf[32];
            snprintf(buf, sizeof buf, "%016zX", reinterpret_cast<size_t>(va_arg(args, void*)));
            text = buf;
            break;
        }
        case 'c':
        case 'C': {
            int c = va_arg(args, int);
            if (conv == 'C' || size == Size::Wide || size == Size::Long) {
                char16_t u = static_cast<char16_t>(c);
                appendUtf16(text, &u, 1);
            } else {
                text += static_cast<char>(c);
            }
            fill = ' ';
            break;
        }
        case 's':
        case 'S': {
            const bool wide = conv == 'S' || size == Size::Wide || size == Size::Long;
            if (wide) {
                auto* s = va_arg(args, const char16_t*);
                if (!s) text = "(null)";
                else {
                    size_t n = 0;
                    while (s[n] && (precision < 0 || n < static_cast<size_t>(precision))) ++n;
                    appendUtf16(text, s, n);
                }
            } else {
                auto* s = va_arg(args, const char*);
                if (!s) text = "(null)";
                else text.assign(s, precision >= 0 ? strnlen(s, static_cast<size_t>(precision)) : strlen(s));
            }
            fill = ' ';
            break;
        }
        case 'Z': {
            fill = ' ';
            if (size == Size::Wide) {
                auto* s = va_arg(args, const UNICODE_STRING*);
                if (!s || !s->Buffer) text = "(null)";
                else appendUtf16(text, s->Buffer, s->Length / sizeof(WCHAR));
            } else {
                auto* s = va_arg(args, const ANSI_STRING*);
                if (!s || !s->Buffer) text = "(null)";
                else text.assign(s->Buffer, s->Length);
            }
            break;
        }
        default:
            out.append(start, static_cast<size_t>(p - start + 1));
            continue;
        }
        pad(out, text, width, left, fill);
    }
    return out;
}

std::atomic<bool> printing{true};

struct Output {
    std::mutex lock;
    std::function<void(const std::string&)> sink;
};

Output& output() {
    static Output* o = new Output();
    return *o;
}

void emit(const std::string& text) {
    Output& o = output();
    std::lock_guard<std::mutex> guard(o.lock);
    if (o.sink) {
        o.sink(text);
        return;
    }
    (void)!write(2, text.data(), text.size());
}

} // namespace

ULONG DbgPrint(PCSTR Format, ...) {
    if (!printing.load(std::memory_order_relaxed)) return STATUS_SUCCESS;
    va_list args;
    va_start(args, Format);
    ULONG status = vDbgPrintEx(0, 0, Format, args);
    va_end(args);
    return status;
}

ULONG vDbgPrintEx(ULONG, ULONG, PCSTR Format, va_list arglist) {
    if (!printing.load(std::memory_order_relaxed)) return STATUS_SUCCESS;
    va_list copy;
    va_copy(copy, arglist);
    std::string text = format(Format, copy);
    va_end(copy);
    emit(text);
    return STATUS_SUCCESS;
}

namespace platform::kernel {

void setDebugOutput(std::function<void(const std::string&)> sink) {
    Output& o = output();
    std::lock_guard<std::mutex> guard(o.lock);
    o.sink = std::move(sink);
}

void setDebugPrintEnabled(bool enabled) { printing.store(enabled, std::memory_order_relaxed); }

std::string formatDebugText(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = format(fmt, args);
    va_end(args);
    return text;
}

} // namespace platform::kernel
