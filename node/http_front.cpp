// http_front.cpp -- what every request meets first: the HTTP/1.1 server, the CORS
// wrapper and router, the JSON and plain-text replies, the status page, the fixed
// placeholders, and the URL helpers the handlers share.
//
// The server gives each connection a thread of its own and uses blocking reads and
// writes on it, so a slow handler, a stalled client or a thousand idle keep-alive
// connections never hold up a request on another connection. There are no time
// limits on reading, writing or idling. Bodies are streamed to handlers.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <exception>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "node.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// ---- URL helpers --------------------------------------------------------------------

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; in query form "+" is a space, in path form it stays.
bool unescape(std::string_view s, std::string& out, bool plusIsSpace) {
    out.clear();
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size()) return false;
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return true;
}

bool isAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void appendPercent(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
}

// Percent-encoding byte by byte: ASCII letters and digits and the bytes of `keep`
// stay, a space becomes "+" when asked, every other byte becomes %XX.
std::string percentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (isAlnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos)
            out.push_back(static_cast<char>(c));
        else if (c == ' ' && spaceAsPlus)
            out.push_back('+');
        else
            appendPercent(out, c);
    }
    return out;
}

// The path of a Location header: reserved characters that mean nothing special in a
// path stay, everything else outside the unreserved set is escaped.
std::string escapeUrlPath(std::string_view s) { return percentEncode(s, "-_.~$&+,/:;=@", false); }

// Splits a raw query into decoded pairs; a pair with a bad escape or a ";" is skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!q.empty()) {
        size_t amp = q.find('&');
        std::string_view part = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (part.empty() || part.find(';') != std::string_view::npos) continue;
        size_t eq = part.find('=');
        std::string k, v;
        if (!queryUnescape(part.substr(0, eq), k)) continue;
        if (eq != std::string_view::npos && !queryUnescape(part.substr(eq + 1), v)) continue;
        out.emplace_back(std::move(k), std::move(v));
    }
    return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

bool queryUnescape(std::string_view s, std::string& out) { return unescape(s, out, true); }

std::string queryEscape(std::string_view s) { return percentEncode(s, "-_.~", true); }

std::string pathSegmentEscape(std::string_view s) { return percentEncode(s, "-_.~$&+:=@", false); }

std::string cleanPath(std::string_view p, char sep) {
    if (p.empty()) return ".";
    bool rooted = p[0] == sep;
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find(sep, i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view part = p.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    if (rooted) out.push_back(sep);
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out.push_back(sep);
        out.append(parts[k]);
    }
    if (out.empty()) return ".";
    return out;
}

// ---- Request and reply helpers -----------------------------------------------------

std::string headerValue(const HttpRequest& req, std::string_view name) {
    for (const auto& [k, v] : req.headers)
        if (equalsNoCase(k, name)) return v;
    return "";
}

std::string queryValue(const HttpRequest& req, std::string_view name) {
    for (auto& [k, v] : parseQuery(req.rawQuery))
        if (k == name) return v;
    return "";
}

void setHeader(HttpReply& rep, std::string_view name, std::string value) {
    auto& h = rep.headers;
    auto it = std::find_if(h.begin(), h.end(), [&](const auto& kv) { return equalsNoCase(kv.first, name); });
    if (it == h.end()) {
        h.emplace_back(std::string(name), std::move(value));
        return;
    }
    it->second = std::move(value);
    h.erase(std::remove_if(std::next(it), h.end(), [&](const auto& kv) { return equalsNoCase(kv.first, name); }),
            h.end());
}

namespace {
void eraseHeader(HttpReply& rep, std::string_view name) {
    auto& h = rep.headers;
    h.erase(std::remove_if(h.begin(), h.end(), [&](const auto& kv) { return equalsNoCase(kv.first, name); }),
            h.end());
}
}  // namespace

void cors(HttpReply& rep) {
    setHeader(rep, "Access-Control-Allow-Origin", "*");
    setHeader(rep, "Access-Control-Allow-Methods", "GET,POST,OPTIONS");
    setHeader(rep, "Access-Control-Allow-Headers", "*");
    setHeader(rep, "Access-Control-Allow-Private-Network", "true");
    setHeader(rep, "Access-Control-Max-Age", "600");
}

