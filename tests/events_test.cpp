// events_test.cpp -- the change stream's hub without a socket: what a stream reads and
// in what order, replay after Last-Event-ID or a resync, the cap on streams, and the
// ending of a stream that does not read.
#include <gtest/gtest.h>

#include "node.h"

namespace {

using namespace std::chrono_literals;

// A stream as the server drives it: the controls count wakes and ends.
struct Reader {
    std::shared_ptr<StreamSource> src;
    int wakes = 0;
    int ends = 0;
    bool open = true;

    explicit Reader(std::shared_ptr<StreamSource> s) : src(std::move(s)) {
        src->attach(StreamControl{[this] { ++wakes; }, [this] { ++ends; }});
    }
    ~Reader() { src->closed(); }
    std::string read() {
        std::string out;
        open = src->pull(out);
        return out;
    }
};

// The events' ids and types, in the order read ("resync" included).
std::vector<std::string> ids(const std::string& text, const char* field = "id: ") {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = text.find(field, at)) != std::string::npos) {
        at += std::strlen(field);
        out.push_back(text.substr(at, text.find('\n', at) - at));
    }
    return out;
}

JsonObject msg(int n) { return JsonObject().set("conv", "all").set("id", std::to_string(n)); }

TEST(EventHub, AStreamReadsEveryEventInOrderWithItsIdAndReplaysAfterTheLastIdItSaw) {
    EventHub hub(8, 4);
    Reader r(*hub.open(""));
    EXPECT_EQ(r.wakes, 1);
    EXPECT_EQ(r.read(), "retry: 2000\n\n");
    uint64_t a = hub.publish("message", msg(1));
    hub.publish("conv", JsonObject().set("conv", "all"));
    EXPECT_EQ(r.wakes, 2);  // one wake until it pulls
    std::string got = r.read();
    EXPECT_EQ(got, "id: " + hub.idOf(a) + "\nevent: message\ndata: {\"conv\":\"all\",\"id\":\"1\"}\n\n" +
                       "id: " + hub.idOf(a + 1) + "\nevent: conv\ndata: {\"conv\":\"all\"}\n\n");
    EXPECT_EQ(r.read(), "");
    EXPECT_TRUE(r.open);

    // Reconnects: after the first id, the second again and what came since; after the
    // newest, only what is new.
    hub.publish("message", msg(3));
    Reader again(*hub.open(hub.idOf(a)));
    EXPECT_EQ(ids(again.read()), (std::vector<std::string>{hub.idOf(a + 1), hub.idOf(a + 2)}));
    Reader latest(*hub.open(hub.idOf(a + 2)));
    EXPECT_EQ(latest.read(), "retry: 2000\n\n");
}

TEST(EventHub, AnIdTheRingNoLongerHoldsOrNeverGaveIsAResync) {
    EventHub hub(4, 8);
    uint64_t first = hub.publish("message", msg(1));
    for (int i = 2; i <= 6; ++i) hub.publish("message", msg(i));
    const std::string cases[] = {hub.idOf(first), "zzzz-1", hub.idOf(first + 100), "x", hub.idOf(first) + "9"};
    for (const std::string& last : cases) {
        SCOPED_TRACE(last);
        Reader r(*hub.open(last));
        std::string got = r.read();
        EXPECT_EQ(ids(got, "event: "), std::vector<std::string>{"resync"});
        EXPECT_EQ(ids(got), std::vector<std::string>{hub.idOf(hub.counts().lastSeq)});  // the newest id
        hub.publish("message", msg(7));
        EXPECT_EQ(ids(r.read(), "event: "), std::vector<std::string>{"message"});
    }
    // The oldest the ring still holds replays (what follows it).
    Reader r(*hub.open(hub.idOf(hub.counts().lastSeq - 3)));
    EXPECT_EQ(ids(r.read()).size(), 3u);
}

TEST(EventHub, AtMostMaxStreamsAndAClosedOneFreesItsPlace) {
    EventHub hub(8, 2);
    auto a = std::make_unique<Reader>(*hub.open(""));
    Reader b(*hub.open(""));
    EXPECT_FALSE(hub.open(""));
    a.reset();
    EXPECT_TRUE(hub.open(""));
    EXPECT_EQ(hub.counts().streams, 1u);  // the one just opened was never attached, and is gone
}

