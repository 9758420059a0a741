// The command factory: names, kinds, parameters and the ways a command from the server is refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Communicator/CommandsFactory.h"
#include "port/testsupport/LogCapture.h"

using tavrin::CommandsFactory;
using tavrin::LogLevel;
using tavrin::Command::CommandType;
using web::json::value;
namespace C = tavrin::Command;

namespace {

// Builds a command object with id "cmd-1". An empty parameter text leaves out the "parameters"
// member entirely, which the tests use to show that it is required.
value command(const std::string& name, const std::string& parameters = "{}") {
    value c = value::object();
    c["id"] = value::string("cmd-1");
    c["name"] = value::string(name);
    if (!parameters.empty()) c["parameters"] = value::parse(parameters);
    return c;
}

// The what() text of what createCommand throws; empty when it does not throw.
template <typename E>
std::string thrown(const value& c) {
    // Only E is caught here; any other exception escapes this helper and fails the calling test.
    try {
        CommandsFactory::createCommand(c);
    } catch (const E& e) {
        return e.what();
    }
    return {};
}

template <typename T>
const T& as(const std::unique_ptr<C::Base>& made) {
    // A command of another type throws instead of yielding null, so a wrong kind fails the test at
    // the call.
    const T* typed = dynamic_cast<const T*>(made.get());
    if (!typed) throw std::logic_error("the command has another type");
    return *typed;
}

constexpr const char* kGroup = "0x00000000002A";       // 42, 14 characters
// One parameter object holding every member any kind reads, so that every name in the table can be
// created from it.
constexpr const char* kParams = R"({"groupId":"0x00000000002A","pid":1234,"url":"http://h/i.exe","message":"hi",)"
                                R"("age":30,"sendOSEvents":true,"enable":false,"expiration":86400})";

} // namespace

TEST(CommandsFactory, EveryNameOfTheTableSelectsItsKindWhateverTheCaseOfItsLetters) {
    struct Row {
        const char* name;
        int kind;
    };
    const Row rows[] = {
        {"agent.upgrade", 1}, {"softwareupdate", 1}, {"mitigation.killthreat", 2}, {"mitigation.shutdown", 3},
        {"mitigation.quarantinenetwork", 4}, {"mitigation.unquarantinenetwork", 5},
        {"mitigation.quarantinethreat", 6}, {"mitigation.unquarantinethreat", 7}, {"fetchstory", 8},
        {"mitigation.remediatethreat", 9}, {"mitigation.rollbackthreat", 10}, {"fetchlogs.latest", 11},
        {"fetchlogs.fullreport", 12}, {"setgroupstatus.threat", 13}, {"setgroupstatus.cloudverifiedthreat", 14},
        {"setgroupstatus.benign", 15}, {"agent.uninstall", 16}, {"alert.uninstall-approved", 17},
        {"alert.restart", 18}, {"alert.broadcast", 19}, {"control.fileuploadsettings", 20}, {"control.purgedb", 21},
        {"control.events.throttling", 22}, {"control.events.queue.flush", 23},
        {"control.fileuploadsettings.sendresearchdata", 24},
        {"control.fileuploadsettings.purgependingresearchdata", 25},
        {"control.fileuploadsettings.sendcrashdumps", 26},
        {"control.fileuploadsettings.purgependingmemorydumps", 27},
    };
    // The row count must match the table, so a name added to the table without a row here fails.
    ASSERT_EQ(tavrin::CommandNameTable().size(), std::size(rows));
    for (const Row& row : rows) {
        // Even positions are upper-cased in the mixed text, e.g. "fetchstory" becomes
        // "FeTcHsToRy".
        std::string upper = row.name, mixed = row.name;
        for (size_t i = 0; i < upper.size(); ++i) {
            upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
            if (i % 2 == 0) mixed[i] = upper[i];
        }
        for (const std::string& name : {std::string(row.name), upper, mixed}) {
            SCOPED_TRACE(name);
            // Kinds 18 and 20 have names but no factory case, so they throw instead.
            if (row.kind == 18 || row.kind == 20) {
                EXPECT_EQ(thrown<std::exception>(command(name, kParams)), "Missing CommandFactory implementation");
                continue;
            }
            auto [made, status] = CommandsFactory::createCommand(command(name, kParams));
            ASSERT_EQ(status, CommandsFactory::kCreated);
            ASSERT_TRUE(made);
            EXPECT_EQ(static_cast<int>(made->type()), row.kind);
            EXPECT_EQ(made->id, L"cmd-1");
        }
    }
}

