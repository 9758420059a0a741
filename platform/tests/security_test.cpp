/*
 * Exercises the platform's versions of the Win32 security calls: SID text and service SIDs, ACLs
 * and security descriptors, access checks against tokens built from Unix uids, privileges, account
 * lookups, COM initialisation counts and hex encoding. Most tests call the Win32 functions
 * directly and compare their output with fixed sizes and error codes. Others call the platform
 * layer (tokenForUser, accessCheck, writeSetting) to set up or inspect the machine. Tests that
 * need a second identity start the objects_helper binary, choosing its uid, gid and inherited
 * environment, and read its verdict from the exit code or its first output line. Tests that write
 * machine settings or keys create a TestRoot first.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/testsupport/TestRoot.h"
#include "security/SecurityInternal.h"
#include "services/ServiceState.h"
#include "platform/testsupport/ChildProcess.h"
#include "windows.h"
#include "host/machine.h"
#include "host/text.h"
#include "host/com.h"
#include "shared/Hex.h"

using testsupport::ChildProcess;
using testsupport::TestRoot;

namespace {

// Returns an empty vector when the text does not parse, so a bad literal shows up as a failed
// comparison rather than a crash.
std::vector<uint8_t> sidOf(const wchar_t* text) {
    auto s = platform::sidFromString(text);
    return s ? *s : std::vector<uint8_t>{};
}

std::wstring textOf(PSID sid) {
    wchar_t* t = nullptr;
    // The string returned by the conversion is freed with LocalFree once it has been copied.
    if (!ConvertSidToStringSidW(sid, &t)) return L"<invalid>";
    std::wstring s = t;
    LocalFree(t);
    return s;
}

// Runs the helper (as another user, with extra NAME=value environment entries) and gives its exit code.
int runHelper(const std::vector<std::string>& args, std::optional<uid_t> uid = std::nullopt,
              const std::vector<std::string>& env = {}, std::string* firstLine = nullptr) {
    // The helper binary comes first, then the caller's arguments.
    std::vector<std::string> argv{testsupport::binPath("objects_helper")};
    argv.insert(argv.end(), args.begin(), args.end());
    // The variables are set in this process before the child is started, so the child inherits
    // them. They are removed again right after, so later helpers and tests do not see them. Each
    // entry is split at its first '='.
    for (auto& e : env) ::setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
    ChildProcess::Options options;
    options.user = uid;
    // A child run as another user also gets the nobody group, not this process's group.
    if (uid) options.group = testsupport::nobodyGid();
    ChildProcess child(argv, options);
    for (auto& e : env) ::unsetenv(e.substr(0, e.find('=')).c_str());
    if (firstLine) *firstLine = child.readLine().value_or("");
    auto status = child.wait(std::chrono::seconds(20));
    // A helper that crashes, is killed, or is still running after 20 seconds gives -1, which never
    // matches the 0/1 verdicts.
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

} // namespace

TEST(Sids, TextFormRoundTripsAndBadTextIsRefused) {
    for (const wchar_t* text : {L"S-1-5-18", L"S-1-5-32-544", L"S-1-1-0", L"S-1-5-21-1-2-3-1001",
                                L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"}) {
        PSID sid = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidW(text, &sid)) << text;
        EXPECT_TRUE(IsValidSid(sid));
        EXPECT_EQ(textOf(sid), text);
        LocalFree(sid);
    }
    // Refused forms: empty text, a missing authority, revision 2, a non-numeric part, a
    // sub-authority of 2^32, which overflows 32 bits, the wrong prefix, and 16 sub-authorities,
    // which is one more than a SID can hold.
    for (const wchar_t* bad : {L"", L"S-1", L"S-2-5-18", L"S-1-5-x", L"S-1-5-4294967296", L"X-1-5-18",
                               L"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}) {
        PSID sid = nullptr;
        EXPECT_FALSE(ConvertStringSidToSidW(bad, &sid)) << bad;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
    }
    // Compare, copy, well-known.
    auto a = sidOf(L"S-1-5-32-544"), b = sidOf(L"S-1-5-32-545");
    EXPECT_TRUE(EqualSid(a.data(), a.data()));
    EXPECT_FALSE(EqualSid(a.data(), b.data()));
    std::vector<uint8_t> buf(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(buf.size());
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, buf.data(), &size));
    // Two sub-authorities (5-32-544): an 8-byte header plus 2 × 4 bytes = 16.
    EXPECT_EQ(size, 16u);
    EXPECT_TRUE(EqualSid(buf.data(), a.data()));
    size = 4;
    // The buffer is too small for LocalSystem, so the call fails and reports the 12 bytes it
    // needs: 8 plus one sub-authority.
    EXPECT_FALSE(CreateWellKnownSid(WinLocalSystemSid, nullptr, buf.data(), &size));
    EXPECT_EQ(size, 12u);
    // Administrators needs 16 bytes, so an 8-byte target is refused.
    EXPECT_FALSE(CopySid(8, buf.data(), a.data()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(Sids, ServiceSidsAreComputedAsWindowsDoes) {
    // Known values: the SHA-1 of the upper-cased UTF-16LE name, as five little-endian numbers.
    EXPECT_EQ(platform::serviceSid(L"TrustedInstaller"),
              sidOf(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"));
    // Upper-casing before hashing makes differently cased names give the same SID.
    EXPECT_EQ(platform::serviceSid(L"trustedinstaller"), platform::serviceSid(L"TRUSTEDINSTALLER"));
    EXPECT_EQ(platform::serviceSid(L"Service-été"), platform::serviceSid(L"SERVICE-ÉTÉ")); // upper case beyond ASCII
    EXPECT_NE(platform::serviceSid(L"TavrinAgent"), platform::serviceSid(L"LogProcessorService"));
    // SHA-1 itself, on the standard test vectors.
    auto hex = [](const std::vector<uint8_t>& d) {
        std::string s;
        platform::hex::appendBytes(s, d.data(), d.size());
        return s;
    };
    // The three FIPS 180 vectors also cover input that spans two blocks and input of a million
    // bytes.
    EXPECT_EQ(hex(platform::sha1("abc", 3)), "a9993e364706816aba3e25717850c26c9cd0d89d");
    std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(hex(platform::sha1(two.data(), two.size())), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    std::string million(1000000, 'a');
    EXPECT_EQ(hex(platform::sha1(million.data(), million.size())), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Acls, EntriesAreAddedInOrderAndReadBack) {
    std::vector<uint8_t> buf(128);
    PACL acl = reinterpret_cast<PACL>(buf.data());
    ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(buf.size()), ACL_REVISION));
    auto users = sidOf(L"S-1-5-32-545"), system = sidOf(L"S-1-5-18");
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 0x120000, users.data()));
    ASSERT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, CONTAINER_INHERIT_ACE, 0x1F0003, system.data()));
    EXPECT_TRUE(IsValidAcl(acl));
    EXPECT_EQ(acl->AceCount, 2);
    ACCESS_ALLOWED_ACE* ace = nullptr;
    // Index 1 is the second entry added, which confirms that entries keep the order they were
    // added in.
    ASSERT_TRUE(GetAce(acl, 1, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace->Header.AceFlags, CONTAINER_INHERIT_ACE);
    EXPECT_EQ(ace->Mask, 0x1F0003u);
    EXPECT_TRUE(EqualSid(&ace->SidStart, system.data()));
    // Full: the entry does not fit.
    std::vector<uint8_t> small(8 + 8 + 12);
    PACL tiny = reinterpret_cast<PACL>(small.data());
    InitializeAcl(tiny, static_cast<DWORD>(small.size()), ACL_REVISION);
    EXPECT_TRUE(AddAccessAllowedAce(tiny, ACL_REVISION, 1, system.data()));
    EXPECT_FALSE(AddAccessAllowedAce(tiny, ACL_REVISION, 1, system.data()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALLOTTED_SPACE_EXCEEDED));
}

TEST(SecurityDescriptors, AbsoluteBecomesSelfRelativeWithOwnerAndDacl) {
    std::vector<uint8_t> aclBuf(64);
    PACL acl = reinterpret_cast<PACL>(aclBuf.data());
    InitializeAcl(acl, static_cast<DWORD>(aclBuf.size()), ACL_REVISION);
    auto self = sidOf(L"S-1-5-10"), admins = sidOf(L"S-1-5-32-544");
    AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, admins.data());
    SECURITY_DESCRIPTOR sd{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&sd, self.data(), FALSE));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
    EXPECT_TRUE(IsValidSecurityDescriptor(&sd));
    DWORD len = 0;
    // Sizing call: it fails with a null buffer and writes the required length into len, which is
    // then used to allocate rel.
    EXPECT_FALSE(MakeSelfRelativeSD(&sd, nullptr, &len));
    std::vector<uint8_t> rel(len);
    ASSERT_TRUE(MakeSelfRelativeSD(&sd, rel.data(), &len));
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = TRUE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(rel.data(), &owner, &defaulted));
    EXPECT_EQ(textOf(owner), L"S-1-5-10");
    ASSERT_TRUE(GetSecurityDescriptorDacl(rel.data(), &present, &dacl, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_EQ(dacl->AceCount, 1);
    // The self-relative descriptor is exactly the size the sizing call reported.
    EXPECT_EQ(GetSecurityDescriptorLength(rel.data()), len);
}

TEST(AccessCheck, OrderOwnerNullAndEmptyDacls) {
    using namespace platform;
    // An ordinary uid, not root, with no service name.
    Token user = tokenForUser(4242, L"");
    // Generic read, write and execute map to READ_CONTROL plus bit 1, bit 2 or SYNCHRONIZE, and
    // generic all maps to 0x1F0003. So GENERIC_WRITE against a GENERIC_ALL entry gives
    // READ_CONTROL | 2.
    auto mapping = GenericMapping{READ_CONTROL | 1, READ_CONTROL | 2, READ_CONTROL | SYNCHRONIZE, 0x1F0003};
    // Builds a descriptor with a present DACL made of the given entries ({type, flags, mask, sid},
    // where type 1 is a deny). The owner is LocalSystem unless another is given, so the caller is
    // not the owner by default.
    auto sdWith = [](std::vector<AceEntry> aces, SidBytes owner = sids::localSystem()) {
        SecurityDescriptor sd;
        sd.owner = owner;
        sd.daclPresent = true;
        sd.dacl = buildAcl(aces);
        return sd;
    };
    struct Case {
        const char* what;
        SecurityDescriptor sd;
        ACCESS_MASK desired;
        ACCESS_MASK want;
    } cases[] = {
        {"users may wait", sdWith({{0, 0, 0x120000, sids::users()}}), SYNCHRONIZE, SYNCHRONIZE},
        {"users may not set", sdWith({{0, 0, 0x120000, sids::users()}}), 2, 0},
        {"a deny before an allow wins", sdWith({{1, 0, 2, sids::everyone()}, {0, 0, 0x1F0003, sids::users()}}), 2, 0},
        {"an allow before a deny wins", sdWith({{0, 0, 0x1F0003, sids::users()}, {1, 0, 2, sids::everyone()}}), 2, 2},
        {"inherit-only entries do not apply", sdWith({{0, INHERIT_ONLY_ACE, 0x1F0003, sids::users()}}), SYNCHRONIZE, 0},
        {"generic rights are mapped", sdWith({{0, 0, GENERIC_ALL, sids::everyone()}}), GENERIC_WRITE, READ_CONTROL | 2},
        {"maximum allowed gives what is granted", sdWith({{0, 0, 0x120000, sids::users()}}), MAXIMUM_ALLOWED, 0x120000},
        {"the owner may read and change the DACL", sdWith({}, user.user), READ_CONTROL | WRITE_DAC, READ_CONTROL | WRITE_DAC},
        {"an empty DACL denies", sdWith({}), SYNCHRONIZE, 0},
        {"a null DACL allows everything", SecurityDescriptor{sids::localSystem(), {}, true, {}}, 0x1F0003, 0x1F0003},
        {"the service SID is not the user's", sdWith({{0, 0, 0x1F0003, serviceSid(L"TavrinAgent")}}), SYNCHRONIZE, 0},
    };
    // 0x120000 is READ_CONTROL | SYNCHRONIZE. So users may wait but not get bit 2, and
    // MAXIMUM_ALLOWED returns exactly that mask. Entries are read in order and the first one that
    // decides a bit wins, whether it allows or denies.
    for (auto& c : cases) EXPECT_EQ(accessCheck(c.sd, user, c.desired, mapping), c.want) << c.what;
}

TEST(Tokens, RootIsSystemAndAdministratorAndUsersMemberAndServicesCarryTheirSid) {
    TestRoot root;
    using namespace platform;
    Token r = tokenForUser(0, L"");
    EXPECT_EQ(r.user, sids::localSystem());
    EXPECT_TRUE(r.contains(sids::administrators()));
    EXPECT_TRUE(r.contains(sids::users()));
    // Root has no service name, so it lacks the generic service group.
    EXPECT_FALSE(r.contains(sids::service()));
    Token u = tokenForUser(4242, L"");
    EXPECT_FALSE(u.contains(sids::administrators()));
    EXPECT_TRUE(u.contains(sids::users()));
    // The user SID maps back to the uid it was built from.
    EXPECT_EQ(uidForSid(u.user), 4242u);
    Token s = tokenForUser(0, L"TavrinAgent");
    EXPECT_TRUE(s.contains(serviceSid(L"TavrinAgent")));
    EXPECT_TRUE(s.contains(sids::service()));
    // The machine's account table can keep a user out of Users.
    ASSERT_TRUE(writeSetting("account_groups", "nobody", "Guests"));
    Token guest = tokenForUser(65534, L"");
    EXPECT_FALSE(guest.contains(sids::users()));
    EXPECT_TRUE(guest.contains(sids::guests()));
}

// The owner of a machine root administers that machine (as root: a root handed to another uid).
TEST(Tokens, TheOwnerOfTheMachineRootIsAnAdministrator) {
    TestRoot root;
    using namespace platform;
    // When not running as root, the current user already owns the root it created. As root, the
    // root is given to uid 4242 so that the owner is not uid 0.
    const uid_t owner = ::geteuid() == 0 ? 4242 : ::geteuid();
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(root.path().c_str(), owner, static_cast<gid_t>(-1)), 0);
    }
    // Chosen so that the stranger never equals the owner.
    const uid_t stranger = owner == 4243 ? 4244 : 4243;
    EXPECT_TRUE(tokenForUser(owner, L"").contains(sids::administrators()));
    EXPECT_TRUE(tokenForUser(owner, L"").contains(sids::users()));
    EXPECT_FALSE(tokenForUser(stranger, L"").contains(sids::administrators()));
    // The machine's account table still decides for the owner, and can make any user an administrator.
    struct passwd* pw = ::getpwuid(owner);
    // Without a passwd entry the uid's decimal text stands in as the name, the same form used for
    // the stranger.
    const std::string ownerName = pw ? pw->pw_name : std::to_string(owner);
    ASSERT_TRUE(writeSetting("account_groups", ownerName, "Users"));
    // An explicit Users entry for the owner takes away the administrator membership that ownership
    // alone would give.
    EXPECT_FALSE(tokenForUser(owner, L"").contains(sids::administrators()));
    ASSERT_TRUE(writeSetting("account_groups", std::to_string(stranger), "Administrators"));
    EXPECT_TRUE(tokenForUser(stranger, L"").contains(sids::administrators()));
}

TEST(Tokens, TokenInformationAndMembershipOfThisProcess) {
    TestRoot root;
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token));
    DWORD need = 0;
    // Sizing call: it fails and reports the byte count needed for TokenUser.
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &need));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<uint8_t> buf(need);
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buf.data(), need, &need));
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    // The token's user SID is the one derived from this process's effective uid.
    EXPECT_EQ(platform::sidBytes(user->User.Sid), platform::sidForUid(::geteuid()));
    ASSERT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &need));
    buf.resize(need);
    ASSERT_TRUE(GetTokenInformation(token, TokenGroups, buf.data(), need, &need));
    auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buf.data());
    bool users = false;
    for (DWORD i = 0; i < groups->GroupCount; ++i) users = users || textOf(groups->Groups[i].Sid) == L"S-1-5-32-545";
    EXPECT_TRUE(users);
    // A primary token cannot be asked for membership; its impersonation copy can.
    auto admins = sidOf(L"S-1-5-32-544");
    BOOL member = FALSE;
    // Asking the primary token directly is refused with ERROR_NO_IMPERSONATION_TOKEN. The
    // identification-level duplicate below is what membership can be checked on.
    EXPECT_FALSE(CheckTokenMembership(token, admins.data(), &member));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_IMPERSONATION_TOKEN));
    HANDLE imp = nullptr;
    ASSERT_TRUE(DuplicateToken(token, SecurityIdentification, &imp));
    ASSERT_TRUE(CheckTokenMembership(imp, admins.data(), &member));
    EXPECT_TRUE(member); // root, or the owner of the test's machine root
    EXPECT_EQ(platform::isAdministrator(), member != FALSE);
    DWORD type = 0;
    ASSERT_TRUE(GetTokenInformation(imp, TokenType, &type, sizeof type, &need));
    EXPECT_EQ(type, static_cast<DWORD>(TokenImpersonation));
    CloseHandle(imp);
    CloseHandle(token);
    HANDLE thread = nullptr;
    // The thread is not impersonating, so it has no token of its own.
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
}

TEST(Tokens, OtherProcessesMembershipFollowsUserAndServiceMark) {
    SKIP_UNLESS_ROOT("run helpers as SYSTEM and as another user");
    TestRoot root;
    // The service's SID in text form, which the helper takes on its command line.
    std::string agent = platform::wideToUtf8(platform::sidToString(platform::serviceSid(L"TavrinAgent").data()));
    struct Case {
        const char* what;
        std::string sid;
        std::optional<uid_t> uid;
        std::vector<std::string> env;
        // These are the helper's exit codes for the member and member-when-set commands.
        int want; // 0 member, 1 not
    } cases[] = {
        {"root is SYSTEM", "S-1-5-18", std::nullopt, {}, 0},
        {"root is an administrator", "S-1-5-32-544", std::nullopt, {}, 0},
        {"root is in Users", "S-1-5-32-545", std::nullopt, {}, 0},
        {"a user is in Users", "S-1-5-32-545", testsupport::nobodyUid(), {}, 0},
        {"a user is no administrator", "S-1-5-32-544", testsupport::nobodyUid(), {}, 1},
        {"a service carries its SID", agent, std::nullopt, {"PLATFORM_SERVICE_NAME=TavrinAgent"}, 0},
        {"a process that is no service does not", agent, std::nullopt, {}, 1},
        {"a user cannot claim to be a service", agent, testsupport::nobodyUid(), {"PLATFORM_SERVICE_NAME=TavrinAgent"}, 1},
    };
    // The service name reaches the helper only through its environment. Run as nobody, that claim
    // does not get the SID.
    for (auto& c : cases) EXPECT_EQ(runHelper({"member", c.sid}, c.uid, c.env), c.want) << c.what;
}

TEST(Tokens, AServiceUnderAnotherAccountNeedsTheManagersMark) {
    SKIP_UNLESS_ROOT("run a helper as another user");
    TestRoot root;
    std::string agent = platform::wideToUtf8(platform::sidToString(platform::serviceSid(L"TavrinAgent").data()));
    // An event users may wait on tells the helper when to look at its token.
    std::vector<uint8_t> aclBuf(64);
    PACL acl = reinterpret_cast<PACL>(aclBuf.data());
    InitializeAcl(acl, static_cast<DWORD>(aclBuf.size()), ACL_REVISION);
    auto users = sidOf(L"S-1-5-32-545");
    // Only SYNCHRONIZE, granted to Users, which is enough for the helper running as nobody to wait
    // on the event.
    AddAccessAllowedAce(acl, ACL_REVISION, SYNCHRONIZE, users.data());
    SECURITY_DESCRIPTOR sd{};
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    // The service manager's record of a service's process: none, another service's, this one's.
    struct Case {
        const char* what;
        const wchar_t* recordedService;
        int want; // 0 member, 1 not
    } cases[] = {{"not recorded", nullptr, 1}, {"recorded as another service", L"LogProcessorService", 1},
                 {"recorded as this service", L"TavrinAgent", 0}};
    for (auto& c : cases) {
        // Manual-reset and initially unsignalled, created again for each case and closed at the
        // end of it.
        HANDLE go = CreateEventW(&sa, TRUE, FALSE, L"Global\\Go");
        ASSERT_NE(go, nullptr);
        ::setenv("PLATFORM_SERVICE_NAME", "TavrinAgent", 1);
        ChildProcess::Options options;
        options.user = testsupport::nobodyUid();
        options.group = testsupport::nobodyGid();
        ChildProcess child({testsupport::binPath("objects_helper"), "member-when-set", agent, "Global\\Go"}, options);
        ::unsetenv("PLATFORM_SERVICE_NAME");
        // The helper announces itself before it waits, so its pid exists and the service record
        // can be written before it looks at its token.
        ASSERT_EQ(child.readLine(), "ready");
        if (c.recordedService) {
            auto started = platform::services::processStartTime(static_cast<DWORD>(child.pid()));
            ASSERT_TRUE(started);
            std::filesystem::create_directories(platform::services::stateFolder(c.recordedService));
            // The record pairs the child's pid with its start time and the recorded service name.
            // It must be written before the event is set, or the helper would check too early.
            ASSERT_TRUE(platform::services::writeProcessRecord(
                {c.recordedService, static_cast<DWORD>(child.pid()), *started, SERVICE_WIN32_OWN_PROCESS, -1}));
        }
        // Releases the helper to check membership; the exit code says whether it found the service
        // SID.
        SetEvent(go);
        auto status = child.wait(std::chrono::seconds(20));
        ASSERT_TRUE(status && WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), c.want) << c.what;
        CloseHandle(go);
    }
}

TEST(Privileges, LookupAndAdjust) {
    LUID luid{};
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &luid));
    // The shutdown and backup privileges have fixed identifiers 19 and 17. The lookup ignores
    // case, and the reverse lookup returns the canonical spelling.
    EXPECT_EQ(luid.LowPart, 19u);
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, L"sebackupprivilege", &luid));
    EXPECT_EQ(luid.LowPart, 17u);
    EXPECT_FALSE(LookupPrivilegeValueW(nullptr, L"SeNoSuchPrivilege", &luid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));
    wchar_t name[64];
    DWORD len = 64;
    ASSERT_TRUE(LookupPrivilegeNameW(nullptr, &luid, name, &len));
    EXPECT_STREQ(name, L"SeBackupPrivilege");

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    TOKEN_PRIVILEGES tp{1, {{LUID{19, 0}, SE_PRIVILEGE_ENABLED}}};
    EXPECT_FALSE(platform::privilegeEnabled(SE_SHUTDOWN_NAME));
    // The call succeeds even when some privilege cannot be assigned, so the last error, 0 here, is
    // what shows it was applied.
    ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), 0u); // every user holds the shutdown privilege
    EXPECT_TRUE(platform::privilegeEnabled(SE_SHUTDOWN_NAME));
    // Attributes 0 disables the privilege again on the same token.
    tp.Privileges[0].Attributes = 0;
    ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
    EXPECT_FALSE(platform::privilegeEnabled(SE_SHUTDOWN_NAME));
    // A handle without TOKEN_ADJUST_PRIVILEGES cannot adjust.
    HANDLE query = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &query));
    EXPECT_FALSE(AdjustTokenPrivileges(query, FALSE, &tp, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(query);
    CloseHandle(token);
}

TEST(Privileges, AUserLacksTheLoadDriverPrivilege) {
    SKIP_UNLESS_ROOT("run a helper as another user");
    TestRoot root;
    std::string line;
    // Exit 0 means the adjust call itself succeeded. The printed last error shows that nobody
    // could not enable the privilege, while root gets 0.
    EXPECT_EQ(runHelper({"adjust", "SeLoadDriverPrivilege"}, testsupport::nobodyUid(), {}, &line), 0);
    EXPECT_EQ(line, "1300"); // ERROR_NOT_ALL_ASSIGNED
    EXPECT_EQ(runHelper({"adjust", "SeLoadDriverPrivilege"}, std::nullopt, {}, &line), 0);
    EXPECT_EQ(line, "0");
}

TEST(Accounts, LookupAccountNameOverTheMachinesAccounts) {
    TestRoot root;
    auto lookup = [](const wchar_t* name, std::wstring* domain = nullptr, SID_NAME_USE* useOut = nullptr) {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD sidSize = sizeof sid;
        wchar_t dom[64];
        DWORD domSize = 64;
        SID_NAME_USE use{};
        // A failure is returned as "error N" so that it can be compared like a SID string. 1332 is
        // ERROR_NONE_MAPPED.
        if (!LookupAccountNameW(nullptr, name, sid, &sidSize, dom, &domSize, &use)) return std::wstring(L"error ") + std::to_wstring(GetLastError());
        if (domain) *domain = dom;
        if (useOut) *useOut = use;
        return textOf(sid);
    };
    std::wstring domain;
    SID_NAME_USE use{};
    EXPECT_EQ(lookup(L"BUILTIN\\Administrators", &domain, &use), L"S-1-5-32-544");
    EXPECT_EQ(domain, L"BUILTIN");
    EXPECT_EQ(use, SidTypeAlias);
    EXPECT_EQ(lookup(L"users"), L"S-1-5-32-545");
    EXPECT_EQ(lookup(L"NT AUTHORITY\\SYSTEM"), L"S-1-5-18");
    EXPECT_EQ(lookup(L"Everyone"), L"S-1-1-0");
    // A service account exists while its service is registered.
    EXPECT_EQ(lookup(L"NT SERVICE\\TavrinAgent"), L"error 1332");
    ASSERT_TRUE(platform::writeSetting("service_accounts", "TavrinAgent", "1"));
    // Settings are reloaded so the new service account becomes visible to the lookup.
    platform::reloadMachineSettings();
    EXPECT_EQ(lookup(L"NT SERVICE\\TavrinAgent", &domain),
              platform::sidToString(platform::serviceSid(L"TavrinAgent").data()));
    EXPECT_EQ(domain, L"NT SERVICE");
    // Registered in the service database: the account exists while the key does.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\RegisteredSvc", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // The lookup matches the service name without regard to case, and the SID is derived from the
    // name as registered.
    EXPECT_EQ(lookup(L"NT SERVICE\\registeredsvc"), platform::sidToString(platform::serviceSid(L"RegisteredSvc").data()));
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\RegisteredSvc"), ERROR_SUCCESS);
    EXPECT_EQ(lookup(L"NT SERVICE\\RegisteredSvc"), L"error 1332");
    // An ordinary Unix account maps to the SID built from its uid.
    EXPECT_EQ(lookup(L"nobody"), platform::sidToString(platform::sidForUid(65534).data()));
    EXPECT_EQ(lookup(L"no-such-user-here"), L"error 1332");
    // Buffer sizes as Windows reports them: the domain's count includes its terminator.
    DWORD sidSize = 0, domSize = 0;
    SID_NAME_USE u{};
    EXPECT_FALSE(LookupAccountNameW(nullptr, L"BUILTIN\\Users", nullptr, &sidSize, nullptr, &domSize, &u));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // Users is S-1-5-32-545: 8 bytes plus two sub-authorities = 16. "BUILTIN" is 7 characters plus
    // the terminator = 8.
    EXPECT_EQ(sidSize, 16u);
    EXPECT_EQ(domSize, 8u);
    // And back from SIDs to names.
    auto admins = sidOf(L"S-1-5-32-544");
    wchar_t name[64], dom[64];
    DWORD n = 64, d = 64;
    ASSERT_TRUE(LookupAccountSidW(nullptr, admins.data(), name, &n, dom, &d, &u));
    EXPECT_STREQ(name, L"Administrators");
    EXPECT_STREQ(dom, L"BUILTIN");
}

TEST(Com, InitialisationIsCountedPerThreadAndModel) {
    EXPECT_FALSE(platform::comInitializedOnThread());
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    // Because the refused call adds no count, the two calls to CoUninitialize below balance the
    // two successful initialisations.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE); // does not count
    HRESULT other = E_FAIL;
    std::thread([&] {
        other = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        CoUninitialize();
    }).join();
    EXPECT_EQ(other, S_OK); // another thread has its own state
    CoUninitialize();
    EXPECT_TRUE(platform::comInitializedOnThread());
    CoUninitialize();
    EXPECT_FALSE(platform::comInitializedOnThread());
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); // the model may change once released
    CoUninitialize();
}

TEST(CryptBinaryToString, HexRawSizesAndEndsAsAsked) {
    const BYTE bytes[] = {0x00, 0x7f, 0xA9, 0xff};
    DWORD chars = 0;
    ASSERT_TRUE(CryptBinaryToStringW(bytes, 4, CRYPT_STRING_HEXRAW, nullptr, &chars));
    // On the sizing call the count includes the terminator.
    EXPECT_EQ(chars, 11u); // 8 digits, CR LF and the terminator
    struct Case {
        DWORD flags;
        const wchar_t* text;
    } cases[] = {
        {CRYPT_STRING_HEXRAW, L"007fa9ff\r\n"},
        {CRYPT_STRING_HEXRAW | CRYPT_STRING_NOCR, L"007fa9ff\n"},
        {CRYPT_STRING_HEXRAW | CRYPT_STRING_NOCRLF, L"007fa9ff"},
    };
    for (const auto& c : cases) {
        wchar_t text[16];
        DWORD size = 16;
        ASSERT_TRUE(CryptBinaryToStringW(bytes, 4, c.flags, text, &size)) << c.flags;
        EXPECT_EQ(std::wstring(text), c.text);
        EXPECT_EQ(size, std::wcslen(c.text)); // written, without the terminator
    }
    wchar_t small[8];
    DWORD size = 8;
    SetLastError(0);
    // Eight digits plus the terminator need 9 characters, one more than the buffer holds. The call
    // reports that need in size.
    EXPECT_FALSE(CryptBinaryToStringW(bytes, 4, CRYPT_STRING_HEXRAW | CRYPT_STRING_NOCRLF, small, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 9u);
    // The base64 flag is refused here with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(CryptBinaryToStringW(bytes, 4, 0x1 /* base64 */, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
