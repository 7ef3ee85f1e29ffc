// http_feed.h -- how the server and the client hand what they read to Beast's parser,
// so that what it makes of a message does not depend on how the bytes were split
// into reads.
//
// The header. Once Beast's parser has asked for more in the middle of a header line,
// it stops parsing as bytes arrive and only looks for the header's end; it parses the
// rest when the whole header is there. Read at once, the same bytes are parsed line
// by line. So a field past the field limit, or a malformed line, was found at once
// in one read and only at the header's end (or never, when the end never came) in
// several. The parser is therefore given a header in whole lines only: up to the
// last line end that is followed by a byte that starts a new field (not a folded
// continuation), and that byte, which the parser needs to see that the line is not
// folded. What is left, the start of a line, is tried on a scratch parser of its
// own: when it already holds a fault, the real parser is given it too and fails
// as it would in one read. At the end of the input all of it is given.
//
// The chunked body's end. Beast 1.81's chunked-body parser has a fault: once it has
// seen the last chunk's line ("0\r\n") without the blank line that ends the message,
// it asks for more, and its next put() assumes at least 5 bytes are waiting. When
// the end arrives in smaller pieces ("\r", then "\n") that assumption fails: an
// assertion aborts the process where assertions are on. What waits unparsed in that
// state is the last chunk's line (after a chunk preceded by that chunk's closing
// "\r\n", 5 bytes at least), then the start of the trailer. So after the parser has
// asked for more without taking anything, "0\r\n", "00\r\n" and "0\r\n" with one
// more byte are held back until more arrive; a valid message has at least
// "0\r\n\r\n" left from there, so this never stalls one, and such bytes hold no
// chunk data. Any other short rest (once, all that began with "0") is given to the
// parser, which takes it or finds its fault at once ("0\r\r").
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace http_feed {

inline bool isTokenChar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    for (char t : std::string_view("!#$%&'*+-.^_`|~"))
        if (c == t) return true;
    return false;
}

// A parser whose only work is to tell whether bytes hold a fault.
template <bool isRequest>
class ScratchParser final : public boost::beast::http::basic_parser<isRequest> {
    using sv = boost::beast::string_view;
    using ec_t = boost::system::error_code;
    void on_request_impl(boost::beast::http::verb, sv, sv, int, ec_t&) override {}
    void on_response_impl(int, sv, int, ec_t&) override {}
    void on_field_impl(boost::beast::http::field, sv, sv, ec_t&) override {}
    void on_header_impl(ec_t&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, ec_t&) override {}
    std::size_t on_body_impl(sv b, ec_t&) override { return b.size(); }
    void on_chunk_header_impl(std::uint64_t, sv, ec_t&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, sv b, ec_t&) override { return b.size(); }
    void on_finish_impl(ec_t&) override {}
};

// How many of n header bytes, of which the first `from` were looked at before, the
// parser may be given: all of them once the header's end (an empty line) is among
// them; else up to and including the first byte after the last line end that is
// followed by anything but a folded line; else none. atLineStart: the bytes begin
// a line that is not the first.
inline std::size_t wholeHeaderLines(const char* d, std::size_t n, std::size_t from, bool atLineStart) {
    if (atLineStart && n >= 2 && d[0] == '\r' && d[1] == '\n') return n;
    std::size_t give = 0;
    for (std::size_t i = from >= 3 ? from - 3 : 0; i + 2 < n; ++i) {
        if (d[i] != '\r' || d[i + 1] != '\n') continue;
        if (d[i + 2] == '\r' && i + 3 < n && d[i + 3] == '\n') return n;
        if (d[i + 2] != ' ' && d[i + 2] != '\t') give = i + 3;
    }
    return give;
}

}  // namespace http_feed

