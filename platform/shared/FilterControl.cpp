#include "shared/FilterControl.h"

#include <cwctype>

#include "host/machine.h"
#include "host/text.h"

namespace platform::filters {

namespace {
std::string fileNameOf(const std::wstring& filterName) {
    std::wstring lower;
    for (wchar_t c : filterName) lower += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    std::string name = wideToUtf8(lower);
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
