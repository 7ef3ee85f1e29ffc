// http_client.cpp -- outgoing HTTP/1.1 on Beast: URLs and redirects (Boost.URL), the
// bound on requests in flight and the queue behind it, the pool of idle
// connections, and the streamed reading of answers, all under one deadline per
// request.
//
// A request is an Exchange driven by completion handlers on the client's few
// threads; nothing in it blocks. While it holds a connection its handlers run on
// that connection's strand, one at a time, so the Exchange needs no lock of its own;
// the client's mutex guards only the shared parts (slots, the queue, the pool).
// The body is handed to the caller's handler straight from the read buffer, on the
// thread that read it: no copy and no hand-off per read.

#include "http_client.h"
#include "http_feed.h"
#include "http.h"
#include "log.h"
#include "platform.h"
#include "protocol.h"
#include "text.h"
#include "thread_safety.h"
#include "url.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/grammar/charset.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr int kMaxRedirects = 10;
constexpr int kMaxInterim = 5;                // 1xx answers skipped before the final one
constexpr size_t kRedirectDrain = 2 * 1024;  // a redirect's body read to keep its connection
// An answer's header: peers and devices send a few hundred bytes; this bounds what
// a hostile one can make each request in flight hold.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Reads start small (most answers are a few bytes) and double while they fill the
// buffer, so a file arrives in reads of up to 256 KiB.
constexpr size_t kFirstRead = 16 * 1024;
constexpr size_t kMaxRead = 256 * 1024;
// What unparsed bytes a read buffer may hold: the header limit bounds a header and a
// body passes through, so only a chunk line or a trailer that never ends fills it,
// and that fails the answer.
constexpr size_t kMaxUnparsed = kHeaderLimit + kMaxRead;
constexpr const char* kLineWithoutEnd = "a line of the answer is too long";

// ---- text ----

bool isCtl(unsigned char ch) { return ch < 0x20 || ch == 0x7f; }

bool hasCtl(std::string_view s) {
    for (char ch : s)
        if (isCtl(static_cast<unsigned char>(ch))) return true;
    return false;
}

#define ALNUM "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
constexpr urls::grammar::lut_chars kTokenChars(ALNUM "!#$%&'*+-.^_`|~");
constexpr urls::grammar::lut_chars kHostNameChars(ALNUM "-._~");
#undef ALNUM

bool isToken(std::string_view s) { return !s.empty() && urls::grammar::find_if_not(s.begin(), s.end(), kTokenChars) == s.end(); }

// ---- URLs ----

struct Target {
    urls::url url;          // as requested, without a fragment
    std::string host;       // to connect to: IPv4 or IPv6 text (no brackets), or a name
    bool numericHost = false;
    unsigned short port = 80;
    std::string authority;  // host[:port] as the Host header carries it
    std::string target;     // path and query as the request line carries them
    std::string key;        // the idle pool's key
};

// URL text as it is given: escaped where it cannot stand as it is, then parsed as an
// absolute URL, or as a reference (which may be relative).
std::optional<urls::url> parseUrlText(std::string_view text, bool reference, std::string& err) {
    if (hasCtl(text)) {
        err = "invalid control character in URL";
        return std::nullopt;
    }
    std::string escaped = escapeUrlText(text);
    auto parsed = reference ? urls::parse_uri_reference(escaped) : urls::parse_uri(escaped);
    if (!parsed) {
        err = "invalid URL: " + parsed.error().message();
        return std::nullopt;
    }
    return urls::url(*parsed);  // a copy: the view refers to `escaped`
}

bool parseTarget(std::string_view text, Target& t, std::string& err) {
    std::optional<urls::url> parsed = parseUrlText(text, false, err);
    if (!parsed) return false;
    urls::url& u = *parsed;
    u.remove_fragment();
    std::string scheme = lowerAscii(u.scheme());
    if (scheme != "http") {
        err = scheme == "https" ? "https is not supported" : "unsupported protocol scheme \"" + scheme + "\"";
        return false;
    }
    if (!u.has_authority() || u.encoded_host().empty()) {
        err = "no host in URL";
        return false;
    }
    if (u.has_userinfo()) {
        err = "user information in URL is not supported";
        return false;
    }
    switch (u.host_type()) {
    case urls::host_type::ipv4:
        t.host = u.host_ipv4_address().to_string();
        t.numericHost = true;
        break;
    case urls::host_type::ipv6:
        t.host = u.host_ipv6_address().to_string();
        t.numericHost = true;
        break;
    case urls::host_type::name:
        t.host = u.host();
        t.numericHost = false;
        if (t.host.empty() || urls::grammar::find_if_not(t.host.data(), t.host.data() + t.host.size(),
                                                         kHostNameChars) != t.host.data() + t.host.size()) {
            err = "invalid host in URL";
            return false;
        }
        break;
    default:
        err = "invalid host in URL";
        return false;
    }
    t.port = 80;
    if (u.has_port() && !u.port().empty()) {
        unsigned long port = 0;
        for (char ch : u.port()) {
            if (ch < '0' || ch > '9' || port > 65535) break;
            port = port * 10 + static_cast<unsigned long>(ch - '0');
        }
        if (u.port().find_first_not_of("0123456789") != std::string_view::npos || port == 0 || port > 65535) {
            err = "invalid port in URL";
            return false;
        }
        t.port = static_cast<unsigned short>(port);
    }
    std::string path(u.encoded_path());
    // Boost.URL reads "host:8a/x" as port 8 and a path that does not start at the root.
    if (!path.empty() && path[0] != '/') {
        err = "invalid port in URL";
        return false;
    }
    t.target = path.empty() ? "/" : path;
    if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
    t.authority = std::string(u.encoded_host_and_port());
    if (!t.authority.empty() && t.authority.back() == ':') t.authority.pop_back();
    t.key = lowerAscii(t.host) + ":" + std::to_string(t.port);
    t.url = std::move(u);
    return true;
}

