// Kernel-mode base definitions: what every NT kernel and filter-manager header builds on.
// WCHAR is char16_t here (UTF-16, as in the Windows kernel), so counted strings hold the same
// bytes as on Windows and their lengths are byte counts of UTF-16 units.
//
// Kept minimal on purpose: the NT kernel headers (nt/ntddk.h and the rest) add their own types
// next to the routines that use them; NTSTATUS values live in nt/ntstatus.h.
#pragma once

#include <cstddef>

#include "nt/ntstatus.h"
#include "win/basetypes.h"

using VOID = void;
using WCHAR = char16_t;
using PWCHAR = WCHAR*;
using PWCH = WCHAR*;
using PCWCH = const WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PCHAR = CHAR*;
using PUCHAR = UCHAR*;
using PUSHORT = USHORT*;
using PLONG = LONG*;
using PBOOLEAN = BOOLEAN*;
using PNTSTATUS = NTSTATUS*;
using PSIZE_T = SIZE_T*;
using PSECURITY_DESCRIPTOR = PVOID;

// A counted UTF-16 string. Length and MaximumLength are in bytes; Buffer need not be terminated.
struct UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

// A UNICODE_STRING over a string literal: RTL_CONSTANT_STRING(u"\\Name").
#define RTL_CONSTANT_STRING(s) \
    UNICODE_STRING{static_cast<USHORT>(sizeof(s) - sizeof((s)[0])), static_cast<USHORT>(sizeof(s)), const_cast<PWSTR>(s)}

// Points the string at a terminated source (no copy). Length excludes the terminator,
// MaximumLength includes it; a null source gives an empty string with a null buffer. Sources longer
// than a counted string can describe are cut at the largest even length below 64 KiB.
inline VOID RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
    destination->Buffer = const_cast<PWSTR>(source);
    destination->Length = 0;
    destination->MaximumLength = 0;
    if (!source) return;
    size_t units = 0;
    while (source[units]) ++units;
    constexpr size_t kMaxBytes = 0xFFFC;
    size_t bytes = units * sizeof(WCHAR);
    if (bytes > kMaxBytes) bytes = kMaxBytes;
    destination->Length = static_cast<USHORT>(bytes);
    destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

// Object attributes of the Zw/Flt routines that open or create named objects.
#define OBJ_INHERIT 0x00000002u
#define OBJ_PERMANENT 0x00000010u
#define OBJ_EXCLUSIVE 0x00000020u
#define OBJ_CASE_INSENSITIVE 0x00000040u
#define OBJ_OPENIF 0x00000080u
#define OBJ_OPENLINK 0x00000100u
#define OBJ_KERNEL_HANDLE 0x00000200u

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

#define InitializeObjectAttributes(p, n, a, r, s)          \
    do {                                                   \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);           \
        (p)->RootDirectory = (r);                          \
        (p)->Attributes = (a);                             \
        (p)->ObjectName = (n);                             \
        (p)->SecurityDescriptor = (s);                     \
        (p)->SecurityQualityOfService = nullptr;           \
    } while (0)
