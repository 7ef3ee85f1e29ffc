// presence_test.cpp -- interface selection and broadcast targets from listings, hello
// handling with a clock the test drives (port and name rules, reply spacing per source
// IP), delivery targets, the /api/state picture, and the bounds that keep a flood of
// ids from growing the tables.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "node.h"

namespace {

using namespace std::chrono_literals;

// ---- Interfaces ----------------------------------------------------------------------

RawAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int prefix) {
    RawAddr r;
    r.IP = {a, b, c, d};
    // A negative prefix leaves Mask as RawAddr makes it, which stands for an address with no mask.
    // Prefix 0 is a different input: four zero bytes.
    if (prefix >= 0) {
        std::vector<uint8_t> m(4, 0);
        for (int i = 0; i < prefix; ++i) m[size_t(i / 8)] |= uint8_t(0x80 >> (i % 8));
        r.Mask = m;
    }
    return r;
}

RawAddr v6(std::vector<uint8_t> ip) {
    // Short lists are padded with zeros at the end, so a caller must spell out the leading zeros
    // itself and may leave off trailing ones.
    ip.resize(16, 0);
    // The mask is 16 bytes long, to match the address. A test that wants an IPv4-sized mask has to
    // replace it afterwards.
    return RawAddr{ip, std::vector<uint8_t>(16, 0xff)};
}

RawIface iface(std::string name, std::vector<RawAddr> addrs, bool up = true, bool loopback = false) {
    // AddrsRead is not set here and keeps its default. The one case about unreadable addresses
    // clears it on the finished value.
    RawIface f;
    f.Name = std::move(name);
    f.Up = up;
    f.Loopback = loopback;
    f.Addrs = std::move(addrs);
    return f;
}

// Keeps the order of the list, so comparing the result with an expected vector checks the ranking
// as well as the contents.
std::vector<std::string> ipsOf(const std::vector<IfaceInfo>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.IP);
    return out;
}

