// url_test.cpp -- the percent-encoding forms, byte for byte: the exact sets of bytes
// that stay, the case of the hex digits, and decoding that fails on a bad escape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node.h"

namespace {

TEST(UrlEncoding, QueryComponentDecoding) {
    struct Case {
        const char* in;
        bool ok;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"my+photo%2EJPG", true, "my photo.JPG"},
        {"1+1.txt", true, "1 1.txt"},
        {"100%.png", false, ""},
        {"%", false, ""},
        {"a%4", false, ""},
        {"%zz", false, ""},
        {"%e6%8A%a5", true, "报"},
        {"abc%41", true, "abcA"},
        {"%00", true, std::string(1, '\0')},
        {"%FF", true, "\xFF"},
        {"报告 1.pdf", true, "报告 1.pdf"},
        {"", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string out;
        EXPECT_EQ(queryUnescape(c.in, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.want);
        }
    }
}

TEST(UrlEncoding, PathSegmentAndQueryComponentEncoding) {
    struct Case {
        std::string in;
        const char* path;
        const char* query;
    };
    const std::vector<Case> cases = {
        {"报告 1.pdf", "%E6%8A%A5%E5%91%8A%201.pdf", "%E6%8A%A5%E5%91%8A+1.pdf"},
        {"aZ09-_.~", "aZ09-_.~", "aZ09-_.~"},
        {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
        {"/?#%,;'!*()", "%2F%3F%23%25%2C%3B%27%21%2A%28%29", "%2F%3F%23%25%2C%3B%27%21%2A%28%29"},
        {"a b", "a%20b", "a+b"},
        {std::string("\0\x7F\xFF", 3), "%00%7F%FF", "%00%7F%FF"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(pathSegmentEscape(c.in), c.path);
        EXPECT_EQ(queryEscape(c.in), c.query);
        std::string back;
        EXPECT_TRUE(queryUnescape(queryEscape(c.in), back));
        EXPECT_EQ(back, c.in) << "query encoding reads back";
    }
}

// The server's Location of a redirect: the path with its separators, and the query
// with only its non-ASCII bytes escaped; text for a URL keeps what a URL may hold.
TEST(UrlEncoding, LocationAndUrlText) {
    struct Case {
        std::string in;
        const char* path;
        const char* ascii;
        const char* urlText;
    };
    const std::vector<Case> cases = {
        {"/a b/报", "/a%20b/%E6%8A%A5", "/a b/%E6%8A%A5", "/a%20b/%E6%8A%A5"},
        {"-_.~$&+,/:;=@", "-_.~$&+,/:;=@", "-_.~$&+,/:;=@", "-_.~$&+,/:;=@"},
        {"?#[]!'()*%", "%3F%23%5B%5D%21%27%28%29%2A%25", "?#[]!'()*%", "?#[]!'()*%"},
        {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D", "\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"a%20b%zz", "a%2520b%25zz", "a%20b%zz", "a%20b%zz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(escapeUrlPath(c.in), c.path);
        EXPECT_EQ(escapeNonAscii(c.in), c.ascii);
        EXPECT_EQ(escapeUrlText(c.in), c.urlText);
    }
    std::string out;
    EXPECT_TRUE(pathUnescape("/a+b%20c%2F", out));
    EXPECT_EQ(out, "/a+b c/") << "in a path \"+\" stays";
    EXPECT_FALSE(pathUnescape("/100%", out));
}

}  // namespace
