// A configured folder text and its environment-expanded form, expanded on first use and cached.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <cpprest/json.h>

namespace tavrin::Structs {

class ExpandablePath {
public:
    ExpandablePath() = default;
    explicit ExpandablePath(std::wstring text) : text_(std::move(text)) {}
    ExpandablePath(const ExpandablePath& other);
    ExpandablePath& operator=(const ExpandablePath& other);
    // A new configured text; the next use expands again.
    ExpandablePath& operator=(std::wstring text);

    const std::wstring& text() const { return text_; }
    // The expansion of the text (environment variables), computed on first use and kept. Safe to
    // call from several threads at once.
    std::wstring expanded() const;

private:
    std::wstring text_;
    mutable std::mutex mutex_;
    mutable std::optional<std::wstring> expanded_;
};

// JSON form: the configured text as a string; reading clears the cached expansion.
void packField(web::json::value& out, const ExpandablePath& path);
void unpackField(const web::json::value& in, ExpandablePath& path);

} // namespace tavrin::Structs