// Each case runs one raw listing through ifaceInfosFrom, then hands the resulting list to both the
// address choice and the broadcast targets. An interface filtered out in the first step can
// therefore influence neither of the others.
TEST(Interfaces, SelectionAndBroadcastTargets) {
    using S = std::vector<std::string>;
    RawAddr mapped = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 172, 16, 0, 9});
    mapped.Mask = std::vector<uint8_t>{255, 255, 0, 0};
    // The address itself is a usable one, so its absence from the expected lists can come from
    // AddrsRead alone.
    RawIface unreadable = iface("eth1", {v4(10, 9, 9, 9, 24)});
    unreadable.AddrsRead = false;

    struct Case {
        const char* name;
        std::vector<RawIface> raw;
        S ips;  // what netInfos lists, in order
        // Empty when there is nothing to choose from.
        std::string pick;
        S broadcast;
    } cases[] = {
        {"nothing usable: loopback only, or everything down",
         {iface("lo", {v4(127, 0, 0, 1, 8)}, true, true), iface("eth0", {v4(192, 168, 1, 2, 24)}, false)},
         {}, "", {"255.255.255.255"}},
        {"Ethernet listed before Wi-Fi",
         {iface("Ethernet", {v4(192, 168, 1, 10, 24)}), iface("Wi-Fi", {v4(10, 0, 0, 5, 8)})},
         {"192.168.1.10", "10.0.0.5"}, "192.168.1.10",
         {"255.255.255.255", "192.168.1.255", "10.255.255.255"}},
        {"list order ranks, not keyword order: a later wlan loses to an earlier en",
         {iface("Bluetooth", {v4(10, 1, 1, 1, 24)}), iface("en0", {v4(10, 2, 2, 2, 24)}),
          iface("wlan0", {v4(10, 3, 3, 3, 24)})},
         {"10.1.1.1", "10.2.2.2", "10.3.3.3"}, "10.2.2.2",
         {"255.255.255.255", "10.1.1.255", "10.2.2.255", "10.3.3.255"}},
        {"a vEthernet adapter listed first matches eth and wins over WLAN",
         {iface("vEthernet (Default Switch)", {v4(172, 20, 0, 1, 20)}), iface("WLAN", {v4(192, 168, 0, 5, 24)})},
         {"172.20.0.1", "192.168.0.5"}, "172.20.0.1",
         {"255.255.255.255", "172.20.15.255", "192.168.0.255"}},
        {"no keyword anywhere: the first entry",
         {iface("Local Area Connection* 3", {v4(169, 254, 3, 4, 16)}), iface("tun0", {v4(10, 8, 0, 2, 24)})},
         {"169.254.3.4", "10.8.0.2"}, "169.254.3.4",
         {"255.255.255.255", "169.254.255.255", "10.8.0.255"}},
        {"Chinese and Unicode names are matched after lower-casing",
         {iface("Npcap", {v4(10, 5, 5, 5, 24)}), iface("以太网 2", {v4(10, 6, 6, 6, 24)})},
         {"10.5.5.5", "10.6.6.6"}, "10.6.6.6",
         {"255.255.255.255", "10.5.5.255", "10.6.6.255"}},
        {"U+0130 lower-cases to i",
         {iface("Npcap", {v4(10, 5, 5, 5, 24)}), iface("W\u0130RELESS", {v4(10, 7, 7, 7, 24)})},
         {"10.5.5.5", "10.7.7.7"}, "10.7.7.7",
         {"255.255.255.255", "10.5.5.255", "10.7.7.255"}},
        {"two addresses on one /24 give one broadcast address",
         {iface("eth0", {v4(192, 168, 1, 10, 24), v4(192, 168, 1, 11, 24)}),
          iface("eth1", {v4(192, 168, 1, 12, 24)})},
         {"192.168.1.10", "192.168.1.11", "192.168.1.12"}, "192.168.1.10",
         {"255.255.255.255", "192.168.1.255"}},
        {"a /32 broadcasts to itself, a /0 adds nothing",
         {iface("ppp0", {v4(100, 64, 1, 2, 32)}), iface("odd", {v4(10, 1, 2, 3, 0)})},
         {"100.64.1.2", "10.1.2.3"}, "100.64.1.2",
         {"255.255.255.255", "100.64.1.2"}},
        {"an address without a mask is listed and choosable but broadcasts nowhere",
         {iface("wlan0", {v4(192, 168, 9, 9, -1)})},
         {"192.168.9.9"}, "192.168.9.9", {"255.255.255.255"}},
        {"IPv6 never appears; an IPv4-mapped address counts as IPv4",
         {iface("eth0", {v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                         v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}),
                         v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), mapped})},
         {"172.16.0.9"}, "172.16.0.9", {"255.255.255.255", "172.16.255.255"}},
        {"a 127.x address on an ordinary interface, and a mask of the wrong length",
         {iface("eth0", {v4(127, 0, 1, 1, 8), RawAddr{{10, 4, 4, 4}, std::vector<uint8_t>(16, 0xff)}})},
         {"10.4.4.4"}, "10.4.4.4", {"255.255.255.255"}},
        {"an interface whose addresses cannot be read is skipped, the others are used",
         {unreadable, iface("wlan0", {v4(10, 3, 3, 3, 24)})},
         {"10.3.3.3"}, "10.3.3.3", {"255.255.255.255", "10.3.3.255"}},
    };
    for (const auto& c : cases) {
        // Names the case in a failure message, since the expectations below are shared by the
        // whole table.
        SCOPED_TRACE(c.name);
        auto list = ifaceInfosFrom(c.raw);
        EXPECT_EQ(ipsOf(list), c.ips);
        EXPECT_EQ(pickLocalIPFrom(list), c.pick);
        EXPECT_EQ(broadcastIPsFrom(list), c.broadcast);
    }
}

TEST(Interfaces, EntriesKeepTheirInterfaceName) {
    auto list = ifaceInfosFrom({iface("以太网 2", {v4(10, 6, 6, 6, 24)}), iface("Wi-Fi", {v4(10, 0, 0, 5, 8)})});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Name, "以太网 2");
    EXPECT_EQ(list[1].Name, "Wi-Fi");
    EXPECT_EQ(std::vector<int>(list[1].B, list[1].B + 4), (std::vector<int>{10, 255, 255, 255}));
}

