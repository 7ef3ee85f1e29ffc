// node.h -- the node's records, its process-wide state, the node lock, and the
// functions that units call across each other, grouped by the unit that owns them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "http_client.h"
#include "json.h"

inline constexpr const char* kVersion = "1.0.0";
inline constexpr int64_t kDefaultPeerPort = 8090;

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
    std::map<std::string, std::vector<Msg>> Msgs;
    std::map<std::string, FileRec> Files;
    std::optional<std::vector<OutItem>> Outbox;
    std::map<std::string, ::Known> Known;
};

// A moment as both clocks saw it: ages are measured on the monotonic clock, and the
// wall-clock reading is what is shown as Unix seconds.
struct Stamp {
    std::chrono::steady_clock::time_point mono;
    std::chrono::system_clock::time_point wall;
};
Stamp stampNow();
int64_t stampUnixSeconds(const Stamp& s);  // whole seconds, fraction dropped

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
// whose name ends in Locked requires the caller to hold nodeMu; every other function
// must be called without it (the lock is not re-entrant). Never make a socket call, a
// peer request or a file write while holding it: saveLocked only takes a snapshot,
// and the saver thread writes it (save.cpp).
// dataDir and httpPort are set once during start-up and read without the lock.

class NodeMutex {
public:
    void lock() {
        m_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void unlock() {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        m_.unlock();
    }
    bool heldByMe() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    std::mutex m_;
    std::atomic<std::thread::id> owner_{};
};

extern NodeMutex nodeMu;
extern DB db;
extern std::map<std::string, PeerLive> livePeers;           // node id -> peer
extern std::map<std::string, boost::json::object> smartInfos;  // device id -> last announcement
extern std::map<std::string, Stamp> smartSeen;              // device id -> when announced
extern std::map<std::string, Stamp> helloReplyAt;           // source IP -> last unicast reply

extern std::string dataDir;
extern int64_t httpPort;

// Debug builds check the lock contract at the top of functions.
#ifndef NDEBUG
#include <cassert>
#define REQUIRE_LOCKED() assert(nodeMu.heldByMe() && "caller must hold nodeMu")
#define REQUIRE_UNLOCKED() assert(!nodeMu.heldByMe() && "caller must not hold nodeMu")
#else
#define REQUIRE_LOCKED() ((void)0)
#define REQUIRE_UNLOCKED() ((void)0)
#endif

// ---- HTTP request and reply, as handlers see them (http_front.cpp) --------------

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;      // exactly as sent
    std::string target;      // the request target as sent
    std::string path;        // percent-decoded path
    std::string rawQuery;    // text after "?", still encoded
    HttpHeaders headers;     // in arrival order
    std::string remoteAddr;  // "ip:port" of the client
    std::string remoteIP;    // host part of remoteAddr ("" when it has none)
    // Reads up to n bytes of the body into buf: the count, 0 at its end, -1 on failure.
    std::function<int64_t(char* buf, size_t n)> readBody;
};

struct HttpReply {
    int status = 200;
    bool cors = false;  // the five cross-origin headers, written by the server (cors())
    HttpHeaders headers;
    std::string body;
    // When set, the body is streamed from this open file (fileSize bytes) instead.
    std::shared_ptr<std::FILE> file;
    int64_t fileSize = 0;
};

using HttpHandler = void (*)(HttpReply&, HttpRequest&);

// Where a route's handler runs (the server's threads are described in http_server.cpp).
enum class RunsOn {
    IoThread,    // never blocks and reads no body (req.readBody is empty)
    Pool,        // may block; its JSON body is read whole by the server first
    StreamPool,  // streams its body or its reply to or from disk
};

struct Route {
    const char* path;
    HttpHandler handler;
    RunsOn runs;
};

// http_front.cpp -- server, CORS wrapper, replies, status page, URL helpers
std::string headerValue(const HttpRequest& req, std::string_view name);  // first value, any case
std::string queryValue(const HttpRequest& req, std::string_view name);   // first value, decoded
void setHeader(HttpReply& rep, std::string_view name, std::string value);  // replaces any earlier
void cors(HttpReply& rep);
void writeJSON(HttpReply& rep, const JsonObject& value);
void plainError(HttpReply& rep, int status, std::string_view text);
// Reads the first JSON value of the request body; nothing on a missing or bad body.
std::optional<boost::json::value> readJsonBody(HttpRequest& req, JsonParseOptions opt = {});
void rootPage(HttpReply& rep, HttpRequest& req);
void handleCsiState(HttpReply& rep, HttpRequest& req);
void handleRcPlaceholder(HttpReply& rep, HttpRequest& req);
// Lexical path cleaning: repeated separators, "." and ".." resolved; "" becomes ".".
std::string cleanPath(std::string_view path, char sep);

