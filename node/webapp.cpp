// webapp.cpp -- the chat page: "/app/" and its files, served from the copy of web/
// that the build put into the program (web_files.cpp, generated), and their routes,
// made from that same list. Nothing here reads
// the disk or takes the node lock; the page itself talks to the JSON API.
#include "node.h"

namespace {

struct TypeByEnding {
    std::string_view ending;
    const char* type;
};

const TypeByEnding kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
};

const char* contentType(std::string_view name) {
    for (const auto& t : kTypes)
        if (name.ends_with(t.ending)) return t.type;
    return "application/octet-stream";
}

// The page shows names and texts from anyone on the LAN. It renders them as text;
// this policy is the second line: no script, style or frame from anywhere but the
// node itself, and no other site may frame the page.
constexpr const char* kPagePolicy =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

const WebFile* findWebFile(std::string_view name) {
    for (const WebFile& f : webFiles)
        if (f.name == name) return &f;
    return nullptr;
}

// True when an If-None-Match header names this tag (or is "*").
bool tagMatches(std::string_view header, std::string_view etag) {
    return header == "*" || header.find(etag) != std::string_view::npos;
}

}  // namespace

std::vector<Route> webAppRoutes() {
    std::vector<Route> out = {{"/app", handleApp, RunsOn::IoThread}, {"/app/", handleApp, RunsOn::IoThread}};
    for (const WebFile& f : webFiles) out.push_back({f.route, handleApp, RunsOn::IoThread});
    return out;
}

void handleApp(HttpReply& rep, HttpRequest& req) {
    if (req.path == "/app") {
        setHeader(rep, "Location", "/app/");
        rep.status = 301;
        return;
    }
    std::string_view name = req.path == "/app/" ? "index.html" : std::string_view(req.path).substr(5);
    const WebFile* f = req.path.starts_with("/app/") ? findWebFile(name) : nullptr;
    if (!f) {
        plainError(rep, 404, "404 page not found");
        return;
    }
    const char* type = contentType(f->name);
    setHeader(rep, "Content-Type", type);
    setHeader(rep, "X-Content-Type-Options", "nosniff");
    // Asked again on every load (cheap: a 304 while the program is the same build).
    setHeader(rep, "Cache-Control", "no-cache");
    setHeader(rep, "ETag", std::string(f->etag));
    if (f->name.ends_with(".html")) {
        setHeader(rep, "Content-Security-Policy", kPagePolicy);
        setHeader(rep, "Referrer-Policy", "no-referrer");
    }
    if (tagMatches(headerValue(req, "If-None-Match"), f->etag)) {
        rep.status = 304;
        return;
    }
    rep.status = 200;
    rep.body.assign(f->bytes);
}