void writeJSON(HttpReply& rep, const JsonObject& value) {
    setHeader(rep, "Content-Type", "application/json; charset=utf-8");
    setHeader(rep, "Cache-Control", "no-store");
    bool ok = true;
    std::string body = value.encode(&ok);
    rep.status = 200;
    rep.body = ok ? std::move(body) : std::string();  // a value that cannot be encoded leaves the body empty
}

void plainError(HttpReply& rep, int status, std::string_view text) {
    eraseHeader(rep, "Content-Length");
    setHeader(rep, "Content-Type", "text/plain; charset=utf-8");
    setHeader(rep, "X-Content-Type-Options", "nosniff");
    rep.status = status;
    rep.body.assign(text);
    rep.body.push_back('\n');
    rep.file.reset();
}

std::optional<boost::json::value> readJsonBody(HttpRequest& req, JsonParseOptions opt) {
    JsonFirstValue reader(opt);
    char buf[16384];
    for (;;) {
        int64_t n = req.readBody ? req.readBody(buf, sizeof buf) : 0;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        if (reader.feed(std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    return reader.finish();
}

// ---- Status page and placeholders ----------------------------------------------------

void rootPage(HttpReply& rep, HttpRequest& req) {
    if (req.path != "/") {
        plainError(rep, 404, "404 page not found");
        return;
    }
    std::string name;
    {
        std::lock_guard<NodeMutex> lock(nodeMu);
        name = db.Name;
    }
    setHeader(rep, "Content-Type", "text/html; charset=utf-8");
    std::string page;
    page += "<!doctype html><meta charset=\"utf-8\"><title>tovrak-lan · 电脑节点</title>\n";
    page += "<body style=\"font-family:system-ui,sans-serif;padding:28px;line-height:1.7\">\n";
    page += "<h3>" + name + " 正在作为局域网节点运行</h3>\n";
    page += "<p>这台电脑已经以端口 " + std::to_string(httpPort) +
            " 加入局域网，同一 Wi-Fi 下的手机 App、旧版局域网聊天 App 和桌面版都能看到它。</p>\n";
    page += "<p>打开「Quenvo」网页版 →「附近设备」即可使用。关掉这个窗口（或 Ctrl+C）就退出。</p>\n";
    page += "<p style=\"color:#888\">tovrak-lan " + std::string(kVersion) + "</p></body>";
    rep.status = 200;
    rep.body = std::move(page);
}

namespace {
JsonObject csiPlaceholder() {
    return JsonObject().set("nodes", JsonRaw{"[]"}).set("ok", true).set("on", false).set("port", 0);
}
}  // namespace

void handleCsiState(HttpReply& rep, HttpRequest&) { writeJSON(rep, csiPlaceholder()); }

void handleRcPlaceholder(HttpReply& rep, HttpRequest&) {
    writeJSON(rep, JsonObject().set("ok", true).set("on", false));
}

// ---- Router and CORS wrapper --------------------------------------------------------

namespace {

std::vector<Route> routeTable;

// The canonical form of a request path: rooted, no empty, "." or ".." segments; a
// trailing slash is kept.
std::string canonicalPath(const std::string& p) {
    if (p.empty()) return "/";
    std::string rooted = p[0] == '/' ? p : "/" + p;
    std::string np = cleanPath(rooted, '/');
    if (rooted.size() > 1 && rooted.back() == '/' && np != "/") np.push_back('/');
    return np;
}

// The bytes of a header value that are not ASCII, percent-escaped.
std::string escapeNonAscii(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x80)
            appendPercent(out, c);
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

void route(HttpReply& rep, HttpRequest& req) {
    if (req.target == "*") {  // "OPTIONS *" is a preflight; any other method has no path to serve
        rep.status = 400;
        return;
    }
    std::string canon = canonicalPath(req.path);
    if (canon != req.path) {
        std::string location = escapeUrlPath(canon);
        if (!req.rawQuery.empty()) location += "?" + escapeNonAscii(req.rawQuery);
        setHeader(rep, "Location", location);
        rep.status = 301;
        // HEAD gets the type of the page a GET would get, but no body.
        if (req.method == "GET" || req.method == "HEAD")
            setHeader(rep, "Content-Type", "text/html; charset=utf-8");
        if (req.method == "GET") rep.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
        return;
    }
    HttpHandler fallback = rootPage;
    for (const Route& r : routeTable) {
        if (req.path == r.path) return r.handler(rep, req);
        if (std::string_view(r.path) == "/") fallback = r.handler;
    }
    fallback(rep, req);
}

// The handler the server calls for every request.
void corsWrapper(HttpReply& rep, HttpRequest& req) {
    cors(rep);
    if (req.method == "OPTIONS") {
        rep.status = 204;
        return;
    }
    route(rep, req);
}

}  // namespace

// ---- The server ----------------------------------------------------------------------

namespace {

asio::io_context ioc;
std::unique_ptr<tcp::acceptor> acceptor;
std::atomic<bool> closing{false};

// Open connections, so that shutdown can close them all at once.
std::mutex connMu;
std::set<tcp::socket*> connections;

std::string httpDate() {
    using namespace std::chrono;
    auto now = floor<seconds>(system_clock::now());
    auto day = floor<days>(now);
    year_month_day ymd{day};
    hh_mm_ss hms{now - day};
    static const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", dayNames[weekday{day}.c_encoding()],
                  unsigned(ymd.day()), monthNames[unsigned(ymd.month()) - 1], int(ymd.year()),
                  int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count()));
    return buf;
}

std::string reasonPhrase(int status) {
    auto r = http::obsolete_reason(static_cast<http::status>(status));
    return std::string(r.data(), r.size());
}

bool statusHasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

void writeRaw(tcp::socket& sock, std::string_view data, boost::system::error_code& ec) {
    asio::write(sock, asio::buffer(data.data(), data.size()), ec);
}

// Writes the whole reply. Returns false when the connection is no longer usable.
// An HTTP/1.0 client that asked to keep the connection is told it is kept.
bool sendReply(tcp::socket& sock, const HttpRequest& req, HttpReply& rep, bool keepAlive, bool http10) {
    bool head = req.method == "HEAD";
    bool noBody = statusHasNoBody(rep.status);
    int64_t length = rep.file ? rep.fileSize : static_cast<int64_t>(rep.body.size());
    std::string h = "HTTP/1.1 " + std::to_string(rep.status) + " " + reasonPhrase(rep.status) + "\r\n";
    bool hasLength = false;
    for (const auto& [k, v] : rep.headers) {
        if (equalsNoCase(k, "Content-Length")) {
            hasLength = true;
            if (noBody) continue;
        }
        if (equalsNoCase(k, "Connection") || equalsNoCase(k, "Transfer-Encoding")) continue;
        h += k + ": " + v + "\r\n";
    }
    h += "Date: " + httpDate() + "\r\n";
    // An empty HEAD reply states no length: the length of a GET's body is not known.
    if (!noBody && !hasLength && !(head && length == 0)) h += "Content-Length: " + std::to_string(length) + "\r\n";
    if (!keepAlive) h += "Connection: close\r\n";
    else if (http10) h += "Connection: keep-alive\r\n";
    h += "\r\n";
    boost::system::error_code ec;
    if (noBody || head) {
        writeRaw(sock, h, ec);
        return !ec;
    }
    if (!rep.file) {
        h += rep.body;
        writeRaw(sock, h, ec);
        return !ec;
    }
    writeRaw(sock, h, ec);
    if (ec) return false;
    // Stream the file: the reply promised fileSize bytes, so a short file ends the connection.
    std::vector<char> buf(256 * 1024);
    int64_t left = rep.fileSize;
    while (left > 0) {
        size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
        size_t got = std::fread(buf.data(), 1, want, rep.file.get());
        if (got == 0) return false;
        writeRaw(sock, std::string_view(buf.data(), got), ec);
        if (ec) return false;
        left -= static_cast<int64_t>(got);
    }
    return true;
}

void sendSimpleError(tcp::socket& sock, int status, std::string_view text) {
    std::string body = std::to_string(status) + " " + reasonPhrase(status);
    if (!text.empty()) body += ": " + std::string(text);
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
    boost::system::error_code ec;
    writeRaw(sock, h, ec);
}

// Splits a request target into its decoded path and raw query. False for a target
// that is not a valid URL: no path from the root, or a bad escape in the path.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
    bool absolute = target.starts_with("http://") || target.starts_with("https://");
    if (absolute) {
        size_t scheme = target.find("//") + 2;
        size_t slash = target.find_first_of("/?", scheme);
        target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    }
    size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    // Apart from a full URL and "*", a target is a path from the root.
    if (!absolute && target != "*" && !rawPath.starts_with('/')) return false;
    rawQuery = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
    return unescape(rawPath, path, false);
}

// A request parser that keeps fields in arrival order, with no limit on the size of
// one field beyond the limit on the whole header, and hands the body on in pieces.
class RequestParser : public http::basic_parser<true> {
public:
    std::string method, target;
    int version = 11;
    HttpHeaders headers;
    std::string pending;  // body bytes parsed but not yet read by the handler
    size_t pendingPos = 0;

private:
    void on_request_impl(http::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                         boost::system::error_code&) override {
        method.assign(m.data(), m.size());
        target.assign(t.data(), t.size());
        version = v;
    }
    void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code& ec) override {
        ec = http::error::bad_method;
    }
    void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                       boost::system::error_code&) override {
        headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
    size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override {
        pending.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
    size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::system::error_code&) override {
        pending.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(boost::system::error_code&) override {}
};

// One connection, one request after another, on its own thread. True when the
// connection ends while the client may still be sending (a body left unread).
bool serveRequests(tcp::socket& sock) {
    std::string remoteAddr, remoteIP;
    {
        boost::system::error_code ec;
        auto ep = sock.remote_endpoint(ec);
        if (!ec) {
            remoteIP = ep.address().to_string();
            remoteAddr = remoteIP + ":" + std::to_string(ep.port());
        }
    }
    boost::beast::flat_buffer buffer;
    for (;;) {
        RequestParser parser;
        parser.header_limit(1024 * 1024);
        parser.body_limit(boost::none);
        boost::system::error_code ec;
        http::read_header(sock, buffer, parser, ec);
        if (ec) {
            if (ec == http::error::header_limit) {
                sendSimpleError(sock, 431, "");
                return true;
            }
            if (ec != http::error::end_of_stream && ec != asio::error::eof && buffer.size() > 0)
                sendSimpleError(sock, 400, "");
            return false;
        }
        HttpRequest req;
        req.method = std::move(parser.method);
        req.target = std::move(parser.target);
        req.headers = std::move(parser.headers);
        req.remoteAddr = remoteAddr;
        req.remoteIP = remoteIP;
        if (!splitTarget(req.target, req.path, req.rawQuery)) {
            sendSimpleError(sock, 400, "");
            return false;
        }
        auto hasHost = std::any_of(req.headers.begin(), req.headers.end(),
                                   [](const auto& kv) { return equalsNoCase(kv.first, "Host"); });
        if (parser.version == 11 && !hasHost) {
            sendSimpleError(sock, 400, "missing required Host header");
            return false;
        }

        bool expectContinue = parser.version >= 11 && equalsNoCase(headerValue(req, "Expect"), "100-continue");
        bool continued = false;
        bool bodyFailed = false;
        req.readBody = [&](char* out, size_t n) -> int64_t {
            if (bodyFailed) return -1;
            while (parser.pendingPos == parser.pending.size()) {
                parser.pending.clear();
                parser.pendingPos = 0;
                if (parser.is_done() || n == 0) return 0;
                if (expectContinue && !continued) {
                    // The client waits for this before it sends the body.
                    continued = true;
                    boost::system::error_code wec;
                    writeRaw(sock, "HTTP/1.1 100 Continue\r\n\r\n", wec);
                }
                boost::system::error_code rec;
                http::read_some(sock, buffer, parser, rec);
                if (rec) {
                    bodyFailed = true;
                    return -1;
                }
            }
            size_t k = std::min(n, parser.pending.size() - parser.pendingPos);
            std::memcpy(out, parser.pending.data() + parser.pendingPos, k);
            parser.pendingPos += k;
            return static_cast<int64_t>(k);
        };
        auto bodyDone = [&] { return parser.is_done() && parser.pendingPos == parser.pending.size(); };

        HttpReply rep;
        try {
            corsWrapper(rep, req);
        } catch (const std::exception& e) {
            logLine("http: panic serving " + remoteAddr + ": " + e.what());
            return false;
        } catch (...) {
            logLine("http: panic serving " + remoteAddr + ": unknown failure");
            return false;
        }

        bool keepAlive = parser.keep_alive() && !closing;
        // A body the handler left unread is drained when it is small; otherwise (or
        // when the client still waits for "100 Continue") the connection ends after
        // this reply.
        if (!bodyDone() && !bodyFailed) {
            if (expectContinue && !continued) {
                keepAlive = false;
            } else {
                char sink[16384];
                int64_t drained = 0;
                while (!bodyDone() && drained <= 256 * 1024) {
                    int64_t n = req.readBody(sink, sizeof sink);
                    if (n <= 0) break;
                    drained += n;
                }
                if (!bodyDone()) keepAlive = false;
            }
        }
        if (bodyFailed) keepAlive = false;
        if (!sendReply(sock, req, rep, keepAlive, parser.version < 11)) return false;
        if (!keepAlive) return !bodyFailed && !bodyDone();
    }
}

// Ends a connection whose client may still be sending a body: closing it at once
// with unread bytes would reset it and could destroy the reply before the client
// reads it. So the sending side is closed first, and what still arrives is read and
// dropped for a short while.
void lingeringClose(tcp::socket& sock) {
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    sock.non_blocking(true, ec);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    char sink[16384];
    while (!closing) {
        sock.read_some(asio::buffer(sink), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !waitSocketReadable(sock.native_handle(), static_cast<int>(left.count()))) return;
            continue;
        }
        if (ec) return;  // the client closed its side, or the connection is gone
    }
}

