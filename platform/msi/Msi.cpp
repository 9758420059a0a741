// MsiGetProductInfoW over the machine root's product table.
#include <cstring>
#include <cwctype>
#include <map>
#include <optional>

#include "win/errors.h"
#include "win/msi.h"
#include "host/machine.h"
#include "host/ini.h"
#include "host/text.h"

namespace {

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
    bool inProduct = false, found = false;
    std::map<std::wstring, std::wstring> properties;
    platform::readIniFile(platform::rootPath("msi/products.ini"), [&](const platform::IniLine& line) {
        if (line.kind == platform::IniLine::Kind::Section) {
            inProduct = platform::iequals(platform::utf8ToWide(line.section), code);
            found = found || inProduct;
        } else if (inProduct && line.kind == platform::IniLine::Kind::Entry) {
            properties[platform::utf8ToWide(line.key)] = platform::utf8ToWide(line.value);
        }
    });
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
