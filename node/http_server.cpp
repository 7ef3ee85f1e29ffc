// http_server.cpp -- the HTTP/1.1 server under the local API.
//
// A few I/O threads (one per CPU the process may run on) hold every connection with
// asynchronous operations: a connection waiting for its next request holds no thread
// and no buffer. Each connection belongs to one I/O thread for its whole life; its
// header is read and parsed there, and the route table (main.cpp) says where its
// handler runs:
//   - IoThread: on the I/O thread itself, for handlers that never block;
//   - Pool: on the handler pool, for handlers that save or talk to peers or devices.
//     The server reads their whole JSON body first (at most kMaxJsonBody), so a slow
//     client never holds a pool thread;
//   - StreamPool: on the stream pool, for handlers that stream to or from disk. The
//     connection is lent to the pool thread, which reads the body in large pieces
//     straight into the handler's memory and writes the reply itself (a file by
//     sendfile where the system has it). Slow streams can so only ever hold stream
//     threads, never the handlers of the other pool.
// There are no time limits on reading, writing or idling. What a client can make the
// server hold is bounded by the limits below instead: when connections run out, the
// one that has waited longest without a request in progress is closed for the
// newcomer, and a full pool queue is answered with 503.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "access.h"
#include "clock.h"
#include "http.h"
#include "http_feed.h"
#include "log.h"
#include "platform.h"
#include "pool.h"
#include "text.h"
#include "url.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// ---- Bounds ----------------------------------------------------------------------------
// Every resource a client can make the server hold, in one place (each is listed in
// the README). No time limit is among them: the connection cap with its eviction rule
// is what keeps idle and slow clients from locking anyone out.

// Open connections. A node serves one web app and the peers of a LAN, a few dozen
// connections; an idle one costs about 1 KiB here, so 16,384 is far above any real use
// and still only some 16 MiB. Kept below the descriptor limit (see startHttpServer).
constexpr size_t kMaxConnections = 16384;
// Descriptors left for everything else: files being sent or stored, outgoing
// deliveries and fetches, the UDP sockets.
constexpr int64_t kReservedDescriptors = 512;
// A request header: 64 KiB in all is what the big servers allow (browsers send under
// 8 KiB without large cookies, and this API sets none), and 100 fields is four times
// what a browser sends. Either one past its limit is answered with 431.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxHeaderFields = 100;
// A JSON request body (send, inbox, read, smart/cmd): a chat message is a few KiB at
// most, so 1 MiB leaves a wide margin. A longer body is not read at all: the endpoint
// answers as for a bad body and the connection ends.
constexpr size_t kMaxJsonBody = 1024 * 1024;
// All read buffers beyond a connection's first kSmallBuffer (long headers, JSON
// bodies) together. 1,000 connections with a full 64 KiB header fit; past it, the
// longest-waiting connection holding such a buffer is closed, and with none, 503.
constexpr size_t kLargeBufferBudget = 64 * 1024 * 1024;
// The first buffer of a connection that reads a request: a browser's header and a
// chat message fit. Idle connections hold none.
constexpr size_t kSmallBuffer = 8 * 1024;
constexpr size_t kSmallBuffersKept = 32;  // per thread, for reuse
// Handler pool: its handlers mostly wait (a send posts to peers one after another, up
// to 4 s each; a device command up to 5 s; saves), so 16 threads let that many waits
// overlap. 256 waiting requests absorb a burst of deliveries from peers' outboxes;
// past that, 503 (peers retry from their outbox, the web app shows the error).
constexpr size_t kPoolThreads = 16;
constexpr size_t kPoolQueue = 256;
// Stream pool: uploads and downloads, each holding its thread while the client sends
// or reads. Eight at once is more than one web app shows; 64 more may wait (a gallery
// of pictures); past that, 503.
constexpr size_t kStreamThreads = 8;
constexpr size_t kStreamQueue = 64;
// A body the handler did not read is read and dropped up to this much so the
// connection can be kept; a longer one ends the connection after the reply.
constexpr size_t kDrainLimit = 256 * 1024;
// How long a closing connection that still had body bytes coming keeps reading and
// dropping them, so that the client sees the reply instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kMaxIoThreads = 64;
// Pieces of a file reply handed to the system at once.
constexpr size_t kFilePiece = 1024 * 1024;

std::atomic<bool> closing{false};
std::atomic<size_t> openConnections{0};
size_t connectionCap = kMaxConnections;  // set before serving starts
std::atomic<size_t> largeInUse{0};       // bytes of buffers beyond kSmallBuffer

void logPanic(const std::string& remote, const char* what) {
    logLine("http: panic serving " + remote + ": " + what);
}

// ---- Buffers -----------------------------------------------------------------------------

// Memory for reading: small buffers come from the heap and are reused through a cache
// per thread; larger ones come from the system's pages and go back to it when freed,
// so that memory falls again after a flood of long headers or bodies (and mapping
// them costs nothing on the common path).
struct SmallCache {
    std::vector<char*> free;
    ~SmallCache() {
        for (char* p : free) delete[] p;
    }
};
thread_local SmallCache smallCache;

char* takeMemory(size_t n) {
    if (n == kSmallBuffer) {
        if (smallCache.free.empty()) return new char[kSmallBuffer];
        char* p = smallCache.free.back();
        smallCache.free.pop_back();
        return p;
    }
    auto* p = static_cast<char*>(allocPages(n));
    if (!p) throw std::bad_alloc();
    largeInUse += n;
    return p;
}

void giveMemory(char* p, size_t n) {
    if (n == kSmallBuffer) {
        if (smallCache.free.size() < kSmallBuffersKept) {
            smallCache.free.push_back(p);
        } else {
            delete[] p;
        }
        return;
    }
    freePages(p, n);
    largeInUse -= n;
}

// Bytes [begin, end) of data are unread.
struct Buffer {
    char* data = nullptr;
    size_t cap = 0, begin = 0, end = 0;

    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { release(); }

    size_t readable() const { return end - begin; }
    size_t large() const { return cap > kSmallBuffer ? cap : 0; }
    void release() {
        if (data) giveMemory(data, cap);
        data = nullptr;
        cap = begin = end = 0;
    }
    // Capacity n, keeping the unread bytes (moved to the front).
    void resize(size_t n) {
        char* p = takeMemory(n);
        size_t k = readable();
        if (k) std::memcpy(p, data + begin, k);
        release();
        data = p;
        cap = n;
        end = k;
    }
    void compact() {
        if (begin == 0) return;
        size_t k = readable();
        if (k) std::memmove(data, data + begin, k);
        begin = 0;
        end = k;
    }
};

// ---- Request parsing -----------------------------------------------------------------------

// A request parser that keeps fields in arrival order, counts them, and hands body
// pieces of a chunked body to whatever memory `out` names.
class RequestParser : public http::basic_parser<true> {
public:
    std::string method, target;
    int version = 11;
    HttpHeaders headers;
    char* out = nullptr;  // where chunk data goes, up to outCap bytes
    size_t outCap = 0, outLen = 0;

private:
    size_t fields = 0;

