// options.cpp -- the command line: -name, -port and -data, written with one dash or
// two, the value after "=" or as the next argument. Parsing stops at the first
// argument that is not an option, or after "--".
#include <limits>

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
    {"data", "string", "数据目录（默认 用户目录/.tovrak-lan）", ""},
    {"name", "string", "这台电脑在局域网里的名字", ""},
    {"port", "int", "HTTP 端口（默认 8090，被占用会自动顺延）", "8090"},
};

std::string usage(const std::string& program) {
    std::string u = "Usage of " + program + ":\n";
    for (const auto& o : kOptions) {
        u += std::string("  -") + o.name + " " + o.type + "\n    \t" + o.help;
        if (*o.defaultText) u += std::string(" (default ") + o.defaultText + ")";
        u += "\n";
    }
    return u;
}

// A value quoted for an error message, with unprintable bytes escaped.
std::string quote(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string q = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': q += "\\\""; break;
        case '\\': q += "\\\\"; break;
        case '\n': q += "\\n"; break;
        case '\r': q += "\\r"; break;
        case '\t': q += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                q += "\\x";
                q.push_back(hex[c >> 4]);
                q.push_back(hex[c & 15]);
            } else {
                q.push_back(static_cast<char>(c));
            }
        }
    }
    return q + "\"";
}

// An integer in any of the usual notations: decimal, 0x hex, 0o or leading-0 octal,
// 0b binary, with "_" between digits allowed. Returns false with the reason.
bool parseInteger(std::string_view s, int64_t& out, std::string& why) {
    why = "parse error";
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    int base = 10;
    bool prefixed = false;
    if (s.size() >= 2 && s[0] == '0') {
        char p = static_cast<char>(s[1] | 0x20);
        if (p == 'x') base = 16, prefixed = true;
        else if (p == 'o') base = 8, prefixed = true;
        else if (p == 'b') base = 2, prefixed = true;
        else base = 8;  // a leading zero means octal
        if (prefixed) s.remove_prefix(2);
    }
    // Underscores must sit between digits (a base prefix counts as a digit).
    char last = prefixed ? '0' : '!';
    bool sawDigit = false;
    uint64_t v = 0;
    const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                               : uint64_t(std::numeric_limits<int64_t>::max());
    bool overflow = false;
    for (char c : s) {
        if (c == '_') {
            if (last == '_' || last == '!') return false;
            last = '_';
            continue;
        }
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
        else return false;
        if (d >= base) return false;
        if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) overflow = true;
        else v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        last = '0';
        sawDigit = true;
    }
    if (!sawDigit || last == '_') return false;
    if (overflow) {
        why = "value out of range";
        return false;
    }
    out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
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
        if (name != "name" && name != "port" && name != "data") {
            if (name == "help" || name == "h") {
                message = usage(program);
                return ParseResult::Help;
            }
            return fail("flag provided but not defined: -" + name);
        }
        if (!hasValue && i < args.size()) value = args[i++], hasValue = true;
        if (!hasValue) return fail("flag needs an argument: -" + name);
        if (name == "name") {
            opt.name = value;
        } else if (name == "data") {
            opt.data = value;
        } else {
            std::string why;
            if (!parseInteger(value, opt.port, why))
                return fail("invalid value " + quote(value) + " for flag -" + name + ": " + why);
        }
    }
    return ParseResult::Ok;
}
