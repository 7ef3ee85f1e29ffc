// messaging.cpp -- conversations and message logs, delivery to peers, the local send,
// the inbox, the outbox and its ticker, and the conversation read API.
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "http_client.h"
#include "node.h"

namespace {

constexpr size_t kLogCap = 300;
constexpr size_t kPreviewChars = 80;
constexpr int64_t kOutboxLifetime = 604800;  // seconds: 7 days
constexpr auto kOutboxPeriod = std::chrono::seconds(12);
constexpr auto kPostLimit = std::chrono::seconds(4);
// A post's answer is read to its end so that the connection can carry the next post;
// an answer longer than any node sends ends its connection instead.
constexpr size_t kMaxPostAnswer = 64 * 1024;

std::string hex(int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
    return std::string(buf, res.ptr);
}

JsonObject okReply() { return JsonObject().set("ok", true); }


// ---- Reading request bodies -------------------------------------------------------

constexpr std::array<std::string_view, 3> kPayloadFields = {"conv", "msg", "sender"};
constexpr std::array<std::string_view, 4> kPayloadConvFields = {"id", "type", "name", "members"};
constexpr std::array<std::string_view, 7> kPayloadMsgFields = {"id",        "kind", "text", "file_id",
                                                               "file_name", "size", "ts"};
constexpr std::array<std::string_view, 2> kPayloadSenderFields = {"id", "name"};

struct SendRequest {
    std::string Conv;
    std::string Text;
    std::string Kind;
    std::string FileID;
    std::string FileName;
    int64_t Size = 0;
};

constexpr std::array<std::string_view, 6> kSendFields = {"conv", "text", "kind", "file_id", "file_name", "size"};

bool readSendRequest(const boost::json::value& v, SendRequest& s) {
    JsonFieldReader r;
    r.object(v, kSendFields, [&](int i, const boost::json::value& x) {
        switch (i) {
        case 0: r.text(x, s.Conv); break;
        case 1: r.text(x, s.Text); break;
        case 2: r.text(x, s.Kind); break;
        case 3: r.text(x, s.FileID); break;
        case 4: r.text(x, s.FileName); break;
        case 5: r.int64(x, s.Size); break;
        }
    });
    return !r.bad;
}

constexpr std::array<std::string_view, 1> kReadFields = {"conv"};

// One planned delivery of an outbox pass.
// Posts tried for each outbox entry (peer id, message id) in this run, for /api/outbox.
std::map<std::pair<std::string, std::string>, int64_t> outboxAttempts GUARDED_BY(nodeMu);

// ---- The delivery record -------------------------------------------------------------
//
// What became of each message this node sent, for the page after a reload: how many
// targets the send had, how many have it, and which entries were dropped after 7 days
// (what still waits is the outbox itself). Kept in memory only: after a restart the
// outbox still says what waits, and a message without a record counts as delivered to
// whoever it was meant for, which is what every message not in the outbox is unless
// it was dropped. Bounded: the newest kMaxDeliveries messages, each naming at most
// kMaxDroppedNamed dropped peers (a count says how many in all).
constexpr size_t kMaxDeliveries = 4096;
constexpr size_t kMaxDroppedNamed = 32;

struct Delivery {
    int64_t total = -1;  // targets at the send; -1: not known (sent before this run)
    int64_t delivered = 0;
    int64_t droppedCount = 0;
    std::vector<std::string> dropped;  // the first kMaxDroppedNamed
};
std::map<std::string, Delivery> deliveries GUARDED_BY(nodeMu);  // message id -> what became of it
std::deque<std::string> deliveryOrder GUARDED_BY(nodeMu);       // ids, oldest first

Delivery& deliveryLocked(const std::string& mid) REQUIRES(nodeMu) {
    auto [it, fresh] = deliveries.try_emplace(mid);
    if (fresh) {
        deliveryOrder.push_back(mid);
        if (deliveryOrder.size() > kMaxDeliveries) {
            deliveries.erase(deliveryOrder.front());
            deliveryOrder.pop_front();
        }
    }
    return it->second;
}

// Every change of a record goes out as a "delivery" event with the record's counts, so
// that any open page shows them as they are.
void publishDeliveryLocked(const std::string& mid, const Delivery& d) REQUIRES(nodeMu) {
    publishEvent("delivery", JsonObject()
                                 .set("delivered", d.delivered)
                                 .set("dropped", d.droppedCount)
                                 .set("mid", mid)
                                 .set("total", d.total));
}

void noteSentLocked(const std::string& mid, int64_t total, int64_t delivered) REQUIRES(nodeMu) {
    Delivery& d = deliveryLocked(mid);
    d.total = total;
    d.delivered += delivered;  // an outbox pass may have delivered to a queued target already
    publishDeliveryLocked(mid, d);
}

void noteOutboxEndLocked(const std::string& mid, const std::string& peer, bool delivered) REQUIRES(nodeMu) {
    Delivery& d = deliveryLocked(mid);
    if (delivered) {
        ++d.delivered;
    } else {
        ++d.droppedCount;
        if (d.dropped.size() < kMaxDroppedNamed) d.dropped.push_back(peer);
    }
    publishDeliveryLocked(mid, d);
}

struct Job {
    size_t idx;
    std::string ip;
    int64_t pt;
};

// What the node knows of a peer, for a log line: its entry in the live-peer table of
// any age, else its known contact.
PeerRef peerRefLocked(const std::string& id) REQUIRES(nodeMu) {
    if (auto lp = livePeers.find(id); lp != livePeers.end())
        return PeerRef{id, lp->second.Name, lp->second.IP, lp->second.Port};
    if (auto k = db.Known.find(id); k != db.Known.end())
        return PeerRef{id, k->second.Name, k->second.IP, k->second.Port};
    return PeerRef{id, "", "", 0};
}

void logLines(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) logLine(l);
}

