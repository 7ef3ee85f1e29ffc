// presence.cpp -- not built yet.
#include "node.h"
namespace {
constexpr auto kLiveWindow = std::chrono::seconds(22);
bool isLive(const PeerLive& p, std::chrono::steady_clock::time_point now) { return now - p.Last.mono < kLiveWindow; }
}
std::string pickLocalIP() { return ""; }
void startUDP() {}
void broadcastLoop() {}
void touchPeer(const std::string& id, const std::string& name, const std::string& ip, int64_t port) {
    if (id.empty() || id == db.ID) return;
    std::lock_guard<NodeMutex> lock(nodeMu);
    PeerLive& p = livePeers[id];
    p.ID = id; p.Name = name.empty() ? id : name; if (!ip.empty()) p.IP = ip;
    p.Port = port > 0 ? port : kDefaultPeerPort; p.Last = stampNow();
    ::Known& k = db.Known[id]; k.ID = id; k.Name = p.Name; if (!p.IP.empty()) k.IP = p.IP; k.Port = p.Port; k.LastSeen = nowTs();
}
std::vector<PeerLive*> liveTargetsLocked(const std::string& key) {
    auto now = std::chrono::steady_clock::now(); std::vector<PeerLive*> out;
    if (key.size() >= 3 && key.compare(0, 3, "dm:") == 0) {
        auto it = livePeers.find(key.substr(3));
        if (it != livePeers.end() && isLive(it->second, now) && !it->second.IP.empty()) out.push_back(&it->second);
        return out;
    }
    for (auto& [id, p] : livePeers) if (!p.IP.empty() && isLive(p, now)) out.push_back(&p);
    return out;
}
void handlePing(HttpReply& rep, HttpRequest&) { plainError(rep, 404, "404 page not found"); }
void handleState(HttpReply& rep, HttpRequest&) { plainError(rep, 404, "404 page not found"); }
