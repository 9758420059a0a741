// The logging pipeline on a machine root that machine setup made (not one made by hand): the
// shared logger settings can be created there, so the quick log publishes its completed files.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <windows.h>

#include "port/documents/PersistentJson.h"
#include "port/logging/InProcessLogger.h"
#include "port/logging/Log.h"
#include "port/logging/LoggerSettingsSingleton.h"
#include "port/testsupport/LogpipeSettings.h"
#include "platform/testsupport/TestRoot.h"
#include "host/machine.h"

TEST(LoggingOnASetUpMachine, TheQuickLogPublishesThroughTheSharedSettings) {
    testsupport::TestRoot root;
    const std::string bin = std::filesystem::path(testsupport::binPath("machine_setup")).parent_path();
    const int status = testsupport::runProgram({testsupport::binPath("machine_setup"), "--root", root.path(), "--bin", bin});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    platform::reloadMachineSettings();
    // The agent's service runs the pipeline; the quick log rotates every second.
    ::setenv("PLATFORM_SERVICE_NAME", "TavrinAgent", 1);
    std::ofstream(root.driveC() + "/ProgramData/Tavrin/Config/logProcessorService.json", std::ios::binary)
        << tavrin::PersistentJson::encodeDocument(LR"({"mode": "binary|quickbinary", "rotationInterval": 1})", false);

    auto holder = tavrin::InProcessLogger::startPipeline();
    LOG_INFO(L"on a machine that machine setup made");
    HANDLE completed = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\AgentLogEvent");
    EXPECT_NE(completed, nullptr) << "the shared logger settings were not created: " << GetLastError();
    if (completed) {
        EXPECT_EQ(WaitForSingleObject(completed, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
        CloseHandle(completed);
        auto settings = tavrin::getLoggerSettings();
        ASSERT_TRUE(settings);
        EXPECT_EQ(testsupport::quickLogName(*settings->lock()).rfind(L"Halvora_quick_", 0), 0u);
    }
    holder.reset();
    tavrin::InProcessLogger::releasePipeline();
    ::unsetenv("PLATFORM_SERVICE_NAME");
}