// The URL that a Location value names, seen from the URL that answered it.
bool resolveLocation(const Target& base, std::string_view loc, Target& next, std::string& err) {
    std::optional<urls::url> ref = parseUrlText(loc, true, err);
    if (!ref) return false;
    urls::url dest;
    if (auto r = urls::resolve(base.url, *ref, dest); !r) {
        err = "invalid URL: " + r.error().message();
        return false;
    }
    // Boost.URL keeps ".." segments that climb above the root ("/../g"); reference
    // resolution drops them ("/g").
    std::string path(dest.encoded_path());
    size_t drop = 0;
    while (path.compare(drop, 4, "/../") == 0) drop += 3;
    if (path.compare(drop, std::string::npos, "/..") == 0) path = "/";
    else path.erase(0, drop);
    if (path != dest.encoded_path()) dest.set_encoded_path(path);
    return parseTarget(dest.buffer(), next, err);
}

bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
    if (sub == parent) return true;
    if (sub.find(':') != std::string::npos) return false;  // IPv6 literals match only exactly
    return sub.size() > parent.size() && sub.compare(sub.size() - parent.size(), parent.size(), parent) == 0 &&
           sub[sub.size() - parent.size() - 1] == '.';
}

bool isSensitiveHeader(std::string_view name) {
    return equalsNoCase(name, "Authorization") || equalsNoCase(name, "WWW-Authenticate") || equalsNoCase(name, "Cookie") ||
           equalsNoCase(name, "Cookie2");
}

bool validHeaders(const Headers& headers, std::string& err) {
    for (const auto& [name, value] : headers) {
        if (!isToken(name)) {
            err = "invalid header name \"" + name + "\"";
            return false;
        }
        for (char ch : value)
            if (isCtl(static_cast<unsigned char>(ch)) && ch != '\t') {
                err = "invalid value for header " + name;
                return false;
            }
    }
    return true;
}

// The request's head as it goes on the wire. Host and the framing headers are
// always the client's own; a caller's User-Agent replaces the default one.
std::string buildHead(const std::string& method, const Target& u, const Headers& headers, size_t bodySize) {
    std::string agent = kUserAgent;
    for (const auto& [name, value] : headers)
        if (equalsNoCase(name, "User-Agent")) agent = value;
    std::string w;
    w.reserve(256);
    w += method + " " + u.target + " HTTP/1.1\r\nHost: " + u.authority + "\r\n";
    if (!agent.empty()) w += "User-Agent: " + agent + "\r\n";
    if (bodySize > 0 || method == "POST" || method == "PUT" || method == "PATCH")
        w += "Content-Length: " + std::to_string(bodySize) + "\r\n";
    for (const auto& [name, value] : headers) {
        if (equalsNoCase(name, "Host") || equalsNoCase(name, "Content-Length") || equalsNoCase(name, "Transfer-Encoding") ||
            equalsNoCase(name, "User-Agent"))
            continue;
        w += name + ": " + value + "\r\n";
    }
    w += "\r\n";
    return w;
}

std::string describe(const std::string& what, const error_code& ec) {
    if (ec == beast::error::timeout) return what + ": time limit reached";
    if (ec == asio::error::eof) return what + ": connection closed by the server";
    return what + ": " + ec.message();
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ---- connections ----

// A connection to a peer or device: in use by one request, or idle in the pool.
struct OutboundConnection {
    explicit OutboundConnection(asio::any_io_executor strand) : stream(std::move(strand)) {}
    beast::tcp_stream stream;  // its executor is the connection's own strand
    beast::flat_buffer buf{kMaxUnparsed};
    size_t readSize = kFirstRead;
    Clock::time_point idleSince;
    Clock::time_point quietUntil;  // reused only once it has been quiet until then
};
using OutboundPtr = std::shared_ptr<OutboundConnection>;

// An idle connection has nothing to read: data waiting or the end of the stream
// means the peer closed it (or broke the protocol) while it sat in the pool. On the
// connection's strand.
bool stillOpen(OutboundConnection& c) {
    auto& s = c.stream.socket();
    error_code ec, ignored;
    s.non_blocking(true, ec);
    if (ec) return false;
    char b;
    s.read_some(asio::buffer(&b, 1), ec);
    s.non_blocking(false, ignored);
    return ec == asio::error::would_block;
}

class Exchange;

// The thread that runs a client's handlers knows it, so that send() is never
// called where it would wait for itself.
thread_local const void* handlerThreadOf = nullptr;

}  // namespace

// ---- reading an answer ------------------------------------------------------------

namespace {

class AnswerReading;

// Beast's parser with the few events the client wants, handed to AnswerReading.
class AnswerParser final : public http::basic_parser<false> {
public:
    explicit AnswerParser(AnswerReading& r) : r_(r) {}

    int status = 0;
    HttpHeaders fields;    // in arrival order
    std::string location;  // the first Location value
    bool haveLocation = false;
    bool stopped = false;  // a handler said stop

