// http_client_test.cpp -- the outgoing HTTP client against tiny servers on 127.0.0.1
// run inside the test process: framing of answers, the request on the wire, the time
// limit, connection reuse and retry, concurrency, redirects and early stops.
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "http_client.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A request as the server saw it. head keeps the request line, the fields and the closing blank
// line exactly as they came, so a test can look up any field later.
struct SeenRequest {
    int conn = 0;  // index of the connection it came on
    std::string method, target, head, body;

    // Finds the first field with this name, ignoring case. Gives nullopt for an absent field but
    // an empty string for one without a value, so tests can tell "not sent" from "sent empty". The
    // search starts at the first line break, which leaves the request line out of it.
    std::optional<std::string> header(std::string_view name) const {
        size_t pos = head.find("\r\n");
        while (pos != std::string::npos && pos + 2 < head.size()) {
            // If pos is the line break before "Host: a", start is the H and end is the break after
            // the value. The loop stops at the last line break of the head, where pos + 2 equals
            // the head's size.
            size_t start = pos + 2, end = head.find("\r\n", start);
            std::string line = head.substr(start, end - start);
            size_t colon = line.find(':');
            // The colon must stand right where the name ends, so asking for "Host" does not match
            // "Host-Extra: 1". A line without a colon, such as the blank one, gives npos and
            // cannot match either.
            if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
                // Spaces after the colon are dropped, while anything trailing the value stays and
                // would show in a comparison.
                size_t v = line.find_first_not_of(' ', colon + 1);
                return v == std::string::npos ? std::string() : line.substr(v);
            }
            pos = end;
        }
        return std::nullopt;
    }
};

class TestServer;

// One accepted connection, handed to the server's handler on a thread of its own.
class Peer {
public:
    // Keeps references only: the server owns the socket, and the peer lives on the stack of the
    // connection's thread, which the server joins before it goes away.
    Peer(TestServer& server, tcp::socket& sock, int index) : index(index), server_(server), sock_(sock) {}

    // Blocks until a whole request, header and body, has come. Returns false when the connection
    // ends or fails first; such a partial request is not recorded in the server, though r may
    // already hold its header.
    bool readRequest(SeenRequest& r);
    // Blocks until every byte is handed to the system or an error occurs. Handlers use false as
    // the sign that the client has gone.
    bool write(std::string_view data) {
        boost::system::error_code ec;
        asio::write(sock_, asio::buffer(data.data(), data.size()), ec);
        return !ec;
    }
    void stall();  // until the test releases the server or it stops

    const int index;

private:
    // Appends whatever one read brings, up to 4096 bytes. The end of the stream arrives as an
    // error code too, so an orderly close and a broken connection both give false.
    bool fill() {
        char buf[4096];
        boost::system::error_code ec;
        size_t n = sock_.read_some(asio::buffer(buf), ec);
        if (ec) return false;
        pending_.append(buf, n);
        return true;
    }

    TestServer& server_;
    tcp::socket& sock_;
    // Bytes read but not yet used. One read may bring the start of the next request, which must
    // stay here for the next readRequest call.
    std::string pending_;
};

// Accepts connections on one thread and runs the handler for each on a further thread. mu_ guards
// the counters, flags and recorded requests shared between those threads and the test; cv_ is
// notified on a new request, on release and on stop. When a handler returns, its connection is
// shut down, so handlers end a connection simply by returning.
class TestServer {
public:
    using Handler = std::function<void(Peer&)>;

    // Port 0 lets the system pick a free port, which is read back before any thread starts. The
    // acceptor already listens when it is constructed, so a client may connect before the accept
    // thread has run. The thread starts in the body because it uses members that are declared
    // after it.
    explicit TestServer(Handler h) : handler_(std::move(h)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        port = acceptor_.local_endpoint().port();
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }

    // The order matters: set the flag and wake stalled handlers, unblock and join the accept
    // thread, shut the connections down so that blocked reads return, then join their threads. A
    // join placed before the step that wakes its thread could wait forever.
    ~TestServer() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
        // From here nothing adds to socks_ or threads_, so the two loops below can walk them
        // without the lock. Holding it would also block handlers that need it to finish.
        acceptThread_.join();
        // Shutting down ends the reads and writes in progress but leaves the descriptors open, so
        // a thread still using its socket does not meet a closed or reused one.
        for (auto& s : socks_) ::shutdown(s->native_handle(), SHUT_RDWR);
        for (auto& t : threads_) t.join();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // Counts connections accepted so far, including those on which no request came. Tests compare
    // it with the number of requests to see whether a connection was reused.
    int connections() {
        std::lock_guard<std::mutex> lk(mu_);
        return accepted_;
    }
    // Returns a copy made under the lock, so the test can examine it while handlers go on
    // recording.
    std::vector<SeenRequest> requests() {
        std::lock_guard<std::mutex> lk(mu_);
        return requests_;
    }
    // Waits until n requests in all have been read whole since the server started, not n further
    // ones. Returns false after 10 seconds, so a client that never sends makes the test fail
    // instead of hang.
    bool waitForRequests(size_t n) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, 10s, [&] { return requests_.size() >= n; });
    }
    // Lets every stalled handler go on. The flag is never cleared, so a stall() that begins after
    // the release returns at once.
    void release() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }

    unsigned short port = 0;

private:
    friend class Peer;

    // Numbers connections from 0 in the order they are accepted; handlers use that index to treat
    // the first connection differently from later ones.
    void acceptLoop() {
        for (int index = 0;; ++index) {
            auto sock = std::make_unique<tcp::socket>(io_);
            boost::system::error_code ec;
            acceptor_.accept(*sock, ec);
            // Taken only after accept returns, since accept may block for long and the test needs
            // the lock meanwhile. The stop flag is checked under it, so no handler thread starts
            // once the destructor has set the flag.
            std::lock_guard<std::mutex> lk(mu_);
            if (ec || stopping_) return;
            ++accepted_;
            // The plain pointer stays good when socks_ grows: the vector moves its unique_ptrs,
            // while the socket objects stay where they are until the server is destroyed.
            tcp::socket* s = sock.get();
            socks_.push_back(std::move(sock));
            threads_.emplace_back([this, s, index] {
                Peer peer(*this, *s, index);
                handler_(peer);
                boost::system::error_code ignored;
                // The client sees the end of the stream here, as soon as the handler returns. The
                // error is ignored because the client may have closed first.
                s->shutdown(tcp::socket::shutdown_both, ignored);
            });
        }
    }

    Handler handler_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread acceptThread_;
    std::vector<std::unique_ptr<tcp::socket>> socks_;  // written by the accept thread only
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable cv_;
    // In the order the requests were completely read, across all connections, so the last element
    // is the newest one.
    std::vector<SeenRequest> requests_;
    int accepted_ = 0;
    // Both are read by stall() under mu_ and, once true, stay true.
    bool released_ = false, stopping_ = false;
};