    void on_request_impl(http::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                         error_code&) override {
        method.assign(m.data(), m.size());
        target.assign(t.data(), t.size());
        version = v;
    }
    void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override {
        ec = http::error::bad_method;
    }
    void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                       error_code& ec) override {
        if (++fields > kMaxHeaderFields) {
            ec = http::error::header_limit;
            return;
        }
        if (is_header_done()) return;  // trailer fields of a chunked body are not kept
        headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    size_t on_body_impl(boost::beast::string_view, error_code&) override { return 0; }  // never fed
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
    size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
        size_t k = std::min(body.size(), outCap - outLen);
        if (k) std::memcpy(out + outLen, body.data(), k);
        outLen += k;
        return k;
    }
    void on_finish_impl(error_code&) override {}
};

// One request as it is read from a buffer: the header, then the body. A body with a
// length is taken from the buffer or read straight into the reader's memory; a
// chunked one goes through the parser.
struct RequestReader {
    Buffer buf;
    std::optional<RequestParser> parser;
    HeaderFeed<true> headerFeed;                     // what the header's parser is given
    std::optional<ParserFeed<RequestParser>> feed;  // what a chunked body's parser is given
    bool chunked = false;
    uint64_t bodyLeft = 0;  // of a body with a length
    bool bodyDone = false;
    error_code bodyFault;  // a malformed chunked body, reported once its good bytes are out

    void startRequest() {
        headerFeed = {};
        makeParser();
        chunked = false;
        bodyLeft = 0;
        bodyDone = false;
        bodyFault = {};
    }
    void makeParser() {
        feed.reset();
        parser.emplace();
        feed.emplace(*parser);
        parser->header_limit(kMaxHeaderBytes);
        parser->body_limit(boost::none);
    }
    size_t putHeader(bool ended, error_code& ec) {
        return headerFeed.put([this]() -> RequestParser& { return *parser; }, [this] { makeParser(); },
                              asio::const_buffer(buf.data + buf.begin, buf.readable()), ended, ec);
    }
    // Parses the buffered bytes: true once the header is complete; ec need_more when
    // more bytes are needed, or the parse error.
    bool header(error_code& ec) {
        ec = {};
        if (buf.readable() == 0) {
            ec = http::error::need_more;
            return false;
        }
        size_t used = putHeader(false, ec);
        buf.begin += used;
        if (ec) return false;
        if (!parser->is_header_done()) {
            ec = http::error::need_more;
            return false;
        }
        chunked = parser->chunked();
        bodyLeft = chunked ? 0 : parser->content_length().value_or(0);
        bodyDone = parser->is_done() || (!chunked && bodyLeft == 0);
        return true;
    }
    // Body bytes from the buffer into out: the count (0 when none is buffered or the
    // body is complete); ec on a malformed chunked body, once the bytes of the chunks
    // before the fault have been handed out.
    size_t bodyFromBuffer(char* out, size_t n, error_code& ec) {
        ec = bodyFault;
        if (ec) return 0;
        if (bodyDone || n == 0) return 0;
        if (!chunked) {
            size_t k = static_cast<size_t>(std::min<uint64_t>({n, buf.readable(), bodyLeft}));
            if (k) std::memcpy(out, buf.data + buf.begin, k);  // an empty buffer may have no memory
            buf.begin += k;
            bodyLeft -= k;
            bodyDone = bodyLeft == 0;
            return k;
        }
        RequestParser& p = *parser;
        p.out = out;
        p.outCap = n;
        p.outLen = 0;
        while (p.outLen < n && !p.is_done()) {
            asio::const_buffer rest(buf.data + buf.begin, buf.readable());
            if (!feed->ready(rest)) break;  // more input first
            size_t used = feed->put(rest, ec);
            buf.begin += used;
            if (ec == http::error::need_more) {
                ec = {};
                break;
            }
            if (ec) {
                // What reached out before the fault is the body's; had it come in an
                // earlier read, it would have been handed out before the fault was seen.
                if (p.outLen == 0) return 0;
                bodyFault = ec;
                ec = {};
                break;
            }
            if (used == 0) break;
        }
        bodyDone = p.is_done();
        return p.outLen;
    }
    // Room to read more chunked input into the buffer (of at least kSmallBuffer).
    void roomForInput() {
        if (!buf.data) buf.resize(kSmallBuffer);
        if (buf.end == buf.cap) buf.compact();
    }
    // How much of a body with a length may be read straight into memory of n bytes:
    // 0 while bytes are buffered (or for a chunked body).
    size_t directRead(size_t n) const {
        if (chunked || bodyDone || buf.readable() > 0) return 0;
        return static_cast<size_t>(std::min<uint64_t>(n, bodyLeft));
    }
    void tookDirect(size_t n) {
        bodyLeft -= n;
        bodyDone = bodyLeft == 0;
    }

    // Room in the buffer to read more of a header into, growing it up to the header
    // limit; mayGrow(n) is asked before it grows to n bytes.
    enum class HeaderRoom { Ok, TooLong, NoMemory };
    template <class MayGrow>
    HeaderRoom roomForHeader(MayGrow&& mayGrow) {
        if (!buf.data) buf.resize(kSmallBuffer);
        if (buf.end == buf.cap) buf.compact();
        // The parser takes a header's lines as they come: what it took counts too.
        size_t held = headerFeed.taken + buf.readable();
        if (held >= kMaxHeaderBytes) return HeaderRoom::TooLong;
        if (buf.end < buf.cap) return HeaderRoom::Ok;
        size_t n = std::min(buf.cap * 2, kMaxHeaderBytes);
        if (!mayGrow(n)) return HeaderRoom::NoMemory;
        buf.resize(n);
        return HeaderRoom::Ok;
    }
    // The input ended before a header was complete: true when part of a request had come.
    bool midRequest() const { return parser->got_some() || buf.readable() > 0; }
    // The refusal of a header that the end of the input cut short: 400, or what the
    // bytes held back from the parser show (431 past the field limit).
    int cutShortStatus() {
        error_code ec;
        if (buf.readable() > 0)
            buf.begin += putHeader(true, ec);
        return ec == http::error::header_limit ? 431 : 400;
    }

    // Where the next read of body input goes: straight into `into` (room bytes) when the
    // body has a length and nothing is buffered, else into the buffer for the parser.
    // Sets n to the room there.
    char* bodyInputTarget(char* into, size_t room, size_t& n) {
        n = directRead(room);
        if (n) return into;
        roomForInput();
        n = buf.cap - buf.end;
        return buf.data + buf.end;
    }
    // got bytes were read to target: the count of them that are body bytes in `into`.
    size_t tookBodyInput(const char* target, const char* into, size_t got) {
        if (target == into) {
            tookDirect(got);
            return got;
        }
        buf.end += got;
        return 0;
    }

    // Reads up to n body bytes into out, reading more input as needed through
    // input(target, room), which returns a count, 0 at the end of the input, -1 on a
    // failure. The count, 0 at the body's end, -1 when the body is malformed or cut short.
    template <class Input>
    int64_t readBody(char* out, size_t n, Input&& input) {
        if (bodyDone || n == 0) return 0;
        for (;;) {
            error_code ec;
            size_t k = bodyFromBuffer(out, n, ec);
            if (ec) return -1;
            if (k > 0) return static_cast<int64_t>(k);
            if (bodyDone) return 0;
            size_t room;
            char* target = bodyInputTarget(out, n, room);
            int64_t got = input(target, room);
            if (got <= 0) return -1;
            if (size_t direct = tookBodyInput(target, out, size_t(got))) return static_cast<int64_t>(direct);
        }
    }
};