    bool interim() const { return status >= 100 && status < 200 && status != 101; }
    // A chunk's data has all come and the line end after it has not: what follows
    // is read from there, never as the body's last chunk.
    bool chunkEnded() const { return chunkEnded_; }

private:
    void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code& ec) override {
        ec = http::error::bad_version;
    }
    // Beast takes any three digits; a status below 100 ("000") is no answer.
    void on_response_impl(int code, beast::string_view, int, error_code& ec) override {
        status = code;
        if (code < 100) ec = http::error::bad_status;
    }
    void on_field_impl(http::field f, beast::string_view name, beast::string_view value, error_code&) override {
        fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
        if (f == http::field::location && !haveLocation) {
            location.assign(value.data(), value.size());
            haveLocation = true;
        }
    }
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    size_t on_body_impl(beast::string_view body, error_code& ec) override { return piece(body, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override { chunkEnded_ = false; }
    size_t on_chunk_body_impl(std::uint64_t remain, beast::string_view body, error_code& ec) override {
        chunkEnded_ = body.size() == remain;
        return piece(body, ec);
    }
    void on_finish_impl(error_code&) override {}

    size_t piece(beast::string_view body, error_code& ec);
    void stop(error_code& ec) {
        stopped = true;
        ec = asio::error::operation_aborted;
    }

    AnswerReading& r_;
    bool chunkEnded_ = false;
};

// One answer as the client reads it from what arrives: interim 1xx answers are
// skipped; the final status is either a redirect to follow (its body drained a
// little, to keep the connection) or the caller's answer, whose body goes to the
// caller's handler straight from the buffer it was read into.
class AnswerReading {
public:
    enum class Step {
        More,     // give it more bytes (or the end of the stream)
        Done,     // the answer is complete
        Stopped,  // a handler said stop (or a redirect's body was too long to drain)
        Failed,   // not a well-formed answer
        Again,    // (inside feed) parse on
    };

    AnswerReading(bool head, HttpClientResult& result, const HttpStatusFn& onStatus, const HttpBodyFn& onBody)
        : head_(head), result_(result), onStatus_(onStatus), onBody_(onBody) {
        fresh();
    }

    // Parses what buf holds and consumes what it used; what it leaves must be offered
    // again with what arrives next.
    Step feed(beast::flat_buffer& buf) {
        for (;;) {
            AnswerParser& p = *parser_;
            if (p.stopped) return Step::Stopped;
            if (p.is_done()) {
                if (!p.interim()) return Step::Done;
                if (++interim_ > kMaxInterim) return failed("too many informational answers");
                fresh();
                continue;
            }
            auto data = buf.data();
            if (data.size() == 0) return Step::More;
            error_code ec;
            size_t used;
            if (!p.is_header_done()) {
                used = putHeader(data, false, ec);  // in whole lines (http_feed.h)
                buf.consume(used);
                if (Step s = afterPut(buf, used, ec, *parser_); s != Step::Again) return s;  // it may be a fresh one
                continue;
            }
            // Beast 1.81's fault with a chunked answer's end in small pieces (http_feed.h).
            if (!p.chunkEnded() && chunkedEndMustWait(p, waiting_, data)) return Step::More;
            used = p.put(data, ec);
            buf.consume(used);
            if (Step s = afterPut(buf, used, ec, p); s != Step::Again) return s;
        }
    }

    // What a put that used `used` bytes with ec means: Again to go on parsing.
    Step afterPut(const beast::flat_buffer& buf, size_t used, error_code ec, AnswerParser& p) {
        if (p.stopped) return Step::Stopped;
        waiting_ = ec == http::error::need_more;
        // The parser takes a header's lines as they come: what it took counts.
        if (waiting_ && !p.is_header_done() && headerFeed_.taken + buf.size() >= kHeaderLimit)
            return failed(error_code(http::error::header_limit).message());
        if (ec == http::error::need_more || (!ec && used == 0 && !p.is_done())) return Step::More;
        if (ec) return failed(ec.message());
        return Step::Again;
    }

    // The connection ended; buf holds what is left unparsed. A failure here is an
    // answer cut short (cutShort()), unless the header's held-back rest shows a fault.
    Step endOfStream(beast::flat_buffer& buf) {
        AnswerParser& p = *parser_;
        if (p.stopped) return Step::Stopped;
        if (p.is_done() && !p.interim()) return Step::Done;
        if (!p.is_header_done() && buf.size() > 0) {
            error_code ec;
            buf.consume(putHeader(buf.data(), true, ec));
            if (parser_->stopped) return Step::Stopped;
            if (ec && ec != http::error::need_more) return failed(ec.message());
        }
        cutShort_ = true;
        if (!p.got_some()) return failed(interim_ ? "closed after an informational answer" : "closed before an answer");
        error_code ec;
        p.put_eof(ec);
        if (!ec && p.is_done()) {
            cutShort_ = false;
            return Step::Done;
        }
        return failed("closed before the answer ended");
    }
    // The failure was the end of the connection before the answer's end, not a fault
    // in what came.
    bool cutShort() const { return cutShort_; }

    bool headerDone() const { return parser_->is_header_done() && !parser_->interim(); }
    bool keepAlive() const { return parser_->is_header_done() && parser_->keep_alive(); }
    int status() const { return parser_->status; }
    const std::string& error() const { return error_; }

    bool follow = false;  // the answer is a redirect to follow
    int redirectStatus = 0;
    std::string location;

private:
    friend class AnswerParser;

    // The final answer's header is in: false stops reading.
    bool header(const AnswerParser& p) {
        if (isRedirect(p.status) && !p.location.empty()) {
            follow = true;
            redirectStatus = p.status;
            location = p.location;
            return true;
        }
        result_.gotResponse = true;
        result_.status = p.status;
        return !onStatus_ || onStatus_(p.status, p.fields);
    }
    bool body(const char* data, size_t n) {
        if (follow) {
            drained_ += n;
            return drained_ <= kRedirectDrain;
        }
        return !onBody_ || onBody_(data, n);
    }

    void fresh() {
        makeParser();
        headerFeed_ = {};
        waiting_ = false;
    }
    void makeParser() {
        parser_.emplace(*this);
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(boost::none);
        parser_->eager(true);
        if (head_) parser_->skip(true);
    }
    size_t putHeader(beast::flat_buffer::const_buffers_type data, bool ended, error_code& ec) {
        return headerFeed_.put([this]() -> AnswerParser& { return *parser_; }, [this] { makeParser(); }, data, ended,
                               ec);
    }
    Step failed(std::string why) {
        error_ = std::move(why);
        return Step::Failed;
    }

    bool head_;
    HttpClientResult& result_;
    const HttpStatusFn& onStatus_;
    const HttpBodyFn& onBody_;
    std::optional<AnswerParser> parser_;
    int interim_ = 0;
    HeaderFeed<false> headerFeed_;
    bool waiting_ = false;  // the last put asked for more
    bool cutShort_ = false;
    size_t drained_ = 0;
    std::string error_;
};

void AnswerParser::on_header_impl(error_code& ec) {
    if (interim()) return;
    if (!r_.header(*this)) stop(ec);
}

size_t AnswerParser::piece(beast::string_view body, error_code& ec) {
    if (!r_.body(body.data(), body.size())) stop(ec);
    return body.size();
}

using Step = AnswerReading::Step;

// How much the next read may add to buf: up to want, within the buffer's bound.
size_t roomToRead(const beast::flat_buffer& buf, size_t want) { return std::min(want, buf.max_size() - buf.size()); }

}  // namespace

HttpClientResult readAnswerFromPieces(std::span<const std::string_view> pieces, bool head,
                                      const HttpStatusFn& onStatus, const HttpBodyFn& onBody) {
    HttpClientResult r;
    try {
        AnswerReading a(head, r, onStatus, onBody);
        beast::flat_buffer buf(kMaxUnparsed);
        Step step = Step::More;
        for (std::string_view piece : pieces) {
            while (step == Step::More && !piece.empty()) {
                size_t n = roomToRead(buf, std::min(piece.size(), kMaxRead));
                if (n == 0) {
                    r.failure = HttpFailure::BadAnswer;
                    r.error = kLineWithoutEnd;
                    return r;
                }
                buf.commit(asio::buffer_copy(buf.prepare(n), asio::buffer(piece.data(), n)));
                piece.remove_prefix(n);
                step = a.feed(buf);
            }
        }
        if (step == Step::More) step = a.endOfStream(buf);
        if (step == Step::Failed) {
            r.failure = a.cutShort() ? HttpFailure::Broken : HttpFailure::BadAnswer;
            r.error = a.error();
        } else if (a.follow) {
            r.status = a.redirectStatus;  // a redirect is reported by its status alone
        } else {
            r.bodyComplete = true;
        }
    } catch (const std::exception& e) {
        r.failure = HttpFailure::Broken;
        r.error = e.what();
    }
    return r;
}

// ---- the client ----------------------------------------------------------------------

struct HttpClient::Impl {
    explicit Impl(const HttpClientLimits& l) : limits(l), sweepTimer(io) {}

