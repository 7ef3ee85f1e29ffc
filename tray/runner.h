// runner.h -- the rules of tovrak-lan-tray.exe, the Windows background runner, that do
// not depend on the system: its command line, how it starts the node and when it
// restarts it, what it reads from the node's output and replies, and what a
// notification says. tray_windows.cpp carries them out with the Win32 API; the unit
// tests run them on Linux.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

// ---- Command line ---------------------------------------------------------------------

// The runner's own switches, and the node options it passes through as given.
struct Options {
    bool quit = false;   // -quit: ask the running runner to stop the node and end
    bool open = false;   // -open: open the chat page once the node serves
    std::vector<std::string> nodeArgs;  // e.g. {"-name", "张三", "-port", "8091"}
    std::string data;    // the -data value, "" for the node's default
};
// Options of the node the runner passes on, each with its value.
inline constexpr std::string_view kPassedOptions[] = {"name", "port", "data", "api", "origins"};
// Arguments after the program name; nothing and an error text for a bad command line.
std::optional<Options> parseArgs(const std::vector<std::string>& args, std::string& error);
// One command line from arguments, quoted the way the C runtime splits it again.
std::string commandLine(const std::vector<std::string>& argv);

// ---- The node's output and replies --------------------------------------------------------

// The port of the banner line "  本机地址：http://…:P   （端口 P）", or nothing.
std::optional<int64_t> bannerPort(std::string_view line);

// Conversations whose unread count rose since the last reply of /api/convs (none at the
// first: what was unread before the runner looked is not news). Newest first.
class NewsTracker {
public:
    std::vector<std::string> update(std::string_view convsReply);
    void reset() { seen_.reset(); }

private:
    std::optional<std::map<std::string, int64_t>> seen_;  // conversation -> unread
};

// What a notification says: the sender and the preview of the newest incoming message
// of a conversation's /api/messages reply, and the conversation it opens.
struct Toast {
    std::string title;
    std::string text;
    std::string conv;  // "" for none
};
std::optional<Toast> toastFromMessages(std::string_view messagesReply, size_t moreConvs);

// What /api/notice says: the self-check, and whether a page of the node is in view.
struct Notice {
    bool alone = false;
    bool pageOpen = false;
};
Notice readNotice(std::string_view noticeReply);

// Text as JavaScript's encodeURIComponent writes it: for a query value or a fragment.
std::string encodeComponent(std::string_view s);
// The chat page of the node on port, opened at a conversation when conv is not "".
std::string pageURL(int64_t port, std::string_view conv);

// ---- Restarts ---------------------------------------------------------------------------------

// A node that ends by itself (a fault, a port that was taken) is started again after a
// delay that doubles from 1 s to 60 s; a run of kHealthyRun or longer starts the delays
// from 1 s again. Five such ends within ten minutes, and the runner stops trying.
inline constexpr auto kHealthyRun = std::chrono::minutes(10);
inline constexpr auto kFaultWindow = std::chrono::minutes(10);
inline constexpr size_t kFaultLimit = 5;
inline constexpr auto kMaxDelay = std::chrono::seconds(60);
class RestartPolicy {
public:
    using Clock = std::chrono::steady_clock;
    // The node ended by itself at `now` after running since `started`: the delay before
    // the next start, or nothing when the runner gives up.
    std::optional<std::chrono::seconds> onFault(Clock::time_point started, Clock::time_point now);

private:
    std::deque<Clock::time_point> faults_;
    int streak_ = 0;
};

// ---- The log ----------------------------------------------------------------------------------

// tovrak-lan.log in the data folder: when a write would take it past kLogLimit, it
// becomes tovrak-lan.log.1 (.1 becomes .2 and so on) and a new one starts; kLogKept
// old ones are kept.
inline constexpr int64_t kLogLimit = 1 << 20;
inline constexpr int kLogKept = 3;
inline constexpr const char* kLogName = "tovrak-lan.log";

}  // namespace runner
