// Joining two parts of a Windows path.
#pragma once

#include <string>

namespace tavrin {

// A backslash goes between the parts unless the first is empty or ends with ':', '\' or '/', or the
// second begins with '\' or '/'; every '/' of the second part becomes '\'.
std::wstring joinPath(const std::wstring& first, const std::wstring& second);

} // namespace tavrin
