// The INI form of the root's text files (machine.ini, the WMI and Windows Installer fixtures, the
// host interfaces file): one reader for all of them.
#pragma once

#include <functional>
#include <string>

namespace platform {

// A line of such a file: a section header "[name]", an entry "key = value" (key and value without
// the blanks around them) or any other text. Blank lines and lines that begin with '#' or ';' are
// no lines.
struct IniLine {
    enum class Kind { Section, Entry, Other };
    Kind kind = Kind::Other;
    std::string section; // Section: the name between the brackets, trimmed
    std::string key;     // Entry
    std::string value;   // Entry
    std::string text;    // the whole line, trimmed
};

// Calls visit for each line of the file, in order; false when the file cannot be opened.
bool readIniFile(const std::string& path, const std::function<void(const IniLine&)>& visit);

} // namespace platform
