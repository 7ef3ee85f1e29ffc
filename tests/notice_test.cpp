// notice_test.cpp -- the LAN self-check as a state machine over times the test gives:
// when "nobody can see me" is logged, that it is logged once, what clears it, and what
// an address that comes and goes does to the minute.
#include <gtest/gtest.h>

#include "node.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kAloneLine = std::string("[udp] ") + kAloneHint;
const PeerRef kPeer{"qorp0123456789ab", "乙", "10.0.0.2", 8090};
const std::string kBackLine = "[udp] 又收到了局域网里其他节点的消息：qorp0123456789ab（乙，10.0.0.2:8090）";

// One step of a script: at t seconds, a cycle of hellos sent (with or without a LAN
// address) or a hello heard from another node; and the line it must log ("" for none).
struct Step {
    int t;
    enum { Sent, SentNoAddress, Heard } what;
    std::string line;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(LanCheck, LogsOnceAfterAQuietMinuteAndOnceMoreWhenAPeerAppears) {
    const Case cases[] = {
        {"a minute of hellos unanswered, then a peer",
         {{0, Step::Sent, ""}, {3, Step::Sent, ""}, {59, Step::Sent, ""}, {60, Step::Sent, kAloneLine},
          {63, Step::Sent, ""}, {600, Step::Sent, ""}, {601, Step::Heard, kBackLine}, {604, Step::Sent, ""}}},
        {"a peer heard in time keeps it quiet, and the minute starts again from it",
         {{0, Step::Sent, ""}, {50, Step::Heard, ""}, {100, Step::Sent, ""}, {109, Step::Sent, ""},
          {110, Step::Sent, kAloneLine}}},
        {"a peer that goes away: alone again a minute after its last hello",
         {{0, Step::Heard, ""}, {3, Step::Sent, ""}, {59, Step::Sent, ""}, {59, Step::Heard, ""},
          {118, Step::Sent, ""}, {119, Step::Sent, kAloneLine}, {130, Step::Heard, kBackLine},
          {189, Step::Sent, ""}, {190, Step::Sent, kAloneLine}}},
        {"no LAN address: nothing could answer, so nothing is counted",
         {{0, Step::SentNoAddress, ""}, {100, Step::SentNoAddress, ""}, {101, Step::Sent, ""},
          {160, Step::Sent, ""}, {161, Step::Sent, kAloneLine}}},
        {"an address lost midway starts the minute again",
         {{0, Step::Sent, ""}, {50, Step::SentNoAddress, ""}, {53, Step::Sent, ""}, {112, Step::Sent, ""},
          {113, Step::Sent, kAloneLine}}},
        {"hellos heard before any was sent change nothing",
         {{0, Step::Heard, ""}, {1, Step::Heard, ""}, {30, Step::Sent, ""}, {61, Step::Sent, kAloneLine}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LanCheck check;
        const Clock::time_point start{};
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.t);
            auto now = start + std::chrono::seconds(s.t);
            std::optional<std::string> line = s.what == Step::Heard ? lanCheckHeard(check, now, kPeer)
                                                                    : lanCheckSent(check, s.what == Step::Sent, now);
            EXPECT_EQ(line.value_or(""), s.line);
        }
    }
}

// A name from a peer cannot break the line in two.
TEST(LanCheck, ThePeerInTheLineIsEscaped) {
    LanCheck check;
    Clock::time_point t{};
    lanCheckSent(check, true, t);
    ASSERT_TRUE(lanCheckSent(check, true, t + 60s));
    auto line = lanCheckHeard(check, t + 61s, PeerRef{"qorp1", "a\nb", "10.0.0.3", 8091});
    EXPECT_EQ(line.value_or(""), "[udp] 又收到了局域网里其他节点的消息：qorp1（a\\nb，10.0.0.3:8091）");
}

}  // namespace