bool Peer::readRequest(SeenRequest& r) {
    size_t end;
    // Looks before reading, because the previous call may have left a whole header in pending_.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return false;
    // Handlers reuse one SeenRequest in a loop, so nothing of the request before may remain in it.
    r = SeenRequest();
    r.conn = index;
    // The 4 takes in the blank line, which gives every field, the last included, a line break
    // after it for header() to find.
    r.head = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    // For "POST /x HTTP/1.1" the spaces are at 4 and 7, so the method is the first 4 characters
    // and the target has 7 - 4 - 1 = 2, "/x".
    size_t sp1 = r.head.find(' '), sp2 = r.head.find(' ', sp1 + 1);
    r.method = r.head.substr(0, sp1);
    r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
    // Without a Content-Length the request is taken to have no body, and whatever follows the
    // header counts as the next request.
    size_t len = r.header("Content-Length") ? std::stoul(*r.header("Content-Length")) : 0;
    while (pending_.size() < len)
        if (!fill()) return false;
    r.body = pending_.substr(0, len);
    pending_.erase(0, len);
    {
        // Recorded only now that the body is in, so a test woken by waitForRequests sees complete
        // requests. The block ends before the notify, so a woken thread finds the lock free.
        std::lock_guard<std::mutex> lk(server_.mu_);
        server_.requests_.push_back(r);
    }
    server_.cv_.notify_all();
    return true;
}

// The flags are tested under the lock before waiting, so a release that came earlier is not
// missed. Stopping counts as well: otherwise the destructor would wait forever for a handler that
// nobody released.
void Peer::stall() {
    std::unique_lock<std::mutex> lk(server_.mu_);
    server_.cv_.wait(lk, [&] { return server_.released_ || server_.stopping_; });
}

// Builds an answer whose Content-Length is right for its body: answer(200, "ok") says length 2.
// Each extra header must end with its own line break, since the blank line follows directly after
// them.
std::string answer(int status, std::string_view body, std::string_view extraHeaders = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + std::string(extraHeaders) + "\r\n" + std::string(body);
}

// A handler that answers every request of a connection through fn.
TestServer::Handler serveAll(std::function<std::string(const SeenRequest&)> fn) {
    // Ends when the client closes, the server stops or a write fails. fn is called on the
    // connection threads, so with several connections it may run at the same time as itself.
    return [fn](Peer& p) {
        SeenRequest r;
        while (p.readRequest(r))
            if (!p.write(fn(r))) return;
    };
}

// A handler that reads one request, writes raw bytes and closes.
TestServer::Handler writeOnce(std::string raw) {
    // Waits for the request before writing, and the return then closes the connection. For a body
    // without a length that close is what marks its end; for a cut-off body it is the fault under
    // test.
    return [raw](Peer& p) {
        SeenRequest r;
        if (p.readRequest(r)) p.write(raw);
    };
}

// A repeatable body of the letters a to z. The i / 251 term shifts the 26-letter cycle by one
// every 251 bytes, so that lost or swapped pieces are likely to show: byte 251 is 'q', where the
// plain cycle would give 'p'.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Writes the size in hexadecimal as the chunked coding demands: 10 bytes of data start with the
// line "a". Empty data would produce the closing chunk, so callers pass data only.
std::string chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

// What one request delivered: the result plus a record of how the callbacks were called, so tests
// can check their number and order and not just the bytes.
struct Outcome {
    HttpClientResult res;
    std::string body;
    int statusCalls = 0, pieces = 0;
    bool bodyBeforeStatus = false;
};

// Sends one request and waits for its result. wantBody is what the status callback returns, and
// stopAfterFirst makes the body callback return false on its first piece; that piece is still
// counted and kept.
Outcome fetch(HttpClient& client, const HttpClientRequest& req, bool wantBody = true, bool stopAfterFirst = false) {
    Outcome o;
    o.res = client.send(
        req,
        [&](int, const HttpHeaders&) {
            ++o.statusCalls;
            return wantBody;
        },
        [&](const char* data, size_t n) {
            if (o.statusCalls == 0) o.bodyBeforeStatus = true;
            ++o.pieces;
            o.body.append(data, n);
            return !stopAfterFirst;
        });
    return o;
}

// The default limit of 5 s keeps a hanging exchange from holding up the test run; tests that must
// tell a quick end from the limit pass a longer one.
HttpClientRequest get(const std::string& url, std::chrono::milliseconds limit = 5s) {
    HttpClientRequest r;
    r.url = url;
    r.limit = limit;
    return r;
}

std::shared_ptr<const std::string> text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// ---- answers ----

