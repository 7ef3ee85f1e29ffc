// presence.cpp -- LAN presence: local interfaces and addresses, the hello datagrams
// and UDP sockets, the receive loop, the live-peer table, and the status API.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "access.h"
#include "node.h"

namespace asio = boost::asio;
using udp = asio::ip::udp;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr auto kLiveWindow = std::chrono::seconds(22);
constexpr auto kReplySpacing = std::chrono::milliseconds(2500);
constexpr auto kCyclePause = std::chrono::seconds(3);
constexpr auto kReadFailPause = std::chrono::milliseconds(200);
constexpr size_t kRecvBuffer = 16384;

bool isLive(const PeerLive& p, SteadyTime now) { return now - p.Last.mono < kLiveWindow; }

// ---- Interfaces -------------------------------------------------------------------

std::string dotted(const uint8_t* b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

// ---- UDP sockets -------------------------------------------------------------------

asio::io_context& udpIo() {
    static asio::io_context io;  // never run: the sockets are used synchronously
    return io;
}

// An IPv4 address written as IPv6 (::ffff:a.b.c.d) as the IPv4 address it is.
asio::ip::address unmapped(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

// Set once by startUDP before any thread that uses them starts; never closed.
std::unique_ptr<udp::socket> udpListenConn;
std::unique_ptr<udp::socket> udpSendConn;

std::unique_ptr<udp::socket> listenUDPReuse(uint16_t port, std::string& err) {
    auto sock = std::make_unique<udp::socket>(udpIo());
    boost::system::error_code ec;
    sock->open(udp::v4(), ec);
    if (ec) {
        err = "listen udp 0.0.0.0:" + std::to_string(port) + ": socket: " + ec.message();
        return nullptr;
    }
    if (int e = setReuse(static_cast<uintptr_t>(sock->native_handle())); e != 0) {
        err = "listen udp 0.0.0.0:" + std::to_string(port) + ": setsockopt: " +
              boost::system::error_code(e, boost::system::system_category()).message();
        return nullptr;  // the socket closes with its owner
    }
    sock->set_option(asio::socket_base::broadcast(true), ec);
    sock->bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (ec) {
        err = "listen udp 0.0.0.0:" + std::to_string(port) + ": bind: " + ec.message();
        return nullptr;
    }
    return sock;
}

std::unique_ptr<udp::socket> openSendSocket() {
    auto sock = std::make_unique<udp::socket>(udpIo());
    boost::system::error_code ec;
    sock->open(udp::v4(), ec);
    if (ec) return nullptr;
    sock->set_option(asio::socket_base::broadcast(true), ec);
    sock->bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) return nullptr;
    return sock;
}

void sendHelloTo(const std::string& ip, uint16_t port) EXCLUDES(nodeMu) {
    if (!udpSendConn || ip.empty()) return;
    boost::system::error_code ec;
    asio::ip::address addr = asio::ip::make_address(ip, ec);
    if (ec) return;
    addr = unmapped(addr);
    std::string hello = helloJSON();
    udpSendConn->send_to(asio::buffer(hello), udp::endpoint(addr, port), 0, ec);  // errors are ignored
}

// ---- Table bounds (see kMaxLivePeers) -------------------------------------------------

// The peers the change stream last said were online; each cycle says which went.
std::set<std::string> shownLive GUARDED_BY(nodeMu);

void notePeersGoneLocked() REQUIRES(nodeMu) {
    auto now = std::chrono::steady_clock::now();
    for (auto it = shownLive.begin(); it != shownLive.end();) {
        auto p = livePeers.find(*it);
        if (p != livePeers.end() && isLive(p->second, now)) {
            ++it;
            continue;
        }
        publishEvent("peer", JsonObject().set("id", *it).set("online", false));
        it = shownLive.erase(it);
    }
}

SteadyTime livePeersFullUntil{};  // a full table has no stale entry before this
SteadyTime repliesFullUntil{};

bool roomForPeerLocked(SteadyTime now) REQUIRES(nodeMu) {
    if (livePeers.size() < kMaxLivePeers) return true;
    if (now < livePeersFullUntil) return false;
    SteadyTime earliest = SteadyTime::max();
    for (auto it = livePeers.begin(); it != livePeers.end();) {
        if (!isLive(it->second, now)) {
            it = livePeers.erase(it);
        } else {
            earliest = std::min(earliest, it->second.Last.mono + kLiveWindow);
            ++it;
        }
    }
    if (livePeers.size() < kMaxLivePeers) return true;
    livePeersFullUntil = earliest;  // contacts only move forward, so none expires sooner
    return false;
}

// Drops the known contacts heard longest ago that are not live, leaving some room so
// that the sort is not redone for every newcomer. Live ones are fewer than the bound
// (kMaxLivePeers < kMaxKnown), so there is always something to drop.
void pruneKnownLocked(SteadyTime now) REQUIRES(nodeMu) {
    const size_t target = kMaxKnown - kMaxKnown / 16;
    if (db.Known.size() <= target) return;
    std::vector<std::map<std::string, ::Known>::const_iterator> idle;
    for (auto it = db.Known.begin(); it != db.Known.end(); ++it) {
        auto p = livePeers.find(it->first);
        if (p == livePeers.end() || !isLive(p->second, now)) idle.push_back(it);
    }
    size_t drop = std::min(idle.size(), db.Known.size() - target);
    std::partial_sort(idle.begin(), idle.begin() + std::ptrdiff_t(drop), idle.end(),
                      [](auto a, auto b) { return a->second.LastSeen < b->second.LastSeen; });
    for (size_t i = 0; i < drop; ++i) eraseKnownLocked(idle[i]->first);
}

// An IP whose last reply is at least the spacing ago behaves exactly like one never
// answered, so such entries are what a full table drops.
bool roomForReplyLocked(SteadyTime now) REQUIRES(nodeMu) {
    if (helloReplyAt.size() < kMaxHelloReplies) return true;
    if (now < repliesFullUntil) return false;
    SteadyTime earliest = SteadyTime::max();
    for (auto it = helloReplyAt.begin(); it != helloReplyAt.end();) {
        if (now - it->second.mono >= kReplySpacing) {
            it = helloReplyAt.erase(it);
        } else {
            earliest = std::min(earliest, it->second.mono + kReplySpacing);
            ++it;
        }
    }
    if (helloReplyAt.size() < kMaxHelloReplies) return true;
    repliesFullUntil = earliest;
    return false;
}

// Records the reply to src as sent now when one is due.
bool replyDueLocked(const std::string& src, const Stamp& now) REQUIRES(nodeMu) {
    auto it = helloReplyAt.find(src);
    if (it != helloReplyAt.end()) {
        if (now.mono - it->second.mono < kReplySpacing) return false;
        it->second = now;
        return true;
    }
    if (!roomForReplyLocked(now.mono)) return false;
    helloReplyAt.emplace(src, now);
    return true;
}

bool handleHello(const boost::json::object& o, const std::string& src, const Stamp& now) EXCLUDES(nodeMu) {
    std::string id = firstString(o, {"id"});
    if (id.empty()) return false;
    {
        NodeLock lock(nodeMu);
        if (id == db.ID) return false;  // our own broadcast
    }
    std::string name = firstString(o, {"name"});
    int64_t port = jsonIntegerPart(o.if_contains("port"));
    if (port <= 0) port = kDefaultPeerPort;
    touchPeerAt(id, name, src, port, now);
    noteNodeHeard(PeerRef{id, name, src, port});
    bool reply;
    {
        NodeLock lock(nodeMu);
        reply = replyDueLocked(src, now);
    }
    if (reply) sendHelloTo(src, kHelloPort);
    return reply;
}

void udpReadLoop() {
    std::vector<char> buf(kRecvBuffer);
    // Makes the read report a datagram's full length where the system can, so an
    // oversized one is seen as such instead of as its first 16 KiB.
    const int flags = datagramTruncFlag();
    for (;;) {
        try {
            udp::endpoint from;
            boost::system::error_code ec;
            size_t n = udpListenConn->receive_from(asio::buffer(buf.data(), buf.size()), from, flags, ec);
            if (ec == asio::error::message_size) continue;  // oversized (Windows): not processed
            if (ec) {
                std::this_thread::sleep_for(kReadFailPause);
                continue;
            }
            if (n > buf.size()) continue;  // oversized: not processed
            std::string src = unmapped(from.address()).to_string();
            handleDatagram(std::string_view(buf.data(), n), src, stampNow());
        } catch (...) {
            // Nothing a single datagram does may end the loop.
        }
    }
}

// ---- Status -----------------------------------------------------------------------------

void writeContact(JsonOut& w, const std::string& id, const std::string& ip, bool wholeSeconds, int64_t lastSec,
                  double lastTs, const std::string& name, bool online, int64_t port) {
    w.beginObject();
    w.key("group"), w.str("");
    w.key("id"), w.str(id);
    w.key("ip"), w.str(ip);
    w.key("last_seen");
    if (wholeSeconds)
        w.i64(lastSec);
    else
        w.dbl(lastTs);
    w.key("name"), w.str(name);
    w.key("online"), w.boolean(online);
    w.key("port"), w.i64(port);
    w.endObject();
}

}  // namespace

