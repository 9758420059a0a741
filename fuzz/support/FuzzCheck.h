// A harness's own checks: a failed one ends the run with its message (libFuzzer keeps the input).
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzzsupport {

[[noreturn]] inline void fuzzFailure(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::fflush(stderr);
    std::abort();
}

} // namespace fuzzsupport

#define FUZZ_STRING2(x) #x
#define FUZZ_STRING(x) FUZZ_STRING2(x)
#define FUZZ_CHECK(condition)                                                                                  \
    do {                                                                                                       \
        if (!(condition)) ::fuzzsupport::fuzzFailure(__FILE__ ":" FUZZ_STRING(__LINE__) ": check failed: " #condition); \
    } while (0)
