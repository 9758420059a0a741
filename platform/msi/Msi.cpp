// MsiGetProductInfoW over the machine root's product table.
#include <cstring>
#include <cwctype>
#include <fstream>
#include <map>
#include <optional>

#include "win/errors.h"
#include "win/msi.h"
#include "host/machine.h"
#include "host/text.h"

namespace {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool isProductCode(const std::wstring& code) {
    if (code.size() != 38 || code.front() != L'{' || code.back() != L'}') return false;
    for (size_t i = 1; i < 37; ++i) {
        bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? code[i] != L'-' : !std::iswxdigit(static_cast<wint_t>(code[i]))) return false;
    }
    return true;
}

// The properties of one product of <root>/msi/products.ini: a section "[{product code}]" per
// product with "Property = value" lines (property names are case-sensitive, as in Windows Installer).
std::optional<std::map<std::wstring, std::wstring>> productProperties(const std::wstring& code) {
    std::ifstream in(platform::rootPath("msi/products.ini"));
    std::string line;
    bool inProduct = false, found = false;
    std::map<std::wstring, std::wstring> properties;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            inProduct = platform::iequals(platform::utf8ToWide(trim(line.substr(1, line.size() - 2))), code);
            found = found || inProduct;
            continue;
        }
        size_t eq = line.find('=');
        if (!inProduct || eq == std::string::npos) continue;
        properties[platform::utf8ToWide(trim(line.substr(0, eq)))] = platform::utf8ToWide(trim(line.substr(eq + 1)));
    }
    if (!found) return std::nullopt;
    return properties;
}

} // namespace

UINT MsiGetProductInfoW(const wchar_t* product, const wchar_t* property, wchar_t* value, DWORD* valueChars) {
    if (!product || !property || (value && !valueChars) || !isProductCode(product)) return ERROR_INVALID_PARAMETER;
    auto properties = productProperties(product);
    if (!properties) return ERROR_UNKNOWN_PRODUCT;
    auto it = properties->find(property);
    if (it == properties->end()) return ERROR_UNKNOWN_PROPERTY;
    const std::wstring& text = it->second;
    if (!valueChars) return ERROR_SUCCESS;
    if (value && *valueChars > text.size()) {
        std::wmemcpy(value, text.c_str(), text.size() + 1);
        *valueChars = static_cast<DWORD>(text.size());
        return ERROR_SUCCESS;
    }
    const bool asked = value != nullptr;
    *valueChars = static_cast<DWORD>(text.size());
    return asked ? ERROR_MORE_DATA : ERROR_SUCCESS;
}