// Reads and drops what a handler left of a body, up to kDrainLimit, through
// read(out, n) (as HttpRequest::readBody).
template <class Read>
void drainRest(const RequestReader& in, Read&& read) {
    char sink[16384];
    size_t drained = 0;
    while (!in.bodyDone && drained <= kDrainLimit) {
        int64_t n = read(sink, sizeof sink);
        if (n <= 0) break;
        drained += size_t(n);
    }
}

// Takes a parsed header into req: false when it cannot be served, with the status
// and text of the refusal.
bool takeHeader(RequestParser& p, HttpRequest& req, int& refusal, std::string_view& why) {
    req.method = std::move(p.method);
    req.target = std::move(p.target);
    req.headers = std::move(p.headers);
    refusal = 400;
    why = "";
    if (!splitTarget(req.target, req.path, req.rawQuery)) return false;
    auto hasHost = std::any_of(req.headers.begin(), req.headers.end(),
                               [](const auto& kv) { return equalsNoCase(kv.first, "Host"); });
    if (p.version == 11 && !hasHost) {
        why = "missing required Host header";
        return false;
    }
    return true;
}

// ---- Replies ---------------------------------------------------------------------------------

bool statusHasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The Date header's value, formatted once a second per thread.
std::string_view httpDate() {
    thread_local int64_t formattedFor = -1;
    thread_local std::string text;
    int64_t now = unixSeconds();
    if (now != formattedFor) {
        formattedFor = now;
        text = httpDateOf(now);
    }
    return text;
}

constexpr std::string_view kCorsBlock =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET,POST,OPTIONS\r\n"
    "Access-Control-Allow-Headers: *\r\n"
    "Access-Control-Allow-Private-Network: true\r\n"
    "Access-Control-Max-Age: 600\r\n";

// The status line and header of a reply, in one piece. An HTTP/1.0 client that asked
// to keep the connection is told it is kept.
void writeHead(std::string& h, const HttpReply& rep, bool head, bool keepAlive, bool http10) {
    bool noBody = statusHasNoBody(rep.status);
    int64_t length = rep.file ? rep.fileSize : static_cast<int64_t>(rep.body.size());
    auto reason = http::obsolete_reason(static_cast<http::status>(rep.status));
    h.clear();
    h += "HTTP/1.1 ";
    h += std::to_string(rep.status);
    h += ' ';
    h.append(reason.data(), reason.size());
    h += "\r\n";
    if (rep.cors && rep.corsOrigin.empty()) {
        h += kCorsBlock;
    } else if (rep.cors) {  // -origins: the request's own origin, which is listed, instead of "*"
        h += "Access-Control-Allow-Origin: ";
        h += rep.corsOrigin;
        h += "\r\n";
        h += kCorsBlock.substr(kCorsBlock.find('\n') + 1);
    }
    if (rep.varyOrigin) h += "Vary: Origin\r\n";
    bool hasLength = false;
    for (const auto& [k, v] : rep.headers) {
        if (equalsNoCase(k, "Content-Length")) {
            hasLength = true;
            if (noBody) continue;
        }
        if (equalsNoCase(k, "Connection") || equalsNoCase(k, "Transfer-Encoding")) continue;
        h += k;
        h += ": ";
        h += v;
        h += "\r\n";
    }
    h += "Date: ";
    h += httpDate();
    h += "\r\n";
    // An empty HEAD reply states no length: the length of a GET's body is not known.
    if (!noBody && !hasLength && !(head && length == 0)) {
        h += "Content-Length: ";
        h += std::to_string(length);
        h += "\r\n";
    }
    if (!keepAlive)
        h += "Connection: close\r\n";
    else if (http10)
        h += "Connection: keep-alive\r\n";
    h += "\r\n";
}

