// Helper process of the kernel-object tests. Usage: objects_helper <command> <args...>
// Exit code 0 on success, otherwise the Win32 error (or the code named per command).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "windows.h"
#include "host/text.h"

namespace {

std::wstring wide(const char* s) { return platform::utf8ToWide(s); }

[[noreturn]] void holdUntilKilled() {
    for (;;) ::pause();
}

void ready() {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 100;
    std::string cmd = argv[1];
    std::wstring name = wide(argv[2]);
    if (cmd == "set-event") { // open for EVENT_MODIFY_STATE and set
        HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
        if (!h) return static_cast<int>(GetLastError());
        return SetEvent(h) ? 0 : static_cast<int>(GetLastError());
    }
    if (cmd == "open-sync") { // open for SYNCHRONIZE; then the event must not be settable
        HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
        if (!h) return static_cast<int>(GetLastError());
        if (SetEvent(h)) return 101;
        return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 102;
    }
    if (cmd == "wait-event") { // open for SYNCHRONIZE and wait argv[3] ms: 0 signalled, 2 time-out
        HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
        if (!h) return static_cast<int>(GetLastError());
        ready();
        DWORD r = WaitForSingleObject(h, static_cast<DWORD>(std::atoi(argv[3])));
        return r == WAIT_OBJECT_0 ? 0 : r == WAIT_TIMEOUT ? 2 : 103;
    }
    if (cmd == "hold-event") { // create (default security) and hold it until killed
        HANDLE h = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
        if (!h) return static_cast<int>(GetLastError());
        ready();
        holdUntilKilled();
    }
    if (cmd == "hold-waitable") { // create a manual-reset event that Users may wait on, hold it until killed
        PSID sids[3] = {};
        const wchar_t* texts[3] = {L"S-1-5-18", L"S-1-5-32-544", L"S-1-5-32-545"};
        for (int i = 0; i < 3; ++i)
            if (!ConvertStringSidToSidW(texts[i], &sids[i])) return static_cast<int>(GetLastError());
        alignas(8) unsigned char acl[256];
        PACL dacl = reinterpret_cast<PACL>(acl);
        InitializeAcl(dacl, sizeof acl, ACL_REVISION);
        AddAccessAllowedAce(dacl, ACL_REVISION, EVENT_ALL_ACCESS, sids[0]);
        AddAccessAllowedAce(dacl, ACL_REVISION, EVENT_ALL_ACCESS, sids[1]);
        AddAccessAllowedAce(dacl, ACL_REVISION, SYNCHRONIZE | READ_CONTROL, sids[2]);
        SECURITY_DESCRIPTOR sd{};
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorDacl(&sd, TRUE, dacl, FALSE);
        SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
        HANDLE h = CreateEventW(&sa, TRUE, FALSE, name.c_str());
        if (!h) return static_cast<int>(GetLastError());
        ready();
        holdUntilKilled();
    }
    if (cmd == "create-event") { // create and exit at once: 0 created, 183 opened
        HANDLE h = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
        if (!h) return static_cast<int>(GetLastError());
        return static_cast<int>(GetLastError());
    }
    if (cmd == "lock-and-die") { // own the mutex and end without releasing it
        HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
        if (!h) return static_cast<int>(GetLastError());
        if (WaitForSingleObject(h, 5000) != WAIT_OBJECT_0) return 104;
        std::_Exit(0);
    }
    if (cmd == "lock-release") { // wait argv[3] ms: 0 acquired, 1 abandoned, 2 time-out; release
        HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
        if (!h) return static_cast<int>(GetLastError());
        DWORD r = WaitForSingleObject(h, static_cast<DWORD>(std::atoi(argv[3])));
        if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) ReleaseMutex(h);
        return r == WAIT_OBJECT_0 ? 0 : r == WAIT_ABANDONED_0 ? 1 : r == WAIT_TIMEOUT ? 2 : 105;
    }
    if (cmd == "map") { // map argv[3] bytes, print created/opened and the first byte, write argv[4]
        HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(std::atoi(argv[3])), name.c_str());
        if (!h) return static_cast<int>(GetLastError());
        bool created = GetLastError() != ERROR_ALREADY_EXISTS;
        auto* p = static_cast<unsigned char*>(MapViewOfFile(h, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        if (!p) return static_cast<int>(GetLastError());
        std::printf("%s %d\n", created ? "created" : "opened", p[0]);
        p[0] = static_cast<unsigned char>(std::atoi(argv[4]));
        UnmapViewOfFile(p);
        return 0;
    }
    if (cmd == "member") { // CheckTokenMembership of the string SID argv[2]: 0 member, 1 not
        PSID sid = nullptr;
        if (!ConvertStringSidToSidW(name.c_str(), &sid)) return static_cast<int>(GetLastError());
        BOOL member = FALSE;
        if (!CheckTokenMembership(nullptr, sid, &member)) return static_cast<int>(GetLastError());
        LocalFree(sid);
        return member ? 0 : 1;
    }
    if (cmd == "member-when-set") { // wait for the event argv[3], then as "member"
        HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, wide(argv[3]).c_str());
        if (!h) return static_cast<int>(GetLastError());
        ready();
        if (WaitForSingleObject(h, 20000) != WAIT_OBJECT_0) return 107;
        PSID sid = nullptr;
        if (!ConvertStringSidToSidW(name.c_str(), &sid)) return static_cast<int>(GetLastError());
        BOOL member = FALSE;
        const BOOL checked = CheckTokenMembership(nullptr, sid, &member);
        const DWORD error = GetLastError();
        LocalFree(sid);
        CloseHandle(h);
        if (!checked) return static_cast<int>(error);
        return member ? 0 : 1;
    }
    if (cmd == "adjust") { // enable the privilege argv[2]: prints the last error of the adjustment
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
            return static_cast<int>(GetLastError());
        TOKEN_PRIVILEGES tp{};
        tp.PrivilegeCount = 1;
        if (!LookupPrivilegeValueW(nullptr, name.c_str(), &tp.Privileges[0].Luid)) return static_cast<int>(GetLastError());
        tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (!AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr)) return 106;
        std::printf("%u\n", GetLastError());
        return 0;
    }
    return 100;
}