// A page in view is known by its open stream: until that stream is closed or ended.
TEST(EventHub, OnlyTheOpenStreamsOfPagesInViewCountAsVisible) {
    EventHub hub(4, 8);
    EXPECT_EQ(hub.visibleStreams(), 0u);
    auto hidden = std::make_unique<Reader>(*hub.open("", false));
    auto shown = std::make_unique<Reader>(*hub.open("", true));
    auto overrun = std::make_unique<Reader>(*hub.open("", true));
    EXPECT_EQ(hub.visibleStreams(), 2u);
    shown.reset();
    EXPECT_EQ(hub.visibleStreams(), 1u);
    hidden->read();
    for (int i = 0; i < 6; ++i) hub.publish("message", msg(i));  // overrun never reads: ended
    EXPECT_EQ(overrun->ends, 1);
    EXPECT_EQ(hub.visibleStreams(), 0u);
}

TEST(EventHub, AStreamThatDoesNotReadIsEndedAndTheOthersGoOn) {
    EventHub hub(4, 8);
    Reader slow(*hub.open(""));
    Reader fast(*hub.open(""));
    slow.read();
    for (int i = 1; i <= 5; ++i) {
        hub.publish("message", msg(i));
        fast.read();
    }
    EXPECT_EQ(slow.ends, 1);
    EXPECT_FALSE(slow.read().find("event:") != std::string::npos);
    EXPECT_FALSE(slow.open);
    EXPECT_EQ(fast.ends, 0);
    EXPECT_TRUE(fast.open);
    EXPECT_EQ(hub.counts().dropped, 1u);
    hub.publish("message", msg(6));
    EXPECT_EQ(slow.ends, 1);  // once

    // Heartbeats: a comment for a stream with nothing to read; an end for one whose
    // events have waited a whole period unread.
    auto t = EventClock::now();
    Reader idle(*hub.open(""));
    idle.read();
    fast.read();
    hub.publish("message", msg(7));
    idle.read();
    hub.heartbeat(t + kStreamStall + 1s);
    EXPECT_EQ(idle.read(), ":\n\n");
    EXPECT_EQ(fast.ends, 1);
    EXPECT_EQ(idle.ends, 0);
}

// The editors publish while they hold nodeMu: the streams are woken and ended only once
// it is released, and none of them is lost meanwhile.
TEST(EventHub, WakesAndEndsOfEventsPublishedUnderTheNodeLockComeOnceItIsReleased) {
    EventHub hub(2, 4);
    Reader reading(*hub.open(""));
    Reader stalled(*hub.open(""));
    reading.read();
    stalled.read();
    {
        NodeLock lock(nodeMu);
        for (int i = 1; i <= 3; ++i) {
            hub.publish("message", msg(i));  // the third overtakes the stalled stream
            EXPECT_EQ(ids(reading.read(), "data: "), std::vector<std::string>{msg(i).encode()});
        }
        EXPECT_EQ(reading.wakes, 1);  // its attach's
        EXPECT_EQ(stalled.wakes, 1);
        EXPECT_EQ(stalled.ends, 0);
    }
    EXPECT_EQ(reading.wakes, 4);
    EXPECT_EQ(stalled.wakes, 2);
    EXPECT_EQ(stalled.ends, 1);
    hub.publish("message", msg(4));  // without the lock: at once
    EXPECT_EQ(reading.wakes, 5);
}

TEST(EventHub, PublishingFromManyThreadsKeepsOneOrderForEveryStream) {
    EventHub hub(100000, 8);
    Reader a(*hub.open(""));
    Reader b(*hub.open(""));
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 500; ++i) hub.publish("message", msg(i));
        });
    std::string ta, tb;
    for (auto& t : ts) t.join();
    while (true) {
        std::string x = a.read(), y = b.read();
        if (x.empty() && y.empty()) break;
        ta += x;
        tb += y;
    }
    auto ia = ids(ta);
    EXPECT_EQ(ia.size(), 2000u);
    EXPECT_EQ(ia, ids(tb));
    for (size_t i = 1; i < ia.size(); ++i)
        ASSERT_EQ(std::stoull(ia[i].substr(ia[i].find('-') + 1)), std::stoull(ia[i - 1].substr(ia[i - 1].find('-') + 1)) + 1);
}

}  // namespace
