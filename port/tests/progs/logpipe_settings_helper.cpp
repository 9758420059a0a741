// Test helper of the shared logger settings, in a process of its own:
//   logpipe_settings_helper open          prints "created=<0|1> initialised=<byte 0> name=<file name>"
//   logpipe_settings_helper hold <ms>     locks "Global\AgentLogSetSync", prints "locked", sleeps
//   logpipe_settings_helper wait          prints "ready", waits up to 20 s for "Global\AgentLogEvent",
//                                         then prints "signalled name=<file name>" (exit 0) or
//                                         "timeout" (exit 1)
#include <cstdio>
#include <cstdlib>
#include <string>

#include <windows.h>

#include "port/logging/LoggerSettingsSingleton.h"
#include "port/testsupport/LogpipeSettings.h"
#include "host/text.h"

namespace {

std::string blockName(const tavrin::SharedLogSettings& block) {
    return platform::wideToUtf8(testsupport::quickLogName(block));
}

} // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "open") {
        auto settings = tavrin::getLoggerSettings();
        if (!settings) {
            std::printf("failed\n");
            return 2;
        }
        auto block = settings->lock();
        std::printf("created=%d initialised=%d name=%s\n", settings->createdBlock() ? 1 : 0, block->initialised,
                    blockName(*block).c_str());
        return 0;
    }
    if (mode == "hold") {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Global\\AgentLogSetSync");
        if (!mutex || WaitForSingleObject(mutex, 5000) != WAIT_OBJECT_0) return 2;
        std::printf("locked\n");
        std::fflush(stdout);
        Sleep(static_cast<DWORD>(argc > 2 ? std::atoi(argv[2]) : 10000));
        ReleaseMutex(mutex);
        return 0;
    }
    if (mode == "wait") {
        HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\AgentLogEvent");
        if (!event) return 2;
        std::printf("ready\n");
        std::fflush(stdout);
        if (WaitForSingleObject(event, 20000) != WAIT_OBJECT_0) {
            std::printf("timeout\n");
            return 1;
        }
        HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, L"Global\\AgentLogSet");
        auto* block = mapping ? static_cast<tavrin::SharedLogSettings*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0))
                              : nullptr;
        std::printf("signalled name=%s\n", block ? blockName(*block).c_str() : "?");
        return 0;
    }
    return 3;
}
