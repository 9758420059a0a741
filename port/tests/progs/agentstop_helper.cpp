// Helper process of the agent stop event's tests.
//   agentstop_helper probe        calls getAgentStopEvent; prints "event" or "null", then its log lines
//   agentstop_helper set          opens the stop event to change it and sets it (as the control tool does)
//   agentstop_helper open         what a user may do: prints "wait <error>", "modify <error>", "set <error>"
#include <cstdio>
#include <string>

#include "port/service/AgentStop.h"
#include "port/testsupport/LogCapture.h"

namespace {
constexpr wchar_t kName[] = L"Global\\StopCorvaneEvent";
}

int main(int argc, char** argv) {
    if (argc != 2) return 100;
    std::string cmd = argv[1];
    if (cmd == "probe") {
        testsupport::LogCapture log;
        HANDLE h = tavrin::getAgentStopEvent();
        std::printf("%s\n%s", h ? "event" : "null", log.dump().c_str());
        return 0;
    }
    if (cmd == "set") {
        HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, kName);
        if (!h) return static_cast<int>(GetLastError());
        return SetEvent(h) ? 0 : static_cast<int>(GetLastError());
    }
    if (cmd == "open") {
        HANDLE waitOnly = OpenEventW(SYNCHRONIZE, FALSE, kName);
        std::printf("wait %u\n", waitOnly ? 0u : static_cast<unsigned>(GetLastError()));
        HANDLE modify = OpenEventW(EVENT_MODIFY_STATE, FALSE, kName);
        std::printf("modify %u\n", modify ? 0u : static_cast<unsigned>(GetLastError()));
        BOOL set = waitOnly && SetEvent(waitOnly);
        std::printf("set %u\n", set ? 0u : static_cast<unsigned>(GetLastError()));
        return 0;
    }
    return 100;
}
