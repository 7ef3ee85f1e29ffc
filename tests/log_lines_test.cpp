// log_lines_test.cpp -- text from peers cannot break or forge a log line, and the
// parts the lines are made of read as documented.
#include <gtest/gtest.h>

#include "node.h"

namespace {

using namespace std::chrono_literals;

// A peer names itself, its messages and its files: whatever it sends must stay on the
// one line, and look like what it is.
TEST(LogText, EscapesWhatCouldEndOrForgeALine) {
    // The table builds its odd inputs with care: the tab and NUL row passes a length of 5, because
    // a plain literal would end at the NUL, and the NEL row splits its literal, because a hex
    // escape would swallow the following b as another digit.
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain and Chinese kept", "乙 node-1", "乙 node-1"},
        {"LF and CR", "a\n2026/01/01 00:00:00 [db] x\r", "a\\n2026/01/01 00:00:00 [db] x\\r"},
        {"tab and NUL", std::string("a\tb\0c", 5), "a\\tb\\x00c"},
        {"console escape and DEL", "\x1b[2J\x7f", "\\x1b[2J\\x7f"},
        {"backslash, so escapes stay unambiguous", "a\\nb", "a\\\\nb"},
        {"NEL (C1)", "a\xc2\x85" "b", "a\\u0085b"},
        {"line and paragraph separators", "a\u2028b\u2029", "a\\u2028b\\u2029"},
        {"direction override", "abc\u202Etxt.exe", "abc\\u202etxt.exe"},
        {"invalid UTF-8 bytes", "a\xff\xc3", "a\\xff\\xc3"},
        {"80 characters kept whole", std::string(80, 'x'), std::string(80, 'x')},
        {"longer cut after 80", std::string(80, 'x') + "\n", std::string(80, 'x') + "…"},
    };
    for (const Case& c : cases) {
        // The trace adds the row's name to a failure, since the compared strings alone rarely show
        // which rule broke.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(logText(c.in), c.out);
    }
}

TEST(LogLines, PeersReasonsAndWaits) {
    // A port of 0 prints as 8090, the comma appears only when both name and address are present,
    // and the name is escaped, so its line feed shows as a backslash and n.
    struct PeerCase {
        PeerRef p;
        std::string out;
    } peers[] = {
        {{"qorp1", "", "", 0}, "qorp1"},
        {{"qorp1", "乙", "", 0}, "qorp1（乙）"},
        {{"qorp1", "", "10.0.0.2", 0}, "qorp1（10.0.0.2:8090）"},
        {{"qorp1", "乙\n", "10.0.0.2", 8091}, "qorp1（乙\\n，10.0.0.2:8091）"},
    };
    for (const PeerCase& c : peers) EXPECT_EQ(peerText(c.p), c.out);

    // The status is printed only when no transport failure is given: 200 with Broken and 302 with
    // Redirect leave no trace in the text.
    struct ReasonCase {
        HttpFailure f;
        int status;
        std::string out;
    } reasons[] = {
        {HttpFailure::None, 404, "对方答复 404"},       {HttpFailure::Refused, 0, "连接被拒绝"},
        {HttpFailure::Unreachable, 0, "对方不可达"},    {HttpFailure::TimeLimit, 0, "超时（4 秒）"},
        {HttpFailure::Broken, 200, "连接中断"},         {HttpFailure::BadAnswer, 0, "答复格式不对"},
        {HttpFailure::Redirect, 302, "重定向无法跟随"}, {HttpFailure::Busy, 0, "同时进行的请求太多，没有发出"},
    };
    for (const ReasonCase& c : reasons) EXPECT_EQ(failureText(c.f, c.status, 4s), c.out);

    // Waits show at most two units and cut the rest: 86399 s is 23 h 59 min 59 s and loses its
    // seconds. Negative waits read as zero.
    struct WaitCase {
        int64_t s;
        std::string out;
    } waits[] = {
        {-3, "0 秒"},           {59, "59 秒"},          {60, "1 分 0 秒"},
        {3599, "59 分 59 秒"},  {3600, "1 小时 0 分"},  {86399, "23 小时 59 分"},
        {86400, "1 天 0 小时"}, {604799, "6 天 23 小时"},
    };
    for (const WaitCase& c : waits) EXPECT_EQ(waitedText(c.s), c.out) << c.s;
}

}  // namespace
