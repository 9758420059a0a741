// Security identifiers as values, and the error of the security classes (Sid, Dacl, SecurityDesc).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "windows.h"

namespace tavrin {

// The security classes' error: an HRESULT (HRESULT_FROM_WIN32 of the last error, or E_FAIL).
class SecurityError : public std::runtime_error {
public:
    explicit SecurityError(HRESULT hr);
    HRESULT hr() const { return hr_; }

private:
    HRESULT hr_;
};

class Sid {
public:
    Sid() = default;  // not valid
    // A copy of a binary SID; an invalid one throws SecurityError(E_INVALIDARG).
    explicit Sid(const void* sid);
    static Sid wellKnown(WELL_KNOWN_SID_TYPE type);
    // "S-1-5-32-545"; invalid text throws SecurityError with the conversion's error.
    static Sid fromString(const std::wstring& text);
    // LookupAccountNameW on the local system ("NT SERVICE\TavrinAgent", "BUILTIN\Users");
    // a name that cannot be looked up throws SecurityError(HRESULT_FROM_WIN32(last error)).
    static Sid fromAccountName(const std::wstring& accountName);

    bool isValid() const { return !bytes_.empty(); }
    // The binary SID (null when not valid); valid while this object lives.
    PSID psid() const { return bytes_.empty() ? nullptr : const_cast<uint8_t*>(bytes_.data()); }
    DWORD length() const { return static_cast<DWORD>(bytes_.size()); }
    std::wstring toString() const;

    bool operator==(const Sid& other) const { return bytes_ == other.bytes_; }
    bool operator!=(const Sid& other) const { return !(*this == other); }

private:
    std::vector<uint8_t> bytes_;
};

} // namespace tavrin
