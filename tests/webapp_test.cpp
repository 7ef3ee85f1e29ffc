// The chat page as the node serves it: every file of web/ byte for byte (the build's
// embedding must not change a byte, binary files included), with its own type, and
// the redirect, 404 and revalidation answers around it.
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
    for (const auto& entry : std::filesystem::directory_iterator(TOVRAK_WEB_DIR)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(".")) continue;  // left out of the build, like editors' files
        SCOPED_TRACE(name);
        HttpReply rep = get("/app/" + name);
        EXPECT_EQ(rep.status, 200);
        EXPECT_EQ(rep.body, readSourceFile(name));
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
