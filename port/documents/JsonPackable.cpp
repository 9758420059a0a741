/*
 * Supplies the non-template parts of FieldTable: splitting the key-list literal, checking it
 * against the table, and the JSON forms of each member type. Strings are UTF-8 in JSON and UTF-16
 * in members. Every integer member is read through jsonToInt32 as a 32-bit value and then
 * narrowed.
 */
#include "port/documents/JsonPackable.h"

#include <cmath>
#include <stdexcept>

#include <windows.h>

#include "port/strings/Strings.h"

namespace tavrin {

// For example, "a, b,,c" yields a, b and c, while a null literal yields an empty list.
std::vector<std::wstring> splitFieldNames(const char* literal) {
    std::vector<std::wstring> names;
    if (!literal) return names;
    std::wstring wide = utf8ToUtf16(literal);
    std::wstring piece;
    for (wchar_t c : wide) {
        if (c == L',' || c == L' ') {
            if (!piece.empty()) names.push_back(std::move(piece));
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    if (!piece.empty()) names.push_back(std::move(piece));
    return names;
}

std::string jsonKey(const std::wstring& key) { return utf16ToUtf8(key); }

// Reports the first problem it finds, checking list keys before table keys. The one-argument
// FieldTable passes the same vector twice, so only "is listed twice" can fire there, even for a
// key that is bound twice.
void checkFieldTable(const std::vector<std::wstring>& keys, const std::vector<std::wstring>& tableKeys,
                     const char* keyList) {
    auto fail = [&](const std::wstring& key, const char* what) {
        throw std::logic_error(std::string("field list \"") + (keyList ? keyList : "") + "\": key \"" +
                               utf16ToUtf8(key) + "\" " + what);
    };
    for (size_t i = 0; i < keys.size(); ++i) {
        for (size_t j = 0; j < i; ++j)
            if (keys[j] == keys[i]) fail(keys[i], "is listed twice");
        bool bound = false;
        for (const auto& t : tableKeys) bound = bound || t == keys[i];
        if (!bound) fail(keys[i], "has no member");
    }
    for (size_t i = 0; i < tableKeys.size(); ++i) {
        bool listed = false;
        for (const auto& k : keys) listed = listed || k == tableKeys[i];
        if (!listed) fail(tableKeys[i], "is bound but not listed");
        for (size_t j = 0; j < i; ++j)
            if (tableKeys[j] == tableKeys[i]) fail(tableKeys[i], "is bound twice");
    }
}

void packField(web::json::value& out, bool value) { out = web::json::value::boolean(value); }
void packField(web::json::value& out, uint8_t value) { out = web::json::value::number(static_cast<int32_t>(value)); }
void packField(web::json::value& out, int32_t value) { out = web::json::value::number(value); }
// 4294967295 is written as -1, and jsonToInt32 reads -1 back as 0xFFFFFFFF, so uint32 values
// survive a round trip.
void packField(web::json::value& out, uint32_t value) {
    out = web::json::value::number(static_cast<int32_t>(value));
}
void packField(web::json::value& out, const std::wstring& value) {
    out = web::json::value::string(utf16ToUtf8(value));
}
void packField(web::json::value& out, const JsonPackable& section) {
    out = web::json::value::object();
    section.toJson(out);
}

int32_t jsonToInt32(const web::json::value& in) {
    if (!in.is_number()) throw web::json::json_exception("not a number");
    const web::json::number& n = in.as_number();
    if (n.is_integral()) {
        // Both integral paths keep the low 32 bits through unsigned conversion: 4294967297 reads
        // as 1, and -1 reads as -1.
        if (n.is_int64()) return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(n.to_int64())));
        return static_cast<int32_t>(static_cast<uint32_t>(n.to_uint64()));
    }
    // A fraction is cut toward zero and the result reduced modulo 2^32 (exact for every double);
    // NaN and infinity read as 0.
    double d = std::trunc(n.to_double());
    if (!std::isfinite(d)) return 0;
    // For example, -1.5 is cut to -1, becomes 4294967295 here and reads as -1; 5e9 reads as
    // 705032704.
    d = std::fmod(d, 4294967296.0);
    if (d < 0) d += 4294967296.0;
    return static_cast<int32_t>(static_cast<uint32_t>(d));
}

void unpackField(const web::json::value& in, bool& value) {
    if (!in.is_boolean()) throw web::json::json_exception("not a boolean");
    value = in.as_bool();
}
// For example, 300 reads as 44.
void unpackField(const web::json::value& in, uint8_t& value) { value = static_cast<uint8_t>(jsonToInt32(in)); }
void unpackField(const web::json::value& in, int32_t& value) { value = jsonToInt32(in); }
void unpackField(const web::json::value& in, uint32_t& value) { value = static_cast<uint32_t>(jsonToInt32(in)); }
void unpackField(const web::json::value& in, std::wstring& value) {
    if (!in.is_string()) throw web::json::json_exception("not a string");
    value = utf8ToUtf16(in.as_string());
}
void unpackField(const web::json::value& in, JsonPackable& section) { section.fromJson(in); }

} // namespace tavrin