// A header's reading: what its parser is given, and how much of it it has taken.
template <bool isRequest>
class HeaderFeed {
public:
    // Gives the parser (parser() returns it) what it may have of bytes, the whole of
    // what waits unparsed of a header (ended: nothing more will come). fresh() makes a
    // new parser in place of one that has taken nothing. Returns what the parser used;
    // ec as its put, need_more while the header is not complete.
    template <class GetParser, class Fresh>
    std::size_t put(GetParser&& parser, Fresh&& fresh, boost::asio::const_buffer bytes, bool ended,
                    boost::system::error_code& ec) {
        namespace http = boost::beast::http;
        const char* d = static_cast<const char*>(bytes.data());
        std::size_t n = bytes.size();
        std::size_t give = ended ? n : http_feed::wholeHeaderLines(d, n, std::min(seen_, n), taken > 0);
        std::size_t used = 0;
        ec = http::error::need_more;
        if (give > 0) used = parser().put(boost::asio::const_buffer(d, give), ec);
        // A start line so malformed that the parser wants bytes past its end (a status
        // line "HTTP/1.1 \r\n") leaves it looking only for the header's end: a fresh
        // parser, which has missed nothing, reads it again with what comes next.
        if (!ended && give > 0 && used == 0 && taken == 0 && ec == http::error::need_more) fresh();
        taken += used;
        seen_ = n - used;
        if (used > 0) probed_ = 0;
        auto& p = parser();
        if (ec != http::error::need_more || p.is_header_done() || used == n) return used;
        // The start of a line that the parser has not seen: a fault in it is found now.
        // It is tried again only once it has doubled, so that a long line arriving in
        // small pieces costs no more than twice its length.
        std::size_t rest = n - used;
        if (rest < 2 * probed_) return used;
        probed_ = rest;
        std::string probe = taken > 0 ? (isRequest ? "GET / HTTP/1.1\r\n" : "HTTP/1.1 200 OK\r\n") : "";
        probe.append(d + used, rest);
        http_feed::ScratchParser<isRequest> scratch;
        scratch.header_limit(static_cast<std::uint32_t>(probe.size() + 1));
        boost::system::error_code fault;
        scratch.put(boost::asio::buffer(probe), fault);
        if (!fault || fault == http::error::need_more) return used;
        std::size_t more = p.put(boost::asio::const_buffer(d + used, rest), ec);
        if (!ec || ec == http::error::need_more) ec = fault;
        taken += more;
        return used + more;
    }

    std::size_t taken = 0;  // header bytes the parser has used

private:
    std::size_t seen_ = 0;    // of what waits unparsed, the bytes looked at before
    std::size_t probed_ = 0;  // the size of the rest when it was last tried
};

// Whether bytes, the whole of what waits unparsed of a chunked body, must wait for
// more before parser p is given them, askedForMore saying whether p's last put asked
// for more.
template <class Parser>
bool chunkedEndMustWait(const Parser& p, bool askedForMore, boost::asio::const_buffer bytes) {
    constexpr std::size_t kShortestChunkedEnd = 5;  // "0\r\n\r\n"
    std::string_view b(static_cast<const char*>(bytes.data()), bytes.size());
    if (!askedForMore || b.size() >= kShortestChunkedEnd || !p.is_header_done() || !p.chunked()) return false;
    return b.starts_with("0\r\n") || b == "00\r\n";
}

// The server's feed of a chunked body: remembers whether the last put asked for more
// without taking anything.
template <class Parser>
class ParserFeed {
public:
    explicit ParserFeed(Parser& p) : p_(p) {}

    // Whether the parser may be given these bytes, the whole of what waits unparsed.
    bool ready(boost::asio::const_buffer bytes) const {
        return bytes.size() != 0 && !chunkedEndMustWait(p_, waiting_, bytes);
    }

    std::size_t put(boost::asio::const_buffer bytes, boost::system::error_code& ec) {
        std::size_t used = p_.put(bytes, ec);
        waiting_ = ec == boost::beast::http::error::need_more && used == 0;
        return used;
    }

private:
    Parser& p_;
    bool waiting_ = false;  // the last put asked for more and took nothing
};
