// Kernel-mode base definitions: counted UTF-16 strings and status severities.
#include <gtest/gtest.h>

#include "nt/ntdef.h"
// The user-mode exception header first, then the kernel's: the exception record is declared once.
#include "win/seh.h"
#include "nt/ntddk.h"

namespace {

// The exception's code field is checked to be exactly as wide as NTSTATUS, so a status can be
// stored in it and compared without narrowing.
static_assert(sizeof(EXCEPTION_RECORD::ExceptionCode) == sizeof(NTSTATUS));

// Sizes count UTF-16 units at two bytes each, and MaximumLength adds two for the terminator. The
// 18-unit port name gives 36 and 38, and the surrogate case has four units, giving 8 and 10. A
// null source gives 0 and 0.
TEST(NtDef, InitUnicodeStringCountsUtf16Bytes) {
    struct Case {
        const char16_t* source;
        USHORT length;
        USHORT maximumLength;
    } cases[] = {
        {nullptr, 0, 0},
        {u"", 0, 2},
        {u"\\TavrinMonitorPort", 36, 38},
        {u"a\U0001F600b", 8, 10}, // a surrogate pair counts as two units
    };
    for (const auto& c : cases) {
        // Seeded with 7s so that every case, the null one included, proves the fields are
        // overwritten.
        UNICODE_STRING s{7, 7, nullptr};
        RtlInitUnicodeString(&s, c.source);
        EXPECT_EQ(s.Length, c.length);
        EXPECT_EQ(s.MaximumLength, c.maximumLength);
        EXPECT_EQ(s.Buffer, c.source);
    }
}

TEST(NtDef, LongSourceIsCutToWhatALengthCanHold) {
    std::u16string text(40000, u'x');
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text.c_str());
    EXPECT_EQ(s.Length % 2, 0);
    // 80000 bytes exceed a USHORT, so the cut keeps Length even and at most 0xFFFC, which leaves
    // room for Length + 2 in MaximumLength.
    EXPECT_LE(s.Length, 0xFFFC);
    EXPECT_EQ(s.MaximumLength, s.Length + 2);
}

TEST(NtDef, ConstantStringAndObjectAttributes) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Port");
    EXPECT_EQ(name.Length, 10);
    EXPECT_EQ(name.MaximumLength, 12);
    int marker = 0;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, &marker);
    EXPECT_EQ(oa.Length, sizeof(OBJECT_ATTRIBUTES));
    EXPECT_EQ(oa.ObjectName, &name);
    EXPECT_EQ(oa.Attributes, 0x240u);
    EXPECT_EQ(oa.SecurityDescriptor, &marker);
    EXPECT_EQ(oa.SecurityQualityOfService, nullptr);
}

// Severity is the top two bits. NT_SUCCESS covers both the success and the information severities,
// which is why the informational value also counts as a success.
TEST(NtDef, StatusSeverities) {
    struct Case {
        NTSTATUS status;
        bool success, information, warning, error;
    } cases[] = {
        {STATUS_SUCCESS, true, false, false, false},
        {STATUS_TIMEOUT, true, false, false, false},
        {STATUS_BUFFER_OVERFLOW, false, false, true, false},
        {STATUS_OBJECT_NAME_NOT_FOUND, false, false, false, true},
        {NTSTATUS_VALUE(0x40000000u), true, true, false, false},
        {NTSTATUS_FROM_WIN32(111), false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(NT_SUCCESS(c.status), c.success);
        EXPECT_EQ(NT_INFORMATION(c.status), c.information);
        EXPECT_EQ(NT_WARNING(c.status), c.warning);
        EXPECT_EQ(NT_ERROR(c.status), c.error);
    }
    // Worked value: 111 is 0x6F. The Win32 facility 7 goes in bits 16 and up, and the error
    // severity sets the top two bits, giving 0xC007006F.
    EXPECT_EQ(static_cast<ULONG>(NTSTATUS_FROM_WIN32(111)), 0xC007006Fu);
}

} // namespace
