/*
 * Gives readable type names and writes the throw record without disturbing the thread's last
 * error.
 */
#include "port/errors/Throw.h"

#include <cxxabi.h>

#include <cstdlib>

#include "windows.h"

namespace tavrin {

std::string typeName(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    // A name the demangler rejects is answered as the compiler gave it.
    if (status != 0 || !demangled) return type.name();
    std::string name(demangled);
    // The demangled text is allocated with malloc, so it is freed here.
    std::free(demangled);
    return name;
}

void logThrow(const std::exception& e, std::string_view file, unsigned line) noexcept {
    const DWORD lastError = GetLastError();
    try {
        Log::writeException(typeName(typeid(e)), e.what(), file, line);
    } catch (...) {
        // A failing record never replaces the exception being thrown.
    }
    SetLastError(lastError);
}

} // namespace tavrin
