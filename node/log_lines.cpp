// log_lines.cpp -- the log: one line on standard error per event, the wording of the
// lines about deliveries and fetches kept together so that they read alike, and the
// escaping that keeps text from peers (names, ids, file names) inside its line.
//
// Lines name peers, messages and files by id and name, never by what a message says
// or a file holds.
#include <cerrno>
#include <system_error>

#include "node.h"

namespace {

// Text from outside is cut after this many characters: a peer may call itself
// anything up to a request's size, and a line stays readable.
constexpr size_t kMaxLogTextChars = 80;

// Characters that could end a line, move the cursor, recolour a console or reorder
// what follows them on screen.
bool isLineBreaker(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return true;
    if (cp >= 0x80 && cp <= 0x9F) return true;                       // C1 controls (NEL among them)
    if (cp == 0x2028 || cp == 0x2029) return true;                   // line and paragraph separators
    if (cp == 0x061C || cp == 0x200E || cp == 0x200F) return true;   // direction marks
    if (cp >= 0x202A && cp <= 0x202E) return true;                   // embeddings and overrides
    return cp >= 0x2066 && cp <= 0x2069;                             // isolates
}

// An escape: its prefix, then `digits` hex digits of v.
void appendEscape(std::string& out, const char* prefix, uint32_t v, int digits) {
    out += prefix;
    appendHex(out, v, digits);
}

std::string addressText(const std::string& ip, int64_t port) {
    return logText(ip) + ":" + std::to_string(port > 0 ? port : kDefaultPeerPort);
}

}  // namespace

void logLine(std::string_view text) {
    std::string line = localTimeStamp();
    line.push_back(' ');
    line.append(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    writeStderr(line);
}

std::string errnoText(int e) { return std::generic_category().message(e); }

std::string logText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++count) {
        if (count == kMaxLogTextChars) return out + "…";
        char32_t cp;
        size_t n = decodeUtf8(s, i, cp);
        if (n == 1 && cp == 0xFFFD) appendEscape(out, "\\x", static_cast<unsigned char>(s[i]), 2);
        else if (cp == '\\') out += "\\\\";
        else if (cp == '\n') out += "\\n";
        else if (cp == '\r') out += "\\r";
        else if (cp == '\t') out += "\\t";
        else if (cp < 0x80 && isLineBreaker(cp)) appendEscape(out, "\\x", cp, 2);
        else if (isLineBreaker(cp)) appendEscape(out, "\\u", cp, 4);
        else out.append(s, i, n);
        i += n;
    }
    return out;
}

std::string peerText(const PeerRef& p) {
    std::string out = logText(p.ID);
    std::string known = logText(p.Name);
    if (!p.IP.empty()) known += (known.empty() ? "" : "，") + addressText(p.IP, p.Port);
    if (!known.empty()) out += "（" + known + "）";
    return out;
}

std::string failureText(HttpFailure f, int status, std::chrono::seconds limit) {
    switch (f) {
    case HttpFailure::None: return "对方答复 " + std::to_string(status);
    case HttpFailure::BadRequest: return "地址无效";
    case HttpFailure::Busy: return "同时进行的请求太多，没有发出";
    case HttpFailure::Refused: return "连接被拒绝";
    case HttpFailure::Unreachable: return "对方不可达";
    case HttpFailure::TimeLimit: return "超时（" + std::to_string(limit.count()) + " 秒）";
    case HttpFailure::Broken: return "连接中断";
    case HttpFailure::BadAnswer: return "答复格式不对";
    case HttpFailure::Redirect: return "重定向无法跟随";
    }
    return "未知原因";
}

std::string waitedText(int64_t seconds) {
    int64_t s = std::max<int64_t>(seconds, 0);
    auto n = [](int64_t v) { return std::to_string(v); };
    if (s < 60) return n(s) + " 秒";
    if (s < 3600) return n(s / 60) + " 分 " + n(s % 60) + " 秒";
    if (s < 86400) return n(s / 3600) + " 小时 " + n(s % 3600 / 60) + " 分";
    return n(s / 86400) + " 天 " + n(s % 86400 / 3600) + " 小时";
}

std::string outboxQueuedLine(const std::string& mid, const PeerRef& peer, const std::string& reason) {
    return "[outbox] 消息 " + logText(mid) + " 未能发给 " + peerText(peer) + "：" + reason + "；已放入待投递";
}

std::string outboxDeliveredLine(const std::string& mid, const PeerRef& peer, int64_t waited) {
    return "[outbox] 消息 " + logText(mid) + " 已发给 " + peerText(peer) + "，在待投递中等了 " + waitedText(waited);
}

std::string outboxDroppedLine(const std::string& mid, const PeerRef& peer) {
    return "[outbox] 消息 " + logText(mid) + " 7 天内未能发给 " + peerText(peer) + "，已丢弃";
}

std::string fetchFailedLine(const std::string& fileID, const std::string& fileName, const std::string& host,
                            int64_t port, const std::string& reason) {
    std::string file = logText(fileID) + (fileName.empty() ? " " : "（" + logText(fileName) + "）");
    return "[fetch] 文件 " + file + "未能从 " + addressText(host, port) + " 获取：" + reason;
}