// ---- Posting in parallel -------------------------------------------------------------

struct PostJob {
    std::string ip;
    int64_t port;
    std::shared_ptr<const std::string> body;
};

// Lists of posts run side by side, all at once; the posts of one list one after
// another, in order. The shared client bounds how many are on the network at once.
struct PostBatch {
    InboxPoster post;
    std::vector<std::vector<PostJob>> lists;
    std::vector<std::vector<PostResult>> results;
    std::vector<size_t> next;  // per list: the post to start next
    Mutex mu;
    std::condition_variable_any cv;
    size_t listsLeft GUARDED_BY(mu) = 0;
};

void runList(const std::shared_ptr<PostBatch>& b, size_t li) {
    const auto& list = b->lists[li];
    while (b->next[li] < list.size()) {
        size_t at = b->next[li];
        const PostJob& j = list[at];
        // Whichever comes second, the post's end or the return from starting it, goes
        // on with the list: so a post that ends at once (as a test's does) is followed
        // by this loop, not by an ever deeper call.
        auto phase = std::make_shared<std::atomic<int>>(0);  // 1: the post ended; 2: the call returned
        b->post(j.ip, j.port, j.body, [b, li, at, phase](const PostResult& r) {
            b->results[li][at] = r;
            b->next[li] = at + 1;
            if (phase->exchange(1, std::memory_order_acq_rel) == 2) runList(b, li);
        });
        if (phase->exchange(2, std::memory_order_acq_rel) != 1) return;
    }
    MutexLock lock(b->mu);
    if (--b->listsLeft == 0) b->cv.notify_all();
}

// Runs the lists and waits until every post has ended; the results in the lists' order.
std::vector<std::vector<PostResult>> postLists(std::vector<std::vector<PostJob>> lists, const InboxPoster& post) {
    auto b = std::make_shared<PostBatch>();
    b->post = post;
    b->results.resize(lists.size());
    for (size_t i = 0; i < lists.size(); ++i) b->results[i].resize(lists[i].size());
    b->next.assign(lists.size(), 0);
    {
        MutexLock lock(b->mu);
        b->listsLeft = lists.size();
    }
    b->lists = std::move(lists);
    for (size_t i = 0; i < b->lists.size(); ++i) runList(b, i);
    MutexLock lock(b->mu);
    while (b->listsLeft > 0) b->cv.wait(lock);
    return std::move(b->results);
}

}  // namespace

// ---- Conversations and message logs -------------------------------------------------

bool appendMsgLocked(const std::string& key, Msg m) {
    if (auto it = db.Msgs.find(key); it != db.Msgs.end() && !m.ID.empty()) {
        for (const Msg& old : it->second)
            if (old.ID == m.ID) return false;
    }
    appendLogLocked(key, std::move(m), kLogCap);
    return true;
}