    void submit(const std::shared_ptr<Exchange>& ex);
    void waitedTooLong(const std::shared_ptr<Exchange>& ex);
    void release(Exchange* ex);
    OutboundPtr takeIdle(const std::string& key) EXCLUDES(mu);
    void giveBack(const std::string& key, OutboundPtr c) EXCLUDES(mu);
    void watchIdle(const std::string& key, const OutboundPtr& k);
    void keepIdle(const std::string& key, OutboundPtr k, Clock::time_point now, std::vector<OutboundPtr>& dropped)
        REQUIRES(mu);
    void closeSoon(const OutboundPtr& k);
    void armSweep() REQUIRES(mu);
    void sweep() EXCLUDES(mu);
    void dropExpired(Clock::time_point now, std::vector<OutboundPtr>& dropped) REQUIRES(mu);

    const HttpClientLimits limits;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;

    Mutex mu;
    std::condition_variable_any allDone;
    bool closing GUARDED_BY(mu) = false;
    size_t inFlight GUARDED_BY(mu) = 0;
    std::set<Exchange*> active GUARDED_BY(mu);                    // the requests holding a slot
    std::list<std::shared_ptr<Exchange>> waiting GUARDED_BY(mu);  // for a slot, oldest first
    std::map<std::string, std::vector<OutboundPtr>> idle GUARDED_BY(mu);  // by "host:port", oldest first
    size_t idleCount GUARDED_BY(mu) = 0;
    asio::steady_timer sweepTimer GUARDED_BY(mu);
    bool sweeping GUARDED_BY(mu) = false;
};

namespace {

class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    Exchange(HttpClient::Impl& c, HttpClientRequest req, HttpStatusFn onStatus, HttpBodyFn onBody, HttpDoneFn done)
        : c(c),
          deadline(Clock::now() + req.limit),
          idle(req.idle),
          method(req.method.empty() ? "GET" : req.method),
          headers(std::move(req.headers)),
          body(std::move(req.body)),
          url_(std::move(req.url)),
          onStatus(std::move(onStatus)),
          onBody(std::move(onBody)),
          done(std::move(done)) {}

    // Checks what can be checked before anything is sent.
    bool prepare(std::string& err) {
        if (!isToken(method)) {
            err = "invalid method \"" + method + "\"";
            return false;
        }
        return parseTarget(url_, u, err) && validHeaders(headers, err);
    }

