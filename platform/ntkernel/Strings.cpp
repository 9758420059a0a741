// Counted UTF-16 strings and the bounded copies of kernel code. Case-insensitive comparisons
// fold ASCII letters only.
#include <cstring>

#include "shared/NtStatusMap.h"
#include "nt/ntstrsafe.h"

namespace {

// Counts WCHARs up to the terminating zero, so text must be non-null and terminated.
size_t textLength(PCWSTR text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

// Example: u'q' (0x71) becomes 0x71 - 0x61 + 0x41 = 0x51, which is u'Q'.
WCHAR upcase(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - u'a' + u'A') : c; }

// Both lengths are in bytes and must be even, with Length at most MaximumLength. Buffer may be
// null only when MaximumLength is 0. For example, Length 6 with MaximumLength 4 fails.
bool validCountedString(PCUNICODE_STRING s) {
    return s && s->Length <= s->MaximumLength && s->Length % 2 == 0 && s->MaximumLength % 2 == 0 &&
           (s->Buffer || s->MaximumLength == 0);
}

// Appends count characters to a counted string; cut to fit with STATUS_BUFFER_OVERFLOW.
NTSTATUS appendCounted(PUNICODE_STRING dst, PCWSTR src, size_t count) {
    if (!validCountedString(dst)) return STATUS_INVALID_PARAMETER;
    // Room is counted in characters. With MaximumLength 10 and Length 6 the room is 2, so
    // appending 3 characters copies 2, sets Length to 10 and returns STATUS_BUFFER_OVERFLOW.
    const size_t room = (dst->MaximumLength - dst->Length) / sizeof(WCHAR);
    const size_t copy = count <= room ? count : room;
    if (copy) memmove(dst->Buffer + dst->Length / sizeof(WCHAR), src, copy * sizeof(WCHAR));
    // No terminator is written, and Length grows by the truncated amount even when the result is
    // an overflow.
    dst->Length = static_cast<USHORT>(dst->Length + copy * sizeof(WCHAR));
    return copy == count ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

} // namespace

// A null source empties the destination. Otherwise the copy is cut to the destination's
// MaximumLength in bytes, and a terminator is added only if one more WCHAR fits. With a source
// Length of 8, a MaximumLength of 8 gets no terminator, while a MaximumLength of 10 gets one at
// index 4.
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (!SourceString) {
        DestinationString->Length = 0;
        return;
    }
    USHORT n = SourceString->Length <= DestinationString->MaximumLength ? SourceString->Length
                                                                          : DestinationString->MaximumLength;
    memmove(DestinationString->Buffer, SourceString->Buffer, n);
    DestinationString->Length = n;
    if (n + sizeof(WCHAR) <= DestinationString->MaximumLength) DestinationString->Buffer[n / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (!Source) return STATUS_SUCCESS;
    const size_t bytes = textLength(Source) * sizeof(WCHAR);
    // The append is all or nothing: if the text does not fit, the destination is left unchanged,
    // unlike appendCounted, which cuts the text to fit.
    if (Destination->Length + bytes > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    memmove(reinterpret_cast<char*>(Destination->Buffer) + Destination->Length, Source, bytes);
    Destination->Length = static_cast<USHORT>(Destination->Length + bytes);
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength)
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    // A null or empty source counts as success. As above, an append that does not fit changes
    // nothing.
    if (!Source || Source->Length == 0) return STATUS_SUCCESS;
    if (Destination->Length + Source->Length > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    memmove(reinterpret_cast<char*>(Destination->Buffer) + Destination->Length, Source->Buffer, Source->Length);
    Destination->Length = static_cast<USHORT>(Destination->Length + Source->Length);
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength)
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

// Compares up to the shorter length and returns the difference of the first unequal pair,
// otherwise the difference in character counts. Example: "ab" against "abc" gives 2 - 3 = -1.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    const size_t n1 = String1->Length / sizeof(WCHAR), n2 = String2->Length / sizeof(WCHAR);
    for (size_t i = 0; i < n1 && i < n2; ++i) {
        WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = upcase(a);
            b = upcase(b);
        }
        if (a != b) return static_cast<LONG>(a) - static_cast<LONG>(b);
    }
    return static_cast<LONG>(n1) - static_cast<LONG>(n2);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    // Strings of unequal byte length are unequal without scanning any characters.
    return String1->Length == String2->Length && RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

void RtlZeroMemory(PVOID Destination, SIZE_T Length) { memset(Destination, 0, Length); }
void RtlCopyMemory(PVOID Destination, const void* Source, SIZE_T Length) { memcpy(Destination, Source, Length); }

// ---- Bounded copies ----------------------------------------------------------------------------

NTSTATUS RtlStringCbCopyA(char* pszDest, size_t cbDest, const char* pszSrc) {
    // For char strings, bytes equal characters. The loop keeps one byte for the terminator: with
    // cbDest 4 and "hello", "hel" is copied, and because pszSrc[3] is not zero the result is an
    // overflow.
    if (cbDest == 0 || cbDest > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
    size_t i = 0;
    for (; i + 1 < cbDest && pszSrc[i]; ++i) pszDest[i] = pszSrc[i];
    pszDest[i] = 0;
    return pszSrc[i] ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlStringCbCopyNW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc, size_t cbToCopy) {
    // Odd bytes are dropped, so a cbDest of 7 gives 3 characters.
    const size_t cchDest = cbDest / sizeof(WCHAR);
    if (cchDest == 0 || cchDest > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
    const size_t cchToCopy = cbToCopy / sizeof(WCHAR);
    size_t i = 0;
    for (; i + 1 < cchDest && i < cchToCopy && pszSrc[i]; ++i) pszDest[i] = pszSrc[i];
    pszDest[i] = 0;
    // Stopping because cbToCopy was reached counts as success. Overflow means the source still had
    // characters within cbToCopy that did not fit.
    return (i < cchToCopy && pszSrc[i]) ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlStringCbCopyW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc) {
    // Passes the largest count, so only the source terminator and the destination size limit the
    // copy.
    return RtlStringCbCopyNW(pszDest, cbDest, pszSrc, size_t(NTSTRSAFE_MAX_CCH) * sizeof(WCHAR));
}

NTSTATUS RtlStringCbCopyUnicodeString(PWSTR pszDest, size_t cbDest, PCUNICODE_STRING SourceString) {
    const size_t cchDest = cbDest / sizeof(WCHAR);
    if (cchDest == 0 || cchDest > NTSTRSAFE_MAX_CCH || !validCountedString(SourceString)) return STATUS_INVALID_PARAMETER;
    const size_t count = SourceString->Length / sizeof(WCHAR);
    // With count 5 and cchDest 5, 4 characters are copied and the result is
    // STATUS_BUFFER_OVERFLOW.
    const size_t copy = count < cchDest ? count : cchDest - 1;
    if (copy) memmove(pszDest, SourceString->Buffer, copy * sizeof(WCHAR));
    pszDest[copy] = 0;
    return copy == count ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (!validCountedString(DestinationString) || !validCountedString(SourceString)) return STATUS_INVALID_PARAMETER;
    // Validity is checked before Length is reset, so an invalid destination is left as it was.
    DestinationString->Length = 0;
    return appendCounted(DestinationString, SourceString->Buffer, SourceString->Length / sizeof(WCHAR));
}

NTSTATUS RtlUnicodeStringCat(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (!validCountedString(SourceString)) return STATUS_INVALID_PARAMETER;
    // The destination is validated inside appendCounted.
    return appendCounted(DestinationString, SourceString->Buffer, SourceString->Length / sizeof(WCHAR));
}

NTSTATUS RtlUnicodeStringCatString(PUNICODE_STRING DestinationString, PCWSTR pszSrc) {
    return appendCounted(DestinationString, pszSrc, textLength(pszSrc));
}

NTSTATUS RtlUnicodeStringInit(PUNICODE_STRING DestinationString, PCWSTR pszSrc) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    // The buffer is not copied; the string points at pszSrc. A null pszSrc yields an empty string
    // with a null Buffer.
    DestinationString->Buffer = const_cast<PWSTR>(pszSrc);
    if (!pszSrc) return STATUS_SUCCESS;
    const size_t n = textLength(pszSrc);
    if (n > NTSTRSAFE_UNICODE_STRING_MAX_CCH) return STATUS_INVALID_PARAMETER;
    DestinationString->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    // MaximumLength covers the terminator except at the maximum count; for example, "abc" gives
    // Length 6 and MaximumLength 8.
    DestinationString->MaximumLength = static_cast<USHORT>(DestinationString->Length + (n < NTSTRSAFE_UNICODE_STRING_MAX_CCH ? sizeof(WCHAR) : 0));
    return STATUS_SUCCESS;
}

// ---- Status to Win32 error ------------------------------------------------------------------------

ULONG RtlNtStatusToDosError(NTSTATUS Status) { return platform::win32FromNtStatus(Status); }
