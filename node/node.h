// node.h -- the node's records, its process-wide state, the node lock, and the
// functions that units call across each other, grouped by the unit that owns them.
// The headers below it (HTTP, URL, text, JSON, clock, log, platform, protocol) know
// nothing of the node and never include this one.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "clock.h"
#include "http.h"
#include "json.h"
#include "log.h"
#include "platform.h"
#include "protocol.h"
#include "text.h"
#include "thread_safety.h"
#include "url.h"

// ---- Records persisted in node.json (fields in their JSON order) ----------------

struct Conv {
    std::string ID;
    std::string Name;
    std::string Type;
    std::string PeerID;
    std::optional<std::vector<std::string>> Members;
    std::string Last;
    double Ts = 0;
    int64_t Unread = 0;
    double SeenTs = 0;
    bool Online = false;
};

struct Msg {
    std::string ID;
    std::string Conv;  // left out of the JSON when empty
    std::string Kind;
    std::string Text;
    std::string FileID;
    std::string FileName;
    int64_t Size = 0;
    double Ts = 0;
    std::string SenderID;
    std::string SenderName;
    std::string Dir;
    std::string Fst;  // left out of the JSON when empty
};

// A conversation's log, oldest first: the messages of a vector from first_ on. A log
// at its cap drops its oldest message for each one added; dropping from the front only
// moves first_ (the dropped messages are emptied at once), and their room is taken
// back by one move of the rest when the vector is full, instead of growing it. So a
// message added costs about the same at any length instead of moving all the others,
// and the log stays in one block no larger than a plain vector's.
class MsgLog {
public:
    using value_type = Msg;
    using iterator = std::vector<Msg>::iterator;
    using const_iterator = std::vector<Msg>::const_iterator;

    MsgLog() = default;
    MsgLog(std::initializer_list<Msg> msgs) : v_(msgs) {}

    iterator begin() { return v_.begin() + std::ptrdiff_t(first_); }
    iterator end() { return v_.end(); }
    const_iterator begin() const { return v_.begin() + std::ptrdiff_t(first_); }
    const_iterator end() const { return v_.end(); }
    size_t size() const { return v_.size() - first_; }
    bool empty() const { return v_.size() == first_; }
    Msg& operator[](size_t i) { return v_[first_ + i]; }
    const Msg& operator[](size_t i) const { return v_[first_ + i]; }
    Msg& back() { return v_.back(); }
    const Msg& back() const { return v_.back(); }
    void push_back(Msg m) {
        if (first_ > 0 && v_.size() == v_.capacity()) {
            v_.erase(v_.begin(), v_.begin() + std::ptrdiff_t(first_));
            first_ = 0;
        }
        v_.push_back(std::move(m));
    }
    void clear() {
        v_.clear();
        first_ = 0;
    }
    iterator insert(const_iterator at, Msg m) { return v_.insert(at, std::move(m)); }
    iterator erase(const_iterator at) { return erase(at, at + 1); }
    iterator erase(const_iterator from, const_iterator to) {
        if (from != begin() || from == to) return v_.erase(from, to);
        size_t n = static_cast<size_t>(to - from);
        for (size_t i = first_; i < first_ + n; ++i) v_[i] = Msg{};
        first_ += n;
        if (first_ == v_.size()) clear();
        return begin();
    }

private:
    std::vector<Msg> v_;
    size_t first_ = 0;
};

struct FileRec {
    std::string ID;
    std::string Name;
    std::string Path;
    int64_t Size = 0;
    std::string Kind;
};

struct OutItem {
    std::string PeerID;
    std::string Mid;
    std::string Body;
    int64_t At = 0;
};

struct Known {
    std::string ID;
    std::string Name;
    std::string IP;
    int64_t Port = 0;
    double LastSeen = 0;
};

// Tables are ordered maps: std::string compares bytes as unsigned, so iteration (and
// so the JSON form) is in ascending byte order of the keys.
struct DB {
    std::string ID;
    std::string Name;
    std::map<std::string, Conv> Convs;
    std::map<std::string, MsgLog> Msgs;
    std::map<std::string, FileRec> Files;
    std::optional<std::vector<OutItem>> Outbox;
    std::map<std::string, ::Known> Known;
};