// The server's own error replies, made before any handler: they end the connection.
std::string simpleError(int status, std::string_view text) {
    auto r = http::obsolete_reason(static_cast<http::status>(status));
    std::string reason(r.data(), r.size());
    std::string body = std::to_string(status) + " " + reason;
    if (!text.empty()) body += ": " + std::string(text);
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

// The cross-origin headers that the request earned stay.
void busyReply(HttpReply& rep) {
    HttpReply busy;
    busy.cors = rep.cors;
    busy.corsOrigin = std::move(rep.corsOrigin);
    busy.varyOrigin = rep.varyOrigin;
    rep = std::move(busy);
    plainError(rep, 503, "503 Service Unavailable");
    rep.headers.emplace_back("Retry-After", "1");
}

// ---- Pools ----------------------------------------------------------------------------------

BoundedPool* handlerPool = nullptr;
BoundedPool* streamPool = nullptr;

// ---- I/O threads and connections ----------------------------------------------------------

class Conn;

// Connections waiting for their client, oldest first: those with no request in progress
// (idle, with a partial header, or closing), and those whose JSON body or unread rest of
// a body is still coming. Other threads take from them to evict, so they have a lock.
struct WaitList {
    Conn* head = nullptr;
    Conn* tail = nullptr;
};

struct Worker {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::mutex waitMu;
    WaitList forRequest, forBody;  // guarded by waitMu
    Conn* all = nullptr;           // every connection of this thread; touched only by it
};

std::vector<std::unique_ptr<Worker>> workers;
std::unique_ptr<tcp::acceptor> acceptor;

enum class Waiting { No, ForRequest, ForBody };

class Conn : public std::enable_shared_from_this<Conn> {
public:
    Conn(Worker& w, tcp::socket s) : w_(w), sock_(std::move(s)) {}
    // A connection whose every request goes to one route, with a given peer address.
    Conn(Worker& w, tcp::socket s, const Route* only, std::string remoteIP, uint16_t remotePort)
        : w_(w), sock_(std::move(s)), onlyRoute_(only), remoteIP_(std::move(remoteIP)) {
        remoteAddr_ = remoteIP_ + ":" + std::to_string(remotePort);
    }

    void start();
    void shutdownNow();
    void evictNow() {
        if (!closed_) finish();
    }

    // Guarded by the worker's waitMu.
    Conn* waitPrev = nullptr;
    Conn* waitNext = nullptr;
    Waiting waiting = Waiting::No;
    Clock::time_point waitSince;
    bool evicted = false;
    std::atomic<size_t> largeHeld{0};
    std::atomic<uint64_t> bytesIn{0};  // read from the socket so far
    std::atomic<bool> ended{false};     // closed by the server

    // The worker's list of all its connections; only its thread touches these.
    Conn* allPrev = nullptr;
    Conn* allNext = nullptr;

private:
    enum class Phase { Header, JsonBody, Drain, Busy, Lent, Writing, Linger };

    void awaitInput();
    void onInput(const error_code& ec);
    void readHeader();
    void headerDone();
    void refuse(int status, std::string_view text, bool lingerAfter);
    bool callHandler(std::string& why);
    void replyBusy();
    void giveUpBody();
    void runInline();
    void afterHandler();
    void drainBody();
    void startJsonBody();
    void readJsonBody();
    void submitToPool();
    void runOnPool();
    void poolDone(bool failed, const std::string& why);
    void lendToStreamPool();
    void runStream();
    void streamDone(bool failed, const std::string& why, bool sent);
    int64_t readBlocking(char* out, size_t n);
    bool sendBlocking(std::string_view a, std::string_view b = {});
    bool sendFileBlocking();
    void writeReply();
    void onWritten(const error_code& ec);
    void endRequest();
    void nextRequest();
    void lingerClose();
    void lingerRead();
    void finish();
    void guarded(void (Conn::*step)());

    void enterWaiting(Waiting kind, Clock::time_point since = Clock::now());
    bool leaveWaiting();
    void noteLarge() { largeHeld.store(in_.buf.large() + body_.large(), std::memory_order_relaxed); }
    bool roomForLarge(size_t n);
    bool readInto(char* out, size_t n, size_t& got, bool& wouldBlock);
    bool readBodyInput(char* into, size_t room, size_t& direct, bool& wouldBlock);

    Worker& w_;
    tcp::socket sock_;
    const Route* onlyRoute_ = nullptr;
    std::string remoteIP_, remoteAddr_;
    bool closed_ = false;
    bool closeOnReturn_ = false;  // shut while lent to the stream pool
    Phase phase_ = Phase::Header;
    RequestReader in_;
    Buffer body_;  // a JSON body read before its handler runs
    HttpRequest req_;
    HttpReply rep_;
    const Route* route_ = nullptr;
    int version_ = 11;
    bool keepAlive_ = true;
    bool expectContinue_ = false, continued_ = false;
    bool bodyFailed_ = false;
    bool unreadBody_ = false;  // the client may still be sending when the connection ends
    size_t drained_ = 0;
    std::string head_;
    Clock::time_point repliedAt_ = Clock::now();  // a new connection waits from its start
    std::unique_ptr<asio::steady_timer> lingerTimer_;
};

thread_local char scratch[16384];  // bytes read only to be dropped

// ---- Waiting lists and eviction ----

WaitList& listOf(Worker& w, Waiting kind) { return kind == Waiting::ForRequest ? w.forRequest : w.forBody; }

void unlinkLocked(Worker& w, Conn* c) {
    WaitList& l = listOf(w, c->waiting);
    (c->waitPrev ? c->waitPrev->waitNext : l.head) = c->waitNext;
    (c->waitNext ? c->waitNext->waitPrev : l.tail) = c->waitPrev;
    c->waitPrev = c->waitNext = nullptr;
    c->waiting = Waiting::No;
}

Conn* firstEligible(const WaitList& l, bool needLarge, const Conn* except) {
    for (Conn* c = l.head; c; c = c->waitNext)
        if (c != except && (!needLarge || c->largeHeld.load(std::memory_order_relaxed) > 0)) return c;
    return nullptr;
}

// Closes the connection that has waited longest for its client, preferring those with
// no request in progress; with needLarge, only one holding large buffers. Returns the
// large bytes it held (at least 1 when one was found), 0 when there was none.
size_t evictOne(bool needLarge, const Conn* except) {
    for (Waiting kind : {Waiting::ForRequest, Waiting::ForBody}) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            Worker* best = nullptr;
            Clock::time_point bestSince;
            for (auto& w : workers) {
                std::lock_guard<std::mutex> lock(w->waitMu);
                Conn* c = firstEligible(listOf(*w, kind), needLarge, except);
                if (c && (!best || c->waitSince < bestSince)) {
                    best = w.get();
                    bestSince = c->waitSince;
                }
            }
            if (!best) break;
            std::shared_ptr<Conn> victim;
            size_t held = 0;
            {
                std::lock_guard<std::mutex> lock(best->waitMu);
                Conn* c = firstEligible(listOf(*best, kind), needLarge, except);
                if (!c) continue;  // it moved on meanwhile: look again
                unlinkLocked(*best, c);
                c->evicted = true;
                held = c->largeHeld.load(std::memory_order_relaxed);
                victim = c->weak_from_this().lock();
            }
            if (!victim) continue;
            asio::post(best->ioc, [victim] { victim->evictNow(); });
            return std::max<size_t>(held, 1);
        }
    }
    return 0;
}

// The list stays ordered by waitSince: a connection usually goes to its end, but one
// whose wait began when its reply was handed to the socket may go a little before
// connections whose replies were written after it.
void Conn::enterWaiting(Waiting kind, Clock::time_point since) {
    std::lock_guard<std::mutex> lock(w_.waitMu);
    if (evicted) return;
    if (waiting == kind) return;
    if (waiting != Waiting::No) unlinkLocked(w_, this);
    WaitList& l = listOf(w_, kind);
    waiting = kind;
    waitSince = since;
    Conn* before = l.tail;
    while (before && before->waitSince > since) before = before->waitPrev;
    waitPrev = before;
    waitNext = before ? before->waitNext : l.head;
    (waitNext ? waitNext->waitPrev : l.tail) = this;
    (before ? before->waitNext : l.head) = this;
}

// False when the connection was evicted meanwhile.
bool Conn::leaveWaiting() {
    std::lock_guard<std::mutex> lock(w_.waitMu);
    if (waiting != Waiting::No) unlinkLocked(w_, this);
    return !evicted;
}

// Makes room in the large-buffer budget for n more bytes, closing connections that
// hold large buffers while they wait for their clients. Their memory is freed on their
// own threads a moment later, so what they held is counted as free already.
bool Conn::roomForLarge(size_t n) {
    size_t freed = 0;
    while (largeInUse.load() + n > kLargeBufferBudget + freed) {
        size_t held = evictOne(true, this);
        if (held == 0) return false;
        freed += held;
    }
    return true;
}

// ---- The connection's life on its I/O thread ----

void Conn::start() {
    error_code ec;
    if (remoteAddr_.empty()) {
        auto ep = sock_.remote_endpoint(ec);
        if (!ec) {
            remoteIP_ = ep.address().to_string();
            remoteAddr_ = remoteIP_ + ":" + std::to_string(ep.port());
        }
    }
    sock_.non_blocking(true, ec);
    sock_.set_option(tcp::no_delay(true), ec);
    allNext = w_.all;
    if (w_.all) w_.all->allPrev = this;
    w_.all = this;
    if (closing) return finish();
    nextRequest();
}

void Conn::guarded(void (Conn::*step)()) {
    try {
        (this->*step)();
    } catch (...) {
        finish();  // out of memory for this connection: only it ends
    }
}

void Conn::awaitInput() {
    sock_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](const error_code& ec) { self->onInput(ec); });
}

void Conn::onInput(const error_code& ec) {
    if (closed_) return;
    if (ec) return finish();
    switch (phase_) {
    case Phase::Header: return guarded(&Conn::readHeader);
    case Phase::JsonBody: return guarded(&Conn::readJsonBody);
    case Phase::Drain: return guarded(&Conn::drainBody);
    case Phase::Linger: return guarded(&Conn::lingerRead);
    default: return finish();
    }
}

