// Path cleaning and joining, and Unicode trimming: the pure helpers under the router
// and the data-directory rules. The server's reading of requests, driven through
// connections whose bytes arrive in chosen pieces.
#include <gtest/gtest.h>

#include "node.h"

namespace {

struct SeenReply {
    int status = 0;
    std::string body;
};

// The replies in what the server wrote, each framed by its Content-Length (or, when
// it has none, by the end of the connection).
std::vector<SeenReply> splitReplies(std::string_view w) {
    std::vector<SeenReply> out;
    while (!w.empty()) {
        size_t end = w.find("\r\n\r\n");
        if (end == std::string_view::npos || !w.starts_with("HTTP/1.1 ")) {
            ADD_FAILURE() << "not a reply: " << w.substr(0, 80);
            break;
        }
        std::string_view head = w.substr(0, end + 2);
        SeenReply r;
        r.status = std::stoi(std::string(head.substr(9, 3)));
        size_t len = w.size() - end - 4;
        if (size_t cl = head.find("\r\nContent-Length: "); cl != std::string_view::npos)
            len = std::stoul(std::string(head.substr(cl + 18)));
        r.body = std::string(w.substr(end + 4, len));
        out.push_back(r);
        w.remove_prefix(std::min(w.size(), end + 4 + len));
    }
    return out;
}

// Replies with the request body, read to its end in small reads; "<failed>" when the
// body could not be read.
void echoBody(HttpReply& rep, HttpRequest& req) {
    char buf[7];
    for (;;) {
        int64_t n = req.readBody(buf, sizeof buf);
        if (n < 0) {
            rep.body = "<failed>";
            return;
        }
        if (n == 0) break;
        rep.body.append(buf, static_cast<size_t>(n));
    }
}

void ignoreBody(HttpReply& rep, HttpRequest&) { rep.body = "ok"; }

std::vector<std::string_view> bytewise(std::string_view s) {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < s.size(); ++i) out.push_back(s.substr(i, 1));
    return out;
}

constexpr std::string_view kChunkedPost =
    "POST /api/send HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked\r\n\r\n";
constexpr std::string_view kNextGet = "GET / HTTP/1.1\r\nHost: n\r\n\r\n";

// A chunked body whose last "0\r\n", "\r" and "\n" arrive in reads of their own once
// aborted the process inside the parser; such requests must be served, and the
// connection must carry the next request.
TEST(ServerReading, ChunkedBodiesEndingInSmallPiecesAreServed) {
    const std::string wholeWithTrailer = std::string(kChunkedPost) + "3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: v\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string_view> pieces;
        HttpHandler handler;
        std::string firstBody;
    } cases[] = {
        {"the end split after a chunk", {kChunkedPost, "5\r\nhello\r\n", "0\r\n", "\r", "\n", kNextGet}, echoBody, "hello"},
        {"an empty body, its end split", {kChunkedPost, "0\r\n", "\r", "\n", kNextGet}, echoBody, ""},
        {"header and last chunk in one read", {std::string_view("POST /api/send HTTP/1.1\r\nHost: n\r\n"
                                                                "Transfer-Encoding: chunked\r\n\r\n0\r\n"),
                                               "\r", "\n", kNextGet},
         echoBody, ""},
        {"a body the handler leaves unread", {kChunkedPost, "2\r\nhi\r\n0\r\n", "\r", "\n", kNextGet}, ignoreBody, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto replies = splitReplies(serveConnectionFromPieces(c.pieces, c.handler));
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[0].status, 200);
        EXPECT_EQ(replies[0].body, c.firstBody);
        EXPECT_EQ(replies[1].status, 200);
    }
    {
        SCOPED_TRACE("every byte a read of its own, trailer included");
        std::string all = wholeWithTrailer + std::string(kNextGet);
        auto replies = splitReplies(serveConnectionFromPieces(bytewise(all), echoBody));
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[0].body, "abcde");
    }
}

// A malformed request gets its 400 however its bytes were split into reads, even
// when the parser took all of them before it found the fault.
TEST(ServerReading, AMalformedRequestIsAnsweredBadRequestWhateverTheReads) {
    const std::string_view bad = "POST / HTTP/1.1\r\nHost: n\r\n\r!";
    struct Case {
        const char* name;
        std::vector<std::string_view> pieces;
    } cases[] = {
        {"the fault at the end of a read", {bad, "more bytes"}},
        {"the fault and more in one read", {"POST / HTTP/1.1\r\nHost: n\r\n\r!more bytes"}},
        {"nothing after the fault", {bad}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto replies = splitReplies(serveConnectionFromPieces(c.pieces, ignoreBody));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, 400);
    }
    EXPECT_EQ(serveConnectionFromPieces({}, ignoreBody), "") << "a connection that sends nothing gets nothing";
}

