// messaging_test.cpp -- message logs and conversation records, the delivery payload
// in both directions, posting to a peer (against small servers on 127.0.0.1), the
// outbox pass, and the send, inbox and read handlers called directly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "node.h"
#include "record_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


// A fresh node record and empty peer table in a data directory of the test's own.
class MessagingTest : public ::testing::Test {
protected:
    // mkdtemp writes the folder's final name over the six X characters, so the template must be a
    // writable array and not a pointer to a literal. dataDir is pointed at the folder before the
    // record is made, so that saves of this test land there.
    void SetUp() override {
        char tmpl[] = "/tmp/messaging_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        dataDir = dir;
        freshRecord("qorpself", "Me");
    }
    void TearDown() override {
        waitLastSave();  // nothing of this test is written after its folder is gone
        freshRecord();
        fs::remove_all(dir);
    }

    // Whether a save reached the disk since forgetSave: node.json written again, or a
    // record added to the journal.
    bool saved() const { return fs::exists(dir + "/node.json") || journalBytes() > journalSeen; }
    // The error_code overload keeps a missing journal from throwing. On failure file_size returns
    // the largest uintmax_t, which saved() would take for a grown journal, so an error counts as 0
    // bytes.
    uintmax_t journalBytes() const {
        std::error_code ec;
        uintmax_t n = fs::file_size(dir + "/node.journal", ec);
        return ec ? 0 : n;
    }
    // Journal length at the last forgetSave. It starts at 0, so before the first forgetSave any
    // byte in the journal counts as a save.
    uintmax_t journalSeen = 0;
    // What a start would load: node.json with the journal replayed onto it.
    static std::string nodeJson() { return onDiskEncoding(); }
    // Waits first, because a save still on its way could otherwise write after the removal and be
    // taken for a new one. The journal is not deleted, only its length noted, so saved() looks for
    // growth past that point.
    void forgetSave() {
        waitLastSave();
        fs::remove(dir + "/node.json");
        journalSeen = journalBytes();
    }
    // Asks for a save under the lock, then waits for that very generation once the inner scope has
    // released it, so nodeMu is not held for the length of a disk write.
    static void saveNow() {
        uint64_t gen;
        {
            NodeLock lock(nodeMu);
            gen = saveLocked();
        }
        waitSaved(gen);
    }

    static void addLive(const std::string& id, const std::string& ip, int64_t port, Clock::duration age = 0s) {
        NodeLock lock(nodeMu);
        PeerLive& p = livePeers[id];
        p.ID = id;
        p.Name = id;
        p.IP = ip;
        p.Port = port;
        p.Last = stampNow();
        // Only the monotonic part of the stamp is moved back, so a test gets a peer heard 30 s or
        // an hour ago without sleeping or touching the system clock.
        p.Last.mono -= age;
    }
    // Stores a contact, the longer-lived record that addresses and ports fall back on when there
    // is no live entry. Again the id serves as the name.
    static void addKnown(const std::string& id, const std::string& ip, int64_t port) {
        NodeLock lock(nodeMu);
        editKnownLocked(id) = Known{id, id, ip, port, 0};
    }

    std::string dir;
};

// The text is derived from the id, m1 giving tm1, so a test can tell whether a stored message was
// replaced by a later one with the same id.
Msg msgWithID(const std::string& id) {
    Msg m;
    m.ID = id;
    m.Kind = "text";
    m.Text = "t" + id;
    m.Dir = "in";
    return m;
}

// Takes nodeMu itself, so the tests call it after their own lock scope has closed. It looks the
// key up with find, so asking for an unknown log returns an empty list and creates nothing.
std::vector<std::string> logIDs(const std::string& key) {
    NodeLock lock(nodeMu);
    std::vector<std::string> ids;
    if (auto it = db.Msgs.find(key); it != db.Msgs.end())
        for (const Msg& m : it->second) ids.push_back(m.ID);
    return ids;
}

// A request as the HTTP front hands it over: the body is read in small pieces.
struct FakeRequest {
    HttpRequest req;
    std::string body;
    size_t pos = 0;

    // The callback captures this and reads body and pos through it, so the object has to stay
    // where it was built for as long as req is used; a copy's callback would still read from the
    // first object.
    explicit FakeRequest(std::string b, std::string remoteIP = "10.0.0.5") : body(std::move(b)) {
        req.method = "POST";
        req.remoteIP = std::move(remoteIP);
        req.remoteAddr = req.remoteIP + ":40000";
        req.readBody = [this](char* buf, size_t n) -> int64_t {
            // Hands out at most 7 bytes a call, so handlers are tested on bodies that arrive in
            // parts: 20 bytes come as 7, 7 and 6. After that the count is 0, which marks the end
            // of the body.
            size_t k = std::min({n, body.size() - pos, size_t(7)});
            std::memcpy(buf, body.data() + pos, k);
            pos += k;
            return static_cast<int64_t>(k);
        };
    }
};

// Expects status 200 for refusals too, as those are told in the reply body; tests of a 503 call
// the handler directly instead. The check is an EXPECT because ASSERT can only be used in
// functions returning void.
std::string call(HttpHandler h, const std::string& body, const std::string& remoteIP = "10.0.0.5") {
    FakeRequest fr(body, remoteIP);
    HttpReply rep;
    h(rep, fr.req);
    EXPECT_EQ(rep.status, 200);
    return rep.body;
}

// The query is passed on raw, with its percent signs and plus signs, so decoding is left to the
// handler and is part of what the tests cover. The status is not checked here.
std::string callQuery(HttpHandler h, const std::string& rawQuery) {
    FakeRequest fr("");
    fr.req.method = "GET";
    fr.req.rawQuery = rawQuery;
    HttpReply rep;
    h(rep, fr.req);
    return rep.body;
}

// ---- Message logs ---------------------------------------------------------------------

// The cap drops the oldest; a log loaded longer than the cap is trimmed at once by the
// next addition, not before.
TEST_F(MessagingTest, LogKeepsTheNewest300) {
    {
        NodeLock lock(nodeMu);
        // 301 additions against a cap of 300 push out exactly one message, so the log then runs
        // from 2 to 301.
        for (int i = 1; i <= 301; ++i) EXPECT_TRUE(appendMsgLocked("all", msgWithID(std::to_string(i))));
    }
    auto ids = logIDs("all");
    ASSERT_EQ(ids.size(), 300u);
    EXPECT_EQ(ids.front(), "2");
    EXPECT_EQ(ids.back(), "301");

    {
        NodeLock lock(nodeMu);
        // Pushing straight onto the log goes round the cap in appendMsgLocked, which is how a log
        // longer than 300 can be set up, as if it had been loaded that way.
        for (int i = 1; i <= 350; ++i) editLogLocked("big").push_back(msgWithID("b" + std::to_string(i)));
    }
    EXPECT_EQ(logIDs("big").size(), 350u) << "a loaded log stays whole until it grows";
    {
        NodeLock lock(nodeMu);
        // The log reaches 351 with this message and must fall to 300 in one go, so 51 are dropped
        // and b52 becomes the oldest. Dropping just one per addition would leave it at 350.
        EXPECT_TRUE(appendMsgLocked("big", msgWithID("b351")));
    }
    ids = logIDs("big");
    ASSERT_EQ(ids.size(), 300u);
    EXPECT_EQ(ids.front(), "b52");
    EXPECT_EQ(ids.back(), "b351");
}

// A log drops its oldest messages without moving the others, and takes their room
// back later: whatever the mix of additions, drops, edits in the middle and
// insertions at the front, it holds what a plain list would, in order.
TEST(MsgLogTest, HoldsWhatAListWouldThroughDropsAndReclaims) {
    // The seed is fixed and mt19937 gives the same sequence everywhere, so a failure at some step
    // comes back at that step on the next run.
    std::mt19937 rng(20270101);
    MsgLog log;
    std::deque<std::string> want;
    // Returns an index below n. n must not be 0, as the remainder would be undefined, so the
    // branches that pick a position first check that the list has entries.
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    for (int step = 0; step < 20000; ++step) {
        std::string id = "m" + std::to_string(step);
        // Of 20 values, 0 to 11 append and trim, 12 and 13 erase one message, 14 inserts at the
        // front, 15 empties the log and 16 to 19 edit in place. On an empty list 12 and 13 fall
        // through to the front insertion, and 15 and above do nothing.
        size_t op = pick(20);
        if (op < 12) {
            log.push_back(msgWithID(id));
            want.push_back(id);
            // The cap lies between 1 and 400, so the message just added always survives. With 300
            // held and a cap of 120, the 180 oldest go in one erase, which leaves a large gap at
            // the front for later steps to take back.
            size_t cap = 1 + pick(400);  // drops like appendLogLocked's, at caps that vary
            if (want.size() > cap) {
                size_t n = want.size() - cap;
                log.erase(log.begin(), log.begin() + std::ptrdiff_t(n));
                want.erase(want.begin(), want.begin() + std::ptrdiff_t(n));
            }
        } else if (op < 14 && !want.empty()) {
            size_t at = pick(want.size());
            log.erase(log.begin() + std::ptrdiff_t(at));
            want.erase(want.begin() + std::ptrdiff_t(at));
        } else if (op < 15) {
            log.insert(log.begin(), msgWithID(id));
            want.push_front(id);
        } else if (op < 16 && !want.empty()) {
            log.erase(log.begin(), log.end());
            want.clear();
        } else if (!want.empty()) {
            size_t at = pick(want.size());
            // The edit goes through the index operator after any number of drops, so it shows that
            // positions count from the oldest message still held.
            log[at].ID = id;
            want[at] = id;
        }
        // Sizes are compared first because the walk below indexes want once per message in the
        // log; with equal sizes it cannot run past the end.
        ASSERT_EQ(log.size(), want.size()) << "step " << step;
        ASSERT_EQ(log.empty(), want.empty());
        size_t i = 0;
        for (const Msg& m : log) ASSERT_EQ(m.ID, want[i++]) << "step " << step;
        // back() has no meaning on an empty container, so the newest message is compared only when
        // there is one.
        if (!want.empty()) {
            ASSERT_EQ(log.back().ID, want.back());
        }
    }
}

