// access.cpp -- who may call the local API when the owner closes it. -api local keeps
// the owner's endpoints to callers on this machine that name this machine in Host;
// -origins names the web pages whose cross-origin calls the node answers (its own
// /app/ always among them). Peers' endpoints stay open to the LAN either way. Also
// the machine's own addresses, as the broadcast loop last listed them.
#include <algorithm>

#include "access.h"
#include "text.h"
#include "thread_safety.h"

namespace {

// Set before serving starts and never changed, so the server's threads read them
// without a lock.
bool localOnly = false;
std::vector<std::string> allowedOrigins;

// Refreshed by the broadcast loop; a leaf lock of its own, held only to swap or search.
Mutex ownMu;
std::vector<std::string> ownAddrs GUARDED_BY(ownMu);  // sorted

bool allDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A dotted IPv4 address in its canonical form only (four decimal numbers up to 255,
// no leading zeros), the form browsers put in Host and the system prints: "127.1" or
// "0x7f.0.0.1" are not taken, so no second spelling of an address gets past a check.
bool canonicalIPv4(std::string_view s, int& first) {
    for (int i = 0; i < 4; ++i) {
        size_t dot = s.find('.');
        if ((dot == std::string_view::npos) != (i == 3)) return false;  // exactly three dots
        std::string_view part = s.substr(0, dot);
        if (part.empty() || part.size() > 3 || !allDigits(part) || (part.size() > 1 && part[0] == '0'))
            return false;
        int v = std::stoi(std::string(part));
        if (v > 255) return false;
        if (i == 0) first = v;
        s.remove_prefix(i < 3 ? dot + 1 : s.size());
    }
    return true;
}

bool isOwnAddress(std::string_view ip) {
    MutexLock lock(ownMu);
    return std::binary_search(ownAddrs.begin(), ownAddrs.end(), ip);
}

// The origin of a page this node served itself (/app/): http:// and the Host the
// request was sent to, when that names this machine. A page of a name rebound to
// this machine's address carries its own name in both, and is not taken for ours.
bool isOwnOrigin(std::string_view origin, std::string_view host) {
    constexpr std::string_view scheme = "http://";
    return origin.size() == scheme.size() + host.size() && equalsNoCase(origin.substr(0, scheme.size()), scheme) &&
           equalsNoCase(origin.substr(scheme.size()), host) && hostNamesThisMachine(host);
}

}  // namespace

bool originAllowed(std::string_view origin, std::string_view host) {
    for (const std::string& o : allowedOrigins)
        if (equalsNoCase(o, origin)) return true;
    return isOwnOrigin(origin, host);
}

void setApiAccess(bool local, std::vector<std::string> origins) {
    localOnly = local;
    allowedOrigins = std::move(origins);
}

bool apiAccessClosed() { return localOnly || !allowedOrigins.empty(); }
bool apiLocalOnly() { return localOnly; }
bool originsListed() { return !allowedOrigins.empty(); }

namespace {
std::string originList() {
    std::string out;
    for (const std::string& o : allowedOrigins) out += (out.empty() ? "" : "、") + o;
    return out;
}
}  // namespace

std::string apiAccessLogLine() {
    std::string line = "[api]";
    if (localOnly) line += " -api local：只有这台电脑自己能调用接口，局域网里的其他设备只能投递消息、取文件和 ping";
    if (!allowedOrigins.empty())
        line += std::string(localOnly ? "；" : " ") + "-origins：跨域调用接口的网页只接受 " + originList() +
                " 和本机的 /app/";
    return line;
}

std::vector<std::string> apiAccessBannerLines() {
    std::vector<std::string> lines;
    if (localOnly) lines.push_back("接口：只有这台电脑自己能用，其他设备只能投递消息和取文件（-api local）");
    if (!allowedOrigins.empty()) lines.push_back("网页：只有 " + originList() + " 和本机的 /app/ 能调用接口（-origins）");
    return lines;
}

bool normalizeOrigin(std::string_view text, std::string& out) {
    std::string s = lowerAscii(text);
    if (s.ends_with('/')) s.pop_back();
    std::string_view v = s, scheme;
    for (std::string_view sch : {"http://", "https://"})
        if (v.starts_with(sch)) scheme = sch;
    if (scheme.empty()) return false;
    v.remove_prefix(scheme.size());
    // The host: a bracketed IPv6 address, or letters, digits, "-" and ".".
    std::string_view host;
    auto ipv6Char = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.'; };
    auto nameChar = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '.'; };
    if (v.starts_with('[')) {
        size_t close = v.find(']');
        if (close == std::string_view::npos || close < 3) return false;
        host = v.substr(0, close + 1);
        std::string_view inside = host.substr(1, close - 1);
        if (!std::all_of(inside.begin(), inside.end(), ipv6Char)) return false;
    } else {
        host = v.substr(0, v.find(':'));
        if (host.empty() || host[0] == '.' || host[0] == '-' || !std::all_of(host.begin(), host.end(), nameChar))
            return false;
    }
    std::string_view rest = v.substr(host.size());
    std::string port;
    if (!rest.empty()) {
        rest.remove_prefix(1);  // the ":" (anything else after a name would be in it)
        if (v[host.size()] != ':' || rest.empty() || rest.size() > 5 || !allDigits(rest)) return false;
        int n = std::stoi(std::string(rest));
        if (n > 65535) return false;
        port = std::to_string(n);
    }
    // Browsers leave the scheme's own port out of an Origin.
    if ((scheme == "http://" && port == "80") || (scheme == "https://" && port == "443")) port.clear();
    out = std::string(scheme) + std::string(host) + (port.empty() ? "" : ":" + port);
    return true;
}

void setOwnAddresses(std::vector<std::string> addrs) {
    std::sort(addrs.begin(), addrs.end());
    addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
    MutexLock lock(ownMu);
    ownAddrs.swap(addrs);
}

bool isThisMachine(std::string_view ip) {
    int first = 0;
    if (!canonicalIPv4(ip, first)) return false;
    return first == 127 || isOwnAddress(ip);
}

bool hostNamesThisMachine(std::string_view host) {
    std::string_view name = host, port;
    if (host.starts_with('[')) {
        size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(1, close - 1);
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return false;
        if (!rest.empty()) port = rest.substr(1);
        // The one IPv6 address that names this machine whatever its interfaces are.
        return allDigits(port) && (name == "::1" || name == "0:0:0:0:0:0:0:1");
    }
    if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    if (!allDigits(port) || name.find(':') != std::string_view::npos) return false;
    std::string n = lowerAscii(name);
    if (n.ends_with('.')) n.pop_back();
    // Browsers answer "localhost" and every name below it with loopback themselves,
    // and no DNS may hand them out.
    if (n == "localhost" || (n.size() > 10 && n.ends_with(".localhost"))) return true;
    return isThisMachine(n);
}