// The reply made without a handler (preflight, a target that is no path, a redirect):
// nullptr once rep holds it; otherwise the route whose handler makes it. Sets the
// cross-origin headers first.
const Route* routeFor(HttpReply& rep, HttpRequest& req);
void setRoutes(std::span<const Route> routes);
// Splits a request target into its decoded path and raw query; false for a target
// that is neither a path from the root, "*" nor a full URL, or has a bad escape.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery);
bool equalsNoCase(std::string_view a, std::string_view b);  // ASCII letters in any case

// ---- http_server.cpp -- the listening socket and the server on it ------------------
// bindHttp returns the error text on failure; port 0 (any free port, the system's
// choice) only when anyPortAllowed.
std::optional<std::string> bindHttp(int64_t port, bool anyPortAllowed);
int64_t boundHttpPort();  // the port the listener holds (the system's choice for port 0)
void startHttpServer(std::span<const Route> routes);  // serves on its own threads
void closeHttpServer();                               // listener and every connection, at once
// The server's reading of one connection, for tests and fuzzing: the bytes arrive in
// the given pieces (one or more reads each), then the connection ends; every request
// goes to `handler`, and what the server wrote back is returned.
std::string serveConnectionFromPieces(std::span<const std::string_view> pieces, HttpHandler handler);
// The same reading steps over memory, with no socket and no thread: the handler runs
// on the caller's thread, and the replies (and the server's refusals) come back as
// the server writes them, Date headers and all. For fuzzing.
std::string serveRequestsFromPieces(std::span<const std::string_view> pieces, HttpHandler handler);

// ---- url.cpp -- percent-encoding forms ----------------------------------------------
// Decoding: %XX is a byte, every other byte stays; false on a "%" without two hex
// digits. In query form "+" is a space.
bool queryUnescape(std::string_view s, std::string& out);
bool pathUnescape(std::string_view s, std::string& out);
// Encoding, byte by byte, with uppercase hex digits. ASCII letters and digits stay, and:
std::string queryEscape(std::string_view s);        // - _ . ~ (a space becomes "+"): ids, actions
std::string pathSegmentEscape(std::string_view s);  // - _ . ~ $ & + : = @: the filename* parameter
std::string escapeUrlPath(std::string_view s);      // - _ . ~ $ & + , / : ; = @: a Location path
std::string escapeNonAscii(std::string_view s);     // every ASCII byte: a Location query
// What cannot stand in a URL as it is (spaces, quotes, non-ASCII bytes...), escaped
// the way browsers do before they parse one; "%" stays, so encoded text passes as it is.
std::string escapeUrlText(std::string_view s);

// ---- text.cpp -- UTF-8 helpers --------------------------------------------------------
// Decodes the character at s[i]: returns its length, with each byte that is not part of
// valid UTF-8 counted as a character of its own (cp = U+FFFD, length 1).
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp);
void appendUtf8(std::string& out, char32_t cp);
bool isUnicodeSpace(char32_t c);  // the Unicode White_Space characters
bool validUtf8(std::string_view s);
std::string trimSpace(std::string_view s);  // white space removed at both ends
// Lower-cases as far as a comparison with ASCII (or CJK) text can tell: ASCII letters,
// and the two non-ASCII capitals whose lower case is ASCII (U+0130 to "i", the Kelvin
// sign to "k"); everything else is kept byte for byte. For name endings and keywords.
std::string lowerForMatch(std::string_view s);

// ---- options.cpp -- the command line ------------------------------------------------
struct Options {
    std::string name;
    int64_t port = 8090;
    std::string data;
};
enum class ParseResult { Ok, Help, Error };
// Parses the arguments after the program name. For Help and Error, `message` is
// what goes to standard error (the usage, after the error line for Error).
ParseResult parseCommandLine(const std::vector<std::string>& args, const std::string& program, Options& opt,
                             std::string& message);

// ---- store.cpp -- node.json, identifiers, time ----------------------------------
// When node.json is there but can be neither read nor moved aside, loadDB sets
// *fatal to the line to log, and the node must not start (nor save).
DB loadDB(const std::string& nameOption, std::string* fatal = nullptr);
std::string randHex(int64_t n);
double nowTs();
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
// Where node.json lives, and the "files" folder beside it.
std::string nodeJsonPath();
std::string filesDir();
// Runs work(i) for each i below n on up to `threads` threads, this one among them
// (fewer when no more can be started); false when a call of work threw.
bool parallelFor(size_t n, size_t threads, const std::function<void(size_t)>& work);

