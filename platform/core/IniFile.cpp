/*
 * Reads an INI file and passes each meaningful line to the visitor. Blank lines and lines starting
 * with '#' or ';' are skipped. The function returns false only when the file cannot be opened.
 */
#include <fstream>

#include "host/ini.h"
#include "host/text.h"

namespace platform {

bool readIniFile(const std::string& path, const std::function<void(const IniLine&)>& visit) {
    std::ifstream in(path);
    if (!in) return false;
    std::string raw;
    while (std::getline(in, raw)) {
        IniLine line;
        line.text = trimBlanks(raw);
        if (line.text.empty() || line.text[0] == '#' || line.text[0] == ';') continue;
        const size_t eq = line.text.find('=');
        // This test comes before the '=' test, so a bracketed line holding '=' is still a section.
        // "[]" passes the size check and gives an empty section name. Any other line reaches the
        // visitor with only its trimmed text set.
        if (line.text.size() >= 2 && line.text.front() == '[' && line.text.back() == ']') {
            line.kind = IniLine::Kind::Section;
            line.section = trimBlanks(std::string_view(line.text).substr(1, line.text.size() - 2));
        } else if (eq != std::string::npos) {
            line.kind = IniLine::Kind::Entry;
            line.key = trimBlanks(std::string_view(line.text).substr(0, eq));
            line.value = trimBlanks(std::string_view(line.text).substr(eq + 1));
        }
        visit(line);
    }
    return true;
}

} // namespace platform
