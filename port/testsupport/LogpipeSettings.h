// Test equipment of the shared logger settings: the quick log's name as the block holds it.
#pragma once

#include <iterator>
#include <string>

#include "port/logging/LoggerSettingsSingleton.h"
#include "host/text.h"

namespace testsupport {

// The UTF-16 name up to its terminator (or the end of the field).
inline std::wstring quickLogName(const tavrin::SharedLogSettings& block) {
    std::u16string units;
    for (size_t i = 0; i < std::size(block.fileName) && block.fileName[i]; ++i)
        units.push_back(static_cast<char16_t>(block.fileName[i]));
    return platform::utf16ToWide(units);
}

} // namespace testsupport