std::string previewText(const Msg& m) {
    if (m.Kind == "file") return "[文件] " + m.FileName;
    if (m.Kind == "image") return "[图片]";
    std::string out;
    size_t count = 0;
    for (size_t i = 0; i < m.Text.size(); ++count) {
        char32_t cp;
        size_t n = decodeUtf8(m.Text, i, cp);
        if (count == kPreviewChars) return out;  // more than 80 characters: the first 80
        if (n == 1 && cp == 0xFFFD) appendUtf8(out, cp);
        else out.append(m.Text, i, n);
        i += n;
    }
    return m.Text;
}

void ensureConvLocked(const std::string& key, const std::string& name, const std::string& type,
                      const std::optional<std::vector<std::string>>& members, double ts, const std::string& preview,
                      int64_t unread) {
    bool made = !db.Convs.count(key);
    Conv& c = editConvLocked(key);
    if (made) {
        c.ID = key;
        c.Type = type;
        c.Online = true;
        if (isDirectKey(key)) {
            c.Type = "direct";
            c.PeerID = key.substr(3);
        }
    }
    if (!name.empty()) c.Name = name;
    if (!type.empty()) c.Type = type;
    if (members && !members->empty()) c.Members = members;
    if (ts > c.Ts) {
        c.Ts = ts;
        c.Last = preview;
    } else if (c.Last.empty()) {
        c.Last = preview;
    }
    if (unread > 0) c.Unread += unread;
    c.Online = true;
}

PayloadConv convInfoLocked(const std::string& key) {
    PayloadConv info;
    info.ID = key;
    auto it = db.Convs.find(key);
    if (it == db.Convs.end()) return info;
    const Conv& c = it->second;
    info.Type = !c.Type.empty() ? c.Type : isDirectKey(key) ? "direct" : "group";
    info.Name = c.Name;
    info.Members = c.Members ? *c.Members : std::vector<std::string>{};
    return info;
}

// ---- The delivery payload ---------------------------------------------------------

namespace {

void writeInboxPayload(JsonOut& w, const InboxPayload& p) {
    w.beginObject();
    w.key("conv"), w.beginObject();
    w.key("id"), w.str(p.Conv.ID);
    w.key("type"), w.str(p.Conv.Type);
    w.key("name"), w.str(p.Conv.Name);
    w.key("members"), w.beginArray();
    if (p.Conv.Members)
        for (const auto& s : *p.Conv.Members) w.str(s);
    w.endArray();
    w.endObject();
    w.key("msg"), w.beginObject();
    w.key("id"), w.str(p.Msg.ID);
    w.key("kind"), w.str(p.Msg.Kind);
    w.key("text"), w.str(p.Msg.Text);
    w.key("file_id"), w.str(p.Msg.FileID);
    w.key("file_name"), w.str(p.Msg.FileName);
    w.key("size"), w.i64(p.Msg.Size);
    w.key("ts"), w.dbl(p.Msg.Ts);
    w.endObject();
    w.key("sender"), w.beginObject();
    w.key("id"), w.str(p.Sender.ID);
    w.key("name"), w.str(p.Sender.Name);
    w.endObject();
    w.endObject();
}

}  // namespace

std::string encodeInboxPayload(const InboxPayload& p) {
    JsonOut w;
    writeInboxPayload(w, p);
    return std::move(w.out);
}

bool readInboxPayload(const boost::json::value& v, InboxPayload& p) {
    JsonFieldReader r;
    r.object(v, kPayloadFields, [&](int i, const boost::json::value& x) {
        switch (i) {
        case 0:
            r.object(x, kPayloadConvFields, [&](int j, const boost::json::value& y) {
                switch (j) {
                case 0: r.text(y, p.Conv.ID); break;
                case 1: r.text(y, p.Conv.Type); break;
                case 2: r.text(y, p.Conv.Name); break;
                case 3: r.textList(y, p.Conv.Members); break;
                }
            });
            break;
        case 1:
            r.object(x, kPayloadMsgFields, [&](int j, const boost::json::value& y) {
                switch (j) {
                case 0: r.text(y, p.Msg.ID); break;
                case 1: r.text(y, p.Msg.Kind); break;
                case 2: r.text(y, p.Msg.Text); break;
                case 3: r.text(y, p.Msg.FileID); break;
                case 4: r.text(y, p.Msg.FileName); break;
                case 5: r.int64(y, p.Msg.Size); break;
                case 6: r.number(y, p.Msg.Ts); break;
                }
            });
            break;
        case 2:
            r.object(x, kPayloadSenderFields, [&](int j, const boost::json::value& y) {
                switch (j) {
                case 0: r.text(y, p.Sender.ID); break;
                case 1: r.text(y, p.Sender.Name); break;
                }
            });
            break;
        }
    });
    return !r.bad;
}

