// http_reader.cpp -- the reading of requests and the heads of replies (http_reader.h),
// and serveRequestsFromPieces, the reading driven from memory.
#include "http_reader.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include <boost/beast/http/status.hpp>

#include "clock.h"
#include "platform.h"
#include "text.h"
#include "url.h"

namespace http_reader {

std::atomic<size_t> largeInUse{0};

namespace {
struct SmallCache {
    std::vector<char*> free;
    ~SmallCache() {
        for (char* p : free) delete[] p;
    }
};
thread_local SmallCache smallCache;

}  // namespace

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

bool statusHasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

namespace {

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

}  // namespace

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
    // A stream's body ends with the connection: it states no length.
    if (!noBody && !hasLength && !rep.stream && !(head && length == 0)) {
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

}  // namespace http_reader

using namespace http_reader;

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
