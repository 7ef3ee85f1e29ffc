// runner.cpp -- the runner's rules that do not depend on the system (see runner.h).
#include "runner.h"

#include <algorithm>
#include <charconv>

#include <boost/json.hpp>

#include "protocol.h"

namespace runner {

namespace {

namespace json = boost::json;

// Malformed text comes back as nothing through the error code instead of an exception. A valid
// JSON null or number still counts as a value, so callers check for an object themselves.
std::optional<json::value> parse(std::string_view text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec) return std::nullopt;
    return v;
}

// A missing key and a value of another type both give "", so callers cannot tell them from a
// string that is really empty.
std::string stringOf(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The parser stores a number as signed, unsigned or double depending on how it was written, so all
// three are read. A fraction is cut toward zero: 3.7 gives 3.
int64_t intOf(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    if (!v) return 0;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) return int64_t(v->get_uint64());
    if (v->is_double()) return int64_t(v->get_double());
    return 0;
}

// The first n characters of UTF-8 text (bytes that are no UTF-8 count as one each).
std::string firstChars(const std::string& s, size_t n) {
    size_t i = 0;
    for (size_t count = 0; i < s.size() && count < n; ++count) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte tells the length: 0xE5 >> 4 is 14, so the character takes 3 bytes. A stray
        // continuation byte matches no pattern and counts as 1.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A sequence cut off at the end of the text would step past it; the clamp keeps i a valid
        // length for substr.
        i = std::min(s.size(), i + len);
    }
    return i < s.size() ? s.substr(0, i) + "…" : s;
}

}  // namespace

std::optional<Options> parseArgs(const std::vector<std::string>& args, std::string& error) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a.size() < 2 || a[0] != '-') {
            error = "多余的参数：" + args[i];
            return std::nullopt;
        }
        // One dash or two are accepted. A bare "--" loses only its first dash, leaving the name
        // "-", which is refused below as unknown.
        a.remove_prefix(a.size() > 2 && a[1] == '-' ? 2 : 1);
        std::string name(a.substr(0, a.find('=')));
        if (name == "quit" || name == "open") {
            if (a.find('=') != std::string_view::npos) {
                error = "-" + name + " 不带值";
                return std::nullopt;
            }
            (name == "quit" ? o.quit : o.open) = true;
            continue;
        }
        if (std::find(std::begin(kPassedOptions), std::end(kPassedOptions), name) == std::end(kPassedOptions)) {
            error = "不认识的选项：" + args[i];
            return std::nullopt;
        }
        std::string value;
        if (size_t eq = a.find('='); eq != std::string_view::npos) {
            value = std::string(a.substr(eq + 1));
        } else if (i + 1 < args.size()) {
            // The next argument is taken as the value whatever it looks like, so "-name -open"
            // sets the name to "-open".
            value = args[++i];
        } else {
            error = "-" + name + " 缺少值";
            return std::nullopt;
        }
        if (name == "data") o.data = value;
        // Every accepted spelling reaches the node as two arguments: "--port=8091" becomes
        // "-port", "8091". A repeated option is passed on each time, while o.data keeps the last
        // value.
        o.nodeArgs.push_back("-" + name);
        o.nodeArgs.push_back(value);
    }
    return o;
}

// The C runtime's rules: an argument with a blank, a tab or a quote (or an empty one) is
// quoted; inside, a quote is preceded by a backslash, and the backslashes before a
// quote (or before the closing quote) are doubled.
std::string commandLine(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& a : argv) {
        if (!out.empty()) out += ' ';
        if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) {
            out += a;
            continue;
        }
        out += '"';
        size_t slashes = 0;
        for (char c : a) {
            if (c == '\\') {
                ++slashes;
                continue;
            }
            // The held-back backslashes are written once the next character is known. For a\"b one
            // is pending at the quote, so 1 * 2 + 1 = 3 go out before it; before any other
            // character the count stays as it was.
            out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
            slashes = 0;
            out += c;
        }
        // Trailing backslashes are doubled so that the last one does not escape the closing quote.
        out.append(slashes * 2, '\\');
        out += '"';
    }
    return out;
}

std::optional<int64_t> bannerPort(std::string_view line) {
    static constexpr std::string_view kLead = "本机地址：http://", kPort = "（端口 ";
    size_t lead = line.find(kLead);
    if (lead == std::string_view::npos) return std::nullopt;
    // The search starts at the address, so a port marker earlier in the text is ignored. The
    // caller may pass several lines at once.
    size_t at = line.find(kPort, lead);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view digits = line.substr(at + kPort.size());
    int64_t port = 0;
    // Parsing stops at the first non-digit, so "8091）" gives 8091. A minus sign is accepted here
    // and falls to the range check.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end == digits.data() || port <= 0 || port > 65535) return std::nullopt;
    return port;
}