// ---- Posting to a peer's inbox ------------------------------------------------------

// Every post goes through the shared client: its connections to peers stay open and
// are reused by later posts.
void postInboxAsync(const std::string& ip, int64_t port, std::shared_ptr<const std::string> body, PostDone done) {
    if (port <= 0) port = kDefaultPeerPort;
    HttpClientRequest req;
    req.method = "POST";
    // An empty IP makes no valid URL: the client refuses it without connecting.
    req.url = "http://" + ip + ":" + std::to_string(port) + "/api/inbox";
    req.headers = {{"Content-Type", "application/json"}, {kNodeHeader, kNodeHeaderValue}};
    req.body = std::move(body);
    req.limit = kPostLimit;
    auto answered = std::make_shared<size_t>(0);
    auto onBody = [answered](const char*, size_t n) {
        *answered += n;
        return *answered <= kMaxPostAnswer;
    };
    sharedHttpClient().start(std::move(req), {}, onBody, [done = std::move(done)](const HttpClientResult& res) {
        PostResult r;
        r.failure = res.failure;
        r.status = res.status;
        // Only the status counts: a body that breaks off after a 2xx is still a delivery.
        r.delivered = res.gotResponse && res.status >= 200 && res.status <= 299;
        done(r);
    });
}

bool postInbox(const std::string& ip, int64_t port, const std::string& body) {
    if (ip.empty()) return false;
    auto results = postLists({{PostJob{ip, port, std::make_shared<const std::string>(body)}}}, postInboxAsync);
    return results[0][0].delivered;
}

// ---- The outbox ----------------------------------------------------------------------

bool queueOutLocked(const std::string& peerID, const std::string& mid, const std::string& body) {
    if (peerID.empty()) return false;
    if (db.Outbox) {
        for (const OutItem& o : *db.Outbox)
            if (o.PeerID == peerID && o.Mid == mid) return false;
    }
    appendOutboxLocked(OutItem{peerID, mid, body, unixSeconds()});
    return true;
}

