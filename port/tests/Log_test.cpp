/*
 * Tests the Log front end. The LOG_* macros pack the file name, line, scrambled message and each
 * argument into a length-prefixed payload that goes to an etw provider. LogCapture decodes that
 * payload back into format, arguments, file, level and rendered text. The tests cover the exact
 * byte layout, scrambling, level-to-descriptor mapping, the global install and instance lifecycle,
 * THROW_LOGGED records, reentrant calls, replacing the Log while threads log and trimming payloads
 * to 65535 bytes. Tests that need their own provider install a Log through Log::install and
 * reinstall the Log it returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstring>
#include <thread>

#include "port/documents/FormatConstants.h"
#include "port/logging/Log.h"
#include "port/logging/LogMessage.h"
#include "port/strings/Strings.h"
#include "port/errors/Throw.h"
#include "port/errors/Win32Error.h"
#include "port/testsupport/LogCapture.h"

using tavrin::Log;
using tavrin::LogLevel;
using testsupport::LogCapture;

namespace {

// Each 16-bit unit becomes its low byte, then its high byte. For example, {'w', 0xE9} becomes
// "w\0\xE9\0", and a character outside the BMP is passed as its two surrogate units.
std::string u16le(std::initializer_list<uint16_t> units) {
    std::string s;
    for (uint16_t u : units) {
        s.push_back(static_cast<char>(u & 0xFF));
        s.push_back(static_cast<char>(u >> 8));
    }
    return s;
}

// The object's bytes in host order, sizeof v long, which matches how the payload stores numbers.
template <typename T>
std::string raw(T v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// Underlying type int16_t, so Red is expected to pack as a 2-byte -2.
enum class Colour : int16_t { Red = -2 };

// Keeps the payloads; used where a test needs its own provider.
class RecordingProvider : public etw::IEtwProvider {
public:
    // count is optional. When it is null, write only records the descriptor and payload.
    explicit RecordingProvider(std::atomic<int>* count = nullptr) : count_(count) {}
    void write(const etw::EtwEvent& event) override {
        descriptors.push_back(event.descriptor);
        payloads.push_back(event.payload());
        if (count_) ++*count_;
    }
    std::vector<EVENT_DESCRIPTOR> descriptors;
    std::vector<std::vector<uint8_t>> payloads;

private:
    std::atomic<int>* count_;
};

} // namespace

// Each LOG_INFO call below yields one captured line, matched to want by position. Narrow strings
// pack as raw bytes and wide strings as UTF-16LE. Embedded NULs survive because length comes from
// the string object, not from a terminator. Each integer keeps its own width, from 1 byte for
// int8_t to 8 for long long. bool packs as 1 byte, pointers as 8 bytes and the enum as its int16_t
// underlying type. Both empty strings pack to no bytes.
TEST(Log, EveryArgumentKindPacksAndDecodesBack) {
    LogCapture capture;
    const char narrowArray[] = "array";
    const wchar_t wideArray[] = L"wide array";
    const char* narrowPtr = "narrow";
    const wchar_t* widePtr = L"w\u00e9";
    std::string narrowObj("obj\0ect", 7);
    std::wstring wideObj = L"pair \U0001F600";
    int marker = 0;
    struct Case {
        std::wstring format;
        std::string bytes;
        std::wstring text;
    };
    std::vector<Case> want = {
        {L"%S", "array", L"array"},
        {L"%s", u16le({'w', 'i', 'd', 'e', ' ', 'a', 'r', 'r', 'a', 'y'}), L"wide array"},
        {L"%S", "narrow", L"narrow"},
        {L"%s", u16le({'w', 0xE9}), L"w\u00e9"},
        {L"%S", std::string("obj\0ect", 7), std::wstring(L"obj\0ect", 7)},
        {L"%s", u16le({'p', 'a', 'i', 'r', ' ', 0xD83D, 0xDE00}), L"pair \U0001F600"},
        {L"%S", "view", L"view"},
        {L"%s", u16le({'v'}), L"v"},
        {L"%d", raw<int8_t>(-5), L"-5"},
        {L"%d", raw<int16_t>(-300), L"-300"},
        {L"%d", raw<int32_t>(-70000), L"-70000"},
        {L"%d", raw<int64_t>(-5000000000LL), L"-5000000000"},
        {L"%u", raw<uint32_t>(4000000000u), L"4000000000"},
        {L"%x", raw<DWORD>(0xBEEF), L"beef"},
        {L"%f", raw<float>(1.5f), L"1.500000"},
        {L"%f", raw<double>(0.25), L"0.250000"},
        {L"%p", raw<uint64_t>(reinterpret_cast<uintptr_t>(&marker)), L""},
        {L"%p", raw<uint64_t>(0), L"0"},
        {L"%d", raw<int16_t>(-2), L"-2"},
        {L"%d", raw<bool>(true), L"1"},
        {L"%S", "", L""},
        {L"%s", "", L""},
    };
    LOG_INFO(L"%S", narrowArray);
    LOG_INFO(L"%s", wideArray);
    LOG_INFO(L"%S", narrowPtr);
    LOG_INFO(L"%s", widePtr);
    LOG_INFO(L"%S", narrowObj);
    LOG_INFO(L"%s", wideObj);
    LOG_INFO(L"%S", std::string_view("view"));
    LOG_INFO(L"%s", std::wstring_view(L"v"));
    LOG_INFO(L"%d", static_cast<int8_t>(-5));
    LOG_INFO(L"%d", static_cast<int16_t>(-300));
    LOG_INFO(L"%d", -70000);
    LOG_INFO(L"%d", -5000000000LL);
    LOG_INFO(L"%u", 4000000000u);
    LOG_INFO(L"%x", static_cast<DWORD>(0xBEEF));
    LOG_INFO(L"%f", 1.5f);
    LOG_INFO(L"%f", 0.25);
    LOG_INFO(L"%p", &marker);
    LOG_INFO(L"%p", nullptr);
    LOG_INFO(L"%d", Colour::Red);
    LOG_INFO(L"%d", true);
    LOG_INFO(L"%S", "");
    LOG_INFO(L"%s", L"");

    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), want.size());
    char pointerText[32];
    std::snprintf(pointerText, sizeof pointerText, "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&marker)));
    // The pointer's text, lowercase hex with no prefix, is known only at run time. It fills
    // want[16], the &marker case.
    want[16].text = utf8ToUtf16(pointerText);
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].format, want[i].format);
        ASSERT_EQ(lines[i].arguments.size(), 1u);
        EXPECT_EQ(lines[i].arguments[0], want[i].bytes);
        EXPECT_EQ(lines[i].text, want[i].text);
        // The macros record this source file as "Log_test", with no directory or extension.
        EXPECT_EQ(lines[i].file, "Log_test");
        EXPECT_EQ(lines[i].level, LogLevel::Info);
    }
}

TEST(Log, PayloadLayoutIsExact) {
    LogCapture capture;
    // Trace of the expected payload: length 14 and "PersistentJson", then the 2-byte line, then
    // length 6 for the three UTF-16 units. The scrambled message bytes follow. Last comes the
    // argument as length 4 plus the int32_t 7.
    LOG_AT(LogLevel::Error, "PersistentJson", L"a%d", 7);
    // This must stay directly below the LOG_AT call, since it recovers that call's line.
    const unsigned line = __LINE__ - 1;
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string message = u16le({'a', '%', 'd'});
    tavrin::scrambleLogText(message.data(), message.size());
    std::string want = raw<uint16_t>(14) + "PersistentJson" + raw<uint16_t>(static_cast<uint16_t>(line)) +
                       raw<uint16_t>(6) + message + raw<uint16_t>(4) + raw<int32_t>(7);
    EXPECT_EQ(lines[0].payload, want);
    // The message travels scrambled: its plain UTF-16LE bytes do not appear.
    EXPECT_EQ(lines[0].payload.find(u16le({'a', '%', 'd'})), std::string::npos);
    EXPECT_EQ(lines[0].text, L"a7");
    EXPECT_EQ(lines[0].levelName, L"ERROR");
    EXPECT_EQ(lines[0].threadId, GetCurrentThreadId());
}

TEST(Log, CallsWithoutArgumentsAndEmptyMessages) {
    LogCapture capture;
    LOG_AT(LogLevel::Trace, "F", L"plain");
    LOG_AT(LogLevel::Trace, "F", L"", std::string(), 3);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Trace: 2-byte file length plus "F", then a 2-byte line, then a 2-byte message length and 10
    // bytes for the five UTF-16 units of "plain".
    EXPECT_EQ(lines[0].payload.size(), 2u + 1 + 2 + 2 + 10);
    EXPECT_TRUE(lines[0].arguments.empty());
    EXPECT_EQ(lines[0].text, L"plain");
    // Empty message: length 0, then the arguments (an empty string is a length item of 0).
    EXPECT_EQ(lines[1].payload.substr(5), raw<uint16_t>(0) + raw<uint16_t>(0) + raw<uint16_t>(4) + raw<int>(3));
}

// Scrambling XORs each byte with kLogScrambleKey, whose 10 bytes repeat. Applying it a second time
// restores the original bytes.
TEST(Log, ScramblingTwiceGivesThePlainText) {
    std::string text = u16le({'H', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'});
    std::string copy = text;
    tavrin::scrambleLogText(copy.data(), copy.size());
    EXPECT_NE(copy, text);
    for (size_t i = 0; i < copy.size(); ++i)
        EXPECT_EQ(static_cast<uint8_t>(copy[i] ^ text[i]), tavrin::format::kLogScrambleKey[i % 10]);
    tavrin::scrambleLogText(copy.data(), copy.size());
    EXPECT_EQ(copy, text);
}

// The Log owns the provider through the unique_ptr, and the raw pointer is used only while log
// lives. Levels 1 to 5 must give descriptors whose Level equals the number, with Id 1, Keyword 5
// and Version and Task 0. Levels 0 and 6 throw out_of_range before anything reaches the provider.
TEST(Log, LevelsPickTheirDescriptorsAndOthersThrow) {
    auto* provider = new RecordingProvider;
    Log log{std::unique_ptr<etw::IEtwProvider>(provider)};
    for (int level = 1; level <= 5; ++level) log.log(static_cast<LogLevel>(level), "F", 1, L"x");
    ASSERT_EQ(provider->descriptors.size(), 5u);
    for (int level = 1; level <= 5; ++level) {
        const EVENT_DESCRIPTOR& d = provider->descriptors[level - 1];
        EXPECT_EQ(d.Level, level);
        EXPECT_EQ(d.Id, 1);
        EXPECT_EQ(d.Keyword, 5u);
        EXPECT_EQ(d.Version, 0);
        EXPECT_EQ(d.Task, 0);
    }
    EXPECT_THROW(log.log(static_cast<LogLevel>(0), "F", 1, L"x"), std::out_of_range);
    EXPECT_THROW(log.log(static_cast<LogLevel>(6), "F", 1, L"x", 5), std::out_of_range);
    EXPECT_EQ(provider->descriptors.size(), 5u);
}

TEST(Log, NothingHappensWithoutALogOrWithoutAProvider) {
    // This test needs no installed Log at its start, so every test that installs one must
    // reinstall the previous Log or nullptr.
    ASSERT_FALSE(Log::isInitialized());
    int evaluated = 0;
    auto arg = [&] { return ++evaluated; };
    // Without a Log the macro skips its arguments entirely, so arg() is never called.
    LOG_ERROR(L"%d", arg());
    EXPECT_EQ(evaluated, 0);
    EXPECT_THROW(Log::instance(), std::logic_error);

    // A Log built without a provider is enough to count as initialized and to evaluate arguments.
    Log::install(std::make_unique<Log>());
    EXPECT_TRUE(Log::isInitialized());
    LOG_ERROR(L"%d", arg());
    EXPECT_EQ(evaluated, 1);
    Log::install(nullptr);
    EXPECT_FALSE(Log::isInitialized());
}

TEST(Log, ExceptionRecordHasItsFixedShape) {
    LogCapture capture;
    unsigned throwLine = 0;
    try {
        // The comma expression stores __LINE__ on the same line as the throw, so it matches the
        // line the record reports. The record is a Warn line carrying four arguments: exception
        // type, what() text, file and line.
        throwLine = __LINE__, THROW_LOGGED(win32::Win32Error, 5, L"Win32 Error");
    } catch (const win32::Win32Error& e) {
        EXPECT_EQ(e.code().value(), 5);
    }
    auto lines = capture.find(LogLevel::Warn, L"Exception thrown");
    ASSERT_EQ(lines.size(), 1u);
    const auto& l = lines[0];
    EXPECT_EQ(l.format, tavrin::format::kExceptionRecordFormat);
    // Message length field: 60 characters, 120 bytes.
    EXPECT_EQ(l.payload.substr(2 + 8 + 2, 2), raw<uint16_t>(120));
    ASSERT_EQ(l.arguments.size(), 4u);
    EXPECT_EQ(l.arguments[0], "win32::Win32Error");
    EXPECT_EQ(l.arguments[1], "Win32 Error: Access is denied.");
    EXPECT_EQ(l.arguments[2], "Log_test");
    EXPECT_EQ(l.arguments[3], raw<int32_t>(static_cast<int32_t>(throwLine)));
    EXPECT_EQ(l.file, "Log_test");
    EXPECT_EQ(l.line, throwLine);
    EXPECT_EQ(l.text, L"Exception thrown; type = win32::Win32Error, what = Win32 Error: Access is denied., file = "
                      L"Log_test, line = " + std::to_wstring(throwLine));

    // THROW_LOGGED_AT replaces this file's name with the given one in both the argument and the
    // record's file field.
    EXPECT_THROW(THROW_LOGGED_AT("ScopeGuard", std::invalid_argument, "Bad value"), std::invalid_argument);
    auto named = capture.find(LogLevel::Warn, L"type = std::invalid_argument, what = Bad value, file = ScopeGuard");
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].file, "ScopeGuard");
}

namespace {
// A provider that disturbs the thread's last error, as a real pipeline writing files may.
class LastErrorChangingProvider : public etw::IEtwProvider {
public:
    void write(const etw::EtwEvent&) override {
        ++writes;
        SetLastError(1234);
    }
    int writes = 0;
};
} // namespace

// Win32Error takes its code, 5, from the thread's last error. The provider overwrites the last
// error with 1234 during the logged write. After the throw the last error is still 5, so it is
// read once and restored after logging. The context expression must be evaluated only once, even
// though it feeds both the exception and the record.
TEST(Log, ThrowTakesTheFailureValuesOnce) {
    auto* provider = new LastErrorChangingProvider;
    auto previous = Log::install(std::make_unique<Log>(std::unique_ptr<etw::IEtwProvider>(provider)));
    int evaluations = 0;
    auto context = [&] {
        ++evaluations;
        return std::wstring(L"Win32 Error");
    };
    SetLastError(5);
    try {
        THROW_LOGGED(win32::Win32Error, context());
        FAIL() << "no throw";
    } catch (const win32::Win32Error& e) {
        EXPECT_EQ(e.code().value(), 5);
        EXPECT_STREQ(e.what(), "Win32 Error: Access is denied.");
    }
    EXPECT_EQ(GetLastError(), 5u);
    EXPECT_EQ(evaluations, 1);
    EXPECT_EQ(provider->writes, 1);
    // The Log that was installed before is put back, whether or not it is null.
    Log::install(std::move(previous));

    // Without a Log nothing is written and the exception is the same.
    SetLastError(2);
    EXPECT_THROW(THROW_LOGGED(win32::Win32Error, context()), win32::Win32Error);
    EXPECT_EQ(evaluations, 2);
}

namespace {
// Logs from inside its own write, as a writer that reports its own failure would.
class ReenteringProvider : public etw::IEtwProvider {
public:
    void write(const etw::EtwEvent&) override {
        ++writes;
        LOG_ERROR(L"nested");
        EXPECT_THROW(Log::install(nullptr), std::logic_error);
    }
    std::atomic<int> writes{0};
};
} // namespace

// The nested LOG_ERROR is dropped, so writes counts only the outer call. The second outer call is
// counted, so the guard against reentry ends when the first call returns.
TEST(Log, ACallFromInsideALogCallIsDropped) {
    auto* provider = new ReenteringProvider;
    auto previous = Log::install(std::make_unique<Log>(std::unique_ptr<etw::IEtwProvider>(provider)));
    LOG_INFO(L"outer");
    EXPECT_EQ(provider->writes, 1);
    LOG_INFO(L"again");
    EXPECT_EQ(provider->writes, 2);
    Log::install(std::move(previous));
}

namespace {
// Fails the test when written after its Log was destroyed.
class GuardedProvider : public etw::IEtwProvider {
public:
    explicit GuardedProvider(std::atomic<long>& writes) : writes_(writes) {}
    ~GuardedProvider() override { alive_ = false; }
    void write(const etw::EtwEvent& event) override {
        ASSERT_TRUE(alive_.load());
        std::vector<uint8_t> copy = event.payload(); // reads every item while the Log lives
        ASSERT_GT(copy.size(), 6u);
        ++writes_;
    }

private:
    std::atomic<bool> alive_{true};
    std::atomic<long>& writes_;
};
} // namespace

// Six threads log without pause while the main thread replaces the Log 100 times. old.reset()
// destroys the previous Log and its GuardedProvider, so a call still running inside it would fail
// that provider's check. In rounds 0 and 50 the Log is also removed briefly. Each round waits, up
// to ten seconds, for ten writes into the new Log, so the total must reach at least 1000.
TEST(Log, ConcurrentLoggingWhileTheLogIsReplaced) {
    std::atomic<long> writes{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 6; ++t)
        loggers.emplace_back([&, t] {
            long n = 0;
            while (!stop) {
                LOG_INFO(L"thread %d call %d %s", t, static_cast<int>(n++), std::wstring(L"text"));
                LOG_AT(LogLevel::Trace, "Other", L"%S", "x");
            }
        });
    for (int round = 0; round < 100; ++round) {
        auto old = Log::install(std::make_unique<Log>(std::make_unique<GuardedProvider>(writes)));
        old.reset(); // destroys the previous Log and its provider: no call may still be inside
        // Let the loggers into this Log before replacing it again.
        const long before = writes.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (writes.load() < before + 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (round % 50 == 0) Log::install(nullptr).reset();
    }
    stop = true;
    for (auto& t : loggers) t.join();
    Log::install(nullptr).reset();
    EXPECT_GE(writes.load(), 100 * 10);
}

// Each case makes a payload larger than 65535 bytes. The wide string has at least 40000 UTF-16
// units, and each narrow string is 70000 bytes. The payload must come back between 65531 and 65535
// bytes, and every length field must still be readable.
TEST(Log, OversizedPayloadsCutTheirLongestStrings) {
    // Wide text with a surrogate pair straddling every possible cut point near the limit.
    std::wstring wide;
    while (wide.size() < 40000) wide += L"ab\U0001F600";
    std::string narrowLong(70000, 'n');
    std::string accents;
    while (accents.size() < 70000) accents += "\xC3\xA9"; // two-byte UTF-8 sequences
    std::string shortText = "short";

    struct Case {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"wide", [&] { LOG_INFO(L"%s %d", wide, 1); }},
        {"narrow and short", [&] { LOG_INFO(L"%S %S %s", narrowLong, shortText, wide); }},
        {"utf8", [&] { LOG_INFO(L"%S", accents); }},
        {"many", [&] { LOG_INFO(L"%S %S %S %S", narrowLong, narrowLong, accents, shortText); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        c.call();
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        const auto& l = lines[0];
        // The decoder walked every length field to the exact end.
        EXPECT_LE(l.payload.size(), 65535u);
        EXPECT_GE(l.payload.size(), 65535u - 4);
        for (const auto& a : l.arguments) {
            // The checks skip the short string, the 4-byte int argument and the cut narrow ASCII
            // strings, since any cut of those is valid.
            if (a == shortText || a.size() == 4) continue;
            if (a.find('n') == 0) continue;
            // A cut UTF-8 é string must keep an even length, because every é is two bytes.
            if (a.find("\xC3") == 0) {
                EXPECT_EQ(a.size() % 2, 0u) << "cut inside a UTF-8 sequence";
                continue;
            }
            // UTF-16: even, and the last unit is not a lone high surrogate.
            ASSERT_EQ(a.size() % 2, 0u);
            // The last UTF-16 unit, read little-endian. If it were a high surrogate, the cut would
            // have split a pair.
            unsigned last = static_cast<uint8_t>(a[a.size() - 2]) | (static_cast<uint8_t>(a[a.size() - 1]) << 8);
            EXPECT_FALSE(last >= 0xD800 && last <= 0xDBFF);
        }
    }
    // The short string is never cut while a longer one can give way.
    LogCapture capture;
    LOG_INFO(L"%S %S", narrowLong, shortText);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].arguments[1], shortText);
    EXPECT_EQ(lines[0].payload.size(), 65535u);
}
