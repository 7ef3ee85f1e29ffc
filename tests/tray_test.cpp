// tray_test.cpp -- the Windows runner's rules that do not depend on the system: its
// command line and the one it gives the node, the port read from the banner, which
// replies make a notification and what it says, and when a failing node is started
// again.
#include <gtest/gtest.h>

#include "runner.h"

namespace {

using namespace std::chrono_literals;

TEST(RunnerArgs, OwnSwitchesAndNodeOptionsPassedThrough) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> node;  // what the node gets
        std::string data;
        bool quit, open;
        std::string error;  // "" when the line is good
    } cases[] = {
        {"nothing", {}, {}, "", false, false, ""},
        {"options in every form",
         {"-name", "张三的电脑", "--port=8091", "-data", "D:\\聊天", "-api=local", "--origins", "http://a,http://b"},
         {"-name", "张三的电脑", "-port", "8091", "-data", "D:\\聊天", "-api", "local", "-origins", "http://a,http://b"},
         "D:\\聊天", false, false, ""},
        {"an empty name is passed as given", {"-name="}, {"-name", ""}, "", false, false, ""},
        {"the runner's switches", {"-quit", "--open"}, {}, "", true, true, ""},
        {"an unknown option", {"-verbose"}, {}, "", false, false, "不认识的选项：-verbose"},
        {"a missing value", {"-port"}, {}, "", false, false, "-port 缺少值"},
        {"a switch with a value", {"-quit=1"}, {}, "", false, false, "-quit 不带值"},
        {"a stray argument", {"x"}, {}, "", false, false, "多余的参数：x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto o = runner::parseArgs(c.args, error);
        EXPECT_EQ(error, c.error);
        ASSERT_EQ(o.has_value(), c.error.empty());
        if (!o) continue;
        EXPECT_EQ(o->nodeArgs, c.node);
        EXPECT_EQ(o->data, c.data);
        EXPECT_EQ(o->quit, c.quit);
        EXPECT_EQ(o->open, c.open);
    }
}

// The node splits its command line with the C runtime's rules; these are the lines
// that give back exactly the arguments.
TEST(RunnerArgs, CommandLineQuotesAsTheRuntimeSplits) {
    struct Case {
        std::vector<std::string> argv;
        std::string line;
    } cases[] = {
        {{"C:\\Program Files\\tovrak-lan\\tovrak-lan.exe", "-port", "8090"},
         "\"C:\\Program Files\\tovrak-lan\\tovrak-lan.exe\" -port 8090"},
        {{"a.exe", "-name", ""}, "a.exe -name \"\""},
        {{"a.exe", "say \"hi\""}, "a.exe \"say \\\"hi\\\"\""},
        {{"a.exe", "C:\\dir with space\\"}, "a.exe \"C:\\dir with space\\\\\""},
        {{"a.exe", "a\\\\\"b"}, "a.exe \"a\\\\\\\\\\\"b\""},
        {{"a.exe", "C:\\plain\\"}, "a.exe C:\\plain\\"},
    };
    for (const Case& c : cases) EXPECT_EQ(runner::commandLine(c.argv), c.line);
}

TEST(RunnerNode, PortFromTheBannerLine) {
    EXPECT_EQ(runner::bannerPort("  本机地址：http://10.0.0.5:8091   （端口 8091）\n"), 8091);
    EXPECT_EQ(runner::bannerPort("\n  tovrak-lan 1.0.0  电脑节点已启动\n  名字：a    识别码：b\n"
                                 "  本机地址：http://:8090   （端口 8090）\n"),
              8090);
    EXPECT_EQ(runner::bannerPort("  名字：（端口 1）    识别码：x\n"), std::nullopt);
    EXPECT_EQ(runner::bannerPort("  本机地址：http://10.0.0.5:0   （端口 0）\n"), std::nullopt);
}