TEST(HttpClient, AnswersOfEveryFramingAreStreamedToTheHandler) {
    // Longer than the 64 KiB mark checked at the end of the loop, so it must come in more than one
    // piece. The chunked case cuts it into 30000, 50000 and 20000 bytes.
    const std::string big = pattern(100000);
    const std::string part = big.substr(0, 10);
    struct Case {
        const char* name;
        std::string raw;
        int status;
        std::string body;
        bool complete;
        bool fails;
    } cases[] = {
        {"content-length body", answer(200, big), 200, big, true, false},
        {"chunked body",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(big.substr(0, 30000)) +
             chunk(big.substr(30000, 50000)) + chunk(big.substr(80000)) + "0\r\nX-Trailer: 1\r\n\r\n",
         200, big, true, false},
        {"body delimited by the connection's end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, 200, big,
         true, false},
        {"interim 100 answer is skipped", "HTTP/1.1 100 Continue\r\n\r\n" + answer(201, "made"), 201, "made", true,
         false},
        {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", true, false},
        {"error status is an answer, not a failure", answer(500, "oops"), 500, "oops", true, false},
        // A fetch must tell a cut-off body from a whole one.
        {"connection closed inside a content-length body",
         "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + part, 200, part, false, true},
        {"connection closed inside a chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(part) + "400\r\nabc", 200, part + "abc",
         false, true},
        {"malformed chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 200, "", false,
         true},
    };
    // Every case has its own server and client, so no kept connection carries over from one
    // framing to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(writeOnce(c.raw));
        HttpClient client;
        Outcome o = fetch(client, get(server.url("/x")));
        // Holds for the cut-off cases too: the header arrived, so there was an answer, and the
        // missing rest shows in bodyComplete and error instead.
        EXPECT_TRUE(o.res.gotResponse);
        EXPECT_EQ(o.res.status, c.status);
        // Exactly one call, also after an interim 100, whose status must not reach the callback.
        EXPECT_EQ(o.statusCalls, 1);
        EXPECT_FALSE(o.bodyBeforeStatus);
        EXPECT_EQ(o.body.size(), c.body.size());
        // Compared as a plain truth value, since an equality check would print both strings, up to
        // 100000 bytes each, on a failure. The size check above gives the useful hint.
        EXPECT_TRUE(o.body == c.body);
        EXPECT_EQ(o.res.bodyComplete, c.complete);
        EXPECT_EQ(!o.res.error.empty(), c.fails) << o.res.error;
        if (c.body.size() > 64 * 1024) {
            EXPECT_GT(o.pieces, 1) << "body must arrive in pieces";
        }
    }
}

// ---- the request on the wire ----

TEST(HttpClient, RequestCarriesClientAndCustomHeaders) {
    struct Case {
        const char* name;
        std::string method, path, body;
        // nullopt means the field must be absent, which is different from a length of "0": a GET
        // without a body sends none, while an empty POST says 0.
        std::optional<std::string> contentLength;
        std::string target;
    } cases[] = {
        {"GET without body has no length", "GET", "/api/file?id=a+b", "", std::nullopt, "/api/file?id=a+b"},
        {"POST without body says length 0", "POST", "/api/inbox", "", "0", "/api/inbox"},
        {"POST body goes whole with its length", "POST", "/api/inbox", "{\"msg\":{\"text\":\"hi\"}}", "21",
         "/api/inbox"},
        {"unsafe bytes in the target are encoded", "GET", "/a b?q=\xc3\xa9", "", std::nullopt, "/a%20b?q=%C3%A9"},
        {"no path means /", "GET", "", "", std::nullopt, "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case, so the one recorded request is sure to belong to this row.
        TestServer server(serveAll([](const SeenRequest&) { return answer(200, "ok"); }));
        HttpClient client;
        HttpClientRequest req = get(server.url(c.path));
        req.method = c.method;
        req.body = text(c.body);
        req.headers = {{"Content-Type", "application/json"}, {"X-Corvant", "1"}};
        HttpClientResult res = client.send(req);
        ASSERT_EQ(res.status, 200) << res.error;
        auto seen = server.requests();
        // Stops the case here if the count is wrong, because the next line takes the first
        // element.
        ASSERT_EQ(seen.size(), 1u);
        const SeenRequest& r = seen[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port));
        EXPECT_EQ(r.header("User-Agent"), "tovrak-lan/1.0.0");
        EXPECT_EQ(r.header("X-Corvant"), "1");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        // Compares optionals, so one line covers both kinds of row: present with this exact text,
        // such as "21" for the 21-byte JSON body, or not there at all.
        EXPECT_EQ(r.header("Content-Length"), c.contentLength);
        // nullopt demands that the field is missing altogether; an empty one would read as an
        // empty string and fail.
        EXPECT_EQ(r.header("Accept-Encoding"), std::nullopt);
        EXPECT_EQ(r.body, c.body);
    }
}

// Nothing reaches the network for a request that cannot be written correctly.
TEST(HttpClient, BadRequestsFailWithoutConnecting) {
    // Shared by all rows and perfectly able to answer, so a row that wrongly connected would raise
    // the count checked at the end.
    TestServer server(serveAll([](const SeenRequest&) { return answer(200, "ok"); }));
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port);
    struct Case {
        const char* name;
        std::string url;
        // The defaults let the rows about URLs give just a name and a URL; the last rows put the
        // fault in a header or the method while the URL is good.
        std::string method = "GET";
        std::vector<std::pair<std::string, std::string>> headers = {};
    } cases[] = {
        {"empty URL", ""},
        {"no scheme", hostPort + "/x"},
        {"other scheme", "ftp://" + hostPort + "/x"},
        {"https", "https://" + hostPort + "/x"},
        {"no host", "http:///x"},
        {"no slashes", "http:" + hostPort + "/x"},
        {"port out of range", "http://127.0.0.1:99999/x"},
        {"port not a number", "http://127.0.0.1:8a/x"},
        {"unclosed IPv6 bracket", "http://[::1/x"},
        {"not an IPv6 address", "http://[zz]:80/x"},
        {"user information", "http://user@" + hostPort + "/x"},
        {"space in host", "http://bad host:" + std::to_string(server.port) + "/x"},
        {"line break in URL", "http://" + hostPort + "/x HTTP/1.1\r\nX-Injected: 1"},
        {"line break in header value", "http://" + hostPort + "/x", "GET", {{"X-Corvant", "1\r\nX-Injected: 1"}}},
        {"space in header name", "http://" + hostPort + "/x", "GET", {{"X Corvant", "1"}}},
        {"space in method", "http://" + hostPort + "/x", "GET /y"},
    };
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClientRequest req = get(c.url);
        req.method = c.method;
        req.headers = c.headers;
        HttpClientResult res = client.send(req);
        EXPECT_FALSE(res.gotResponse);
        // Each refusal must come with a text, not merely without an answer.
        EXPECT_FALSE(res.error.empty());
    }
    EXPECT_EQ(server.connections(), 0);
}

// ---- the time limit ----

