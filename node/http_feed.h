// http_feed.h -- how the server and the client hand what they read to Beast's parser.
//
// Beast 1.81's chunked-body parser has a fault: once it has seen the last chunk's
// line ("0\r\n") without the blank line that ends the message, it asks for more, and
// its next put() assumes at least 5 bytes are waiting. When the end arrives in
// smaller pieces ("\r", then "\n") that assumption fails: an assertion aborts the
// process where assertions are on. What waits unparsed in that state is the last
// chunk's line, after a chunk preceded by that chunk's closing "\r\n" (5 bytes at
// least). So after a chunked body's parser has asked for more without taking
// anything, fewer than 5 bytes that begin with "0" are held back until more arrive.
// A valid message has at least "0\r\n\r\n" left from there, so this never stalls
// one; and such bytes hold no chunk data, so no data waits because of it.
#pragma once

#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

// Whether bytes, the whole of what waits unparsed, must wait for more before parser p
// is given them, askedForMore saying whether p's last put asked for more.
template <class Parser>
bool chunkedEndMustWait(const Parser& p, bool askedForMore, boost::asio::const_buffer bytes) {
    constexpr std::size_t kShortestChunkedEnd = 5;  // "0\r\n\r\n"
    return askedForMore && bytes.size() < kShortestChunkedEnd && p.is_header_done() && p.chunked() &&
           *static_cast<const char*>(bytes.data()) == '0';
}

// The server's feed: remembers whether the last put asked for more without taking
// anything.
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
