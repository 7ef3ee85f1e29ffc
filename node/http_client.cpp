// http_client.cpp -- outgoing HTTP/1.1 requests: URL parsing, the pool of idle
// connections, redirects and the streamed reading of answers, all under one deadline
// per request.
//
// Each client owns one I/O thread that does nothing but start and complete socket
// operations. The calling thread drives its own exchange: it hands each operation to
// the I/O thread and waits for it at most until the deadline, and it runs the caller's
// handlers itself. So a stalled peer or a slow body sink holds up only its own caller.

#include "http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kUserAgent = "tovrak-lan/1.0.0";
constexpr int kMaxRedirects = 10;
constexpr int kMaxInterim = 5;                 // 1xx answers skipped before the final one
constexpr size_t kMaxIdlePerHost = 2;
constexpr auto kIdleTimeout = std::chrono::seconds(90);
constexpr size_t kReadSize = 16 * 1024;
constexpr size_t kRedirectDrain = 2 * 1024;   // a redirect's body read to keep its connection
constexpr std::uint32_t kHeaderLimit = 1 << 20;

// ---- URLs ----

struct Url {
    std::string host;       // a name, IPv4 text, or IPv6 text without brackets
    unsigned short port = 80;
    std::string authority;  // host[:port] as the Host header carries it
    std::string path;       // starts with '/'
    std::string query;      // empty, or '?' followed by the query
};

char lowerChar(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out) ch = lowerChar(ch);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerChar(a[i]) != lowerChar(b[i])) return false;
    return true;
}

bool isAlnum(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

bool isCtl(unsigned char ch) { return ch < 0x20 || ch == 0x7f; }

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char ch : s)
        if (!isAlnum(ch) && std::string_view("!#$%&'*+-.^_`|~").find(ch) == std::string_view::npos)
            return false;
    return true;
}

// Bytes that cannot stand in a request line are sent percent-encoded; '%' itself is
// left alone, so a target that is already encoded passes unchanged.
std::string escapeTarget(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        auto b = static_cast<unsigned char>(ch);
        if (b <= 0x20 || b >= 0x7f || std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos) {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

bool hasScheme(std::string_view s) {
    if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
    for (char ch : s) {
        if (ch == ':') return true;
        if (!isAlnum(ch) && ch != '+' && ch != '-' && ch != '.') return false;
    }
    return false;
}

bool parseUrl(std::string_view text, Url& u, std::string& err) {
    for (char ch : text)
        if (isCtl(static_cast<unsigned char>(ch))) {
            err = "invalid control character in URL";
            return false;
        }
    if (!hasScheme(text)) {
        err = "missing protocol scheme in URL";
        return false;
    }
    size_t colon = text.find(':');
    std::string scheme = lower(text.substr(0, colon));
    if (scheme != "http") {
        err = scheme == "https" ? "https is not supported" : "unsupported protocol scheme \"" + scheme + "\"";
        return false;
    }
    std::string_view rest = text.substr(colon + 1);
    if (rest.substr(0, 2) != "//") {
        err = "no host in URL";
        return false;
    }
    rest.remove_prefix(2);
    rest = rest.substr(0, rest.find('#'));
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (authority.find('@') != std::string_view::npos) {
        err = "user information in URL is not supported";
        return false;
    }

    std::string_view hostText, portText;
    bool bracketed = !authority.empty() && authority[0] == '[';
    if (bracketed) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            err = "missing ']' in host";
            return false;
        }
        hostText = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') {
            err = "invalid host in URL";
            return false;
        }
        if (!after.empty()) portText = after.substr(1);
        std::string addr(hostText);
        if (size_t zone = addr.find("%25"); zone != std::string::npos) addr.erase(zone + 1, 2);
        error_code ec;
        asio::ip::make_address_v6(addr, ec);
        if (ec || addr.empty()) {
            err = "invalid IPv6 address in URL";
            return false;
        }
        u.host = addr;
    } else {
        size_t c = authority.find(':');
        hostText = authority.substr(0, c);
        if (c != std::string_view::npos) portText = authority.substr(c + 1);
        for (char ch : hostText)
            if (!isAlnum(ch) && ch != '-' && ch != '.' && ch != '_' && ch != '~') {
                err = "invalid host in URL";
                return false;
            }
        u.host = std::string(hostText);
    }
    if (hostText.empty()) {
        err = "no host in URL";
        return false;
    }
    u.port = 80;
    if (!portText.empty()) {
        unsigned long port = 0;
        for (char ch : portText) {
            if (ch < '0' || ch > '9' || port > 65535) {
                err = "invalid port in URL";
                return false;
            }
            port = port * 10 + static_cast<unsigned long>(ch - '0');
        }
        if (port == 0 || port > 65535) {
            err = "invalid port in URL";
            return false;
        }
        u.port = static_cast<unsigned short>(port);
    }
    u.authority = bracketed ? "[" + std::string(hostText) + "]" : std::string(hostText);
    if (!portText.empty()) u.authority += ":" + std::string(portText);

    size_t q = tail.find('?');
    u.path = escapeTarget(tail.substr(0, q));
    u.query = q == std::string_view::npos ? std::string() : escapeTarget(tail.substr(q));
    if (u.path.empty()) u.path = "/";
    return true;
}

