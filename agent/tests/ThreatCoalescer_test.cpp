// Refused execs of one program from one parent within a window are one threat; the rest are counted
// and handed back once, when the window closes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/ThreatCoalescer.h"

namespace {

using tavrin::Sha1Digest;
using tavrin::ThreatCoalescer;
using namespace std::chrono_literals;

Sha1Digest digest(uint8_t b) {
    Sha1Digest d;
    d.fill(b);
    return d;
}

// A time of the steady clock's kind, far from its epoch.
const ThreatCoalescer::Clock::time_point kT0 = ThreatCoalescer::Clock::time_point{} + 1000h;

std::string describe(const std::vector<ThreatCoalescer::Closed>& closed) {
    std::string text;
    for (const auto& c : closed)
        text += std::to_string(c.digest[0]) + "/" + std::to_string(c.parentPid) + "x" + std::to_string(c.repeats) + " ";
    return text;
}

TEST(ThreatCoalescer, RepeatsOfOneProgramAndParentWithinTheWindowAreCounted) {
    ThreatCoalescer coalescer({1000ms, 16});
    const struct {
        std::chrono::milliseconds at;
        uint8_t program;
        uint32_t parent;
        bool threat;          // admitted as a threat
        const char* closed;   // windows this call closed (program/parent x repeats)
    } steps[] = {
        {0ms, 1, 10, true, ""},
        {10ms, 1, 10, false, ""},
        {20ms, 1, 11, true, ""},  // another parent
        {30ms, 2, 10, true, ""},  // another program
        {500ms, 1, 10, false, ""},
        {999ms, 1, 10, false, ""}, // the window's last moment
        {1000ms, 1, 10, true, "1/10x3 "}, // a new window; the old one closes with its count
        {1010ms, 2, 10, false, ""},       // ... while 2/10 is still open
        {1020ms, 2, 10, false, ""},
    };
    for (const auto& s : steps) {
        std::vector<ThreatCoalescer::Closed> closed;
        EXPECT_EQ(coalescer.admit(digest(s.program), s.parent, L"\\Device\\HarddiskVolume1\\p.exe", kT0 + s.at, closed),
                  s.threat)
            << s.at.count();
        EXPECT_EQ(describe(closed), s.closed) << s.at.count();
    }
    // Windows that counted nothing close silently; the others hand back their counts once.
    EXPECT_EQ(describe(coalescer.closeEnded(kT0 + 1029ms)), ""); // 1/11 ended at 1020 without a repeat
    EXPECT_EQ(coalescer.openWindows(), 2u);                       // 2/10 and the new 1/10
    EXPECT_EQ(describe(coalescer.closeEnded(kT0 + 1030ms)), "2/10x2 ");
    ASSERT_TRUE(coalescer.nextEnd().has_value());
    EXPECT_EQ(*coalescer.nextEnd(), kT0 + 2000ms);
    EXPECT_EQ(describe(coalescer.closeEnded(kT0 + 5000ms)), "");
    EXPECT_FALSE(coalescer.nextEnd().has_value());
}

TEST(ThreatCoalescer, TheTableIsBoundedAndAStopClosesEveryWindow) {
    ThreatCoalescer coalescer({60000ms, 2});
    std::vector<ThreatCoalescer::Closed> closed;
    EXPECT_TRUE(coalescer.admit(digest(1), 1, L"one", kT0, closed));
    EXPECT_FALSE(coalescer.admit(digest(1), 1, L"one", kT0 + 1ms, closed));
    EXPECT_TRUE(coalescer.admit(digest(2), 1, L"two", kT0 + 2ms, closed));
    EXPECT_FALSE(coalescer.admit(digest(2), 1, L"two", kT0 + 3ms, closed));
    EXPECT_FALSE(coalescer.admit(digest(2), 1, L"two", kT0 + 3ms, closed));
    // A third pair closes the oldest window early, with its count: nothing is lost, and the table
    // stays at its bound.
    EXPECT_TRUE(coalescer.admit(digest(3), 1, L"three", kT0 + 4ms, closed));
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(describe(closed), "1/1x1 ");
    EXPECT_EQ(closed[0].imagePath, L"one");
    EXPECT_EQ(coalescer.openWindows(), 2u);
    // The pair whose window was closed early is a threat again.
    closed.clear();
    EXPECT_TRUE(coalescer.admit(digest(1), 1, L"one", kT0 + 5ms, closed));
    EXPECT_EQ(describe(closed), "2/1x2 ");
    EXPECT_FALSE(coalescer.admit(digest(1), 1, L"one", kT0 + 6ms, closed));
    const auto all = coalescer.closeAll();
    EXPECT_EQ(describe(all), "1/1x1 ");
    EXPECT_EQ(coalescer.openWindows(), 0u);
}

} // namespace
