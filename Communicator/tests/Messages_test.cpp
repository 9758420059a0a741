/*
 * Checks the notification builders in Messages against exact bodies and paths. Keep-alive bodies
 * depend on two flags and call the process lister only when processes are asked for. Mitigation
 * reports render group ids as hex, and each notification kind maps to its path, with a fallback
 * for kinds outside the table. The system-trace body assembled from item texts must match the text
 * of the notification built from the parsed items. `getData` returns a copy that callers can
 * change freely.
 */
#include <gtest/gtest.h>

#include <regex>

#include "Communicator/Messages.h"
#include "Communicator/NetworkInfo.h"
#include "port/testsupport/LogCapture.h"
#include "Communicator/testsupport/CommunicatorTesting.h"
#include "Communicator/testsupport/WinsockSession.h"

using namespace tavrin::Messages;
using tavrin::LogLevel;

namespace {

// An `IJSONSerializable` that always returns the JSON it was constructed with, so tests can
// compare bodies exactly.
struct Fixed : tavrin::IJSONSerializable {
    web::json::value value;
    explicit Fixed(const char* json) : value(web::json::value::parse(json)) {}
    web::json::value toJson() const override { return value; }
};

// Accepts only a UTC timestamp with milliseconds. Its length is 10 for the date, 1 for "T", 8 for
// the time, 4 for the milliseconds and 6 for "+00:00", which makes 29.
bool isTimestamp(const web::json::value& body) {
    if (!body.has_field("timestamp") || !body.at("timestamp").is_string()) return false;
    static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+00:00)");
    const std::string text = body.at("timestamp").as_string();
    return text.size() == 29 && std::regex_match(text, form);
}

} // namespace

TEST(Notifications, KeepAliveBodiesFollowTheirTwoFlags) {
    testsupport::TestRoot root; // the network inventory asks the machine
    testsupport::WinsockSession winsock;
    struct Case {
        bool processes, network;
        bool hasProcesses, hasNetwork;
        bool processesEmpty;
    } cases[] = {
        {true, true, true, true, false},
        {true, false, true, false, false},
        {false, true, false, true, false},
        {false, false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "processes " << c.processes << ", network " << c.network);
        // Counts lister calls to prove the lister runs only when processes are requested.
        unsigned listed = 0;
        // The last case sets neither flag and still expects `running_processes`, as an empty
        // array, without calling the lister.
        auto notification = createKeepAliveNotification(c.processes, c.network, [&] {
            ++listed;
            return testsupport::fakeProcesses();
        });
        EXPECT_EQ(notification->getType(), NotificationType::KeepAlive);
        EXPECT_EQ(notification->getPath(), L"/notification/keep-alive-ext");
        const web::json::value body = notification->getData();
        EXPECT_TRUE(isTimestamp(body)) << body.serialize();
        ASSERT_TRUE(body.has_field("data"));
        const web::json::value& data = body.at("data");
        // `data` holds only the expected keys, 0 to 2 of them.
        EXPECT_EQ(data.size(), size_t(c.hasProcesses) + size_t(c.hasNetwork)) << data.serialize();
        EXPECT_EQ(data.has_field("running_processes"), c.hasProcesses);
        EXPECT_EQ(data.has_field("network_information"), c.hasNetwork);
        EXPECT_EQ(listed, c.processes ? 1u : 0u);
        if (c.hasProcesses) {
            EXPECT_EQ(data.at("running_processes"),
                      c.processesEmpty ? web::json::value::array() : testsupport::fakeProcesses());
        }
        if (c.hasNetwork) {
            EXPECT_TRUE(data.at("network_information").has_field("computer_name"));
            EXPECT_TRUE(data.at("network_information").at("interfaces").is_array());
        }
    }
}

// 42 becomes "0000002A", upper-case hex padded to 8 digits. 1<<40 becomes "10000000000", so wider
// values are not truncated.
TEST(Notifications, MitigationReportHasExactlyGroupAndStatus) {
    EXPECT_EQ(createMitigationReportNotification(DataUid::fromValue(42), false)->getData().serialize(),
              R"({"groupId":"0000002A","status":"failure"})");
    auto report = createMitigationReportNotification(DataUid::fromValue(uint64_t(1) << 40), true);
    EXPECT_EQ(report->getData().serialize(), R"({"groupId":"10000000000","status":"success"})");
    EXPECT_EQ(report->getPath(), L"/notification/mitigation-report/kill");
}