// ---- Interfaces ---------------------------------------------------------------------------

std::vector<IfaceInfo> ifaceInfosFrom(const std::vector<RawIface>& raw) {
    std::vector<IfaceInfo> out;
    for (const RawIface& f : raw) {
        if (!f.Up || f.Loopback || !f.AddrsRead) continue;
        for (const RawAddr& a : f.Addrs) {
            const uint8_t* ip4 = nullptr;
            if (a.IP.size() == 4) {
                ip4 = a.IP.data();
            } else if (a.IP.size() == 16) {
                static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
                if (std::memcmp(a.IP.data(), mapped, 12) == 0) ip4 = a.IP.data() + 12;
            }
            if (!ip4 || ip4[0] == 127) continue;
            IfaceInfo info;
            info.IP = dotted(ip4);
            if (a.Mask && a.Mask->size() == 4)
                for (int i = 0; i < 4; ++i) info.B[i] = uint8_t(ip4[i] | uint8_t(~(*a.Mask)[size_t(i)]));
            info.Name = f.Name;
            out.push_back(std::move(info));
        }
    }
    return out;
}

std::string pickLocalIPFrom(const std::vector<IfaceInfo>& list) {
    static constexpr std::string_view keywords[] = {"wi-fi", "wlan", "wireless", "en", "eth", "以太网"};
    if (list.empty()) return "";
    // The first entry naming any keyword wins: list order ranks, keyword order does not.
    for (const IfaceInfo& e : list) {
        std::string name = lowerForMatch(e.Name);
        for (std::string_view k : keywords)
            if (name.find(k) != std::string::npos) return e.IP;
    }
    return list.front().IP;
}

