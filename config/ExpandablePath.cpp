#include "config/ExpandablePath.h"

#include "port/documents/JsonPackable.h"
#include "port/files/PathUtils.h"

namespace tavrin::Structs {

ExpandablePath::ExpandablePath(const ExpandablePath& other) : text_(other.text_) {
    std::lock_guard lock(other.mutex_);
    expanded_ = other.expanded_;
}

ExpandablePath& ExpandablePath::operator=(const ExpandablePath& other) {
    if (this == &other) return *this;
    std::optional<std::wstring> expanded;
    {
        std::lock_guard lock(other.mutex_);
        expanded = other.expanded_;
    }
    std::lock_guard lock(mutex_);
    text_ = other.text_;
    expanded_ = std::move(expanded);
    return *this;
}

ExpandablePath& ExpandablePath::operator=(std::wstring text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    expanded_.reset();
    return *this;
}

std::wstring ExpandablePath::expanded() const {
    std::lock_guard lock(mutex_);
    if (!expanded_) expanded_ = expandEnvironment(text_);
    return *expanded_;
}

void packField(web::json::value& out, const ExpandablePath& path) { tavrin::packField(out, path.text()); }

void unpackField(const web::json::value& in, ExpandablePath& path) {
    std::wstring text;
    tavrin::unpackField(in, text);
    path = std::move(text);
}

} // namespace tavrin::Structs
