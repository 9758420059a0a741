/*
 * Tests runGuarded, which calls a callback and turns any exception other than a task cancellation
 * into a false result with one log record, while cancellations are rethrown. Also tests
 * ScopeGuard, whose action runs at scope end according to its When mode and whose own failures are
 * logged and swallowed. Finally tests the message text of SE_Exception. Log records are checked
 * through LogCapture by level, source tag and a text fragment.
 */
#include <gtest/gtest.h>

#include <cpprest/http_msg.h>
#include <pplx/pplxtasks.h>

#include "port/errors/SE_Exception.h"
#include "port/errors/ScopeGuard.h"
#include "port/errors/UtilitiesBase.h"
#include "port/testsupport/LogCapture.h"

using tavrin::LogLevel;
using testsupport::LogCapture;

TEST(RunGuarded, CatchOrderTable) {
    // Static, so the thrown pointer still refers to a live object when the handler reads it.
    static std::runtime_error pointee("pointed at");
    enum Result { True, False, Rethrows };
    // Each row gives the callback, the expected return or rethrow, and the level and text of the
    // single expected record. HTTP errors log only at trace level, and a thrown exception pointer
    // is reported with its dynamic type name.
    struct Case {
        const char* name;
        std::function<bool()> callback;
        Result result;
        LogLevel level;
        const wchar_t* text; // expected record; null for none
    } cases[] = {
        {"true", [] { return true; }, True, LogLevel::Trace, nullptr},
        {"false", [] { return false; }, False, LogLevel::Trace, nullptr},
        {"runtime_error", []() -> bool { throw std::runtime_error("boom"); }, False, LogLevel::Error,
         L"Got unhandled std::runtime_error exception boom (job)"},
        {"http_exception", []() -> bool { throw web::http::http_exception(12, "net down"); }, False, LogLevel::Trace,
         L"Got unhandled HTTP exception (net down:12)"},
        {"task_canceled", []() -> bool { throw pplx::task_canceled(); }, Rethrows, LogLevel::Trace,
         L"Got task canceled exception (job)"},
        {"pointer", []() -> bool { throw static_cast<std::exception*>(&pointee); }, False, LogLevel::Error,
         L"Got unhandled exception std::runtime_error pointer pointed at (job) !Fix me, never throw new object"},
        {"int", []() -> bool { throw 42; }, False, LogLevel::Error, L"Caught unknown exception! job"},
        {"empty", std::function<bool()>(), False, LogLevel::Error, L"Got unhandled std::bad_function_call exception"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        // task_canceled is the only case that escapes runGuarded. The others return the callback's
        // value, or false after a throw.
        if (c.result == Rethrows) {
            EXPECT_THROW(runGuarded(c.callback, L"job"), pplx::task_canceled);
        } else {
            EXPECT_EQ(runGuarded(c.callback, L"job"), c.result == True);
        }
        auto lines = capture.lines();
        if (!c.text) {
            EXPECT_TRUE(lines.empty()) << capture.dump();
            continue;
        }
        // Each failing case writes exactly one record, tagged UtilitiesBase.
        ASSERT_EQ(lines.size(), 1u) << capture.dump();
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_EQ(lines[0].file, "UtilitiesBase");
        EXPECT_NE(lines[0].text.find(c.text), std::wstring::npos) << capture.dump();
    }
}

TEST(RunGuarded, CallbacksWithoutResult) {
    LogCapture capture;
    int runs = 0;
    // A void callback counts as success once it returns, while a bool callback's own value is
    // passed back.
    EXPECT_TRUE(runGuarded([&] { ++runs; }, L"void"));
    EXPECT_FALSE(runGuarded([&]() { throw std::logic_error("bad"); }, L"void"));
    EXPECT_TRUE(runGuarded([&] { return ++runs > 0; }, L"bool"));
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(capture.count(LogLevel::Error, L"Got unhandled std::logic_error exception bad (void)"), 1u);
    // Without a Log nothing is written and the answers are the same.
}

TEST(RunGuarded, WorksWithoutALog) {
    // Requires that no earlier test left a Log initialised. The results must match those with
    // logging.
    ASSERT_FALSE(tavrin::Log::isInitialized());
    EXPECT_FALSE(runGuarded([]() -> bool { throw std::runtime_error("x"); }, L"n"));
    EXPECT_THROW(runGuarded([]() -> bool { throw pplx::task_canceled(); }, L"n"), pplx::task_canceled);
}

namespace {
// Runs a guard of the given mode in a scope that ends in the given way; answers whether its
// action ran.
enum class Exit { Normal, Exception, DestructorDuringUnwinding };

bool guardRan(ScopeGuard::When when, Exit exit) {
    bool ran = false;
    auto scope = [&] {
        ScopeGuard guard(when, L"g", [&] { ran = true; });
        if (exit == Exit::Exception) throw std::runtime_error("leave");
    };
    if (exit == Exit::DestructorDuringUnwinding) {
        // The guard lives in a destructor that runs while another exception unwinds: its own
        // scope ends normally.
        struct RunsAtUnwind {
            std::function<void()> body;
            ~RunsAtUnwind() { body(); }
        };
        try {
            // Its destructor runs the scope while "outer" unwinds. The scope throws nothing here,
            // since only Exit::Exception reaches the throw.
            RunsAtUnwind r{scope};
            throw std::runtime_error("outer");
        } catch (const std::runtime_error&) {
        }
        return ran;
    }
    try {
        scope();
    } catch (const std::runtime_error&) {
    }
    return ran;
}
} // namespace

TEST(ScopeGuard, ModesAgainstWaysOfLeaving) {
    using W = ScopeGuard::When;
    // The unwinding rows show the modes follow the guard's own scope: an outer exception is in
    // flight, yet OnSuccess runs and OnException does not, as after a normal exit.
    struct Case {
        W when;
        Exit exit;
        bool runs;
    } cases[] = {
        {W::Always, Exit::Normal, true},
        {W::Always, Exit::Exception, true},
        {W::Always, Exit::DestructorDuringUnwinding, true},
        {W::OnException, Exit::Normal, false},
        {W::OnException, Exit::Exception, true},
        {W::OnException, Exit::DestructorDuringUnwinding, false},
        {W::OnSuccess, Exit::Normal, true},
        {W::OnSuccess, Exit::Exception, false},
        {W::OnSuccess, Exit::DestructorDuringUnwinding, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(guardRan(c.when, c.exit), c.runs)
            << "mode " << static_cast<int>(c.when) << " exit " << static_cast<int>(c.exit);
}

TEST(ScopeGuard, FailingActionsAndBadModes) {
    LogCapture capture;
    {
        // The action's exception is logged at error with the guard's name and does not leave the
        // destructor.
        ScopeGuard guard(ScopeGuard::When::Always, L"cleanup", [] { throw std::runtime_error("oops"); });
    }
    EXPECT_EQ(capture.count(LogLevel::Error, L"Got unhandled std::runtime_error exception oops (cleanup)"), 1u);
    // A cancellation cannot leave a destructor: it is logged at TRACE and swallowed.
    {
        ScopeGuard guard(ScopeGuard::When::Always, L"cancel", [] { throw pplx::task_canceled(); });
    }
    EXPECT_EQ(capture.count(LogLevel::Trace, L"Got task canceled exception (cancel)"), 1u);
    bool ran = false;
    {
        ScopeGuard guard(ScopeGuard::When::Always, [&] { ran = true; });
        // dismiss cancels the action even in Always mode.
        guard.dismiss();
    }
    EXPECT_FALSE(ran);

    capture.clear();
    try {
        // 3 lies outside the When values. The constructor throws invalid_argument and logs one
        // warning tagged ScopeGuard.
        ScopeGuard bad(static_cast<ScopeGuard::When>(3), [] {});
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Bad value for \"when\".");
    }
    EXPECT_EQ(capture.count(LogLevel::Warn, L"what = Bad value for \"when\"., file = ScopeGuard", "ScopeGuard"), 1u)
        << capture.dump();
}

TEST(SE_Exception, MessageFormat) {
    // The last error is read when the exception is built and printed in lower-case hex after
    // "LE:", so 0x1F shows as 1f below.
    SetLastError(0);
    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    record.ExceptionAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(0x12AB));
    EXCEPTION_POINTERS pointers{&record, nullptr};
    tavrin::SE_Exception e(EXCEPTION_ACCESS_VIOLATION, &pointers);
    // The code is printed in lower-case hex without leading zeros, and the address after @ as 16
    // upper-case digits.
    EXPECT_STREQ(e.what(), "SE Exception: Code: c0000005 @00000000000012AB LE: 0");
    EXPECT_EQ(e.code(), EXCEPTION_ACCESS_VIOLATION);

    SetLastError(0x1F);
    tavrin::SE_Exception bare(0x80000003u, nullptr);
    // With no pointers, or with pointers that have no record, the address part is left out.
    EXPECT_STREQ(bare.what(), "SE Exception: Code: 80000003 LE: 1f");
    EXCEPTION_POINTERS noRecord{nullptr, nullptr};
    EXPECT_STREQ(tavrin::SE_Exception(5, &noRecord).what(), "SE Exception: Code: 5 LE: 1f");
    tavrin::SE_Exception copy(e);
    EXPECT_STREQ(copy.what(), e.what());
    // The copy keeps the same pointers value as the original.
    EXPECT_EQ(copy.pointers(), &pointers);

    tavrin::AutoSETranslator marker;
    // translateStructuredException turns a structured exception code into a thrown SE_Exception.
    // Here it is called directly while an AutoSETranslator is in scope.
    EXPECT_THROW(tavrin::translateStructuredException(EXCEPTION_INT_DIVIDE_BY_ZERO, nullptr), tavrin::SE_Exception);
}
