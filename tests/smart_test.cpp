// smart_test.cpp -- the device registry fed by announcements (views in the list and
// the detail, online window, replacement), and the command relay against a tiny
// device server on 127.0.0.1: the request it receives and the reply rules.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "node.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Answers one HTTP request with a fixed status and body, and keeps its head.
class DeviceServer {
public:
    DeviceServer(int status, std::string body)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port = acceptor_.local_endpoint().port();
        thread_ = std::thread([this, status, body = std::move(body)] {
            boost::system::error_code ec;
            tcp::socket s(io_);
            acceptor_.accept(s, ec);
            if (ec || stopping_) return;
            asio::streambuf in;
            asio::read_until(s, in, "\r\n\r\n", ec);
            head = std::string(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
            std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            served = true;  // before the answer: the command may end as soon as it is out
            asio::write(s, asio::buffer(out), ec);
        });
    }
    ~DeviceServer() {
        stopping_ = true;
        if (!served) {  // wake the accept if no request came
            boost::system::error_code ec;
            tcp::socket c(io_);
            c.connect(acceptor_.local_endpoint(), ec);
        }
        thread_.join();
    }
    std::string requestLine() const { return head.substr(0, head.find("\r\n")); }

    uint16_t port = 0;
    std::string head;
    std::atomic<bool> served{false};

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class Smart : public ::testing::Test {
protected:
    void SetUp() override {
        NodeLock lock(nodeMu);
        DB& d = editDBLocked();
        d = DB{};
        d.ID = "qorpself00000000";
        smartInfos.clear();
        smartSeen.clear();
    }
    void TearDown() override { SetUp(); }

    static void announce(std::string_view json, const std::string& src = "127.0.0.1") {
        auto v = parseJson(json, JsonParseOptions{.numbersAsDoubles = true});
        ASSERT_TRUE(v && v->is_object()) << json;
        smartAnnounce(v->get_object(), src);
    }
    static void announceAt(const std::string& id, uint16_t ctrl) {
        announce(R"({"proto":"corvant.smart","id":")" + id + R"(","ctrl":)" + std::to_string(ctrl) + "}");
    }

    static HttpRequest request(std::string rawQuery, std::string body = "") {
        HttpRequest req;
        req.method = "POST";
        req.rawQuery = std::move(rawQuery);
        auto data = std::make_shared<std::string>(std::move(body));
        auto pos = std::make_shared<size_t>(0);
        req.readBody = [data, pos](char* buf, size_t n) -> int64_t {
            size_t k = std::min(n, data->size() - *pos);
            std::memcpy(buf, data->data() + *pos, k);
            *pos += k;
            return int64_t(k);
        };
        return req;
    }
    static std::string call(HttpHandler h, HttpRequest req) {
        HttpReply rep;
        h(rep, req);
        EXPECT_EQ(rep.status, 200);
        return rep.body;
    }
    static std::string list() { return call(handleSmartList, request("")); }
    static std::string detail(const std::string& id) { return call(handleSmartDetail, request("id=" + id)); }
    static std::string cmd(std::string query, std::string body = "") {
        return call(handleSmartCmd, request(std::move(query), std::move(body)));
    }
    static void ageSeen(const std::string& id, std::chrono::seconds by) {
        NodeLock lock(nodeMu);
        smartSeen[id].mono -= by;
    }
    static int64_t seenSecond(const std::string& id) {
        NodeLock lock(nodeMu);
        return stampUnixSeconds(smartSeen.at(id));
    }
};

// ---- Registry ---------------------------------------------------------------------------

TEST_F(Smart, EmptyRegistry) {
    EXPECT_EQ(list(), R"({"list":[],"ok":true})");
    EXPECT_EQ(detail("lamp1"), R"({"error":"not found","ok":false})");
}

TEST_F(Smart, AnnouncementShownWithSourceAddress) {
    announce(R"({"proto":"corvant.smart","id":"lamp1","ctrl":8081,"name":"Desk","ip":"10.0.0.9"})",
             "192.168.1.50");
    std::string sec = std::to_string(seenSecond("lamp1"));
    EXPECT_EQ(list(), R"({"list":[{"ctrl":8081,"id":"lamp1","ip":"192.168.1.50","last_seen":)" + sec +
                          R"(,"name":"Desk","online":true,"proto":"corvant.smart"}],"ok":true})");
    EXPECT_EQ(detail("lamp1"),
              R"({"info":{"ctrl":8081,"id":"lamp1","ip":"192.168.1.50","name":"Desk","online":true,)"
              R"("proto":"corvant.smart"},"ok":true})");
}

TEST_F(Smart, NumericIdIsTextInTheListAndAsSentInTheDetail) {
    announce(R"({"proto":"corvant.smart","id":7,"last_seen":"device's own","online":"yes"})");
    std::string sec = std::to_string(seenSecond("7"));
    EXPECT_EQ(list(), R"({"list":[{"id":"7","ip":"127.0.0.1","last_seen":)" + sec +
                          R"(,"online":true,"proto":"corvant.smart"}],"ok":true})");
    EXPECT_EQ(detail("7"), R"({"info":{"id":7,"ip":"127.0.0.1","last_seen":"device's own","online":true,)"
                           R"("proto":"corvant.smart"},"ok":true})");
}

TEST_F(Smart, AnnouncementsWithoutAnIdAreIgnored) {
    for (const char* a : {R"({"proto":"corvant.smart"})", R"({"proto":"corvant.smart","id":""})",
                          R"({"proto":"corvant.smart","id":null})", R"({"proto":"corvant.smart","id":"  "})"}) {
        SCOPED_TRACE(a);
        handleDatagram(a, "10.0.0.1", stampNow());
    }
    EXPECT_EQ(list(), R"({"list":[],"ok":true})");
    // Through the receive loop's handling, a padded tag is accepted too.
    handleDatagram(R"({"proto":" corvant.smart ","id":"x"})", "10.0.0.1", stampNow());
    EXPECT_NE(list().find(R"("id":"x")"), std::string::npos);
}

TEST_F(Smart, OfflineAfterFifteenSecondsButStillListed) {
    announce(R"({"proto":"corvant.smart","id":"lamp1"})");
    ageSeen("lamp1", 14s);
    EXPECT_NE(list().find(R"("online":true)"), std::string::npos);
    ageSeen("lamp1", 1s);
    EXPECT_NE(list().find(R"("online":false)"), std::string::npos);
    EXPECT_NE(detail("lamp1").find(R"("online":false)"), std::string::npos);
    announce(R"({"proto":"corvant.smart","id":"lamp1"})");
    EXPECT_NE(list().find(R"("online":true)"), std::string::npos);
}

TEST_F(Smart, RegistryBoundDropsOfflineDevicesFirst) {
    for (size_t i = 0; i < kMaxSmartDevices; ++i)
        announce(R"({"proto":"corvant.smart","id":"d)" + std::to_string(i) + "\"}");
    announce(R"({"proto":"corvant.smart","id":"extra"})");
    EXPECT_EQ(detail("extra"), R"({"error":"not found","ok":false})");
    announce(R"({"proto":"corvant.smart","id":"d3","v":2})");  // a known device still updates
    EXPECT_NE(detail("d3").find(R"("v":2)"), std::string::npos);

    ageSeen("d0", 15s);
    announce(R"({"proto":"corvant.smart","id":"extra"})");
    EXPECT_NE(detail("extra").find(R"("ok":true)"), std::string::npos);
    EXPECT_EQ(detail("d0"), R"({"error":"not found","ok":false})");
    EXPECT_NE(detail("d1").find(R"("ok":true)"), std::string::npos);
}

// ---- Commands ---------------------------------------------------------------------------

TEST_F(Smart, ReplyRules) {
    struct Case {
        const char* name;
        std::string action;
        int status;
        std::string body;
        std::string want;
    } cases[] = {
        {"not JSON, action on", "on", 200, "done", R"({"ok":true,"on":true,"state":true})"},
        {"device's on is kept", "on", 200, R"({"ok":true,"on":false})", R"({"ok":true,"on":false,"state":false})"},
        {"error status, other keys pass", "off", 500, R"({"err":"x"})",
         R"({"err":"x","ok":false,"on":false,"state":false})"},
        {"device's ok kept whatever its type", "on", 404, R"({"ok":"yes","on":"maybe"})",
         R"({"ok":"yes","on":true,"state":true})"},
        {"device's null ok is kept", "on", 200, R"({"ok":null})", R"({"ok":null,"on":true,"state":true})"},
        {"only exactly on counts", "ON", 200, "", R"({"ok":true,"on":false,"state":false})"},
        {"top-level null", "on", 200, "null", R"({"ok":true,"on":true,"state":true})"},
        {"a list", "on", 200, R"([{"ok":false}])", R"({"ok":true,"on":true,"state":true})"},
        {"a number", "on", 400, "5", R"({"ok":false,"on":true,"state":true})"},
        {"numbers and nesting pass through", "x", 200, R"({"level":0.5,"n":3,"deep":{"b":[1,2]}})",
         R"({"deep":{"b":[1,2]},"level":0.5,"n":3,"ok":true,"on":false,"state":false})"},
        {"an object cut by the 64 KiB cap", "on", 200, R"({"pad":")" + std::string(70000, 'x') + R"("})",
         R"({"ok":true,"on":true,"state":true})"},
        {"an object within the cap", "on", 200, R"({"pad":")" + std::string(65000, 'x') + R"("})",
         R"({"ok":true,"on":true,"pad":")" + std::string(65000, 'x') + R"(","state":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceServer dev(c.status, c.body);
        announceAt("lamp1", dev.port);
        EXPECT_EQ(cmd("", R"({"id":"lamp1","action":")" + c.action + R"("})"), c.want);
    }
}

TEST_F(Smart, RequestOnTheWire) {
    struct Case {
        std::string action, target;
    } cases[] = {
        {"turn on", "/api/cmd?action=turn+on"},
        {"", "/api/cmd?action="},
        {"a&b=c/中~-_.", "/api/cmd?action=a%26b%3Dc%2F%E4%B8%AD~-_."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        DeviceServer dev(200, "{}");
        announceAt("lamp1", dev.port);
        cmd("", R"({"id":"lamp1","action":")" + c.action + R"("})");
        EXPECT_EQ(dev.requestLine(), "GET " + c.target + " HTTP/1.1");
        EXPECT_NE(dev.head.find("\r\nX-Corvant: 1\r\n"), std::string::npos) << dev.head;
    }
}

TEST_F(Smart, IdAndActionFromBodyOrQuery) {
    struct Case {
        const char* name;
        std::string query, body, wantTarget;
    } cases[] = {
        {"keys in any letter case", "", R"({"ID":"lamp1","Action":"on"})", "/api/cmd?action=on"},
        {"missing action from the query", "action=off", R"({"id":"lamp1"})", "/api/cmd?action=off"},
        {"body wins over the query", "id=nobody&action=off", R"({"id":"lamp1","action":"on"})",
         "/api/cmd?action=on"},
        {"a bad body leaves the query", "id=lamp1&action=a+b", R"({"id":"lamp1",)", "/api/cmd?action=a+b"},
        {"a wrong-typed id leaves the rest", "id=lamp1", R"({"id":5,"action":"on"})", "/api/cmd?action=on"},
        {"no body at all", "id=lamp1&action=%E4%B8%AD", "", "/api/cmd?action=%E4%B8%AD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceServer dev(200, "{}");
        announceAt("lamp1", dev.port);
        cmd(c.query, c.body);
        EXPECT_EQ(dev.requestLine(), "GET " + c.wantTarget + " HTTP/1.1");
    }
}

TEST_F(Smart, ControlPortIsTheIntegerPartOfCtrl) {
    DeviceServer dev(200, "{}");
    announce(R"({"proto":"corvant.smart","id":"lamp1","ctrl":)" + std::to_string(dev.port) + ".9}");
    EXPECT_EQ(cmd("id=lamp1&action=on"), R"({"ok":true,"on":true,"state":true})");
    EXPECT_TRUE(dev.served);
}

TEST_F(Smart, Failures) {
    EXPECT_EQ(cmd("id=ghost&action=on"), R"({"error":"没找到这台设备","ok":false})");
    EXPECT_EQ(cmd(""), R"({"error":"没找到这台设备","ok":false})");

    // A port that was just free: nothing listens there, so the connection is refused.
    uint16_t closed;
    {
        asio::io_context io;
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed = a.local_endpoint().port();
    }
    announceAt("lamp1", closed);
    EXPECT_EQ(cmd("id=lamp1&action=on"), R"({"error":"连不上这台设备（127.0.0.1）","ok":false})");
    EXPECT_EQ(detail("lamp1").find(R"("state")"), std::string::npos);  // unchanged
}

TEST_F(Smart, StateStaysUntilTheNextAnnouncement) {
    DeviceServer dev(200, "ok");
    announceAt("lamp1", dev.port);
    cmd("id=lamp1&action=on");
    EXPECT_NE(detail("lamp1").find(R"("state":true)"), std::string::npos);
    EXPECT_NE(list().find(R"("state":true)"), std::string::npos);
    announceAt("lamp1", dev.port);
    EXPECT_EQ(detail("lamp1").find(R"("state")"), std::string::npos);
}

}  // namespace