    void hop();
    void fail(HttpFailure f, std::string error);

    // Runs a piece of the exchange: whatever it throws fails the exchange alone.
    template <class F>
    void safely(F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            failQuietly(std::string("unexpected failure: ") + e.what());
        } catch (...) {
            failQuietly("unexpected failure");
        }
    }

    HttpClient::Impl& c;
    const Clock::time_point deadline;
    const std::chrono::milliseconds idle;
    // When the next step (connecting, sending, one read) must have ended: the deadline,
    // or sooner with an idle limit.
    Clock::time_point stepDeadline() const {
        return idle.count() > 0 ? std::min(deadline, Clock::now() + idle) : deadline;
    }
    // Guarded by c.mu until the exchange holds a slot.
    bool isWaiting = false;
    bool hasSlot = false;
    std::list<std::shared_ptr<Exchange>>::iterator waitPos;
    std::optional<asio::steady_timer> waitTimer;
    // Written under c.mu (shutdown reads it there); otherwise only on the strand.
    OutboundPtr conn;

private:
    template <class F>
    auto handler(F f) {
        // Constrained, so that Asio can tell which completion signature it fits.
        return [self = shared_from_this(), f = std::move(f)](auto&&... args) mutable
                   requires std::invocable<F&, Exchange&, decltype(args)...> {
            self->safely([&] { f(*self, std::forward<decltype(args)>(args)...); });
        };
    }
    void setConn(OutboundPtr k) {
        MutexLock lock(c.mu);
        conn = std::move(k);
    }
    void dropConn() {
        if (!conn) return;
        error_code ignored;
        conn->stream.socket().close(ignored);
        setConn(nullptr);
    }
    void reuse();
    void connectFresh();
    void resolve();
    void connect(const std::vector<tcp::endpoint>& eps);
    void write();
    void read();
    void onRead(error_code ec, size_t n);
    void endHop(Step step, bool ended);
    void redirect();
    void finish();
    void failQuietly(std::string error) noexcept {
        try {
            fail(HttpFailure::Broken, std::move(error));
        } catch (...) {
        }
    }
    bool closing() {
        MutexLock lock(c.mu);
        return c.closing;
    }

    std::string method;
    Headers headers;
    std::shared_ptr<const std::string> body;
    std::string url_;
    HttpStatusFn onStatus;
    HttpBodyFn onBody;
    HttpDoneFn done;
    Target u;
    int redirects = 0;
    HttpClientResult result;
    bool finished = false;

    // The hop in progress: one request and its answer on one connection.
    bool reused = false;
    bool gotByte = false;
    std::string head;
    std::optional<AnswerReading> answer;
    std::optional<tcp::resolver> resolver;
    std::optional<asio::steady_timer> resolveTimer;
};

// One request and its answer, on an idle connection known to be clean when the pool
// has one (see takeIdle), else on a fresh one, with a single retry on a fresh
// connection when the idle one turns out to be dead before any byte of the answer
// arrived.
void Exchange::hop() {
    answer.reset();
    gotByte = false;
    head = buildHead(method, u, headers, body ? body->size() : 0);
    if (OutboundPtr k = c.takeIdle(u.key)) {
        reused = true;
        setConn(std::move(k));
        asio::post(conn->stream.get_executor(), handler([](Exchange& x) { x.reuse(); }));
        return;
    }
    connectFresh();
}

// An idle connection, on its strand: its watch ends, and one that has shown a byte or
// its end since (not yet seen by the watch) is dropped for the next one.
void Exchange::reuse() {
    error_code ignored;
    conn->stream.socket().cancel(ignored);
    if (!stillOpen(*conn)) {
        dropConn();
        return hop();
    }
    write();
}

void Exchange::connectFresh() {
    reused = false;
    setConn(std::make_shared<OutboundConnection>(asio::make_strand(c.io)));
    asio::post(conn->stream.get_executor(), handler([](Exchange& x) {
                   if (!x.u.numericHost) return x.resolve();
                   error_code ec;
                   auto addr = asio::ip::make_address(x.u.host, ec);
                   if (ec) return x.fail(HttpFailure::BadRequest, "invalid host in URL");
                   x.connect({tcp::endpoint(addr, x.u.port)});
               }));
}

// A name lookup runs on Asio's resolver thread and cannot be interrupted, so the
// deadline ends the exchange without it; its late result is dropped.
void Exchange::resolve() {
    resolver.emplace(conn->stream.get_executor());
    resolveTimer.emplace(conn->stream.get_executor());
    resolveTimer->expires_at(deadline);
    resolveTimer->async_wait(handler([](Exchange& x, error_code ec) {
        if (ec || x.finished) return;
        x.resolver->cancel();
        x.fail(HttpFailure::TimeLimit, "resolve " + x.u.host + ": time limit reached");
    }));
    resolver->async_resolve(u.host, std::to_string(u.port), tcp::resolver::numeric_service,
                            handler([](Exchange& x, error_code ec, const tcp::resolver::results_type& rs) {
                                if (x.finished) return;
                                x.resolveTimer->cancel();
                                if (!ec && rs.empty()) ec = asio::error::host_not_found;
                                if (ec) return x.fail(HttpFailure::Unreachable, describe("resolve " + x.u.host, ec));
                                std::vector<tcp::endpoint> eps;
                                for (const auto& e : rs) eps.push_back(e.endpoint());
                                x.connect(eps);
                            }));
}