TEST_F(MessagingTest, DuplicateIDsAreCheckedPerLog) {
    NodeLock lock(nodeMu);
    EXPECT_TRUE(appendMsgLocked("all", msgWithID("m1")));
    // Same id with another text: the addition has to be refused and the first text kept, so a
    // message delivered twice cannot overwrite what is already in the log.
    Msg again = msgWithID("m1");
    again.Text = "changed";
    EXPECT_FALSE(appendMsgLocked("all", again));
    EXPECT_EQ(db.Msgs.at("all").size(), 1u);
    EXPECT_EQ(db.Msgs.at("all")[0].Text, "tm1") << "the stored message is unchanged";
    EXPECT_TRUE(appendMsgLocked("team1", msgWithID("m1"))) << "another log's ids do not count";
    EXPECT_TRUE(appendMsgLocked("all", msgWithID("")));
    EXPECT_TRUE(appendMsgLocked("all", msgWithID(""))) << "empty ids are never duplicates";
    EXPECT_EQ(db.Msgs.at("all").size(), 3u);
}

// ---- Previews -------------------------------------------------------------------------

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(Preview, ByKindAndLength) {
    // The limit counts characters, not bytes: 80 times 中 is 240 bytes and stays whole. A byte that
    // is not valid UTF-8 counts as one. Two bad bytes and 79 letters make 81, so the last letter
    // goes and each bad byte turns into U+FFFD. A text within the limit is returned untouched, bad
    // bytes included.
    struct Case {
        const char* name;
        std::string kind, text, fileName, want;
    } cases[] = {
        {"file shows its name", "file", "ignored", "a.pdf", "[文件] a.pdf"},
        {"file without a name", "file", "", "", "[文件] "},
        {"image ignores the text", "image", "hello", "x.png", "[图片]"},
        {"kinds compare exactly", "File", "hello", "a.pdf", "hello"},
        {"unknown kind shows the text", "video", "clip", "", "clip"},
        {"80 characters unchanged", "text", repeat("中", 80), "", repeat("中", 80)},
        {"81 characters cut to 80", "text", repeat("中", 81), "", repeat("中", 80)},
        {"short text with an invalid byte kept byte for byte", "text", "ab\xff" "c", "", "ab\xff" "c"},
        {"invalid bytes count one each and become U+FFFD", "text", "\xff\xfe" + repeat("a", 79), "",
         "\xef\xbf\xbd\xef\xbf\xbd" + repeat("a", 78)},
        {"an invalid 81st byte is cut", "text", repeat("a", 80) + "\xff", "", repeat("a", 80)},
        {"a broken sequence counts per byte", "text", repeat("a", 78) + "\xe4\xb8" + "z", "",
         repeat("a", 78) + "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Msg m;
        m.Kind = c.kind;
        m.Text = c.text;
        m.FileName = c.fileName;
        EXPECT_EQ(previewText(m), c.want);
    }
}

// ---- Conversation records ----------------------------------------------------------------

struct EnsureCall {
    // The arguments of one ensureConvLocked call, without the key. Absent members and an empty
    // list are kept apart here because a row checks that both leave a stored list alone.
    std::string name, type;
    std::optional<std::vector<std::string>> members;
    double ts;
    std::string preview;
    int64_t unread;
};

TEST_F(MessagingTest, EnsureConvRules) {
    using L = std::vector<std::string>;
    // The calls of a row run in order on the same key, and only the final record is compared. With
    // times 10, 9 and 10, each adding one unread, the count ends at 3 while time and preview stay
    // those of the first call, as an equal time is not newer.
    struct Case {
        const char* name;
        std::string key;
        std::vector<EnsureCall> calls;
        Conv want;  // Online is always expected true
    } cases[] = {
        {"new direct conversation", "dm:abc", {{"", "", std::nullopt, 5, "hi", 0}},
         {"dm:abc", "", "direct", "abc", std::nullopt, "hi", 5, 0, 0, true}},
        {"a given type replaces direct, peer id stays", "dm:abc", {{"", "group", std::nullopt, 5, "hi", 1}},
         {"dm:abc", "", "group", "abc", std::nullopt, "hi", 5, 1, 0, true}},
        {"dm: alone has an empty peer id", "dm:", {{"", "", std::nullopt, 1, "x", 0}},
         {"dm:", "", "direct", "", std::nullopt, "x", 1, 0, 0, true}},
        {"all made by a send", "all", {{"", "", std::nullopt, 7, "p", 0}},
         {"all", "", "", "", std::nullopt, "p", 7, 0, 0, true}},
        {"older and equal ts keep ts and last", "g",
         {{"", "group", std::nullopt, 10, "new", 1}, {"", "", std::nullopt, 9, "older", 1},
          {"", "", std::nullopt, 10, "same", 1}},
         {"g", "", "group", "", std::nullopt, "new", 10, 3, 0, true}},
        {"an older message fills an empty last", "g",
         {{"", "", std::nullopt, 10, "", 0}, {"", "", std::nullopt, 3, "old", 0}},
         {"g", "", "", "", std::nullopt, "old", 10, 0, 0, true}},
        {"newer ts moves ts and last", "g",
         {{"", "", std::nullopt, 1, "a", 0}, {"", "", std::nullopt, 2, "b", 0}},
         {"g", "", "", "", std::nullopt, "b", 2, 0, 0, true}},
        {"members: a list replaces, empty or absent keeps", "team",
         {{"Team", "group", L{"a", "b"}, 1, "x", 1}, {"", "", L{}, 2, "y", 1}, {"", "", std::nullopt, 3, "z", 1}},
         {"team", "Team", "group", "", L{"a", "b"}, "z", 3, 3, 0, true}},
        {"name and type only replaced by non-empty values", "team",
         {{"Team", "group", std::nullopt, 1, "x", 0}, {"", "", std::nullopt, 2, "y", 0},
          {"Crew", "club", std::nullopt, 3, "z", 0}},
         {"team", "Crew", "club", "", std::nullopt, "z", 3, 0, 0, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NodeLock lock(nodeMu);
        // Rows share keys such as g and team, so the conversations are emptied first; otherwise a
        // row would start from the record the one before it left.
        editDBLocked().Convs.clear();
        for (const auto& k : c.calls) ensureConvLocked(c.key, k.name, k.type, k.members, k.ts, k.preview, k.unread);
        // An ASSERT, since at() below would throw if the record had not been made.
        ASSERT_EQ(db.Convs.count(c.key), 1u);
        const Conv& got = db.Convs.at(c.key);
        EXPECT_EQ(got.ID, c.want.ID);
        EXPECT_EQ(got.Name, c.want.Name);
        EXPECT_EQ(got.Type, c.want.Type);
        EXPECT_EQ(got.PeerID, c.want.PeerID);
        EXPECT_EQ(got.Members, c.want.Members);
        EXPECT_EQ(got.Last, c.want.Last);
        EXPECT_EQ(got.Ts, c.want.Ts);
        EXPECT_EQ(got.Unread, c.want.Unread);
        EXPECT_TRUE(got.Online);
    }
}

TEST_F(MessagingTest, ConvInfoDefaults) {
    NodeLock lock(nodeMu);
    // These four records have gaps that convInfoLocked fills when it describes a conversation to a
    // peer. A missing type becomes direct for a key starting with dm: and group for others, while
    // a type that is set, such as club, is passed on as it is.
    ensureConvLocked("all", "", "", std::nullopt, 1, "x", 0);
    editConvLocked("dm:x") = Conv{"dm:x", "", "", "x", std::nullopt, "", 0, 0, 0, true};  // hand-edited: no type
    editConvLocked("team") = Conv{"team", "", "", "", std::vector<std::string>{"a"}, "", 0, 0, 0, true};
    editConvLocked("club") = Conv{"club", "Club", "club", "", std::nullopt, "", 0, 0, 0, true};
    struct Case {
        std::string key, type, name;
        std::vector<std::string> members;
    } cases[] = {
        {"all", "group", "", {}},
        {"dm:x", "direct", "", {}},
        {"team", "group", "", {"a"}},
        {"club", "club", "Club", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        PayloadConv info = convInfoLocked(c.key);
        EXPECT_EQ(info.ID, c.key);
        EXPECT_EQ(info.Type, c.type);
        EXPECT_EQ(info.Name, c.name);
        ASSERT_TRUE(info.Members.has_value()) << "members are a list, never absent";
        EXPECT_EQ(*info.Members, c.members);
    }
}

// ---- The payload -------------------------------------------------------------------------

TEST(Payload, WrittenWithEveryKeyInOrder) {
    InboxPayload p;
    p.Conv = PayloadConv{"all", "group", "", std::nullopt};
    p.Msg = PayloadMsg{"pc1", "file", "a<b>&c", "", "f.bin", 12, 1700000000.25};
    p.Sender = PayloadSender{"qorp1", "甲"};
    EXPECT_EQ(encodeInboxPayload(p),
              R"({"conv":{"id":"all","type":"group","name":"","members":[]},)"
              R"("msg":{"id":"pc1","kind":"file","text":"a\u003cb\u003e\u0026c","file_id":"","file_name":"f.bin",)"
              R"("size":12,"ts":1700000000.25},"sender":{"id":"qorp1","name":"甲"}})");
    p.Conv.Members = std::vector<std::string>{"a", "b"};
    p.Msg.Ts = 3;
    std::string text = encodeInboxPayload(p);
    EXPECT_NE(text.find(R"("members":["a","b"])"), std::string::npos) << text;
    // The closing brace is part of the search, which proves that a whole number is written as 3,
    // with no fraction after it.
    EXPECT_NE(text.find(R"("ts":3})"), std::string::npos) << text;
}

// Runs the two reading stages as one: the body must parse as JSON, then its fields must have the
// right types. A failure in either gives nullopt, so the rows below do not say which stage
// refused.
std::optional<InboxPayload> readPayloadBody(const std::string& body) {
    FakeRequest fr(body);
    auto v = readJsonBody(fr.req);
    InboxPayload p;
    if (!v || !readInboxPayload(*v, p)) return std::nullopt;
    return p;
}

TEST(Payload, ReadingRejectsWrongTypes) {
    // A size must be written as a plain integer that fits in int64. 1e1 is refused although it
    // equals ten, and 9223372036854775808 is one above the largest value. Nearly all the type rows
    // carry a well-formed sender, so the fault in the row's name is the one that has to be caught.
    struct Case {
        const char* name;
        std::string body;
    } rejected[] = {
        {"size as text", R"({"msg":{"size":"12"},"sender":{"id":"s"}})"},
        {"fractional size", R"({"msg":{"size":1.5},"sender":{"id":"s"}})"},
        {"size with exponent", R"({"msg":{"size":1e1},"sender":{"id":"s"}})"},
        {"size beyond int64", R"({"msg":{"size":9223372036854775808},"sender":{"id":"s"}})"},
        {"number as message id", R"({"msg":{"id":5},"sender":{"id":"s"}})"},
        {"number as sender id", R"({"sender":{"id":12}})"},
        {"object as members", R"({"conv":{"members":{"a":1}},"sender":{"id":"s"}})"},
        {"non-text member", R"({"conv":{"members":["a",1]},"sender":{"id":"s"}})"},
        {"text as ts", R"({"msg":{"ts":"1"},"sender":{"id":"s"}})"},
        {"conv as text", R"({"conv":"all","sender":{"id":"s"}})"},
        {"a list", R"([{"sender":{"id":"s"}}])"},
        {"empty body", ""},
        {"truncated", R"({"sender":{"id":"s")"},
        {"bad value inside an ignored key is still malformed", R"({"x":[1,,2],"sender":{"id":"s"}})"},
    };
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(readPayloadBody(c.body).has_value());
    }
}

TEST(Payload, ReadingTakesWhatFits) {
    // One body gathers what the reader tolerates: key names in another case, unknown keys of any
    // type, a null inside the member list and text after the closing brace. The time may use an
    // exponent, 17e8, which the size may not.
    auto p = readPayloadBody(
        R"({"SENDER":{"ID":"s1","Name":"S"},"x":1,"conv":{"id":"team","members":["a",null],"y":{}},)"
        R"("msg":{"id":"m","kind":"text","text":"hi","file_id":"f","file_name":"n","size":9223372036854775807,)"
        R"("ts":17e8,"z":[1]}} trailing garbage {)");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->Sender.ID, "s1");
    EXPECT_EQ(p->Sender.Name, "S");
    EXPECT_EQ(p->Conv.ID, "team");
    // The null member is kept as an empty string and not skipped, so the list still has two
    // entries.
    EXPECT_EQ(p->Conv.Members, (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(p->Msg.Size, INT64_MAX);
    EXPECT_EQ(p->Msg.Ts, 17e8);
    EXPECT_EQ(p->Msg.FileID, "f");

    auto empty = readPayloadBody("null");
    ASSERT_TRUE(empty.has_value()) << "null reads as an empty payload";
    EXPECT_EQ(empty->Sender.ID, "");
    EXPECT_FALSE(empty->Conv.Members.has_value());

    // A null leaves a field as if its key were missing. For members that means absent and not
    // empty.
    auto nulls = readPayloadBody(R"({"conv":{"members":null,"id":null},"msg":null,"sender":{"id":"s"}})");
    ASSERT_TRUE(nulls.has_value());
    EXPECT_FALSE(nulls->Conv.Members.has_value());
    EXPECT_EQ(nulls->Conv.ID, "");

    // What a send writes, the inbox reads back unchanged.
    InboxPayload orig;
    // The round trip uses values that are easy to lose: an empty member list that must not come
    // back as absent, characters that are escaped on the way out, and a time with six decimals
    // that must return as the very same double.
    orig.Conv = PayloadConv{"dm:r", "direct", "R", std::vector<std::string>{}};
    orig.Msg = PayloadMsg{"pc2", "image", "\u2028<x>", "fid", "p.png", 77, 1700000000.123456};
    orig.Sender = PayloadSender{"qorp2", "乙"};
    auto back = readPayloadBody(encodeInboxPayload(orig));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Msg.Text, orig.Msg.Text);
    EXPECT_EQ(back->Msg.Ts, orig.Msg.Ts);
    EXPECT_EQ(back->Conv.Members, orig.Conv.Members);
    EXPECT_EQ(back->Sender.Name, orig.Sender.Name);
}

// ---- Posting to a peer ------------------------------------------------------------------

// A tiny HTTP/1.1 server on 127.0.0.1 playing a peer: it records each request and
// answers with `reply` (keeping the connection), or stalls, or drops the connection.
class LocalPeer {
public:
    // All three modes read and record the whole request first. Answer then sends the reply and
    // waits for another request, Stall stays silent with the connection open, and Drop closes it
    // without a byte.
    enum class Mode { Answer, Stall, Drop };

    explicit LocalPeer(Mode mode = Mode::Answer, std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        : mode_(mode), reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port is left at 0, so the system picks a free one and tests cannot collide.
        // getsockname reads it back into the public port field.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // Started last: the socket is already listening and every member is set up, including
        // those declared after thread_. A client may connect at once, as the backlog holds it
        // until accept runs.
        thread_ = std::thread([this] { serve(); });
    }
    ~LocalPeer() {
        {
            // Setting stop_ and shutting down the open connection under one lock wakes a thread
            // blocked in recv. The notify further down ends a stall, and the shutdown of the
            // listening socket ends accept. Leave one out and join could hang, or wait out the
            // stall.
            std::lock_guard<std::mutex> lk(mu_);
            stop_ = true;
            if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
        }
        cv_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
        // The listening socket is closed only after the join, so its descriptor number cannot be
        // reused while the server thread may still call accept on it.
        thread_.join();
        ::close(fd_);
    }

    // Returns a copy made under the lock, because the server thread may add to the list while the
    // test looks at it.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lk(mu_);
        return seen_;
    }
    int connections() {
        std::lock_guard<std::mutex> lk(mu_);
        return accepted_;
    }

    int port = 0;

private:
    // Serves one connection at a time: the next accept comes only after handle has returned. A
    // client that opens a second connection is answered once the first is closed.
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            {
                std::lock_guard<std::mutex> lk(mu_);
                // stop_ is read under the same lock that publishes conn_. Either the destructor
                // finds this connection and shuts it down, or this check sees stop_ and leaves; a
                // connection accepted during shutdown cannot slip between the two.
                if (stop_) {
                    ::close(c);
                    return;
                }
                conn_ = c;
                ++accepted_;
            }
            handle(c);
            {
                std::lock_guard<std::mutex> lk(mu_);
                // conn_ is cleared before the close, so the destructor cannot shut down a
                // descriptor number that has been closed and perhaps given to another socket.
                conn_ = -1;
            }
            ::close(c);
        }
    }
    // buf lives as long as the connection. Bytes read past the end of one request stay in it and
    // begin the next, so requests that arrive together are still told apart.
    void handle(int c) {
        std::string buf;
        for (;;) {
            size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos)
                if (!fill(c, buf)) return;
            size_t cl = 0;
            std::string head = buf.substr(0, end + 4);
            std::string lower = head;
            for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // The header is searched in the lower-case copy, since its name may come in any case;
            // the copy has the same length, so the position also fits head. The searched text is
            // 17 characters long with its line break, and strtoul skips the space after it.
            // Without the header the body length stays 0.
            if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos)
                cl = std::strtoul(head.c_str() + p + 17, nullptr, 10);
            while (buf.size() < end + 4 + cl)
                if (!fill(c, buf)) return;
            {
                std::lock_guard<std::mutex> lk(mu_);
                // Recorded before anything is answered, so once a post has returned as delivered,
                // requests() is sure to contain it.
                seen_.push_back(buf.substr(0, end + 4 + cl));
            }
            buf.erase(0, end + 4 + cl);
            if (mode_ == Mode::Drop) return;
            if (mode_ == Mode::Stall) {
                std::unique_lock<std::mutex> lk(mu_);
                // Holds the connection for up to 8 s, longer than the 4 s a post may take, so the
                // caller's own limit has to end the post. The destructor ends the wait early
                // through stop_, and a test does not sit out the rest.
                cv_.wait_for(lk, 8s, [&] { return stop_; });
                return;
            }
            // MSG_NOSIGNAL makes a send to a client that has hung up return an error. Without it
            // the process could be killed by SIGPIPE.
            if (::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL) < 0) return;
        }
    }
    // Appends whatever has arrived, at most 4096 bytes. A closed connection (0) and an error
    // (below 0) both return false, which makes handle give up on the connection.
    static bool fill(int c, std::string& buf) {
        char tmp[4096];
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
        return true;
    }

    Mode mode_;
    std::string reply_;
    int fd_ = -1;
    std::thread thread_;
    // Guards stop_, conn_, accepted_ and seen_, which the test thread and the server thread share.
    // mode_ and reply_ need no lock, as they do not change after construction.
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    int conn_ = -1;
    int accepted_ = 0;
    std::vector<std::string> seen_;
};

