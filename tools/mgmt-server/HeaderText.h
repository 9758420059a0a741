// The text rules of HTTP and MIME header lines, shared by the request reader and the multipart
// decoder.
#pragma once

#include <cctype>
#include <string_view>

namespace mgmtserver {

// Without leading blanks and tabs, and without trailing blanks, tabs and carriage returns.
inline std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Equal without regard to ASCII case (header names, tokens such as "chunked").
inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace mgmtserver