void Exchange::connect(const std::vector<tcp::endpoint>& eps) {
    if (closing()) return fail(HttpFailure::Broken, "the client is closing");
    conn->stream.expires_at(stepDeadline());
    conn->stream.async_connect(eps, handler([](Exchange& x, error_code ec, const tcp::endpoint&) {
        if (ec)
            return x.fail(ec == beast::error::timeout               ? HttpFailure::TimeLimit
                          : ec == asio::error::connection_refused ? HttpFailure::Refused
                                                                  : HttpFailure::Unreachable,
                          describe("connect " + x.u.authority, ec));
        error_code ignored;
        x.conn->stream.socket().set_option(tcp::no_delay(true), ignored);
        x.write();
    }));
}

void Exchange::write() {
    if (closing()) return fail(HttpFailure::Broken, "the client is closing");
    conn->stream.expires_at(stepDeadline());
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), body ? asio::buffer(*body) : asio::const_buffer()};
    asio::async_write(conn->stream, bufs, handler([](Exchange& x, error_code ec, size_t) {
        if (ec) {
            if (x.reused && ec != beast::error::timeout) {
                x.dropConn();
                return x.connectFresh();
            }
            return x.fail(ec == beast::error::timeout ? HttpFailure::TimeLimit : HttpFailure::Broken,
                          describe("send", ec));
        }
        x.answer.emplace(x.method == "HEAD", x.result, x.onStatus, x.onBody);
        x.read();
    }));
}

void Exchange::read() {
    if (closing()) return fail(HttpFailure::Broken, "the client is closing");
    size_t room = roomToRead(conn->buf, conn->readSize);
    if (room == 0) return fail(HttpFailure::BadAnswer, std::string("bad answer: ") + kLineWithoutEnd);
    auto space = conn->buf.prepare(room);
    conn->stream.expires_at(stepDeadline());
    conn->stream.async_read_some(space, handler([](Exchange& x, error_code ec, size_t n) { x.onRead(ec, n); }));
}

void Exchange::onRead(error_code ec, size_t n) {
    OutboundConnection& k = *conn;
    k.buf.commit(n);
    if (n > 0) {
        gotByte = true;
        if (n == k.readSize && k.readSize < kMaxRead) k.readSize *= 2;
    }
    Step step = k.buf.size() > 0 ? answer->feed(k.buf) : Step::More;
    if (step == Step::More && ec) {
        if (ec == asio::error::eof) {
            step = answer->endOfStream(k.buf);
            if (step != Step::Failed) return endHop(step, true);
        }
        // A redirect whose body breaks off is still followed, on a new connection.
        if (answer->follow) {
            dropConn();
            return redirect();
        }
        if (ec == asio::error::eof && !answer->cutShort())
            return fail(HttpFailure::BadAnswer, "bad answer: " + answer->error());
        if (!gotByte && reused && ec != beast::error::timeout) {
            dropConn();
            return connectFresh();
        }
        if (ec == beast::error::timeout)
            return fail(HttpFailure::TimeLimit,
                        describe(answer->headerDone() ? "reading the body" : "waiting for the answer", ec));
        std::string what = ec == asio::error::eof ? "connection " + answer->error() : describe("connection", ec);
        return fail(HttpFailure::Broken, what);
    }
    if (step == Step::More) return read();
    if (step == Step::Failed) {
        if (answer->follow) {
            dropConn();
            return redirect();
        }
        return fail(HttpFailure::BadAnswer, "bad answer: " + answer->error());
    }
    endHop(step, false);
}

void Exchange::endHop(Step step, bool ended) {
    bool reusable = step == Step::Done && !ended && answer->keepAlive() && conn->buf.size() == 0 &&
                    answer->status() != 101;
    if (reusable) {
        OutboundPtr k = conn;
        setConn(nullptr);
        c.giveBack(u.key, std::move(k));
    } else {
        dropConn();
    }
    if (answer->follow) return redirect();
    result.bodyComplete = true;  // read to its end, or stopped by a handler
    finish();
}

void Exchange::redirect() {
    const std::string location = answer->location;
    const int redirectStatus = answer->redirectStatus;
    if (redirects == kMaxRedirects)
        return fail(HttpFailure::Redirect, "stopped after " + std::to_string(kMaxRedirects) + " redirects");
    Target next;
    std::string err;
    if (!resolveLocation(u, location, next, err))
        return fail(HttpFailure::Redirect, "redirect to \"" + location + "\": " + err);
    ++redirects;
    // 301, 302 and 303 go on without the body, and as GET unless the request was a
    // GET or HEAD; 307 and 308 repeat the request as it was.
    if (redirectStatus == 301 || redirectStatus == 302 || redirectStatus == 303) {
        if (method != "GET" && method != "HEAD") method = "GET";
        body.reset();
    }
    if (!isDomainOrSubdomain(lowerAscii(next.host), lowerAscii(u.host)))
        std::erase_if(headers, [](const auto& kv) { return isSensitiveHeader(kv.first); });
    u = std::move(next);
    hop();
}

void Exchange::fail(HttpFailure f, std::string error) {
    if (finished) return;
    result.failure = f;
    result.error = std::move(error);
    dropConn();
    finish();
}

void Exchange::finish() {
    if (finished) return;
    finished = true;
    if (resolveTimer) resolveTimer->cancel();
    if (hasSlot) c.release(this);
    HttpDoneFn d = std::move(done);
    onStatus = nullptr;
    onBody = nullptr;
    try {
        if (d) d(result);
    } catch (...) {
        // The caller's own failure: nothing of the client depends on it.
    }
}

}  // namespace