TEST(RunnerNews, OnlyARiseOfUnreadAfterTheFirstLookIsNews) {
    runner::NewsTracker t;
    EXPECT_EQ(t.update(R"({"convs":[{"id":"all","unread":3,"ts":5}],"ok":true})"), std::vector<std::string>{});
    EXPECT_EQ(t.update(R"({"convs":[{"id":"all","unread":3,"ts":5}],"ok":true})"), std::vector<std::string>{});
    // Two conversations with news, the newest first; one read meanwhile is none.
    EXPECT_EQ(t.update(R"({"convs":[{"id":"all","unread":0,"ts":5},{"id":"dm:q1","unread":1,"ts":7},)"
                       R"({"id":"team","unread":2,"ts":9}],"ok":true})"),
              (std::vector<std::string>{"team", "dm:q1"}));
    EXPECT_EQ(t.update(R"({"convs":[{"id":"all","unread":1,"ts":10}],"ok":true})"), std::vector<std::string>{"all"});
    EXPECT_EQ(t.update("not json"), std::vector<std::string>{});  // a bad reply changes nothing
    EXPECT_EQ(t.update(R"({"convs":[{"id":"all","unread":1,"ts":10}],"ok":true})"), std::vector<std::string>{});
    t.reset();  // a new run of the node
    EXPECT_EQ(t.update(R"({"convs":[{"id":"all","unread":4,"ts":11}],"ok":true})"), std::vector<std::string>{});
}

TEST(RunnerNews, TheToastShowsTheNewestIncomingMessage) {
    auto t = runner::toastFromMessages(
        R"({"conv":"dm:q1","messages":[{"dir":"in","kind":"text","text":"早","sender_name":"乙"},)"
        R"({"dir":"in","kind":"text","text":"你好","sender_name":"乙"},{"dir":"out","text":"mine"}],"ok":true})",
        0);
    ASSERT_TRUE(t);
    EXPECT_EQ((std::vector<std::string>{t->title, t->text, t->conv}), (std::vector<std::string>{"乙", "你好", "dm:q1"}));

    t = runner::toastFromMessages(R"({"conv":"team","messages":[{"dir":"in","kind":"file","file_name":"报告.pdf",)"
                                  R"("sender_id":"q2","sender_name":""}],"ok":true})",
                                  2);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->title, "q2（team）");
    EXPECT_EQ(t->text, "[文件] 报告.pdf\n（另有 2 个会话有新消息）");

    std::string long100(100, 'x');
    t = runner::toastFromMessages(R"({"conv":"all","messages":[{"dir":"in","text":")" + long100 + R"("}]})", 0);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text, std::string(80, 'x') + "…");
    EXPECT_FALSE(runner::toastFromMessages(R"({"conv":"all","messages":[{"dir":"out","text":"x"}]})", 0));
}

TEST(RunnerNews, NoticeAndPageAddresses) {
    runner::Notice n = runner::readNotice(R"({"alone":true,"hint":"…","ok":true,"page_open":false})");
    EXPECT_TRUE(n.alone);
    EXPECT_FALSE(n.pageOpen);
    EXPECT_FALSE(runner::readNotice("{}").alone);
    EXPECT_EQ(runner::pageURL(8091, ""), "http://127.0.0.1:8091/app/");
    EXPECT_EQ(runner::pageURL(8090, "dm:qorp1"), "http://127.0.0.1:8090/app/#dm%3Aqorp1");
    EXPECT_EQ(runner::encodeComponent("周 末&x"), "%E5%91%A8%20%E6%9C%AB%26x");
}

// Backoff 1, 2, 4 ... 60 s; a run of ten minutes starts it again from 1 s; the fifth
// fault within ten minutes gives up.
TEST(RunnerRestarts, BackoffAndGivingUp) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point t{};
    runner::RestartPolicy quick;
    std::vector<int64_t> delays;
    for (int i = 0; i < 4; ++i) {
        auto d = quick.onFault(t, t + 1s);
        ASSERT_TRUE(d);
        delays.push_back(d->count());
        t += 1s + *d;
    }
    EXPECT_EQ(delays, (std::vector<int64_t>{1, 2, 4, 8}));
    EXPECT_FALSE(quick.onFault(t, t + 1s));

    // Faults three minutes apart never reach five in ten minutes; the delay keeps
    // doubling up to its cap.
    runner::RestartPolicy slow;
    delays.clear();
    t = Clock::time_point{};
    for (int i = 0; i < 9; ++i) {
        auto d = slow.onFault(t, t + 3min);
        ASSERT_TRUE(d) << i;
        delays.push_back(d->count());
        t += 3min + *d;
    }
    EXPECT_EQ(delays, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
    // A healthy run starts the delays again.
    EXPECT_EQ(slow.onFault(t, t + 10min)->count(), 1);
}

}  // namespace
