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
// server hold is bounded instead (http_bounds.h): when connections run out, the one
// that has waited longest without a request in progress is closed for the newcomer,
// and a full pool queue is answered with 503.
// Here: the pools, the I/O threads, the connection (InboundConnection, its phases
// listed above the class), eviction and accepting. The reading of a request from a
// buffer, the buffers and the heads of replies are http_reader.h's.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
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
#include "http.h"
#include "http_bounds.h"
#include "http_reader.h"
#include "pool.h"
#include "thread_safety.h"
#include "log.h"
#include "platform.h"
#include "text.h"
#include "url.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

using namespace http_bounds;
using namespace http_reader;

std::atomic<bool> closing{false};
std::atomic<size_t> openConnections{0};
size_t connectionCap = kMaxConnections;  // set before serving starts

void logPanic(const std::string& remote, const char* what) {
    logLine("http: panic serving " + remote + ": " + what);
}

// ---- Pools ----------------------------------------------------------------------------------

BoundedPool* handlerPool = nullptr;
BoundedPool* streamPool = nullptr;

// ---- I/O threads and connections ----------------------------------------------------------

class InboundConnection;

// Connections waiting for their client, oldest first: those with no request in progress
// (idle, with a partial header, or closing), and those whose JSON body or unread rest of
// a body is still coming. Other threads take from them to evict, so they have a lock.
struct WaitList {
    InboundConnection* head = nullptr;
    InboundConnection* tail = nullptr;
};

// An I/O thread with its connections. A connection's waiting-list links (waitPrev,
// waitNext, waiting, waitSince, evicted) are guarded by its worker's waitMu too; the
// analysis cannot see that, since eviction reaches them through the lists.
struct Worker {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    Mutex waitMu;
    WaitList forRequest GUARDED_BY(waitMu);
    WaitList forBody GUARDED_BY(waitMu);
    InboundConnection* all = nullptr;  // every connection of this thread; touched only by it
};

std::vector<std::unique_ptr<Worker>> workers;
std::unique_ptr<tcp::acceptor> acceptor;

enum class Waiting { No, ForRequest, ForBody };

// A client's connection to the server, on the I/O thread it belongs to. Its life is a
// run of phases (phase_), each a few methods below:
//
//   Header    readHeader: the header is read and parsed; refuse answers what cannot be
//             served (400, 431, 503). headerDone takes the request to its route:
//               IoThread    runInline, then afterHandler
//               Pool        JsonBody: startJsonBody, readJsonBody; then Busy: runOnPool
//                           on a pool thread (which sends a plain reply itself as far
//                           as the socket takes it: sendFromPool), poolDone back here;
//                           then afterHandler, or the rest of the reply (sendRest)
//               StreamPool  Lent: runStream on a stream thread, which reads the body and
//                           writes the reply itself; streamDone back here
//   Drain     afterHandler, drainBody: what the handler left of a small body is dropped
//   Writing   writeReply, onWritten; then nextRequest (Header again), lingerClose or finish
//   Streaming a reply with a stream source (an event stream), after its head:
//             startStream, pullStream, onStreamWritten, dropInput; ends with finish
//   Linger    lingerClose, dropInput: the sending side is shut, what the client still
//             sends is dropped for kLingerTime, then finish
//
// While it waits for its client (for a request, or for a body) it is on a waiting list
// of its worker, from which a newcomer may evict it (enterWaiting, leaveWaiting).
class InboundConnection : public std::enable_shared_from_this<InboundConnection> {
public:
    InboundConnection(Worker& w, tcp::socket s) : w_(w), sock_(std::move(s)) {}
    // A connection whose every request goes to one route, with a given peer address.
    InboundConnection(Worker& w, tcp::socket s, const Route* only, std::string remoteIP, uint16_t remotePort)
        : w_(w), sock_(std::move(s)), onlyRoute_(only), remoteIP_(std::move(remoteIP)) {
        remoteAddr_ = remoteIP_ + ":" + std::to_string(remotePort);
    }

