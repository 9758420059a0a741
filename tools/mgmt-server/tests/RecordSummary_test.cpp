// The short account of a record file that the demo prints (mgmt-server --summary).
#include <gtest/gtest.h>

#include <sstream>

#include "tools/mgmt-server/RecordSummary.h"

namespace {

std::string summary(const std::string& lines) {
    // Feeds the text to summarizeRecord as a stream, as a record file would be read.
    std::istringstream in(lines);
    return mgmtserver::summarizeRecord(in);
}

// A plain substring test, so the expected lines may appear anywhere in the summary and in any
// order.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(RecordSummary, ShowsRegistrationPaceThreatAndTraces) {
    const std::string record =
        R"({"seq":1,"time":"2026-12-14T21:40:00.000Z","method":"POST","route":"/register","status":200})" "\n"
        R"({"seq":2,"time":"2026-12-14T21:40:01.000Z","method":"POST","route":"/notification/keep-alive-ext","status":200})" "\n"
        R"({"seq":3,"time":"2026-12-14T21:40:02.000Z","method":"POST","route":"/notification/keep-alive-ext","status":200})" "\n"
        R"({"seq":4,"time":"2026-12-14T21:40:02.500Z","method":"GET","route":"/assets/bl-1","status":200})" "\n"
        R"({"seq":5,"time":"2026-12-14T21:40:03.000Z","method":"POST","route":"/notification/threat","status":200,)"
        R"("json":{"data":{"classifier_name":"PREEMPTIVE","malicious_group_id":"00ABCDEF01234567","detailed_description":[)"
        R"({"data":{}},{"data":{"display_name":"listed.exe","pid":42}},{"data":{}},)"
        R"({"data":{"path":"\\Device\\HarddiskVolume1\\demo\\listed.exe","content_hash":"0123456789abcdef0123456789abcdef01234567"}}]}}})" "\n"
        R"({"seq":6,"time":"2026-12-14T21:40:07.000Z","method":"POST","route":"/notification/keep-alive-ext","status":200})" "\n"
        R"({"seq":7,"time":"2026-12-14T21:40:07.100Z","method":"POST","route":"/notification/system-trace","status":200,)"
        R"("json":{"data":{"events":[{"event_type":"node.win.file","data":{"path":"C:\\a.exe"}},{"event_type":"node.win.process","data":{}}]}}})" "\n"
        "not json\n"
        R"({"seq":8,"time":"2026-12-14T21:40:08.000Z","method":"POST","route":"/commands/c1","status":200})" "\n";
    // Three keep-alives at :01, :02 and :07 give gaps of 1.0 and 5.0 s. The threat's process comes
    // from the second detail entry and its image and digest from the fourth. "not json" is the one
    // unreadable line, and /commands/c1 falls under "other".
    const std::string text = summary(record);
    for (const char* line : {
             "registrations    1  (first 21:40:00.000, answered 200)",
             "keep-alives      3  (21:40:01.000 to 21:40:07.000; gaps 1.0 5.0 s; last gap 5.0 s)",
             "assets fetched   1  /assets/bl-1 (200)",
             "threats          1",
             "    process      listed.exe (pid 42)",
             "    image        \\Device\\HarddiskVolume1\\demo\\listed.exe",
             "    digest       0123456789abcdef0123456789abcdef01234567",
             "    group id     00ABCDEF01234567",
             "system traces    1 notifications, 2 events; images:\n    C:\\a.exe",
             "other            1  POST /commands/c1",
             "unreadable lines 1",
         })
        EXPECT_TRUE(has(text, line)) << "missing \"" << line << "\" in\n" << text;
}

TEST(RecordSummary, AnEmptyOrOddRecordGivesZerosNotAFailure) {
    // With no lines every count still prints, as 0, and with no keep-alives there is no gap to
    // report.
    const std::string empty = summary("");
    EXPECT_TRUE(has(empty, "registrations    0\n")) << empty;
    EXPECT_TRUE(has(empty, "keep-alives      0\n")) << empty;
    EXPECT_FALSE(has(empty, "last gap")) << empty;
    // A threat whose body lacks the expected parts prints "?" in their place.
    const std::string odd = summary(R"({"route":"/notification/threat","json":{"data":{"detailed_description":7}}})" "\n"
                                    R"([1,2])" "\n");
    EXPECT_TRUE(has(odd, "    digest       ?")) << odd;
    EXPECT_TRUE(has(odd, "unreadable lines 1")) << odd;
}

} // namespace