// Twelve kinds against a table of 10 entries: kinds not found, such as 11, fall back to the
// system-trace path.
TEST(Notifications, PathsOfEveryKindAndTheFallback) {
    const std::pair<uint32_t, const wchar_t*> rows[] = {
        {0, L"/notification/system-trace"},
        {1, L"/notification/system-trace"},
        {2, L"/notification/threat"},
        {3, L"/notification/keep-alive-ext"},
        {4, L"/notification/mitigation-report/kill"},
        {5, L"/notification/mitigation-report/quarantine"},
        {6, L"/notification/mitigation-report/remediate"},
        {7, L"/notification/mitigation-report/rollback"},
        {8, L"/notification/mitigation-report/network-quarantine"},
        {9, L"/notification/application-inventory"},
        {10, L"/notification/on-access"},
        {11, L"/notification/system-trace"},
    };
    for (const auto& [kind, path] : rows) {
        Notification notification(static_cast<NotificationType>(kind));
        EXPECT_EQ(notification.getPath(), path) << "kind " << kind;
        const web::json::value body = notification.getData();
        // A bare notification's body holds only its timestamp.
        EXPECT_EQ(body.size(), 1u);
        EXPECT_TRUE(isTimestamp(body)) << body.serialize();
    }
    EXPECT_EQ(NotificationPathTable().size(), 10u);
}

TEST(Notifications, ThreatInventoryAndSystemTraceBodies) {
    testsupport::LogCapture log;
    const Fixed threat(R"({"name":"bad.exe"})");
    web::json::value body = createThreatNotification(threat)->getData();
    // The threat body holds the timestamp, the notification type and the data, and nothing else.
    EXPECT_EQ(body.size(), 3u);
    EXPECT_TRUE(isTimestamp(body));
    EXPECT_EQ(body.at("notification_type").as_string(), "mgmt.threat");
    EXPECT_EQ(body.at("data"), threat.value);

    const Fixed inventory(R"({"applications":[{"name":"x"}]})");
    auto notification = createSoftwareInventoryNotification(inventory);
    EXPECT_EQ(notification->getPath(), L"/notification/application-inventory");
    EXPECT_EQ(notification->getData().at("data"), inventory.value);

    const std::vector<web::json::value> events = {web::json::value::parse(R"({"n":1})"),
                                                  web::json::value::parse(R"({"n":2})")};
    body = createSystemTraceNotification(events)->getData();
    EXPECT_EQ(body.at("data").serialize(), R"({"events":[{"n":1},{"n":2}]})");
    // An empty event list still yields an `events` key holding an empty array.
    EXPECT_EQ(createSystemTraceNotification({})->getData().at("data").serialize(), R"({"events":[]})");

    EXPECT_EQ(log.count(LogLevel::Trace, L"Creating Threat notification", "Messages"), 1u);
    EXPECT_EQ(log.count(LogLevel::Trace, L"Creating Software Inventory notification", "Messages"), 1u);
    // Two system-trace notifications were built above, so two trace lines are expected.
    EXPECT_EQ(log.count(LogLevel::Trace, L"Creating System Trace notification", "Messages"), 2u);
}

// The body put together from the items' texts is the text the parsed items give once serialized,
// whatever the items hold: escapes, characters beyond ASCII, numbers, nesting, an "events" key.
TEST(Notifications, ASystemTraceBodyFromItemTextsIsTheSerializedNotification) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {R"({"n":1})"},
        {R"({"_type":"node","data":{"arguments":"a \"quoted\" \\ path\/x\t\u0001","display_name":"\u00e9t\u00e9.exe"},"id":"0f"})",
         R"({"events":[],"x":[1,-2,3.5,1e+300,true,false,null],"y":{"events":[{"events":[]}]}})",
         R"({"text":"\"events\":[]"})", R"([])", R"("s")", R"(12345678901234)"},
    };
    for (const auto& texts : cases) {
        std::vector<web::json::value> items;
        std::vector<std::string> ownTexts;
        for (const std::string& text : texts) {
            items.push_back(web::json::value::parse(text));
            // The test serializes the parsed item again, so the texts have the same formatting
            // that `serialize()` produces.
            ownTexts.push_back(items.back().serialize());
        }
        const std::string body = systemTraceBodyText(ownTexts);
        const web::json::value parsed = web::json::value::parse(body);
        ASSERT_EQ(parsed.size(), 2u) << body;
        EXPECT_TRUE(isTimestamp(parsed)) << body;
        // The same text as the notification built from the parsed items, its time aside.
        web::json::value built = createSystemTraceNotification(items)->getData();
        // Copies the parsed time into the built body so the two differ in nothing else.
        built["timestamp"] = parsed.at("timestamp");
        EXPECT_EQ(body, built.serialize());
        EXPECT_EQ(parsed.at("data").at("events").size(), texts.size());
    }
}

TEST(Notifications, TheDataCopyIsTheCallersOwn) {
    auto notification = createSystemTraceNotification({});
    web::json::value copy = notification->getData();
    // Changes only the copy; the notification must still hold zero events.
    copy["data"]["events"][0] = web::json::value::number(1);
    EXPECT_EQ(notification->getData().at("data").at("events").size(), 0u);
}
