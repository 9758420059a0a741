/*
 * Turns a stream of JSON records, one per line, into a plain-text report. summarizeRecord sorts
 * each record into buckets by its route field, then prints one section per bucket in a fixed
 * order. The sections are registrations, keep-alives with the gaps between them, fetched assets,
 * threats with process and file details, system-trace events with the distinct paths seen,
 * mitigation reports, other routes and unreadable lines. The helpers in the anonymous namespace
 * return ? for any missing field, so a record that lacks fields still prints.
 */
#include "tools/mgmt-server/RecordSummary.h"

#include <time.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include <cpprest/json.h>

namespace mgmtserver {

namespace {

using web::json::value;

// "2026-12-14T21:40:01.123Z" as milliseconds since the epoch.
std::optional<long long> parseTime(const std::string& text) {
    // The format needs all seven fields, milliseconds included, so a time without .mmm gives
    // nullopt. timegm reads the fields as UTC: 1970-01-01T00:00:01.500Z gives 1*1000+500 = 1500.
    struct tm utc{};
    int ms = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                    &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &ms) != 7)
        return std::nullopt;
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    return static_cast<long long>(timegm(&utc)) * 1000 + ms;
}

// The clock time of a record's "time" ("21:40:01.123").
std::string clock(const value& record) {
    if (!record.has_string_field("time")) return "?";
    const std::string time = record.at("time").as_string();
    const size_t t = time.find('T');
    // Keeps at most 12 characters after T, which drops the trailing Z. A time without T is
    // returned whole.
    return t == std::string::npos ? time : time.substr(t + 1, 12);
}

// Strings print without quotes, and any other JSON value prints in its serialized form. A missing
// key or a non-object, such as the null from graphData, gives ?.
std::string text(const value& object, const char* key) {
    if (!object.is_object() || !object.has_field(key)) return "?";
    const value& v = object.at(key);
    if (v.is_string()) return v.as_string();
    return v.serialize();
}

// data.detailed_description[index].data, or null.
value graphData(const value& threatData, size_t index) {
    // A missing array, an index past its end or an entry without an object data all give null,
    // which text then prints as ?.
    if (!threatData.has_array_field("detailed_description")) return value::null();
    const auto& graph = threatData.at("detailed_description").as_array();
    if (index >= graph.size() || !graph.at(index).has_object_field("data")) return value::null();
    return graph.at(index).at("data");
}

std::string seconds(long long ms) {
    char buffer[32];
    // Prints seconds with one decimal place: 30500 ms prints 30.5.
    std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(ms) / 1000.0);
    return buffer;
}

} // namespace

