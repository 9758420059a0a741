// Log-then-throw: every throw site of the product writes the exception record (WARN "Exception
// thrown; type = %S, what = %S, file = %S, line = %d") before it throws, when a Log exists.
//
//   THROW_LOGGED(win32::Win32Error, L"Win32 Error");              // file = this source's base name
//   THROW_LOGGED_AT("ScopeGuard", std::invalid_argument, "Bad value for \"when\".");
//
// The constructor arguments are evaluated once and the exception is built once from them; the
// record is written from that object and that same object is thrown. Writing the record leaves
// the thread's last error as it was, so an exception that reads it at construction (such as
// win32::Win32Error(context)) and code that reads it after catching see the failure's code.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "port/logging/Log.h"

namespace tavrin {

// An exception that only carries a text (what() returns it).
class Exception : public std::exception {
public:
    explicit Exception(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// The readable (demangled) name of a type, such as "win32::Win32Error".
std::string typeName(const std::type_info& type);

// Writes the exception record of e (its dynamic type, its what text) for the given throw site
// into the installed Log, if any, keeping the thread's last error.
void logThrow(const std::exception& e, std::string_view file, unsigned line) noexcept;

template <typename E, typename... A>
[[noreturn]] void throwLogged(std::string_view file, unsigned line, A&&... args) {
    E error(std::forward<A>(args)...);
    if (Log::isInitialized()) logThrow(error, file, line);
    throw error;
}

} // namespace tavrin

#define THROW_LOGGED(ExceptionType, ...) \
    ::tavrin::throwLogged<ExceptionType>(TAVRIN_SOURCE_FILE, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#define THROW_LOGGED_AT(file, ExceptionType, ...) \
    ::tavrin::throwLogged<ExceptionType>((file), __LINE__ __VA_OPT__(, ) __VA_ARGS__)
