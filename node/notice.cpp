// notice.cpp -- what the node tells beyond its status replies: the LAN self-check
// ("nobody can see me": hellos sent for a minute and none heard from another node),
// and whether a page of its own is open and in view, which the Windows background
// runner asks before it shows a notification. Both are answered by /api/notice;
// neither is node state, so each has a lock of its own, held only for a few fields.
#include "node.h"
#include "thread_safety.h"

namespace {

// The self-check's state, moved by the broadcast loop (a cycle of sends) and the
// receive loop (a hello from another node).
Mutex lanCheckMu;
LanCheck lanCheckState GUARDED_BY(lanCheckMu);

// A page in view says so by its open change stream (events.cpp). Without the stream
// (an older page, or one whose stream failed) it asks with page=visible every few
// seconds instead, so one that has not asked for this long is gone or hidden.
constexpr auto kPageGone = std::chrono::seconds(10);
Mutex pageMu;
std::optional<std::chrono::steady_clock::time_point> pageSeen GUARDED_BY(pageMu);

}  // namespace

const char* const kAloneHint =
    "60 秒内没有收到局域网里其他节点的消息：请检查防火墙是否放行 UDP 52347 和 TCP 8090-8095"
    "（如果局域网里本来就没有别的节点，可以不管）";

std::optional<std::string> lanCheckSent(LanCheck& c, bool hasLanAddress, std::chrono::steady_clock::time_point now) {
    if (!hasLanAddress) {
        // Without an address nothing can answer: the minute starts again with one.
        c.quietSince.reset();
        return std::nullopt;
    }
    if (!c.quietSince) c.quietSince = now;
    if (c.alone || now - *c.quietSince < kLanQuietLimit) return std::nullopt;
    c.alone = true;
    return std::string("[udp] ") + kAloneHint;
}

std::optional<std::string> lanCheckHeard(LanCheck& c, std::chrono::steady_clock::time_point now,
                                         const PeerRef& from) {
    c.quietSince = now;
    if (!c.alone) return std::nullopt;
    c.alone = false;
    return "[udp] 又收到了局域网里其他节点的消息：" + peerText(from);
}

void noteHellosSent(bool hasLanAddress) {
    std::optional<std::string> line;
    {
        MutexLock lock(lanCheckMu);
        line = lanCheckSent(lanCheckState, hasLanAddress, std::chrono::steady_clock::now());
    }
    if (line) {
        logLine(*line);
        publishEvent("notice", JsonObject().set("alone", true).set("hint", kAloneHint));
    }
}

void noteNodeHeard(const PeerRef& from) {
    std::optional<std::string> line;
    {
        MutexLock lock(lanCheckMu);
        line = lanCheckHeard(lanCheckState, std::chrono::steady_clock::now(), from);
    }
    if (line) {
        logLine(*line);
        publishEvent("notice", JsonObject().set("alone", false).set("hint", ""));
    }
}

// GET /api/notice[?page=visible|hidden] -> {"alone":…,"hint":…,"ok":true,"page_open":…}
// "page" is sent by the node's own chat page; other callers leave it out.
void handleNotice(HttpReply& rep, HttpRequest& req) {
    auto now = std::chrono::steady_clock::now();
    std::string page = queryValue(req, "page");
    bool alone, open;
    {
        MutexLock lock(lanCheckMu);
        alone = lanCheckState.alone;
    }
    {
        MutexLock lock(pageMu);
        if (page == "visible") pageSeen = now;  // a hidden page does not count, nor refresh
        open = pageSeen && now - *pageSeen < kPageGone;
    }
    open = open || eventHub().visibleStreams() > 0;  // the hub's lock after pageMu's, not within it
    writeJSON(rep, JsonObject()
                       .set("alone", alone)
                       .set("hint", alone ? kAloneHint : "")
                       .set("ok", true)
                       .set("page_open", open));
}