void serveConnection(tcp::socket sock) {
    {
        std::lock_guard<std::mutex> lock(connMu);
        if (closing) return;
        connections.insert(&sock);
    }
    try {
        if (serveRequests(sock)) lingeringClose(sock);
    } catch (...) {
        // Out of memory while building a request: only this connection ends.
    }
    std::lock_guard<std::mutex> lock(connMu);
    connections.erase(&sock);
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::interrupted || ec == asio::error::try_again ||
           ec == asio::error::connection_reset;
}

void acceptLoop() {
    auto delay = std::chrono::milliseconds(5);
    for (;;) {
        tcp::socket sock(ioc);
        boost::system::error_code ec;
        acceptor->accept(sock, ec);
        if (closing) return;
        if (ec) {
            if (temporaryAcceptError(ec)) {
                std::string wait = delay.count() >= 1000 ? std::to_string(delay.count() / 1000) + "s"
                                                         : std::to_string(delay.count()) + "ms";
                // A connection that went away before it was taken is not worth a line.
                if (ec != asio::error::connection_aborted && ec != asio::error::connection_reset &&
                    ec != asio::error::interrupted && ec != asio::error::try_again)
                    logLine("http: Accept error: " + ec.message() + "; retrying in " + wait);
                std::this_thread::sleep_for(delay);
                delay = std::min(delay * 2, std::chrono::milliseconds(1000));
                continue;
            }
            logLine("[http] " + ec.message());
            return;
        }
        delay = std::chrono::milliseconds(5);
        try {
            std::thread(serveConnection, std::move(sock)).detach();
        } catch (...) {
            // No thread could be made: this connection is dropped, the server goes on.
        }
    }
}

}  // namespace