std::vector<std::string> broadcastIPsFrom(const std::vector<IfaceInfo>& list) {
    std::vector<std::string> out{"255.255.255.255"};
    std::set<std::string> taken{"255.255.255.255"};
    for (const IfaceInfo& e : list) {
        std::string b = dotted(e.B);
        if (b == "0.0.0.0" || !taken.insert(b).second) continue;
        out.push_back(std::move(b));
    }
    return out;
}

std::vector<IfaceInfo> netInfos() {
    auto raw = listInterfaces();
    if (!raw) return {};
    return ifaceInfosFrom(*raw);
}

std::string pickLocalIP() { return pickLocalIPFrom(netInfos()); }

// The address the status replies show, as the broadcast loop last found it: requests
// never enumerate the interfaces themselves (a netlink dump, costlier than the rest of
// a status reply), and a change of network shows within one cycle.
// It has a lock of its own, held only to copy the text: it is not node state. The
// node's id and name as /api/ping shows them are kept beside it: they are fixed once
// the record is loaded, and start-up copies them here before serving. So a ping takes
// only this leaf and never nodeMu: peers and pages ask it often, and it must not wait
// behind deliveries that hold nodeMu while they log a message and take a save.
namespace {
Mutex localIPMu;
std::string localIPSeen GUARDED_BY(localIPMu);
std::string pingID GUARDED_BY(localIPMu), pingName GUARDED_BY(localIPMu);
}  // namespace

void setPingIdentity(std::string id, std::string name) {
    MutexLock lock(localIPMu);
    pingID = std::move(id);
    pingName = std::move(name);
}

void setLocalIP(std::string ip) {
    MutexLock lock(localIPMu);
    localIPSeen = std::move(ip);
}

std::string cachedLocalIP() {
    MutexLock lock(localIPMu);
    return localIPSeen;
}

void noteInterfaces(const std::vector<IfaceInfo>& infos) {
    setLocalIP(pickLocalIPFrom(infos));
    std::vector<std::string> ips;
    for (const IfaceInfo& i : infos) ips.push_back(i.IP);
    setOwnAddresses(std::move(ips));
}