// Reads from the socket without waiting: got bytes (0 at the end of the stream), or
// wouldBlock, or false on an error.
bool Conn::readInto(char* out, size_t n, size_t& got, bool& wouldBlock) {
    error_code ec;
    got = sock_.read_some(asio::buffer(out, n), ec);
    bytesIn.fetch_add(got, std::memory_order_relaxed);
    wouldBlock = ec == asio::error::would_block || ec == asio::error::try_again;
    if (ec == asio::error::eof) {
        got = 0;
        return true;
    }
    return !ec || wouldBlock;
}

// Reads more of the body without waiting: straight into `into` (room bytes) when it has
// a length and nothing is buffered, else into the input buffer for the parser. False
// at the end of the stream or on an error; `direct` is the count of body bytes that
// went straight into `into`.
bool Conn::readBodyInput(char* into, size_t room, size_t& direct, bool& wouldBlock) {
    direct = 0;
    size_t n;
    char* target = in_.bodyInputTarget(into, room, n);
    size_t got;
    if (!readInto(target, n, got, wouldBlock) || (!wouldBlock && got == 0)) return false;
    if (wouldBlock) return true;
    direct = in_.tookBodyInput(target, into, got);
    return true;
}

void Conn::readHeader() {
    for (;;) {
        error_code ec;
        if (in_.header(ec)) return headerDone();
        if (ec == http::error::header_limit) return refuse(431, "", true);
        if (ec != http::error::need_more) return refuse(400, "", false);
        // More is needed: a buffer first (idle connections have none), grown up to the
        // header limit.
        switch (in_.roomForHeader([this](size_t n) { return roomForLarge(n); })) {
        case RequestReader::HeaderRoom::Ok: break;
        case RequestReader::HeaderRoom::TooLong: return refuse(431, "", true);
        case RequestReader::HeaderRoom::NoMemory: return refuse(503, "", true);
        }
        noteLarge();
        Buffer& b = in_.buf;
        size_t got;
        bool wouldBlock;
        if (!readInto(b.data + b.end, b.cap - b.end, got, wouldBlock)) return finish();
        if (wouldBlock) {
            if (b.readable() == 0) {  // nothing half read: wait without a buffer
                b.release();
                noteLarge();
            }
            return awaitInput();
        }
        if (got == 0) {
            // The client stopped sending in the middle of a request.
            if (in_.midRequest()) return refuse(in_.cutShortStatus(), "", false);
            return finish();
        }
        b.end += got;
    }
}

// A reply made before any handler, after which the connection ends; with lingerAfter
// the client may still be sending.
void Conn::refuse(int status, std::string_view text, bool lingerAfter) {
    leaveWaiting();
    rep_ = HttpReply{};
    head_ = simpleError(status, text);
    keepAlive_ = false;
    unreadBody_ = lingerAfter;
    phase_ = Phase::Writing;
    asio::async_write(sock_, asio::buffer(head_),
                      [self = shared_from_this()](const error_code& ec, size_t) { self->onWritten(ec); });
}

void Conn::headerDone() {
    if (!leaveWaiting()) return finish();
    RequestParser& p = *in_.parser;
    req_ = HttpRequest{};
    req_.remoteAddr = remoteAddr_;
    req_.remoteIP = remoteIP_;
    version_ = p.version;
    keepAlive_ = p.keep_alive() && !closing;
    int refusal;
    std::string_view why;
    if (!takeHeader(p, req_, refusal, why)) return refuse(refusal, why, false);
    expectContinue_ = version_ >= 11 && equalsNoCase(headerValue(req_, "Expect"), "100-continue");
    continued_ = bodyFailed_ = unreadBody_ = false;
    drained_ = 0;

    // Read buffers are held only while there is something in them.
    if (in_.buf.readable() == 0 && in_.bodyDone) {
        in_.buf.release();
        noteLarge();
    }

    rep_ = HttpReply{};
    route_ = onlyRoute_ ? onlyRoute_ : routeFor(rep_, req_);
    if (!route_) return afterHandler();
    switch (route_->runs) {
    case RunsOn::IoThread: return runInline();
    case RunsOn::Pool: return startJsonBody();
    case RunsOn::StreamPool: return lendToStreamPool();
    }
}

void Conn::runInline() {
    std::string why;
    if (!callHandler(why)) {
        logPanic(remoteAddr_, why.c_str());
        return finish();
    }
    afterHandler();
}

// A body the handler left unread is drained when it is small; otherwise (or when the
// client still waits for "100 Continue") the connection ends after this reply.
void Conn::afterHandler() {
    if (bodyFailed_) keepAlive_ = false;
    if (!in_.bodyDone && !bodyFailed_) {
        if (expectContinue_ && !continued_) {
            keepAlive_ = false;
            unreadBody_ = true;
            return writeReply();
        }
        phase_ = Phase::Drain;
        enterWaiting(Waiting::ForBody);
        return drainBody();
    }
    writeReply();
}

void Conn::drainBody() {
    for (;;) {
        error_code ec;
        size_t k = in_.bodyFromBuffer(scratch, sizeof scratch, ec);
        if (ec) {
            bodyFailed_ = true;
            keepAlive_ = false;
            break;
        }
        drained_ += k;
        if (in_.bodyDone) break;
        if (drained_ > kDrainLimit) {
            keepAlive_ = false;
            unreadBody_ = true;
            break;
        }
        if (k > 0) continue;
        size_t direct;
        bool wouldBlock;
        if (!readBodyInput(scratch, sizeof scratch, direct, wouldBlock)) {
            bodyFailed_ = true;
            keepAlive_ = false;
            break;
        }
        if (wouldBlock) return awaitInput();
        drained_ += direct;
    }
    if (!leaveWaiting()) return finish();
    writeReply();
}

// ---- Handlers on the pool, with their JSON body read first ----

void Conn::startJsonBody() {
    if (in_.bodyDone) return submitToPool();
    if (!in_.chunked && in_.bodyLeft > kMaxJsonBody) {
        giveUpBody();  // not read at all
        return submitToPool();
    }
    size_t want = in_.chunked ? kSmallBuffer : std::max<size_t>(kSmallBuffer, size_t(in_.bodyLeft));
    if (want > kSmallBuffer && !roomForLarge(want)) return replyBusy();
    body_.resize(want);
    noteLarge();
    phase_ = Phase::JsonBody;
    enterWaiting(Waiting::ForBody);
    if (expectContinue_ && !continued_) {
        continued_ = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                          [self = shared_from_this()](const error_code& ec, size_t) {
                              if (self->closed_) return;
                              if (ec) return self->finish();
                              self->guarded(&Conn::readJsonBody);
                          });
        return;
    }
    readJsonBody();
}