std::optional<std::string> bindHttp(int64_t port, bool anyPortAllowed) {
    if (port < 0 || port > 65535 || (port == 0 && !anyPortAllowed)) return "listen tcp: address " + std::to_string(port) + ": invalid port";
    boost::system::error_code ec;
    auto a = std::make_unique<tcp::acceptor>(ioc);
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
    boost::system::error_code ec;
    auto ep = acceptor ? acceptor->local_endpoint(ec) : tcp::endpoint();
    return ec ? 0 : ep.port();
}

void startHttpServer(std::span<const Route> routes) {
    routeTable.assign(routes.begin(), routes.end());
    std::thread([] {
        try {
            acceptLoop();
        } catch (const std::exception& e) {
            logLine(std::string("[http] ") + e.what());
        } catch (...) {
            logLine("[http] unknown failure");
        }
    }).detach();
}

void closeHttpServer() {
    std::lock_guard<std::mutex> lock(connMu);
    closing = true;
    boost::system::error_code ec;
    if (acceptor) {
        // A blocking accept on another thread wakes up once the socket is shut down.
        ::shutdown(acceptor->native_handle(), 2);
        acceptor->close(ec);
    }
    for (tcp::socket* s : connections) s->shutdown(tcp::socket::shutdown_both, ec);
}
