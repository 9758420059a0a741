/*
 * Tests PersistentJson through TestDoc, a small document with alpha, count and text fields; its
 * defaults, as these tests expect them, are count 7 and text "default". A plain document is
 * encoded as UTF-16LE with a byte-order mark; a scrambled one has a four-byte marker and then an
 * XOR-ed body. The tests cover load results and logging, setting malformed files aside, retries on
 * locked files, failed and conditional saves, file modes and the registry-chosen folder. They also
 * check loads racing a saver in another process. The fixture points the configuration folder at
 * the root's C:\cfg and swaps the retry sleep for a recorder, so pauses are checked without
 * waiting.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <windows.h>

#include "port/documents/FormatConstants.h"
#include "port/documents/PersistentJson.h"
#include "platform/testsupport/TestRoot.h"
#include "port/errors/Win32Error.h"
#include "port/testsupport/LogpipeTestDoc.h"
#include "port/testsupport/LogCapture.h"
#include "host/text.h"

namespace {

using testsupport::TestDoc;
using tavrin::LogLevel;
using tavrin::PersistentJson;

// Widens ASCII into the UTF-16LE form of a plain body by following each byte with a zero; this is
// only right for 7-bit input.
std::string utf16le(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

struct PersistentJsonTest : ::testing::Test {
    testsupport::TestRoot root;
    testsupport::LogCapture log;
    // Holds every millisecond count the code asked to sleep.
    std::vector<DWORD> pauses;
    std::string file;

    void SetUp() override {
        ASSERT_TRUE(testsupport::useConfigFolder(root.driveC()));
        // The host path behind C:\cfg\test.json.
        file = root.driveC() + "/cfg/test.json";
        // The hooks are set on the class, not on one document, so TearDown must clear them or they
        // would reach into later tests.
        PersistentJson::setSleepForTests([this](DWORD ms) { pauses.push_back(ms); });
    }
    void TearDown() override {
        PersistentJson::setSleepForTests(nullptr);
        PersistentJson::setBeforeReplaceForTests(nullptr);
    }
    // Truncates the file and writes the bytes exactly as given, with no encoding.
    void writeRaw(const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }
};

TEST(PersistentJsonFormat, PlainAndScrambledBytes) {
    const std::wstring text = L"{\"a\":1}";
    std::string plain = PersistentJson::encodeDocument(text, false);
    EXPECT_EQ(plain, std::string("\xFF\xFE", 2) + utf16le("{\"a\":1}"));

    std::string scrambled = PersistentJson::encodeDocument(text, true);
    // The scrambled form has 4 marker bytes and 7 characters × 2 = 14 body bytes, and no
    // byte-order mark.
    ASSERT_EQ(scrambled.size(), 4 + 14u);
    EXPECT_EQ(0, std::memcmp(scrambled.data(), tavrin::format::kDocumentScrambleMarker, 4));
    std::string body = utf16le("{\"a\":1}");
    // Each body byte is XOR-ed with the key byte at position i mod 11, so the key repeats every 11
    // bytes.
    for (size_t i = 0; i < body.size(); ++i)
        EXPECT_EQ(static_cast<uint8_t>(scrambled[4 + i]),
                  static_cast<uint8_t>(body[i]) ^ tavrin::format::kDocumentScrambleKey[i % 11])
            << i;
}

TEST(PersistentJsonFormat, DecodesEveryForm) {
    // The é and a character outside the BMP, which needs a surrogate pair, check that the encoding
    // works on full UTF-16.
    const std::wstring text = L"{\"t\":\"caf\u00e9 \U0001F600\"}";
    struct Case {
        std::string bytes;
    } cases[] = {
        {PersistentJson::encodeDocument(text, false)},
        {PersistentJson::encodeDocument(text, true)},
        {PersistentJson::encodeDocument(text, false).substr(2)},        // no byte-order mark
        {PersistentJson::encodeDocument(text, false) + std::string(1, 'x')}, // odd last byte dropped
    };
    // The decoder accepts both forms, a body with no byte-order mark, and a trailing odd byte;
    // empty input gives empty text.
    for (const auto& c : cases) EXPECT_EQ(PersistentJson::decodeDocument(c.bytes), text);
    EXPECT_EQ(PersistentJson::decodeDocument(""), L"");
}

TEST_F(PersistentJsonTest, SaveAndLoadRoundTrip) {
    for (bool scrambled : {false, true}) {
        TestDoc doc(scrambled);
        doc.alpha = true;
        // This value is above the signed 32-bit maximum, so the round trip must keep all 32
        // unsigned bits.
        doc.count = 0x80000001u;
        doc.text = L"caf\u00e9";
        doc.save();
        std::string bytes = testsupport::readFile(file);
        ASSERT_GE(bytes.size(), 4u);
        if (scrambled)
            EXPECT_EQ(0, std::memcmp(bytes.data(), tavrin::format::kDocumentScrambleMarker, 4));
        else
            EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE", 2));
        // The file decodes to exactly the JSON text that the document produces.
        EXPECT_EQ(PersistentJson::decodeDocument(bytes), doc.toJsonText());

        // Either form reads whatever the reading document's own flag says.
        TestDoc back(!scrambled);
        back.load();
        EXPECT_TRUE(back.alpha);
        EXPECT_EQ(back.count, 0x80000001u);
        EXPECT_EQ(back.text, L"caf\u00e9");
    }
    EXPECT_EQ(log.count(LogLevel::Error), 0u) << log.dump();
}

TEST_F(PersistentJsonTest, LoadTable) {
    using Result = PersistentJson::LoadResult;
    struct Case {
        const char* name;
        std::string bytes;
        bool alpha;
        uint32_t count;
        Result result;
    } cases[] = {
        {"empty file", "", false, 7, Result::Malformed},
        {"invalid JSON", utf16le("{\"alpha\": tru"), false, 7, Result::Malformed},
        {"top-level array", utf16le("[1,2,3]"), false, 7, Result::Malformed},
        // The parser's text conversion throws range_error for a lone surrogate escape.
        {"escaped lone surrogate", utf16le(R"({"count":3,"text":"\ud800\u0041"})"), false, 7, Result::Malformed},
        {"wrong type in the middle", utf16le(R"({"text":"x","count":"5","alpha":true})"), true, 7, Result::Malformed},
        {"unknown keys ignored", utf16le(R"({"zzz":1,"count":9})"), false, 9, Result::Loaded},
    };
    // Failed loads leave the defaults (false, 7). In the wrong-type row, alpha still comes back
    // true while count keeps its default, and the whole load is reported as malformed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is cleared for each row, so the counts belong to that row alone.
        log.clear();
        writeRaw(c.bytes);
        TestDoc doc;
        doc.load();
        EXPECT_EQ(doc.alpha, c.alpha);
        EXPECT_EQ(doc.count, c.count);
        EXPECT_EQ(doc.lastLoadResult(), c.result);
        const bool malformed = c.result == Result::Malformed;
        EXPECT_EQ(log.count(LogLevel::Error, L"JSON format != object format, we will have to use the defaults; "
                                             L"file = test.json"),
                  malformed ? 1u : 0u)
            << log.dump();
        if (!malformed) {
            EXPECT_EQ(log.count(LogLevel::Error), 0u) << log.dump();
            // A successful load sets nothing aside.
            EXPECT_TRUE(doc.setAsidePath().empty());
            continue;
        }
        EXPECT_FALSE(doc.lastLoadError().empty());
        // The malformed file is kept, whole, under a name with the time, and its name is free for a
        // save of the values in memory.
        const std::wstring aside = doc.setAsidePath();
        // The aside name is the original path, a UTC time in basic ISO 8601 form, an optional -N
        // counter, and .bad.
        ASSERT_TRUE(std::regex_match(platform::wideToUtf8(aside),
                                     std::regex(R"(C:\\cfg\\test\.json\.\d{8}T\d{6}Z(-\d+)?\.bad)")))
            << platform::wideToUtf8(aside);
        EXPECT_EQ(testsupport::readFile(root.driveC() + "/cfg/" + platform::wideToUtf8(aside.substr(7))), c.bytes);
        // The original name no longer holds the bad bytes.
        EXPECT_TRUE(testsupport::readFile(file).empty());
        EXPECT_TRUE(doc.fileIsSafeToReplace());
        EXPECT_EQ(log.count(LogLevel::Error, L"The unreadable PersistentJson file was kept as " + aside), 1u)
            << log.dump();
    }
    // Neither malformed nor parsed files cause a retry pause.
    EXPECT_TRUE(pauses.empty());
}

// A read-only document's malformed file is never moved: nothing will be written over it.
TEST_F(PersistentJsonTest, AReadOnlyDocumentsMalformedFileStays) {
    writeRaw(utf16le("{\"alpha\": tru"));
    // The second constructor argument makes the document read-only, as the test name shows.
    TestDoc doc(false, true);
    doc.load();
    EXPECT_EQ(doc.lastLoadResult(), PersistentJson::LoadResult::Malformed);
    EXPECT_TRUE(doc.setAsidePath().empty());
    EXPECT_EQ(testsupport::readFile(file), utf16le("{\"alpha\": tru"));
}

// Two malformed files set aside within one second keep both.
TEST_F(PersistentJsonTest, SetAsideNamesNeverReplaceOneAnother) {
    std::vector<std::wstring> asides;
    for (const char* text : {"{1", "{2", "{3"}) {
        writeRaw(utf16le(text));
        TestDoc doc;
        doc.load();
        ASSERT_FALSE(doc.setAsidePath().empty());
        asides.push_back(doc.setAsidePath());
    }
    std::sort(asides.begin(), asides.end());
    // After sorting, unique returns end only if no two names are equal.
    EXPECT_EQ(std::unique(asides.begin(), asides.end()), asides.end());
}

TEST_F(PersistentJsonTest, MissingFileKeepsValuesWithOneWarning) {
    TestDoc doc;
    doc.count = 99;
    doc.load();
    // A missing file leaves the values in memory (99), not the defaults.
    EXPECT_EQ(doc.count, 99u);
    EXPECT_EQ(log.count(LogLevel::Warn, L"PersistentJson file missing, using default values; file = test.json",
                        "PersistentJson"),
              1u);
    // The warning is the only line logged.
    EXPECT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_TRUE(pauses.empty());
}

TEST_F(PersistentJsonTest, LockedForEveryAttempt) {
    writeRaw(PersistentJson::encodeDocument(L"{\"count\":5}", false));
    // A share mode of 0 refuses every other open, so every load attempt fails.
    HANDLE holder = CreateFileW(L"C:\\cfg\\test.json", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    TestDoc doc;
    doc.load();
    CloseHandle(holder);
    // The count stays at 7, the value before the load.
    EXPECT_EQ(doc.count, 7u);
    auto warns = log.find(LogLevel::Warn, L"Permission denied to PersistentJson, possibly locked; file = test.json");
    // Five attempts, each warning counting down attempts_remaining from 5 to 1, with four pauses
    // of 1000 ms between them and none after the last.
    ASSERT_EQ(warns.size(), 5u) << log.dump();
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(warns[i].text.find(L"attempts_remaining = " + std::to_wstring(5 - i)), std::wstring::npos);
    EXPECT_EQ(pauses, (std::vector<DWORD>{1000, 1000, 1000, 1000}));
    EXPECT_EQ(log.count(LogLevel::Error,
                        L"Out of PersistentJson loading attempts, using previous values; file = test.json"),
              1u);
    // The owner of the document learns it, and the file it could not read is not to be replaced.
    EXPECT_EQ(doc.lastLoadResult(), PersistentJson::LoadResult::Unreadable);
    EXPECT_NE(doc.lastLoadError().find(L"being used by another process"), std::wstring::npos)
        << platform::wideToUtf8(doc.lastLoadError());
    // The file was never read, so it must not be written over and is not set aside.
    EXPECT_FALSE(doc.fileIsSafeToReplace());
    EXPECT_TRUE(doc.setAsidePath().empty());
    EXPECT_EQ(testsupport::readFile(file), PersistentJson::encodeDocument(L"{\"count\":5}", false));
}

// A save that another process's lock keeps out answers false with its reason; the file stays.
TEST_F(PersistentJsonTest, ASaveThatGaveUpSaysSo) {
    TestDoc doc;
    doc.count = 1;
    ASSERT_TRUE(doc.save());
    EXPECT_TRUE(doc.lastSaveError().empty());
    const std::string before = testsupport::readFile(file);
    HANDLE holder =
        CreateFileW(L"C:\\cfg\\test.json", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    doc.count = 2;
    EXPECT_FALSE(doc.save());
    CloseHandle(holder);
    EXPECT_NE(doc.lastSaveError().find(L"being used by another process"), std::wstring::npos)
        << platform::wideToUtf8(doc.lastSaveError());
    // The failed save leaves the earlier content untouched.
    EXPECT_EQ(testsupport::readFile(file), before);
    EXPECT_TRUE(doc.save());
    // Once the lock is gone, a save succeeds and clears the old error.
    EXPECT_TRUE(doc.lastSaveError().empty());
}

// Documents are kept to SYSTEM and the Administrators, as the configuration folder's ACL keeps them
// on Windows: here the file is its owner's alone.
TEST_F(PersistentJsonTest, ASavedFileIsForAdministratorsOnly) {
    for (bool scrambled : {false, true}) {
        ::unlink(file.c_str());
        TestDoc doc(scrambled);
        ASSERT_TRUE(doc.save());
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The 07777 mask keeps the permission bits and the setuid, setgid and sticky bits, so any
        // bit beyond owner read and write fails.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // A file an older save left open to everybody is replaced by one that is not.
        ::chmod(file.c_str(), 0644);
        ASSERT_TRUE(doc.save());
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

TEST_F(PersistentJsonTest, ReadOnlyDocumentIsNeverWritten) {
    TestDoc doc(false, true);
    doc.save();
    struct stat st {};
    // Saving a read-only document creates no file.
    EXPECT_NE(::stat(file.c_str(), &st), 0);
    writeRaw("keep");
    doc.save();
    EXPECT_EQ(testsupport::readFile(file), "keep");
}

TEST_F(PersistentJsonTest, FailedReplacementKeepsTheOldContent) {
    TestDoc doc;
    doc.count = 1;
    doc.save();
    const std::string before = testsupport::readFile(file);
    // The hook returns false before the replacement step, so the save gives up before replacing
    // the file.
    PersistentJson::setBeforeReplaceForTests([] { return false; });
    doc.count = 2;
    doc.save();
    EXPECT_EQ(testsupport::readFile(file), before);
    EXPECT_EQ(log.count(LogLevel::Warn, L"Failed to write PersistentJson"), 1u) << log.dump();
    // No temporary file is left behind.
    std::string listing;
    // ls -A also lists dot-files, so a hidden temporary file would show up in the listing.
    int status = testsupport::runProgram({"/bin/ls", "-A", root.driveC() + "/cfg"}, root.path() + "/ls.txt");
    ASSERT_EQ(status, 0);
    EXPECT_EQ(testsupport::readFile(root.path() + "/ls.txt"), "test.json\n");

    // With the hook cleared, the same document saves and a fresh load sees count 2.
    PersistentJson::setBeforeReplaceForTests(nullptr);
    doc.save();
    TestDoc back;
    back.load();
    EXPECT_EQ(back.count, 2u);
}

// A conditional save writes only over the file the caller last saw: a file another program wrote,
// created or removed since is left as it is and the save answers false.
TEST_F(PersistentJsonTest, ASaveUnlessChangedSinceLeavesAnotherProgramsFileAlone) {
    // Stamps the document's path as it stands now.
    const auto stamp = [] { return PersistentJson::stampOf(TestDoc().getFilePath()); };
    // Writes of another program: a save by a move (a new file), or a write in place of another
    // length; both within the same tick of the file times as the save before them.
    const auto movedIn = [&](uint32_t count) {
        TestDoc other;
        other.count = count;
        // Writing a new file and renaming it over the old one puts a different file at the same
        // name.
        std::ofstream(file + ".other", std::ios::binary) << PersistentJson::encodeDocument(other.toJsonText(), false);
        ASSERT_EQ(::rename((file + ".other").c_str(), file.c_str()), 0);
    };
    const auto writtenInPlace = [&](uint32_t count) {
        TestDoc other;
        other.count = count;
        other.text = L"longer than before";
        // Opening with in|out does not truncate, so the longer document overwrites the file in
        // place.
        std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out)
            << PersistentJson::encodeDocument(other.toJsonText(), false);
    };
    enum class Meanwhile { Nothing, MovedIn, WrittenInPlace, Removed, CreatedWhereThereWasNone };
    struct Case {
        Meanwhile meanwhile;
        bool saved;
        // Each row states whether the save went through and which count remains, where 0 means no
        // file.
        uint32_t left; // the count the file holds after the save (0: no file)
    } cases[] = {
        {Meanwhile::Nothing, true, 2},
        {Meanwhile::MovedIn, false, 9},
        {Meanwhile::WrittenInPlace, false, 9},
        {Meanwhile::Removed, false, 0},
        {Meanwhile::CreatedWhereThereWasNone, false, 9},
    };
    for (const Case& c : cases) {
        ::unlink(file.c_str());
        TestDoc doc;
        if (c.meanwhile != Meanwhile::CreatedWhereThereWasNone) {
            doc.count = 1;
            doc.save();
        }
        // The stamp is taken after the document's own save and before the other program acts.
        const PersistentJson::FileStamp seen = stamp();
        switch (c.meanwhile) {
        case Meanwhile::MovedIn:
        case Meanwhile::CreatedWhereThereWasNone: ASSERT_NO_FATAL_FAILURE(movedIn(9)); break;
        case Meanwhile::WrittenInPlace: writtenInPlace(9); break;
        case Meanwhile::Removed: ::unlink(file.c_str()); break;
        case Meanwhile::Nothing: break;
        }
        doc.count = 2;
        EXPECT_EQ(doc.saveUnlessChangedSince(seen), c.saved) << static_cast<int>(c.meanwhile);
        if (c.left == 0) {
            EXPECT_TRUE(testsupport::readFile(file).empty()) << static_cast<int>(c.meanwhile);
            continue;
        }
        TestDoc back;
        back.load();
        EXPECT_EQ(back.count, c.left) << static_cast<int>(c.meanwhile);
    }
    // With no file seen and none there, the first save makes it.
    ::unlink(file.c_str());
    TestDoc first;
    first.count = 5;
    // An empty FileStamp stands for "no file seen", and since none is there, the save proceeds.
    EXPECT_TRUE(first.saveUnlessChangedSince(PersistentJson::FileStamp{}));
    TestDoc back;
    back.load();
    EXPECT_EQ(back.count, 5u);
}

// The configuration folder is the one of the machine the process works on now: a test's next root
// (or a new registry value) is seen at once, not the first folder the process ever computed.
TEST(PersistentJsonFolder, FollowsTheMachineRootAndItsRegistryValue) {
    const char* kValues[] = {"first", "second"};
    for (const char* value : kValues) {
        testsupport::TestRoot root;
        ASSERT_TRUE(testsupport::useConfigFolder(root.driveC()));
        // Before any registry value is set, the folder is the one useConfigFolder chose.
        EXPECT_EQ(PersistentJson::getConfigsBaseDir(), L"C:\\cfg\\");
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor\\Config", 0,
                                KEY_SET_VALUE, &key),
                  ERROR_SUCCESS);
        const std::wstring folder = L"C:\\" + platform::utf8ToWide(value) + L"\\";
        // The size counts the terminator: (n + 1) × 2 bytes.
        ASSERT_EQ(RegSetValueExW(key, L"ConfigsBaseDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                                 static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        // The new value is seen at once, without a restart.
        EXPECT_EQ(PersistentJson::getConfigsBaseDir(), folder);
        TestDoc doc;
        EXPECT_EQ(doc.getFilePath(), folder + L"test.json");
    }
}

TEST_F(PersistentJsonTest, ConfigsBaseDirIsBoundedByTheReturnedBytes) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\TavrinMonitor\\Config", 0,
                            KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    // 260 characters and no terminator: the whole buffer, nothing past it.
    std::wstring full(260, L'x');
    // The size leaves out the terminator: 260 × 2 = 520 bytes fill the buffer, and the result must
    // stop at the returned byte count.
    ASSERT_EQ(RegSetValueExW(key, L"ConfigsBaseDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(full.c_str()),
                             static_cast<DWORD>(full.size() * sizeof(wchar_t))),
              ERROR_SUCCESS);
    EXPECT_EQ(PersistentJson::readConfigsBaseDir(), full);
    // A shorter value without its terminator.
    std::wstring part = L"C:\\abc\\";
    ASSERT_EQ(RegSetValueExW(key, L"ConfigsBaseDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(part.c_str()),
                             static_cast<DWORD>(part.size() * sizeof(wchar_t))),
              ERROR_SUCCESS);
    EXPECT_EQ(PersistentJson::readConfigsBaseDir(), part);
    // Longer than the buffer: ERROR_MORE_DATA.
    std::wstring longer(300, L'y');
    ASSERT_EQ(RegSetValueExW(key, L"ConfigsBaseDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(longer.c_str()),
                             static_cast<DWORD>((longer.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // A value too long for the buffer is reported as a Win32Error, not cut short.
    try {
        PersistentJson::readConfigsBaseDir();
        ADD_FAILURE() << "no exception";
    } catch (const win32::Win32Error& e) {
        EXPECT_EQ(e.code().value(), ERROR_MORE_DATA);
    }
}

TEST_F(PersistentJsonTest, LoadsNeverSeeAPartialFileWhileAnotherProcessSaves) {
    // A scrambled file exists before the child starts saving.
    TestDoc first(true);
    first.save();
    // The recorder is replaced by a real 1 ms sleep, so retries made while the child holds the
    // file actually wait.
    PersistentJson::setSleepForTests([](DWORD) { usleep(1000); });
    const std::string saver = testsupport::binPath("logpipe_json_saver");
    pid_t child = fork();
    if (child == 0) {
        execl(saver.c_str(), "logpipe_json_saver", "40", nullptr);
        // If exec fails, the child exits at once instead of running on through the test code.
        _exit(127);
    }
    ASSERT_GT(child, 0);
    int loads = 0;
    int status = 0;
    // Loads run until the child exits. Each load must see either the defaults or one of the two
    // whole documents, never a mix or a truncated one.
    while (waitpid(child, &status, WNOHANG) == 0) {
        TestDoc doc;
        doc.load();
        ++loads;
        bool isDefault = doc.count == 7 && doc.text == L"default";
        bool isA = doc.count == 1 && doc.alpha && doc.text == std::wstring(40000, L'a');
        bool isB = doc.count == 2 && !doc.alpha && doc.text == std::wstring(60000, L'b');
        ASSERT_TRUE(isDefault || isA || isB) << "count " << doc.count << " text length " << doc.text.size();
    }
    // The saver itself must finish with status 0.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GT(loads, 0);
    // No load found a malformed file, so no half-written file was ever read.
    EXPECT_EQ(log.count(LogLevel::Error, L"JSON format != object format"), 0u) << log.dump();
}

} // namespace