// Content-Length counts the body's bytes. It lets the client see where the answer ends while the
// connection stays open.
std::string answer(const char* statusLine, const std::string& body) {
    return std::string("HTTP/1.1 ") + statusLine + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(PostInbox, RequestOnTheWireAndTheNextRightAfterIt) {
    LocalPeer peer(LocalPeer::Mode::Answer, answer("200 OK", R"({"error":"no sender","ok":false})"));
    const std::string body = R"({"conv":{},"msg":{},"sender":{}})";
    EXPECT_TRUE(postInbox("127.0.0.1", peer.port, body)) << "any 2xx is a delivery, whatever it says";
    EXPECT_TRUE(postInbox("127.0.0.1", peer.port, body));
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const std::string& r = reqs[0];
    // rfind with position 0 only matches at the very start, so this is a prefix test for the
    // request line.
    EXPECT_EQ(r.rfind("POST /api/inbox HTTP/1.1\r\n", 0), 0u) << r;
    EXPECT_NE(r.find("\r\nHost: 127.0.0.1:" + std::to_string(peer.port) + "\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nX-Corvant: 1\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.substr(r.size() - body.size()), body) << "the body goes out unchanged";
    // The second post comes right after the first answer: while that connection is
    // still settling (50 ms) it is closed and the post goes on a new one, which the peer
    // (serving one connection at a time) answers; a machine busy enough to let 50 ms
    // pass between the two reuses the quiet connection. Both are right, so the count
    // is not pinned here: HttpClient.RequestsRightAfterAnAnswerDoNotWaitForItsConnection
    // checks the closing with a settling time that no run outlasts.
    EXPECT_LE(peer.connections(), 2);
}

TEST(PostInbox, StatusDecides) {
    struct Case {
        const char* status;
        bool want;
    } cases[] = {
        {"200 OK", true}, {"204 No Content", true}, {"299 Whatever", true},
        {"404 Not Found", false}, {"500 Internal Server Error", false}, {"302 Found", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // A 204 answer has no body by the rules of HTTP, so it is written by hand; answer() would
        // add a length and a body. The 302 below is also written out, as it needs a Location.
        std::string reply = std::string(c.status).rfind("204", 0) == 0
                                ? "HTTP/1.1 204 No Content\r\n\r\n"
                                : answer(c.status, "{}");
        if (std::string(c.status).rfind("302", 0) == 0)
            reply = "HTTP/1.1 302 Found\r\nLocation: /gone\r\nContent-Length: 0\r\n\r\n";
        // Each row gets a server with its own reply. It gives that reply to every request, so even
        // a client that followed the 302 would only meet another 302 and never a 2xx.
        LocalPeer peer(LocalPeer::Mode::Answer, reply);
        EXPECT_EQ(postInbox("127.0.0.1", peer.port, "{}"), c.want);
    }
}

TEST(PostInbox, FailuresAreFalse) {
    EXPECT_FALSE(postInbox("", 8090, "{}")) << "no address, no request";
    // Starting a server and destroying it again yields a port number that was free a moment ago
    // and has no listener now, which is what makes the connection be refused.
    int closedPort;
    {
        LocalPeer gone;
        closedPort = gone.port;
    }
    EXPECT_FALSE(postInbox("127.0.0.1", closedPort, "{}")) << "refused";
    LocalPeer dropper(LocalPeer::Mode::Drop);
    EXPECT_FALSE(postInbox("127.0.0.1", dropper.port, "{}")) << "connection dropped before an answer";
}

// A stalled peer costs its caller the 4 s limit and nobody else anything.
TEST(PostInbox, StalledPeerTimesOutWithoutBlockingOtherPosts) {
    LocalPeer stalled(LocalPeer::Mode::Stall);
    LocalPeer good;
    // Starts as true so that the final EXPECT_FALSE can only pass if the post really returned
    // false. stalledTook needs no atomic, because it is read only after the join.
    std::atomic<bool> stalledResult{true};
    Clock::duration stalledTook{};
    std::thread t([&] {
        auto t0 = Clock::now();
        stalledResult = postInbox("127.0.0.1", stalled.port, "{}");
        stalledTook = Clock::now() - t0;
    });
    while (stalled.requests().empty()) std::this_thread::sleep_for(5ms);
    // The loop above waited until the stalled server had recorded its request, so the first post
    // is surely under way when the second is timed.
    auto t0 = Clock::now();
    EXPECT_TRUE(postInbox("127.0.0.1", good.port, "{}"));
    // Behind the stalled post it would wait out most of that post's 4 s limit.
    EXPECT_LT(Clock::now() - t0, 2500ms) << "posts are not serialised behind a stalled one";
    t.join();
    EXPECT_FALSE(stalledResult);
    // The bounds leave room around the 4 s limit for a slow machine, yet stay below the 8 s the
    // server would hold the connection, so a post that ended only when the server gave up would
    // fail.
    EXPECT_GE(stalledTook, 3500ms);
    EXPECT_LT(stalledTook, 6s);
}

// ---- The outbox -------------------------------------------------------------------------

int64_t unixNow() {
    // Whole seconds since 1970, rounded down, the unit in which these tests compare and set the
    // times of outbox entries.
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(MessagingTest, QueueKeepsOneEntryPerPeerAndMessage) {
    NodeLock lock(nodeMu);
    queueOutLocked("", "m1", "b0");
    EXPECT_FALSE(db.Outbox.has_value()) << "an empty peer id queues nothing";
    queueOutLocked("p1", "m1", "b1");
    // Gives the first entry a time no real queueing would produce, so the repeat on the next line
    // shows whether it refreshed the entry or left it alone.
    editOutboxLocked()[0].At = 5;
    queueOutLocked("p1", "m1", "b2");
    // Peer and message together make the key: m1 for another peer and m2 for the same peer are
    // both new. With the refused repeat that leaves three entries, in the order they were queued.
    queueOutLocked("p2", "m1", "b3");
    queueOutLocked("p1", "m2", "b4");
    ASSERT_EQ(db.Outbox->size(), 3u);
    EXPECT_EQ((*db.Outbox)[0].Body, "b1");
    EXPECT_EQ((*db.Outbox)[0].At, 5) << "the first entry keeps its time and body";
    EXPECT_EQ((*db.Outbox)[1].PeerID, "p2");
    EXPECT_EQ((*db.Outbox)[2].Mid, "m2");
    EXPECT_LE(std::abs((*db.Outbox)[2].At - unixNow()), 2);
}

struct Posted {
    std::string ip;
    int64_t port;
    std::string body;
    auto operator<=>(const Posted&) const = default;
};

// An outbox poster that answers each post at once, delivered or not as fn says.
InboxPoster answering(std::function<bool(const std::string& ip, int64_t port, const std::string& body)> fn) {
    // Calls done before it returns, so a whole pass runs without waiting for a network. The
    // returned poster keeps a copy of fn, but what fn captured by reference has to outlive the
    // flushOutbox call; the tests pass it directly to that call.
    return [fn](const std::string& ip, int64_t port, std::shared_ptr<const std::string> body, PostDone done) {
        PostResult r;
        r.delivered = fn(ip, port, *body);
        done(r);
    };
}

TEST_F(MessagingTest, OutboxPlansByLiveEntryThenContact) {
    // Each peer stands for one case. live has both records and its live address wins; old still
    // counts after an hour; noip has a live entry without an address and is skipped although its
    // contact has one; contact is reached through its contact, port 0 passed on as it is; blank
    // and stranger have no address at all.
    addLive("live", "192.168.1.7", 9000);
    addKnown("live", "192.168.1.9", 9001);
    addLive("old", "192.168.1.8", 8090, 1h);  // heard an hour ago in this run
    addLive("noip", "", 8090);
    addKnown("noip", "192.168.1.10", 8090);
    addKnown("contact", "192.168.1.11", 0);
    addKnown("blank", "", 8090);
    int64_t now = unixNow();
    {
        NodeLock lock(nodeMu);
        editOutboxLocked() = std::vector<OutItem>{
            {"live", "m", "b-live", now},        {"old", "m", "b-old", now},
            {"noip", "m", "b-noip", now},        {"contact", "m", "b-contact", now},
            {"blank", "m", "b-blank", now},      {"stranger", "m", "b-stranger", now},
            {"live", "m2", "b-live2", now - 604799},
        };
    }
    std::vector<Posted> posts;
    flushOutbox(answering([&](const std::string& ip, int64_t port, const std::string& body) {
        posts.push_back({ip, port, body});
        return false;
    }));
    // Peers are posted to side by side: only each peer's own order is fixed.
    auto live = std::find(posts.begin(), posts.end(), Posted{"192.168.1.7", 9000, "b-live"});
    // The first entry must come before the second. If the first were never posted, find would
    // return end(), which is not less than anything in the list, so the check would fail.
    EXPECT_LT(live, std::find(posts.begin(), posts.end(), Posted{"192.168.1.7", 9000, "b-live2"}));
    std::sort(posts.begin(), posts.end());
    EXPECT_EQ(posts, (std::vector<Posted>{{"192.168.1.11", 0, "b-contact"},
                                          {"192.168.1.7", 9000, "b-live"},
                                          {"192.168.1.7", 9000, "b-live2"},
                                          {"192.168.1.8", 8090, "b-old"}}));
    NodeLock lock(nodeMu);
    EXPECT_EQ(db.Outbox->size(), 7u) << "failed and untried entries all stay";
    // Seven entries led to four posts and all failed, so the outbox is as it was, and a pass that
    // changes nothing should not cost a disk write.
    EXPECT_FALSE(saved()) << "nothing delivered, nothing dropped: no save";
}

TEST_F(MessagingTest, OutboxExpiryDropsWithoutAttemptAndSaves) {
    addKnown("p", "192.168.1.7", 8090);
    int64_t now = unixNow();
    {
        NodeLock lock(nodeMu);
        // 604800 s is seven days. An entry exactly that old is already dropped, so of the three
        // only b-new may be posted.
        editOutboxLocked() = std::vector<OutItem>{{"p", "old", "b-old", now - 604800 - 5},
                                         {"p", "edge", "b-edge", now - 604800},
                                         {"p", "new", "b-new", now}};
    }
    std::vector<std::string> bodies;
    flushOutbox(answering([&](const std::string&, int64_t, const std::string& body) {
        bodies.push_back(body);
        return false;
    }));
    EXPECT_EQ(bodies, std::vector<std::string>{"b-new"});
    // The save is waited for before the disk is read. The text is what a start would load, so
    // dropped entries must not come back after a restart.
    waitLastSave();
    ASSERT_TRUE(saved());
    std::string text = nodeJson();
    EXPECT_EQ(text.find("b-old"), std::string::npos);
    EXPECT_EQ(text.find("b-edge"), std::string::npos);
    EXPECT_NE(text.find("b-new"), std::string::npos);
}

// Removal is by position: an entry a send queues while the posts run survives, and so
// does an equal-looking entry that was not delivered.
TEST_F(MessagingTest, OutboxRemovesDeliveredByPositionKeepingNewEntries) {
    addLive("a", "10.0.0.1", 8090);
    addLive("b", "10.0.0.2", 8090);
    int64_t now = unixNow();
    {
        NodeLock lock(nodeMu);
        // Entries 0 and 2 are delivered and C3 is added at the end meanwhile, so removing those
        // two positions leaves B1 and C3. Replacing the outbox with a list worked out at the start
        // of the pass would lose C3.
        editOutboxLocked() = std::vector<OutItem>{{"a", "m1", "A1", now}, {"b", "m1", "B1", now}, {"a", "m2", "A2", now}};
    }
    flushOutbox(answering([&](const std::string& ip, int64_t, const std::string& body) {
        if (body == "A1") {
            // The poster takes nodeMu itself, which works only because flushOutbox does not hold
            // it while posts run.
            NodeLock lock(nodeMu);  // a send queues meanwhile
            queueOutLocked("c", "m3", "C3");
        }
        return ip == "10.0.0.1";
    }));
    waitLastSave();
    NodeLock lock(nodeMu);
    ASSERT_EQ(db.Outbox->size(), 2u);
    EXPECT_EQ((*db.Outbox)[0].Body, "B1");
    EXPECT_EQ((*db.Outbox)[1].Body, "C3");
    EXPECT_TRUE(saved());
}

// Different peers are posted to at once; a peer's next entry starts only when its
// previous post has ended. The posts here end when the test says so.
TEST_F(MessagingTest, OutboxPostsPeersSideBySideAndEachPeersEntriesInTurn) {
    addLive("a", "10.0.0.1", 8090);
    addLive("b", "10.0.0.2", 8090);
    int64_t now = unixNow();
    {
        NodeLock lock(nodeMu);
        editOutboxLocked() = std::vector<OutItem>{
            {"a", "m1", "A1", now}, {"b", "m1", "B1", now}, {"a", "m2", "A2", now}, {"b", "m2", "B2", now}};
    }
    // Guards running and order, which the poster fills while the test thread reads them.
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, PostDone> running;  // by body
    std::vector<std::string> order;
    // The pass runs on a thread of its own because the posts end only when this test ends them; on
    // the test's thread it could not get that far. The join further down returns when the pass is
    // over.
    std::thread pass([&] {
        flushOutbox([&](const std::string&, int64_t, std::shared_ptr<const std::string> body, PostDone done) {
            std::lock_guard<std::mutex> lock(mu);
            // Keeps the callback without calling it, so the post counts as still running until
            // end() is called with its body.
            running[*body] = std::move(done);
            order.push_back(*body);
            cv.notify_all();
        });
    });
    // Waits until at least n posts have begun, and gives up after 10 s with false, so a pass that
    // does not start the expected post fails the test.
    auto started = [&](size_t n) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, 10s, [&] { return order.size() >= n; });
    };
    auto end = [&](const std::string& body, bool delivered) {
        PostDone done;
        {
            std::lock_guard<std::mutex> lock(mu);
            // The callback is taken out under the lock and called after it is released. Ending a
            // post may start the peer's next one, whose poster locks mu again, so calling it here
            // could deadlock.
            done = std::move(running.at(body));
        }
        PostResult r;
        r.delivered = delivered;
        done(r);
    };
    ASSERT_TRUE(started(2)) << "both peers' first entries at once";
    {
        std::lock_guard<std::mutex> lock(mu);
        // Compared as a set, since which of the two peers is started first is not fixed.
        EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), (std::set<std::string>{"A1", "B1"}));
    }
    end("B1", true);
    ASSERT_TRUE(started(3));
    EXPECT_EQ(order[2], "B2") << "the end of B1 starts b's next entry";
    // A failed post also ends its turn: A2 must start although A1 was not delivered, so one bad
    // entry does not hold up the rest for that peer.
    end("A1", false);
    ASSERT_TRUE(started(4));
    EXPECT_EQ(order[3], "A2");
    end("B2", true);
    end("A2", true);
    pass.join();
    waitLastSave();
    NodeLock lock(nodeMu);
    ASSERT_EQ(db.Outbox->size(), 1u);
    EXPECT_EQ((*db.Outbox)[0].Body, "A1");
    EXPECT_TRUE(saved());
}

TEST_F(MessagingTest, FirstPassTurnsAbsentOutboxIntoEmptyListWithoutSaving) {
    // There is no outbox yet, so the poster is never asked. The pass only turns the absent list
    // into an empty one in memory, which is not worth a save; the next save writes it as an empty
    // list.
    flushOutbox(answering([](const std::string&, int64_t, const std::string&) { return true; }));
    EXPECT_FALSE(saved());
    {
        NodeLock lock(nodeMu);
        ASSERT_TRUE(db.Outbox.has_value());
        EXPECT_TRUE(db.Outbox->empty());
    }
    saveNow();
    EXPECT_NE(nodeJson().find("\"outbox\":[]"), std::string::npos);
}

// ---- Send, inbox and read, called as the HTTP front calls them --------------------------

TEST_F(MessagingTest, SendRejectsBadBodiesAndEmptyTexts) {
    // Two refusals are told apart: input that does not parse or has a wrong type is bad json, and
    // well-formed input without a text is empty. A null body reads like an empty object, and an
    // unknown kind is treated as text and so needs one.
    struct Case {
        const char* body;
        const char* want;
    } cases[] = {
        {"", R"({"error":"bad json","ok":false})"},
        {"{", R"({"error":"bad json","ok":false})"},
        {R"({"size":"5","text":"x"})", R"({"error":"bad json","ok":false})"},
        {R"({"text":5})", R"({"error":"bad json","ok":false})"},
        {"[1]", R"({"error":"bad json","ok":false})"},
        {"{}", R"({"error":"empty","ok":false})"},
        {"null", R"({"error":"empty","ok":false})"},
        {R"({"text":""})", R"({"error":"empty","ok":false})"},
        {R"({"kind":"video"})", R"({"error":"empty","ok":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(call(handleSend, c.body), c.want);
    }
    EXPECT_FALSE(saved());
    NodeLock lock(nodeMu);
    EXPECT_TRUE(db.Msgs.empty());
}

// Returns a copy of the reply object. Indexing a Boost.JSON object with a missing key adds a null
// instead of throwing, so a field that is absent from the reply shows up as a failed comparison in
// the caller.
boost::json::object sendOK(const std::string& body) {
    std::string reply = call(handleSend, body);
    auto v = parseJson(reply);
    EXPECT_TRUE(v && v->is_object()) << reply;
    auto o = v->as_object();
    EXPECT_EQ(o["ok"], true) << reply;
    return o;
}

TEST_F(MessagingTest, SendRecordsTheMessage) {
    // An empty fst means that the reply's message must not have that key at all; files and images
    // carry ok there.
    struct Case {
        const char* name;
        std::string body, key, kind, fst, preview;
    } cases[] = {
        {"key trimmed", R"({"conv":"  team1  ","text":"hi"})", "team1", "text", "", "hi"},
        {"blank key means all", R"({"conv":" ","text":"   "})", "all", "text", "", "   "},
        {"unknown kind becomes text", R"({"kind":"video","text":"x"})", "all", "text", "", "x"},
        {"file without text", R"({"kind":"file","file_id":"","file_name":""})", "all", "file", "ok", "[文件] "},
        {"image", R"({"conv":"g","kind":"image","file_id":"f","file_name":"p.png","size":3})", "g", "image", "ok",
         "[图片]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            NodeLock lock(nodeMu);
            DB& d = editDBLocked();
            d.Msgs.clear();
            d.Convs.clear();
            // Unread messages before a send are marked read by it.
            d.Convs[c.key] = Conv{c.key, "", "", "", std::nullopt, "", 0, 4, 0, true};
        }
        // Done after the lock scope that sets up the row, so the saved() check below answers for
        // this send alone.
        forgetSave();
        auto o = sendOK(c.body);
        EXPECT_EQ(o["delivered"], 0);
        EXPECT_EQ(o["total"], 0);
        std::string id(o["msg_id"].as_string());
        EXPECT_EQ(id.rfind("pc", 0), 0u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << id;
        // The id is pc, 16 hex digits of time and 6 more digits: 2 + 16 + 6 = 24 characters.
        EXPECT_EQ(id.size(), 24u) << id;
        auto& m = o["msg"].as_object();
        EXPECT_EQ(m["id"], id.c_str());
        EXPECT_EQ(m["conv"], c.key.c_str());
        EXPECT_EQ(m["kind"], c.kind.c_str());
        EXPECT_EQ(m["dir"], "out");
        EXPECT_EQ(m["sender_id"], "qorpself");
        EXPECT_EQ(m["sender_name"], "Me");
        EXPECT_EQ(m.contains("fst"), !c.fst.empty());
        EXPECT_TRUE(saved()) << "saved before the reply";
        NodeLock lock(nodeMu);
        ASSERT_EQ(db.Msgs.at(c.key).size(), 1u);
        EXPECT_EQ(db.Msgs.at(c.key)[0].ID, id);
        const Conv& conv = db.Convs.at(c.key);
        EXPECT_EQ(conv.Last, c.preview);
        // The row started with 4 unread; sending counts as having read the conversation, so the
        // count falls to 0 and the seen time moves up to the new message.
        EXPECT_EQ(conv.Unread, 0);
        EXPECT_EQ(conv.SeenTs, db.Msgs.at(c.key)[0].Ts);
        EXPECT_EQ(conv.Ts, db.Msgs.at(c.key)[0].Ts);
        EXPECT_FALSE(db.Outbox.has_value()) << "no live peer: a group message goes nowhere";
        // The id's time part is the message time in nanoseconds.
        int64_t ns = std::strtoll(id.substr(2, id.size() - 8).c_str(), nullptr, 16);
        // The slice drops the 2 leading and 6 trailing characters. The tolerance is a microsecond
        // because a double of about 1.7e9 seconds has steps of roughly 0.24 microseconds and
        // cannot hold the nanoseconds exactly.
        EXPECT_NEAR(static_cast<double>(ns) / 1e9, db.Msgs.at(c.key)[0].Ts, 1e-6);
    }
}

TEST_F(MessagingTest, SendQueuesDirectMessageForAPeerThatIsNotLive) {
    addLive("X", "10.0.0.9", 8090, 30s);  // heard 30 s ago: not live
    auto o = sendOK(R"({"conv":"dm:X","text":"hi"})");
    EXPECT_EQ(o["total"], 0);
    std::string id(o["msg_id"].as_string());
    ASSERT_TRUE(saved());
    NodeLock lock(nodeMu);
    ASSERT_TRUE(db.Outbox.has_value());
    ASSERT_EQ(db.Outbox->size(), 1u);
    const OutItem& e = (*db.Outbox)[0];
    EXPECT_EQ(e.PeerID, "X");
    EXPECT_EQ(e.Mid, id);
    // The queued body is read back with the inbox's own reader, so the test shows that a receiver
    // will accept what is posted later. The conversation id names the receiver here; the receiving
    // inbox files it under the sender.
    auto v = parseJson(e.Body);
    ASSERT_TRUE(v);
    InboxPayload p;
    ASSERT_TRUE(readInboxPayload(*v, p));
    EXPECT_EQ(p.Conv.ID, "dm:X");
    EXPECT_EQ(p.Conv.Type, "direct");
    EXPECT_EQ(p.Msg.ID, id);
    EXPECT_EQ(p.Sender.ID, "qorpself");
    EXPECT_EQ(p.Sender.Name, "Me");
    const Conv& c = db.Convs.at("dm:X");
    EXPECT_EQ(c.Type, "direct");
    EXPECT_EQ(c.PeerID, "X");
    EXPECT_NE(nodeJson().find(id), std::string::npos);
}

TEST_F(MessagingTest, SendToOwnKeyOrBareDmIsOnlyRecorded) {
    // One key names this node and the other names nobody. Both messages are kept in their logs,
    // but neither has a peer to wait for, so the outbox is not even created.
    for (const char* body : {R"({"conv":"dm:qorpself","text":"me"})", R"({"conv":"dm:","text":"none"})"}) {
        SCOPED_TRACE(body);
        auto o = sendOK(body);
        EXPECT_EQ(o["total"], 0);
        NodeLock lock(nodeMu);
        EXPECT_FALSE(db.Outbox.has_value());
    }
}

// Live targets are posted to outside the lock, one after another; each failure is queued.
TEST_F(MessagingTest, SendPostsToLiveTargetsAndQueuesFailures) {
    LocalPeer ok1, ok2, failing(LocalPeer::Mode::Answer, answer("500 Internal Server Error", "{}"));
    addLive("p1", "127.0.0.1", ok1.port);
    addLive("p2", "127.0.0.1", ok2.port);
    addLive("p3", "127.0.0.1", failing.port);
    // Shares the port of p1 on purpose: a post sent to it by mistake would show up as a second
    // request at ok1.
    addLive("gone", "127.0.0.1", ok1.port, 22s);
    auto o = sendOK(R"({"text":"to all"})");
    // total counts the peers posted to, delivered those that answered with a 2xx. p3 is in the
    // first number only.
    EXPECT_EQ(o["total"], 3);
    EXPECT_EQ(o["delivered"], 2);
    auto reqs = ok1.requests();
    ASSERT_EQ(reqs.size(), 1u) << "a peer heard 22 s ago is no target";
    NodeLock lock(nodeMu);
    ASSERT_TRUE(db.Outbox.has_value());
    ASSERT_EQ(db.Outbox->size(), 1u);
    EXPECT_EQ((*db.Outbox)[0].PeerID, "p3");
    // The body starts 4 characters after the start of the blank line that ends the headers.
    std::string posted = reqs[0].substr(reqs[0].find("\r\n\r\n") + 4);
    EXPECT_EQ((*db.Outbox)[0].Body, posted) << "the one encoded payload is posted and queued";
    EXPECT_NE(nodeJson().find("\"peer_id\":\"p3\""), std::string::npos);
}

// The log lines printed by fn, without their date and time.
std::vector<std::string> loggedBy(const std::function<void()>& fn) {
    // googletest allows one stderr capture at a time, so fn must not start another. Everything
    // written while fn runs is collected and then cut into lines.
    testing::internal::CaptureStderr();
    fn();
    std::istringstream in(testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    // A stamp such as 2026/01/01 00:00:00 with the space after it takes 20 characters. Shorter
    // lines are kept whole, so unexpected output is still seen.
    for (std::string l; std::getline(in, l);) lines.push_back(l.size() > 20 ? l.substr(20) : l);
    return lines;
}

// Each outbox entry is logged when it is queued, with why, and once more when a pass
// delivers or drops it; the passes in which it fails add nothing. No line holds a text.
TEST_F(MessagingTest, EachOutboxEntryIsLoggedWhenQueuedAndWhenDeliveredOrDropped) {
    LocalPeer failing(LocalPeer::Mode::Answer, answer("500 Internal Server Error", "{}"));
    addLive("X", "10.0.0.9", 8090, 30s);  // not live: a direct message waits for it
    addLive("p3", "127.0.0.1", failing.port);
    std::string m1, m2;
    auto queued = loggedBy([&] {
        m1 = std::string(sendOK(R"({"conv":"dm:X","text":"秘密一"})")["msg_id"].as_string());
        m2 = std::string(sendOK(R"({"text":"秘密二"})")["msg_id"].as_string());
    });
    std::string port = std::to_string(failing.port);
    EXPECT_EQ(queued, (std::vector<std::string>{
                          "[outbox] 消息 " + m1 + " 未能发给 X（X，10.0.0.9:8090）：对方不在线；已放入待投递",
                          "[outbox] 消息 " + m2 + " 未能发给 p3（p3，127.0.0.1:" + port +
                              "）：对方答复 500；已放入待投递",
                      }));

    int64_t now = unixNow();
    {
        NodeLock lock(nodeMu);
        std::vector<OutItem>& outbox = editOutboxLocked();
        // 7230 s is 2 h and 30 s. The half minute gives slack both ways, so the few moments the
        // test takes cannot change the expected 2 小时 0 分.
        for (OutItem& o : outbox) o.At = now - 7230;
        // Exactly seven days old, so the first of the two passes drops it with one line and the
        // second has nothing more to say about it. The other two entries fail in both passes
        // without a line.
        outbox.push_back(OutItem{"gone", "old", "{}", now - 604800});
    }
    auto failingPasses = loggedBy([] {
        for (int i = 0; i < 2; ++i) flushOutbox(answering([](const std::string&, int64_t, const std::string&) {
            return false;
        }));
    });
    EXPECT_EQ(failingPasses, std::vector<std::string>{"[outbox] 消息 old 7 天内未能发给 gone，已丢弃"});

    auto deliveringPass =
        loggedBy([] { flushOutbox(answering([](const std::string&, int64_t, const std::string&) { return true; })); });
    EXPECT_EQ(deliveringPass, (std::vector<std::string>{
                                  "[outbox] 消息 " + m1 + " 已发给 X（X，10.0.0.9:8090），在待投递中等了 2 小时 0 分",
                                  "[outbox] 消息 " + m2 + " 已发给 p3（p3，127.0.0.1:" + port +
                                      "），在待投递中等了 2 小时 0 分",
                              }));
    // Both texts begin with the same two characters, so one search over all three captures shows
    // that no message text reached the log.
    for (const auto* lines : {&queued, &failingPasses, &deliveringPass})
        for (const std::string& l : *lines) EXPECT_EQ(l.find("秘密"), std::string::npos) << l;
}

// What the node tells a reloaded page about what became of its messages: the send's
// targets and deliveries, what the outbox still holds, what it dropped; the events up
// to as_of are in the reply.
TEST_F(MessagingTest, DeliveriesFollowSendsAndOutboxPasses) {
    LocalPeer ok1, failing(LocalPeer::Mode::Answer, answer("500 Internal Server Error", "{}"));
    addLive("p1", "127.0.0.1", ok1.port);
    addLive("p3", "127.0.0.1", failing.port);
    addLive("X", "10.0.0.9", 8090, 30s);  // not live: a direct message waits for it
    std::string group(sendOK(R"({"text":"to all"})")["msg_id"].as_string());
    std::string direct(sendOK(R"({"conv":"dm:X","text":"hi"})")["msg_id"].as_string());
    {
        NodeLock lock(nodeMu);
        appendMsgLocked("all", msgWithID("incoming"));  // not ours: never listed
    }
    // Asks the handler and checks the frame of the reply, then writes the list out again as text
    // so it can be compared with entry() in one go. as_of must equal the newest event id, which
    // holds because no other event happens between the two calls.
    auto deliveriesOf = [](const std::string& conv) {
        auto v = parseJson(callQuery(handleDeliveries, "conv=" + conv));
        EXPECT_TRUE(v && v->is_object());
        auto o = v->as_object();
        EXPECT_EQ(std::string(o["conv"].as_string()), conv);
        EXPECT_EQ(std::string(o["as_of"].as_string()), lastEventID());
        JsonOut w;
        w.value(o["deliveries"]);
        return w.out;
    };
    // Builds the expected record of one message. dropped and pending are pasted in as ready JSON,
    // and the dropped count can only be 0 or 1, so this serves messages that at most one peer was
    // dropped for.
    auto entry = [](const std::string& mid, int delivered, const std::string& dropped, const std::string& pending,
                    int total) {
        return R"({"delivered":)" + std::to_string(delivered) + R"(,"dropped":[)" + dropped +
               R"(],"dropped_count":)" + std::to_string(dropped.empty() ? 0 : 1) + R"(,"mid":")" + mid +
               R"(","pending":[)" + pending + R"(],"total":)" + std::to_string(total) + "}";
    };
    EXPECT_EQ(deliveriesOf("all"), "[" + entry(group, 1, "", R"("p3")", 2) + "]");
    // The direct message counts one target here although nothing was posted, because the entry
    // waiting in the outbox is for X.
    EXPECT_EQ(deliveriesOf("dm:X"), "[" + entry(direct, 0, "", R"("X")", 1) + "]");
    EXPECT_EQ(deliveriesOf("nowhere"), "[]");

    // p3 takes it at the next pass; X's entry is 7 days old and dropped.
    {
        NodeLock lock(nodeMu);
        for (OutItem& o : editOutboxLocked())
            if (o.PeerID == "X") o.At = unixNow() - 604800;
    }
    loggedBy([] { flushOutbox(answering([](const std::string&, int64_t, const std::string&) { return true; })); });
    // The delivery in the outbox pass is added to the one from the send, 1 + 1 = 2, and p3 is no
    // longer pending.
    EXPECT_EQ(deliveriesOf("all"), "[" + entry(group, 2, "", "", 2) + "]");
    EXPECT_EQ(deliveriesOf("dm:X"), "[" + entry(direct, 0, R"("X")", "", 1) + "]");

    // The record is bounded: the oldest messages' records go first. A message without
    // one is not listed (the page takes it as delivered) unless the outbox holds it.
    {
        NodeLock lock(nodeMu);
        std::vector<OutItem>& outbox = editOutboxLocked();
        // A time of 0 lies far more than seven days back, so the next pass drops all 5000. Each
        // drop makes a record for a message of its own, enough to push out the two older ones.
        for (int i = 0; i < 5000; ++i) outbox.push_back(OutItem{"gone", "flood" + std::to_string(i), "{}", 0});
    }
    loggedBy([] { flushOutbox(answering([](const std::string&, int64_t, const std::string&) { return false; })); });
    EXPECT_EQ(deliveriesOf("all"), "[]");
    EXPECT_EQ(deliveriesOf("dm:X"), "[]");
}

// The three parts are pasted in as raw JSON, so a caller can pass null or a value of the wrong
// type just as well as an object.
std::string payload(const std::string& conv, const std::string& msg, const std::string& sender) {
    return R"({"conv":)" + conv + R"(,"msg":)" + msg + R"(,"sender":)" + sender + "}";
}

TEST_F(MessagingTest, InboxFilesByKeyNameAndType) {
    using L = std::vector<std::string>;
    // A direct message carries the receiver's id in its key, so it is filed under dm: and the
    // sender's id; kept as sent, it would become a conversation with oneself. Without a usable
    // conversation id it lands in all, yet with the sender's name and type direct. An empty member
    // list leaves the members absent.
    struct Case {
        const char* name;
        std::string conv;
        std::string key, convName, type;
        std::optional<L> members;
        std::string peerID;
    } cases[] = {
        {"direct to me", R"({"id":"dm:qorpself","type":"direct"})", "dm:S", "Sam", "direct", std::nullopt, "S"},
        {"dm: prefix alone makes it direct", R"({"id":"dm:qorpself","type":""})", "dm:S", "Sam", "direct",
         std::nullopt, "S"},
        {"named group", R"({"id":"team1","type":"group","name":"Team","members":["a","b"]})", "team1", "Team",
         "group", L{"a", "b"}, ""},
        {"all from a peer", R"({"id":"all","type":"group","name":"","members":[]})", "all", "", "group",
         std::nullopt, ""},
        {"no conv", "null", "all", "Sam", "direct", std::nullopt, ""},
        {"blank conv id", R"({"id":"   ","type":"group"})", "all", "Sam", "direct", std::nullopt, ""},
        {"group id kept with its blanks", R"({"id":" team1 ","type":"group","name":"T"})", " team1 ", "T", "group",
         std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            NodeLock lock(nodeMu);
            DB& d = editDBLocked();
            d.Convs.clear();
            d.Msgs.clear();
        }
        forgetSave();
        // The sender id is sent with blanks around it and must be stored as S, whereas the
        // conversation key with blanks in the last row is kept as it came.
        EXPECT_EQ(call(handleInbox, payload(c.conv, R"({"id":"m1","text":"hello","ts":100})",
                                            R"({"id":"  S  ","name":"Sam"})")),
                  R"({"dup":false,"ok":true})");
        EXPECT_TRUE(saved());
        NodeLock lock(nodeMu);
        ASSERT_EQ(db.Convs.count(c.key), 1u);
        const Conv& conv = db.Convs.at(c.key);
        EXPECT_EQ(conv.Name, c.convName);
        EXPECT_EQ(conv.Type, c.type);
        EXPECT_EQ(conv.Members, c.members);
        EXPECT_EQ(conv.PeerID, c.peerID);
        EXPECT_EQ(conv.Unread, 1);
        EXPECT_EQ(conv.Last, "hello");
        ASSERT_EQ(db.Msgs.at(c.key).size(), 1u);
        const Msg& m = db.Msgs.at(c.key)[0];
        EXPECT_EQ(m.Conv, c.key);
        EXPECT_EQ(m.SenderID, "S");
        EXPECT_EQ(m.SenderName, "Sam");
        EXPECT_EQ(m.Dir, "in");
        EXPECT_EQ(m.Kind, "text");
        EXPECT_EQ(m.Ts, 100);
        EXPECT_EQ(m.Fst, "");
    }
}

TEST_F(MessagingTest, InboxDuplicatesIdsTimesAndPresence) {
    const std::string sender = R"({"id":"S","name":"Sam"})";
    const std::string conv = R"({"id":"dm:qorpself","type":"direct"})";
    addKnown("S", "10.9.9.9", 9000);
    // The id is trimmed before it is stored, which is why the plain m1 sent next is recognised as
    // the same message.
    EXPECT_EQ(call(handleInbox, payload(conv, R"({"id":"  m1  ","text":"a","ts":50})", sender), "10.0.0.5"),
              R"({"dup":false,"ok":true})");
    forgetSave();
    EXPECT_EQ(call(handleInbox, payload(conv, R"({"id":"m1","text":"again","ts":60})", sender)),
              R"({"dup":true,"ok":true})");
    EXPECT_FALSE(saved()) << "a duplicate changes nothing to save";
    EXPECT_EQ(call(handleInbox, payload(conv, R"({"text":"no id","kind":"video","ts":0})", sender)),
              R"({"dup":false,"ok":true})");
    EXPECT_EQ(call(handleInbox, payload(conv, R"({"text":"no id","kind":"video","ts":0})", sender)),
              R"({"dup":false,"ok":true})") << "a message without an id is never a duplicate";
    EXPECT_EQ(call(handleInbox, payload(conv, R"({"id":"old","text":"older","ts":10})", sender)),
              R"({"dup":false,"ok":true})");

    NodeLock lock(nodeMu);
    const auto& log = db.Msgs.at("dm:S");
    // Five deliveries and one duplicate leave four messages. They stay in order of arrival: the
    // one with time 10 comes last, although its time is the lowest.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].ID, "m1");
    EXPECT_EQ(log[0].Text, "a");
    for (int i : {1, 2}) {
        EXPECT_EQ(log[i].ID.rfind("in", 0), 0u);
        // A made-up id is the two letters in and 12 more characters. The two must differ, or the
        // second message would look like a repeat of the first.
        EXPECT_EQ(log[i].ID.size(), 14u);
        EXPECT_EQ(log[i].Kind, "video");
        EXPECT_GT(log[i].Ts, 1e9) << "no ts: the reception time";
    }
    EXPECT_NE(log[1].ID, log[2].ID);
    const Conv& c = db.Convs.at("dm:S");
    EXPECT_EQ(c.Unread, 4);
    EXPECT_EQ(c.Ts, log[2].Ts) << "an older message leaves ts and last";
    EXPECT_EQ(c.Last, "no id");
    // The sender is live at the connection's address, on the port its contact gave.
    ASSERT_EQ(livePeers.count("S"), 1u);
    EXPECT_EQ(livePeers["S"].IP, "10.0.0.5");
    EXPECT_EQ(livePeers["S"].Port, 9000);
    EXPECT_EQ(db.Known.at("S").IP, "10.0.0.5");
}

TEST_F(MessagingTest, InboxPortComesFromLiveEntryThenContact) {
    // Three senders cover the order of choice: L has a live entry and a contact with different
    // ports, K only a contact with port 0, and N is unknown. All connect from 10.0.0.7.
    addLive("L", "10.0.0.1", 9100, 1h);
    addKnown("L", "10.0.0.1", 9200);
    addKnown("K", "10.0.0.2", 0);
    for (const char* id : {"L", "K", "N"})
        call(handleInbox, payload("null", R"({"text":"x"})", std::string(R"({"id":")") + id + R"("})"), "10.0.0.7");
    NodeLock lock(nodeMu);
    EXPECT_EQ(livePeers["L"].Port, 9100) << "a live entry of any age wins";
    EXPECT_EQ(livePeers["K"].Port, 8090) << "a contact port of 0 is no port";
    EXPECT_EQ(livePeers["N"].Port, 8090);
    EXPECT_EQ(livePeers["N"].Name, "N") << "no sender name: the id";
}

TEST_F(MessagingTest, InboxRefusals) {
    // The blank sender includes an ideographic space, U+3000, so trimming must cover more than
    // ASCII. A message from the node's own id is answered with ok, without a dup field, and is not
    // stored.
    struct Case {
        const char* name;
        std::string body, want;
    } cases[] = {
        {"empty body", "", R"({"error":"bad json","ok":false})"},
        {"fractional size", payload("null", R"({"size":1.5})", R"({"id":"S"})"), R"({"error":"bad json","ok":false})"},
        {"null body", "null", R"({"error":"no sender","ok":false})"},
        {"blank sender", payload("null", R"({"text":"x"})", R"({"id":" \u3000 "})"),
         R"({"error":"no sender","ok":false})"},
        {"own id", payload("null", R"({"text":"x"})", R"({"id":" qorpself "})"), R"({"ok":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(handleInbox, c.body), c.want);
    }
    EXPECT_FALSE(saved());
    NodeLock lock(nodeMu);
    EXPECT_TRUE(db.Msgs.empty());
    EXPECT_TRUE(livePeers.empty()) << "refused deliveries touch no presence";
}

// A change that cannot reach node.json is not acknowledged as saved. The inbox
// answers 503, so the sender keeps the message; the message stays in memory, and a
// retry is answered once a save holds it. Local replies keep what they say and add
// "saved":false.
TEST_F(MessagingTest, RepliesSayWhenTheSaveFailed) {
    // The folder cannot be made: where it should be is a plain file's path.
    std::ofstream(dir + "/blocked") << "in the way";
    // A folder cannot be created below a plain file, so every save fails until the file is
    // removed. This does not depend on access rights, which would not stop a test run as root.
    dataDir = dir + "/blocked/data";
    testing::internal::CaptureStderr();
    const std::string delivery = payload(R"({"id":"g","type":"group"})", R"({"id":"m1","text":"hi"})", R"({"id":"S"})");
    // The handler is called directly because call() expects status 200.
    FakeRequest fr(delivery);
    HttpReply rep;
    handleInbox(rep, fr.req);
    EXPECT_EQ(rep.status, 503);
    EXPECT_EQ(rep.body, R"({"error":"save","ok":false})");
    EXPECT_EQ(logIDs("g"), std::vector<std::string>{"m1"}) << "kept in memory";

    // A new request is needed, since the first one's body has been read to its end. The message is
    // already in memory and would count as a duplicate, but the answer is still 503, so the sender
    // does not drop its copy too early.
    FakeRequest again(delivery);
    HttpReply rep2;
    handleInbox(rep2, again.req);
    EXPECT_EQ(rep2.status, 503) << "a retry is not acknowledged while saves fail";

    auto o = parseJson(call(handleSend, R"({"conv":"dm:away","text":"out"})"));
    ASSERT_TRUE(o && o->is_object());
    EXPECT_EQ(o->as_object()["ok"], true);
    EXPECT_EQ(o->as_object()["saved"], false);
    EXPECT_EQ(o->as_object()["total"], 0);
    EXPECT_EQ(o->as_object()["delivered"], 0);
    EXPECT_TRUE(o->as_object().contains("msg_id"));
    EXPECT_EQ(call(handleRead, R"({"conv":"g"})"), R"({"ok":true,"saved":false})");

    fs::remove(dir + "/blocked");
    fs::create_directories(dataDir);
    // With the folder in place the retry is acknowledged. It is marked as a duplicate, yet the
    // answer means that a save now holds the message, as the disk check below confirms.
    EXPECT_EQ(call(handleInbox, delivery), R"({"dup":true,"ok":true})") << "the retry, once saves work";
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[save] node.json 保存失败："), std::string::npos) << log;
    EXPECT_NE(onDiskEncoding().find(R"("id":"m1")"), std::string::npos);
    EXPECT_EQ(call(handleRead, R"({"conv":"g"})"), R"({"ok":true})");
}

TEST_F(MessagingTest, ReadAndListEndpoints) {
    EXPECT_EQ(callQuery(handleConvs, ""), R"({"convs":[],"ok":true})");
    {
        NodeLock lock(nodeMu);
        DB& d = editDBLocked();
        // After the preview come the time 20, the unread count 3 and the seen time 10. The entry
        // for all has them the other way round, time 5 and seen 30, which the read marks further
        // down rely on.
        d.Convs["dm:X"] = Conv{"dm:X", "X", "direct", "X", std::nullopt, "l", 20, 3, 10, true};
        d.Convs["all"] = Conv{"all", "", "", "", std::nullopt, "l", 5, 2, 30, true};
        d.Convs["ghost"] = Conv{};  // a record with an empty id is not listed
        // The conversation list leaves ghost out, but its log can still be fetched by key, as a
        // row below shows.
        d.Msgs["ghost"] = {msgWithID("g")};
        d.Msgs[" all"] = {msgWithID("s")};
        d.Msgs["a"] = {msgWithID("ma")};
    }
    std::string convs = callQuery(handleConvs, "");
    EXPECT_NE(convs.find(R"("id":"dm:X")"), std::string::npos);
    // The list tells absent members as null, unlike the payload to peers, where they become an
    // empty list.
    EXPECT_NE(convs.find(R"("members":null)"), std::string::npos);
    EXPECT_EQ(convs.find("ghost"), std::string::npos);

    // The first conv parameter wins, a plus sign and %20 both decode to a space, and the key is
    // not trimmed, so one with a leading space is a log of its own. An empty key means all, and an
    // unknown one gives an empty list.
    struct Case {
        const char* query;
        const char* key;
        size_t count;
    } cases[] = {
        {"", "all", 0}, {"conv=", "all", 0}, {"conv=a&conv=b", "a", 1}, {"conv=%20all", " all", 1},
        {"conv=+all", " all", 1}, {"conv=ghost", "ghost", 1}, {"conv=dm:Y", "dm:Y", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto v = parseJson(callQuery(handleMessages, c.query));
        ASSERT_TRUE(v);
        auto& o = v->as_object();
        EXPECT_EQ(o["conv"], c.key);
        EXPECT_EQ(o["messages"].as_array().size(), c.count);
        EXPECT_EQ(o["ok"], true);
    }
    EXPECT_EQ(callQuery(handleMessages, "conv=dm:Y"), R"({"conv":"dm:Y","messages":[],"ok":true})");

    // Only what came after an id; an id the log does not hold: the whole log, and says so.
    {
        NodeLock lock(nodeMu);
        editDBLocked().Msgs["a"] = {msgWithID("m1"), msgWithID("m2"), msgWithID("m3")};
    }
    // whole tells the page whether to add the messages to what it has or to replace it. After the
    // newest id there is nothing to send and whole is false; after an id that is not held
    // everything comes with true. An empty after asks for no continuation, so the field is left
    // out.
    struct After {
        const char* query;
        std::vector<std::string> ids;
        const char* whole;  // nullptr: not in the reply
    } afters[] = {
        {"conv=a&after=m1", {"m2", "m3"}, "false"}, {"conv=a&after=m3", {}, "false"},
        {"conv=a&after=m0", {"m1", "m2", "m3"}, "true"}, {"conv=a&after=", {"m1", "m2", "m3"}, nullptr},
        {"conv=none&after=m1", {}, "true"},
    };
    for (const auto& c : afters) {
        SCOPED_TRACE(c.query);
        auto v = parseJson(callQuery(handleMessages, c.query));
        ASSERT_TRUE(v);
        auto& o = v->as_object();
        std::vector<std::string> ids;
        for (const auto& m : o["messages"].as_array()) ids.emplace_back(m.as_object().at("id").as_string());
        EXPECT_EQ(ids, c.ids);
        if (c.whole) EXPECT_EQ(o["whole"].as_bool() ? "true" : "false", std::string(c.whole));
        else EXPECT_FALSE(o.contains("whole"));
    }

    // Read marks: "all" for anything that names no conversation; seenTs never lowered.
    for (const char* body : {"", "not json", R"({"conv":5})", R"({"conv":""})", "[1]"}) {
        SCOPED_TRACE(body);
        {
            NodeLock lock(nodeMu);
            // Set again in each round, as the read in the round before has already brought it to
            // 0.
            editConvLocked("all").Unread = 2;
        }
        forgetSave();
        EXPECT_EQ(call(handleRead, body), R"({"ok":true})");
        NodeLock lock(nodeMu);
        EXPECT_EQ(db.Convs.at("all").Unread, 0);
        EXPECT_EQ(db.Convs.at("all").SeenTs, 30) << "seenTs above ts stays";
        EXPECT_TRUE(saved());
    }
    forgetSave();
    EXPECT_EQ(call(handleRead, R"({"conv":"dm:X"} trailing)"), R"({"ok":true})");
    {
        NodeLock lock(nodeMu);
        EXPECT_EQ(db.Convs.at("dm:X").Unread, 0);
        // Reading moves the seen time from 10 up to the conversation's own time, 20. Text after
        // the JSON object does not stop it.
        EXPECT_EQ(db.Convs.at("dm:X").SeenTs, 20);
    }
    EXPECT_TRUE(saved());
    forgetSave();
    EXPECT_EQ(call(handleRead, R"({"conv":"dm:X"})"), R"({"ok":true})");
    EXPECT_TRUE(saved()) << "saved even when nothing changed";
    forgetSave();
    EXPECT_EQ(call(handleRead, R"({"conv":"nobody"})"), R"({"ok":true})");
    EXPECT_FALSE(saved()) << "no conversation, no save";
    NodeLock lock(nodeMu);
    // The read mark must look the key up without creating it, or asking about an unknown
    // conversation would add an empty one to the list.
    EXPECT_EQ(db.Convs.count("nobody"), 0u);
}

}  // namespace
