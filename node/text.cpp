// text.cpp -- text helpers shared by the units: decoding one character the way the
// rest of the system counts them (each invalid byte is one U+FFFD), trimming Unicode
// white space, ASCII case, and lexical path cleaning.
#include <vector>

#include "text.h"

// Needs i < s.size(), since s[i] is read unchecked. The result is 1 to 4, so a loop that adds it
// to i moves on. cp starts as U+FFFD and each failing branch returns 1 with it unchanged; a real
// U+FFFD in the text returns 3, which is how callers tell the two apart.
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    cp = 0xFFFD;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t left = s.size() - i;
    // The bound is tested before the byte is read, so a sequence cut off by the end of s fails
    // here instead of reading past it.
    auto cont = [&](size_t k) { return k < left && (b(i + k) & 0xC0) == 0x80; };
    // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
    if (c >= 0xC2 && c <= 0xDF) {
        if (!cont(1)) return 1;
        cp = (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !cont(1) || !cont(2)) return 1;
        unsigned char c1 = b(i + 1);
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return 1;  // overlong, surrogate
        cp = (char32_t(c & 0x0F) << 12) | (char32_t(c1 & 0x3F) << 6) | (b(i + 2) & 0x3F);
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 1;
        unsigned char c1 = b(i + 1);
        if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return 1;  // overlong, > U+10FFFF
        cp = (char32_t(c & 0x07) << 18) | (char32_t(c1 & 0x3F) << 12) | (char32_t(b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
        return 4;
    }
    return 1;
}

// The inverse of decodeUtf8 for one code point: U+62A5 takes the three-byte branch and becomes E6
// 8A A5.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool isUnicodeSpace(char32_t c) {
    switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string trimSpace(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        char32_t cp;
        size_t n = decodeUtf8(s, start, cp);
        if (n == 1 && cp == 0xFFFD) break;  // an invalid byte is not white space
        if (!isUnicodeSpace(cp)) break;
        start += n;
    }
    size_t end = s.size();
    while (end > start) {
        // Step back to the start of the last character.
        size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
        char32_t cp;
        size_t n = decodeUtf8(s, k, cp);
        // The step back may land on a character that ends before `end`: in "a" followed by a stray
        // 0x80, k reaches the "a", whose length 1 does not lead to the end. The last byte is then
        // taken as invalid, and trimming stops.
        if (k + n != end) {
            n = 1, k = end - 1, cp = 0xFFFD;  // a broken sequence ends the text: keep it
        }
        if ((n == 1 && cp == 0xFFFD) || !isUnicodeSpace(cp)) break;
        end = k;
    }
    return std::string(s.substr(start, end - start));
}

// The result can be shorter than s (U+0130 shrinks from two bytes to one, U+212A from three to
// one), so offsets in it do not carry over to s.
std::string lowerForMatch(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        size_t n = decodeUtf8(s, i, cp);
        if (cp >= 'A' && cp <= 'Z')
            out.push_back(static_cast<char>(cp - 'A' + 'a'));
        else if (cp == 0x130)
            out.push_back('i');
        else if (cp == 0x212A)
            out.push_back('k');
        else
            out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

bool validUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        size_t n = decodeUtf8(s, i, cp);
        // The length matters: a properly encoded U+FFFD has length 3 and is valid.
        if (n == 1 && cp == 0xFFFD) return false;
        i += n;
    }
    return true;
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

// Keeps a stack of views into p, so p must outlive the loop but not the result. "/a/./b/../c"
// gives "/a/c", and "a/.." empties the stack and gives ".".
std::string cleanPath(std::string_view p, char sep) {
    if (p.empty()) return ".";
    bool rooted = p[0] == sep;
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find(sep, i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view part = p.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." cancels the name before it but never another "..": "../a/../.." becomes
            // "../..". With nothing to cancel it is kept in a relative path and dropped in a
            // rooted one, so "/.." is "/".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    if (rooted) out.push_back(sep);
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out.push_back(sep);
        out.append(parts[k]);
    }
    if (out.empty()) return ".";
    return out;
}