void HttpClient::Impl::submit(const std::shared_ptr<Exchange>& ex) {
    MutexLock lock(mu);
    HttpFailure refusal = HttpFailure::None;
    if (closing) {
        refusal = HttpFailure::Broken;
    } else if (inFlight < limits.maxInFlight) {
        ++inFlight;
        ex->hasSlot = true;
        active.insert(ex.get());
        lock.unlock();
        asio::post(io, [ex] { ex->safely([&] { ex->hop(); }); });
        return;
    } else if (waiting.size() >= limits.maxWaiting) {
        refusal = HttpFailure::Busy;
    } else {
        ex->isWaiting = true;
        ex->waitPos = waiting.insert(waiting.end(), ex);
        ex->waitTimer.emplace(io);
        ex->waitTimer->expires_at(ex->deadline);
        ex->waitTimer->async_wait([this, ex](error_code ec) {
            if (!ec) waitedTooLong(ex);
        });
        return;
    }
    lock.unlock();
    const char* why = refusal == HttpFailure::Busy ? "too many requests in flight" : "the client is closing";
    asio::post(io, [ex, refusal, why] { ex->safely([&] { ex->fail(refusal, why); }); });
}

void HttpClient::Impl::waitedTooLong(const std::shared_ptr<Exchange>& ex) {
    {
        MutexLock lock(mu);
        if (!ex->isWaiting) return;
        ex->isWaiting = false;
        waiting.erase(ex->waitPos);
    }
    ex->safely([&] { ex->fail(HttpFailure::TimeLimit, "time limit reached while waiting for a free slot"); });
}

// Frees the slot of a request that ended and hands it to the oldest waiting one.
void HttpClient::Impl::release(Exchange* ex) {
    std::vector<std::shared_ptr<Exchange>> next;
    {
        MutexLock lock(mu);
        active.erase(ex);
        --inFlight;
        while (!waiting.empty() && inFlight < limits.maxInFlight && !closing) {
            std::shared_ptr<Exchange> w = std::move(waiting.front());
            waiting.pop_front();
            w->isWaiting = false;
            w->waitTimer->cancel();
            w->hasSlot = true;
            ++inFlight;
            active.insert(w.get());
            next.push_back(std::move(w));
        }
        if (inFlight == 0) allDone.notify_all();
    }
    for (auto& w : next) asio::post(io, [w] { w->safely([&] { w->hop(); }); });
}

// The newest idle connection to key that is known to be clean, if any; whether it is
// still open is found on its strand (Exchange::reuse). Known clean means quiet since
// its answer for the settling time: a peer's late bytes (a body after a 204, more than
// its length said, a second answer) would otherwise be read as the answer to the next
// request, and no check can see bytes still on their way. When none is, the ones
// still settling are closed and the request goes on a fresh connection at once, so
// back-to-back requests to one peer never wait, and a peer that serves one
// connection at a time (many small devices do) sees the last one end first.
OutboundPtr HttpClient::Impl::takeIdle(const std::string& key) {
    std::vector<OutboundPtr> closed;
    OutboundPtr k;
    {
        MutexLock lock(mu);
        auto now = Clock::now();
        dropExpired(now, closed);
        auto it = idle.find(key);
        if (it != idle.end()) {
            auto& v = it->second;
            auto pick = v.end();
            for (auto j = v.begin(); j != v.end(); ++j)
                if ((*j)->quietUntil <= now) pick = j;
            if (pick != v.end()) {
                k = std::move(*pick);
                v.erase(pick);
                --idleCount;
            } else {
                idleCount -= v.size();
                for (auto& j : v) closed.push_back(std::move(j));
                v.clear();
            }
            if (v.empty()) idle.erase(it);
        }
    }
    for (auto& e : closed) closeSoon(e);
    return k;
}

// While a connection sits in the pool, a wait for input runs on it: any byte or the
// end of the stream takes it out and closes it. Taking it for a request ends the wait.
void HttpClient::Impl::watchIdle(const std::string& key, const OutboundPtr& k) {
    k->stream.socket().async_wait(tcp::socket::wait_read, [this, key, k](error_code) {
        {
            MutexLock lock(mu);
            auto it = idle.find(key);
            if (it == idle.end()) return;
            auto pos = std::find(it->second.begin(), it->second.end(), k);
            if (pos == it->second.end()) return;  // taken for a request, or dropped
            it->second.erase(pos);
            if (it->second.empty()) idle.erase(it);
            --idleCount;
        }
        error_code ignored;
        k->stream.socket().close(ignored);
    });
}

void HttpClient::Impl::dropExpired(Clock::time_point now, std::vector<OutboundPtr>& dropped) {
    for (auto it = idle.begin(); it != idle.end();) {
        auto& v = it->second;
        while (!v.empty() && now - v.front()->idleSince >= limits.idleTimeout) {
            dropped.push_back(std::move(v.front()));
            v.erase(v.begin());
            --idleCount;
        }
        it = v.empty() ? idle.erase(it) : std::next(it);
    }
}

// On the connection's strand.
void HttpClient::Impl::giveBack(const std::string& key, OutboundPtr k) {
    auto now = Clock::now();
    k->idleSince = now;
    k->quietUntil = now + limits.settleTime;
    k->stream.expires_never();
    watchIdle(key, k);
    std::vector<OutboundPtr> dropped;  // closed after the lock is released
    {
        MutexLock lock(mu);
        if (closing) dropped.push_back(std::move(k));
        else keepIdle(key, std::move(k), now, dropped);
    }
    for (auto& d : dropped) closeSoon(d);
}

