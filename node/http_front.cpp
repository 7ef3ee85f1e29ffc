// http_front.cpp -- what every request meets first: the CORS wrapper and router, the
// JSON and plain-text replies, and the request helpers the handlers share. The server
// that carries them is http_server.cpp; the pages behind "/" are status_page.cpp.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "access.h"
#include "http.h"
#include "text.h"
#include "url.h"

// ---- URL helpers --------------------------------------------------------------------

namespace {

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

}  // namespace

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

// The five headers are one fixed block that the server writes in front of the others;
// no handler sets any of them, so nothing is replaced.
void cors(HttpReply& rep) { rep.cors = true; }

// The caller has written nothing to the reply, so the two headers are added, not
// looked for.
void writeJSON(HttpReply& rep, const JsonObject& value) {
    rep.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    rep.headers.emplace_back("Cache-Control", "no-store");
    bool ok = true;
    std::string body = value.encode(&ok);
    rep.status = 200;
    rep.body = ok ? std::move(body) : std::string();  // a value that cannot be encoded leaves the body empty
}

JsonObject errorReply(std::string_view text) { return JsonObject().set("error", text).set("ok", false); }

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


}  // namespace

std::string httpDateOf(int64_t unixSeconds) {
    using namespace std::chrono;
    sys_seconds t{seconds(unixSeconds)};
    auto day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss hms{t - day};
    static const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", dayNames[weekday{day}.c_encoding()],
                  unsigned(ymd.day()), monthNames[unsigned(ymd.month()) - 1], int(ymd.year()),
                  int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count()));
    return text;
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

void setRoutes(std::span<const Route> routes) { routeTable.assign(routes.begin(), routes.end()); }

// ---- The owner's closing of the API (-api local, -origins; the settings: access.cpp) ----

void corsFor(HttpReply& rep, const HttpRequest& req) {
    if (!originsListed()) return cors(rep);
    // The reply depends on the Origin, so a cache must keep one per Origin.
    rep.varyOrigin = true;
    std::string origin = headerValue(req, "Origin");
    if (origin.empty() || !originAllowed(origin, headerValue(req, "Host"))) return;
    rep.cors = true;
    rep.corsOrigin = std::move(origin);
}

bool preflightAllowed(const HttpRequest& req) {
    if (!originsListed()) return true;
    std::string origin = headerValue(req, "Origin");
    return origin.empty() || originAllowed(origin, headerValue(req, "Host"));
}

bool ownerMayCall(const HttpRequest& req) {
    if (apiLocalOnly() && !(isThisMachine(req.remoteIP) && hostNamesThisMachine(headerValue(req, "Host"))))
        return false;
    return preflightAllowed(req);
}

void writeForbidden(HttpReply& rep) {
    writeJSON(rep, errorReply("forbidden"));
    rep.status = 403;
}

// The CORS wrapper and the router in one: the cross-origin headers, then the replies
// that no handler makes, then the route by exact path ("/" for every other path), and
// last whether its caller may call it (access.cpp).
const Route* routeFor(HttpReply& rep, HttpRequest& req) {
    corsFor(rep, req);
    if (req.method == "OPTIONS") {
        if (!preflightAllowed(req)) {
            writeForbidden(rep);
            return nullptr;
        }
        rep.status = 204;
        return nullptr;
    }
    if (req.target == "*") {  // "OPTIONS *" is a preflight; any other method has no path to serve
        rep.status = 400;
        return nullptr;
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
        return nullptr;
    }
    // The table's "/" takes every path no other entry takes; a table without one
    // (the node's always has it) answers them as that page answers any but "/".
    static const Route kNotFound{"/", [](HttpReply& r, HttpRequest&) { plainError(r, 404, "404 page not found"); },
                                 RunsOn::IoThread};
    const Route* fallback = &kNotFound;
    const Route* route = nullptr;
    for (const Route& r : routeTable) {
        if (req.path == r.path) {
            route = &r;
            break;
        }
        if (std::string_view(r.path) == "/") fallback = &r;
    }
    if (!route) route = fallback;
    if (route->reach == Reach::Owner && !ownerMayCall(req)) {
        writeForbidden(rep);
        return nullptr;
    }
    return route;
}

// ---- Request targets ---------------------------------------------------------------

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
    return pathUnescape(rawPath, path);
}