std::string summarizeRecord(std::istream& lines) {
    std::vector<value> registrations, keepAlives, assets, threats, traces, mitigations;
    std::map<std::string, size_t> others;
    size_t unreadable = 0;
    std::string line;
    // Blank lines are skipped without being counted. Lines that fail to parse, are not objects or
    // lack a string route count as unreadable.
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        value record;
        try {
            record = value::parse(line);
        } catch (const web::json::json_exception&) {
            ++unreadable;
            continue;
        }
        if (!record.is_object() || !record.has_string_field("route")) {
            ++unreadable;
            continue;
        }
        const std::string route = record.at("route").as_string();
        // Routes are tested in this order. /assets/ and the mitigation-report route match as
        // prefixes, the rest exactly. Unmatched routes are counted under method plus route, so the
        // map prints them sorted.
        if (route == "/register")
            registrations.push_back(record);
        else if (route == "/notification/keep-alive-ext")
            keepAlives.push_back(record);
        else if (route.rfind("/assets/", 0) == 0)
            assets.push_back(record);
        else if (route == "/notification/threat")
            threats.push_back(record);
        else if (route == "/notification/system-trace")
            traces.push_back(record);
        else if (route.rfind("/notification/mitigation-report", 0) == 0)
            mitigations.push_back(record);
        else
            ++others[record.has_string_field("method") ? record.at("method").as_string() + " " + route : route];
    }

    std::ostringstream out;
    out << "registrations    " << registrations.size();
    if (!registrations.empty())
        out << "  (first " << clock(registrations.front()) << ", answered " << text(registrations.front(), "status")
            << ")";
    out << "\n";

    out << "keep-alives      " << keepAlives.size();
    if (!keepAlives.empty()) {
        out << "  (" << clock(keepAlives.front()) << " to " << clock(keepAlives.back());
        std::vector<long long> gaps;
        std::optional<long long> previous;
        // A gap is taken only between neighbouring keep-alives whose times both parse. A record
        // with an unparseable time resets previous, so no gap spans it.
        for (const value& k : keepAlives) {
            const auto at = k.has_string_field("time") ? parseTime(k.at("time").as_string()) : std::nullopt;
            if (at && previous) gaps.push_back(*at - *previous);
            previous = at;
        }
        if (!gaps.empty()) {
            out << "; gaps";
            // Only the last six gaps print. For times 10.0, 40.0 and 70.5 s the output is gaps
            // 30.0 30.5 s; last gap 30.5 s.
            for (size_t i = gaps.size() > 6 ? gaps.size() - 6 : 0; i < gaps.size(); ++i) out << " " << seconds(gaps[i]);
            out << " s; last gap " << seconds(gaps.back()) << " s";
        }
        out << ")";
    }
    out << "\n";

    out << "assets fetched   " << assets.size();
    for (const value& a : assets) out << "  " << text(a, "route") << " (" << text(a, "status") << ")";
    out << "\n";

    out << "threats          " << threats.size() << "\n";
    for (const value& t : threats) {
        // Missing json or data falls back to null, so every line below still prints, with ? for
        // each absent value.
        const value body = t.has_object_field("json") ? t.at("json") : value::null();
        const value data = body.is_object() && body.has_object_field("data") ? body.at("data") : value::null();
        const value process = graphData(data, 1);
        const value file = graphData(data, 3);
        out << "  at " << clock(t) << "  " << text(data, "classifier_name") << ", "
            << text(data, "mitigation_status") << "\n";
        out << "    process      " << text(process, "display_name") << " (pid " << text(process, "pid") << ")\n";
        out << "    image        " << text(file, "path") << "\n";
        out << "    digest       " << text(file, "content_hash") << "\n";
        out << "    group id     " << text(data, "malicious_group_id") << "\n";
    }

    size_t events = 0;
    // The set drops repeated paths and keeps them sorted. Every event is counted, but only
    // node.win.file events with a string path add an image.
    std::set<std::string> images;
    for (const value& t : traces) {
        if (!t.has_object_field("json")) continue;
        const value& body = t.at("json");
        if (!body.has_object_field("data") || !body.at("data").has_array_field("events")) continue;
        for (const value& e : body.at("data").at("events").as_array()) {
            ++events;
            if (e.has_string_field("event_type") && e.at("event_type").as_string() == "node.win.file" &&
                e.has_object_field("data") && e.at("data").has_string_field("path"))
                images.insert(e.at("data").at("path").as_string());
        }
    }
    out << "system traces    " << traces.size() << " notifications, " << events << " events";
    if (!images.empty()) out << "; images:";
    out << "\n";
    size_t shown = 0;
    for (const std::string& image : images) {
        // At most eight images print. With ten images, eight lines are followed by "... and 2
        // more".
        if (++shown > 8) {
            out << "    ... and " << images.size() - 8 << " more\n";
            break;
        }
        out << "    " << image << "\n";
    }

    // Unlike the fixed sections above, the mitigation and unreadable lines appear only when their
    // count is nonzero.
    if (!mitigations.empty()) out << "mitigation reports " << mitigations.size() << "\n";
    for (const auto& [route, count] : others) out << "other            " << count << "  " << route << "\n";
    if (unreadable != 0) out << "unreadable lines " << unreadable << "\n";
    return out.str();
}

} // namespace mgmtserver
