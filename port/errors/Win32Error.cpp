/*
 * Maps Windows error codes to texts through a system error category and turns them into exception
 * messages; what() builds its text lazily into cache_ on the first call, and WMIError starts from
 * that cached text, replacing the "unknown error" placeholder with the WMI library's text when the
 * system has none.
 */
#include "port/errors/Win32Error.h"

#include <cctype>

#include "port/strings/Strings.h"

namespace win32 {

namespace {

// Answered by the category for codes the system cannot describe; WMIError::what searches for this
// exact text to replace it.
constexpr const char* kUnknownError = "unknown error";

class Win32Category : public std::error_category {
public:
    const char* name() const noexcept override { return "system"; }
    // The system's text for the code without its line break; the thread's last error is kept.
    std::string message(int code) const override {
        const DWORD lastError = GetLastError();
        char text[1024];
        DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                      static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
        SetLastError(lastError);
        while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
        return length > 0 ? std::string(text, length) : std::string(kUnknownError);
    }
};

} // namespace

const std::error_category& win32Category() noexcept {
    static const Win32Category category;
    return category;
}

Win32Error::Win32Error(DWORD code, const std::wstring& context)
    : std::system_error(static_cast<int>(code), win32Category(), utf16ToUtf8(context)) {}

// The last error is read before anything else runs, as the delegated constructor's first argument.
Win32Error::Win32Error(const std::wstring& context) : Win32Error(GetLastError(), context) {}

Win32Error::~Win32Error() = default;

const char* Win32Error::what() const noexcept {
    try {
        if (cache_.empty()) {
            const char* base = std::system_error::what();
            std::string text = (base && *base) ? base : "Unknown exception";
            while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
            cache_ = std::move(text);
        }
        return cache_.c_str();
    } catch (...) {
        return "Unknown exception";
    }
}

WMIError::WMIError(HRESULT hr, const std::wstring& context) : Win32Error(static_cast<DWORD>(hr), context) {}

WMIError::~WMIError() = default;

const char* WMIError::what() const noexcept {
    if (!cache_.empty()) return cache_.c_str();
    const char* text = Win32Error::what();
    try {
        // Only a code the system cannot describe goes on to the WMI library; cache_ was already
        // filled by the call above.
        if (code().message() != kUnknownError) return text;
        HMODULE module = LoadLibraryExW(L"wbem\\wmiutils.dll", nullptr, 0);
        if (!module) return text;
        char* buffer = nullptr;
        DWORD length = FormatMessageA(
            FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, module,
            static_cast<DWORD>(code().value()), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&buffer),
            0, nullptr);
        if (length == 0 || !buffer) {
            FreeLibrary(module);
            return text;
        }
        std::string wmiText(buffer, length);
        // With a library text such as "Object missing.\r\n", this trim and the lowering below give
        // "object missing", so "Query: unknown error" becomes "Query: object missing".
        while (!wmiText.empty() && (wmiText.back() == '.' || wmiText.back() == '\r' || wmiText.back() == '\n'))
            wmiText.pop_back();
        for (auto& c : wmiText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = cache_.find(kUnknownError);
        if (at != std::string::npos) cache_.replace(at, std::char_traits<char>::length(kUnknownError), wmiText);
        LocalFree(buffer);
        FreeLibrary(module);
    } catch (...) {
    }
    // Also reached when any step throws, answering the text kept so far.
    return cache_.c_str();
}

} // namespace win32