// A peer heard in this run.
struct PeerLive {
    std::string ID;
    std::string Name;
    std::string IP;
    int64_t Port = 0;
    Stamp Last;
};

// ---- The node lock and the state it guards ------------------------------------
//
// Everything below is guarded by nodeMu: db and the four in-memory tables. A function
// whose name ends in Locked requires the caller to hold nodeMu (REQUIRES); every other
// function must be called without it, and those that take it say so (EXCLUDES). Never
// make a socket call, a peer request or a file write while holding it: saveLocked only
// takes a snapshot, and the saver thread writes it (save.cpp).
// dataDir and httpPort are set once during start-up and read without the lock.
//
// The lock is not re-entrant: a thread that takes it again while holding it stops the
// process with a message (in every build), rather than deadlocking silently. clang's
// analysis (-Wthread-safety, scripts/lockcheck) checks the rest at compile time.
//
// The node's mutexes and their order. nodeMu comes first: while holding it a thread
// takes no other lock but the saver's (saveLocked hands it a snapshot). Every other
// mutex is a leaf: held for a few fields, with no other lock taken, no function that
// takes nodeMu called and no callback run while it is held. So no two locks are ever
// taken in the opposite order.
//   nodeMu                   here: the record and the tables
//     Saver::mu              save.cpp: the saver's queue and what it has written
//   leaves:
//   localIPMu                presence.cpp: the local address last enumerated, and the
//                            id and name that /api/ping shows
//   ownMu                    access.cpp: the machine's own addresses, for -api local
//   lanCheckMu, pageMu       notice.cpp: the self-check, and the page in view
//   PostBatch::mu            messaging.cpp: the posts of one send or outbox pass
//   fetchMu                  files.cpp: the queue of fetches from peers
//   PartialWriter::mu        files.cpp: a running fetch's partial file, between the
//                            client's thread and a clean stop
//   HttpClient::Impl::mu     http_client.cpp: idle connections and requests in flight;
//     and Wait::mu             a blocking request's own, waiting for its answer
//   Pool::mu_, Worker::waitMu  http_server.cpp: the handler pool's queue, and a
//                            worker's connections waiting for room
// and innermost of all:
//   EventHub::mu_            events.cpp: the ring of events and the open streams. It
//                            may be taken while any other lock is held (publishing
//                            from an editor, say); none is taken while it is held.

// Set on a thread that published events while it held nodeMu: the wake-ups of their
// streams are made once it releases nodeMu (events.cpp), outside the lock.
inline thread_local bool streamWakesDeferred = false;
void runDeferredWakes() noexcept;