void Conn::readJsonBody() {
    for (;;) {
        if (body_.end == body_.cap && !in_.bodyDone) {
            // Only a chunked body grows: a body with a length got its room at once.
            if (body_.cap > kMaxJsonBody) {
                giveUpBody();
                break;
            }
            size_t n = std::min(body_.cap * 2, kMaxJsonBody + 1);
            if (!roomForLarge(n)) {
                leaveWaiting();
                return replyBusy();
            }
            body_.resize(n);
            noteLarge();
        }
        error_code ec;
        size_t k = in_.bodyFromBuffer(body_.data + body_.end, body_.cap - body_.end, ec);
        body_.end += k;
        if (ec) {
            bodyFailed_ = true;
            keepAlive_ = false;
            break;
        }
        if (body_.end > kMaxJsonBody) {
            giveUpBody();
            break;
        }
        if (in_.bodyDone) break;
        if (k > 0) continue;
        size_t direct;
        bool wouldBlock;
        if (!readBodyInput(body_.data + body_.end, body_.cap - body_.end, direct, wouldBlock)) return finish();
        if (wouldBlock) return awaitInput();
        body_.end += direct;
    }
    if (!leaveWaiting()) return finish();
    submitToPool();
}

void Conn::submitToPool() {
    if (bodyFailed_) {
        req_.readBody = [](char*, size_t) -> int64_t { return -1; };
    } else {
        req_.readBody = [this](char* out, size_t n) -> int64_t {
            size_t k = std::min(n, body_.readable());
            if (k) std::memcpy(out, body_.data + body_.begin, k);  // no body: no memory
            body_.begin += k;
            return static_cast<int64_t>(k);
        };
    }
    phase_ = Phase::Busy;
    if (!handlerPool->submit([self = shared_from_this()] { self->runOnPool(); })) replyBusy();
}

// A full pool: 503, and the connection ends when the body is still coming.
void Conn::replyBusy() {
    phase_ = Phase::Writing;
    busyReply(rep_);
    if (!in_.bodyDone) {
        keepAlive_ = false;
        unreadBody_ = true;
    }
    writeReply();
}

// A body that is not read on: the handler sees one that cannot be read, and the
// connection ends after the reply.
void Conn::giveUpBody() {
    bodyFailed_ = true;
    keepAlive_ = false;
    unreadBody_ = true;
}

// Runs the route's handler; false (with the failure's text) when it threw.
bool Conn::callHandler(std::string& why) {
    try {
        route_->handler(rep_, req_);
        return true;
    } catch (const std::exception& e) {
        why = e.what();
    } catch (...) {
        why = "unknown failure";
    }
    return false;
}

// On a pool thread: the connection's I/O thread touches neither the request nor the
// reply until the result is posted back.
void Conn::runOnPool() {
    std::string why;
    bool failed = !callHandler(why);
    asio::post(w_.ioc, [self = shared_from_this(), failed, why] { self->poolDone(failed, why); });
}

void Conn::poolDone(bool failed, const std::string& why) {
    if (closed_) return;
    if (failed) {
        logPanic(remoteAddr_, why.c_str());
        return finish();
    }
    body_.release();
    noteLarge();
    guarded(&Conn::afterHandler);
}

// ---- Handlers that stream, on the stream pool ----

void Conn::lendToStreamPool() {
    phase_ = Phase::Lent;
    if (!streamPool->submit([self = shared_from_this()] { self->runStream(); })) replyBusy();
}

// On a stream thread, which has the socket to itself until it posts back: the body is
// read and the reply written here, blocking this thread only. Closing the server shuts
// the socket down, which wakes any wait below.
void Conn::runStream() {
    req_.readBody = [this](char* out, size_t n) { return readBlocking(out, n); };
    std::string why;
    bool failed = !callHandler(why), sent = false;
    try {
        if (!failed) {
            if (!in_.bodyDone && !bodyFailed_) {
                if (expectContinue_ && !continued_) {
                    keepAlive_ = false;
                    unreadBody_ = true;
                } else {
                    drainRest(in_, req_.readBody);
                    if (!in_.bodyDone && !bodyFailed_) {
                        keepAlive_ = false;
                        unreadBody_ = true;
                    }
                }
            }
            if (bodyFailed_) keepAlive_ = false;
            bool head = req_.method == "HEAD";
            writeHead(head_, rep_, head, keepAlive_, version_ < 11);
            if (head || statusHasNoBody(rep_.status))
                sent = sendBlocking(head_);
            else if (!rep_.file)
                sent = sendBlocking(head_, rep_.body);
            else
                sent = sendBlocking(head_) && sendFileBlocking();
        }
    } catch (...) {
        sent = false;
    }
    asio::post(w_.ioc, [self = shared_from_this(), failed, why, sent] { self->streamDone(failed, why, sent); });
}

int64_t Conn::readBlocking(char* out, size_t n) {
    if (bodyFailed_) return -1;
    if (in_.bodyDone || n == 0) return 0;
    if (expectContinue_ && !continued_) {
        // The client waits for this before it sends the body.
        continued_ = true;
        if (!sendBlocking("HTTP/1.1 100 Continue\r\n\r\n")) {
            bodyFailed_ = true;
            return -1;
        }
    }
    int64_t k = in_.readBody(out, n, [this](char* target, size_t room) -> int64_t {
        for (;;) {
            size_t got;
            bool wouldBlock;
            if (!readInto(target, room, got, wouldBlock)) return -1;
            if (!wouldBlock) return static_cast<int64_t>(got);
            waitSocket(sock_.native_handle(), false, -1);
        }
    });
    if (k < 0) bodyFailed_ = true;
    return k;
}

bool Conn::sendBlocking(std::string_view a, std::string_view b) {
    size_t sent = 0, total = a.size() + b.size();
    while (sent < total) {
        std::array<asio::const_buffer, 2> bufs;
        if (sent < a.size())
            bufs = {asio::buffer(a.data() + sent, a.size() - sent), asio::buffer(b.data(), b.size())};
        else
            bufs = {asio::buffer(b.data() + (sent - a.size()), total - sent), asio::const_buffer()};
        error_code ec;
        size_t k = sock_.write_some(bufs, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            if (!waitSocket(sock_.native_handle(), true, -1)) return false;
            continue;
        }
        if (ec) return false;
        sent += k;
    }
    return true;
}

// The reply promised fileSize bytes, so a short file ends the connection.
bool Conn::sendFileBlocking() {
    int64_t off = 0;
    while (off < rep_.fileSize) {
        size_t piece = static_cast<size_t>(std::min<int64_t>(rep_.fileSize - off, int64_t(kFilePiece)));
        int64_t k = sendFileRange(sock_.native_handle(), rep_.file.get(), rep_.fileOffset + off, piece);
        if (k == -1) {
            if (!waitSocket(sock_.native_handle(), true, -1)) return false;
            continue;
        }
        if (k <= 0) return false;
        off += k;
    }
    return true;
}

void Conn::streamDone(bool failed, const std::string& why, bool sent) {
    if (closed_) return;
    if (failed) logPanic(remoteAddr_, why.c_str());
    if (failed || !sent || closeOnReturn_) return finish();
    phase_ = Phase::Writing;
    onWritten(error_code());
}

// ---- Writing the reply and going on ----

