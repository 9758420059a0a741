// The tool's console output: results on standard output, refusals and failures on standard error,
// each text followed by a separately written line feed. Wide texts are written as UTF-8.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin::plovic {

// The text, then a line feed, on standard output (flushed).
void writeOut(const std::wstring& text);
// The text without a line feed on standard output (flushed).
void writeOutNoNewline(const std::wstring& text);
// The text, then a line feed, on standard error (flushed).
void writeErr(const std::wstring& text);

// "%08x" of the value.
std::wstring hex8(uint32_t value);

} // namespace tavrin::plovic
