/*
 * Tests the shared-memory block and the object-security helpers. Each check runs real calls in
 * this process, and where a second process is needed it starts the port_objects_helper binary
 * through ChildProcess. runHelper launches the helper, optionally as the nobody user, and returns
 * its first output line and exit code, so each cross-process check compares a printed line and a
 * number. The shared-memory test checks that only the first create makes the block and that views
 * in both processes see the same bytes. The security tests cover ACE matching, service SID lookup,
 * the DACL that createSharedEvent builds, and which existing objects isTrustedExistingObject
 * accepts.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/testsupport/ChildProcess.h"
#include "port/security/ObjectSecurityManager.h"
#include "port/security/SecurityDesc.h"
#include "port/sync/SharedMemory.h"
#include "platform/testsupport/TestRoot.h"
#include "port/errors/Win32Error.h"
#include "port/testsupport/ServiceAccounts.h"
#include "port/testsupport/LogCapture.h"
#include "host/machine.h"

using tavrin::LogLevel;
using tavrin::ObjectSecurityManager;
using tavrin::Sid;
using testsupport::ChildProcess;
using testsupport::LogCapture;
using testsupport::TestRoot;

namespace {

// Resolves the helper binary's path through binPath on every call, so each run uses the same
// executable.
std::string helper() { return testsupport::binPath("port_objects_helper"); }

// A code of -1 means the helper did not exit normally or was not reaped within the wait. The line
// field holds its first output line, or is empty if it printed none.
struct HelperRun {
    int code = -1;
    std::string line;
};

// argv[0] is the helper path, followed by args unchanged. When asNobody is set, the child runs
// under nobody's uid and gid, so it lacks this process's rights.
HelperRun runHelper(const std::vector<std::string>& args, bool asNobody = false) {
    std::vector<std::string> argv{helper()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess::Options options;
    if (asNobody) {
        options.user = testsupport::nobodyUid();
        options.group = testsupport::nobodyGid();
    }
    ChildProcess child(argv, options);
    HelperRun r;
    // Reads the first line before waiting, so output is taken while the helper runs. value_or
    // turns "no line" into an empty string.
    r.line = child.readLine().value_or("");
    // Waits up to 20 seconds. A timeout (empty status) and a signal exit both leave code at -1, so
    // only a normal exit yields its real status.
    auto status = child.wait(std::chrono::seconds(20));
    r.code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return r;
}

} // namespace

// Modes 1, 2 and 3 map to read, write and both. Modes 0 and 4 must throw invalid_argument with the
// exact message.
TEST(SharedMemory, AccessFlagsOfTheModes) {
    EXPECT_EQ(tavrin::SharedMemory::accessFlags(1), static_cast<DWORD>(FILE_MAP_READ));
    EXPECT_EQ(tavrin::SharedMemory::accessFlags(2), static_cast<DWORD>(FILE_MAP_WRITE));
    EXPECT_EQ(tavrin::SharedMemory::accessFlags(3), static_cast<DWORD>(FILE_MAP_READ | FILE_MAP_WRITE));
    LogCapture log;
    for (DWORD bad : {0u, 4u}) {
        try {
            tavrin::SharedMemory::accessFlags(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid flag value");
        }
    }
    // Exactly two Warn lines are expected from the SharedMemory source, one for each bad value in
    // the loop above.
    EXPECT_EQ(log.count(LogLevel::Warn, L"invalid flag value", "SharedMemory"), 2u) << log.dump();
}

TEST(SharedMemory, TwoProcessesShareTheBlockAndOnlyTheFirstCreatesIt) {
    TestRoot root;
    tavrin::SharedMemory memory;
    // This is the first create under this name inside the test root, so it makes the 404-byte
    // block and created() reports true.
    memory.create(L"Global\\AgentLogSet", 404, nullptr);
    EXPECT_TRUE(memory.created());
    std::shared_ptr<void> view = memory.map(tavrin::SharedMemory::ReadWrite);
    static_cast<unsigned char*>(view.get())[0] = 5;
    // The helper maps the same name, prints the first byte it sees ("opened 5") and stores 8
    // there. The next check reads that 8 back through this process's view.
    HelperRun r = runHelper({"map", "Global\\AgentLogSet", "8"});
    EXPECT_EQ(r.line, "opened 5");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(static_cast<unsigned char*>(view.get())[0], 8);
    // A read-only view sees the same bytes; a view outlives its SharedMemory.
    std::shared_ptr<void> readOnly;
    {
        tavrin::SharedMemory second;
        // A second create with the same name opens the existing block instead of making one, so
        // created() is false.
        second.create(L"Global\\AgentLogSet", 404, nullptr);
        EXPECT_FALSE(second.created());
        readOnly = second.map(tavrin::SharedMemory::Read);
    }
    EXPECT_EQ(static_cast<unsigned char*>(readOnly.get())[0], 8);
}

// daclHasAllowedAce counts only an allowed entry whose SID matches, whose mask is exactly the one
// asked for, and which carries no inheritance flags. A deny entry, a superset or subset mask, or
// an invalid Sid never matches.
TEST(ObjectSecurity, DaclHasAllowedAceMatchesExactly) {
    Sid users = Sid::wellKnown(WinBuiltinUsersSid), system = Sid::wellKnown(WinLocalSystemSid);
    tavrin::Dacl dacl;
    dacl.addAllowedAce(users, SYNCHRONIZE);
    dacl.addAllowedAce(system, EVENT_ALL_ACCESS, CONTAINER_INHERIT_ACE);
    dacl.addDeniedAce(Sid::wellKnown(WinWorldSid), EVENT_MODIFY_STATE);
    struct Case {
        const char* what;
        Sid sid;
        ACCESS_MASK mask;
        bool want;
    } cases[] = {
        {"exact entry", users, SYNCHRONIZE, true},
        {"an entry with more bits does not match", users, 0, false},
        {"a mask with more bits does not match", users, SYNCHRONIZE | READ_CONTROL, false},
        {"an entry with inheritance flags does not match", system, EVENT_ALL_ACCESS, false},
        {"a denied entry does not match", Sid::wellKnown(WinWorldSid), EVENT_MODIFY_STATE, false},
        {"an invalid SID does not match", Sid(), SYNCHRONIZE, false},
    };
    // Each case prints its label on failure, so a broken rule is named directly.
    for (auto& c : cases) EXPECT_EQ(ObjectSecurityManager::daclHasAllowedAce(dacl, c.sid, c.mask), c.want) << c.what;
    // A default Dacl has no entries, so no SID and mask can match.
    EXPECT_FALSE(ObjectSecurityManager::daclHasAllowedAce(tavrin::Dacl(), users, SYNCHRONIZE));
}

TEST(ObjectSecurity, ServiceAccountsAreLookedUpByName) {
    TestRoot root;
    // Looking up the name throws SecurityError until registerServiceAccounts has run in this root.
    EXPECT_THROW(Sid::fromAccountName(L"NT SERVICE\\TavrinAgent"), tavrin::SecurityError); // not registered yet
    testsupport::registerServiceAccounts();
    // NT SERVICE\<name>: S-1-5-80 and the SHA-1 of the upper-cased UTF-16LE name.
    EXPECT_EQ(ObjectSecurityManager::getAgentSid().toString(),
              L"S-1-5-80-2797843603-2970160022-2727950171-1939335261-2797289046");
    EXPECT_EQ(ObjectSecurityManager::getLogProcessorServiceSid().toString(),
              L"S-1-5-80-3626924639-1174340351-725923694-3111374360-3671247323");
    // Users resolves to the builtin group SID, unlike the two service SIDs above.
    EXPECT_EQ(ObjectSecurityManager::getUsersSid().toString(), L"S-1-5-32-545");
}

// getProcessServiceSid gives a non-service process its own user SID and never the Users group.
// Setting PLATFORM_SERVICE_NAME makes the process count as that service.
TEST(ObjectSecurity, TheProcessServiceSidIsTheServicesOrTheUsersOwnNeverUsers) {
    TestRoot root;
    testsupport::registerServiceAccounts();
    // A process that is no service and only in Users: its own user.
    Sid own = ObjectSecurityManager::getProcessServiceSid();
    EXPECT_NE(own, ObjectSecurityManager::getUsersSid());
    // As root, the process user maps to S-1-5-18. Any other user gets a SID starting with
    // S-1-5-21-; rfind at position 0 serves as the prefix test.
    if (::geteuid() == 0) {
        EXPECT_EQ(own.toString(), L"S-1-5-18");
    }
    else EXPECT_EQ(own.toString().rfind(L"S-1-5-21-", 0), 0u);
    // A service process: its service SID.
    ::setenv("PLATFORM_SERVICE_NAME", "TavrinAgent", 1);
    // With the variable set to TavrinAgent, the process SID equals the agent SID. The variable is
    // cleared afterwards, so later tests see a non-service process again.
    EXPECT_EQ(ObjectSecurityManager::getProcessServiceSid(), ObjectSecurityManager::getAgentSid());
    ::unsetenv("PLATFORM_SERVICE_NAME");
}

TEST(ObjectSecurity, AUserOutsideUsersHasNoServiceSid) {
    SKIP_UNLESS_ROOT("run a helper as another user");
    TestRoot root;
    testsupport::registerServiceAccounts();
    // Putting nobody only in Guests leaves the helper with neither a service identity nor Users
    // membership. The helper then exits 1 and prints the lookup error.
    platform::writeSetting("account_groups", "nobody", "Guests");
    HelperRun r = runHelper({"service-sid"}, true);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.line, "error No specialized SID was found in this process/thread's token; something is probably wrong.");
}

// createSharedEvent adds the log processor, helper service and process SIDs to the DACL it is
// given, without adding the agent entry a second time. All four entries end with EVENT_ALL_ACCESS.
TEST(ObjectSecurity, SharedEventGrantsTheServicesOnceAndLimitsUsers) {
    SKIP_UNLESS_ROOT("the agent makes this event as SYSTEM, which is root here");
    TestRoot root;
    testsupport::registerServiceAccounts();
    tavrin::Dacl initial;
    initial.addAllowedAce(ObjectSecurityManager::getAgentSid(), EVENT_ALL_ACCESS);
    initial.addAllowedAce(ObjectSecurityManager::getLogProcessorServiceSid(), EVENT_ALL_ACCESS);
    HANDLE e = ObjectSecurityManager::createSharedEvent(L"Global\\AgentLogEvent", initial);
    ASSERT_NE(e, nullptr);
    // A last error of 0 means the event was newly created here, not opened.
    EXPECT_EQ(GetLastError(), 0u);
    // daclOf copies the handle's DACL into a tavrin::Dacl before LocalFree releases the
    // descriptor. The copy must come first, because acl points into sd.
    auto daclOf = [](HANDLE h) {
        PACL acl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr, &sd), 0u);
        tavrin::Dacl dacl(acl);
        LocalFree(sd);
        return dacl;
    };
    // agent (already there: not added twice), log processor, helper service, owner (this process's user).
    tavrin::Dacl dacl = daclOf(e);
    // There are two entries from initial, then the helper service at index 2 and the process's own
    // SID at index 3.
    ASSERT_EQ(dacl.count(), 4u);
    EXPECT_EQ(dacl.ace(2).sid, ObjectSecurityManager::getHelperServiceSid());
    EXPECT_EQ(dacl.ace(3).sid, ObjectSecurityManager::getProcessServiceSid());
    for (auto& ace : dacl.aces()) EXPECT_EQ(ace.mask, static_cast<ACCESS_MASK>(EVENT_ALL_ACCESS));
    // Opening it again passes the check of existing objects and keeps 183 for the caller.
    HANDLE again = ObjectSecurityManager::createSharedEvent(L"Global\\AgentLogEvent", initial);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(again);
    CloseHandle(e);

    // Users never get more than SYNCHRONIZE.
    tavrin::Dacl withUsers;
    // Users asks for full access here. The check below expects entry 0 to be Users holding only
    // SYNCHRONIZE.
    withUsers.addAllowedAce(ObjectSecurityManager::getUsersSid(), EVENT_ALL_ACCESS);
    HANDLE u = ObjectSecurityManager::createSharedEvent(L"Global\\WithUsers", withUsers);
    ASSERT_NE(u, nullptr);
    tavrin::Dacl limited = daclOf(u);
    ASSERT_GE(limited.count(), 1u);
    EXPECT_EQ(limited.ace(0).sid, ObjectSecurityManager::getUsersSid());
    EXPECT_EQ(limited.ace(0).mask, static_cast<ACCESS_MASK>(SYNCHRONIZE));
    CloseHandle(u);
}

TEST(ObjectSecurity, ExistingObjectsOfOtherOwnersOrOpenToEverybodyAreRefused) {
    SKIP_UNLESS_ROOT("run a helper as another user");
    TestRoot root;
    testsupport::registerServiceAccounts();
    // Root makes the objects folder; then another user creates the event first.
    HANDLE first = CreateEventW(nullptr, FALSE, FALSE, L"Global\\First");
    std::vector<std::string> argv{helper(), "hold-event", "Global\\AgentLogRefresh"};
    ChildProcess::Options options;
    options.user = testsupport::nobodyUid();
    options.group = testsupport::nobodyGid();
    // The helper creates and holds the event as nobody and prints "ready" once it exists. It must
    // stay alive until the refusal below has been checked.
    ChildProcess squatter(argv, options);
    ASSERT_EQ(squatter.readLine(), "ready");
    LogCapture log;
    try {
        // An empty DACL is passed, so the refusal comes from the object that nobody already made.
        ObjectSecurityManager::createSharedEvent(L"Global\\AgentLogRefresh", tavrin::Dacl());
        ADD_FAILURE() << "an event made by another user must be refused";
    } catch (const win32::Win32Error& e) {
        EXPECT_EQ(e.code().value(), ERROR_ACCESS_DENIED);
    }
    // The refusal logs exactly one Error line containing "refusing it".
    EXPECT_EQ(log.count(LogLevel::Error, L"refusing it", "ObjectSecurityManager"), 1u) << log.dump();

    // Root's own event that lets Users set it is refused too; one that lets them wait is not.
    struct Case {
        ACCESS_MASK usersMask;
        bool trusted;
    } cases[] = {{SYNCHRONIZE | READ_CONTROL, true}, {EVENT_MODIFY_STATE, false}, {GENERIC_WRITE, false}};
    int n = 0;
    for (auto& c : cases) {
        tavrin::Dacl dacl;
        dacl.addAllowedAce(Sid::wellKnown(WinLocalSystemSid), EVENT_ALL_ACCESS);
        dacl.addAllowedAce(ObjectSecurityManager::getUsersSid(), c.usersMask);
        tavrin::SecurityDesc desc;
        desc.setOwner(Sid::wellKnown(WinSelfSid));
        desc.setDacl(dacl);
        tavrin::SecurityAttributes sa(desc);
        // The running counter n gives every object a distinct name, so no case opens an object
        // left by an earlier one.
        std::wstring name = L"Global\\Case" + std::to_wstring(n++);
        HANDLE h = CreateEventW(sa, TRUE, FALSE, name.c_str());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(ObjectSecurityManager::isTrustedExistingObject(h, EVENT_MODIFY_STATE, name), c.trusted) << c.usersMask;
        CloseHandle(h);
    }
    // Root's mutexes, checked for the rights the shared logger settings guard: a generic grant of
    // everything includes them. (Waiting on a mutex takes it, so a wait grant is one too.)
    Case mutexCases[] = {{READ_CONTROL, true},
                         {SYNCHRONIZE, false},
                         {MUTEX_MODIFY_STATE, false},
                         {WRITE_DAC, false},
                         {GENERIC_ALL, false}};
    // Only READ_CONTROL is accepted. MUTEX_MODIFY_STATE and WRITE_DAC are themselves guarded
    // rights, and GENERIC_ALL is expected to include them. Unlike the event cases, no owner is set
    // on these descriptors.
    for (auto& c : mutexCases) {
        tavrin::Dacl dacl;
        dacl.addAllowedAce(Sid::wellKnown(WinLocalSystemSid), MUTEX_ALL_ACCESS);
        dacl.addAllowedAce(ObjectSecurityManager::getUsersSid(), c.usersMask);
        tavrin::SecurityDesc desc;
        desc.setDacl(dacl);
        tavrin::SecurityAttributes sa(desc);
        std::wstring name = L"Global\\MutexCase" + std::to_wstring(n++);
        HANDLE h = CreateMutexW(sa, FALSE, name.c_str());
        ASSERT_NE(h, nullptr);
        // The mask names the rights Users must not hold. On failure it is printed in hex to show
        // which case failed.
        EXPECT_EQ(ObjectSecurityManager::isTrustedExistingObject(h, MUTEX_MODIFY_STATE | WRITE_DAC | WRITE_OWNER, name),
                  c.trusted)
            << std::hex << c.usersMask;
        CloseHandle(h);
    }
    CloseHandle(first);
}
