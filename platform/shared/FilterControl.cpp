#include "shared/FilterControl.h"

#include <cwctype>

#include "host/machine.h"
#include "host/text.h"

namespace platform::filters {

namespace {
std::string fileNameOf(const std::wstring& filterName) {
    // The upper-cased name (the one rule for names without regard to case), ASCII letters in lower case.
    std::wstring folded = upcaseName(filterName);
    for (auto& c : folded)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
    std::string name = wideToUtf8(folded);
    for (char& c : name)
        if (c == '/' || c == '\0') c = '_';
    return name;
}
} // namespace

std::string controlFolder() { return rootPath("kernel/filters"); }
std::string lockPath(const std::wstring& filterName) { return controlFolder() + "/" + fileNameOf(filterName) + ".lock"; }
std::string socketPath(const std::wstring& filterName) { return controlFolder() + "/" + fileNameOf(filterName) + ".sock"; }
std::string logPath(const std::wstring& filterName) { return rootPath("kernel") + "/" + wideToUtf8(filterName) + ".log"; }

} // namespace platform::filters