TEST(HttpClient, TimeLimitEndsAStalledExchange) {
    struct Case {
        const char* name;
        TestServer::Handler handler;
        bool gotResponse;
    } cases[] = {
        {"server accepts but never answers",
         [](Peer& p) {
             // The request is read first, so the client has finished sending and is waiting for an
             // answer when the stall begins.
             SeenRequest r;
             p.readRequest(r);
             p.stall();
         },
         false},
        {"server stalls inside the body",
         [](Peer& p) {
             SeenRequest r;
             p.readRequest(r);
             // Promises 100 bytes and sends 10, then holds the connection open, so neither the
             // length nor the end of the stream can finish the body; only the limit can.
             p.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part");
             p.stall();
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(c.handler);
        HttpClient client;
        auto start = Clock::now();
        Outcome o = fetch(client, get(server.url("/x"), 300ms));
        // Far looser than the 300 ms limit, so a busy machine does not fail the test, yet tight
        // enough to catch a client that ignores the limit.
        EXPECT_LT(Clock::now() - start, 10s);
        EXPECT_EQ(o.res.gotResponse, c.gotResponse);
        EXPECT_EQ(o.res.status, c.gotResponse ? 200 : 0);
        EXPECT_FALSE(o.res.bodyComplete);
        EXPECT_FALSE(o.res.error.empty());
        // What came before the limit has already gone to the body callback, even though the
        // exchange as a whole failed.
        if (c.gotResponse) { EXPECT_EQ(o.body, "first part"); }
    }
}

TEST(HttpClient, RefusedConnectionFailsFast) {
    unsigned short port;
    {
        // Binds a free port to learn its number and closes it again at the end of the block, which
        // leaves a port where nothing listens and connecting is refused.
        asio::io_context io;
        tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        port = a.local_endpoint().port();
    }
    HttpClient client;
    auto start = Clock::now();
    HttpClientResult res = client.send(get("http://127.0.0.1:" + std::to_string(port) + "/x", 20s));
    // Half the request's own 20 s limit, so passing means the refusal itself ended the request and
    // not the clock.
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_FALSE(res.gotResponse);
    EXPECT_EQ(res.failure, HttpFailure::Refused) << "told apart from a host that cannot be reached";
    EXPECT_FALSE(res.error.empty());
}

// ---- connections ----

TEST(HttpClient, ConnectionsAreReusedOnlyWhenClean) {
    auto ok = [](const SeenRequest&) { return answer(200, "ok"); };
    struct Case {
        const char* name;
        TestServer::Handler handler;
        std::vector<int> statuses;  // one send each; 0 means it must fail
        int connections;
    } cases[] = {
        {"kept-alive connection carries the next request", serveAll(ok), {200, 200, 200}, 1},
        {"answer with Connection: close is not reused",
         serveAll([](const SeenRequest&) { return answer(200, "ok", "Connection: close\r\n"); }), {200, 200}, 2},
        {"server closed the idle connection", writeOnce(answer(200, "ok")), {200, 200}, 2},
        // The server takes the next request on the kept connection and drops it
        // unanswered: the client must try once more on a fresh connection.
        {"reused connection dropped before any answer byte",
         [ok](Peer& p) {
             SeenRequest r;
             // Connections after the first behave normally, so the repeated request gets its
             // answer there.
             if (p.index > 0) return serveAll(ok)(p);
             if (p.readRequest(r)) p.write(answer(200, "ok"));
             // Takes in the second request and returns, which closes the connection without a byte
             // of answer.
             p.readRequest(r);
         },
         {200, 200},
         2},
        {"fresh connection dropped before any answer byte is not retried",
         [](Peer& p) {
             // Reads the request and closes at once. The expected count of 1 shows that the client
             // did not try again, as there was no earlier answer on this connection to mark it as
             // a reused one.
             SeenRequest r;
             p.readRequest(r);
         },
         {0},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(c.handler);
        // No settling time: a clean connection may carry the very next request.
        HttpClient client(HttpClientLimits{.settleTime = 0ms});
        for (int want : c.statuses) {
            HttpClientRequest req = get(server.url("/x"));
            // A POST with a body, so reuse and the repeat are checked for requests that carry
            // data, not just for plain GETs.
            req.method = "POST";
            req.body = text("payload");
            Outcome o = fetch(client, req);
            EXPECT_EQ(o.res.status, want) << o.res.error;
            EXPECT_EQ(o.res.error.empty(), want != 0) << o.res.error;
            if (want) { EXPECT_EQ(o.body, "ok"); }
        }
        // Tells reuse from reconnecting: three posts over one connection count 1, while two posts
        // count 2 when the first connection could not serve the second.
        EXPECT_EQ(server.connections(), c.connections);
    }
}

// A peer's bytes after its answer (a body after a 204, more than its length said, a
// second answer) once answered the next post to it: for an inbox post, "delivered"
// without delivery. The late bytes come 30 ms after the answer, while the connection
// is still settling; the next post must get its own answer, on a new connection.
TEST(HttpClient, LateBytesAfterAnAnswerNeverAnswerTheNextRequest) {
    struct Case {
        const char* name;
        // first goes out as the answer to the first request and late follows on the same
        // connection; an empty late stands for closing it instead.
        std::string first, late;
        int firstStatus;
    } cases[] = {
        {"a second answer after a 204", "HTTP/1.1 204 No Content\r\n\r\n", answer(200, "STALE"), 204},
        {"a body after a 204", "HTTP/1.1 204 No Content\r\n\r\n", "STALE", 204},
        {"more than the length said", answer(200, "ok"), "STALE", 200},
        {"the end of the stream", answer(200, "ok"), "", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Holding c by reference is fine because the server, and with it every handler thread,
        // ends inside this round of the loop.
        TestServer server([&c](Peer& p) {
            SeenRequest r;
            if (p.index == 0) {
                if (!p.readRequest(r) || !p.write(c.first)) return;
                std::this_thread::sleep_for(30ms);
                if (c.late.empty()) return;  // the server closes the connection
                if (!p.write(c.late)) return;
            }
            // The first connection goes on serving after its late bytes. A client that wrongly
            // reused it could thus get an answer, and the connection count below would be 1
            // instead of 2.
            while (p.readRequest(r))
                if (!p.write(answer(200, "real"))) return;
        });
        // Much longer than the 30 ms delay, so the first connection is still settling when the
        // late bytes come and when the second post is sent.
        HttpClient client(HttpClientLimits{.settleTime = 2000ms});
        // The first round expects the row's own status, the second a 200 from the new connection.
        // With a 204 first, a stale 200 could pass the status check, so the body is compared as
        // well.
        for (int want : {c.firstStatus, 200}) {
            HttpClientRequest req = get(server.url("/api/inbox"));
            req.method = "POST";
            req.body = text("payload");
            Outcome o = fetch(client, req);
            EXPECT_EQ(o.res.status, want) << o.res.error;
            if (want == 200) { EXPECT_NE(o.body, "STALE"); }
        }
        EXPECT_EQ(server.connections(), 2);
    }
}

// Back-to-back posts to one peer (an outbox pass) once each waited for the last one's
// connection to settle. They go on new connections at once instead: with a settling
// time far longer than the requests' limit, every one is answered.
TEST(HttpClient, RequestsRightAfterAnAnswerDoNotWaitForItsConnection) {
    TestServer server(serveAll([](const SeenRequest&) { return answer(200, "ok"); }));
    // With 600 s of settling no connection can become reusable during the test, so a client that
    // waited for one would run into the 20 s limit.
    HttpClient client(HttpClientLimits{.settleTime = 600s});
    auto start = Clock::now();
    for (int i = 0; i < 3; ++i) {
        HttpClientRequest req = get(server.url("/api/inbox"), 20s);
        req.method = "POST";
        req.body = text("payload");
        Outcome o = fetch(client, req);
        EXPECT_EQ(o.res.status, 200) << o.res.error;
        EXPECT_EQ(o.body, "ok");
    }
    EXPECT_LT(Clock::now() - start, 20s);
    // One connection per post: none of the earlier ones had settled.
    EXPECT_EQ(server.connections(), 3);
}

TEST(HttpClient, HandlersCanStopTheBody) {
    struct Case {
        const char* name;
        bool wantBody;
        // Body callbacks expected: none when the status callback declines, one when the first
        // piece stops the reading.
        int pieces;
    } cases[] = {
        {"onStatus false skips the body", false, 0},
        {"onBody false stops reading", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first connection sends part of a long body and then stalls, so a client
        // that kept reading would run into the limit instead of returning at once.
        TestServer server([](Peer& p) {
            SeenRequest r;
            // Later connections get a normal server, needed for the second fetch at the end of the
            // loop.
            if (p.index > 0) return serveAll([](const SeenRequest&) { return answer(200, "ok"); })(p);
            p.readRequest(r);
            p.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + pattern(100));
            p.stall();
        });
        HttpClient client;
        auto start = Clock::now();
        // stopAfterFirst is set for both rows; where the status callback already said no, the body
        // callback is never reached, so it has no effect.
        Outcome o = fetch(client, get(server.url("/x"), 20s), c.wantBody, true);
        EXPECT_LT(Clock::now() - start, 10s);
        EXPECT_TRUE(o.res.gotResponse);
        EXPECT_EQ(o.res.status, 200);
        // Stopping by choice counts as a completed body without an error, although just 100 of the
        // promised 1000000 bytes were sent. A caller tells the two apart by what its own callbacks
        // returned.
        EXPECT_TRUE(o.res.bodyComplete);
        EXPECT_EQ(o.res.error, "");
        EXPECT_EQ(o.pieces, c.pieces);

        // The half-read connection is not used again.
        EXPECT_EQ(fetch(client, get(server.url("/x"))).body, "ok");
        // The second fetch had to open a new connection, since the rest of the long body would
        // still be due on the first.
        EXPECT_EQ(server.connections(), 2);
    }
}

TEST(HttpClient, SlowPeerDoesNotHoldUpAnotherRequest) {
    TestServer slow([](Peer& p) {
        SeenRequest r;
        if (!p.readRequest(r)) return;
        p.stall();
        p.write(answer(200, "slow"));
    });
    TestServer fast(serveAll([](const SeenRequest&) { return answer(200, "fast"); }));
    HttpClient client;

    // Atomic because the test reads it while the other thread may be writing. slowOut needs no
    // such care: it is read only after the join.
    std::atomic<bool> slowDone{false};
    Outcome slowOut;
    std::thread t([&] {
        slowOut = fetch(client, get(slow.url("/x"), 20s));
        slowDone = true;
    });
    // The slow request must be at the server before the fast one starts, or the test could pass
    // without the two ever overlapping.
    ASSERT_TRUE(slow.waitForRequests(1));

    Outcome fastOut = fetch(client, get(fast.url("/x")));
    EXPECT_EQ(fastOut.body, "fast");
    // The slow server answers only after release(), so if this is already true something other
    // than its answer ended the slow request.
    EXPECT_FALSE(slowDone) << "the fast request waited for the slow one";

    slow.release();
    t.join();
    EXPECT_EQ(slowOut.body, "slow");
}

// ---- redirects ----

TEST(HttpClient, RedirectsAreFollowedLikeAStandardClient) {
    // Picks the answer by target. Targets that match no rule get a 200 whose body repeats the
    // method and request body, and that ends each chain of redirects.
    auto route = [](const SeenRequest& r) {
        auto to = [](int status, const std::string& loc) {
            return answer(status, "moved", "Location: " + loc + "\r\n");
        };
        const std::string& t = r.target;
        // "/r303" has 5 characters and the number after "/r" becomes the status, so one rule
        // serves all the redirect codes tested.
        if (t.rfind("/r", 0) == 0 && t.size() == 5) return to(std::stoi(t.substr(2)), "/final");
        // Seen from /a/b/, ".." leads to /a/, which gives /a/c/final?x=1. The part from # on is
        // for the client alone and must not be sent.
        if (t == "/a/b/rel") return to(302, "../c/final?x=1#frag");
        // Keeps the path and replaces the query. The new target "/query?y=2" no longer equals
        // "/query", so the second request is answered instead of redirected again.
        if (t == "/query") return to(302, "?y=2");
        if (t == "/a/up") return to(302, "../../../final");
        if (t == "/https") return to(302, "https://127.0.0.1/final");
        if (t == "/noloc") return answer(302, "stay");
        if (t.rfind("/chain/", 0) == 0) {
            // "/chain/10" redirects to 9, then 8 and so on to 0, which answers: ten redirects.
            // "/chain/11" needs one more, so the client gives up on the redirect that "/chain/1"
            // sends.
            int n = std::stoi(t.substr(7));
            if (n > 0) return to(307, "/chain/" + std::to_string(n - 1));
        }
        return answer(200, r.method + " " + r.body);
    };
    TestServer server(serveAll([route](const SeenRequest& r) {
        std::string a = route(r);
        // An answer to HEAD keeps its header, Content-Length included, but must have no body. Any
        // body bytes would be stray data on the connection.
        return r.method == "HEAD" ? a.substr(0, a.find("\r\n\r\n") + 4) : a;
    }));
    struct Case {
        const char* name;
        std::string method, path;
        int status;  // 0: the request fails
        // The last request the server saw. In a failing row that is the one whose redirect was not
        // followed, for example "/https" itself.
        std::string finalMethod, finalTarget, finalBody;
    } cases[] = {
        {"303 turns POST into GET without body", "POST", "/r303", 200, "GET", "/final", ""},
        {"302 turns POST into GET", "POST", "/r302", 200, "GET", "/final", ""},
        {"301 turns POST into GET", "POST", "/r301", 200, "GET", "/final", ""},
        {"303 keeps HEAD", "HEAD", "/r303", 200, "HEAD", "/final", ""},
        {"307 repeats POST with its body", "POST", "/r307", 200, "POST", "/final", "data"},
        {"308 repeats POST with its body", "POST", "/r308", 200, "POST", "/final", "data"},
        {"relative Location", "GET", "/a/b/rel", 200, "GET", "/a/c/final?x=1", ""},
        {"query-only Location", "GET", "/query", 200, "GET", "/query?y=2", ""},
        {"dot segments above the root are dropped", "GET", "/a/up", 200, "GET", "/final", ""},
        {"ten redirects are followed", "POST", "/chain/10", 200, "POST", "/chain/0", "data"},
        {"eleven redirects fail", "POST", "/chain/11", 0, "POST", "/chain/1", "data"},
        {"redirect to https fails", "GET", "/https", 0, "GET", "/https", ""},
        {"3xx without Location is the answer", "GET", "/noloc", 302, "GET", "/noloc", ""},
    };
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record grows over all rows as they share one server, so the count from before shows
        // that this row really sent something.
        size_t before = server.requests().size();
        HttpClientRequest req = get(server.url(c.path));
        req.method = c.method;
        if (c.method == "POST") req.body = text("data");
        req.headers = {{"X-Corvant", "1"}};
        Outcome o = fetch(client, req);
        EXPECT_EQ(o.res.status, c.status) << o.res.error;
        EXPECT_EQ(o.res.gotResponse, c.status != 0);
        EXPECT_EQ(o.res.error.empty(), c.status != 0) << o.res.error;
        // The callback hears of the final answer alone: redirects that were followed do not reach
        // it, and a failed chain gives no call at all.
        EXPECT_EQ(o.statusCalls, c.status != 0 ? 1 : 0);
        auto seen = server.requests();
        ASSERT_GT(seen.size(), before);
        const SeenRequest& last = seen.back();
        EXPECT_EQ(last.method, c.finalMethod);
        EXPECT_EQ(last.target, c.finalTarget);
        EXPECT_EQ(last.body, c.finalBody);
        // The caller's own headers must go along on every hop, so they are checked on the last
        // one.
        EXPECT_EQ(last.header("X-Corvant"), "1");
        // A POST turned into a GET must drop the length together with the body.
        if (c.finalBody.empty() && c.finalMethod == "GET") {
            EXPECT_EQ(last.header("Content-Length"), std::nullopt);
        }
    }
}

// ---- bounds ----

// A server whose connections each wait for release() before they answer.
TestServer::Handler answerAfterRelease() {
    // Once the request is recorded the handler holds its answer back, so a test can wait for the
    // request and know that its slot is taken.
    return [](Peer& p) {
        SeenRequest r;
        if (!p.readRequest(r)) return;
        p.stall();
        p.write(answer(200, "late"));
    };
}

// Collects the results of requests begun with start(). The callbacks point back at this object, so
// it must live until the last of them has run.
struct Async {
    std::mutex mu;
    std::condition_variable cv;
    // In the order the requests ended, which need not be the order they were started in. Guarded
    // by mu.
    std::vector<HttpClientResult> done;

    HttpDoneFn fn() {
        // Notifies while still holding the lock, so a waiter cannot see the new count and let this
        // object go before cv has been used for the last time.
        return [this](const HttpClientResult& r) {
            std::lock_guard<std::mutex> lk(mu);
            done.push_back(r);
            cv.notify_all();
        };
    }
    // Waits for n results in total and gives up after 10 seconds, so a callback that never comes
    // fails the test instead of hanging it.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, 10s, [&] { return done.size() >= n; });
    }
};

TEST(HttpClient, RequestsBeyondTheBoundWaitForASlotOrAreRefused) {
    TestServer server(answerAfterRelease());
    HttpClientLimits limits;
    limits.maxInFlight = 2;
    limits.maxWaiting = 1;
    // A freed connection is still settling whenever the third takes its slot, so the
    // third has a connection of its own however late it goes on.
    limits.settleTime = 600s;
    HttpClient client(limits);
    Async a;
    // Four requests against two slots and one waiting place: two go out, one waits and one is
    // refused.
    for (int i = 0; i < 4; ++i) client.start(get(server.url("/x"), 20s), {}, {}, a.fn());
    ASSERT_TRUE(server.waitForRequests(2));
    // The server has released nothing yet, so the first result to arrive can only be the refusal.
    ASSERT_TRUE(a.waitFor(1));
    {
        std::lock_guard<std::mutex> lk(a.mu);
        EXPECT_EQ(a.done[0].failure, HttpFailure::Busy) << "the fourth has no room to wait";
        EXPECT_FALSE(a.done[0].gotResponse);
    }
    EXPECT_EQ(server.connections(), 2) << "the third waits for a slot";
    server.release();
    ASSERT_TRUE(a.waitFor(4));
    std::lock_guard<std::mutex> lk(a.mu);
    // Index 0 is the refusal checked above; the other three may have ended in any order, so all
    // are held to the same status.
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(a.done[i].status, 200) << a.done[i].error;
    }
    EXPECT_EQ(server.connections(), 3);
}

TEST(HttpClient, TheLimitCountsTheWaitForASlot) {
    TestServer server(answerAfterRelease());
    HttpClientLimits limits;
    // The first request fills the only slot until release(), which leaves the second nothing to do
    // but wait.
    limits.maxInFlight = 1;
    HttpClient client(limits);
    Async a;
    client.start(get(server.url("/x"), 20s), {}, {}, a.fn());
    ASSERT_TRUE(server.waitForRequests(1));
    auto start = Clock::now();
    HttpClientResult r = client.send(get(server.url("/x"), 300ms));
    // Well below the first request's 20 s, so the second must have ended on its own 300 ms,
    // counted from when it was sent.
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(r.failure, HttpFailure::TimeLimit);
    EXPECT_EQ(server.connections(), 1) << "it never got to connect";
    server.release();
    ASSERT_TRUE(a.waitFor(1));
}

// A download that stalls ends after its idle time, long before its limit for all of
// it; one whose bytes keep coming is not cut by the idle time. The status handler sees
// the answer's header fields.
TEST(HttpClient, AnIdleLimitEndsAStalledAnswerOnly) {
    TestServer server([](Peer& p) {
        SeenRequest r;
        if (!p.readRequest(r)) return;
        bool stall = r.target == "/stall";
        // Both targets get the header and 2 of the 6 promised bytes, so the idle time is tested
        // inside the body.
        p.write("HTTP/1.1 200 OK\r\nETag: \"t1\"\r\nContent-Length: 6\r\n\r\nab");
        if (stall) return p.stall();
        for (char c : std::string("cdef")) {
            std::this_thread::sleep_for(150ms);
            p.write(std::string(1, c));
        }
    });
    HttpClient client;
    for (const char* path : {"/stall", "/trickle"}) {
        SCOPED_TRACE(path);
        HttpClientRequest req = get(server.url(path), 20s);
        req.idle = 1s;  // far over the trickle's 150 ms gaps, even on a busy machine
        std::string etag, body;
        auto start = Clock::now();
        HttpClientResult r = client.send(
            req,
            [&](int, const HttpHeaders& fields) {
                for (const auto& [k, v] : fields)
                    if (k == "ETag") etag = v;
                return true;
            },
            [&](const char* d, size_t n) {
                body.append(d, n);
                return true;
            });
        // Between the idle time of 1 s and the full limit of 20 s, so a stalled download that ran
        // to its full limit would fail here.
        EXPECT_LT(Clock::now() - start, 5s);
        EXPECT_EQ(etag, "\"t1\"");
        // Both rows must hand on the bytes that came; only the stalled one ends as a time limit
        // failure.
        if (std::string_view(path) == "/stall") {
            EXPECT_EQ(r.failure, HttpFailure::TimeLimit);
            EXPECT_EQ(body, "ab");
        } else {
            EXPECT_EQ(r.failure, HttpFailure::None) << r.error;
            EXPECT_EQ(body, "abcdef");
        }
    }
    server.release();
}

TEST(HttpClient, IdleConnectionsAreClosedWhenTheirTimeIsUp) {
    // Declared before the server, whose destructor joins the handler threads, so it is still there
    // for the last increment.
    std::atomic<int> closed{0};
    TestServer server([&closed](Peer& p) {
        // Returns when no further request can be read. The server is not stopping while the test
        // waits, so this means the client closed the connection.
        serveAll([](const SeenRequest&) { return answer(200, "ok"); })(p);
        ++closed;  // the client ended the kept connection
    });
    HttpClientLimits limits;
    limits.idleTimeout = 200ms;
    HttpClient client(limits);
    EXPECT_EQ(client.send(get(server.url("/x"))).status, 200);
    // The client gets no more calls from here on, so the closing must come from its own timer.
    auto start = Clock::now();
    while (closed == 0 && Clock::now() - start < 10s) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(closed, 1) << "the idle connection was closed without any further request";
}

TEST(HttpClient, DestroyingTheClientEndsRequestsInFlight) {
    TestServer server(answerAfterRelease());
    // Declared before the client, so it outlives the callback that the client's destruction sets
    // off.
    Async a;
    auto client = std::make_unique<HttpClient>();
    client->start(get(server.url("/x"), 20s), {}, {}, a.fn());
    ASSERT_TRUE(server.waitForRequests(1));
    auto start = Clock::now();
    client.reset();
    // The request had 20 s left and the server would not answer, so a quick return shows that
    // destruction cut it short.
    EXPECT_LT(Clock::now() - start, 5s);
    // A request in flight must still report its end; dropping the callback would leave its caller
    // waiting forever.
    ASSERT_TRUE(a.waitFor(1));
    EXPECT_NE(a.done[0].failure, HttpFailure::None);
    server.release();
}

// ---- reading answers ----

HttpClientResult readPieces(const std::vector<std::string_view>& pieces, std::string& body) {
    // Reads an answer without a socket, each piece standing for what one read brought. Body bytes
    // are appended, so the caller passes an empty string.
    return readAnswerFromPieces(pieces, false, {}, [&](const char* d, size_t n) {
        body.append(d, n);
        return true;
    });
}

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Beast 1.81 fails an assertion (and so ends the process) when a chunked body's last
// chunk line comes in one read and the final line break is split over the next ones.
TEST(AnswerReading, ChunkedAnswersSplitAnywhereAreRead) {
    const std::string text = kChunkedHead + "5\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n";
    // Both stop right after the last chunk's size line, so the rows can split what follows: the
    // trailer and the closing line break, or that line break alone.
    const std::string upToLast = kChunkedHead + "5\r\nhello\r\n6\r\n world\r\n0\r\n", emptyHead = kChunkedHead + "0\r\n";
    // The pieces are views into the strings above, which therefore have to outlive this list.
    std::vector<std::pair<const char*, std::vector<std::string_view>>> cases = {
        {"whole", {text}},
        {"final line break split", {upToLast, "X-T: 1\r\n", "\r", "\n"}},
        {"empty body, final line split", {emptyHead, "\r", "\n"}},
    };
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < text.size(); ++i) bytes.push_back(std::string_view(text).substr(i, 1));
    cases.emplace_back("one byte at a time", bytes);
    // Runs from 1 to one below the length, so neither half is empty and every inner position is
    // tried once.
    for (size_t cut = 1; cut < text.size(); ++cut)
        cases.emplace_back("cut in two", std::vector<std::string_view>{std::string_view(text).substr(0, cut),
                                                                         std::string_view(text).substr(cut)});
    for (const auto& [name, pieces] : cases) {
        SCOPED_TRACE(std::string(name) + ", first piece " + std::to_string(pieces[0].size()));
        std::string body;
        HttpClientResult r = readPieces(pieces, body);
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.bodyComplete);
        EXPECT_EQ(r.error, "");
        // The expected body is chosen by the start of the row's name: one that begins with "empty"
        // must give nothing, so renaming a row can change what is checked.
        EXPECT_EQ(body, std::string(name).rfind("empty", 0) == 0 ? "" : "hello world");
    }
}

