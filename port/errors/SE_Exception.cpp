/*
 * Builds the text of a structured-exception object once, at construction, and defines the
 * translator that throws it.
 */
#include "port/errors/SE_Exception.h"

#include <iomanip>
#include <sstream>

namespace tavrin {

SE_Exception::SE_Exception(DWORD code, EXCEPTION_POINTERS* pointers) : pointers_(pointers), code_(code) {
    // Read before the stream is used, so the message shows the error the fault left, not one set
    // by formatting.
    const DWORD lastError = GetLastError();
    std::ostringstream text;
    text << "SE Exception: Code: " << std::hex << std::nouppercase << code;
    if (pointers && pointers->ExceptionRecord) {
        // A pointer prints as all of its hexadecimal digits, upper case.
        text << " @" << std::uppercase << std::setfill('0') << std::setw(2 * sizeof(void*))
             << reinterpret_cast<uintptr_t>(pointers->ExceptionRecord->ExceptionAddress) << std::nouppercase;
    }
    // std::hex is still in force here, so the last error also prints in hexadecimal.
    text << " LE: " << lastError;
    message_ = text.str();
}

SE_Exception::~SE_Exception() = default;

void translateStructuredException(DWORD code, EXCEPTION_POINTERS* pointers) { throw SE_Exception(code, pointers); }

AutoSETranslator::AutoSETranslator() = default;
AutoSETranslator::~AutoSETranslator() = default;

} // namespace tavrin