// The input must split at its dots into exactly four parts, and the first three are kept. The
// parts need not be numbers or even non-empty: "..." is four empty parts, and joining three of
// them leaves "..".
TEST(Interfaces, SubnetOf) {
    struct Case {
        const char *in, *want;
    } cases[] = {
        {"10.1.2.3", "10.1.2"}, {"192.168.1.23", "192.168.1"}, {"a.b.c.d", "a.b.c"},
        {"", ""},               {"1.2.3", ""},                 {"1.2.3.4.5", ""},
        {"...", ".."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(subnetOf(c.in), c.want);
    }
}

// ---- Hello handling --------------------------------------------------------------------------

class Presence : public ::testing::Test {
protected:
    // Resets the shared tables under nodeMu, as they are globals that outlive a test. The local
    // address and the ping identity are not reset here, so a test whose expectations depend on
    // them must set them itself.
    void SetUp() override {
        NodeLock lock(nodeMu);
        DB& d = editDBLocked();
        d = DB{};
        // The id that the echoed-hello case and the expected state texts rely on. Changing it
        // means changing those too.
        d.ID = "qorpself00000000";
        d.Name = "me";
        livePeers.clear();
        helloReplyAt.clear();
        smartInfos.clear();
        smartSeen.clear();
        httpPort = 8090;
    }
    // The same reset again, so that peers and contacts made here do not reach whatever test runs
    // next in this process.
    void TearDown() override { SetUp(); }

    // The members are pasted in as raw JSON text, which lets a test send values of the wrong type.
    // The comma is left out when there are none, to keep the object valid.
    static std::string hello(std::string_view members) {
        return std::string(R"({"proto":"corvant1")") + (members.empty() ? "" : ",") + std::string(members) + "}";
    }
    // Moves the monotonic and the wall clock by the same amount, so a shifted stamp stays
    // consistent whichever of the two is read.
    static Stamp at(Stamp base, std::chrono::nanoseconds d) { return Stamp{base.mono + d, base.wall + d}; }

    // Returns a copy made under the lock, so the caller can look at it after the lock is gone. It
    // takes nodeMu itself: call it before taking a NodeLock in the test, not while holding one.
    static std::optional<PeerLive> peer(const std::string& id) {
        NodeLock lock(nodeMu);
        auto it = livePeers.find(id);
        if (it == livePeers.end()) return std::nullopt;
        return it->second;
    }
    // Takes nodeMu too, so the same rule applies as for peer().
    static size_t peerCount() {
        NodeLock lock(nodeMu);
        return livePeers.size();
    }
};

TEST_F(Presence, HelloRecordsPeerAndContact) {
    Stamp now = stampNow();
    // The return value tells whether this hello is to be answered, which it is here because the
    // address has not been heard before. Recording the peer is a separate effect, checked below.
    EXPECT_TRUE(handleDatagram(hello(R"("id":"qorpaaaa","name":"Alice","port":8091)"), "10.0.0.2", now));
    auto p = peer("qorpaaaa");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Name, "Alice");
    EXPECT_EQ(p->IP, "10.0.0.2");
    EXPECT_EQ(p->Port, 8091);
    // Equality, not nearness: the entry carries the stamp passed in, which is what lets the other
    // tests drive time by hand.
    EXPECT_EQ(p->Last.mono, now.mono);
    NodeLock lock(nodeMu);
    ASSERT_EQ(db.Known.count("qorpaaaa"), 1u);
    const Known& k = db.Known.at("qorpaaaa");
    EXPECT_EQ(k.ID, "qorpaaaa");
    EXPECT_EQ(k.Name, "Alice");
    EXPECT_EQ(k.IP, "10.0.0.2");
    EXPECT_EQ(k.Port, 8091);
    // The contact's time is in seconds of the wall clock, and nowTs() is read later than the hello
    // was handled, hence the tolerance.
    EXPECT_NEAR(k.LastSeen, nowTs(), 5);
}

