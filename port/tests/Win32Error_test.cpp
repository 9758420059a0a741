/*
 * Checks the text of Win32Error and WMIError. what() is the context, a colon and the system
 * message as UTF-8 without a trailing line break, built once and kept across copies. A WMI table
 * supplies text only when the system has none.
 */
#include <gtest/gtest.h>

#include "port/errors/Win32Error.h"

// 0x80070005 wraps code 5 and gets the same text, yet code() keeps the full value.
TEST(Win32Error, WhatIsContextAndSystemTextWithoutLineBreak) {
    struct Case {
        DWORD code;
        const wchar_t* context;
        const char* want;
    } cases[] = {
        {5, L"Win32 Error", "Win32 Error: Access is denied."},
        {2, L"Open \u00e9", "Open \xC3\xA9: The system cannot find the file specified."},
        {0x80070005u, L"Win32 Error", "Win32 Error: Access is denied."},
        {0xDEADu, L"Win32 Error", "Win32 Error: unknown error"},
    };
    for (const auto& c : cases) {
        win32::Win32Error e(c.code, c.context);
        EXPECT_STREQ(e.what(), c.want);
        const char* first = e.what();
        // The pointer itself must match, not just the text.
        EXPECT_EQ(e.what(), first) << "the text is cached";
        EXPECT_EQ(static_cast<DWORD>(e.code().value()), c.code);
        win32::Win32Error copy(e);
        EXPECT_STREQ(copy.what(), c.want);
    }
}

// Without a code, the constructor reads the last error at once, so resetting it afterwards changes
// nothing.
TEST(Win32Error, ContextOnlyTakesTheLastErrorAtConstruction) {
    SetLastError(3);
    win32::Win32Error e(L"Win32 Error");
    SetLastError(0);
    EXPECT_EQ(e.code().value(), 3);
    EXPECT_STREQ(e.what(), "Win32 Error: The system cannot find the path specified.");
    // Through the std::system_error base, what() still gives the formatted text.
    const std::system_error& base = e;
    EXPECT_STREQ(base.what(), "Win32 Error: The system cannot find the path specified.");
}

TEST(WMIError, WmiTextReplacesUnknownError) {
    struct Case {
        uint32_t hr;
        const char* want;
    } cases[] = {
        {0x8004100Eu, "WMI: invalid namespace"},   // the WMI library's text, lower case, no period
        {0x80041010u, "WMI: invalid class"},
        {0x80041FFFu, "WMI: unknown error"},       // neither table knows it
        {0x80070005u, "WMI: Access is denied."},   // the system knows it: no WMI lookup
        {0x80004005u, "WMI: Unspecified error"},
    };
    for (const auto& c : cases) {
        win32::WMIError e(static_cast<HRESULT>(c.hr), L"WMI");
        EXPECT_STREQ(e.what(), c.want) << std::hex << c.hr;
        EXPECT_STREQ(e.what(), c.want);
        win32::WMIError copy(e);
        EXPECT_STREQ(copy.what(), c.want);
        const win32::Win32Error& base = e;
        EXPECT_STREQ(base.what(), c.want);
    }
}