    void start();
    void shutdownNow();
    void evictNow() {
        if (!closed_) finish();
    }

    // Guarded by the worker's waitMu.
    InboundConnection* waitPrev = nullptr;
    InboundConnection* waitNext = nullptr;
    Waiting waiting = Waiting::No;
    Clock::time_point waitSince;
    bool evicted = false;
    std::atomic<size_t> largeHeld{0};
    std::atomic<uint64_t> bytesIn{0};  // read from the socket so far
    std::atomic<bool> ended{false};     // closed by the server

    // The worker's list of all its connections; only its thread touches these.
    InboundConnection* allPrev = nullptr;
    InboundConnection* allNext = nullptr;

private:
    enum class Phase { Header, JsonBody, Drain, Busy, Lent, Writing, Streaming, Linger };

    // Header
    void readHeader();
    void refuse(int status, std::string_view text, bool lingerAfter);
    void headerDone();
    // Handlers: on this thread, on the pool after the JSON body, or lent to a stream thread
    bool callHandler(std::string& why);
    void runInline();
    void startJsonBody();
    void readJsonBody();
    void giveUpBody();
    void submitToPool();
    void runOnPool();
    void sendFromPool();
    void poolDone(bool failed, const std::string& why);
    void sendRest();
    void replyBusy();
    void lendToStreamPool();
    void runStream();
    int64_t readBlocking(char* out, size_t n);
    bool sendBlocking(std::string_view a, std::string_view b = {});
    bool sendFileBlocking();
    void streamDone(bool failed, const std::string& why, bool sent);
    // Drain
    void afterHandler();
    void drainBody();
    // Writing, and on to the next request
    void writeReply();
    void makeHead();
    std::array<asio::const_buffer, 2> replyBuffers();
    void onWritten(const error_code& ec);
    void endRequest();
    void nextRequest();
    // Streaming
    void startStream(const error_code& ec);
    void pullStream();
    void onStreamWritten(const error_code& ec);
    // Linger and the end
    void lingerClose();
    // Streaming and Linger: what the client sends is read and dropped; its end or an
    // error finishes the connection.
    void dropInput();
    void finish();

    // Input, waiting and memory, for every phase
    void awaitInput();
    void onInput(const error_code& ec);
    bool readInto(char* out, size_t n, size_t& got, bool& wouldBlock);
    bool readBodyInput(char* into, size_t room, size_t& direct, bool& wouldBlock);
    void guarded(void (InboundConnection::*step)());
    void enterWaiting(Waiting kind, Clock::time_point since = Clock::now());
    bool leaveWaiting();
    void noteLarge() { largeHeld.store(in_.buf.large() + body_.large(), std::memory_order_relaxed); }
    bool roomForLarge(size_t n);

    Worker& w_;
    tcp::socket sock_;
    const Route* onlyRoute_ = nullptr;
    std::string remoteIP_, remoteAddr_;
    bool closed_ = false;
    bool closeOnReturn_ = false;  // shut while busy on a pool or lent to the stream pool
    // What a pool thread sent of the reply (sendFromPool): poolSent_ bytes of it, and
    // whether the socket failed.
    bool poolSending_ = false, poolSendFailed_ = false;
    size_t poolSent_ = 0;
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
    std::shared_ptr<StreamSource> stream_;
    std::string streamOut_;  // being written
    bool streamWriting_ = false, streamEnding_ = false;
};

thread_local char scratch[16384];  // bytes read only to be dropped

// ---- Waiting lists and eviction ----

WaitList& listOf(Worker& w, Waiting kind) REQUIRES(w.waitMu) {
    return kind == Waiting::ForRequest ? w.forRequest : w.forBody;
}

void unlinkWaiting(Worker& w, InboundConnection* c) REQUIRES(w.waitMu) {
    WaitList& l = listOf(w, c->waiting);
    (c->waitPrev ? c->waitPrev->waitNext : l.head) = c->waitNext;
    (c->waitNext ? c->waitNext->waitPrev : l.tail) = c->waitPrev;
    c->waitPrev = c->waitNext = nullptr;
    c->waiting = Waiting::No;
}