// ---- log_lines.cpp -- the log, and the wording of its lines about deliveries and fetches
// One log line on standard error, with the local date and time in front.
void logLine(std::string_view text);
std::string errnoText(int e);  // the system's text for an errno value
// Outside text made safe for a line: controls (CR, LF and the rest), line separators
// and direction overrides escaped, invalid UTF-8 bytes as \xNN, cut after 80 characters.
std::string logText(std::string_view s);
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
uint64_t saveLocked();
// The newest save unless its write failed, else a new one: what a reply waits for
// when an earlier save already holds what it acknowledges (a duplicate delivery).
uint64_t lastSaveLocked();
bool waitSaved(uint64_t gen);
// The save keeps each part of node.json encoded until it changes, so every change of
// a persisted record is followed, under nodeMu, by the mark for what changed. Debug
// builds check at each save of a small record that the kept parts equal encodeDB.
void convChangedLocked(const std::string& key);
void logChangedLocked(const std::string& key);
// One message added at the end of the log, after `dropped` were dropped from its front.
void logAppendedLocked(const std::string& key, size_t dropped);
void fileChangedLocked(const std::string& id);
void knownChangedLocked(const std::string& id);
void outboxAppendedLocked();  // one entry added at the end of the outbox
void outboxChangedLocked();   // any other change of the outbox
void dbReplacedLocked();      // db assigned or edited wholesale: everything is encoded anew
// The document the next save would write, from the kept parts ("" when a value cannot
// be encoded).
std::string keptEncodingLocked();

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
std::vector<std::string> broadcastIPs();
// The local address as last enumerated (by the broadcast loop every cycle, and at
// start-up): what /api/ping and /api/state show.
void setLocalIP(std::string ip);
std::string cachedLocalIP();
std::string subnetOf(std::string_view ip);

std::string helloJSON();
void startUDP();
void broadcastLoop();  // never returns
// One datagram of the hello port, handled as read at `now`; true when it was a hello
// that got a reply.
bool handleDatagram(std::string_view data, const std::string& srcIP, const Stamp& now);
void touchPeer(const std::string& id, const std::string& name, const std::string& ip, int64_t port);
void touchPeerAt(const std::string& id, const std::string& name, const std::string& ip, int64_t port,
                 const Stamp& now);
std::vector<PeerLive*> liveTargetsLocked(const std::string& key);
std::string firstString(const boost::json::object& o, std::initializer_list<std::string_view> keys);
JsonObject buildState();
void handlePing(HttpReply& rep, HttpRequest& req);  // also /api/health
void handleState(HttpReply& rep, HttpRequest& req);

// Bounds on what datagrams from anyone on the LAN can make the tables hold. A full
// table first drops what no rule needs any more (peers no longer live, reply times
// older than the spacing, the known contacts heard longest ago that are not live);
// a newcomer that still finds no room is not recorded.
inline constexpr size_t kMaxLivePeers = 4096;
inline constexpr size_t kMaxHelloReplies = 4096;
inline constexpr size_t kMaxKnown = 8192;

// ---- smart.cpp -- smart-device registry and command relay -------------------------
// An announcement heard by the receive loop (tag already checked); takes nodeMu itself.
void smartAnnounce(const boost::json::object& o, const std::string& srcIP);
boost::json::array smartListLocked();
inline constexpr size_t kMaxSmartDevices = 256;  // a full registry drops offline devices first
void handleSmartList(HttpReply& rep, HttpRequest& req);
void handleSmartDetail(HttpReply& rep, HttpRequest& req);
void handleSmartCmd(HttpReply& rep, HttpRequest& req);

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
bool appendMsgLocked(const std::string& key, Msg m);  // false for a duplicate id in that log
std::string previewText(const Msg& m);
void ensureConvLocked(const std::string& key, const std::string& name, const std::string& type,
                      const std::optional<std::vector<std::string>>& members, double ts, const std::string& preview,
                      int64_t unread);
PayloadConv convInfoLocked(const std::string& key);  // Members always set
// The payload's one written form, and its strict reading (false: reject the body).
void writeInboxPayload(JsonOut& w, const InboxPayload& p);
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
void postInboxAsync(const std::string& ip, int64_t port, std::shared_ptr<const std::string> body, PostDone done);
bool postInbox(const std::string& ip, int64_t port, const std::string& body);  // waits: delivered or not
using InboxPoster = std::function<void(const std::string& ip, int64_t port, std::shared_ptr<const std::string> body,
                                       PostDone done)>;
