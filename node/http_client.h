// http_client.h -- outgoing HTTP requests with an overall deadline.
//
// One HttpClient serves any number of threads at once. Its time limit covers the
// whole exchange of one request: resolving, connecting, sending, the answer's
// headers and reading its body. Connections that end cleanly are kept and reused
// by later requests to the same host and port; redirects are followed as browsers
// and standard clients do.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HttpClientRequest {
    std::string method = "GET";
    std::string url;  // http://host[:port]/path[?query]
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct HttpClientResult {
    bool gotResponse = false;   // the final answer's status line and headers arrived
    int status = 0;
    bool bodyComplete = false;  // the body was read to its end (or a handler stopped it)
    std::string error;          // why the exchange failed, when it did
};

// Both handlers run on the thread that called send().
// Called once with the final status, before any body byte: false drops the body.
using HttpStatusFn = std::function<bool(int status)>;
// Called for each piece of the body: false stops reading (what came so far is kept).
using HttpBodyFn = std::function<bool(const char* data, size_t n)>;

class HttpClient {
public:
    explicit HttpClient(std::chrono::milliseconds overallLimit);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Blocks until the exchange ends, the limit strikes, or the handlers stop it.
    HttpClientResult send(const HttpClientRequest& req, const HttpStatusFn& onStatus = {},
                          const HttpBodyFn& onBody = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
