// Helpers of the inventory tests.
#pragma once

#include <string>

#include <cpprest/json.h>

#include "win/winsock.h"

namespace inventorytest {

// Winsock started for the test's lifetime, as the agent's main starts it.
struct WinsockSession {
    WinsockSession() {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~WinsockSession() { WSACleanup(); }
};

inline std::string text(const web::json::value& v) { return v.serialize(); }

// A string member of a JSON object.
inline std::string member(const web::json::value& v, const char* name) {
    return v.has_field(name) && v.at(name).is_string() ? v.at(name).as_string() : std::string("<absent>");
}

} // namespace inventorytest
