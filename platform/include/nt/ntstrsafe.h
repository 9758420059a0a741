// Bounded string copies of kernel code: they never write past the destination, always terminate
// it (counted strings are not terminated), and answer STATUS_BUFFER_OVERFLOW when the text was
// cut short, STATUS_INVALID_PARAMETER for a destination of no size.
#pragma once

#include "nt/ntddk.h"

#define NTSTRSAFE_MAX_CCH 2147483647
#define NTSTRSAFE_UNICODE_STRING_MAX_CCH 32767

// 8-bit text into a buffer of cbDest bytes.
NTSTATUS RtlStringCbCopyA(char* pszDest, size_t cbDest, const char* pszSrc);
// UTF-16 text into a buffer of cbDest bytes.
NTSTATUS RtlStringCbCopyW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc);
// At most cbToCopy bytes of UTF-16 text (stopping at a terminator) into a buffer of cbDest bytes.
NTSTATUS RtlStringCbCopyNW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc, size_t cbToCopy);
// A counted string into a terminated buffer of cbDest bytes.
NTSTATUS RtlStringCbCopyUnicodeString(PWSTR pszDest, size_t cbDest, PCUNICODE_STRING SourceString);
// Counted string into counted string (within the destination's MaximumLength).
NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
NTSTATUS RtlUnicodeStringCat(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
NTSTATUS RtlUnicodeStringCatString(PUNICODE_STRING DestinationString, PCWSTR pszSrc);
// A counted string over terminated text (null: empty); fails for text over 32767 characters.
NTSTATUS RtlUnicodeStringInit(PUNICODE_STRING DestinationString, PCWSTR pszSrc);
