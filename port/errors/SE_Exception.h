// Structured exceptions (hardware faults) as thrown objects.
//
// On this platform a fault cannot be turned into a C++ exception safely (a signal handler cannot
// unwind the faulting frame), so AutoSETranslator only marks the scope where the code expects
// faults to be translated; a fault inside it follows the process's crash path like any other.
#pragma once

#include <string>
#include <exception>

#include "win/seh.h"
#include "windows.h"

namespace tavrin {

class SE_Exception : public std::exception {
public:
    // The message: "SE Exception: Code: <code hex> [@<address>] LE: <last error hex>", with the
    // address when the pointers carry an exception record.
    SE_Exception(DWORD code, EXCEPTION_POINTERS* pointers);
    SE_Exception(const SE_Exception&) = default;
    SE_Exception& operator=(const SE_Exception&) = default;
    ~SE_Exception() override;

    const char* what() const noexcept override { return message_.c_str(); }
    DWORD code() const { return code_; }
    EXCEPTION_POINTERS* pointers() const { return pointers_; }

private:
    EXCEPTION_POINTERS* pointers_;
    DWORD code_;
    std::string message_;
};

// Throws SE_Exception(code, pointers), without an exception record.
[[noreturn]] void translateStructuredException(DWORD code, EXCEPTION_POINTERS* pointers);

// Scope marker of the code that expects structured exceptions translated (see above). Acts on
// the calling thread only.
class AutoSETranslator {
public:
    AutoSETranslator();
    virtual ~AutoSETranslator();
    AutoSETranslator(const AutoSETranslator&) = delete;
    AutoSETranslator& operator=(const AutoSETranslator&) = delete;
};

} // namespace tavrin