// Removes "." and ".." segments from an absolute path, as reference resolution does.
std::string removeDotSegments(std::string_view path) {
    std::vector<std::string_view> out;
    std::string_view rest = path.substr(1);
    for (;;) {
        size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        bool last = slash == std::string_view::npos;
        if (seg == "..") {
            if (!out.empty()) out.pop_back();
            if (last) out.emplace_back();
        } else if (seg == ".") {
            if (last) out.emplace_back();
        } else {
            out.push_back(seg);
        }
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    std::string joined;
    for (auto seg : out) {
        joined += '/';
        joined += seg;
    }
    return joined.empty() ? "/" : joined;
}

// The absolute URL that a Location value names, seen from the URL that answered it.
std::string resolveLocation(const Url& base, std::string_view loc) {
    loc = loc.substr(0, loc.find('#'));
    if (hasScheme(loc)) return std::string(loc);
    if (loc.substr(0, 2) == "//") return "http:" + std::string(loc);
    size_t q = loc.find('?');
    std::string_view refPath = loc.substr(0, q);
    std::string refQuery = q == std::string_view::npos ? std::string() : std::string(loc.substr(q));
    std::string path, query = refQuery;
    if (refPath.empty()) {
        path = base.path;
        if (q == std::string_view::npos) query = base.query;
    } else if (refPath[0] == '/') {
        path = removeDotSegments(refPath);
    } else {
        path = removeDotSegments(base.path.substr(0, base.path.rfind('/') + 1) + std::string(refPath));
    }
    return "http://" + base.authority + path + query;
}

bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
    if (sub == parent) return true;
    if (sub.find(':') != std::string::npos) return false;  // IPv6 literals match only exactly
    return sub.size() > parent.size() && sub.compare(sub.size() - parent.size(), parent.size(), parent) == 0 &&
           sub[sub.size() - parent.size() - 1] == '.';
}

bool isSensitiveHeader(std::string_view name) {
    return iequals(name, "Authorization") || iequals(name, "WWW-Authenticate") || iequals(name, "Cookie") ||
           iequals(name, "Cookie2");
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

// The request as it goes on the wire. Host and the framing headers are always the
// client's own; a caller's User-Agent replaces the default one.
std::string buildRequest(const std::string& method, const Url& u, const Headers& headers, const std::string& body) {
    std::string agent = kUserAgent;
    for (const auto& [name, value] : headers)
        if (iequals(name, "User-Agent")) agent = value;
    std::string w;
    w.reserve(256 + body.size());
    w += method + " " + u.path + u.query + " HTTP/1.1\r\nHost: " + u.authority + "\r\n";
    if (!agent.empty()) w += "User-Agent: " + agent + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
        w += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [name, value] : headers) {
        if (iequals(name, "Host") || iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
            iequals(name, "User-Agent"))
            continue;
        w += name + ": " + value + "\r\n";
    }
    w += "\r\n";
    w += body;
    return w;
}

std::string describe(const std::string& what, const error_code& ec) {
    if (ec == asio::error::timed_out) return what + ": time limit reached";
    if (ec == asio::error::eof) return what + ": connection closed by the server";
    return what + ": " + ec.message();
}

// ---- connections and waiting ----

struct Conn {
    explicit Conn(asio::io_context& io) : sock(io) {}
    tcp::socket sock;
    boost::beast::flat_buffer buf;
    Clock::time_point idleSince;
};
using ConnPtr = std::unique_ptr<Conn>;

using Done = std::function<void(error_code, size_t)>;

struct OpState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    error_code ec;
    size_t n = 0;
    bool closed = false;  // the deadline's close has run
};