std::string subnetOf(std::string_view ip) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = ip.find('.', start);
        parts.push_back(ip.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 4) return "";
    return std::string(parts[0]) + "." + std::string(parts[1]) + "." + std::string(parts[2]);
}

// ---- Hellos and sockets -----------------------------------------------------------------------

std::string helloJSON() {
    std::string id, name;
    {
        NodeLock lock(nodeMu);
        id = db.ID;
        name = db.Name;
    }
    return JsonObject().set("id", id).set("name", name).set("port", httpPort).set("proto", kHelloTag).encode();
}

void startUDP() {
    std::string err;
    udpListenConn = listenUDPReuse(kHelloPort, err);
    if (!udpListenConn)
        logLine("[udp] 监听 " + std::to_string(kHelloPort) + " 失败（可能是别的程序占了）：" + err + " —— 仍会继续广播");
    udpSendConn = openSendSocket();
    // Started last, so that the loop's replies find the send socket already in place.
    if (udpListenConn) std::thread(udpReadLoop).detach();
}

void broadcastLoop() {
    for (;;) {
        try {
            std::vector<IfaceInfo> infos = netInfos();  // once a cycle, for both uses
            noteInterfaces(infos);
            for (const std::string& target : broadcastIPsFrom(infos)) sendHelloTo(target, kHelloPort);
            std::vector<std::string> live;
            {
                NodeLock lock(nodeMu);
                for (const auto& [id, p] : livePeers)
                    if (!p.IP.empty() && isLive(p, std::chrono::steady_clock::now())) live.push_back(p.IP);
                notePeersGoneLocked();
            }
            for (const std::string& ip : live) sendHelloTo(ip, kHelloPort);
            // Without the receive socket nothing could be heard, and the log has said so.
            if (udpListenConn && udpSendConn) noteHellosSent(!infos.empty());
            // What a burst (a flood of hellos, a large reply) left free goes back to the
            // system once a cycle, not whenever the allocator would get round to it.
            releaseFreeMemory();
        } catch (...) {
            // A failed cycle (out of memory, say) must not end the loop: the next one tries again.
        }
        std::this_thread::sleep_for(kCyclePause);
    }
}

// ---- Receive loop and peer table ------------------------------------------------------------

bool handleDatagram(std::string_view data, const std::string& srcIP, const Stamp& now) {
    auto v = parseJson(data, JsonParseOptions{.numbersAsDoubles = true});
    if (!v || !v->is_object()) return false;  // a top-level null has no tag either
    const boost::json::object& o = v->get_object();
    std::string tag = firstString(o, {"proto"});
    if (tag == kSmartTag) {
        smartAnnounce(o, srcIP);
        return false;
    }
    if (tag == kHelloTag) return handleHello(o, srcIP, now);
    return false;
}

void touchPeer(const std::string& id, const std::string& name, const std::string& ip, int64_t port) {
    touchPeerAt(id, name, ip, port, stampNow());
}

void touchPeerAt(const std::string& id, const std::string& name, const std::string& ip, int64_t port,
                 const Stamp& now) {
    if (id.empty()) return;
    bool back;
    std::string heardIP;
    int64_t heardPort;
    {
        NodeLock lock(nodeMu);
        if (id == db.ID) return;
        auto it = livePeers.find(id);
        back = it == livePeers.end() || !isLive(it->second, now.mono);
        if (back || !shownLive.count(id)) {
            if (shownLive.size() < kMaxLivePeers) shownLive.insert(id);
            publishEvent("peer", JsonObject().set("id", id).set("online", true));
        }
        if (it == livePeers.end()) {
            if (!roomForPeerLocked(now.mono)) return;
            it = livePeers.emplace(id, PeerLive{}).first;
        }
        PeerLive& p = it->second;
        p.ID = id;
        p.Name = name.empty() ? id : name;
        if (!ip.empty()) p.IP = ip;
        p.Port = port > 0 ? port : kDefaultPeerPort;
        p.Last = now;
        if (!db.Known.count(id) && db.Known.size() >= kMaxKnown) pruneKnownLocked(now.mono);
        ::Known& k = editKnownLocked(id);
        k.ID = id;
        k.Name = p.Name;
        if (!p.IP.empty()) k.IP = p.IP;
        k.Port = p.Port;
        k.LastSeen = unixTs(now.wall);
        heardIP = p.IP;
        heardPort = p.Port;
    }
    // A sender back after a silence: the files it sent are fetched now, not at the end
    // of their wait.
    if (back) fetchSenderHeard(id, heardIP, heardPort);
}

