// The status page at "/": the node's name is text on it, whatever the name holds, and
// every other path that reaches it is not found.
#include <gtest/gtest.h>

#include "node.h"
#include "record_fixture.h"

namespace {

HttpReply getPage(const std::string& path) {
    HttpRequest req;
    req.method = "GET";
    req.target = req.path = path;
    HttpReply rep;
    rootPage(rep, req);
    return rep;
}

// A name is chosen by whoever starts the node (-name) and shown as it is: markup in it
// once rendered on the page ("<b>x</b>" came out bold).
TEST(StatusPage, TheNameIsEscapedAsText) {
    struct Case {
        const char* name;
        const char* heading;
    } cases[] = {
        {"Alice", "<h3>Alice 正在作为局域网节点运行</h3>"},
        {"<b>x</b>", "<h3>&lt;b&gt;x&lt;/b&gt; 正在作为局域网节点运行</h3>"},
        {"a&b \"q\" 'r'", "<h3>a&amp;b &#34;q&#34; &#39;r&#39; 正在作为局域网节点运行</h3>"},
        {"<script>alert(1)</script>", "<h3>&lt;script&gt;alert(1)&lt;/script&gt; 正在作为局域网节点运行</h3>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshRecord("qorp000000000000", c.name);
        HttpReply rep = getPage("/");
        EXPECT_EQ(rep.status, 200);
        EXPECT_NE(rep.body.find(c.heading), std::string::npos) << rep.body;
    }
    freshRecord("qorp000000000000", "<b>x</b>");
    EXPECT_EQ(getPage("/").body.find("<b>"), std::string::npos);
}

TEST(StatusPage, OtherPathsAreNotFound) {
    for (const char* path : {"/nope", "/index.html", "/api/unknown"}) {
        SCOPED_TRACE(path);
        HttpReply rep = getPage(path);
        EXPECT_EQ(rep.status, 404);
        EXPECT_EQ(rep.body, "404 page not found\n");
    }
}

}  // namespace