InboundConnection* firstEligible(const WaitList& l, bool needLarge, const InboundConnection* except) {
    for (InboundConnection* c = l.head; c; c = c->waitNext)
        if (c != except && (!needLarge || c->largeHeld.load(std::memory_order_relaxed) > 0)) return c;
    return nullptr;
}

// Closes the connection that has waited longest for its client, preferring those with
// no request in progress; with needLarge, only one holding large buffers. Returns the
// large bytes it held (at least 1 when one was found), 0 when there was none.
size_t evictOne(bool needLarge, const InboundConnection* except) {
    for (Waiting kind : {Waiting::ForRequest, Waiting::ForBody}) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            Worker* best = nullptr;
            Clock::time_point bestSince;
            for (auto& w : workers) {
                MutexLock lock(w->waitMu);
                InboundConnection* c = firstEligible(listOf(*w, kind), needLarge, except);
                if (c && (!best || c->waitSince < bestSince)) {
                    best = w.get();
                    bestSince = c->waitSince;
                }
            }
            if (!best) break;
            std::shared_ptr<InboundConnection> victim;
            size_t held = 0;
            {
                MutexLock lock(best->waitMu);
                InboundConnection* c = firstEligible(listOf(*best, kind), needLarge, except);
                if (!c) continue;  // it moved on meanwhile: look again
                unlinkWaiting(*best, c);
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
void InboundConnection::enterWaiting(Waiting kind, Clock::time_point since) {
    MutexLock lock(w_.waitMu);
    if (evicted) return;
    if (waiting == kind) return;
    if (waiting != Waiting::No) unlinkWaiting(w_, this);
    WaitList& l = listOf(w_, kind);
    waiting = kind;
    waitSince = since;
    InboundConnection* before = l.tail;
    while (before && before->waitSince > since) before = before->waitPrev;
    waitPrev = before;
    waitNext = before ? before->waitNext : l.head;
    (waitNext ? waitNext->waitPrev : l.tail) = this;
    (before ? before->waitNext : l.head) = this;
}

// False when the connection was evicted meanwhile.
bool InboundConnection::leaveWaiting() {
    MutexLock lock(w_.waitMu);
    if (waiting != Waiting::No) unlinkWaiting(w_, this);
    return !evicted;
}

// Makes room in the large-buffer budget for n more bytes, closing connections that
// hold large buffers while they wait for their clients. Their memory is freed on their
// own threads a moment later, so what they held is counted as free already.
bool InboundConnection::roomForLarge(size_t n) {
    size_t freed = 0;
    while (largeInUse.load() + n > kLargeBufferBudget + freed) {
        size_t held = evictOne(true, this);
        if (held == 0) return false;
        freed += held;
    }
    return true;
}

// ---- The connection's life on its I/O thread ----

void InboundConnection::start() {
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

void InboundConnection::guarded(void (InboundConnection::*step)()) {
    try {
        (this->*step)();
    } catch (...) {
        finish();  // out of memory for this connection: only it ends
    }
}

void InboundConnection::awaitInput() {
    sock_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](const error_code& ec) { self->onInput(ec); });
}

void InboundConnection::onInput(const error_code& ec) {
    if (closed_) return;
    if (ec) return finish();
    switch (phase_) {
    case Phase::Header: return guarded(&InboundConnection::readHeader);
    case Phase::JsonBody: return guarded(&InboundConnection::readJsonBody);
    case Phase::Drain: return guarded(&InboundConnection::drainBody);
    case Phase::Linger:
    case Phase::Streaming: return guarded(&InboundConnection::dropInput);
    default: return finish();
    }
}

// Reads from the socket without waiting: got bytes (0 at the end of the stream), or
// wouldBlock, or false on an error.
bool InboundConnection::readInto(char* out, size_t n, size_t& got, bool& wouldBlock) {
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
bool InboundConnection::readBodyInput(char* into, size_t room, size_t& direct, bool& wouldBlock) {
    direct = 0;
    size_t n;
    char* target = in_.bodyInputTarget(into, room, n);
    size_t got;
    if (!readInto(target, n, got, wouldBlock) || (!wouldBlock && got == 0)) return false;
    if (wouldBlock) return true;
    direct = in_.tookBodyInput(target, into, got);
    return true;
}

void InboundConnection::readHeader() {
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
void InboundConnection::refuse(int status, std::string_view text, bool lingerAfter) {
    leaveWaiting();
    rep_ = HttpReply{};
    head_ = simpleError(status, text);
    keepAlive_ = false;
    unreadBody_ = lingerAfter;
    phase_ = Phase::Writing;
    asio::async_write(sock_, asio::buffer(head_),
                      [self = shared_from_this()](const error_code& ec, size_t) { self->onWritten(ec); });
}

void InboundConnection::headerDone() {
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

void InboundConnection::runInline() {
    std::string why;
    if (!callHandler(why)) {
        logPanic(remoteAddr_, why.c_str());
        return finish();
    }
    afterHandler();
}

// A body the handler left unread is drained when it is small; otherwise (or when the
// client still waits for "100 Continue") the connection ends after this reply.
void InboundConnection::afterHandler() {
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

void InboundConnection::drainBody() {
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

void InboundConnection::startJsonBody() {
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
                              self->guarded(&InboundConnection::readJsonBody);
                          });
        return;
    }
    readJsonBody();
}

void InboundConnection::readJsonBody() {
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

void InboundConnection::submitToPool() {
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
void InboundConnection::replyBusy() {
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
void InboundConnection::giveUpBody() {
    bodyFailed_ = true;
    keepAlive_ = false;
    unreadBody_ = true;
}

// Runs the route's handler; false (with the failure's text) when it threw.
bool InboundConnection::callHandler(std::string& why) {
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

// What is left of a head and a body once sent bytes of them have gone.
std::array<asio::const_buffer, 2> pastSent(std::array<asio::const_buffer, 2> bufs, size_t sent) {
    size_t head = bufs[0].size();
    bufs[0] += std::min(sent, head);
    bufs[1] += sent > head ? sent - head : 0;
    return bufs;
}

// On a pool thread: the connection's I/O thread touches neither the request, the reply
// nor the socket until the result is posted back. A plain reply to a request read
// whole is sent from here, as far as the socket takes it without waiting, so that the
// client need not wait for the I/O thread to be woken for it (a save's flush is what a
// handler here mostly waits for: its reply goes out right after it).
void InboundConnection::runOnPool() {
    std::string why;
    bool failed = !callHandler(why);
    if (!failed && in_.bodyDone && !bodyFailed_ && !rep_.stream && !rep_.file) {
        try {
            sendFromPool();
        } catch (...) {
            poolSending_ = false;  // (no memory for the head) the I/O thread writes it all
        }
    }
    asio::post(w_.ioc, [self = shared_from_this(), failed, why] { self->poolDone(failed, why); });
}

void InboundConnection::sendFromPool() {
    repliedAt_ = Clock::now();  // as in writeReply
    makeHead();
    auto bufs = replyBuffers();
    poolSending_ = true;
    size_t total = bufs[0].size() + bufs[1].size();
    while (poolSent_ < total) {
        error_code ec;
        size_t k = sock_.write_some(pastSent(bufs, poolSent_), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return;
        if (ec == asio::error::interrupted) continue;
        if (ec) {
            poolSendFailed_ = true;
            return;
        }
        poolSent_ += k;
    }
}

void InboundConnection::poolDone(bool failed, const std::string& why) {
    if (closed_) return;
    if (failed) {
        logPanic(remoteAddr_, why.c_str());
        return finish();
    }
    body_.release();
    noteLarge();
    if (closeOnReturn_ || poolSendFailed_) return finish();
    if (poolSending_) return guarded(&InboundConnection::sendRest);
    guarded(&InboundConnection::afterHandler);
}

// The part of the reply a pool thread could not send at once.
void InboundConnection::sendRest() {
    poolSending_ = false;
    phase_ = Phase::Writing;
    auto bufs = replyBuffers();
    size_t total = bufs[0].size() + bufs[1].size(), sent = std::exchange(poolSent_, 0);
    if (sent == total) return onWritten(error_code());
    asio::async_write(sock_, pastSent(bufs, sent), [self = shared_from_this()](const error_code& ec, size_t) { self->onWritten(ec); });
}

// ---- Handlers that stream, on the stream pool ----

void InboundConnection::lendToStreamPool() {
    phase_ = Phase::Lent;
    if (!streamPool->submit([self = shared_from_this()] { self->runStream(); })) replyBusy();
}

// On a stream thread, which has the socket to itself until it posts back: the body is
// read and the reply written here, blocking this thread only. Closing the server shuts
// the socket down, which wakes any wait below.
void InboundConnection::runStream() {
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

int64_t InboundConnection::readBlocking(char* out, size_t n) {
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

bool InboundConnection::sendBlocking(std::string_view a, std::string_view b) {
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
    size_t sent = 0, total = a.size() + b.size();
    while (sent < total) {
        error_code ec;
        size_t k = sock_.write_some(pastSent(bufs, sent), ec);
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
bool InboundConnection::sendFileBlocking() {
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

void InboundConnection::streamDone(bool failed, const std::string& why, bool sent) {
    if (closed_) return;
    if (failed) logPanic(remoteAddr_, why.c_str());
    if (failed || !sent || closeOnReturn_) return finish();
    phase_ = Phase::Writing;
    onWritten(error_code());
}

// ---- Writing the reply and going on ----

void InboundConnection::writeReply() {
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
    if (rep_.stream) {
        keepAlive_ = false;  // the stream's body ends with the connection
        if (head || statusHasNoBody(rep_.status)) {
            rep_.stream->closed();
            rep_.stream.reset();
        } else {
            writeHead(head_, rep_, false, false, version_ < 11);
            asio::async_write(sock_, asio::buffer(head_),
                              [self = shared_from_this()](const error_code& ec, size_t) { self->startStream(ec); });
            return;
        }
    }
    makeHead();
    asio::async_write(sock_, replyBuffers(),
                      [self = shared_from_this()](const error_code& ec, size_t) { self->onWritten(ec); });
}

// A reply with its body in memory: its head (made by makeHead) and its body.
std::array<asio::const_buffer, 2> InboundConnection::replyBuffers() {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::const_buffer()};
    if (req_.method != "HEAD" && !statusHasNoBody(rep_.status)) bufs[1] = asio::buffer(rep_.body);
    return bufs;
}

void InboundConnection::makeHead() {
    writeHead(head_, rep_, req_.method == "HEAD", keepAlive_, version_ < 11);
}

void InboundConnection::onWritten(const error_code& ec) {
    if (closed_) return;
    if (ec) return finish();
    bool lingerAfter = unreadBody_;
    endRequest();
    if (!keepAlive_) {
        if (lingerAfter) return guarded(&InboundConnection::lingerClose);
        return finish();
    }
    guarded(&InboundConnection::nextRequest);
}

void InboundConnection::endRequest() {
    req_ = HttpRequest{};
    rep_ = HttpReply{};
    route_ = nullptr;
    body_.release();
    in_.feed.reset();
    in_.parser.reset();
    if (head_.capacity() > 1024) std::string().swap(head_);
    noteLarge();
}

void InboundConnection::nextRequest() {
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
void InboundConnection::lingerClose() {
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
    dropInput();
}

void InboundConnection::dropInput() {
    for (;;) {
        size_t got;
        bool wouldBlock;
        if (!readInto(scratch, sizeof scratch, got, wouldBlock)) return finish();
        if (wouldBlock) return awaitInput();
        if (got == 0) return finish();  // the client closed its side
    }
}

// ---- Streaming ----
//
// The source is pulled on this thread only: at the start, after each write, and when
// it wakes the connection (its wake posts here). The connection holds at most one
// write's worth; the source bounds the rest. Input from the client is read and dropped,
// so that its end (or an error) ends the stream at once.

void InboundConnection::startStream(const error_code& ec) {
    if (closed_) return;
    stream_ = std::move(rep_.stream);
    if (ec) return finish();
    phase_ = Phase::Streaming;
    in_.buf.release();
    noteLarge();
    error_code ignored;
    // A small send buffer: a client that stops reading is seen by the source soon.
    sock_.set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
    std::weak_ptr<InboundConnection> weak = weak_from_this();
    asio::io_context& ioc = w_.ioc;
    stream_->attach(StreamControl{
        [weak, &ioc] {
            asio::post(ioc, [weak] {
                if (auto c = weak.lock()) c->guarded(&InboundConnection::pullStream);
            });
        },
        [weak, &ioc] {
            asio::post(ioc, [weak] {
                if (auto c = weak.lock()) c->finish();
            });
        }});
    awaitInput();
}

void InboundConnection::pullStream() {
    if (closed_ || streamWriting_ || phase_ != Phase::Streaming) return;
    streamOut_.clear();
    if (!stream_->pull(streamOut_)) streamEnding_ = true;
    if (streamOut_.empty()) {
        if (streamEnding_) finish();
        return;
    }
    streamWriting_ = true;
    asio::async_write(sock_, asio::buffer(streamOut_),
                      [self = shared_from_this()](const error_code& ec, size_t) { self->onStreamWritten(ec); });
}

void InboundConnection::onStreamWritten(const error_code& ec) {
    streamWriting_ = false;
    if (closed_) return;
    if (ec || streamEnding_) return finish();
    if (streamOut_.capacity() > 2 * kStreamChunkBytes) std::string().swap(streamOut_);
    guarded(&InboundConnection::pullStream);
}

void InboundConnection::finish() {
    if (closed_) return;
    closed_ = true;
    ended = true;
    if (stream_) {
        stream_->closed();
        stream_.reset();
    }
    {
        MutexLock lock(w_.waitMu);
        if (waiting != Waiting::No) unlinkWaiting(w_, this);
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

// Closing the server: every connection ends now. One busy on a pool or lent to a
// stream thread is only shut down here (that thread may be writing to the socket; a
// stream thread is woken by it); it ends when the thread hands it back.
void InboundConnection::shutdownNow() {
    if (closed_) return;
    if (phase_ == Phase::Busy || phase_ == Phase::Lent) {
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
                    std::make_shared<InboundConnection>(target, std::move(s))->start();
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
// Makes the pools; their threads start with the first job given them, or with
// startPoolThreads.
void startPools() {
    static std::once_flag once;
    std::call_once(once, [] {
        handlerPool = new BoundedPool(kPoolThreads, kPoolQueue);
        streamPool = new BoundedPool(kStreamThreads, kStreamQueue);
    });
}

void startPoolThreads() {
    handlerPool->startThreads();
    streamPool->startThreads();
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
    // The pools' two dozen threads after the workers: a start's first request (a
    // ping, on a worker) does not wait for them to be made.
    startPoolThreads();
}

void closeHttpServer() {
    closing = true;
    if (workers.empty()) return;
    // Each thread closes its own connections; this waits (briefly at most) until all
    // have done so.
    struct Done {
        Mutex mu;
        std::condition_variable_any cv;
        size_t left GUARDED_BY(mu) = 0;
    };
    auto done = std::make_shared<Done>();
    {
        MutexLock lock(done->mu);
        done->left = workers.size();
    }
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
            for (InboundConnection* c = w.all; c;) {
                InboundConnection* next = c->allNext;
                c->shared_from_this()->shutdownNow();
                c = next;
            }
            MutexLock lock(done->mu);
            if (--done->left == 0) done->cv.notify_all();
        });
    }
    MutexLock lock(done->mu);
    auto until = Clock::now() + std::chrono::seconds(2);
    while (done->left != 0)
        if (done->cv.wait_until(lock, until) == std::cv_status::timeout) break;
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
    auto conn = std::make_shared<InboundConnection>(w, std::move(server), &route, "192.0.2.1", 4321);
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