std::vector<PeerLive*> liveTargetsLocked(const std::string& key) {
    auto now = std::chrono::steady_clock::now();
    std::vector<PeerLive*> out;
    if (isDirectKey(key)) {
        auto it = livePeers.find(key.substr(kDirectPrefix.size()));
        if (it != livePeers.end() && isLive(it->second, now) && !it->second.IP.empty()) out.push_back(&it->second);
        return out;
    }
    for (auto& [id, p] : livePeers)
        if (!p.IP.empty() && isLive(p, now)) out.push_back(&p);
    return out;
}

// ---- Status API -------------------------------------------------------------------------------

// Copies are taken under the lock; the JSON is built after it is released, so state
// requests hold up other users of the lock only for the copying.
JsonObject buildState() {
    struct KnownCopy {
        std::string id, ip, name;
        double lastSeen;
        int64_t port;
    };
    std::vector<PeerLive> live;
    std::vector<KnownCopy> known;
    std::string id, name;
    int64_t outbox = 0;
    boost::json::array smart;
    auto now = std::chrono::steady_clock::now();
    {
        NodeLock lock(nodeMu);
        now = std::chrono::steady_clock::now();
        id = db.ID;
        name = db.Name;
        outbox = int64_t(db.Outbox ? db.Outbox->size() : 0);
        live.reserve(livePeers.size());
        for (const auto& [key, p] : livePeers) {
            live.push_back(p);
            live.back().ID = key;
        }
        known.reserve(db.Known.size());
        for (const auto& [key, k] : db.Known)
            if (!livePeers.count(key) && key != db.ID) known.push_back(KnownCopy{key, k.IP, k.Name, k.LastSeen, k.Port});
        smart = smartListLocked();
    }

    JsonOut peers, contacts;
    peers.beginArray();
    contacts.beginArray();
    for (const PeerLive& p : live) {
        bool online = isLive(p, now);
        if (online) {
            peers.beginObject();
            peers.key("id"), peers.str(p.ID);
            peers.key("ip"), peers.str(p.IP);
            peers.key("name"), peers.str(p.Name);
            peers.key("online"), peers.boolean(true);
            peers.key("port"), peers.i64(p.Port);
            peers.endObject();
        }
        writeContact(contacts, p.ID, p.IP, true, stampUnixSeconds(p.Last), 0, p.Name, online, p.Port);
    }
    for (const KnownCopy& k : known) writeContact(contacts, k.id, k.ip, false, 0, k.lastSeen, k.name, false, k.port);
    peers.endArray();
    contacts.endArray();

    std::string localIP = cachedLocalIP();
    std::string subnet = subnetOf(localIP);
    std::string label = subnet.empty() ? "本机局域网" : "局域网 " + subnet + ".x";

    JsonObject state;
    state.set("contacts", JsonRaw{std::move(contacts.out)});
    state.set("csi", csiPlaceholder());
    state.set("local_ip", localIP);
    state.set("me", JsonObject().set("id", id).set("name", name));
    state.set("outbox", outbox);
    state.set("pc", true);
    state.set("peers", JsonRaw{std::move(peers.out)});
    state.set("port", httpPort);
    state.set("smart", boost::json::value(std::move(smart)));
    state.set("version", kVersion);
    state.set("wifi", JsonObject().set("label", label).set("net", subnet).set("ssid", "").set("subnet", subnet));
    return state;
}

void handlePing(HttpReply& rep, HttpRequest&) {
    std::string id, name, localIP;
    {
        MutexLock lock(localIPMu);
        id = pingID;
        name = pingName;
        localIP = localIPSeen;
    }
    writeJSON(rep, JsonObject()
                       .set("app", "tovrak-lan")
                       .set("id", id)
                       .set("local_ip", localIP)
                       .set("name", name)
                       .set("ok", true)
                       .set("port", httpPort)
                       .set("ver", kVersion));
}

void handleState(HttpReply& rep, HttpRequest&) { writeJSON(rep, buildState()); }
