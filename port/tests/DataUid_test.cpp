/*
 * Tests DataUid's hexadecimal text form, the parser DataUidFromString with each kind of failure,
 * the set-once assign and generate. A DataUid is built from a low and a high 32-bit half. value()
 * joins the halves with high in the upper 32 bits.
 */
#include <gtest/gtest.h>

#include <set>

#include "port/strings/DataUid.h"

TEST(DataUid, TextForm) {
    struct Case {
        uint32_t low, high;
        const wchar_t* want;
    } cases[] = {
        {0x1234, 0, L"00001234"},
        {0, 1, L"100000000"},
        {0, 0, L"00000000"},
        {0xFFFFFFFF, 0xFFFFFFFF, L"FFFFFFFFFFFFFFFF"},
        {0x89ABCDEF, 0x01234567, L"123456789ABCDEF"},
        {0xabcdef, 0, L"00ABCDEF"},
    };
    // toString writes upper-case hex with at least eight digits and no padding beyond that. For
    // example, high 0x01234567 with low 0x89ABCDEF gives 15 digits, because the high half's
    // leading zero is dropped.
    for (const auto& c : cases) EXPECT_EQ(DataUid(c.low, c.high).toString(), c.want);
}

TEST(DataUid, FromStringTable) {
    // InvalidArgument stands for the std::invalid_argument type the test expects for a text that
    // has no leading hex digit.
    enum Outcome { Ok, InputError, ParseError, InvalidArgument };
    struct Case {
        const wchar_t* text;
        Outcome outcome;
        uint64_t value;
    } cases[] = {
        {L"0x0000123456789ABC", Ok, 0x123456789ABCULL},
        {L"0000123456789ABC", Ok, 0x123456789ABCULL},
        {L"123456789abc", Ok, 0x123456789ABCULL},
        {L"0X123456789A", Ok, 0x123456789AULL},     // the conversion accepts its own prefix
        {L"FFFFFFFFFFFFFFFF", Ok, 0xFFFFFFFFFFFFFFFFULL},
        {L"123456789AB", InputError, 0},             // 11 characters
        {L"0x123456789ABCDEF01", InputError, 0},     // 19 characters
        {L"000000000000", ParseError, 0},            // zero
        {L"123456789ABZ", ParseError, 0},            // not consumed whole
        {L"12345678 9ABC", ParseError, 0},
        {L"zzzzzzzzzzzz", InvalidArgument, 0},
    };
    // Texts shorter than 12 or longer than 18 characters fail with the input error: 11 and 19
    // fail, while 12, and 18 with the 0x prefix, pass. A zero value and trailing junk give the
    // parse error.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        switch (c.outcome) {
        case Ok: EXPECT_EQ(DataUidFromString(c.text).value(), c.value); break;
        case InputError:
        case ParseError:
            try {
                DataUidFromString(c.text);
                ADD_FAILURE();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.outcome == InputError ? "DataUidFromString, input error"
                                                               : "DataUidFromString, parse error");
            }
            break;
        case InvalidArgument: EXPECT_THROW(DataUidFromString(c.text), std::invalid_argument); break;
        }
    }
    // Seventeen digits pass the length check but do not fit in 64 bits, so a std::out_of_range
    // carrying stoull's message comes out instead of a runtime_error.
    try {
        DataUidFromString(L"1FFFFFFFFFFFFFFFF");
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "stoull argument out of range");
    }
}

TEST(DataUid, AssignSetsOnce) {
    DataUid id;
    EXPECT_TRUE(id.isNull());
    id.assign(DataUid(5, 6));
    EXPECT_EQ(id, DataUid(5, 6));
    EXPECT_FALSE(id.isNull());
    // Assigning the value already held is accepted. Only a different value throws, and the stored
    // value is left unchanged.
    id.assign(DataUid(5, 6));
    try {
        id.assign(DataUid(5, 7));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "object cannot be overwritten");
    }
    EXPECT_EQ(id, DataUid(5, 6));
    // high 1 with low 0 is 2^32, since the high half fills the upper 32 bits.
    EXPECT_EQ(DataUid(0, 1).value(), 1ULL << 32);
}

TEST(DataUid, GenerateGivesDistinctNonNullValues) {
    std::set<uint64_t> seen;
    // All 1000 values must be non-null and pairwise distinct, which the set's final size checks.
    for (int i = 0; i < 1000; ++i) {
        DataUid id = DataUid::generate();
        EXPECT_FALSE(id.isNull());
        seen.insert(id.value());
    }
    EXPECT_EQ(seen.size(), 1000u);
}