// False when nothing was queued: an empty peer id, or that peer and message queued already.
bool queueOutLocked(const std::string& peerID, const std::string& mid, const std::string& body);
void flushOutbox(const InboxPoster& post = postInboxAsync);  // one outbox pass; takes nodeMu itself
void startOutboxTicker();
void handleConvs(HttpReply& rep, HttpRequest& req);
void handleMessages(HttpReply& rep, HttpRequest& req);
void handleRead(HttpReply& rep, HttpRequest& req);
void handleSend(HttpReply& rep, HttpRequest& req);
void handleInbox(HttpReply& rep, HttpRequest& req);

// ---- files.cpp -- upload, download, fetch from peers -----------------------------
void pullFile(std::string host, int64_t port, std::string fileID, std::string fileName);
void handleUpload(HttpReply& rep, HttpRequest& req);
void handleFile(HttpReply& rep, HttpRequest& req);
// At start-up, before serving: removes the temporary files (uploads and fetches being
// received, stored files moved aside) that an earlier run left in the files folder.
void removeTempFiles();
// A name from outside made safe for the file system: never empty, none of \/:*?"<>|,
// at most 120 bytes (its end kept), always valid UTF-8.
std::string safeName(std::string_view name);
bool isImgName(std::string_view name);         // .jpg .jpeg .png .gif .bmp .webp, any case
std::string mimeByExt(std::string_view name);  // the media type of a picture's name

// ---- webapp.cpp -- the chat page at /app/, served from files built into the program -----
struct WebFile {
    std::string_view name;   // file name in web/, e.g. "app.js"
    std::string_view bytes;
    std::string_view etag;   // quoted, from the file's hash
};
extern const std::span<const WebFile> webFiles;  // generated from web/ at build time
void handleApp(HttpReply& rep, HttpRequest& req);  // "/app", "/app/" and "/app/<file>"

// ---- platform_*.cpp -- the few calls that differ between operating systems --------
std::vector<std::string> commandLineArgs(int argc, char** argv);  // UTF-8, program name first
std::string homeDir();   // "" when unknown
std::string hostName();  // "" when unknown
std::FILE* openFileRead(const std::string& path);               // path in UTF-8
std::FILE* createFile(const std::string& path, int perm);       // create or truncate, for writing
bool makeDirs(const std::string& path);                          // with parents, 0755
bool replaceFile(const std::string& from, const std::string& to);  // rename over
// For saves that must survive a power loss: syncFile writes out f's buffer and
// flushes the file to the storage device; replaceFileDurably renames over and
// flushes the rename. Both set errno on failure.
bool syncFile(std::FILE* f);
bool replaceFileDurably(const std::string& from, const std::string& to);
bool removeFile(const std::string& path);
// The names (UTF-8) of the entries of a folder, without "." and ".."; none when it
// cannot be read.
std::vector<std::string> listDir(const std::string& path);
int64_t regularFileSize(std::FILE* f);  // size of an open regular file, or -1 (a folder opens too)
std::string joinPath(std::string_view a, std::string_view b);  // joined and cleaned
void randomBytes(void* buf, size_t n);  // cryptographically secure
// Waits up to ms milliseconds (-1: no limit) for a socket to be readable (something to
// read, or its end) or writable; false when the time ran out.
bool waitSocket(uintptr_t socketHandle, bool forWrite, int ms);
// Sends up to count bytes of an open file, from offset, on a non-blocking socket: the
// count sent, 0 when the file has nothing at offset, -1 when the socket would block,
// -2 on failure. sendfile where the system has it.
int64_t sendFileRange(uintptr_t socketHandle, std::FILE* f, int64_t offset, size_t count);
size_t cpuCount();            // the CPUs this process may run on
bool socketPair(uintptr_t handles[2]);  // two connected stream sockets; false where there are none
int64_t raiseOpenFileLimit();  // soft limit raised to the hard one; the result, or -1 for none
// Memory straight from the system, returned to it by freePages (n as allocated).
void* allocPages(size_t n);
void freePages(void* p, size_t n);
void consoleSetup();                                          // UTF-8 console output
void writeStdout(std::string_view utf8);
void writeStderr(std::string_view utf8);
std::string localTimeStamp();      // "YYYY/MM/DD HH:MM:SS" in local time
void blockShutdownSignals();       // before any thread starts
void waitForShutdownSignal();      // returns at the first interrupt or termination
void shutdownSignalHandled();      // the orderly shutdown is done (Windows holds the close until then)

// reuse_*.cpp -- the address-reuse option on a socket that is not yet bound.
// Returns 0, or the system's error number.
int setReuse(uintptr_t socketHandle);
// The same option for the HTTP listener where the system wants it: on POSIX, so a
// restarted node binds at once despite connections in TIME_WAIT; never on Windows,
// where it would let a second program share a port that is already in use.
void setListenerReuse(uintptr_t socketHandle);

