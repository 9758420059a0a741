#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "nt/ntddk.h"

void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) {
    char text[160];
    int n = snprintf(text, sizeof text, "*** STOP: 0x%08X (0x%016zX, 0x%016zX, 0x%016zX, 0x%016zX)\n", BugCheckCode,
                     static_cast<size_t>(P1), static_cast<size_t>(P2), static_cast<size_t>(P3), static_cast<size_t>(P4));
    if (n > 0) (void)!write(2, text, static_cast<size_t>(n));
    abort();
}

void RtlFailFast(ULONG Code) { KeBugCheckEx(KERNEL_SECURITY_CHECK_FAILURE, Code, 0, 0, 0); }