// A positive JSON number within the 64-bit range is used, without its fraction; other values and a
// missing member give 8090. There is no cap at 65535, as the 70000 case shows, so code that uses a
// recorded port cannot count on that range.
TEST_F(Presence, HelloPortRules) {
    struct Case {
        const char* port;  // the "port" member, or "" for none
        int64_t want;
    } cases[] = {
        {R"("port":8091)", 8091},       {R"("port":"8091")", 8090}, {"", 8090},
        {R"("port":8091.9)", 8091},     {R"("port":0)", 8090},      {R"("port":-5)", 8090},
        {R"("port":null)", 8090},       {R"("port":true)", 8090},   {R"("port":[8091])", 8090},
        {R"("port":1e30)", 8090},       {R"("port":-0.5)", 8090},   {R"("port":70000)", 70000},
        // At the edge of the 64-bit range: the largest integer reads as 2^63, just outside.
        {R"("port":9.2e18)", 9200000000000000000}, {R"("port":9223372036854775807)", 8090},
        {R"("port":-9223372036854775808)", 8090},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        // A new id for each case, so that a port recorded by an earlier case cannot pass for the
        // result of this one.
        std::string id = "qorpport" + std::to_string(n++);
        // For the third case, whose port is "", this gives just the member "id":"qorpport2", with
        // no dangling comma.
        std::string members = R"("id":")" + id + "\"" + (*c.port ? std::string(",") + c.port : "");
        handleDatagram(hello(members), "10.0.0.3", stampNow());
        auto p = peer(id);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->Port, c.want);
    }
}

// A missing or blank name is replaced by the id. This holds for a known peer as well: after "Bob",
// a hello with a blank name brings the id back instead of keeping the old name.
TEST_F(Presence, HelloNameAndIdRules) {
    Stamp t = stampNow();
    handleDatagram(hello(R"("id":"qorpbbbb")"), "10.0.0.4", t);
    EXPECT_EQ(peer("qorpbbbb")->Name, "qorpbbbb");
    handleDatagram(hello(R"("id":"qorpbbbb","name":"Bob")"), "10.0.0.4", t);
    EXPECT_EQ(peer("qorpbbbb")->Name, "Bob");
    handleDatagram(hello(R"("id":"qorpbbbb","name":"  ")"), "10.0.0.4", t);
    EXPECT_EQ(peer("qorpbbbb")->Name, "qorpbbbb");

    // A numeric id is taken as its text; an id of blanks gets the hello dropped.
    handleDatagram(hello(R"("id":12)"), "10.0.0.5", t);
    EXPECT_TRUE(peer("12"));
    handleDatagram(hello(R"("id":"   ","name":"ghost")"), "10.0.0.6", t);
    // The two are qorpbbbb and 12. The ghost hello added no entry.
    EXPECT_EQ(peerCount(), 2u);

    // A peer that changes its address is recorded at the new one.
    handleDatagram(hello(R"("id":"qorpbbbb")"), "10.0.0.44", t);
    EXPECT_EQ(peer("qorpbbbb")->IP, "10.0.0.44");
}

TEST_F(Presence, DatagramsThatAreNotHellosChangeNothing) {
    // The cases cover text that does not decode, JSON that is not an object, a tag that is
    // missing, of the wrong type or in other letter case, and a hello with this node's own id.
    const char* dropped[] = {
        "not json",
        R"([{"proto":"corvant1","id":"qorpx"}])",
        "42",
        "null",
        "",
        R"({"proto":"CORVANT1","id":"qorpx"})",
        R"({"proto":["corvant1"],"id":"qorpx"})",
        R"({"id":"qorpx"})",
        R"({"proto":"corvant1","id":"qorpx"} trailing)",
        R"({"proto":"corvant1","id":"qorpx","port":1e400})",  // beyond any double: not decodable
        R"({"proto":"corvant1","id":"qorpself00000000","name":"me, echoed"})",  // our own hello
    };
    for (const char* d : dropped) {
        SCOPED_TRACE(d);
        EXPECT_FALSE(handleDatagram(d, "10.0.0.7", stampNow()));
    }
    NodeLock lock(nodeMu);
    EXPECT_TRUE(livePeers.empty());
    EXPECT_TRUE(helloReplyAt.empty());
    EXPECT_TRUE(db.Known.empty());
}