TEST(CommandsFactory, EachKindCarriesItsParameters) {
    auto make = [](const char* name, const std::string& parameters = kParams) {
        auto [made, status] = CommandsFactory::createCommand(command(name, parameters));
        // Every name used through this helper must be created with status 0.
        EXPECT_EQ(status, 0);
        return std::move(made);
    };
    EXPECT_EQ(as<C::SoftwareUpdate>(make("agent.upgrade")).url, L"http://h/i.exe");
    const auto kill = make("mitigation.killthreat");
    EXPECT_EQ(as<C::KillThreat>(kill).groupId, DataUid::fromValue(42));
    EXPECT_EQ(as<C::KillThreat>(kill).pid, 1234);
    EXPECT_EQ(as<C::AlertBroadcast>(make("alert.broadcast")).message, L"hi");
    EXPECT_EQ(as<C::ControlPurgeDB>(make("control.purgedb")).age, 30);
    const auto throttling = make("control.events.throttling");
    EXPECT_TRUE(as<C::ControlEventsThrottling>(throttling).sendOSEvents);
    EXPECT_EQ(as<C::ControlEventsThrottling>(throttling).expiration, 86400);
    const auto research = make("control.fileuploadsettings.sendresearchdata", R"({"enable":true,"expiration":-5})");
    EXPECT_TRUE(as<C::ControlUploadSettingsSendResearchData>(research).enable);
    EXPECT_EQ(as<C::ControlUploadSettingsSendResearchData>(research).expiration, -5);
    const auto dumps = make("control.fileuploadsettings.sendcrashdumps", R"({"enable":false,"expiration":7})");
    EXPECT_FALSE(as<C::ControlUploadSettingsSendCrashDumps>(dumps).enable);
    EXPECT_EQ(as<C::ControlUploadSettingsSendCrashDumps>(dumps).expiration, 7);
    for (const char* name : {"mitigation.quarantinethreat", "mitigation.unquarantinethreat", "fetchstory",
                             "mitigation.remediatethreat", "mitigation.rollbackthreat", "setgroupstatus.threat",
                             "setgroupstatus.cloudverifiedthreat", "setgroupstatus.benign"}) {
        SCOPED_TRACE(name);
        // These kinds read only groupId, so an object holding just that member is enough.
        EXPECT_EQ(as<C::BaseWithGroupId>(make(name, std::string(R"({"groupId":")") + kGroup + "\"}")).groupId,
                  DataUid::fromValue(42));
    }
    // Kinds without parameters need only an empty object.
    EXPECT_EQ(make("mitigation.shutdown", "{}")->type(), CommandType::Shutdown);
}

TEST(CommandsFactory, ParametersAreRequiredForEveryKnownKind) {
    for (const char* name : {"mitigation.shutdown", "fetchlogs.fullreport", "mitigation.killthreat", "alert.restart"}) {
        SCOPED_TRACE(name);
        // Without parameters, even kinds that read none fail with a JSON key error. So does
        // alert.restart, which would otherwise throw for its missing case, so the member is read
        // before the kind is handled.
        EXPECT_NE(thrown<web::json::json_exception>(command(name, "")).find("Key not found"), std::string::npos);
    }
}

TEST(CommandsFactory, AnUnknownNameIsStatusFourWithParametersAndAThrowWithout) {
    testsupport::LogCapture log;
    // With parameters, an unknown name gives a status rather than a throw. It logs two ERROR
    // records that name it in lower case.
    auto [made, status] = CommandsFactory::createCommand(command("No.Such.Command"));
    EXPECT_EQ(status, CommandsFactory::kUnknownName);
    EXPECT_FALSE(made);
    EXPECT_EQ(log.count(LogLevel::Error, L"Invalid command type no.such.command", "CommandsFactory"), 1u) << log.dump();
    EXPECT_EQ(log.count(LogLevel::Error, L"Invalid command name no.such.command", "CommandsFactory"), 1u) << log.dump();

    // Without parameters, the same unknown name throws the key error before the name is looked up.
    EXPECT_NE(thrown<web::json::json_exception>(command("no.such.command", "")).find("Key not found"),
              std::string::npos);
    // Only 'A'-'Z' are folded: a dotted capital I (U+0130) is not an "i".
    EXPECT_EQ(CommandsFactory::createCommand(command("M\xC4\xB0TIGATION.SHUTDOWN")).second,
              CommandsFactory::kUnknownName);
}

TEST(CommandsFactory, KindsWithoutAFactoryCaseThrowWithAnExceptionRecord) {
    testsupport::LogCapture log;
    for (const char* name : {"alert.restart", "control.fileuploadsettings"}) {
        EXPECT_EQ(thrown<std::exception>(command(name)), "Missing CommandFactory implementation");
    }
    // Each throw leaves exactly one WARN record, so the two names give two.
    EXPECT_EQ(log.count(LogLevel::Warn, L"Missing CommandFactory implementation", "CommandsFactory"), 2u)
        << log.dump();
}

