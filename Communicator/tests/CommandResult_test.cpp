/*
 * Checks CommandResult's JSON. Successes and failures serialise to a "result" object and a status
 * text, and failure reasons are kept, including empty and non-ASCII ones. An invalid result throws
 * from toJson() without writing any log record and stays unchanged afterwards.
 */
#include <gtest/gtest.h>

#include "Communicator/CommandResult.h"
#include "port/testsupport/LogCapture.h"

using tavrin::CommandResult;

TEST(CommandResult, SerialisesOkAndErrorResultsOnly) {
    EXPECT_EQ(CommandResult::success(L"c1").toJson().serialize(), R"({"result":{},"status":"status.ok"})");
    EXPECT_EQ(CommandResult::failure(L"c1", L"Not implemented").toJson().serialize(),
              R"({"result":{"errorReason":"Not implemented"},"status":"status.error"})");
    EXPECT_EQ(CommandResult::failure(L"c1", L"").toJson().serialize(),
              R"({"result":{"errorReason":""},"status":"status.error"})");
    // Non-ASCII reasons travel as UTF-8.
    EXPECT_EQ(CommandResult::failure(L"c1", L"\u00e9chec").toJson().at("result").at("errorReason").as_string(),
              "\xc3\xa9" "chec");
}

TEST(CommandResult, AnInvalidResultRefusesToSerialiseWithoutARecord) {
    testsupport::LogCapture log;
    const CommandResult invalid = CommandResult::invalid(L"c9");
    try {
        invalid.toJson();
        FAIL() << "an invalid result was serialised";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "CommandResult: invalid command status");
    }
    // The capture must hold no line at all, at any level.
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    // The result is unchanged and still usable.
    const CommandResult copy = invalid;
    EXPECT_EQ(copy.commandId, L"c9");
    EXPECT_EQ(copy.status, tavrin::CommandStatusInvalid);
    EXPECT_TRUE(copy.message.empty());
}