// Blanks around the tag are ignored while its letter case is not: "CORVANT1" is among the dropped
// datagrams above. The \n reaches the parser as a JSON escape, because the literal is a raw
// string.
TEST_F(Presence, TagWithBlanksIsAccepted) {
    EXPECT_TRUE(handleDatagram(R"({"proto":"  corvant1\n","id":"qorpcccc"})", "10.0.0.8", stampNow()));
    EXPECT_TRUE(peer("qorpcccc"));
}

// The spacing runs from the last hello that was answered. A refused one does not restart it: the
// hello refused at 2499 ms does not keep the one at 2500 ms from being answered.
TEST_F(Presence, RepliesAreSpacedPerSourceIP) {
    Stamp t0 = stampNow();
    auto helloFrom = [&](const char* id, const char* ip, std::chrono::nanoseconds after) {
        return handleDatagram(hello(std::string(R"("id":")") + id + "\""), ip, at(t0, after));
    };
    EXPECT_TRUE(helloFrom("qorpa", "10.0.0.9", 0ms));  // a new source: at once
    EXPECT_FALSE(helloFrom("qorpa", "10.0.0.9", 1ms));
    EXPECT_FALSE(helloFrom("qorpa", "10.0.0.9", 1200ms));
    EXPECT_FALSE(helloFrom("qorpb", "10.0.0.9", 2499ms));  // another id behind the same IP shares it
    EXPECT_TRUE(helloFrom("qorpc", "10.0.0.10", 2499ms));  // another IP has its own
    EXPECT_TRUE(helloFrom("qorpa", "10.0.0.9", 2500ms));   // exactly the spacing: again
    // Counted from the answer at 2500 ms, this is 2499 ms later and still too early; the next, at
    // 5000 ms, is exactly 2500 ms later.
    EXPECT_FALSE(helloFrom("qorpa", "10.0.0.9", 4999ms));
    EXPECT_TRUE(helloFrom("qorpa", "10.0.0.9", 5000ms));
    // The peer table follows every hello, answered or not.
    EXPECT_EQ(peer("qorpb")->IP, "10.0.0.9");
}

TEST_F(Presence, LiveTargets) {
    // liveTargetsLocked takes no time from its caller, so the entries are backdated instead of
    // moving the clock forward.
    auto now = stampNow();
    auto ago = [&](std::chrono::seconds s) { return Stamp{now.mono - s, now.wall - s}; };
    {
        NodeLock lock(nodeMu);
        livePeers["fresh"] = PeerLive{"fresh", "F", "10.0.0.1", 8090, ago(5s)};
        // Recent enough to be live but without an address to send to, so it must be missing from
        // the group targets and from its own direct conversation.
        livePeers["noip"] = PeerLive{"noip", "N", "", 8090, ago(5s)};
        livePeers["edge"] = PeerLive{"edge", "E", "10.0.0.3", 8090, ago(22s)};
        livePeers["old"] = PeerLive{"old", "O", "10.0.0.4", 8090, ago(30s)};
    }
    auto ids = [](const std::string& key) {
        // The call returns pointers into livePeers, so the ids are copied out while the lock is
        // still held.
        NodeLock lock(nodeMu);
        std::vector<std::string> out;
        for (PeerLive* p : liveTargetsLocked(key)) out.push_back(p->ID);
        return out;
    };
    using S = std::vector<std::string>;
    // The three keys without the "dm:" prefix are expected to reach the same peers; nothing
    // narrows them by conversation.
    EXPECT_EQ(ids("all"), S{"fresh"});
    EXPECT_EQ(ids("team"), S{"fresh"});
    EXPECT_EQ(ids("d"), S{"fresh"});
    EXPECT_EQ(ids("dm:fresh"), S{"fresh"});
    EXPECT_EQ(ids("dm:noip"), S{});
    EXPECT_EQ(ids("dm:edge"), S{});  // exactly 22 s ago is no longer live
    EXPECT_EQ(ids("dm:old"), S{});
    EXPECT_EQ(ids("dm:"), S{});
    EXPECT_EQ(ids("dm:nobody"), S{});
    {
        NodeLock lock(nodeMu);
        // With the one deliverable peer gone, the three left are too old or have no address, and
        // the result must be empty.
        livePeers.erase("fresh");
    }
    EXPECT_EQ(ids("all"), S{});
}