// An idle connection has nothing to read: data waiting or the end of the stream means
// the peer closed it (or broke the protocol) while it sat in the pool.
bool stillOpen(tcp::socket& s) {
    error_code ec, ignored;
    s.non_blocking(true, ec);
    if (ec) return false;
    char b;
    s.read_some(asio::buffer(&b, 1), ec);
    s.non_blocking(false, ignored);
    return ec == asio::error::would_block;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one request on one connection came to.
struct Hop {
    bool gotResponse = false;
    int status = 0;
    bool bodyComplete = false;
    std::string error;
    std::string location;  // set when the answer is a redirect to follow
};

}  // namespace

struct HttpClient::Impl {
    explicit Impl(std::chrono::milliseconds overallLimit) : limit(overallLimit) {}

    ~Impl() {
        {
            std::lock_guard<std::mutex> lk(poolMu);
            idle.clear();
        }
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
    }

    HttpClientResult run(const HttpClientRequest& req, const HttpStatusFn& onStatus, const HttpBodyFn& onBody);
    Hop exchange(const Url& u, const std::string& wire, bool head, Clock::time_point deadline,
                 const HttpStatusFn& onStatus, const HttpBodyFn& onBody);
    error_code await(Conn& c, Clock::time_point deadline, size_t& n, std::function<void(Done)> start);
    error_code resolve(const Url& u, Clock::time_point deadline, std::vector<tcp::endpoint>& eps);
    error_code readSome(Conn& c, Clock::time_point deadline);
    ConnPtr takeIdle(const std::string& key);
    void giveBack(const std::string& key, ConnPtr c);

    const std::chrono::milliseconds limit;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::mutex poolMu;
    std::map<std::string, std::vector<ConnPtr>> idle;  // by "host:port", oldest first; guarded by poolMu
    std::thread thread;
};

// Starts an operation on the I/O thread and waits for it until the deadline. When the
// deadline comes first the socket is closed, which ends the operation, and this returns
// only once both the operation and the close are over: nothing on the I/O thread still
// refers to the Conn afterwards, so the caller may reuse or destroy it.
error_code HttpClient::Impl::await(Conn& c, Clock::time_point deadline, size_t& n, std::function<void(Done)> start) {
    n = 0;
    if (Clock::now() >= deadline) return asio::error::timed_out;
    auto st = std::make_shared<OpState>();
    Done done = [st](error_code ec, size_t got) {
        std::lock_guard<std::mutex> lk(st->mu);
        st->ec = ec;
        st->n = got;
        st->done = true;
        st->cv.notify_all();
    };
    asio::post(io, [start = std::move(start), done] { start(done); });
    std::unique_lock<std::mutex> lk(st->mu);
    if (st->cv.wait_until(lk, deadline, [&] { return st->done; })) {
        n = st->n;
        return st->ec;
    }
    Conn* cp = &c;
    asio::post(io, [cp, st] {
        error_code ignored;
        cp->sock.close(ignored);
        std::lock_guard<std::mutex> g(st->mu);
        st->closed = true;
        st->cv.notify_all();
    });
    st->cv.wait(lk, [&] { return st->done && st->closed; });
    return asio::error::timed_out;
}

