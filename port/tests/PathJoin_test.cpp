/*
 * Checks joinPath on a table of pairs: exactly one separator goes between the parts, none is added
 * after a bare drive or an empty first part, and slashes in the second part become backslashes.
 */
#include <gtest/gtest.h>

#include "port/files/PathJoin.h"

TEST(PathJoin, JoinTable) {
    struct Case {
        const wchar_t* first;
        const wchar_t* second;
        const wchar_t* joined;
    } cases[] = {
        {L"C:\\ProgramData\\Tavrin\\", L"logs\\", L"C:\\ProgramData\\Tavrin\\logs\\"},
        {L"C:\\ProgramData\\Tavrin", L"CrashDumps", L"C:\\ProgramData\\Tavrin\\CrashDumps"},
        {L"C:/X/", L"logs", L"C:/X/logs"},
        {L"C:", L"logs", L"C:logs"},
        {L"", L"logs\\", L"logs\\"},
        {L"C:\\X", L"\\logs", L"C:\\X\\logs"},
        {L"C:\\X", L"/logs/a", L"C:\\X\\logs\\a"},
        {L"C:\\X", L"sub/dir/", L"C:\\X\\sub\\dir\\"},
        {L"C:\\X\\", L"", L"C:\\X\\"},
        {L"C:\\X", L"", L"C:\\X\\"},
    };
    // Each failure message names both inputs, so the failing row is clear without counting.
    for (const auto& c : cases) EXPECT_EQ(tavrin::joinPath(c.first, c.second), c.joined) << c.first << L" + " << c.second;
}