// What is cut off hands on every byte of chunk data that came; a line that never
// ends fails the answer instead of filling memory.
TEST(AnswerReading, CutOffOrEndlessAnswersFail) {
    // 4 MiB without a line break, far more than a header field or chunk line should need.
    // extension opens a chunk of size 1 whose size line is never finished.
    const std::string endless(4 << 20, 'a'), extension = kChunkedHead + "1;";
    struct Case {
        const char* name;
        // The pieces in the first row make a size line of 3 followed by a single data byte, which
        // must still be handed on. In the second, "0" and "3" join to a size of 3, so the lone
        // zero must not be taken for the last chunk.
        std::vector<std::string_view> pieces;
        bool gotResponse;
        std::string body;
    } cases[] = {
        {"a chunk line split, then one byte", {kChunkedHead, "3\r", "\nx"}, true, "x"},
        {"a chunk size with leading zeros, split", {kChunkedHead, "0", "3\r\n", "ab"}, true, "ab"},
        {"a chunk extension without end", {extension, endless}, true, ""},
        {"a header field without end", {"HTTP/1.1 200 OK\r\nX: ", endless}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body;
        HttpClientResult r = readPieces(c.pieces, body);
        // Only the endless header field leaves no answer at all; in the chunked rows the header
        // was complete before the trouble began.
        EXPECT_EQ(r.gotResponse, c.gotResponse);
        EXPECT_FALSE(r.bodyComplete);
        EXPECT_NE(r.error, "");
        EXPECT_EQ(body, c.body);
    }
}

// The same bytes make the same failure however the reads fell: a fault in what came
// is a bad answer even when the connection ends before the header does (the parser
// once saw such faults only in the first read), and a status "000" is no answer.
TEST(AnswerReading, AFaultyAnswerFailsAlikeWhateverTheReads) {
    // 890 bytes of valid fields that make a long header without its closing blank line. Nothing in
    // it is wrong, so its early end is a broken connection and not a bad answer.
    const std::string fields100 = [] {
        std::string f;
        for (int i = 0; i < 100; ++i) f += "X-" + std::to_string(i) + ": v\r\n";
        return f;
    }();
    struct Case {
        const char* name;
        std::string bytes;
        // BadAnswer when the bytes themselves break the rules, Broken when they were fine as far
        // as they went and the stream ended too soon.
        HttpFailure failure;
        int status;  // of the answer, when its header came
    } cases[] = {
        {"a malformed field, then the end", "HTTP/1.1 200 OK\r\nA: b\r\nBad Field\r\nC: d\r\n", HttpFailure::BadAnswer, 0},
        {"a malformed start line, then the end", "HTTP/1.1 2x0 OK\r\nA: b\r\n", HttpFailure::BadAnswer, 0},
        {"a bare line feed in a field", "HTTP/1.1 200 OK\r\nA: b\nC: d\r\n\r\n", HttpFailure::BadAnswer, 0},
        {"status 000", "HTTP/1.1 000 Zero\r\nContent-Length: 2\r\n\r\nok", HttpFailure::BadAnswer, 0},
        {"status 099", "HTTP/1.1 099 Low\r\nContent-Length: 2\r\n\r\nok", HttpFailure::BadAnswer, 0},
        {"a header cut short", "HTTP/1.1 200 OK\r\nA: b\r\n" + fields100, HttpFailure::Broken, 0},
        {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nok", HttpFailure::Broken, 200},
        {"a chunked end cut short", kChunkedHead + "2\r\nok\r\n0\r\n", HttpFailure::Broken, 200},
        {"a bad trailer, its end to come", kChunkedHead + "0\r\n\x01", HttpFailure::Broken, 200},
        {"a chunked end with a bad line end", kChunkedHead + "0\r\r", HttpFailure::BadAnswer, 200},
        {"a chunk's data without its line end, then the end", kChunkedHead + "5\r\nhello0\r\n\n", HttpFailure::BadAnswer,
         200},
        {"a well-formed answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", HttpFailure::None, 200},
    };
    for (const auto& c : cases) {
        std::string_view b = c.bytes;
        // Lists every way to deliver the same bytes: all in one read, one byte per read, and each
        // cut in two. For n bytes that makes n + 1 runs.
        std::vector<std::pair<std::string, std::vector<std::string_view>>> splits = {{"one read", {b}}};
        splits.emplace_back("every byte a read", std::vector<std::string_view>());
        for (size_t i = 0; i < b.size(); ++i) splits.back().second.push_back(b.substr(i, 1));
        for (size_t cut = 1; cut < b.size(); ++cut)
            splits.emplace_back("cut at " + std::to_string(cut), std::vector<std::string_view>{b.substr(0, cut), b.substr(cut)});
        for (const auto& [how, pieces] : splits) {
            SCOPED_TRACE(std::string(c.name) + ", " + how);
            std::string body;
            HttpClientResult r = readPieces(pieces, body);
            // The expectation belongs to the bytes and not to the split, so a result that depends
            // on where a read ended shows up with its cut position in the trace.
            EXPECT_EQ(r.failure, c.failure) << r.error;
            EXPECT_EQ(r.status, c.status);
        }
    }
}

// Against a peer that keeps the connection open, an answer that can no longer be
// well-formed fails as soon as that shows, not when the time limit strikes: a line
// past the bound on what is buffered, and the short start of an empty chunked body
// that cannot end well (all held back for the parser's sake once, http_feed.h, it
// waited for the time limit).
TEST(HttpClient, AnAnswerLineWithoutEndFailsAtOnce) {
    struct Case {
        const char* name;
        // then, if not empty, follows after a pause; the second row needs that so the client has
        // dealt with the header before the faulty end arrives.
        std::string first, then;
    } cases[] = {
        {"a chunk line past the bound", kChunkedHead + "1;" + std::string(1 << 20, 'a'), ""},
        {"a bad line end after the last chunk", kChunkedHead, "0\r\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server([&c](Peer& p) {
            SeenRequest r;
            if (!p.readRequest(r)) return;
            p.write(c.first);
            if (!c.then.empty()) {
                std::this_thread::sleep_for(20ms);  // so that it comes in a read of its own
                p.write(c.then);
            }
            // Keeps the connection open, so the client cannot owe its failure to the end of the
            // stream.
            p.stall();
        });
        HttpClient client;
        auto start = Clock::now();
        HttpClientResult r = client.send(get(server.url("/x"), 20s));
        // Half the 20 s limit, which together with BadAnswer shows that the bytes were judged when
        // they came.
        EXPECT_LT(Clock::now() - start, 10s);
        EXPECT_EQ(r.failure, HttpFailure::BadAnswer) << r.error;
        server.release();
    }
}

}  // namespace
