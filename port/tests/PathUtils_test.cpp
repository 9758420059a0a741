/*
 * Tests the path helpers against a TestRoot machine, whose files written under drive_c appear as
 * C: paths. Each test builds its own root first, because the results depend on that root's volume
 * mapping, environment and settings. The tests cover converting between device paths and DOS
 * paths, telling absolute paths apart, expanding and normalising paths, searching the system
 * folder, and splitting command lines. They also check the hand-written command-line matchers
 * against std::wregex, temporary file names, and the ProgramData rule for older Windows versions.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>
#include <string>

#include "port/service/Compatibility.h"
#include "port/files/PathUtils.h"
#include "platform/testsupport/TestRoot.h"
#include "port/testsupport/LogCapture.h"
#include "host/machine.h"
#include "host/text.h"

using testsupport::TestRoot;

namespace {
// Converts a wide path to UTF-8 so that gtest failure messages can show which row failed.
std::string narrow(const std::wstring& w) { return platform::wideToUtf8(w); }

// Where the platform's own names and the product's meet (platform and test code see both), a plain
// call of the product's expandEnvironment is not ambiguous.
namespace both_in_view {
using namespace platform;
// NormalisationSteps expects this to give the same answer as the unqualified call there, so a
// clash with the platform's names shows up as a compile error or a mismatch.
std::wstring programData() { return expandEnvironment(L"%ProgramData%"); }
} // namespace both_in_view
} // namespace

TEST(PathUtils, DevicePathToDosPath) {
    TestRoot root;
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"\\SystemRoot\\System32\\x.dll", L"C:\\Windows\\System32\\x.dll"},
        {L"\\Device\\Mup\\srv\\share\\f.exe", L"\\\\srv\\share\\f.exe"},
        {L"\\Device\\HarddiskVolume1\\Windows\\x.exe", L"c:\\Windows\\x.exe"},
        {L"\\Device\\HarddiskVolume2\\usr\\bin\\ls", L"z:\\usr\\bin\\ls"},
        {L"\\Device\\HarddiskVolume1", L"\\Device\\HarddiskVolume1"},         // no '\' after the device
        {L"\\device\\HarddiskVolume1\\x", L"\\device\\HarddiskVolume1\\x"},   // prefixes are case-sensitive
        {L"\\Device\\HarddiskVolume10\\x", L"\\Device\\HarddiskVolume10\\x"}, // no such volume
        {L"C:\\x", L"C:\\x"},
        {L"", L""},
    };
    // Unmatched inputs, including the empty one, come back unchanged rather than empty.
    for (auto& c : cases) EXPECT_EQ(devicePathToDosPath(c.in), c.out) << narrow(c.in);
}

TEST(PathUtils, DosPathToDevicePathAndAbsolutePaths) {
    TestRoot root;
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"\\\\?\\C:\\Windows", L"\\Device\\HarddiskVolume1\\Windows"},
        {L"c:\\Windows", L"\\Device\\HarddiskVolume1\\Windows"},
        {L"C:/x", L"\\Device\\HarddiskVolume1/x"},
        {L"C:", L"C:"},
        {L"\\\\?\\plain", L"plain"},
        {L"Q:\\x", L"Q:\\x"},
        {L"", L""},
    };
    for (auto& c : cases) EXPECT_EQ(dosPathToDevicePath(c.in), c.out) << narrow(c.in);

    // The table shows absolute means either a device prefix followed by more text, or any single
    // character, even a digit, followed by a colon and a slash or backslash. UNC shares and bare
    // drives are not absolute, and a ? or | anywhere makes the answer false.
    struct Abs {
        const wchar_t* path;
        bool absolute;
    } abs[] = {
        {L"\\Device\\X", true}, {L"C:/a", true},     {L"1:\\a", true}, {L"C:\\a?b", false},
        {L"C:", false},         {L"a\\b", false},    {L"C:\\", true},  {L"\\\\srv\\share", false},
        {L"C:\\a|b", false},    {L"\\Device", false},
    };
    for (auto& a : abs) EXPECT_EQ(isAbsolutePath(a.path), a.absolute) << narrow(a.path);
}

TEST(PathUtils, NormalisationSteps) {
    TestRoot root;
    // The file is written so that the normalised path below names an existing file.
    root.writeFile("drive_c/Windows/x.exe", "x");
    // A short relative name normalises to an empty string, not to a device path.
    EXPECT_EQ(normalizePath(L"ab"), L"");
    // Traced: %SystemRoot% gives C:\Windows, then folding .. and . leaves C:\Windows\x.exe, and
    // the drive becomes \Device\HarddiskVolume1.
    EXPECT_EQ(normalizePath(L"%SystemRoot%\\..\\Windows\\.\\x.exe"), L"\\Device\\HarddiskVolume1\\Windows\\x.exe");
    // Only the known variable is replaced; an unset one and a lone trailing % stay as written.
    EXPECT_EQ(expandEnvironment(L"%ProgramData%\\Tavrin %Unset% 100%"), L"C:\\ProgramData\\Tavrin %Unset% 100%");
    EXPECT_EQ(both_in_view::programData(), L"C:\\ProgramData");
    EXPECT_EQ(canonicalizePath(L""), L"");
    EXPECT_EQ(canonicalizePath(L"C:\\a\\..\\b"), L"C:\\b");
    EXPECT_EQ(getLongPathName(L"C:\\missing.exe"), L"C:\\missing.exe"); // the input on failure
    EXPECT_EQ(getFullPathName(L""), L"");
    EXPECT_EQ(getFullLongPathName(L"C:\\Windows\\..\\Windows\\x.exe"), L"C:\\Windows\\x.exe");

    // Lengths: 3 + 256 = 259 characters, then 260, and a 300-character path that already has the
    // prefix.
    std::wstring p259 = L"C:\\" + std::wstring(256, L'a');
    std::wstring p260 = p259 + L"b";
    std::wstring p300 = L"\\\\?\\C:\\" + std::wstring(293, L'a');
    EXPECT_EQ(addLongPathPrefix(p259), p259);
    // The prefix is added from 260 characters up, and a path that already has it is not prefixed
    // twice.
    EXPECT_EQ(addLongPathPrefix(p260), L"\\\\?\\" + p260);
    EXPECT_EQ(addLongPathPrefix(p300), p300);
}

TEST(PathUtils, SearchPathUsesTheWindowsPath) {
    TestRoot root;
    // cmd.exe exists only under system32, so finding it shows that the search covers that folder
    // and returns a DOS path.
    root.writeFile("drive_c/Windows/system32/cmd.exe", "x");
    EXPECT_EQ(searchPath(L"cmd.exe"), L"C:\\Windows\\system32\\cmd.exe");
    EXPECT_EQ(searchPath(L"nothing.exe"), L"");
    EXPECT_EQ(searchPath(L""), L"");
    // A name of 260 characters or more is never looked up.
    EXPECT_EQ(searchPath(std::wstring(300, L'n')), L"");
}

TEST(PathUtils, SplitCommandLine) {
    TestRoot root;
    root.writeFile("drive_c/Windows/system32/cmd.exe", "x");
    root.writeFile("drive_c/Program Files/App/app.exe", "x");
    // The quoted image plus its space take 31 characters (1 + 28 + 1 + 1), so the whole line is
    // exactly 32767 characters.
    std::wstring longLine = L"\"C:\\Program Files\\App\\app.exe\" " + std::wstring(32767 - 31, L'a');
    ASSERT_EQ(longLine.size(), 32767u);
    // The name is 296 + 4 = 300 characters, past the lookup limit, so no image is found but the
    // argument is still split off.
    std::wstring longName = std::wstring(296, L'n') + L".exe";
    struct Case {
        std::wstring line;
        std::wstring image;
        std::wstring arguments;
        bool absolute;
    } cases[] = {
        {L"\"C:\\Program Files\\App\\app.exe\" -a \"b c\"", L"\\Device\\HarddiskVolume1\\Program Files\\App\\app.exe",
         L"-a \"b c\"", true},
        {L"C:\\Program Files\\App\\app.exe -x", L"\\Device\\HarddiskVolume1\\Program Files\\App\\app.exe", L"-x", true},
        {L"cmd.exe /c dir", L"\\Device\\HarddiskVolume1\\Windows\\system32\\cmd.exe", L"/c dir", true},
        {L"file:///C:\\Program Files\\App\\app.exe arg", L"\\Device\\HarddiskVolume1\\Program Files\\App\\app.exe",
         L"arg", true},
        {L"notthere.exe -q", L"", L"-q", false},
        {L"tool arg1 arg2", L"", L"arg1 arg2", false},
        {L"\\Device\\HarddiskVolume1\\Windows\\system32\\cmd.exe",
         L"\\Device\\HarddiskVolume1\\Windows\\system32\\cmd.exe", L"", true},
        {longLine, L"\\Device\\HarddiskVolume1\\Program Files\\App\\app.exe", std::wstring(32767 - 31, L'a'), true},
        {std::wstring(32767, L'x'), L"", L"", false},
        {longName + L" arg", L"", L"arg", false},
    };
    for (auto& c : cases) {
        // Both outputs start out as "stale", so rows that expect empty strings prove the function
        // clears them.
        std::wstring image = L"stale", arguments = L"stale";
        bool absolute = splitCommandLine(c.line, image, arguments);
        // Only the first 60 characters go into messages, because some lines run to 32767.
        std::string shown = narrow(c.line.substr(0, 60));
        EXPECT_EQ(absolute, c.absolute) << shown;
        EXPECT_EQ(image, c.image) << shown;
        EXPECT_EQ(arguments, c.arguments) << shown;
        // The arguments alone, whether or not the image is found.
        EXPECT_EQ(commandLineArguments(c.line), c.arguments) << shown;
    }
}

// The hand-written matchers against the standard library's engine, on a table and on many short
// random lines over the characters that matter to the patterns.
TEST(PathUtils, CommandLinePatternsMatchTheRegularExpressions) {
    // R1 is a quoted image, up to the first closing quote, then one optional space. R2 skips
    // leading spaces and quotes, then takes an image up to a known extension, ignoring case. R3 is
    // the first run of non-spaces and then one whitespace character. In the ECMAScript grammar '.'
    // stops at a line terminator, which is why the table is full of newlines and Unicode
    // separators.
    const std::wregex r1(L"\"(.+?)\"\\s?(.*)");
    const std::wregex r2(L"^[\\s\\\"]*(.+?\\.(sys|exe|dll|ocx))\\s*(.*)", std::regex::icase);
    const std::wregex r3(L"(\\S+)\\s(.*)");
    // For one line, checks that each matcher and its regex agree on whether there is a match and,
    // if there is, on the image and the arguments.
    auto check = [&](const std::wstring& line) {
        std::wsmatch m;
        auto compare = [&](const std::wregex& re, int imageGroup, int argumentsGroup,
                           const std::optional<commandLinePatterns::Match>& mine, const char* which) {
            // regex_match must cover the whole line, so the matchers must reject any line with
            // text the pattern cannot consume.
            bool matched = std::regex_match(line, m, re);
            ASSERT_EQ(matched, mine.has_value()) << which << " on \"" << narrow(line) << "\"";
            if (!matched) return;
            EXPECT_EQ(mine->image, m[imageGroup].str()) << which << " on \"" << narrow(line) << "\"";
            EXPECT_EQ(mine->arguments, m[argumentsGroup].str()) << which << " on \"" << narrow(line) << "\"";
        };
        compare(r1, 1, 2, commandLinePatterns::matchQuoted(line), "R1");
        // In R2, group 2 is the extension, so the arguments are group 3.
        compare(r2, 1, 3, commandLinePatterns::matchKnownExtension(line), "R2");
        compare(r3, 1, 2, commandLinePatterns::matchFirstWord(line), "R3");
    };
    const wchar_t* table[] = {
        L"\"a\"",          L"\"a\" b",        L"\"a\"  b",       L"\"a\"\nb",       L"\"a\"\n\nb",
        L"\"\"\"",         L"\"a\"b\"c\"",    L"\"a\nb\" c",     L"\"a\" b\n",      L"\".exe",
        L"\" \".exe x",    L"  a.EXE  b",     L"a.exe\n",        L"a.exe \n b",     L"x.dll.exe y",
        L"\"a.sys\" b",    L"a.ocxz b",       L".exe",           L"a.exe",          L"\" a.exe",
        L"a b",            L"a",              L" a",             L"a \n",           L"ab\tcd e",
        L"a\u2028b c",     L"\"a\u2029\" b",  L"a.exe\u2028x",   L"\"\n.exe",       L"q \u00a0r",
    };
    for (const wchar_t* line : table) check(line);

    // The alphabet holds quotes, whitespace, line terminators and the letters of the four
    // extensions in both cases, so short random lines reach each branch of the patterns.
    const std::wstring alphabet = L"\" \t\n\rae.xXsSydlocE\u2028";
    // The seed is fixed, so a failing random line comes back on every run.
    std::mt19937 random(20240517);
    for (int i = 0; i < 20000; ++i) {
        std::wstring line;
        // Line lengths run from 0 to 10.
        size_t length = random() % 11;
        for (size_t k = 0; k < length; ++k) line.push_back(alphabet[random() % alphabet.size()]);
        check(line);
        // A failed ASSERT inside the lambda leaves only the lambda, so this check stops the loop
        // at the first mismatch instead of reporting up to 20000.
        if (HasFatalFailure()) return;
    }
}

TEST(PathUtils, TemporaryFiles) {
    TestRoot root;
    EXPECT_EQ(getTempPath(), L"C:\\Windows\\Temp\\");
    std::wstring name = createTempFileName();
    ASSERT_FALSE(name.empty());
    // The first 19 characters are the 16 of the temp folder plus a three-letter prefix.
    EXPECT_EQ(name.substr(0, 19), L"C:\\Windows\\Temp\\tav");
    // The name must map to a host path where a regular file already exists: creating the name also
    // creates the file.
    auto linux = platform::toLinuxPath(name);
    ASSERT_TRUE(linux);
    EXPECT_TRUE(std::filesystem::is_regular_file(*linux));
    // A second call must not return the name that is already taken.
    EXPECT_NE(createTempFileName(), name);
}

TEST(Compatibility, ProgramDataOnWindowsXpOnly) {
    TestRoot root;
    platform::writeSetting("environment", "ALLUSERSPROFILE", "C:\\Documents and Settings\\All Users");
    struct Case {
        const char* major;
        const char* minor;
        const wchar_t* programData;
    } cases[] = {
        {"5", "1", L"C:\\Documents and Settings\\All Users\\Application Data"},
        {"5", "2", L"C:\\Documents and Settings\\All Users\\Application Data"},
        {"6", "0", L"C:\\ProgramData"},
        {"10", "0", L"C:\\ProgramData"},
    };
    for (auto& c : cases) {
        platform::writeSetting("os", "MajorVersion", c.major);
        platform::writeSetting("os", "MinorVersion", c.minor);
        // ProgramData is reset before each row, so a rewrite from the row before does not carry
        // over.
        SetEnvironmentVariableW(L"ProgramData", L"C:\\ProgramData");
        applyProgramDataCompatibility();
        // Versions 5.x move ProgramData under ALLUSERSPROFILE\Application Data; 6.0 and later keep
        // C:\ProgramData.
        EXPECT_EQ(expandEnvironment(L"%ProgramData%"), c.programData) << c.major << "." << c.minor;
    }
    platform::writeSetting("os", "MajorVersion", "5");
    platform::writeSetting("os", "MinorVersion", "1");
    // The comparison is by major, then minor: on 5.1, the checks for 5.0 and 5.1 hold, and those
    // for 5.2 and 6.0 fail.
    EXPECT_TRUE(isWindowsVersionOrGreater(5, 0));
    EXPECT_TRUE(isWindowsVersionOrGreater(5, 1));
    EXPECT_FALSE(isWindowsVersionOrGreater(5, 2));
    EXPECT_FALSE(isWindowsVersionOrGreater(6, 0));
}