void Conn::writeReply() {
    phase_ = Phase::Writing;
    // The wait for the next request counts from here, before the client can see the
    // reply: so connections wait in the order in which their clients were answered.
    repliedAt_ = Clock::now();
    if (rep_.file) {  // only streaming routes send files
        rep_.file.reset();
        rep_.fileSize = 0;
        keepAlive_ = false;
    }
    bool head = req_.method == "HEAD";
    writeHead(head_, rep_, head, keepAlive_, version_ < 11);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::const_buffer()};
    if (!head && !statusHasNoBody(rep_.status)) bufs[1] = asio::buffer(rep_.body);
    asio::async_write(sock_, bufs, [self = shared_from_this()](const error_code& ec, size_t) { self->onWritten(ec); });
}

void Conn::onWritten(const error_code& ec) {
    if (closed_) return;
    if (ec) return finish();
    bool lingerAfter = unreadBody_;
    endRequest();
    if (!keepAlive_) {
        if (lingerAfter) return guarded(&Conn::lingerClose);
        return finish();
    }
    guarded(&Conn::nextRequest);
}

void Conn::endRequest() {
    req_ = HttpRequest{};
    rep_ = HttpReply{};
    route_ = nullptr;
    body_.release();
    in_.feed.reset();
    in_.parser.reset();
    if (head_.capacity() > 1024) std::string().swap(head_);
    noteLarge();
}

void Conn::nextRequest() {
    if (closing) return finish();
    phase_ = Phase::Header;
    in_.startRequest();
    enterWaiting(Waiting::ForRequest, repliedAt_);
    if (in_.buf.readable() > 0) return readHeader();  // the client sent more than one request
    in_.buf.release();
    noteLarge();
    awaitInput();
}

// Ends a connection whose client may still be sending a body: closing it at once with
// unread bytes would reset it and could destroy the reply before the client reads it.
// So the sending side is closed first, and what still arrives is read and dropped for
// a short while.
void Conn::lingerClose() {
    in_.buf.release();
    noteLarge();
    enterWaiting(Waiting::ForRequest, repliedAt_);
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    phase_ = Phase::Linger;
    lingerTimer_ = std::make_unique<asio::steady_timer>(w_.ioc, kLingerTime);
    lingerTimer_->async_wait([self = shared_from_this()](const error_code& ec) {
        if (!ec) self->finish();
    });
    lingerRead();
}

void Conn::lingerRead() {
    for (;;) {
        size_t got;
        bool wouldBlock;
        if (!readInto(scratch, sizeof scratch, got, wouldBlock)) return finish();
        if (wouldBlock) return awaitInput();
        if (got == 0) return finish();  // the client closed its side
    }
}

void Conn::finish() {
    if (closed_) return;
    closed_ = true;
    ended = true;
    {
        std::lock_guard<std::mutex> lock(w_.waitMu);
        if (waiting != Waiting::No) unlinkLocked(w_, this);
    }
    (allPrev ? allPrev->allNext : w_.all) = allNext;
    if (allNext) allNext->allPrev = allPrev;
    allPrev = allNext = nullptr;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    if (lingerTimer_) lingerTimer_->cancel();
    // A pool job may still be using the request, the reply and the body: they are freed
    // with the connection, when the last reference goes.
    if (phase_ != Phase::Busy && phase_ != Phase::Lent) {
        in_.buf.release();
        noteLarge();
    }
    --openConnections;
}

// Closing the server: every connection ends now. One lent to a stream thread is only
// shut down here, which wakes the thread; it ends when the thread hands it back.
void Conn::shutdownNow() {
    if (closed_) return;
    if (phase_ == Phase::Lent) {
        error_code ec;
        sock_.shutdown(tcp::socket::shutdown_both, ec);
        closeOnReturn_ = true;
        return;
    }
    finish();
}

// ---- Accepting ----

bool temporaryAcceptError(const error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::interrupted || ec == asio::error::try_again ||
           ec == asio::error::connection_reset;
}

size_t nextWorker = 0;  // only the accepting thread uses these
auto acceptDelay = std::chrono::milliseconds(5);
std::unique_ptr<asio::steady_timer> acceptRetry;

void acceptNext();

// With every connection busy with a request, a newcomer gets 503 and is closed.
void refuseNewcomer(tcp::socket& s) {
    static const std::string kBusy = [] {
        HttpReply rep;
        corsFor(rep, HttpRequest{});  // before any request is read: the headers of one without Origin
        busyReply(rep);
        std::string h;
        writeHead(h, rep, false, false, false);
        return h + rep.body;
    }();
    error_code ec;
    s.non_blocking(true, ec);
    s.write_some(asio::buffer(kBusy), ec);
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
}

void onAccept(Worker& target, const error_code& ec, tcp::socket s) {
    if (closing) return;
    if (ec) {
        if (!temporaryAcceptError(ec)) {
            logLine("[http] " + ec.message());
            return;
        }
        std::string wait = acceptDelay.count() >= 1000 ? std::to_string(acceptDelay.count() / 1000) + "s"
                                                       : std::to_string(acceptDelay.count()) + "ms";
        // A connection that went away before it was taken is not worth a line.
        if (ec != asio::error::connection_aborted && ec != asio::error::connection_reset &&
            ec != asio::error::interrupted && ec != asio::error::try_again)
            logLine("http: Accept error: " + ec.message() + "; retrying in " + wait);
        acceptRetry->expires_after(acceptDelay);
        acceptDelay = std::min(acceptDelay * 2, std::chrono::milliseconds(1000));
        acceptRetry->async_wait([](const error_code& e) {
            if (!e) acceptNext();
        });
        return;
    }
    acceptDelay = std::chrono::milliseconds(5);
    try {
        if (openConnections.load() >= connectionCap && evictOne(false, nullptr) == 0) {
            refuseNewcomer(s);
        } else {
            ++openConnections;
            asio::post(target.ioc, [&target, s = std::move(s)]() mutable {
                try {
                    std::make_shared<Conn>(target, std::move(s))->start();
                } catch (...) {
                    --openConnections;  // no memory for it: this connection is dropped
                }
            });
        }
    } catch (...) {
    }
    acceptNext();
}

void acceptNext() {
    if (closing) return;
    Worker& target = *workers[nextWorker++ % workers.size()];
    acceptor->async_accept(target.ioc, [&target](const error_code& ec, tcp::socket s) {
        onAccept(target, ec, std::move(s));
    });
}

void runWorker(Worker& w) {
    for (;;) {
        try {
            w.ioc.run();
            return;
        } catch (...) {
            // Handlers guard themselves; whatever slips past ends nothing but itself.
        }
    }
}

void makeWorkers() {
    if (!workers.empty()) return;
    size_t n = std::clamp<size_t>(cpuCount(), 1, kMaxIoThreads);
    for (size_t i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>());
}

}  // namespace

std::optional<std::string> bindHttp(int64_t port, bool anyPortAllowed) {
    if (port < 0 || port > 65535 || (port == 0 && !anyPortAllowed))
        return "listen tcp: address " + std::to_string(port) + ": invalid port";
    makeWorkers();
    error_code ec;
    auto a = std::make_unique<tcp::acceptor>(workers[0]->ioc);
    tcp::endpoint ep(tcp::v4(), static_cast<unsigned short>(port));
    std::string where = "listen tcp 0.0.0.0:" + std::to_string(port) + ": ";
    a->open(ep.protocol(), ec);
    if (ec) return where + "socket: " + ec.message();
    setListenerReuse(a->native_handle());
    a->bind(ep, ec);
    if (ec) return where + "bind: " + ec.message();
    a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return where + "listen: " + ec.message();
    acceptor = std::move(a);
    return std::nullopt;
}

