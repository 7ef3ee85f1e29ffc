// options.cpp -- the command line: -name, -port and -data, and -api and -origins, by
// which the owner closes the API (access.cpp); written with one dash or two, the value
// after "=" or as the next argument. Parsing stops at the first argument that is not
// an option, or after "--".
#include <algorithm>
#include <limits>

#include "access.h"
#include "node.h"

namespace {

struct OptionSpec {
    const char* name;
    const char* type;  // "string" or "int"
    const char* help;
    const char* defaultText;  // shown in the usage when not empty
};

// Alphabetical, as the usage lists them.
constexpr OptionSpec kOptions[] = {
    {"api", "string",
     "谁能调用本机的接口：lan 局域网里的设备都能，local 只有这台电脑自己（其他设备仍能投递消息、取文件）",
     "\"lan\""},
    {"data", "string", "数据目录（默认 用户目录/.tovrak-lan）", ""},
    {"name", "string", "这台电脑在局域网里的名字", ""},
    {"origins", "string",
     "只让这些网页跨域调用接口，逗号分隔，如 https://app.example.com（默认 任何网页都可以；本机的 /app/ 总是可以）",
     ""},
    {"port", "int", "HTTP 端口（默认 8090，被占用会自动顺延）", "8090"},
};

bool defined(const std::string& name) {
    for (const auto& o : kOptions)
        if (name == o.name) return true;
    return false;
}

std::string usage(const std::string& program) {
    std::string u = "Usage of " + program + ":\n";
    for (const auto& o : kOptions) {
        u += std::string("  -") + o.name + " " + o.type + "\n    \t" + o.help;
        if (*o.defaultText) u += std::string(" (default ") + o.defaultText + ")";
        u += "\n";
    }
    return u;
}

// Characters a quoted value shows as an escape: controls, format characters, white
// space other than the ASCII blank, private-use and non-characters.
bool unprintable(char32_t c) {
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return true;
    if (c != ' ' && isUnicodeSpace(c)) return true;
    return c == 0xad || (c >= 0x600 && c <= 0x605) || c == 0x61c || c == 0x6dd || c == 0x70f || c == 0x180e ||
           (c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) ||
           (c >= 0xe000 && c <= 0xf8ff) || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb) || c == 0xfffe ||
           c == 0xffff || c >= 0xf0000;
}

// A value quoted for an error message: quote and backslash escaped, the usual
// letter escapes, \xNN for other control bytes and for each byte that is not valid
// UTF-8, \uNNNN or \UNNNNNNNN for other characters that would not show.
std::string quote(std::string_view s) {
    std::string q = "\"";
    for (size_t i = 0; i < s.size();) {
        char32_t c;
        size_t len = decodeUtf8(s, i, c);
        if (c == 0xFFFD && len == 1) {
            q += "\\x";
            appendHex(q, static_cast<unsigned char>(s[i]), 2);
            i += len;
            continue;
        }
        switch (c) {
        case '"': q += "\\\""; break;
        case '\\': q += "\\\\"; break;
        case '\a': q += "\\a"; break;
        case '\b': q += "\\b"; break;
        case '\f': q += "\\f"; break;
        case '\n': q += "\\n"; break;
        case '\r': q += "\\r"; break;
        case '\t': q += "\\t"; break;
        case '\v': q += "\\v"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                q += "\\x";
                appendHex(q, c, 2);
            } else if (unprintable(c)) {
                q += c < 0x10000 ? "\\u" : "\\U";
                appendHex(q, c, c < 0x10000 ? 4 : 8);
            } else {
                q.append(s.substr(i, len));
            }
        }
        i += len;
    }
    return q + "\"";
}