// A header past the field limit is refused with 431 however its bytes were split:
// after its first read the parser once looked at a header again only when all of it
// had come, so fields sent in pieces were never counted, and a header that then never
// ended was refused as cut short (400).
TEST(ServerReading, AHeaderPastTheFieldLimitIsRefusedWhateverTheReads) {
    std::string fields;
    for (int i = 0; i < 101; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
    const std::string start = "GET / HTTP/1.1\r\nHost: n\r\n", endless = start + fields;
    const std::string whole = endless + "\r\n";
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < endless.size();) {
        size_t end = endless.find("\r\n", at) + 2;
        lines.push_back(std::string_view(endless).substr(at, end - at));
        at = end;
    }
    struct Case {
        const char* name;
        std::vector<std::string_view> pieces;
        int status;
    } cases[] = {
        {"the whole header in one read", {whole}, 431},
        {"the header never ends, one read", {endless}, 431},
        {"the header never ends, a line a read", lines, 431},
        {"the header never ends, a byte a read", bytewise(endless), 431},
        {"the whole header, a byte a read", bytewise(whole), 431},
        {"100 fields, a line a read", {start, std::string_view(fields).substr(0, fields.find("X-99:")), "\r\n"}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto serve : {serveConnectionFromPieces, serveRequestsFromPieces}) {
            auto replies = splitReplies(serve(c.pieces, ignoreBody));
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].status, c.status);
        }
    }
}

// A malformed line at the end of what came, the start of a line the parser is not yet
// given, is answered 400 like any other.
TEST(ServerReading, AMalformedHeaderLineIsFoundWhereverItsReadEnds) {
    struct Case {
        const char* name;
        std::vector<std::string_view> pieces;
    } cases[] = {
        {"a bad field name after a good field", {"GET / HTTP/1.1\r\nHost: n\r\n", "Bad Field: x"}},
        {"a bad byte in the start line", {"GET / HT", "TP/1.1\x01"}},
        {"a bare carriage return", {"GET / HTTP/1.1\r\nHost: n\r\n", "\r!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto serve : {serveConnectionFromPieces, serveRequestsFromPieces}) {
            auto replies = splitReplies(serve(c.pieces, ignoreBody));
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].status, 400);
        }
    }
}

// A chunk line that never ends would otherwise be buffered without bound.
TEST(ServerReading, AChunkLineWithoutEndFailsTheBodyAndEndsTheConnection) {
    std::string endless(4 << 20, 'a');
    std::vector<std::string_view> pieces = {kChunkedPost, "1;", endless, "\r\nx\r\n0\r\n\r\n", kNextGet};
    auto replies = splitReplies(serveConnectionFromPieces(pieces, echoBody));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body, "<failed>");
}

// Replies with the body as read in small reads, then "<failed>" when it failed.
void echoUntilFailure(HttpReply& rep, HttpRequest& req) {
    char buf[7];
    for (int64_t n; (n = req.readBody(buf, sizeof buf)) != 0;) {
        if (n < 0) {
            rep.body += "<failed>";
            return;
        }
        rep.body.append(buf, static_cast<size_t>(n));
    }
}

// The chunks before a malformed one reach the handler however the reads fell: when the
// fault was found in the same read as the good bytes before it, it once took them with
// it. The in-memory reading (for fuzzing) serves the same as the socket.
TEST(ServerReading, ChunksBeforeAMalformedOneReachTheHandlerWhateverTheReads) {
    const std::string whole = std::string(kChunkedPost) + "5\r\nhello\r\n3\r\nabcXY\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string_view> pieces;
    } cases[] = {
        {"all in one read", {whole}},
        {"the fault in a read of its own", {kChunkedPost, "5\r\nhello\r\n3\r\nabc", "XY\r\n0\r\n\r\n"}},
        {"every byte a read of its own", bytewise(whole)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto serve : {serveConnectionFromPieces, serveRequestsFromPieces}) {
            auto replies = splitReplies(serve(c.pieces, echoUntilFailure));
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].status, 200);
            EXPECT_EQ(replies[0].body, "helloabc<failed>");
        }
    }
}

TEST(Paths, CleanAndJoin) {
    struct Case {
        const char* in;
        const char* want;
    } clean[] = {
        {"", "."},          {"/", "/"},           {"/api//ping", "/api/ping"}, {"/./a/../b", "/b"},
        {"/..", "/"},       {"a/../..", ".."},    {"./d", "d"},                {"a//b/./c/", "a/b/c"},
        {"/a/b/../../..", "/"}, {".tovrak-lan", ".tovrak-lan"},
    };
    for (const auto& c : clean) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(cleanPath(c.in, '/'), c.want);
    }
    EXPECT_EQ(joinPath(".", ".tovrak-lan"), ".tovrak-lan");
    EXPECT_EQ(joinPath("/home/张三", ".tovrak-lan"), "/home/张三/.tovrak-lan");
    EXPECT_EQ(joinPath("./d", "node.json"), "d/node.json");
    EXPECT_EQ(joinPath("/d/", "files"), "/d/files");
}

TEST(Text, TrimSpaceIsUnicodeAware) {
    struct Case {
        const char* name;
        std::string in, want;
    } cases[] = {
        {"ascii blanks", "  a b \t\r\n", "a b"},
        {"ideographic space and nbsp", "\u3000\u00a0x\u3000", "x"},
        {"only white space", " \u2003 ", ""},
        {"an invalid byte is kept", "\xff  ", "\xff"},
        {"a broken sequence at the end is kept", " a\xe4\xb8", "a\xe4\xb8"},
        {"inner white space stays", "\u0085a\u2028b\u0085", "a\u2028b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trimSpace(c.in), c.want);
    }
}

}  // namespace