void flushOutbox(const InboxPoster& post) {
    std::vector<Job> jobs;
    std::vector<OutItem> copy;
    std::vector<std::string> lines;  // logged once the lock is released
    bool dropped = false;
    {
        NodeLock lock(nodeMu);
        // Kept while now - at < lifetime, written so that no "at" can overflow it.
        int64_t oldest = unixSeconds() - kOutboxLifetime;
        std::vector<size_t> expired;
        if (db.Outbox) {
            for (size_t i = 0; i < db.Outbox->size(); ++i) {
                const OutItem& o = (*db.Outbox)[i];
                if (o.At > oldest) continue;
                expired.push_back(i);
                lines.push_back(outboxDroppedLine(o.Mid, peerRefLocked(o.PeerID)));
                publishEvent("outbox", JsonObject().set("mid", o.Mid).set("peer", o.PeerID).set("state", "dropped"));
                noteOutboxEndLocked(o.Mid, o.PeerID, false);
                outboxAttempts.erase({o.PeerID, o.Mid});
            }
        }
        dropped = !expired.empty();
        removeOutboxLocked(expired);  // also makes an absent outbox an empty one
        for (size_t i = 0; i < db.Outbox->size(); ++i) {
            const std::string& peer = (*db.Outbox)[i].PeerID;
            if (auto lp = livePeers.find(peer); lp != livePeers.end()) {
                // The address last heard in this run wins, however old; none means wait.
                if (!lp->second.IP.empty()) jobs.push_back(Job{i, lp->second.IP, lp->second.Port});
            } else if (auto k = db.Known.find(peer); k != db.Known.end()) {
                jobs.push_back(Job{i, k->second.IP, k->second.Port});
            }
            if (!jobs.empty() && jobs.back().idx == i && !jobs.back().ip.empty())
                ++outboxAttempts[{peer, (*db.Outbox)[i].Mid}];
        }
        copy = *db.Outbox;
    }
    logLines(lines);
    lines.clear();

    // Different peers are posted to at once, each peer's entries one after another in
    // planned order.
    std::vector<std::vector<PostJob>> lists;
    std::vector<std::vector<size_t>> positions;  // of each list's entries
    std::map<std::string, size_t> listOf;        // peer id -> its list
    std::vector<const Job*> jobAt(copy.size(), nullptr);
    for (const Job& j : jobs) {
        if (j.ip.empty()) continue;
        jobAt[j.idx] = &j;
        auto [it, fresh] = listOf.try_emplace(copy[j.idx].PeerID, lists.size());
        if (fresh) {
            lists.emplace_back();
            positions.emplace_back();
        }
        lists[it->second].push_back(
            PostJob{j.ip, j.pt, std::make_shared<const std::string>(std::move(copy[j.idx].Body))});
        positions[it->second].push_back(j.idx);
    }
    auto results = postLists(std::move(lists), post);
    std::vector<bool> delivered(copy.size(), false);
    bool any = false;
    for (size_t l = 0; l < results.size(); ++l)
        for (size_t k = 0; k < results[l].size(); ++k)
            if (results[l][k].delivered) delivered[positions[l][k]] = any = true;
    if (!any && !dropped) return;

    NodeLock lock(nodeMu);
    // A failed post is not logged: its entry was when it was queued.
    int64_t now = unixSeconds();
    for (size_t i = 0; i < copy.size(); ++i) {
        if (!delivered[i]) continue;
        PeerRef peer = peerRefLocked(copy[i].PeerID);
        peer.IP = jobAt[i]->ip;  // where it went
        peer.Port = jobAt[i]->pt;
        lines.push_back(outboxDeliveredLine(copy[i].Mid, peer, now - copy[i].At));
        publishEvent("outbox",
                     JsonObject().set("mid", copy[i].Mid).set("peer", copy[i].PeerID).set("state", "delivered"));
        noteOutboxEndLocked(copy[i].Mid, copy[i].PeerID, true);
        outboxAttempts.erase({copy[i].PeerID, copy[i].Mid});
    }
    // Removal by position: only this pass removes entries and passes never overlap, so
    // the first copy.size() entries are still the copied ones; entries queued by sends
    // meanwhile come after them and stay.
    std::vector<size_t> gone;
    for (size_t i = 0; i < delivered.size(); ++i)
        if (delivered[i]) gone.push_back(i);
    removeOutboxLocked(gone);
    saveLocked();
    lock.unlock();
    logLines(lines);
}

void startOutboxTicker() {
    sharedHttpClient();  // made now, before any request can need it
    std::thread([] {
        // Ticks fall at start + 12 s * k. A pass that overruns leaves at most one tick
        // waiting, which runs as soon as the pass ends; the ticks it covered are dropped.
        const auto start = std::chrono::steady_clock::now();
        int64_t done = 0;  // index of the last tick handled
        for (;;) {
            int64_t due = (std::chrono::steady_clock::now() - start) / kOutboxPeriod;
            if (due <= done) {
                std::this_thread::sleep_until(start + kOutboxPeriod * (done + 1));
                continue;
            }
            done = due;
            try {
                flushOutbox();
            } catch (...) {
                // The next pass tries again.
            }
        }
    }).detach();
}

// GET /api/outbox -> {"ok":true,"pending":[{"attempts":n,"mid":…,"peer":…,"since":unix s},…]}
// in the outbox's order; attempts counts the posts tried since the node started.
void handleOutbox(HttpReply& rep, HttpRequest&) {
    JsonOut w;
    w.beginArray();
    {
        NodeLock lock(nodeMu);
        if (db.Outbox) {
            for (const OutItem& o : *db.Outbox) {
                auto a = outboxAttempts.find({o.PeerID, o.Mid});
                w.beginObject();
                w.key("attempts"), w.i64(a == outboxAttempts.end() ? 0 : a->second);
                w.key("mid"), w.str(o.Mid);
                w.key("peer"), w.str(o.PeerID);
                w.key("since"), w.i64(o.At);
                w.endObject();
            }
        }
    }
    w.endArray();
    writeJSON(rep, JsonObject().set("ok", true).set("pending", JsonRaw{std::move(w.out)}));
}