// Underscores may only sit between digits, or between a base prefix and a digit.
bool underscoresOK(std::string_view s) {
    char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
    size_t i = 0;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0') {
        char p = static_cast<char>(s[1] | 0x20);
        if (p == 'b' || p == 'o' || p == 'x') {
            i = 2;
            saw = '0';
            hex = p == 'x';
        }
    }
    for (; i < s.size(); ++i) {
        char c = s[i], lc = static_cast<char>(c | 0x20);
        if ((c >= '0' && c <= '9') || (hex && lc >= 'a' && lc <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// An integer in any of the usual notations: decimal, 0x hex, 0o or leading-0 octal,
// 0b binary, with "_" between digits allowed. The checks come in a fixed order, which
// decides the reason given: a bad digit before an overflow is a parse error, an
// overflow before a bad digit or a misplaced "_" is out of range.
bool parseInteger(std::string_view s, int64_t& out, std::string& why) {
    why = "parse error";
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    const std::string_view digits0 = s;
    unsigned base = 10;
    if (s[0] == '0') {
        char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
        if (p == 'b') base = 2, s.remove_prefix(2);
        else if (p == 'o') base = 8, s.remove_prefix(2);
        else if (p == 'x') base = 16, s.remove_prefix(2);
        else base = 8, s.remove_prefix(1);  // a leading zero means octal
    }
    const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
    uint64_t v = 0;
    bool underscores = false;
    for (char c : s) {
        unsigned d;
        char lc = static_cast<char>(c | 0x20);
        if (c == '_') {
            underscores = true;
            continue;
        }
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (lc >= 'a' && lc <= 'z') d = static_cast<unsigned>(lc - 'a' + 10);
        else return false;
        if (d >= base) return false;
        if (v >= cutoff) {
            why = "value out of range";
            return false;
        }
        v *= base;
        if (v + d < v) {
            why = "value out of range";
            return false;
        }
        v += d;
    }
    if (underscores && !underscoresOK(digits0)) return false;
    const uint64_t limit = uint64_t(1) << 63;
    if ((!neg && v >= limit) || (neg && v > limit)) {
        why = "value out of range";
        return false;
    }
    out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
}

// A comma-separated list of origins, each normalised; empty items (and an empty
// value: every origin, the default) are skipped.
bool parseOrigins(std::string_view value, std::vector<std::string>& out, std::string& why) {
    std::vector<std::string> list;
    while (true) {
        size_t comma = value.find(',');
        std::string item = trimSpace(value.substr(0, comma));
        if (!item.empty()) {
            std::string origin;
            if (!normalizeOrigin(item, origin)) {
                why = quote(item) + " is not an origin such as https://app.example.com";
                return false;
            }
            if (std::find(list.begin(), list.end(), origin) == list.end()) list.push_back(std::move(origin));
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    out = std::move(list);
    return true;
}

}  // namespace

ParseResult parseCommandLine(const std::vector<std::string>& args, const std::string& program, Options& opt,
                             std::string& message) {
    auto fail = [&](const std::string& msg) {
        message = msg + "\n" + usage(program);
        return ParseResult::Error;
    };
    for (size_t i = 0; i < args.size();) {
        const std::string& s = args[i];
        if (s.size() < 2 || s[0] != '-') break;
        size_t dashes = s[1] == '-' ? 2 : 1;
        if (dashes == 2 && s.size() == 2) break;  // "--" ends the options
        std::string name = s.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
        ++i;
        std::string value;
        bool hasValue = false;
        if (size_t eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        if (!defined(name)) {
            if (name == "help" || name == "h") {
                message = usage(program);
                return ParseResult::Help;
            }
            return fail("flag provided but not defined: -" + name);
        }
        if (!hasValue && i < args.size()) value = args[i++], hasValue = true;
        if (!hasValue) return fail("flag needs an argument: -" + name);
        std::string why;
        if (name == "name") {
            opt.name = value;
        } else if (name == "data") {
            opt.data = value;
        } else if (name == "api") {
            if (value != "lan" && value != "local")
                return fail("invalid value " + quote(value) + " for flag -api: want lan or local");
            opt.apiLocal = value == "local";
        } else if (name == "origins") {
            if (!parseOrigins(value, opt.origins, why))
                return fail("invalid value " + quote(value) + " for flag -origins: " + why);
        } else {
            if (!parseInteger(value, opt.port, why))
                return fail("invalid value " + quote(value) + " for flag -" + name + ": " + why);
        }
    }
    return ParseResult::Ok;
}
