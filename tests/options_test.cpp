// The command line: forms of writing an option, where parsing stops, and the errors.
#include <gtest/gtest.h>

#include "node.h"

namespace {

// Feeds argument lists to parseCommandLine and compares the result code, the Options it fills and
// the message it writes. Table rows run through one loop, each with its own Options and message,
// so a row neither depends on its neighbours nor affects them. An Ok row is judged by the option
// values, a Help or Error row by the first line of its message. The second test pins the full
// usage text, which the table does not look at, and checks that an error is followed by the usage
// heading.
struct Case {
    const char* name;
    // Holds just the words after the program name, which the loop passes separately.
    std::vector<std::string> args;
    // Decides which fields below count: the want fields are compared for Ok alone, firstLine for
    // Help and Error alone. The 8090 in an Error row is therefore not checked.
    ParseResult result;
    std::string wantName, wantData;
    // 64 bits wide because the parser takes the whole int64 range and does not limit the value to
    // usable ports: -5, 0 and INT64_MIN are all Ok.
    int64_t wantPort;
    std::string firstLine;  // first line of the message, for Help and Error
    // Rows fill the fields by position, so these two come last with defaults and most rows can
    // stop at firstLine.
    bool wantLocal = false;
    std::vector<std::string> wantOrigins = {};
};

using V = std::vector<std::string>;

// The prefix of a port picks its base: 0x1f90 is 4096 + 3840 + 144 = 8080, and 017 is 8 + 7 = 15.
// That is why 08090 is a parse error and not 8090: 8 and 9 are not octal digits.
TEST(Options, Table) {
    // The two overflow rows ending in x differ on purpose. 9223372036854775808 is past int64 but
    // still fits in 64 unsigned bits, so the x is reported; 99999999999999999999 does not fit even
    // there, so the range error comes first.
    const Case cases[] = {
        {"nothing", {}, ParseResult::Ok, "", "", 8090, ""},
        {"one dash, next argument", {"-name", "Alice"}, ParseResult::Ok, "Alice", "", 8090, ""},
        {"two dashes, equals", {"--port=8091"}, ParseResult::Ok, "", "", 8091, ""},
        {"one dash, equals", {"-data=./d", "-port", "9000"}, ParseResult::Ok, "", "./d", 9000, ""},
        {"empty value with equals", {"-name="}, ParseResult::Ok, "", "", 8090, ""},
        {"value that looks like an option", {"-name", "-port"}, ParseResult::Ok, "-port", "", 8090, ""},
        {"stops at a non-option", {"-name", "A", "x", "-port", "1"}, ParseResult::Ok, "A", "", 8090, ""},
        {"stops after --", {"--", "-port", "1"}, ParseResult::Ok, "", "", 8090, ""},
        {"a lone dash is not an option", {"-", "-port", "1"}, ParseResult::Ok, "", "", 8090, ""},
        {"hex port", {"-port", "0x1f90"}, ParseResult::Ok, "", "", 8080, ""},
        {"negative port", {"-port=-5"}, ParseResult::Ok, "", "", -5, ""},
        {"later option wins", {"-port", "1", "-port", "2"}, ParseResult::Ok, "", "", 2, ""},
        {"-h", {"-h"}, ParseResult::Help, "", "", 8090, "Usage of prog:"},
        {"--help", {"--help"}, ParseResult::Help, "", "", 8090, "Usage of prog:"},
        {"unknown", {"-x"}, ParseResult::Error, "", "", 8090, "flag provided but not defined: -x"},
        {"missing value", {"-port"}, ParseResult::Error, "", "", 8090, "flag needs an argument: -port"},
        {"not an integer", {"-port", "abc"}, ParseResult::Error, "", "", 8090,
         "invalid value \"abc\" for flag -port: parse error"},
        {"octal with an 8", {"-port=08090"}, ParseResult::Error, "", "", 8090,
         "invalid value \"08090\" for flag -port: parse error"},
        {"out of range", {"-port=99999999999999999999"}, ParseResult::Error, "", "", 8090,
         "invalid value \"99999999999999999999\" for flag -port: value out of range"},
        {"bad syntax", {"---port"}, ParseResult::Error, "", "", 8090, "bad flag syntax: ---port"},
        {"empty port", {"-port="}, ParseResult::Error, "", "", 8090,
         "invalid value \"\" for flag -port: parse error"},
        {"zero", {"-port=0"}, ParseResult::Ok, "", "", 0, ""},
        {"underscores between digits", {"-port=8_090"}, ParseResult::Ok, "", "", 8090, ""},
        {"underscore after a base prefix", {"-port=0x_1F90"}, ParseResult::Ok, "", "", 8080, ""},
        {"leading-zero octal", {"-port=017"}, ParseResult::Ok, "", "", 15, ""},
        {"lowest int64", {"-port=-9223372036854775808"}, ParseResult::Ok, "", "", INT64_MIN, ""},
        {"doubled underscore", {"-port=8__090"}, ParseResult::Error, "", "", 8090,
         "invalid value \"8__090\" for flag -port: parse error"},
        {"leading underscore", {"-port=_8090"}, ParseResult::Error, "", "", 8090,
         "invalid value \"_8090\" for flag -port: parse error"},
        {"a bare prefix is octal with a bad digit", {"-port=0x"}, ParseResult::Error, "", "", 8090,
         "invalid value \"0x\" for flag -port: parse error"},
        {"just past int64", {"-port=9223372036854775808"}, ParseResult::Error, "", "", 8090,
         "invalid value \"9223372036854775808\" for flag -port: value out of range"},
        // The first problem met from the left decides the reason.
        {"bad digit before the overflow", {"-port=9223372036854775808x"}, ParseResult::Error, "", "", 8090,
         "invalid value \"9223372036854775808x\" for flag -port: parse error"},
        {"overflow before the bad digit", {"-port=99999999999999999999x"}, ParseResult::Error, "", "", 8090,
         "invalid value \"99999999999999999999x\" for flag -port: value out of range"},
        {"overflow before a misplaced underscore", {"-port=99999999999999999999_"}, ParseResult::Error, "", "",
         8090, "invalid value \"99999999999999999999_\" for flag -port: value out of range"},
        {"escapes in the quoted value", {"-port", "\a\b\f\v\x01\x7f\xff\"\\"}, ParseResult::Error, "", "", 8090,
         "invalid value \"\\a\\b\\f\\v\\x01\\x7f\\xff\\\"\\\\\" for flag -port: parse error"},
        {"characters that would not show are escaped, others kept", {"-port", "端口\u00a0\u200b\U000F0001"},
         ParseResult::Error, "", "", 8090,
         "invalid value \"端口\\u00a0\\u200b\\U000f0001\" for flag -port: parse error"},
        // -api takes two words; -origins a list whose items each must be an origin, so
        // that a typo cannot leave the API open (or shut) without a word.
        {"-api lan", {"-api", "lan"}, ParseResult::Ok, "", "", 8090, ""},
        {"-api local", {"--api=local"}, ParseResult::Ok, "", "", 8090, "", true},
        {"later -api wins", {"-api=local", "-api=lan"}, ParseResult::Ok, "", "", 8090, ""},
        {"-api other word", {"-api", "LOCAL"}, ParseResult::Error, "", "", 8090,
         "invalid value \"LOCAL\" for flag -api: want lan or local"},
        {"-api empty", {"-api="}, ParseResult::Error, "", "", 8090, "invalid value \"\" for flag -api: want lan or local"},
        {"-api missing value", {"-api"}, ParseResult::Error, "", "", 8090, "flag needs an argument: -api"},
        {"one origin", {"-origins", "https://app.example.com"}, ParseResult::Ok, "", "", 8090, "", false,
         V{"https://app.example.com"}},
        {"origins: spaces, empty items, repeats, forms",
         {"-origins= HTTPS://A.example:443/ ,,http://b.example:8080,https://a.example,"}, ParseResult::Ok, "", "", 8090,
         "", false, V{"https://a.example", "http://b.example:8080"}},
        {"empty origins are the default", {"-origins="}, ParseResult::Ok, "", "", 8090, ""},
        {"later -origins wins", {"-origins=https://a.example", "-origins", "https://b.example"}, ParseResult::Ok, "",
         "", 8090, "", false, V{"https://b.example"}},
        {"-api and -origins", {"-api", "local", "-origins", "http://localhost:8090"}, ParseResult::Ok, "", "", 8090, "",
         true, V{"http://localhost:8090"}},
        {"an origin with a path", {"-origins", "https://a.example,https://b.example/app"}, ParseResult::Error, "", "",
         8090,
         "invalid value \"https://a.example,https://b.example/app\" for flag -origins: \"https://b.example/app\" is "
         "not an origin such as https://app.example.com"},
        {"a wildcard origin", {"-origins=*"}, ParseResult::Error, "", "", 8090,
         "invalid value \"*\" for flag -origins: \"*\" is not an origin such as https://app.example.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so that a port set by one row cannot show up in a later row that
        // expects the default 8090.
        Options opt;
        std::string msg;
        ParseResult r = parseCommandLine(c.args, "prog", opt, msg);
        // A mismatch here ends the whole test, leaving later rows unrun, because the result picks
        // the branch below; the EXPECT checks let the loop go on.
        ASSERT_EQ(r, c.result);
        if (r == ParseResult::Ok) {
            EXPECT_EQ(opt.name, c.wantName);
            EXPECT_EQ(opt.data, c.wantData);
            EXPECT_EQ(opt.port, c.wantPort);
            EXPECT_EQ(opt.apiLocal, c.wantLocal);
            EXPECT_EQ(opt.origins, c.wantOrigins);
        } else {
            // If the message has no newline, find returns npos and substr yields all of it, so a
            // one-line message compares correctly too.
            EXPECT_EQ(msg.substr(0, msg.find('\n')), c.firstLine);
        }
    }
}

// Compares the text whole, so a change to any option, help string or default must be made here as
// well. A string default is quoted, an int one is bare, and -data, -name and -origins get no
// "(default ...)" suffix.
TEST(Options, UsageListsTheOptionsAlphabeticallyWithTypesHelpAndDefault) {
    Options opt;
    std::string msg;
    // A third spelling of help beside the table's -h and --help. The program name must come back
    // in the heading unchanged, "./" included.
    ASSERT_EQ(parseCommandLine({"-help"}, "./tovrak-lan", opt, msg), ParseResult::Help);
    EXPECT_EQ(msg,
              "Usage of ./tovrak-lan:\n"
              "  -api string\n"
              "    \t谁能调用本机的接口：lan 局域网里的设备都能，local 只有这台电脑自己（其他设备仍能投递消息、取文件） "
              "(default \"lan\")\n"
              "  -data string\n"
              "    \t数据目录（默认 用户目录/.tovrak-lan）\n"
              "  -name string\n"
              "    \t这台电脑在局域网里的名字\n"
              "  -origins string\n"
              "    \t只让这些网页跨域调用接口，逗号分隔，如 https://app.example.com（默认 任何网页都可以；本机的 /app/ "
              "总是可以）\n"
              "  -port int\n"
              "    \tHTTP 端口（默认 8090，被占用会自动顺延） (default 8090)\n");
    ASSERT_EQ(parseCommandLine({"-bogus"}, "./tovrak-lan", opt, msg), ParseResult::Error);
    // The leading newline requires a line before the heading, namely the error itself. Help text
    // left in msg by the first call could not pass, since it begins with the heading.
    EXPECT_NE(msg.find("\nUsage of ./tovrak-lan:\n"), std::string::npos);
}

}  // namespace