// ---- Conversation read API ----------------------------------------------------------

void handleConvs(HttpReply& rep, HttpRequest&) {
    std::vector<Conv> list;
    {
        NodeLock lock(nodeMu);
        list.reserve(db.Convs.size());
        for (const auto& [key, c] : db.Convs)
            if (!c.ID.empty()) list.push_back(c);
    }
    JsonOut w;
    w.beginArray();
    for (const Conv& c : list) writeConv(w, c);
    w.endArray();
    writeJSON(rep, JsonObject().set("convs", JsonRaw{std::move(w.out)}).set("ok", true));
}

// GET /api/messages?conv=KEY: the whole log. With &after=ID: only the messages after the
// one with that id, and "whole":false; when the log holds no such id (it was never
// there, or has been dropped from the log's start), the whole log and "whole":true, so
// that the caller replaces what it has.
void handleMessages(HttpReply& rep, HttpRequest& req) {
    std::string key = queryValue(req, "conv");
    if (key.empty()) key = "all";
    std::string after = queryValue(req, "after");
    std::vector<Msg> log;
    bool whole = true;
    {
        NodeLock lock(nodeMu);
        if (auto it = db.Msgs.find(key); it != db.Msgs.end()) {
            const MsgLog& all = it->second;
            size_t from = 0;
            if (!after.empty()) {
                for (size_t i = all.size(); i-- > 0;) {
                    if (all[i].ID == after) {
                        from = i + 1;
                        whole = false;
                        break;
                    }
                }
            }
            log.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
        }
    }
    JsonOut w;
    w.beginArray();
    for (const Msg& m : log) writeMsg(w, m);
    w.endArray();
    JsonObject reply = JsonObject().set("conv", key).set("messages", JsonRaw{std::move(w.out)}).set("ok", true);
    if (!after.empty()) reply.set("whole", whole);
    writeJSON(rep, std::move(reply));
}

// GET /api/deliveries?conv=KEY -> {"as_of":event id,"conv":KEY,"deliveries":[{"delivered":n,
// "dropped":[peer…],"dropped_count":n,"mid":…,"pending":[peer…],"total":n},…],"ok":true}:
// for each message this node sent in that conversation that has a record or waits in
// the outbox, in the log's order. total -1: not known (sent before the node started).
// as_of is the id of the last event published when the reply was made: every "outbox"
// and "delivery" event up to it is in the reply, none after it.
void handleDeliveries(HttpReply& rep, HttpRequest& req) {
    std::string key = queryValue(req, "conv");
    if (key.empty()) key = "all";
    static const Delivery none;
    JsonOut w;
    std::string asOf;
    w.beginArray();
    {
        NodeLock lock(nodeMu);
        asOf = lastEventID();
        auto it = db.Msgs.find(key);
        std::map<std::string, std::vector<std::string>> pending;  // of this log's own messages
        if (it != db.Msgs.end()) {
            for (const Msg& m : it->second)
                if (m.Dir == "out" && !m.ID.empty()) pending.try_emplace(m.ID);
            if (db.Outbox) {
                for (const OutItem& o : *db.Outbox)
                    if (auto p = pending.find(o.Mid); p != pending.end()) p->second.push_back(o.PeerID);
            }
            for (const Msg& m : it->second) {
                auto p = pending.find(m.ID);
                if (m.Dir != "out" || p == pending.end()) continue;
                auto d = deliveries.find(m.ID);
                if (d == deliveries.end() && p->second.empty()) continue;
                const Delivery& rec = d == deliveries.end() ? none : d->second;
                w.beginObject();
                w.key("delivered"), w.i64(rec.delivered);
                w.key("dropped"), w.beginArray();
                for (const std::string& peer : rec.dropped) w.str(peer);
                w.endArray();
                w.key("dropped_count"), w.i64(rec.droppedCount);
                w.key("mid"), w.str(m.ID);
                w.key("pending"), w.beginArray();
                for (const std::string& peer : p->second) w.str(peer);
                w.endArray();
                w.key("total"), w.i64(rec.total);
                w.endObject();
                pending.erase(p);  // a repeated id is listed once
            }
        }
    }
    w.endArray();
    writeJSON(rep, JsonObject()
                       .set("as_of", asOf)
                       .set("conv", key)
                       .set("deliveries", JsonRaw{std::move(w.out)})
                       .set("ok", true));
}