// ---- /api/state --------------------------------------------------------------------------------

TEST_F(Presence, StateOfANodeThatHeardNobody) {
    // The address is the one the broadcast loop last found: a machine on 10.0.0.7/8,
    // then one without any usable address.
    struct Case {
        const char* ip;
        const char* wifi;
    } cases[] = {
        {"10.0.0.7", R"({"label":"局域网 10.0.0.x","net":"10.0.0","ssid":"","subnet":"10.0.0"})"},
        {"", R"({"label":"本机局域网","net":"","ssid":"","subnet":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        setLocalIP(c.ip);
        std::string expected = std::string(R"({"contacts":[],"csi":{"nodes":[],"ok":true,"on":false,"port":0},)") +
                               R"("local_ip":")" + c.ip + R"(","me":{"id":"qorpself00000000","name":"me"},)" +
                               R"("outbox":0,"pc":true,"peers":[],"port":8090,"smart":[],"version":"1.0.0",)" +
                               R"("wifi":)" + c.wifi + "}";
        // The whole text is compared, so a new, renamed or reordered member of the state fails
        // here and has to be added to the expected text.
        EXPECT_EQ(buildState().encode(), expected);
    }
}

// A ping reads the id and name start-up copied for it, so it answers while a delivery
// holds nodeMu, with the same bytes as ever.
TEST_F(Presence, PingAnswersWhileNodeMuIsHeld) {
    setLocalIP("10.0.0.7");
    // Must match the id and name expected in the reply below; the ping takes them from here and
    // not from the record.
    setPingIdentity("qorpself00000000", "me");
    HttpReply rep;
    std::atomic<bool> done{false};
    // Declared outside the locked block so that it can be joined after the block ends.
    std::thread pinger;
    {
        NodeLock lock(nodeMu);
        pinger = std::thread([&] {
            HttpRequest req;
            handlePing(rep, req);
            done = true;
        });
        // Generous for a loaded machine and an instrumented build; a ping that waits for
        // the lock never gets here.
        auto until = std::chrono::steady_clock::now() + 60s;
        while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        // Not an ASSERT: returning here would destroy a thread that has not been joined, which
        // ends the whole test program.
        EXPECT_TRUE(done);
    }
    // Joining after the lock is released lets a ping that was stuck on nodeMu finish, so the test
    // fails instead of hanging. It also makes reading rep below free of a race with the thread
    // that fills it.
    pinger.join();
    EXPECT_EQ(rep.body, R"({"app":"tovrak-lan","id":"qorpself00000000","local_ip":"10.0.0.7","name":"me",)"
                        R"("ok":true,"port":8090,"ver":"1.0.0"})");
}

TEST_F(Presence, StateListsPeersThenContacts) {
    Stamp now = stampNow();
    auto ago = [&](std::chrono::seconds s) { return Stamp{now.mono - s, now.wall - s}; };
    {
        // Three live-table entries cover online, too old, and online without an address. p5 is
        // also a contact, with an old time of 1.5, to show that the entry of this run replaces the
        // stored one instead of being listed twice.
        NodeLock lock(nodeMu);
        livePeers["p5"] = PeerLive{"p5", "Five", "10.0.0.5", 8091, ago(5s)};
        livePeers["p30"] = PeerLive{"p30", "Thirty", "10.0.0.30", 8090, ago(30s)};
        livePeers["pnoip"] = PeerLive{"pnoip", "NoIP", "", 8090, ago(1s)};
        editKnownLocked("p5") = Known{"p5", "Five", "10.0.0.5", 8091, 1.5};
        // A quarter is exact in binary, so the fraction can be compared as text.
        editKnownLocked("k1") = Known{"k1", "Earlier", "10.0.0.99", 8092, 1700000000.25};
        editKnownLocked(db.ID) = Known{db.ID, "me", "10.0.0.1", 8090, 3};  // hand-edited node.json
        // Two messages for the same peer: the outbox figure in the state counts messages, not
        // recipients.
        editOutboxLocked() = std::vector<OutItem>{OutItem{"k1", "m1", "{}", 1}, OutItem{"k1", "m2", "{}", 2}};
    }
    auto v = parseJson(buildState().encode());
    ASSERT_TRUE(v);
    auto& o = v->get_object();
    EXPECT_EQ(o.at("outbox").as_int64(), 2);

    // Encodes just this member again, so the peer list can be compared without the rest of the
    // state. p30 is missing from it because 30 s is past the 22 s limit, while pnoip stays
    // although it has no address to deliver to.
    JsonOut peers;
    peers.value(o.at("peers"));
    EXPECT_EQ(peers.out, R"([{"id":"p5","ip":"10.0.0.5","name":"Five","online":true,"port":8091},)"
                     R"({"id":"pnoip","ip":"","name":"NoIP","online":true,"port":8090}])");

    // Peers of this run first (online or not, whole seconds), then contacts not heard
    // in this run (with the fraction), never the node itself.
    std::string s5 = std::to_string(stampUnixSeconds(ago(5s))), s30 = std::to_string(stampUnixSeconds(ago(30s))),
                s1 = std::to_string(stampUnixSeconds(ago(1s)));
    std::string state = buildState().encode();
    // Within the first group the order is by id: p30, p5, pnoip. Sorting everything together would
    // have put k1 first.
    std::string contacts =
        R"("contacts":[{"group":"","id":"p30","ip":"10.0.0.30","last_seen":)" + s30 +
        R"(,"name":"Thirty","online":false,"port":8090},)"
        R"({"group":"","id":"p5","ip":"10.0.0.5","last_seen":)" + s5 +
        R"(,"name":"Five","online":true,"port":8091},)"
        R"({"group":"","id":"pnoip","ip":"","last_seen":)" + s1 +
        R"(,"name":"NoIP","online":true,"port":8090},)"
        R"({"group":"","id":"k1","ip":"10.0.0.99","last_seen":1700000000.25,"name":"Earlier","online":false,"port":8092}])";
    // The expected text runs from the opening to the closing bracket of the array, so an extra
    // contact, such as the node's own entry, breaks the match.
    EXPECT_NE(state.find(contacts), std::string::npos) << state;
}

// Smart devices arrive through the same handleDatagram as hellos and are told apart by their tag.
// The list starts empty because SetUp clears it.
TEST_F(Presence, StateEmbedsTheSmartList) {
    handleDatagram(R"({"proto":"corvant.smart","id":"lamp1"})", "10.0.0.50", stampNow());
    auto v = parseJson(buildState().encode());
    ASSERT_TRUE(v);
    auto& smart = v->get_object().at("smart").as_array();
    ASSERT_EQ(smart.size(), 1u);
    EXPECT_EQ(smart[0].at("id").as_string(), "lamp1");
    EXPECT_EQ(smart[0].at("ip").as_string(), "10.0.0.50");
    EXPECT_EQ(smart[0].at("online").as_bool(), true);
}

// ---- Flood bounds ------------------------------------------------------------------------------

// Ids from anyone on the LAN: a full table keeps every peer heard within 22 s and
// turns newcomers away until some entry is no longer live.
TEST_F(Presence, PeerTableBoundKeepsLivePeers) {
    Stamp t0 = stampNow();
    // The entries are spread over one second, from t0 to t0 + 999 ms, so that a later moment can
    // find some of them expired and others still live.
    for (size_t i = 0; i < kMaxLivePeers; ++i)
        touchPeerAt("flood" + std::to_string(i), "", "10.1.0.1", 8090, at(t0, std::chrono::milliseconds(i % 1000)));
    ASSERT_EQ(peerCount(), kMaxLivePeers);

    // Even the oldest entry is at most 21 s old here, so there is nothing to drop and the newcomer
    // is refused.
    touchPeerAt("late", "", "10.1.0.2", 8090, at(t0, 21s));
    EXPECT_FALSE(peer("late"));
    EXPECT_EQ(peerCount(), kMaxLivePeers);
    touchPeerAt("flood7", "renamed", "10.1.0.3", 8090, at(t0, 21s));  // known ids still update
    EXPECT_EQ(peer("flood7")->Name, "renamed");

    // 22.5 s on, the entries heard in the first half second are no longer live.
    touchPeerAt("late", "", "10.1.0.2", 8090, at(t0, 22500ms));
    EXPECT_TRUE(peer("late"));
    // First heard at 7 ms, it would have expired by now; the update at 21 s is what kept it.
    EXPECT_TRUE(peer("flood7"));
    // Heard at 999 ms, so 21.501 s old and still within the limit, while flood0 is 22.5 s old and
    // goes.
    EXPECT_TRUE(peer("flood999"));
    EXPECT_FALSE(peer("flood0"));
    // More than one entry was dropped: removing a single one for the newcomer would have left the
    // table exactly full.
    EXPECT_LT(peerCount(), kMaxLivePeers);
    // The dropped ones remain known contacts.
    NodeLock lock(nodeMu);
    EXPECT_EQ(db.Known.count("flood0"), 1u);
}

TEST_F(Presence, KnownContactBoundDropsTheOldestNotLive) {
    Stamp now = stampNow();
    {
        NodeLock lock(nodeMu);
        for (size_t i = 0; i < kMaxKnown; ++i) {
            std::string id = "k" + std::to_string(i);
            // Times rise with the index, which makes k0 the oldest contact and k1 the next.
            editKnownLocked(id) = Known{id, id, "10.2.0.1", 8090, 1000.0 + double(i)};
        }
        // The oldest contact is live right now: it must stay.
        livePeers["k0"] = PeerLive{"k0", "k0", "10.2.0.1", 8090, now};
    }
    touchPeerAt("newcomer", "", "10.2.0.2", 8090, now);
    NodeLock lock(nodeMu);
    EXPECT_LE(db.Known.size(), kMaxKnown);
    EXPECT_EQ(db.Known.count("newcomer"), 1u);
    EXPECT_EQ(db.Known.count("k0"), 1u);
    // k0 is older but live, so the first contact to go is k1.
    EXPECT_EQ(db.Known.count("k1"), 0u);
    EXPECT_EQ(db.Known.count("k" + std::to_string(kMaxKnown - 1)), 1u);  // the newest stays
}

TEST_F(Presence, ReplyTableBoundKeepsTheSpacing) {
    Stamp t0 = stampNow();
    // The same id throughout keeps the peer table at one entry, so that it is the reply table's
    // bound which is being tested and not the one on peers.
    auto helloFrom = [&](const std::string& ip, std::chrono::nanoseconds after) {
        return handleDatagram(hello(R"("id":"qorpflood")"), ip, at(t0, after));
    };
    // Gives each entry its own address: i = 300 becomes 10.3.1.44. These must all be answered, or
    // the table would not be full for the steps below.
    for (size_t i = 0; i < kMaxHelloReplies; ++i)
        ASSERT_TRUE(helloFrom("10.3." + std::to_string(i / 256) + "." + std::to_string(i % 256), 0ms));
    // Full of fresh entries: a new address is not answered, an answered one keeps its spacing.
    EXPECT_FALSE(helloFrom("10.4.0.1", 1s));
    EXPECT_FALSE(helloFrom("10.3.0.5", 1s));
    // Once the spacing has passed, the old entries make room.
    EXPECT_TRUE(helloFrom("10.4.0.1", 2500ms));
    // The newcomer has a spacing of its own now, counted from its answer at 2500 ms, so 500 ms
    // later is too soon.
    EXPECT_FALSE(helloFrom("10.4.0.1", 3s));
    // Its last answer was at 0 ms, since the hello refused at 1 s did not count, so at 3 s it is
    // due again.
    EXPECT_TRUE(helloFrom("10.3.0.5", 3s));
    NodeLock lock(nodeMu);
    EXPECT_LE(helloReplyAt.size(), kMaxHelloReplies);
}

}  // namespace
