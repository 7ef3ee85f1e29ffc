// The chat page as the node serves it: every file of web/ byte for byte (the build's
// embedding must not change a byte, binary files included, apart from the upload
// limit it writes into the scripts), with its own type, a route for each, and the
// redirect, 404 and revalidation answers around it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "node.h"

namespace {

std::string readSourceFile(const std::string& name) {
    std::ifstream in(std::string(TOVRAK_WEB_DIR) + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A file of web/ as the build embeds it: in scripts, the placeholder of the upload
// limit is the node's own number.
std::string builtFile(const std::string& name) {
    std::string text = readSourceFile(name);
    if (!name.ends_with(".js")) return text;
    const std::string placeholder = "@TOVRAK_MAX_UPLOAD@";
    for (size_t at; (at = text.find(placeholder)) != std::string::npos;)
        text.replace(at, placeholder.size(), std::to_string(kMaxUpload));
    return text;
}

HttpReply get(const std::string& path, HttpHeaders headers = {}) {
    HttpRequest req;
    req.method = "GET";
    req.target = req.path = path;
    req.headers = std::move(headers);
    HttpReply rep;
    handleApp(rep, req);
    return rep;
}

std::string header(const HttpReply& rep, std::string_view name) {
    for (const auto& [k, v] : rep.headers)
        if (k == name) return v;
    return "";
}

TEST(WebApp, ServesEveryFileOfTheFolderUnchanged) {
    size_t seen = 0;
    const std::filesystem::path root(TOVRAK_WEB_DIR);
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != decltype(it)(); ++it) {
        std::string name = std::filesystem::relative(it->path(), root).generic_string();
        if (it->path().filename().string().starts_with(".")) {  // left out of the build, like editors' files
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_directory()) continue;
        SCOPED_TRACE(name);
        HttpReply rep = get("/app/" + name);
        EXPECT_EQ(rep.status, 200);
        EXPECT_EQ(rep.body, builtFile(name));
        EXPECT_FALSE(header(rep, "ETag").empty());
        ++seen;
    }
    EXPECT_EQ(seen, webFiles.size());
}

TEST(WebApp, TypesAndHeaders) {
    struct Case {
        const char* path;
        const char* type;
        bool policy;  // the page itself carries the content security policy
    } cases[] = {
        {"/app/", "text/html; charset=utf-8", true},
        {"/app/index.html", "text/html; charset=utf-8", true},
        {"/app/app.js", "text/javascript; charset=utf-8", false},
        {"/app/app.css", "text/css; charset=utf-8", false},
        {"/app/icon.png", "image/png", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        HttpReply rep = get(c.path);
        EXPECT_EQ(rep.status, 200);
        EXPECT_EQ(header(rep, "Content-Type"), c.type);
        EXPECT_EQ(header(rep, "X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(header(rep, "Cache-Control"), "no-cache");
        EXPECT_EQ(header(rep, "Content-Security-Policy").starts_with("default-src 'self'"), c.policy);
    }
    EXPECT_EQ(get("/app/").body, readSourceFile("index.html"));
}

// The routes come from the files built into the program, so a file added to web/ is
// served without anyone listing it: each has its route and a type of its own (a file
// of a kind the page does not know would go out as application/octet-stream).
TEST(WebApp, EveryBuiltFileHasItsRouteAndItsType) {
    std::vector<Route> routes = webAppRoutes();
    routes.push_back({"/", rootPage, RunsOn::IoThread});
    setRoutes(routes);
    auto routed = [](const std::string& path) {
        HttpRequest req;
        req.method = "GET";
        req.target = req.path = path;
        HttpReply rep;
        const Route* r = routeFor(rep, req);
        if (r) r->handler(rep, req);
        return std::pair(r, rep);
    };
    for (const WebFile& f : webFiles) {
        SCOPED_TRACE(f.name);
        auto [route, rep] = routed("/app/" + std::string(f.name));
        ASSERT_NE(route, nullptr);
        EXPECT_EQ(route->handler, handleApp);
        EXPECT_EQ(rep.status, 200);
        EXPECT_EQ(rep.body, f.bytes);
        EXPECT_NE(header(rep, "Content-Type"), "");
        EXPECT_NE(header(rep, "Content-Type"), "application/octet-stream");
        EXPECT_EQ(std::string(rep.body).find("@TOVRAK_"), std::string::npos);
    }
    for (const char* path : {"/app", "/app/"}) EXPECT_EQ(routed(path).first->handler, handleApp);
    for (const char* path : {"/app/missing.js", "/app/sub/app.js", "/appx"}) {
        SCOPED_TRACE(path);
        auto [route, rep] = routed(path);
        ASSERT_NE(route, nullptr);
        EXPECT_EQ(rep.status, 404);
        EXPECT_EQ(rep.body, "404 page not found\n");
    }
    setRoutes({});
}

// The page refuses a file above the node's upload limit before sending it; the number
// it checks is the node's.
TEST(WebApp, ThePageChecksTheNodesUploadLimit) {
    std::string script = get("/app/app.js").body;
    EXPECT_NE(script.find("const MAX_UPLOAD = " + std::to_string(kMaxUpload) + ";"), std::string::npos);
}

TEST(WebApp, RedirectNotFoundAndRevalidation) {
    HttpReply bare = get("/app");
    EXPECT_EQ(bare.status, 301);
    EXPECT_EQ(header(bare, "Location"), "/app/");

    for (const char* path : {"/app/missing.js", "/app/.", "/appx", "/app/app.js/"}) {
        SCOPED_TRACE(path);
        HttpReply rep = get(path);
        EXPECT_EQ(rep.status, 404);
        EXPECT_EQ(rep.body, "404 page not found\n");
    }

    std::string tag = header(get("/app/app.js"), "ETag");
    HttpReply same = get("/app/app.js", {{"If-None-Match", tag}});
    EXPECT_EQ(same.status, 304);
    EXPECT_TRUE(same.body.empty());
    EXPECT_EQ(get("/app/app.js", {{"If-None-Match", "\"other\""}}).status, 200);
    EXPECT_NE(header(get("/app/app.css"), "ETag"), tag);
}

}  // namespace