void handleRead(HttpReply& rep, HttpRequest& req) {
    std::string key;
    if (auto body = readJsonBody(req); body && body->is_object()) {
        // A wrong-typed value is skipped and otherwise ignored: whatever fits is taken.
        JsonFieldReader r;
        r.object(*body, kReadFields, [&](int, const boost::json::value& x) { r.text(x, key); });
    }
    if (key.empty()) key = "all";
    uint64_t gen = 0;
    {
        NodeLock lock(nodeMu);
        if (db.Convs.count(key)) {
            Conv& c = editConvLocked(key);
            c.Unread = 0;
            if (c.Ts > c.SeenTs) c.SeenTs = c.Ts;
            gen = saveAwaitedLocked();
        }
    }
    // A mark that is made (and shown) but not on disk yet reaches node.json with the
    // next save that succeeds, unless the node stops before one.
    writeJSONWhenSaved(rep, okReply(), gen);
}

// ---- Local send ------------------------------------------------------------------

void handleSend(HttpReply& rep, HttpRequest& req) {
    SendRequest in;
    auto body = readJsonBody(req);
    if (!body || !readSendRequest(*body, in)) {
        writeJSON(rep, errorReply("bad json"));
        return;
    }
    std::string key = trimSpace(in.Conv);
    if (key.empty()) key = "all";
    std::string kind = in.Kind.empty() ? "text" : in.Kind;
    if (kind != "file" && kind != "image") {
        if (in.Text.empty()) {
            writeJSON(rep, errorReply("empty"));
            return;
        }
        kind = "text";
    }

    Msg m;
    std::vector<PeerRef> targets;  // id, name, address: copies made under the lock
    std::string payload;
    std::string queuedLine;
    bool queuedAbsent = false;  // a direct message to a peer not live: a target all the same
    {
        NodeLock lock(nodeMu);
        int64_t ns = unixNanos();
        m.ID = "pc" + hex(ns) + randHex(6);
        m.Conv = key;
        m.Kind = kind;
        m.Text = in.Text;
        m.FileID = in.FileID;
        m.FileName = in.FileName;
        m.Size = in.Size;
        m.Ts = static_cast<double>(ns) / 1e9;  // nowTs() of the same reading
        m.SenderID = db.ID;
        m.SenderName = db.Name;
        m.Dir = "out";
        if (kind == "file" || kind == "image") m.Fst = "ok";

        appendMsgLocked(key, m);
        ensureConvLocked(key, "", "", std::nullopt, m.Ts, previewText(m), 0);
        Conv& c = editConvLocked(key);
        c.Unread = 0;
        c.SeenTs = m.Ts;

        InboxPayload p;
        p.Conv = convInfoLocked(key);
        for (const PeerLive* t : liveTargetsLocked(key)) targets.push_back(PeerRef{t->ID, t->Name, t->IP, t->Port});

        std::string peer;
        bool queueNow = false;
        if (isDirectKey(key)) {
            peer = key.substr(3);
            queueNow = !peer.empty() && peer != db.ID;
            for (const PeerRef& t : targets)
                if (t.ID == peer) queueNow = false;
        }

        p.Msg = PayloadMsg{m.ID, m.Kind, m.Text, m.FileID, m.FileName, m.Size, m.Ts};
        p.Sender = PayloadSender{db.ID, db.Name};
        payload = encodeInboxPayload(p);

        queuedAbsent = queueNow;
        if (queueNow) {
            if (queueOutLocked(peer, m.ID, payload))
                queuedLine = outboxQueuedLine(m.ID, peerRefLocked(peer), "对方不在线");
            // Nothing to post: the entry goes to disk in this same step (and the send
            // ends with its usual save below).
            if (targets.empty()) saveLocked();
        }
    }

    if (!queuedLine.empty()) logLine(queuedLine);

    // All targets at once; the reply waits for the slowest. Failures are queued in the
    // order of the targets.
    auto shared = std::make_shared<const std::string>(std::move(payload));
    std::vector<std::vector<PostJob>> lists;
    for (const PeerRef& t : targets) lists.push_back({PostJob{t.IP, t.Port, shared}});
    auto results = postLists(std::move(lists), postInboxAsync);
    int64_t delivered = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
        if (results[i][0].delivered) {
            ++delivered;
        } else {
            bool queued;
            {
                NodeLock lock(nodeMu);
                queued = queueOutLocked(targets[i].ID, m.ID, *shared);
            }
            const PostResult& r = results[i][0];
            if (queued) logLine(outboxQueuedLine(m.ID, targets[i], failureText(r.failure, r.status, kPostLimit)));
        }
    }
    uint64_t gen;
    {
        NodeLock lock(nodeMu);
        noteSentLocked(m.ID, static_cast<int64_t>(targets.size()) + (queuedAbsent ? 1 : 0), delivered);
        gen = saveAwaitedLocked();
    }
    JsonObject reply = JsonObject()
                           .set("delivered", delivered)
                           .set("msg", msgJson(m))
                           .set("msg_id", m.ID)
                           .set("ok", true)
                           .set("total", static_cast<int64_t>(targets.size()));
    // What was delivered stays delivered; only this node's copy may not be on disk yet.
    writeJSONWhenSaved(rep, std::move(reply), gen);
}

