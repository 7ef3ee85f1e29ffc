// http.h -- HTTP as the node's units see it, apart from the node itself: the request
// and reply that handlers get, the route table's entries, the front's helpers every
// handler uses (http_front.cpp), the server's entry points (http_server.cpp), and the
// reasons a client request comes to nothing (http_client.cpp). Nothing here knows the
// node's record or its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "json.h"

// Why a client request came to no usable answer.
enum class HttpFailure {
    None,        // an answer came; its status tells the rest
    BadRequest,  // the URL, method or a header cannot be sent as given; nothing was sent
    Busy,        // too many requests in flight and waiting; nothing was sent
    Refused,     // the connection was refused: nothing listens on that port
    Unreachable, // no connection otherwise: no route to the host, or an unknown host name
    TimeLimit,   // the request's time limit struck
    Broken,      // the connection failed or ended before the answer did
    BadAnswer,   // what came back is not a well-formed HTTP answer
    Redirect,    // too many redirects, or one to a URL that cannot be followed
};

// ---- The request and reply, as handlers see them ----------------------------------

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A reply that stays open after its head: an event stream. The server writes the head
// (no length: the body ends when the connection does), then hands the source the
// connection's controls and pulls bytes from it on the connection's I/O thread: once
// at the start, after each write, and when woken. Both controls may be called from
// any thread at any time, never block, and do nothing once the connection is gone.
struct StreamControl {
    std::function<void()> wake;  // pull again soon
    std::function<void()> end;   // close the connection now, unwritten bytes and all
};
class StreamSource {
public:
    virtual ~StreamSource() = default;
    virtual void attach(StreamControl control) = 0;
    // Appends what is ready to out (nothing: wait for a wake); false: the stream ends
    // once out is written.
    virtual bool pull(std::string& out) = 0;
    virtual void closed() = 0;  // once, when the connection has ended
};

struct HttpRequest {
    std::string method;      // exactly as sent
    std::string target;      // the request target as sent
    std::string path;        // percent-decoded path
    std::string rawQuery;    // text after "?", still encoded
    HttpHeaders headers;     // in arrival order
    std::string remoteAddr;  // "ip:port" of the client
    std::string remoteIP;    // host part of remoteAddr ("" when it has none)
    // Reads up to n bytes of the body into buf: the count, 0 at its end, -1 on failure.
    std::function<int64_t(char* buf, size_t n)> readBody;
};

struct HttpReply {
    int status = 200;
    bool cors = false;  // the five cross-origin headers, written by the server (cors())
    // With -origins: the origin that Access-Control-Allow-Origin names instead of "*",
    // and whether the reply says that it varies with the request's Origin.
    std::string corsOrigin;
    bool varyOrigin = false;
    HttpHeaders headers;
    std::string body;
    // When set, the body is streamed from this open file instead: fileSize bytes from
    // fileOffset (a byte range of it, or the whole file from 0).
    std::shared_ptr<std::FILE> file;
    int64_t fileSize = 0;
    int64_t fileOffset = 0;
    // When set (by a handler that runs on the I/O thread), the reply is a stream.
    std::shared_ptr<StreamSource> stream;
};

using HttpHandler = void (*)(HttpReply&, HttpRequest&);


// Where a route's handler runs (the server's threads are described in http_server.cpp).
enum class RunsOn {
    IoThread,    // never blocks and reads no body (req.readBody is empty)
    Pool,        // may block; its JSON body is read whole by the server first
    StreamPool,  // streams its body or its reply to or from disk
};

// Who may call a route when the owner closes the API (access.cpp): the owner's own
// endpoints, or those that peers need (deliveries, file fetches, ping) and keep open.
enum class Reach { Owner, Peers };

struct Route {
    const char* path;
    HttpHandler handler;
    RunsOn runs;
    Reach reach = Reach::Owner;
};

// ---- http_front.cpp -- request and reply helpers, the CORS wrapper and router --------
std::string headerValue(const HttpRequest& req, std::string_view name);  // first value, any case
std::string queryValue(const HttpRequest& req, std::string_view name);   // first value, decoded
void setHeader(HttpReply& rep, std::string_view name, std::string value);  // replaces any earlier
void cors(HttpReply& rep);
// The wrapper's steps when the owner closed the API (-api local, -origins; access.h):
// the cross-origin headers a request earns, and whether a preflight is answered and an
// owner's route may run; when not, the reply is 403 {"error":"forbidden","ok":false}.
void corsFor(HttpReply& rep, const HttpRequest& req);
bool preflightAllowed(const HttpRequest& req);
bool ownerMayCall(const HttpRequest& req);
void writeForbidden(HttpReply& rep);
void writeJSON(HttpReply& rep, const JsonObject& value);
// A JSON endpoint's failure, exactly {"error":text,"ok":false} (still status 200).
JsonObject errorReply(std::string_view text);
void plainError(HttpReply& rep, int status, std::string_view text);
// Reads the first JSON value of the request body; nothing on a missing or bad body.
std::optional<boost::json::value> readJsonBody(HttpRequest& req, JsonParseOptions opt = {});

// The reply made without a handler (preflight, a target that is no path, a redirect):
// nullptr once rep holds it; otherwise the route whose handler makes it. Sets the
// cross-origin headers first.
const Route* routeFor(HttpReply& rep, HttpRequest& req);
void setRoutes(std::span<const Route> routes);
// Splits a request target into its decoded path and raw query; false for a target
// that is neither a path from the root, "*" nor a full URL, or has a bad escape.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery);
bool equalsNoCase(std::string_view a, std::string_view b);  // ASCII letters in any case
std::string httpDateOf(int64_t unixSeconds);  // "Sun, 06 Nov 1994 08:49:37 GMT"
std::string htmlEscape(std::string_view s);  // text for HTML: & < > " ' as references

// ---- http_server.cpp -- the listening socket and the server on it ------------------
// bindHttp returns the error text on failure; port 0 (any free port, the system's
// choice) only when anyPortAllowed.
std::optional<std::string> bindHttp(int64_t port, bool anyPortAllowed);
int64_t boundHttpPort();  // the port the listener holds (the system's choice for port 0)
void startHttpServer(std::span<const Route> routes);  // serves on its own threads
void closeHttpServer();                               // listener and every connection, at once
// The server's reading of one connection, for tests and fuzzing: the bytes arrive in
// the given pieces (one or more reads each), then the connection ends; every request
// goes to `handler`, and what the server wrote back is returned.
std::string serveConnectionFromPieces(std::span<const std::string_view> pieces, HttpHandler handler);
// The same reading steps over memory, with no socket and no thread: the handler runs
// on the caller's thread, and the replies (and the server's refusals) come back as
// the server writes them, Date headers and all. For fuzzing.
std::string serveRequestsFromPieces(std::span<const std::string_view> pieces, HttpHandler handler);
