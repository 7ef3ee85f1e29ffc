// http_client.h -- outgoing HTTP requests with an overall deadline.
//
// One HttpClient runs every request it is given on a few threads of its own: no
// thread per request, and a bound on how many are in flight (the rest wait, within
// their own time limit, in a bounded queue). A request's limit covers all of it:
// waiting for its turn, resolving, connecting, sending, the answer's headers and
// its whole body. Connections that end cleanly are kept and reused by later
// requests to the same host and port; redirects are followed as browsers and
// standard clients do.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http.h"


struct HttpClientRequest {
    std::string method = "GET";
    std::string url;  // http://host[:port]/path[?query]
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<const std::string> body;  // shared: one payload posted to many peers is held once
    std::chrono::milliseconds limit{4000};     // for the whole request, counted from the call
    // When not zero, the request also ends (as TimeLimit) when connecting, sending or
    // waiting for the next bytes of the answer takes longer than this: a long download
    // ends when it stalls, not when a limit for all of it strikes.
    std::chrono::milliseconds idle{0};
};

struct HttpClientResult {
    bool gotResponse = false;   // the final answer's status line and headers arrived
    int status = 0;
    bool bodyComplete = false;  // the body was read to its end (or a handler stopped it)
    HttpFailure failure = HttpFailure::None;
    std::string error;          // why the exchange failed, when it did
};

// Called once with the final status and the answer's header fields (in arrival order),
// before any body byte: false drops the body.
using HttpStatusFn = std::function<bool(int status, const HttpHeaders& fields)>;
// Called for each piece of the body as it is read: false stops reading (what came so
// far is kept). Pieces are as large as the reads, up to 256 KiB.
using HttpBodyFn = std::function<bool(const char* data, size_t n)>;
using HttpDoneFn = std::function<void(const HttpClientResult&)>;

// The bounds of one client. Each is a decision; the shared client's are these defaults.
struct HttpClientLimits {
    // Threads that run the sockets and every handler; a handler that writes a
    // file holds one of them, so there are two.
    int threads = 2;
    // Requests on the network at once: far above a LAN's size, while each costs
    // a socket and at most a 256 KiB read buffer.
    size_t maxInFlight = 256;
    // Requests waiting for a slot; beyond this a request fails at once as Busy.
    size_t maxWaiting = 8192;
    // Idle connections kept for reuse: per host and port, and in all.
    size_t idlePerHost = 2;
    size_t idleTotal = 256;
    std::chrono::milliseconds idleTimeout{90000};
    // A connection is reused only once it has been quiet this long after its answer:
    // bytes a peer sends late (a body after a 204, more than its length said) then
    // close it instead of answering the next request. A request to the same host
    // sooner closes it and goes on a new connection at once rather than wait.
    std::chrono::milliseconds settleTime{50};
};

class HttpClient {
public:
    explicit HttpClient(const HttpClientLimits& limits = {});
    // Ends what is still in flight (each done runs, with an error) and stops the threads.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Starts a request. The handlers and done run on the client's threads, one at a
    // time for this request; done runs exactly once, and never inside start itself.
    void start(HttpClientRequest req, HttpStatusFn onStatus, HttpBodyFn onBody, HttpDoneFn done);
    // The same, waiting for the end. Not for use from inside a handler.
    HttpClientResult send(HttpClientRequest req, HttpStatusFn onStatus = {}, HttpBodyFn onBody = {});

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The one client of the process, made at its first use and kept for the whole run:
// posts to peers, file fetches and device commands all share it and its bounds.
HttpClient& sharedHttpClient();

// The client's reading of one answer, for tests and fuzzing: the answer's bytes arrive
// in the given pieces (one or more reads each), then the connection ends. The handlers
// are called as by send(); a redirect is reported by its status alone.
HttpClientResult readAnswerFromPieces(std::span<const std::string_view> pieces, bool head = false,
                                      const HttpStatusFn& onStatus = {}, const HttpBodyFn& onBody = {});
