// http_reader.h -- a request as the server reads it from a buffer (the header through
// Beast's parser, then the body with a length or chunked), the read buffers and
// their memory, and the head of a reply as it goes out. The server's connections
// drive the reader from their sockets (http_server.cpp); serveRequestsFromPieces
// (http_reader.cpp) drives it from memory, for tests and fuzzing.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http.h"
#include "http_bounds.h"
#include "http_feed.h"

namespace http_reader {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using namespace http_bounds;

// ---- Buffers ----------------------------------------------------------------------------

// Memory for reading: small buffers (kSmallBuffer) come from the heap and are reused
// through a cache per thread; larger ones come from the system's pages and go back to
// it when freed, so that memory falls again after a flood of long headers or bodies.
char* takeMemory(size_t n);
void giveMemory(char* p, size_t n);
extern std::atomic<size_t> largeInUse;  // bytes of buffers beyond kSmallBuffer, all threads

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
bool takeHeader(RequestParser& p, HttpRequest& req, int& refusal, std::string_view& why);

// ---- Replies ----------------------------------------------------------------------------

bool statusHasNoBody(int status);
// The status line and header of a reply, in one piece. An HTTP/1.0 client that asked
// to keep the connection is told it is kept.
void writeHead(std::string& h, const HttpReply& rep, bool head, bool keepAlive, bool http10);
// The server's own error replies, made before any handler: they end the connection.
std::string simpleError(int status, std::string_view text);
void busyReply(HttpReply& rep);  // 503, to retry in a second

}  // namespace http_reader
