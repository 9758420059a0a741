// Helpers of the inventory tests (Winsock for a test's lifetime: WinsockSession.h).
#pragma once

#include <string>

#include <cpprest/json.h>

#include "Communicator/testsupport/WinsockSession.h"

namespace testsupport {

inline std::string text(const web::json::value& v) { return v.serialize(); }

// A string member of a JSON object.
inline std::string member(const web::json::value& v, const char* name) {
    return v.has_field(name) && v.at(name).is_string() ? v.at(name).as_string() : std::string("<absent>");
}

} // namespace testsupport