// An unusable reply returns before seen_ is touched, so the old counts stay the baseline and a
// rise is still reported by the next good reply.
std::vector<std::string> NewsTracker::update(std::string_view convsReply) {
    auto v = parse(convsReply);
    if (!v || !v->is_object()) return {};
    const json::value* list = v->get_object().if_contains("convs");
    if (!list || !list->is_array()) return {};
    std::map<std::string, int64_t> now;
    std::vector<std::pair<double, std::string>> rose;
    for (const json::value& c : list->get_array()) {
        if (!c.is_object()) continue;
        const json::object& o = c.get_object();
        std::string id = stringOf(o, "id");
        int64_t unread = intOf(o, "unread");
        now[id] = unread;
        if (!seen_) continue;
        auto it = seen_->find(id);
        // A conversation not seen before counts from 0, so its first unread message is news. A
        // drop from 5 to 2 is silent but lowers the baseline, and 3 is then a rise.
        if (unread > (it == seen_->end() ? 0 : it->second)) {
            const json::value* ts = o.if_contains("ts");
            rose.emplace_back(ts && ts->is_number() ? ts->to_number<double>() : 0.0, id);
        }
    }
    // The whole map is replaced, so a conversation absent from this reply is forgotten and counts
    // from 0 if it returns.
    seen_ = std::move(now);
    std::sort(rose.begin(), rose.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::vector<std::string> out;
    for (auto& r : rose) out.push_back(std::move(r.second));
    return out;
}

std::optional<Toast> toastFromMessages(std::string_view messagesReply, size_t moreConvs) {
    auto v = parse(messagesReply);
    if (!v || !v->is_object()) return std::nullopt;
    const json::object& reply = v->get_object();
    const json::value* list = reply.if_contains("messages");
    if (!list || !list->is_array()) return std::nullopt;
    const json::array& msgs = list->get_array();
    // Read from the back, where the newest message is expected; outgoing ones are skipped, and a
    // reply without an incoming one gives no toast.
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
        if (!it->is_object() || stringOf(it->get_object(), "dir") != "in") continue;
        const json::object& m = it->get_object();
        Toast t;
        t.conv = stringOf(reply, "conv");
        t.title = stringOf(m, "sender_name");
        if (t.title.empty()) t.title = stringOf(m, "sender_id");
        if (t.conv != "all" && !isDirectKey(t.conv) && !t.conv.empty()) t.title += "（" + t.conv + "）";
        std::string kind = stringOf(m, "kind");
        if (kind == "file")
            t.text = "[文件] " + stringOf(m, "file_name");
        else if (kind == "image")
            t.text = "[图片]";
        else
            t.text = firstChars(stringOf(m, "text"), 80);
        // The note goes on its own line, after the preview has been cut, so it is never shortened
        // here. The window's log entry stops at that line break.
        if (moreConvs > 0) t.text += "\n（另有 " + std::to_string(moreConvs) + " 个会话有新消息）";
        return t;
    }
    return std::nullopt;
}

Notice readNotice(std::string_view noticeReply) {
    Notice n;
    auto v = parse(noticeReply);
    if (!v || !v->is_object()) return n;
    const json::object& o = v->get_object();
    // A missing or non-boolean field reads as false, the same as an unusable reply.
    auto flag = [&](std::string_view key) {
        const json::value* f = o.if_contains(key);
        return f && f->is_bool() && f->get_bool();
    };
    n.alone = flag("alone");
    n.pageOpen = flag("page_open");
    return n;
}

std::string encodeComponent(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Bytes are taken unsigned so that c >> 4 stays within 0 to 15 as an index. UTF-8 is escaped
    // byte by byte: E5 BC A0 becomes %E5%BC%A0.
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            std::string_view("-_.!~*'()").find(char(c)) != std::string_view::npos) {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The page reads its fragment back with decodeURIComponent.
std::string pageURL(int64_t port, std::string_view conv) {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/app/";
    return conv.empty() ? url : url + "#" + encodeComponent(conv);
}

std::optional<std::chrono::seconds> RestartPolicy::onFault(Clock::time_point started, Clock::time_point now) {
    if (now - started >= kHealthyRun) streak_ = 0;
    faults_.push_back(now);
    while (!faults_.empty() && now - faults_.front() >= kFaultWindow) faults_.pop_front();
    // The current fault is already counted, so the fifth within the window gives up. A node that
    // fails at once gets delays of 1, 2, 4 and 8 s, then nothing.
    if (faults_.size() >= kFaultLimit) return std::nullopt;
    // The exponent stops at 6, which keeps the shift small however long the streak; 64 s is then
    // cut to kMaxDelay. Longer delays are reached only when faults are spread out enough to stay
    // under the limit.
    auto delay = std::chrono::seconds(1) * (int64_t(1) << std::min(streak_, 6));
    ++streak_;
    return std::min<std::chrono::seconds>(delay, kMaxDelay);
}

}  // namespace runner