error_code HttpClient::Impl::resolve(const Url& u, Clock::time_point deadline, std::vector<tcp::endpoint>& eps) {
    error_code ec;
    auto addr = asio::ip::make_address(u.host, ec);
    if (!ec) {
        eps.emplace_back(addr, u.port);
        return {};
    }
    struct Lookup {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        error_code ec;
        std::vector<tcp::endpoint> eps;
    };
    auto st = std::make_shared<Lookup>();
    // A name lookup cannot be interrupted, and an io_context's resolver runs all its
    // lookups one after another on a single thread. So each lookup gets a thread of its
    // own, which holds only its own state and is left to finish alone if the deadline
    // comes first.
    std::thread([st, host = u.host, port = std::to_string(u.port)] {
        error_code ec;
        std::vector<tcp::endpoint> found;
        try {
            asio::io_context ctx;
            tcp::resolver r(ctx);
            auto results = r.resolve(host, port, tcp::resolver::numeric_service, ec);
            if (!ec)
                for (const auto& e : results) found.push_back(e.endpoint());
        } catch (...) {
            ec = asio::error::no_memory;
        }
        std::lock_guard<std::mutex> lk(st->mu);
        st->ec = ec;
        st->eps = std::move(found);
        st->done = true;
        st->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lk(st->mu);
    if (!st->cv.wait_until(lk, deadline, [&] { return st->done; })) return asio::error::timed_out;
    if (st->ec) return st->ec;
    if (st->eps.empty()) return asio::error::host_not_found;
    eps = st->eps;
    return {};
}

error_code HttpClient::Impl::readSome(Conn& c, Clock::time_point deadline) {
    auto space = c.buf.prepare(kReadSize);
    Conn* cp = &c;
    size_t n = 0;
    error_code ec = await(c, deadline, n, [cp, space](Done done) { cp->sock.async_read_some(space, done); });
    c.buf.commit(n);
    return ec;
}

ConnPtr HttpClient::Impl::takeIdle(const std::string& key) {
    for (;;) {
        ConnPtr c;
        {
            std::lock_guard<std::mutex> lk(poolMu);
            auto it = idle.find(key);
            if (it == idle.end()) return nullptr;
            c = std::move(it->second.back());
            it->second.pop_back();
            if (it->second.empty()) idle.erase(it);
        }
        if (Clock::now() - c->idleSince < kIdleTimeout && stillOpen(c->sock)) return c;
    }
}

void HttpClient::Impl::giveBack(const std::string& key, ConnPtr c) {
    auto now = Clock::now();
    c->idleSince = now;
    std::vector<ConnPtr> dropped;  // closed after the lock is released
    std::lock_guard<std::mutex> lk(poolMu);
    auto& mine = idle[key];
    mine.push_back(std::move(c));
    if (mine.size() > kMaxIdlePerHost) {
        dropped.push_back(std::move(mine.front()));
        mine.erase(mine.begin());
    }
    for (auto it = idle.begin(); it != idle.end();) {
        auto& v = it->second;
        while (!v.empty() && now - v.front()->idleSince >= kIdleTimeout) {
            dropped.push_back(std::move(v.front()));
            v.erase(v.begin());
        }
        it = v.empty() ? idle.erase(it) : std::next(it);
    }
}

// One request and its answer on one connection: an idle one when the pool has it,
// with a single retry on a fresh connection when the idle one turns out to be dead
// before any byte of the answer arrived.
Hop HttpClient::Impl::exchange(const Url& u, const std::string& wire, bool head, Clock::time_point deadline,
                               const HttpStatusFn& onStatus, const HttpBodyFn& onBody) {
    Hop h;
    const std::string key = lower(u.host) + ":" + std::to_string(u.port);
    std::vector<tcp::endpoint> eps;
    for (int attempt = 0;; ++attempt) {
        ConnPtr c = attempt == 0 ? takeIdle(key) : nullptr;
        const bool reused = c != nullptr;
        error_code ec;
        size_t n = 0;
        if (!c) {
            if (eps.empty()) {
                ec = resolve(u, deadline, eps);
                if (ec) {
                    h.error = describe("resolve " + u.host, ec);
                    return h;
                }
            }
            c = std::make_unique<Conn>(io);
            Conn* cp = c.get();
            ec = await(*c, deadline, n, [cp, eps](Done done) {
                asio::async_connect(cp->sock, eps, [done](error_code e, const tcp::endpoint&) { done(e, 0); });
            });
            if (ec) {
                h.error = describe("connect " + u.authority, ec);
                return h;
            }
            error_code ignored;
            c->sock.set_option(tcp::no_delay(true), ignored);
        }

        Conn* cp = c.get();
        const std::string* wp = &wire;
        ec = await(*c, deadline, n, [cp, wp](Done done) { asio::async_write(cp->sock, asio::buffer(*wp), done); });
        if (ec) {
            if (reused && ec != asio::error::timed_out) continue;
            h.error = describe("send", ec);
            return h;
        }

        std::optional<http::response_parser<http::buffer_body>> p;
        auto freshParser = [&] {
            p.emplace();
            p->header_limit(kHeaderLimit);
            p->body_limit(boost::none);
            if (head) p->skip(true);
        };
        freshParser();
        bool gotByte = false, retry = false;
        int interim = 0;
        for (;;) {
            if (c->buf.size() > 0) {
                size_t used = p->put(c->buf.data(), ec);
                c->buf.consume(used);
                if (!ec && p->is_header_done()) {
                    int status = p->get().result_int();
                    if (status < 100 || status >= 200 || status == 101) break;
                    if (++interim > kMaxInterim) {
                        h.error = "too many informational answers";
                        return h;
                    }
                    freshParser();
                    continue;
                }
                if (ec && ec != http::error::need_more) {
                    h.error = describe("bad answer", ec);
                    return h;
                }
            }
            ec = readSome(*c, deadline);
            if (ec) {
                if (!gotByte && reused && ec != asio::error::timed_out) retry = true;
                else h.error = describe("waiting for the answer", ec);
                break;
            }
            gotByte = true;
        }
        if (retry) continue;
        if (!h.error.empty()) return h;

        auto& res = p->get();
        h.status = res.result_int();
        const bool follow = isRedirect(h.status) && !res[http::field::location].empty();
        if (follow) {
            h.location = std::string(res[http::field::location]);
        } else {
            h.gotResponse = true;
            if (onStatus && !onStatus(h.status)) {
                h.bodyComplete = true;
                if (p->is_done() && p->keep_alive() && c->buf.size() == 0) giveBack(key, std::move(c));
                return h;
            }
        }

        char piece[kReadSize];
        size_t drained = 0;
        bool stopped = false, ended = false;
        bool needMore = c->buf.size() == 0;
        while (!p->is_done()) {
            if (needMore) {
                ec = readSome(*c, deadline);
                if (ec == asio::error::eof) {
                    ended = true;
                    p->put_eof(ec);
                    if (!ec) break;  // an answer delimited by the end of the connection
                    ec = asio::error::eof;
                }
                if (ec) {
                    if (!follow) h.error = describe("reading the body", ec);
                    return h;
                }
            }
            res.body().data = piece;
            res.body().size = sizeof piece;
            size_t used = p->put(c->buf.data(), ec);
            c->buf.consume(used);
            size_t got = sizeof piece - res.body().size;
            needMore = ec == http::error::need_more || c->buf.size() == 0 || (!ec && used == 0 && got == 0);
            if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
            if (ec) {
                if (!follow) h.error = describe("bad body", ec);
                return h;
            }
            if (got == 0) continue;
            if (follow) {
                drained += got;
                if (drained > kRedirectDrain) {
                    stopped = true;
                    break;
                }
            } else if (onBody && !onBody(piece, got)) {
                stopped = true;
                break;
            }
        }
        if (!follow) h.bodyComplete = true;
        if (!stopped && !ended && p->keep_alive() && c->buf.size() == 0 && h.status != 101)
            giveBack(key, std::move(c));
        return h;
    }
}

HttpClientResult HttpClient::Impl::run(const HttpClientRequest& req, const HttpStatusFn& onStatus,
                                       const HttpBodyFn& onBody) {
    const auto deadline = Clock::now() + limit;
    HttpClientResult r;
    Url u;
    std::string method = req.method.empty() ? "GET" : req.method;
    if (!isToken(method)) {
        r.error = "invalid method \"" + method + "\"";
        return r;
    }
    if (!parseUrl(req.url, u, r.error) || !validHeaders(req.headers, r.error)) return r;
    Headers headers = req.headers;
    const std::string noBody;
    const std::string* body = &req.body;
    for (int redirects = 0;; ++redirects) {
        Hop h = exchange(u, buildRequest(method, u, headers, *body), method == "HEAD", deadline, onStatus, onBody);
        if (h.location.empty()) {
            r.gotResponse = h.gotResponse;
            r.status = h.status;
            r.bodyComplete = h.bodyComplete;
            r.error = std::move(h.error);
            return r;
        }
        if (redirects == kMaxRedirects) {
            r.error = "stopped after " + std::to_string(kMaxRedirects) + " redirects";
            return r;
        }
        Url next;
        std::string err;
        if (!parseUrl(resolveLocation(u, h.location), next, err)) {
            r.error = "redirect to \"" + h.location + "\": " + err;
            return r;
        }
        // 301, 302 and 303 go on without the body, and as GET unless the request was
        // a GET or HEAD; 307 and 308 repeat the request as it was.
        if (h.status == 301 || h.status == 302 || h.status == 303) {
            if (method != "GET" && method != "HEAD") method = "GET";
            body = &noBody;
        }
        if (!isDomainOrSubdomain(lower(next.host), lower(u.host)))
            std::erase_if(headers, [](const auto& kv) { return isSensitiveHeader(kv.first); });
        u = std::move(next);
    }
}

HttpClient::HttpClient(std::chrono::milliseconds overallLimit) : impl_(std::make_unique<Impl>(overallLimit)) {
    Impl* im = impl_.get();
    im->thread = std::thread([im] {
        for (;;) {
            try {
                im->io.run();
                return;
            } catch (...) {
            }
        }
    });
}

HttpClient::~HttpClient() = default;

HttpClientResult HttpClient::send(const HttpClientRequest& req, const HttpStatusFn& onStatus,
                                  const HttpBodyFn& onBody) {
    try {
        return impl_->run(req, onStatus, onBody);
    } catch (const std::exception& e) {
        HttpClientResult r;
        r.error = e.what();
        return r;
    } catch (...) {
        HttpClientResult r;
        r.error = "unexpected failure";
        return r;
    }
}
