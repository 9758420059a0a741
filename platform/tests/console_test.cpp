#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <sstream>

#include "platform/testsupport/ChildProcess.h"
#include "platform/testsupport/TestRoot.h"
#include "windows.h"

using testsupport::ChildProcess;

namespace {
BOOL neverCalled(DWORD) { return TRUE; }

struct Call {
    std::string name;
    DWORD event = 0;
    long thread = 0;
};

Call parse(const std::string& line) {
    std::istringstream in(line);
    Call c;
    in >> c.name >> c.event >> c.thread;
    return c;
}
} // namespace

// Each signal reaches the handlers as its console event, on a thread other than the main thread;
// what happens to the process afterwards depends on the event and the handlers' answers.
TEST(ConsoleCtrlHandler, SignalsBecomeConsoleEvents) {
    struct Case {
        const char* mode;
        int signal;
        std::vector<std::string> calls; // "<handler> <event>" in call order
        int diesBy;                     // 0: the process stays
    } cases[] = {
        {"handled", SIGINT, {"handler 0"}, 0},
        {"handled", SIGQUIT, {"handler 1"}, 0},
        {"unhandled", SIGINT, {"handler 0"}, SIGINT},      // the default handler ends the process
        {"handled", SIGHUP, {"handler 2"}, SIGHUP},        // close ends the process even when handled
        {"handled", SIGTERM, {"handler 6"}, SIGTERM},      // so does shutdown
        {"ignore", SIGINT, {}, 0},                         // Ctrl-C ignored: no handler runs
        {"ignore", SIGQUIT, {"handler 1"}, 0},             // other events still arrive
        {"two", SIGINT, {"newer 0", "older 0"}, 0},        // newest first, until one answers TRUE
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " signal " + std::to_string(c.signal));
        ChildProcess child({testsupport::binPath("console_ctrl"), c.mode});
        auto ready = child.readLine();
        ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0);
        long mainThread = std::stol(ready->substr(6));
        child.signal(c.signal);
        for (auto& expected : c.calls) {
            auto line = child.readLine();
            ASSERT_TRUE(line) << "missing call " << expected;
            Call call = parse(*line);
            EXPECT_EQ(call.name + " " + std::to_string(call.event), expected);
            EXPECT_NE(call.thread, mainThread);
        }
        if (c.diesBy) {
            auto status = child.wait();
            ASSERT_TRUE(status);
            ASSERT_TRUE(WIFSIGNALED(*status));
            EXPECT_EQ(WTERMSIG(*status), c.diesBy);
        } else {
            // Still running; the close event then ends it.
            EXPECT_FALSE(child.wait(std::chrono::milliseconds(200)));
            child.signal(SIGHUP);
            auto status = child.wait();
            ASSERT_TRUE(status);
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP);
            if (c.calls.empty()) {
                EXPECT_EQ(child.readAll().find("handler 0"), std::string::npos);
            }
        }
    }
}

TEST(ConsoleCtrlHandler, RemovingAnUnknownHandlerFails) {
    EXPECT_TRUE(SetConsoleCtrlHandler(neverCalled, TRUE));
    EXPECT_TRUE(SetConsoleCtrlHandler(neverCalled, FALSE));
    SetLastError(0);
    EXPECT_FALSE(SetConsoleCtrlHandler(neverCalled, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