// ---- Inbox ---------------------------------------------------------------------------

void handleInbox(HttpReply& rep, HttpRequest& req) {
    InboxPayload p;
    auto body = readJsonBody(req);
    if (!body || !readInboxPayload(*body, p)) {
        writeJSON(rep, errorReply("bad json"));
        return;
    }
    std::string sender = trimSpace(p.Sender.ID);
    if (sender.empty()) {
        writeJSON(rep, errorReply("no sender"));
        return;
    }
    bool own;
    {
        NodeLock lock(nodeMu);
        own = sender == db.ID;
    }
    if (own) {  // a delivery from this node itself changes nothing
        writeJSON(rep, okReply());
        return;
    }

    std::string ip = req.remoteIP;
    int64_t port = kDefaultPeerPort;
    {
        NodeLock lock(nodeMu);
        auto lp = livePeers.find(sender);
        if (lp != livePeers.end() && lp->second.Port >= 1) {
            port = lp->second.Port;
        } else if (auto k = db.Known.find(sender); k != db.Known.end() && k->second.Port >= 1) {
            port = k->second.Port;
        }
    }
    touchPeer(sender, p.Sender.Name, ip, port);

    std::string key;
    if (p.Conv.Type == "direct" || isDirectKey(p.Conv.ID)) key = std::string(kDirectPrefix) + sender;
    else if (!trimSpace(p.Conv.ID).empty()) key = p.Conv.ID;
    else key = "all";

    Msg m;
    m.ID = trimSpace(p.Msg.ID);
    if (m.ID.empty()) m.ID = "in" + randHex(12);
    m.Conv = key;
    m.Kind = p.Msg.Kind.empty() ? "text" : p.Msg.Kind;
    m.Text = p.Msg.Text;
    m.FileID = p.Msg.FileID;
    m.FileName = p.Msg.FileName;
    m.Size = p.Msg.Size;
    m.Ts = p.Msg.Ts > 0 ? p.Msg.Ts : nowTs();
    m.SenderID = sender;
    m.SenderName = p.Sender.Name;
    m.Dir = "in";

    bool added;
    uint64_t gen;
    {
        NodeLock lock(nodeMu);
        added = appendMsgLocked(key, m);
        if (added) {
            bool direct = p.Conv.Type == "direct" || key != p.Conv.ID;
            const std::string& name = direct ? p.Sender.Name : p.Conv.Name;
            const std::string type = direct ? std::string("direct") : p.Conv.Type;
            ensureConvLocked(key, name, type, p.Conv.Members, m.Ts, previewText(m), 1);
            gen = saveAwaitedLocked();
        } else {
            gen = lastSaveLocked();  // the one that holds the earlier copy, or a later one
        }
    }

    if (added && !m.FileID.empty()) pullFile(ip, port, m.FileID, m.FileName, m.SenderID, m.Size);  // queued; does not wait
    if (!waitSaved(gen)) {
        // Not on disk, so not acknowledged: the sender keeps the message and tries
        // again. It stays in memory here, so a retry finds it already logged and is
        // answered (as a duplicate) once a save holds it.
        writeJSON(rep, errorReply("save"));
        rep.status = 503;
        return;
    }
    writeJSON(rep, JsonObject().set("dup", !added).set("ok", true));
}
