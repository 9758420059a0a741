// The agent stop event: created once, waitable by users, settable by administrators only, and an
// existing event that others could set is refused.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <future>
#include <string>

#include "port/service/AgentStop.h"
#include "platform/testsupport/ChildProcess.h"
#include "port/security/Dacl.h"
#include "port/security/SecurityDesc.h"
#include "port/security/Sid.h"
#include "platform/testsupport/TestRoot.h"
#include "port/testsupport/LogCapture.h"

using testsupport::ChildProcess;
using testsupport::LogCapture;
using testsupport::TestRoot;

namespace {

// The name the agent's stop event is expected to have; the second test's squatter takes the same
// name as a narrow string.
const wchar_t kName[] = L"Global\\StopCorvaneEvent";

// The helper binary runs in the modes "open", "set" and "probe".
std::string helper() { return testsupport::binPath("agentstop_helper"); }

// These options start a child as the unprivileged nobody user and group.
ChildProcess::Options asNobody() {
    ChildProcess::Options o;
    o.user = testsupport::nobodyUid();
    o.group = testsupport::nobodyGid();
    return o;
}

class AgentStop : public ::testing::Test {
protected:
    void SetUp() override {
        // The event's owner (principal self) is one that only an administrator may assign.
        SKIP_UNLESS_ROOT("the agent runs as SYSTEM, users run as nobody");
    }
};

// The one test that calls getAgentStopEvent in this process (its handle is kept for the process).
TEST_F(AgentStop, CreatedOnceWaitableByUsersSetByAdministrators) {
    TestRoot root;
    LogCapture log;
    HANDLE event = tavrin::getAgentStopEvent();
    ASSERT_NE(event, nullptr);
    // A second call must hand back the same handle.
    EXPECT_EQ(tavrin::getAgentStopEvent(), event);
    EXPECT_EQ(log.count(tavrin::LogLevel::Info, L"AGENT_STOP_EVENT created, LastError=0", "AgentStop"), 1u)
        << log.dump();
    // Only one Info line about the event is logged, so the second call created nothing new.
    EXPECT_EQ(log.count(tavrin::LogLevel::Info, L"AGENT_STOP_EVENT"), 1u) << log.dump();

    ChildProcess user({helper(), "open"}, asNobody());
    EXPECT_EQ(user.readAll(), "wait 0\nmodify 5\nset 5\n");
    // After the user's attempts, the event must still be unset.
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // The waiter blocks for up to 20 s and must be released by the set from a child running as
    // this process's user.
    auto waiter = std::async(std::launch::async, [&] { return WaitForSingleObject(event, 20000); });
    ChildProcess tool({helper(), "set"});
    auto status = tool.wait();
    // wait yields a status only when the child ended, and it must have exited normally.
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0); // manual reset: it stays set
}

TEST_F(AgentStop, ExistingEventOfAnotherUserIsRefused) {
    TestRoot root;
    HANDLE folderMaker = CreateEventW(nullptr, FALSE, FALSE, L"Global\\MakesTheObjectsFolder");
    ChildProcess squatter({testsupport::binPath("port_objects_helper"), "hold-event", "Global\\StopCorvaneEvent"},
                          asNobody());
    // The squatter must already hold the event before the probe starts.
    ASSERT_EQ(squatter.readLine(), "ready");
    ChildProcess agent({helper(), "probe"});
    std::string out = agent.readAll();
    // rfind(x, 0) == 0 tests that the output starts with "null\n".
    EXPECT_EQ(out.rfind("null\n", 0), 0u) << out;
    EXPECT_NE(out.find("ERROR AgentStop"), std::string::npos) << out;
    CloseHandle(folderMaker);
}

TEST_F(AgentStop, ExistingEventIsKeptOnlyWhenNobodyElseMaySetIt) {
    struct Case {
        ACCESS_MASK usersMask;
        // kept says whether the probe must go on using the existing event.
        bool kept;
    } cases[] = {
        {SYNCHRONIZE | READ_CONTROL, true},
        {EVENT_MODIFY_STATE | SYNCHRONIZE, false},
        {EVENT_ALL_ACCESS, false},
    };
    for (const auto& c : cases) {
        // The case's mask is shown in any failure message from this iteration.
        SCOPED_TRACE(c.usersMask);
        TestRoot root;
        tavrin::Dacl dacl;
        dacl.addAllowedAce(tavrin::Sid::fromString(L"S-1-5-18"), EVENT_ALL_ACCESS);
        dacl.addAllowedAce(tavrin::Sid::fromString(L"S-1-5-32-545"), c.usersMask);
        tavrin::SecurityDesc desc;
        desc.setDacl(dacl);
        tavrin::SecurityAttributes sa(desc);
        // The event is manual-reset and unset, and it exists before the probe, so the agent finds
        // an existing event with this DACL.
        HANDLE existing = CreateEventW(sa, TRUE, FALSE, kName);
        ASSERT_NE(existing, nullptr);
        ChildProcess agent({helper(), "probe"});
        std::string out = agent.readAll();
        EXPECT_EQ(out.rfind(c.kept ? "event\n" : "null\n", 0), 0u) << out;
        // Creating an already existing named event reports last error 183, the already-exists
        // code.
        EXPECT_NE(out.find("AGENT_STOP_EVENT created, LastError=183"), std::string::npos) << out;
        // Closing the last handle lets the next case create the event anew with its own DACL.
        CloseHandle(existing);
    }
}

} // namespace
