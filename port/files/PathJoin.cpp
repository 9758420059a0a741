/*
 * Adds at most one separator: "C:\a" and "b/c" give "C:\a\b\c", but "C:\a\" and "\b" keep both,
 * giving "C:\a\\b".
 */
#include "port/files/PathJoin.h"

namespace tavrin {

std::wstring joinPath(const std::wstring& first, const std::wstring& second) {
    std::wstring tail = second;
    for (wchar_t& c : tail)
        if (c == L'/') c = L'\\';
    std::wstring out = first;
    const bool firstEnds = first.empty() || first.back() == L':' || first.back() == L'\\' || first.back() == L'/';
    const bool secondBegins = !second.empty() && (second.front() == L'\\' || second.front() == L'/');
    if (!firstEnds && !secondBegins) out.push_back(L'\\');
    out += tail;
    return out;
}

} // namespace tavrin