class CAPABILITY("mutex") NodeMutex {
public:
    void lock() ACQUIRE() {
        if (heldByMe()) reentered();
        m_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void unlock() RELEASE() {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        m_.unlock();
        if (streamWakesDeferred) runDeferredWakes();
    }
    // Relaxed is enough: only the holder stores its own id, and it sees its own stores.
    bool heldByMe() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    [[noreturn]] static void reentered();  // logs and aborts (store.cpp)
    std::mutex m_;
    std::atomic<std::thread::id> owner_{};
};
using NodeLock = ScopedLock<NodeMutex>;  // NodeLock lock(nodeMu);

extern NodeMutex nodeMu;
// The node record, read-only: it changes only through the editors (save.cpp).
extern const DB& db GUARDED_BY(nodeMu);
extern std::map<std::string, PeerLive> livePeers GUARDED_BY(nodeMu);           // node id -> peer
extern std::map<std::string, boost::json::object> smartInfos GUARDED_BY(nodeMu);  // device id -> last announcement
extern std::map<std::string, Stamp> smartSeen GUARDED_BY(nodeMu);              // device id -> when announced
extern std::map<std::string, Stamp> helloReplyAt GUARDED_BY(nodeMu);           // source IP -> last unicast reply

extern std::string dataDir;
extern int64_t httpPort;

// ---- status_page.cpp -- the page at "/" and the fixed replies of absent features ---
void rootPage(HttpReply& rep, HttpRequest& req) EXCLUDES(nodeMu);
JsonObject csiPlaceholder();  // also the "csi" member of /api/state
void handleCsiState(HttpReply& rep, HttpRequest& req);
void handleRcPlaceholder(HttpReply& rep, HttpRequest& req);

// ---- options.cpp -- the command line ------------------------------------------------
struct Options {
    std::string name;
    int64_t port = kDefaultHttpPort;
    std::string data;
    bool apiLocal = false;             // -api local
    std::vector<std::string> origins;  // -origins, each as browsers write an Origin
};
enum class ParseResult { Ok, Help, Error };
// Parses the arguments after the program name. For Help and Error, `message` is
// what goes to standard error (the usage, after the error line for Error).
ParseResult parseCommandLine(const std::vector<std::string>& args, const std::string& program, Options& opt,
                             std::string& message);

// ---- store.cpp -- node.json, identifiers (the clock: clock.h) ------------------------
// When node.json is there but can be neither read nor moved aside, loadDB sets
// *fatal to the line to log, and the node must not start (nor save).
// *folding (when given) is set when the record is exactly node.json with records of
// the journal replayed onto it (id and name as stored): the start-up save then only
// folds the journal into node.json, and what it writes is on disk already.
DB loadDB(const std::string& nameOption, std::string* fatal = nullptr, bool* folding = nullptr);
std::string randHex(int64_t n);
std::string encodeDB(const DB& d);
// Below this, one core reads the whole of node.json sooner than several could start.
inline constexpr size_t kParallelLoadBytes = 1 << 20;
// node.json's text read into d as loading reads it: false when it is no node record.
// The logs of a text of at least parallelFrom bytes are read on several cores.
bool decodeDB(std::string_view text, DB& d, size_t parallelFrom = kParallelLoadBytes);
// Record encoders shared by replies and payloads.
void writeConv(JsonOut& w, const Conv& c);
void writeMsg(JsonOut& w, const Msg& m);
void writeFileRec(JsonOut& w, const FileRec& f);
void writeOutItem(JsonOut& w, const OutItem& o);
void writeKnown(JsonOut& w, const Known& k);
JsonRaw msgJson(const Msg& m);
// Reading records by the reading rules (r.bad notes wrong-typed values).
void readConv(JsonFieldReader& r, const boost::json::value& v, Conv& c);
void readMsg(JsonFieldReader& r, const boost::json::value& v, Msg& m);
void readFileRec(JsonFieldReader& r, const boost::json::value& v, FileRec& f);
void readOutItem(JsonFieldReader& r, const boost::json::value& v, OutItem& o);
// Where node.json lives, and the "files" folder beside it.
std::string nodeJsonPath();
std::string filesDir();
// Runs work(i) for each i below n on up to `threads` threads, this one among them
// (fewer when no more can be started); false when a call of work threw.
bool parallelFor(size_t n, size_t threads, const std::function<void(size_t)>& work);

// ---- journal.cpp -- node.journal: framing and its header (replay: store.cpp) -----------
// The changes made since node.json was last written whole, one record per save, each
// framed with its length and a CRC-32C; the first frame names the node.json it follows.
uint32_t crc32c(uint32_t crc, std::string_view bytes);  // crc32c(0, b): of b; crc32c(c(a), b): of a then b
inline constexpr size_t kJournalFrameHead = 8;          // length and CRC
void appendJournalFrame(std::string& out, std::string_view payload);
std::string journalHeader(uint64_t nodeJsonBytes, uint32_t nodeJsonCrc);  // a whole frame
// A header appended before a node.json is written while records go on: that node.json,
// and the offset of the first record it does not hold.
std::string journalMark(uint64_t nodeJsonBytes, uint32_t nodeJsonCrc, uint64_t recordsFrom);
struct JournalFrame {
    size_t at;                // where the frame begins
    std::string_view payload;
    bool ok;                  // its CRC matches
};
// The whole frames of a journal, in order; tail is the count of bytes after the last
// (a frame cut short).
std::vector<JournalFrame> splitJournal(std::string_view bytes, size_t& tail);
// store.cpp: applies one record to d; false when it is not a record or does not fit d
// (d may then be partly changed).
bool applyJournalRecord(std::string_view payload, DB& d);
// Replays a journal's bytes onto d, the record read from nodeJson (the text of
// node.json it was read from). Torn: the records before a cut-short or mismatched
// last frame were applied. Foreign: the journal follows another node.json (nothing
// applied). Bad: record badRecord (0: the header) is damaged or does not fit; d holds
// node.json and the records before it. A node.json that a mark names gets the records
// from the offset the mark gives; marks are no records (applied does not count them).
struct JournalReplay {
    enum Result { Ok, Torn, Foreign, Bad } result = Ok;
    size_t applied = 0;    // records applied
    size_t tornBytes = 0;  // bytes dropped at the end (Torn)
    size_t badRecord = 0;
};
JournalReplay replayJournal(std::string_view bytes, std::string_view nodeJson, DB& d);
std::string nodeJournalPath();

// ---- log_lines.cpp -- the wording of the log's lines about deliveries and fetches (the
// log itself: log.h)
// A peer's id, name and address, copied from the peer tables. peerText is how a line
// names it: the id, then what is known of the name and address.
struct PeerRef {
    std::string ID;
    std::string Name;
    std::string IP;    // empty when unknown
    int64_t Port = 0;  // 0 or below: the default port
};
std::string peerText(const PeerRef& p);
// Why a request to a peer failed: the failure, or the status of an answer that came.
std::string failureText(HttpFailure f, int status, std::chrono::seconds limit);
std::string waitedText(int64_t seconds);  // "12 秒", "3 分 5 秒", "2 小时 7 分", "1 天 4 小时"
// Each of these is logged once per outbox entry: when it is queued, and when it is
// delivered by an outbox pass or dropped after 7 days; failing passes log nothing.
std::string outboxQueuedLine(const std::string& mid, const PeerRef& peer, const std::string& reason);
std::string outboxDeliveredLine(const std::string& mid, const PeerRef& peer, int64_t waited);
std::string outboxDroppedLine(const std::string& mid, const PeerRef& peer);
std::string fetchFailedLine(const std::string& fileID, const std::string& fileName, const std::string& host,
                            int64_t port, const std::string& reason);

// ---- save.cpp -- node.json written whole after each change, encoding only what changed
// saveLocked takes a snapshot of the record and returns its generation; the saver
// thread writes it (with later ones, never after a later one) and flushes it to the
// storage device. waitSaved(gen) blocks until that generation or a later one is on
// disk (true), or the write that should hold it failed (false). A reply that
// acknowledges a change waits for the save that holds it.
uint64_t saveLocked() REQUIRES(nodeMu);
// The same, for a change whose caller goes on to wait for it (waitSaved, or
// writeJSONWhenSaved): the saver thread is not woken for it, since its waiter writes
// it itself when nothing else is being written, and wakes the saver when it cannot.
uint64_t saveAwaitedLocked() REQUIRES(nodeMu);
// The newest save unless its write failed, else a new one: what a reply waits for
// when an earlier save already holds what it acknowledges (a duplicate delivery).
uint64_t lastSaveLocked() REQUIRES(nodeMu);
// The last save of a clean stop: node.json then holds the whole record alone, as for
// an older build, a backup or a person, and the journal is gone (the next save
// writes node.json whole again). Waited for like any save.
uint64_t finalSaveLocked() REQUIRES(nodeMu);
bool waitSaved(uint64_t gen) EXCLUDES(nodeMu);
// How long changes must have stopped before the journal is folded into node.json, and
// the least time between two such folds (60 s and 30 min; tests make them short).
void setQuietSpell(std::chrono::steady_clock::duration spell, std::chrono::steady_clock::duration spacing);
// Called by the saver thread after each step of a compaction made beside the appends
// (1: the node.json to come measured; 2: its mark in the journal; 3: node.json written;
// 4: the journal follows it), with the journal free for others to append to. For the
// tests, which look at the files as a crash would leave them.
void observeFolds(std::function<void(int step)> f);
// Writes the reply to a change once the save that holds it (gen; 0: nothing was
// saved) is on disk, with "saved":false added at its end when that save failed: the
// change is made and shown, but reaches node.json only with a later save.
void writeJSONWhenSaved(HttpReply& rep, JsonObject reply, uint64_t gen) EXCLUDES(nodeMu);
// The document the next save would write, from the kept parts ("" when a value cannot
// be encoded).
std::string keptEncodingLocked() REQUIRES(nodeMu);

// ---- save.cpp -- the editors: the one way to change the record ----------------------
// db is the record as every unit reads it: const. A part of it is changed only through
// an editor here, which hands the part out for changing and marks it changed in the
// same call, so that the next save encodes it anew (the save keeps every other part
// encoded from earlier saves). What is handed out is changed before nodeMu is released
// and never kept past that; the save reads a marked part from the record itself, so a
// mark made as the part is handed out covers whatever the caller then does with it.
// Each editor records exactly which part changed and how, in one place (save.cpp):
// anything else that must follow every change of the record hangs off it there.
// Builds with assertions (every Linux build) check at each save of a record under
// 1 MB that the kept parts equal encodeDB.
Conv& editConvLocked(const std::string& key) REQUIRES(nodeMu);  // an empty record (no id either) when new
// m added at the end of key's log (made when missing), then the oldest dropped until
// at most cap remain.
void appendLogLocked(const std::string& key, Msg m, size_t cap) REQUIRES(nodeMu);
MsgLog& editLogLocked(const std::string& key) REQUIRES(nodeMu);  // any other change of a log
FileRec& editFileLocked(const std::string& id) REQUIRES(nodeMu);           // an empty record when new
::Known& editKnownLocked(const std::string& id) REQUIRES(nodeMu);          // an empty record when new
void eraseKnownLocked(const std::string& id) REQUIRES(nodeMu);
void appendOutboxLocked(OutItem o) REQUIRES(nodeMu);  // the outbox is made when absent
// Removes the outbox entries at these positions (ascending, each within the list).
// The outbox is there afterwards: an empty list where it was absent.
void removeOutboxLocked(const std::vector<size_t>& positions) REQUIRES(nodeMu);
std::vector<OutItem>& editOutboxLocked() REQUIRES(nodeMu);  // any other change of the outbox; made when absent
DB& editDBLocked() REQUIRES(nodeMu);  // the whole record, replaced or edited wholesale: everything is encoded anew

// ---- presence.cpp -- interfaces, hellos, receive loop, peer table, status ---------
// An interface as the system lists it (netif_*.cpp), and each of its addresses: 4 or
// 16 bytes, with the network mask when the system reports one.
struct RawAddr {
    std::vector<uint8_t> IP;
    std::optional<std::vector<uint8_t>> Mask;
};
struct RawIface {
    std::string Name;
    bool Up = false;
    bool Loopback = false;
    bool AddrsRead = true;  // false when its addresses could not be read
    std::vector<RawAddr> Addrs;
};
std::optional<std::vector<RawIface>> listInterfaces();  // netif_*.cpp; nothing when unreadable
// Receive flag that makes a read report a datagram's full length (0 where the system
// reports an oversized datagram as an error instead). netif_*.cpp.
int datagramTruncFlag();

// One usable IPv4 address of an interface; B is its directed broadcast address, or
// 0.0.0.0 when the address came without a four-byte mask.
struct IfaceInfo {
    std::string IP;
    uint8_t B[4] = {0, 0, 0, 0};
    std::string Name;
};
// The selection rules over a listing, apart from the enumeration itself.
std::vector<IfaceInfo> ifaceInfosFrom(const std::vector<RawIface>& raw);
std::string pickLocalIPFrom(const std::vector<IfaceInfo>& list);
std::vector<std::string> broadcastIPsFrom(const std::vector<IfaceInfo>& list);
// The same over a fresh enumeration on every call.
std::vector<IfaceInfo> netInfos();
std::string pickLocalIP();
// The local address as last enumerated (by the broadcast loop every cycle, and at
// start-up): what /api/ping and /api/state show.
void setLocalIP(std::string ip);
std::string cachedLocalIP();
// The node's id and name for /api/ping, set at start-up once the record is loaded
// (they never change after): a ping reads them without nodeMu.
void setPingIdentity(std::string id, std::string name);
// One listing of the interfaces noted for the rest of the node: the local address above,
// and the addresses that -api local takes for this machine (access.h).
void noteInterfaces(const std::vector<IfaceInfo>& infos);
std::string subnetOf(std::string_view ip);

std::string helloJSON() EXCLUDES(nodeMu);
void startUDP();
void broadcastLoop() EXCLUDES(nodeMu);  // never returns
// One datagram of the hello port, handled as read at `now`; true when it was a hello
// that got a reply.
bool handleDatagram(std::string_view data, const std::string& srcIP, const Stamp& now) EXCLUDES(nodeMu);
void touchPeer(const std::string& id, const std::string& name, const std::string& ip, int64_t port)
    EXCLUDES(nodeMu);
void touchPeerAt(const std::string& id, const std::string& name, const std::string& ip, int64_t port,
                 const Stamp& now) EXCLUDES(nodeMu);
std::vector<PeerLive*> liveTargetsLocked(const std::string& key) REQUIRES(nodeMu);
JsonObject buildState() EXCLUDES(nodeMu);
void handlePing(HttpReply& rep, HttpRequest& req) EXCLUDES(nodeMu);  // also /api/health
void handleState(HttpReply& rep, HttpRequest& req) EXCLUDES(nodeMu);

// Bounds on what datagrams from anyone on the LAN can make the tables hold. A full
// table first drops what no rule needs any more (peers no longer live, reply times
// older than the spacing, the known contacts heard longest ago that are not live);
// a newcomer that still finds no room is not recorded.
inline constexpr size_t kMaxLivePeers = 4096;
inline constexpr size_t kMaxHelloReplies = 4096;
inline constexpr size_t kMaxKnown = 8192;

// ---- notice.cpp -- the LAN self-check, and whether a page of the node is open ------
// The self-check as a state machine over monotonic times: alone once hellos have been
// sent with a LAN address for kLanQuietLimit and none came from another node; not
// alone at the next one. Each returns the line to log at a change.
inline constexpr auto kLanQuietLimit = std::chrono::seconds(60);
struct LanCheck {
    std::optional<std::chrono::steady_clock::time_point> quietSince;  // no other node heard since
    bool alone = false;
};
extern const char* const kAloneHint;  // what the log line and the page say, without the tag
std::optional<std::string> lanCheckSent(LanCheck& c, bool hasLanAddress, std::chrono::steady_clock::time_point now);
std::optional<std::string> lanCheckHeard(LanCheck& c, std::chrono::steady_clock::time_point now,
                                         const PeerRef& from);
// The node's own check, with its log lines: after each cycle of hellos, and at each
// hello from another node.
void noteHellosSent(bool hasLanAddress);
void noteNodeHeard(const PeerRef& from);
void handleNotice(HttpReply& rep, HttpRequest& req);

// ---- smart.cpp -- smart-device registry and command relay -------------------------
// An announcement heard by the receive loop (tag already checked); takes nodeMu itself.
void smartAnnounce(const boost::json::object& o, const std::string& srcIP) EXCLUDES(nodeMu);
boost::json::array smartListLocked() REQUIRES(nodeMu);
inline constexpr size_t kMaxSmartDevices = 256;  // a full registry drops offline devices first
void handleSmartList(HttpReply& rep, HttpRequest& req) EXCLUDES(nodeMu);
void handleSmartDetail(HttpReply& rep, HttpRequest& req) EXCLUDES(nodeMu);
void handleSmartCmd(HttpReply& rep, HttpRequest& req) EXCLUDES(nodeMu);

// ---- messaging.cpp -- conversations, delivery, send, inbox, outbox, read API -------
// The delivery payload posted to a peer's /api/inbox (members in their JSON order).
struct PayloadConv {
    std::string ID;
    std::string Type;
    std::string Name;
    std::optional<std::vector<std::string>> Members;  // written as [] when absent
};
struct PayloadMsg {
    std::string ID;
    std::string Kind;
    std::string Text;
    std::string FileID;
    std::string FileName;
    int64_t Size = 0;
    double Ts = 0;
};
struct PayloadSender {
    std::string ID;
    std::string Name;
};
struct InboxPayload {
    PayloadConv Conv;
    PayloadMsg Msg;
    PayloadSender Sender;
};
// Conversations and logs (all but previewText require nodeMu).
bool appendMsgLocked(const std::string& key, Msg m) REQUIRES(nodeMu);  // false for a duplicate id in that log
std::string previewText(const Msg& m);
void ensureConvLocked(const std::string& key, const std::string& name, const std::string& type,
                      const std::optional<std::vector<std::string>>& members, double ts, const std::string& preview,
                      int64_t unread) REQUIRES(nodeMu);
PayloadConv convInfoLocked(const std::string& key) REQUIRES(nodeMu);  // Members always set
// The payload's one written form, and its strict reading (false: reject the body).
std::string encodeInboxPayload(const InboxPayload& p);
bool readInboxPayload(const boost::json::value& v, InboxPayload& p);
// Delivery: what became of one post. Delivered when the peer answered 2xx.
struct PostResult {
    bool delivered = false;
    HttpFailure failure = HttpFailure::None;  // why no answer came, when none did
    int status = 0;                           // the answer's status, when one came
};
using PostDone = std::function<void(const PostResult&)>;
// Starts a post on the shared client and returns; done runs once it has ended, on a
// thread of the client (never inside the call).
void postInboxAsync(const std::string& ip, int64_t port, std::shared_ptr<const std::string> body, PostDone done)
    EXCLUDES(nodeMu);
// Waits: delivered or not.
bool postInbox(const std::string& ip, int64_t port, const std::string& body) EXCLUDES(nodeMu);
using InboxPoster = std::function<void(const std::string& ip, int64_t port, std::shared_ptr<const std::string> body,
                                       PostDone done)>;
// False when nothing was queued: an empty peer id, or that peer and message queued already.
bool queueOutLocked(const std::string& peerID, const std::string& mid, const std::string& body) REQUIRES(nodeMu);
// One outbox pass; takes nodeMu itself.
void flushOutbox(const InboxPoster& post = postInboxAsync) EXCLUDES(nodeMu);
void startOutboxTicker();
void handleConvs(HttpReply& rep, HttpRequest& req) EXCLUDES(nodeMu);
void handleMessages(HttpReply& rep, HttpRequest& req) EXCLUDES(nodeMu);
void handleRead(HttpReply& rep, HttpRequest& req) EXCLUDES(nodeMu);
void handleSend(HttpReply& rep, HttpRequest& req) EXCLUDES(nodeMu);
void handleInbox(HttpReply& rep, HttpRequest& req) EXCLUDES(nodeMu);
void handleOutbox(HttpReply& rep, HttpRequest& req) EXCLUDES(nodeMu);
void handleDeliveries(HttpReply& rep, HttpRequest& req) EXCLUDES(nodeMu);

// ---- files.cpp -- upload, download, fetch from peers -----------------------------
// Fetches a file a received message names, in the background until it is stored (one
// fetch per file id; retried, and resumed, for up to 7 days).
void pullFile(std::string host, int64_t port, std::string fileID, std::string fileName, std::string senderID,
              int64_t size) EXCLUDES(nodeMu);
// A peer heard again after a silence: its waiting fetches try at once, at its address.
void fetchSenderHeard(const std::string& senderID, const std::string& ip, int64_t port) EXCLUDES(nodeMu);
void handleUpload(HttpReply& rep, HttpRequest& req) EXCLUDES(nodeMu);
void handleFile(HttpReply& rep, HttpRequest& req) EXCLUDES(nodeMu);
void handleFetches(HttpReply& rep, HttpRequest& req) EXCLUDES(nodeMu);
void handleFetchRetry(HttpReply& rep, HttpRequest& req) EXCLUDES(nodeMu);
// At start-up, before serving: removes the temporary files (uploads being received,
// stored files moved aside) that an earlier run left in the files folder, and takes
// up again the fetches whose partial files have their sidecar.
void removeTempFiles() EXCLUDES(nodeMu);
// At a clean stop: the partials of the running fetches are flushed and their bytes
// named in their sidecars, so that the next start goes on from all of them.
void flushFetchesForStop() EXCLUDES(nodeMu);
// A name from outside made safe for the file system: never empty, none of \/:*?"<>|,
// at most 120 bytes (its end kept), always valid UTF-8.
std::string safeName(std::string_view name);
bool isImgName(std::string_view name);         // .jpg .jpeg .png .gif .bmp .webp, any case
std::string mimeByExt(std::string_view name);  // the media type of a picture's name

// ---- events.cpp -- the change stream (GET /api/events) ----------------------------
// Small typed events, each with an id "<run>-<seq>" (run: random per process, so an id
// from an earlier run asks for a resync). The hub keeps the last ringSize events: a
// stream that reconnects with a Last-Event-ID still in the ring gets what it missed,
// any other id a "resync" event. Publishing takes only the hub's own mutex (a leaf),
// so it may be called with or without nodeMu, and never waits on a stream.
using EventClock = std::chrono::steady_clock;
inline constexpr auto kHeartbeatPeriod = std::chrono::seconds(15);
inline constexpr auto kStreamStall = std::chrono::seconds(15);  // unread events this long: dropped
inline constexpr size_t kStreamChunk = 64 * 1024;  // written at once, at most (plus one event)
class EventStream;
class EventHub {
public:
    explicit EventHub(size_t ringSize = 1024, size_t maxStreams = 64);
    uint64_t publish(std::string_view type, const JsonObject& data) EXCLUDES(mu_);
    // A new stream after lastEventID ("": from now), nothing when maxStreams are open.
    // visible: the stream of a page of the node that is in view (see visibleStreams).
    std::optional<std::shared_ptr<StreamSource>> open(std::string_view lastEventID, bool visible = false)
        EXCLUDES(mu_);
    // Open streams of pages in view: while there is one, a page of the node is open and
    // in view (/api/notice's page_open), with no request of its own for it.
    size_t visibleStreams() EXCLUDES(mu_);
    // Each open stream gets a heartbeat comment; one with events unread for
    // kStreamStall is ended.
    void heartbeat(EventClock::time_point now) EXCLUDES(mu_);
    struct Counts {
        size_t streams;
        uint64_t dropped;  // streams ended for not reading
        uint64_t lastSeq;
    };
    Counts counts() EXCLUDES(mu_);
    std::string idOf(uint64_t seq) const;

private:
    friend class EventStream;
    void attach(EventStream& s, StreamControl control) EXCLUDES(mu_);
    void detach(EventStream& s) EXCLUDES(mu_);
    bool pull(EventStream& s, std::string& out) EXCLUDES(mu_);

