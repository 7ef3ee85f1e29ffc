// Path cleaning and joining, and Unicode trimming: the pure helpers under the router
// and the data-directory rules.
#include <gtest/gtest.h>

#include "node.h"

namespace {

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