int64_t boundHttpPort() {
    error_code ec;
    auto ep = acceptor ? acceptor->local_endpoint(ec) : tcp::endpoint();
    return ec ? 0 : ep.port();
}

namespace {
void startPools() {
    static std::once_flag once;
    std::call_once(once, [] {
        handlerPool = new BoundedPool(kPoolThreads, kPoolQueue);
        streamPool = new BoundedPool(kStreamThreads, kStreamQueue);
        handlerPool->startThreads();
        streamPool->startThreads();
    });
}
}  // namespace

void startHttpServer(std::span<const Route> routes) {
    setRoutes(routes);
    // Connections must never be what runs out of descriptors.
    int64_t limit = raiseOpenFileLimit();
    if (limit > 0)
        connectionCap = static_cast<size_t>(std::clamp<int64_t>(limit - kReservedDescriptors, std::min<int64_t>(limit / 2, 16),
                                                                int64_t(kMaxConnections)));
    startPools();
    acceptRetry = std::make_unique<asio::steady_timer>(workers[0]->ioc);
    asio::post(workers[0]->ioc, acceptNext);
    for (auto& w : workers) std::thread(runWorker, std::ref(*w)).detach();
}

void closeHttpServer() {
    closing = true;
    if (workers.empty()) return;
    // Each thread closes its own connections; this waits (briefly at most) until all
    // have done so.
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        size_t left;
    };
    auto done = std::make_shared<Done>();
    done->left = workers.size();
    for (size_t i = 0; i < workers.size(); ++i) {
        Worker& w = *workers[i];
        asio::post(w.ioc, [done, i, &w] {
            error_code ec;
            if (i == 0 && acceptor) {
                // Connections still waiting to be taken are taken and closed too, so
                // that they end like the others instead of being reset.
                acceptor->non_blocking(true, ec);
                for (;;) {
                    tcp::socket s(w.ioc);
                    acceptor->accept(s, ec);
                    if (ec) break;
                    s.shutdown(tcp::socket::shutdown_both, ec);
                    s.close(ec);
                }
                acceptor->close(ec);
            }
            for (Conn* c = w.all; c;) {
                Conn* next = c->allNext;
                c->shared_from_this()->shutdownNow();
                c = next;
            }
            std::lock_guard<std::mutex> lock(done->mu);
            if (--done->left == 0) done->cv.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(done->mu);
    done->cv.wait_for(lock, std::chrono::seconds(2), [&] { return done->left == 0; });
}

// The connection runs on a thread and worker of its own over a socket pair; the pieces
// are written one after another, each once the server has read all before it (or has
// stopped reading for a moment), so that they arrive as reads of their own.
std::string serveConnectionFromPieces(std::span<const std::string_view> pieces, HttpHandler handler) {
    uintptr_t fds[2];
    if (!socketPair(fds)) return "";
    startPools();
    Worker w;
    asio::io_context clientIo;
    tcp::socket server(w.ioc), client(clientIo);
    error_code ec;
    server.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(fds[0]), ec);
    client.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(fds[1]), ec);
    const Route route{"", handler, RunsOn::StreamPool};
    ++openConnections;
    auto conn = std::make_shared<Conn>(w, std::move(server), &route, "192.0.2.1", 4321);
    asio::post(w.ioc, [conn] { conn->start(); });
    std::thread io([&w] { runWorker(w); });

    std::string written;
    std::thread reader([&] {
        char buf[16384];
        for (;;) {
            error_code rec;
            size_t n = client.read_some(asio::buffer(buf), rec);
            if (rec) return;
            written.append(buf, n);
        }
    });
    uint64_t sent = 0;
    for (std::string_view piece : pieces) {
        error_code wec;
        asio::write(client, asio::buffer(piece.data(), piece.size()), wec);
        if (wec) break;  // the server has closed the connection
        sent += piece.size();
        auto until = Clock::now() + std::chrono::milliseconds(20);
        while (conn->bytesIn.load() < sent && !conn->ended && Clock::now() < until) std::this_thread::yield();
    }
    client.shutdown(tcp::socket::shutdown_send, ec);
    reader.join();
    w.work.reset();
    w.ioc.stop();
    io.join();
    return written;
}

namespace {
// Pieces read as a socket delivers them: a read takes at most what is left of the
// current piece.
struct PieceInput {
    std::span<const std::string_view> pieces;
    size_t i = 0, at = 0;

    int64_t read(char* out, size_t n) {
        while (i < pieces.size() && at == pieces[i].size()) {
            ++i;
            at = 0;
        }
        if (i == pieces.size() || n == 0) return 0;
        size_t k = std::min(n, pieces[i].size() - at);
        std::memcpy(out, pieces[i].data() + at, k);
        at += k;
        return static_cast<int64_t>(k);
    }
};
}  // namespace

// The connection's reading steps, driven by reads from memory in place of a socket.
std::string serveRequestsFromPieces(std::span<const std::string_view> pieces, HttpHandler handler) {
    PieceInput input{pieces};
    auto read = [&input](char* out, size_t n) { return input.read(out, n); };
    RequestReader in;
    std::string written;
    for (;;) {
        in.startRequest();
        for (;;) {
            error_code ec;
            if (in.header(ec)) break;
            if (ec == http::error::header_limit) return written + simpleError(431, "");
            if (ec != http::error::need_more) return written + simpleError(400, "");
            if (in.roomForHeader([](size_t) { return true; }) != RequestReader::HeaderRoom::Ok)
                return written + simpleError(431, "");
            int64_t got = read(in.buf.data + in.buf.end, in.buf.cap - in.buf.end);
            if (got == 0) return in.midRequest() ? written + simpleError(in.cutShortStatus(), "") : written;
            in.buf.end += size_t(got);
        }
        RequestParser& p = *in.parser;
        int version = p.version;
        bool keepAlive = p.keep_alive();
        HttpRequest req;
        req.remoteAddr = "192.0.2.1:4321";
        req.remoteIP = "192.0.2.1";
        int refusal;
        std::string_view why;
        if (!takeHeader(p, req, refusal, why)) return written + simpleError(refusal, why);
        bool bodyFailed = false;
        req.readBody = [&](char* out, size_t n) -> int64_t {
            if (bodyFailed) return -1;
            int64_t k = in.readBody(out, n, read);
            if (k < 0) bodyFailed = true;
            return k;
        };
        HttpReply rep;
        try {
            handler(rep, req);
        } catch (...) {
            return written;  // only this connection ends
        }
        drainRest(in, req.readBody);
        if (!in.bodyDone || bodyFailed) keepAlive = false;
        bool head = req.method == "HEAD";
        std::string h;
        writeHead(h, rep, head, keepAlive, version < 11);
        written += h;
        if (!head && !statusHasNoBody(rep.status)) written += rep.body;
        if (!keepAlive) return written;
    }
}