    Mutex mu_;
    const size_t ringSize_;
    const size_t maxStreams_;
    const std::string run_;
    uint64_t nextSeq_ GUARDED_BY(mu_) = 1;
    struct Event {
        uint64_t seq;
        std::string text;  // as written: id, event and data lines, a blank line
    };
    std::deque<Event> ring_ GUARDED_BY(mu_);
    std::vector<EventStream*> streams_ GUARDED_BY(mu_);
    uint64_t dropped_ GUARDED_BY(mu_) = 0;
};
EventHub& eventHub();  // the node's own
// Types: "message" {conv,id,dir}, "conv" {conv}, "peer" {id,online}, "outbox"
// {peer,mid,state: queued|delivered|dropped}, "delivery" {mid,total,delivered,dropped}
// (a sent message's counts, messaging.cpp), "fetch" {file_id,bytes,total,state: fetching|
// waiting|stored|failed}, "notice" {alone,hint}.
void publishEvent(std::string_view type, const JsonObject& data);
std::string lastEventID();  // of the last event published (seq 0 before the first)
void startEventHeartbeat();
void handleEvents(HttpReply& rep, HttpRequest& req) EXCLUDES(nodeMu);

// ---- webapp.cpp -- the chat page at /app/, served from files built into the program -----
struct WebFile {
    std::string_view name;   // path in web/, e.g. "app.js"
    const char* route;       // where it is served: "/app/" and the name
    std::string_view bytes;
    std::string_view etag;   // quoted, from the file's hash
};
extern const std::span<const WebFile> webFiles;  // generated from web/ at build time
void handleApp(HttpReply& rep, HttpRequest& req);  // "/app", "/app/" and "/app/<file>"
std::vector<Route> webAppRoutes();  // "/app", "/app/" and each file's route, to handleApp