TEST(CommandsFactory, MistypedOrMissingMembersAreJsonErrors) {
    struct Row {
        value json;
        const char* text;
    };
    // Each row holds one defect, in order: not an object, missing id, numeric id, array name,
    // numeric url, missing pid, string pid, numeric groupId, numeric flag and null expiration.
    const Row rows[] = {
        {value::array(), "not an object"},
        {value::parse(R"({"name":"mitigation.shutdown","parameters":{}})"), "Key not found"},
        {value::parse(R"({"id":7,"name":"mitigation.shutdown","parameters":{}})"), "not a string"},
        {value::parse(R"({"id":"c","name":["x"],"parameters":{}})"), "not a string"},
        {command("agent.upgrade", R"({"url":5})"), "not a string"},
        {command("mitigation.killthreat", R"({"groupId":"0x00000000002A"})"), "Key not found"},
        {command("mitigation.killthreat", R"({"groupId":"0x00000000002A","pid":"12"})"), "not a number"},
        {command("mitigation.killthreat", R"({"groupId":42,"pid":1})"), "not a string"},
        {command("control.events.throttling", R"({"sendOSEvents":1,"expiration":1})"), "not a boolean"},
        {command("control.fileuploadsettings.sendcrashdumps", R"({"enable":true,"expiration":null})"), "not a number"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json.serialize());
        EXPECT_NE(thrown<web::json::json_exception>(row.json).find(row.text), std::string::npos)
            << thrown<web::json::json_exception>(row.json);
    }
}

TEST(CommandsFactory, GroupIdentifiersMustBeTwelveToEighteenCharacters) {
    auto group = [](const std::string& text) {
        return command("fetchstory", "{\"groupId\":\"" + text + "\"}");
    };
    // Lengths of 4, 11 and 19 characters are refused before any parsing.
    EXPECT_EQ(thrown<std::runtime_error>(group("1234")), "DataUidFromString, input error");
    EXPECT_EQ(thrown<std::runtime_error>(group("12345678901")), "DataUidFromString, input error");
    EXPECT_EQ(thrown<std::runtime_error>(group("1234567890123456789")), "DataUidFromString, input error");
    // Seventeen characters pass the length check but fail parsing, as does the non-hex Z in a
    // twelve-character text.
    EXPECT_EQ(thrown<std::runtime_error>(group("00000000000000000")), "DataUidFromString, parse error");
    EXPECT_EQ(thrown<std::runtime_error>(group("12345678901Z")), "DataUidFromString, parse error");
    // Accepted forms: either case of the 0x prefix and of the hex digits, no prefix, and leading
    // zeros up to 18 characters. All of them give the same value.
    for (const char* text : {"0x1234567890AB", "0X1234567890ab", "1234567890AB", "0x00001234567890AB"}) {
        SCOPED_TRACE(text);
        auto [made, status] = CommandsFactory::createCommand(group(text));
        ASSERT_EQ(status, 0);
        EXPECT_EQ(as<C::FetchStory>(made).groupId, DataUid::fromValue(0x1234567890ABull));
    }
    // Eighteen characters are still an identifier.
    auto [made, status] = CommandsFactory::createCommand(group("0xFEDCBA9876543210"));
    ASSERT_EQ(status, 0);
    EXPECT_EQ(as<C::FetchStory>(made).groupId, DataUid::fromValue(0xFEDCBA9876543210ull));
}

TEST(CommandsFactory, IntegerParametersWrapOrTruncateAndLargeNonIntegersAreRefused) {
    auto expiration = [](const std::string& number) {
        auto [made, status] = CommandsFactory::createCommand(
            command("control.events.throttling", R"({"sendOSEvents":false,"expiration":)" + number + "}"));
        return as<C::ControlEventsThrottling>(made).expiration;
    };
    // Whole numbers keep their low 32 bits: 4294967296 wraps to 0 and 4294967295 to -1.
    EXPECT_EQ(expiration("4294967296"), 0);
    EXPECT_EQ(expiration("4294967295"), -1);
    EXPECT_EQ(expiration("-1"), -1);
    // Fractions are truncated toward zero: 3.7 gives 3 and -3.7 gives -3.
    EXPECT_EQ(expiration("3.7"), 3);
    EXPECT_EQ(expiration("-3.7"), -3);
    EXPECT_EQ(expiration("2147483647.9"), 2147483647);
    // Non-integer numbers outside the int range, including 2147483648.0, are refused with a JSON
    // error. The whole number 4294967296 above is accepted and wraps instead.
    for (const char* number : {"1e20", "-1e20", "2147483648.0", "-2147483649.5"}) {
        SCOPED_TRACE(number);
        EXPECT_FALSE(thrown<web::json::json_exception>(
                         command("control.purgedb", std::string(R"({"age":)") + number + "}"))
                         .empty());
    }
}