void HttpClient::Impl::keepIdle(const std::string& key, OutboundPtr k, Clock::time_point now,
                                std::vector<OutboundPtr>& dropped) {
    auto& mine = idle[key];
    mine.push_back(std::move(k));
    ++idleCount;
    if (mine.size() > limits.idlePerHost) {
        dropped.push_back(std::move(mine.front()));
        mine.erase(mine.begin());
        --idleCount;
    }
    dropExpired(now, dropped);
    if (idleCount > limits.idleTotal) {
        // The connection idle longest, across all hosts, makes room.
        auto oldest = idle.end();
        for (auto it = idle.begin(); it != idle.end(); ++it)
            if (oldest == idle.end() || it->second.front()->idleSince < oldest->second.front()->idleSince)
                oldest = it;
        dropped.push_back(std::move(oldest->second.front()));
        oldest->second.erase(oldest->second.begin());
        if (oldest->second.empty()) idle.erase(oldest);
        --idleCount;
    }
    armSweep();
}

// Idle connections are closed when their time is up even when nothing else
// happens, so that they do not hold sockets for good.
void HttpClient::Impl::armSweep() {
    if (sweeping || idleCount == 0 || closing) return;
    sweeping = true;
    sweepTimer.expires_after(limits.idleTimeout / 4);
    sweepTimer.async_wait([this](error_code ec) {
        if (!ec) sweep();
    });
}

void HttpClient::Impl::sweep() {
    std::vector<OutboundPtr> dropped;
    {
        MutexLock lock(mu);
        sweeping = false;
        dropExpired(Clock::now(), dropped);
        armSweep();
    }
    for (auto& d : dropped) closeSoon(d);
}

// A connection out of the pool is closed on its strand, which ends its watch.
void HttpClient::Impl::closeSoon(const OutboundPtr& k) {
    asio::post(k->stream.get_executor(), [k] {
        error_code ignored;
        k->stream.socket().close(ignored);
    });
}

HttpClient::HttpClient(const HttpClientLimits& limits) : impl_(std::make_shared<Impl>(limits)) {
    Impl* im = impl_.get();
    for (int i = 0; i < std::max(1, limits.threads); ++i) {
        im->threads.emplace_back([im] {
            handlerThreadOf = im;
            for (;;) {
                try {
                    im->io.run();
                    return;
                } catch (...) {
                    // A handler's failure ends only its own request (see Exchange::safely).
                }
            }
        });
    }
}

HttpClient::~HttpClient() {
    Impl& im = *impl_;
    std::vector<std::shared_ptr<Exchange>> waiters;
    std::vector<OutboundPtr> idle;
    {
        MutexLock lock(im.mu);
        im.closing = true;
        for (auto& w : im.waiting) {
            w->isWaiting = false;
            w->waitTimer->cancel();
            waiters.push_back(w);
        }
        im.waiting.clear();
        for (auto& [key, v] : im.idle)
            for (auto& k : v) idle.push_back(std::move(k));
        im.idle.clear();
        im.idleCount = 0;
        im.sweepTimer.cancel();
        // Requests in flight end at once: their connections are closed on their strands.
        for (Exchange* ex : im.active)
            if (OutboundPtr k = ex->conn)
                asio::post(k->stream.get_executor(), [k] {
                    error_code ignored;
                    k->stream.socket().close(ignored);
                });
    }
    for (auto& w : waiters)
        asio::post(im.io, [w] { w->safely([&] { w->fail(HttpFailure::Broken, "the client is closing"); }); });
    for (auto& k : idle) im.closeSoon(k);
    idle.clear();
    {
        MutexLock lock(im.mu);
        while (im.inFlight != 0) im.allDone.wait(lock);
    }
    im.work.reset();
    for (auto& t : im.threads) t.join();
}

void HttpClient::start(HttpClientRequest req, HttpStatusFn onStatus, HttpBodyFn onBody, HttpDoneFn done) {
    std::shared_ptr<Exchange> ex;
    try {
        ex = std::make_shared<Exchange>(*impl_, std::move(req), std::move(onStatus), std::move(onBody), done);
        std::string err;
        if (!ex->prepare(err)) {
            asio::post(impl_->io, [ex, err] { ex->safely([&] { ex->fail(HttpFailure::BadRequest, err); }); });
            return;
        }
        impl_->submit(ex);
    } catch (...) {
        // Out of memory before the request was under way: it fails here and now.
        HttpClientResult r;
        r.failure = HttpFailure::Broken;
        r.error = "out of memory";
        if (done) done(r);
    }
}

HttpClientResult HttpClient::send(HttpClientRequest req, HttpStatusFn onStatus, HttpBodyFn onBody) {
    HttpClientResult r;
    if (handlerThreadOf == impl_.get()) {
        r.failure = HttpFailure::BadRequest;
        r.error = "send() called from one of the client's own threads";
        return r;
    }
    struct Wait {
        Mutex mu;
        std::condition_variable_any cv;
        bool done GUARDED_BY(mu) = false;
        HttpClientResult r GUARDED_BY(mu);
    };
    auto w = std::make_shared<Wait>();
    start(std::move(req), std::move(onStatus), std::move(onBody), [w](const HttpClientResult& res) {
        MutexLock lock(w->mu);
        w->r = res;
        w->done = true;
        w->cv.notify_all();
    });
    MutexLock lock(w->mu);
    while (!w->done) w->cv.wait(lock);
    return w->r;
}

HttpClient& sharedHttpClient() {
    // Never destroyed: requests may be in flight when the process ends.
    static HttpClient* client = new HttpClient();
    return *client;
}
