// json.cpp -- the JSON writer every document goes through, the parser front end
// (first value of a stream, or one whole text), the field-reading rules, and the
// tolerant reading of single values (firstString and the generic text it prints).
//
// This is also the one translation unit that compiles Boost.JSON's sources.
#include "json.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/src.hpp>
#include <boost/json/value_stack.hpp>

namespace json = boost::json;

// ---- Strings -------------------------------------------------------------------
//
// The writer copies runs of bytes that need no change in one piece and stops only
// at bytes that do: ASCII that is escaped, U+2028 and U+2029, and bytes that do not
// start a valid UTF-8 sequence (no overlong forms, no surrogates, nothing above
// U+10FFFF). A bad byte becomes U+FFFD on its own, and reading goes on with the
// byte after it. Runs of plain ASCII, and of valid multi-byte text, are checked 16
// bytes at a time where SSE2 is there (every x86-64 build).

namespace {

// For each lead byte: the sequence length and the range of the second byte, which
// rules out overlongs, surrogates and code points above U+10FFFF; every further
// byte is a continuation byte, 80..BF.
struct Lead {
    unsigned char len;  // 0: ASCII, or a byte that never starts a character
    unsigned char lo, hi;
};

constexpr std::array<Lead, 256> makeLeads() {
    std::array<Lead, 256> t{};
    for (int c = 0xC2; c <= 0xDF; ++c) t[c] = {2, 0x80, 0xBF};
    for (int c = 0xE0; c <= 0xEF; ++c) t[c] = {3, 0x80, 0xBF};
    t[0xE0] = {3, 0xA0, 0xBF};
    t[0xED] = {3, 0x80, 0x9F};
    for (int c = 0xF0; c <= 0xF4; ++c) t[c] = {4, 0x80, 0xBF};
    t[0xF0] = {4, 0x90, 0xBF};
    t[0xF4] = {4, 0x80, 0x8F};
    return t;
}
constexpr std::array<Lead, 256> kLeads = makeLeads();

// For each ASCII byte its escape; len 0 for a byte written as is.
struct Escape {
    unsigned char len;
    char text[7];
};

constexpr std::array<Escape, 128> makeEscapes() {
    std::array<Escape, 128> t{};
    auto unicode = [&](int c) { return Escape{6, {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15], 0}}; };
    for (int c = 0; c < 0x20; ++c) t[c] = unicode(c);
    t['<'] = unicode('<');
    t['>'] = unicode('>');
    t['&'] = unicode('&');
    const char shortForms[][2] = {{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                  {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};
    for (const auto& f : shortForms) t[static_cast<unsigned char>(f[0])] = Escape{2, {'\\', f[1], 0, 0, 0, 0, 0}};
    return t;
}
constexpr std::array<Escape, 128> kEscapes = makeEscapes();

inline bool isPlainAscii(unsigned char c) { return c < 0x80 && kEscapes[c].len == 0; }
inline bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid sequence of two or more bytes at p, else 0.
inline size_t sequenceLength(const unsigned char* p, const unsigned char* end) {
    const Lead& l = kLeads[*p];
    if (l.len == 0 || size_t(end - p) < l.len) return 0;
    if (p[1] < l.lo || p[1] > l.hi) return 0;
    if (l.len >= 3 && !isCont(p[2])) return 0;
    if (l.len == 4 && !isCont(p[3])) return 0;
    return l.len;
}

// U+2028 or U+2029, for a valid sequence at p.
inline bool isSeparator(const unsigned char* p) { return p[0] == 0xE2 && p[1] == 0x80 && (p[2] | 1) == 0xA9; }

#if defined(__SSE2__)
// Marks the bytes of v that are not plain ASCII. The signed compare with 0x20
// also marks every byte from 0x80 up; "<" and ">" differ only in bit 1, the
// quotation mark and "&" only in bit 2.
inline int stopMask(__m128i v) {
    const __m128i ctlOrHigh = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8('>'));
    const __m128i quoteAmp = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8('&'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(ctlOrHigh, angle), _mm_or_si128(quoteAmp, backslash)));
}

// Whether any of the 1..15 bytes at p is not plain ASCII, tested in one go with
// two overlapping loads: most strings are this short (keys, ids).
inline bool anyStop(const unsigned char* p, size_t n) {
    __m128i v;
    if (n >= 8) {
        v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8)));
    } else if (n >= 4) {
        int a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        v = _mm_set_epi32(0x61616161, 0x61616161, b, a);  // padded with 'a'
    } else {
        const int a = p[0] | p[n / 2] << 8 | p[n - 1] << 16 | 0x61 << 24;
        v = _mm_set_epi32(0x61616161, 0x61616161, 0x61616161, a);
    }
    return stopMask(v) != 0;
}
#endif

// The first byte at or after p that is not plain ASCII, or end.
[[gnu::always_inline]] inline const unsigned char* skipPlainAscii(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        if (const int mask = stopMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))))
            return p + __builtin_ctz(unsigned(mask));
        p += 16;
    }
    if (p == end || !anyStop(p, size_t(end - p))) return end;
    while (isPlainAscii(*p)) ++p;  // stops before end: there is a byte to stop at
    return p;
#else
    while (p != end && isPlainAscii(*p)) ++p;
    return p;
#endif
}

#if defined(__SSE2__)
// Whether the 16 bytes v need nothing done: no ASCII to escape, only valid UTF-8,
// no U+2028 or U+2029. b1, b2 and b3 hold the bytes one, two and three places
// before each of v's. last: v ends the text, so no sequence may run past it.
// Byte ranges are compared as signed after flipping the top bit.
inline bool blockVerbatim(__m128i v, __m128i b1, __m128i b2, __m128i b3, bool last) {
    const __m128i top = _mm_set1_epi8(char(0x80));
    const __m128i u = _mm_xor_si128(v, top);
    const __m128i u1 = _mm_xor_si128(b1, top);
    auto byte = [](int c) { return _mm_set1_epi8(char(c)); };
    auto at = [](__m128i x, int c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(char(c))); };

    // ASCII to escape (as in stopMask), and bytes that never occur: C0, C1, F5..FF.
    __m128i bad = _mm_or_si128(_mm_cmplt_epi8(u, byte(0x20 ^ 0x80)), at(_mm_or_si128(v, byte(0x02)), '>'));
    bad = _mm_or_si128(bad, _mm_or_si128(at(_mm_or_si128(v, byte(0x04)), '&'), at(v, '\\')));
    bad = _mm_or_si128(bad, _mm_or_si128(at(_mm_and_si128(v, byte(0xFE)), 0xC0), _mm_cmpgt_epi8(u, byte(0xF4 ^ 0x80))));
    // Continuation bytes exactly where the lead bytes before them ask for them.
    const __m128i cont = _mm_cmplt_epi8(v, byte(0xC0));  // signed: 80..BF
    __m128i need = _mm_or_si128(_mm_cmpgt_epi8(u1, byte(0xBF ^ 0x80)),
                                _mm_cmpgt_epi8(_mm_xor_si128(b2, top), byte(0xDF ^ 0x80)));
    need = _mm_or_si128(need, _mm_cmpgt_epi8(_mm_xor_si128(b3, top), byte(0xEF ^ 0x80)));
    bad = _mm_or_si128(bad, _mm_xor_si128(need, cont));
    int mask = _mm_movemask_epi8(bad);
    // The lead bytes that limit their second byte, and E2 (which leads U+2028 and
    // U+2029), are rare in Chinese text: look closer only when there is one.
    const __m128i e0 = at(b1, 0xE0), ed = at(b1, 0xED), f0 = at(b1, 0xF0), f4 = at(b1, 0xF4), e2 = at(b2, 0xE2);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_or_si128(e0, ed), _mm_or_si128(f0, f4)), e2))) {
        bad = _mm_and_si128(e0, _mm_cmplt_epi8(u, byte(0xA0 ^ 0x80)));
        bad = _mm_or_si128(bad, _mm_and_si128(ed, _mm_cmpgt_epi8(u, byte(0x9F ^ 0x80))));
        bad = _mm_or_si128(bad, _mm_and_si128(f0, _mm_cmplt_epi8(u, byte(0x90 ^ 0x80))));
        bad = _mm_or_si128(bad, _mm_and_si128(f4, _mm_cmpgt_epi8(u, byte(0x8F ^ 0x80))));
        // E2 80 A8 and E2 80 A9.
        bad = _mm_or_si128(bad, _mm_and_si128(_mm_and_si128(e2, at(b1, 0x80)), at(_mm_or_si128(v, byte(1)), 0xA9)));
        mask |= _mm_movemask_epi8(bad);
    }
    if (last) {
        mask |= _mm_movemask_epi8(_mm_cmpgt_epi8(u, byte(0xBF ^ 0x80))) & 0x8000;
        mask |= _mm_movemask_epi8(_mm_cmpgt_epi8(u, byte(0xDF ^ 0x80))) & 0xC000;
        mask |= _mm_movemask_epi8(_mm_cmpgt_epi8(u, byte(0xEF ^ 0x80))) & 0xE000;
    }
    return mask == 0;
}

inline __m128i load16(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Whether the block at q is verbatim, its context read from the bytes before it.
inline bool blockVerbatimAt(const unsigned char* q, bool last) {
    return blockVerbatim(load16(q), load16(q - 1), load16(q - 2), load16(q - 3), last);
}
#endif

// The first byte at or after p that cannot be copied as it is, or end.
const unsigned char* skipVerbatim(const unsigned char* p, const unsigned char* end) {
    for (;;) {
        if (p == end) return p;
        if (*p < 0x80) {
            p = skipPlainAscii(p, end);
            if (p == end || *p < 0x80) return p;
        }
#if defined(__SSE2__)
        // Text with multi-byte characters (Chinese): checked 16 bytes at a time. No
        // sequence is open before the first block (it follows plain ASCII, the text's
        // start, or a byte already dealt with); the last one may overlap the one
        // before it.
        if (end - p >= 16) {
            const unsigned char* const from = p;
            const __m128i v = load16(p);
            if (blockVerbatim(v, _mm_slli_si128(v, 1), _mm_slli_si128(v, 2), _mm_slli_si128(v, 3), end - p == 16)) {
                p += 16;
                while (end - p >= 16 && blockVerbatimAt(p, end - p == 16)) p += 16;
                if (p == end) return end;
                // The last block reads three bytes before it, all of them in this run.
                if (end - p < 16 && end - from >= 19 && blockVerbatimAt(end - 16, true)) return end;
                // Something to stop at in the next 16 bytes, or too few of them left.
                // Go on one character at a time from the last character that starts
                // before p: a sequence that runs past p has only been checked up to p.
                do --p;
                while (p > from && isCont(*p));
            }
        }
#endif
        // One character at a time, up to the next ASCII byte.
        while (p != end && *p >= 0x80) {
            const size_t len = sequenceLength(p, end);
            if (len == 0 || isSeparator(p)) return p;
            p += len;
        }
    }
}

// How many bytes longer the escaped text is than [p, end).
size_t escapeGrowth(const unsigned char* p, const unsigned char* end) {
    size_t extra = 0;
    while ((p = skipVerbatim(p, end)) != end) {
        if (*p < 0x80) {
            extra += kEscapes[*p].len - 1u;
            ++p;
        } else if (sequenceLength(p, end) == 3) {  // a separator
            extra += 3;
            p += 3;
        } else {
            extra += 5;  // \ufffd for the one byte
            ++p;
        }
    }
    return extra;
}

// Copies n bytes; runs of up to 64 (most texts) with overlapping moves, no call.
inline void copyBytes(char* d, const unsigned char* p, size_t n) {
    auto piece = [&](size_t width, size_t at) {
        char chunk[16];
        std::memcpy(chunk, p + at, width);
        std::memcpy(d + at, chunk, width);
    };
    if (n <= 16) {
        if (n >= 8) {
            piece(8, 0);
            piece(8, n - 8);
        } else if (n >= 4) {
            piece(4, 0);
            piece(4, n - 4);
        } else {
            for (size_t i = 0; i < n; ++i) d[i] = char(p[i]);
        }
    } else if (n <= 32) {
        piece(16, 0);
        piece(16, n - 16);
    } else if (n <= 64) {
        piece(16, 0);
        piece(16, 16);
        piece(16, n - 32);
        piece(16, n - 16);
    } else {
        std::memcpy(d, p, n);
    }
}

// Writes the escaped form of [p, end) to d, which has room for it.
char* writeEscaped(char* d, const unsigned char* p, const unsigned char* end) {
    for (;;) {
        const unsigned char* run = skipVerbatim(p, end);
        copyBytes(d, p, size_t(run - p));
        d += run - p;
        p = run;
        if (p == end) return d;
        if (*p < 0x80) {
            const Escape& e = kEscapes[*p];
            std::memcpy(d, e.text, e.len);
            d += e.len;
            ++p;
        } else if (sequenceLength(p, end) == 3) {  // a separator
            std::memcpy(d, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
            d += 6;
            p += 3;
        } else {
            // Not the start of a valid sequence: this one byte becomes U+FFFD and
            // the next byte is looked at afresh.
            std::memcpy(d, "\\ufffd", 6);
            d += 6;
            ++p;
        }
    }
}

// Appends s quoted to out, growing out once: a first pass measures the escapes.
void appendQuoted(std::string& out, std::string_view s, bool comma, bool colon) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    const unsigned char* stop = skipVerbatim(p, end);
    const size_t extra = stop == end ? 0 : escapeGrowth(stop, end);
    const size_t pos = out.size();
    out.resize(pos + s.size() + extra + 2 + comma + colon);
    char* d = out.data() + pos;
    if (comma) *d++ = ',';
    *d++ = '"';
    std::memcpy(d, p, size_t(stop - p));
    d = writeEscaped(d + (stop - p), stop, end);
    *d++ = '"';
    if (colon) *d = ':';
}

// Texts up to this long go through JsonOut's buffer, which then has room for
// every byte escaped at its longest (6 bytes); longer ones go straight to out.
constexpr size_t kBufferedText = 512;

// Makes room for n more bytes in out. A growing document takes four times its
// room at a time rather than std::string's two: a large one (node.json) is then
// copied a third as much on the way, and fewer fresh pages are touched.
void makeRoom(std::string& out, size_t n) {
    if (out.capacity() - out.size() < n) out.reserve(std::max(out.size() + n, 4 * out.capacity()));
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) { appendQuoted(out, s, false, false); }

void JsonOut::quote(std::string_view s, bool colon) {
    // Short plain ASCII (keys, ids, most values): no call on the way.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    if (n <= 64 && kBuffer - used_ >= n + 4 && skipPlainAscii(p, p + n) == p + n) {
        char* d = buf_ + used_;
        *d = ',';
        d += comma_;
        *d++ = '"';
        copyBytes(d, p, n);
        d += n;
        *d++ = '"';
        *d = ':';
        used_ = size_t(d + colon - buf_);
        return;
    }
    quoteAny(s, colon);
}

void JsonOut::quoteAny(std::string_view s, bool colon) {
    if (s.size() > kBufferedText) {
        flush();
        makeRoom(out, s.size() + 4);
        appendQuoted(out, s, comma_, colon);
        return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    char* d = comma(6 * s.size() + 4);
    *d++ = '"';
    const unsigned char* stop = skipPlainAscii(p, end);
    copyBytes(d, p, size_t(stop - p));
    d += stop - p;
    if (stop != end) d = writeEscaped(d, stop, end);
    *d++ = '"';
    *d = ':';
    used_ = size_t(d + colon - buf_);
}

void JsonOut::raw(std::string_view json) {
    if (json.size() < kBuffer) {
        char* d = comma(json.size() + 1);
        std::memcpy(d, json.data(), json.size());
        wrote(d + json.size());
        return;
    }
    flush();
    makeRoom(out, json.size() + 1);
    if (comma_) out.push_back(',');
    out.append(json);
    ended();
}

void JsonOut::flush() {
    makeRoom(out, used_);
    out.append(buf_, used_);
    used_ = 0;
}

// ---- Numbers -------------------------------------------------------------------

namespace {

// Writes the node's form of v to buf (kDoubleRoom bytes) and returns its length;
// 0 for NaN and infinities.
constexpr size_t kDoubleRoom = 32;

size_t formatDouble(char* buf, double v) {
    if (!std::isfinite(v)) return 0;
    if (v == 0) {
        if (!std::signbit(v)) {
            buf[0] = '0';
            return 1;
        }
        buf[0] = '-';
        buf[1] = '0';
        return 2;
    }
    // The shortest digits that read back as v, as [-]d[.ddd]e(+|-)dd[d], at most
    // 24 bytes. The fixed form below is laid out from them in place, byte by byte.
    const size_t n = size_t(std::to_chars(buf, buf + kDoubleRoom, v, std::chars_format::scientific).ptr - buf);
    const double a = std::fabs(v);
    if (a < 1e-6 || a >= 1e21) {
        // A one-digit negative exponent loses its leading zero ("1e-07" -> "1e-7");
        // positive exponents here always have two digits or more.
        if (buf[n - 3] == '-' && buf[n - 2] == '0') {
            buf[n - 2] = buf[n - 1];
            return n - 1;
        }
        return n;
    }
    // Without an exponent. Here it is -6..20, so it has two digits. (to_chars' own
    // fixed form would print every digit of a large whole number, not the
    // shortest ones.)
    const size_t e = n - 4;  // the 'e'
    const size_t exp = size_t(buf[e + 2] - '0') * 10 + size_t(buf[e + 3] - '0');
    const bool negExp = buf[e + 1] == '-';
    char* const lead = buf + (buf[0] == '-');         // the first digit
    const size_t nRest = e > size_t(lead - buf) + 1 ? size_t(buf + e - (lead + 2)) : 0;  // digits after the point
    if (negExp) {
        // 0.0ddd: the digits move right by exp + 1 to make room for "0." and zeros.
        char* const to = lead + exp + 1;
        for (size_t i = nRest; i > 0; --i) to[i] = lead[i + 1];
        to[0] = lead[0];
        lead[0] = '0';
        lead[1] = '.';
        for (size_t i = 2; i <= exp; ++i) lead[i] = '0';
        return size_t(to + 1 + nRest - buf);
    }
    // d.ddd: the point moves right by exp, or goes, with zeros added, for a whole number.
    const size_t moved = exp < nRest ? exp : nRest;
    for (size_t i = 0; i < moved; ++i) lead[1 + i] = lead[2 + i];
    if (exp < nRest) {
        lead[1 + exp] = '.';
        return size_t(lead + 2 + nRest - buf);
    }
    for (size_t i = nRest; i < exp; ++i) lead[1 + i] = '0';
    return size_t(lead + 1 + exp - buf);
}

}  // namespace

bool appendJsonDouble(std::string& out, double v) {
    char buf[kDoubleRoom];
    const size_t n = formatDouble(buf, v);
    if (n == 0) return false;
    out.append(buf, n);
    return true;
}

namespace {

template <class Int>
void appendInt(std::string& out, Int v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, size_t(r.ptr - buf));
}

}  // namespace

// ---- JsonOut -------------------------------------------------------------------

void JsonOut::i64(int64_t v) {
    char* d = comma(21);
    wrote(std::to_chars(d, d + 20, v).ptr);
}

void JsonOut::dbl(double v) {
    char* d = comma(1 + kDoubleRoom);
    const size_t n = formatDouble(d, v);
    if (n == 0) {
        // The document is unusable now; null keeps the text well formed.
        ok = false;
        null();
        return;
    }
    wrote(d + n);
}

// Walks the value with a stack of its own rather than by recursion, so that
// nesting as deep as the parser accepts cannot exhaust the call stack.
void JsonOut::value(const json::value& root) {
    struct Frame {
        const json::array* arr;  // null for an object
        size_t next;             // array index, or index into members
        size_t end;
        size_t from;             // an object's slice of members starts here
    };
    std::vector<Frame> stack;
    std::vector<const json::key_value_pair*> members;  // each open object's, sorted

    auto visit = [&](const json::value& v) {
        switch (v.kind()) {
        case json::kind::null: null(); break;
        case json::kind::bool_: boolean(v.get_bool()); break;
        case json::kind::int64: i64(v.get_int64()); break;
        case json::kind::uint64: {
            char* d = comma(21);
            wrote(std::to_chars(d, d + 20, v.get_uint64()).ptr);
            break;
        }
        case json::kind::double_: dbl(v.get_double()); break;
        case json::kind::string: str(v.get_string()); break;
        case json::kind::array:
            beginArray();
            stack.push_back(Frame{&v.get_array(), 0, v.get_array().size(), 0});
            break;
        case json::kind::object: {
            beginObject();
            const json::object& o = v.get_object();
            const size_t from = members.size();
            for (const auto& kv : o) members.push_back(&kv);
            // Keys of a json::object are unique, so no order among equals is needed.
            std::sort(members.begin() + std::ptrdiff_t(from), members.end(),
                      [](const json::key_value_pair* a, const json::key_value_pair* b) {
                          return a->key() < b->key();
                      });
            stack.push_back(Frame{nullptr, from, members.size(), from});
            break;
        }
        }
    };

    visit(root);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.arr) {
            if (f.next == f.end) {
                stack.pop_back();
                endArray();
                continue;
            }
            visit((*f.arr)[f.next++]);
        } else {
            if (f.next == f.end) {
                members.resize(f.from);
                stack.pop_back();
                endObject();
                continue;
            }
            const json::key_value_pair* kv = members[f.next++];
            key(kv->key());
            visit(kv->value());
        }
    }
}

// ---- JsonObject ----------------------------------------------------------------

JsonObject& JsonObject::put(std::string_view k, std::string encoded, bool ok) {
    for (auto& m : members_) {
        if (m.key == k) {
            m.text = std::move(encoded);
            m.ok = ok;
            return *this;
        }
    }
    members_.push_back(Member{std::string(k), std::move(encoded), ok});
    return *this;
}

JsonObject& JsonObject::set(std::string_view k, std::string_view v) {
    std::string t;
    appendJsonString(t, v);
    return put(k, std::move(t));
}

JsonObject& JsonObject::set(std::string_view k, int64_t v) {
    std::string t;
    appendInt(t, v);
    return put(k, std::move(t));
}

JsonObject& JsonObject::set(std::string_view k, double v) {
    std::string t;
    if (!appendJsonDouble(t, v)) return put(k, "null", false);
    return put(k, std::move(t));
}

JsonObject& JsonObject::set(std::string_view k, bool v) { return put(k, v ? "true" : "false"); }

JsonObject& JsonObject::set(std::string_view k, const JsonObject& v) {
    bool ok = true;
    std::string t = v.encode(&ok);
    return put(k, std::move(t), ok);
}

JsonObject& JsonObject::set(std::string_view k, const JsonRaw& v) { return put(k, v.text); }

JsonObject& JsonObject::set(std::string_view k, const json::value& v) {
    JsonOut w;
    w.value(v);
    return put(k, std::move(w.out), w.ok);
}

JsonObject& JsonObject::setNull(std::string_view k) { return put(k, "null"); }

void JsonObject::write(JsonOut& w) const {
    std::vector<const Member*> sorted;
    sorted.reserve(members_.size());
    for (const auto& m : members_) sorted.push_back(&m);
    std::sort(sorted.begin(), sorted.end(),
              [](const Member* a, const Member* b) { return a->key < b->key; });
    w.beginObject();
    for (const Member* m : sorted) {
        w.key(m->key);
        w.raw(m->text);
        if (!m->ok) w.ok = false;
    }
    w.endObject();
}

std::string JsonObject::encode(bool* ok) const {
    JsonOut w;
    write(w);
    if (ok) *ok = w.ok;
    return std::move(w.out);
}

// ---- Parsing -------------------------------------------------------------------

namespace {

// Builds the value for basic_parser. It differs from Boost's own builder in its
// numbers: a double is converted from its own digits (Boost's fast conversion can
// be off by an ulp), and on request every number becomes a double.
class ValueBuilder {
public:
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    // s, with each byte that is not part of valid UTF-8 replaced by U+FFFD (the
    // result lives in fixed_ when anything had to be replaced).
    json::string_view validText(json::string_view s) {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const auto* end = p + s.size();
        const auto* q = p;
        while (q < end) {
            // Eight ASCII bytes at a time: most texts are mostly ASCII.
            while (end - q >= 8) {
                uint64_t w;
                std::memcpy(&w, q, 8);
                if (w & 0x8080808080808080ull) break;
                q += 8;
            }
            if (q == end) break;
            if (*q < 0x80) {
                ++q;
                continue;
            }
            size_t n = sequenceLength(q, end);
            if (n == 0) break;
            q += n;
        }
        if (q == end) return s;
        fixed_.assign(s.data(), size_t(q - p));
        while (q < end) {
            size_t n = *q < 0x80 ? 1 : sequenceLength(q, end);
            if (n == 0) {
                fixed_.append("\xEF\xBF\xBD");
                ++q;
            } else {
                fixed_.append(reinterpret_cast<const char*>(q), n);
                q += n;
            }
        }
        return json::string_view(fixed_.data(), fixed_.size());
    }

    // The whole text: s, after the pieces collected before it, if any.
    json::string_view wholeText(json::string_view s) {
        if (text_.empty()) return validText(s);
        text_.append(s.data(), s.size());
        return validText(json::string_view(text_.data(), text_.size()));
    }

    explicit ValueBuilder(bool numbersAsDoubles) : asDoubles_(numbersAsDoubles) {}

    // value_stack builds without recursion; an object it makes from members with
    // the same key keeps the last one's value.
    json::value_stack st;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) { return true; }
    bool on_object_end(std::size_t n, json::error_code&) {
        st.push_object(n);
        return true;
    }
    bool on_array_begin(json::error_code&) { return true; }
    bool on_array_end(std::size_t n, json::error_code&) {
        st.push_array(n);
        return true;
    }
    // Texts are collected whole so that bytes that are not valid UTF-8 can be
    // replaced by U+FFFD, as a decoder of JSON text does: what the node keeps in
    // memory is then exactly what it writes back, and an id read from a datagram
    // matches the same id read from node.json.
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        st.push_key(wholeText(s));
        text_.clear();
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        st.push_string(wholeText(s));
        text_.clear();
        return true;
    }
    bool on_number_part(json::string_view s, json::error_code&) {
        digits_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view s, json::error_code& ec) {
        if (asDoubles_) return pushDouble(s, double(i), ec);
        digits_.clear();
        st.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view s, json::error_code& ec) {
        if (asDoubles_) return pushDouble(s, double(u), ec);
        digits_.clear();
        st.push_uint64(u);
        return true;
    }
    bool on_double(double d, json::string_view s, json::error_code& ec) { return pushDouble(s, d, ec); }
    bool on_bool(bool b, json::error_code&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(json::error_code&) {
        st.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    // last: the final piece of the number's text; rough: Boost's own reading of it,
    // used only to tell overflow from underflow.
    bool pushDouble(json::string_view last, double rough, json::error_code& ec) {
        std::string_view text(last.data(), last.size());
        if (!digits_.empty()) {
            digits_.append(last.data(), last.size());
            text = digits_;
        }
        double v = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        const bool neg = !text.empty() && text[0] == '-';
        digits_.clear();
        if (r.ec == std::errc::result_out_of_range && std::fabs(rough) < 1) {
            // Below the smallest denormal: it reads as zero, as with strtod.
            v = neg ? -0.0 : 0.0;
        } else if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
            ec = json::error::exponent_overflow;  // beyond the largest double
            return false;
        }
        st.push_double(v);
        return true;
    }

    bool asDoubles_;
    std::string digits_;  // the number's text so far, when it came in pieces
    std::string text_;    // the text or key so far, when it came in pieces
    std::string fixed_;   // text_ with invalid bytes replaced
};

using Parser = json::basic_parser<ValueBuilder>;

constexpr size_t kStreamPiece = 256 * 1024;  // input read at a time by streamJson

// The handler behind streamJson. It keeps track of the containers the callbacks
// descend into; every other value is built by a ValueBuilder in an arena that starts
// in a buffer of its own, which the next value reuses, so that reading a large
// document touches little more memory than its largest record.
class StreamHandler {
public:
    static constexpr std::size_t max_object_size = ValueBuilder::max_object_size;
    static constexpr std::size_t max_array_size = ValueBuilder::max_array_size;
    static constexpr std::size_t max_key_size = ValueBuilder::max_key_size;
    static constexpr std::size_t max_string_size = ValueBuilder::max_string_size;

    StreamHandler(bool numbersAsDoubles, const JsonStreamCallbacks& cb)
        : b_(numbersAsDoubles), cb_(cb), buf_(kArenaBytes) {}

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) { return open(true); }
    bool on_object_end(std::size_t n, json::error_code& ec) {
        if (!whole_) return leave();
        return b_.on_object_end(n, ec) && closed();
    }
    bool on_array_begin(json::error_code&) { return open(false); }
    bool on_array_end(std::size_t n, json::error_code& ec) {
        if (!whole_) return leave();
        return b_.on_array_end(n, ec) && closed();
    }
    bool on_key_part(json::string_view s, std::size_t n, json::error_code& ec) {
        if (whole_) return b_.on_key_part(s, n, ec);
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t n, json::error_code& ec) {
        if (whole_) return b_.on_key(s, n, ec);
        key_.append(s.data(), s.size());
        json::string_view k = b_.validText(json::string_view(key_.data(), key_.size()));
        if (k.data() != key_.data()) key_.assign(k.data(), k.size());
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t n, json::error_code& ec) {
        begin();
        return b_.on_string_part(s, n, ec);
    }
    bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
        begin();
        return b_.on_string(s, n, ec) && ended();
    }
    bool on_number_part(json::string_view s, json::error_code& ec) {
        begin();
        return b_.on_number_part(s, ec);
    }
    bool on_int64(std::int64_t i, json::string_view s, json::error_code& ec) {
        begin();
        return b_.on_int64(i, s, ec) && ended();
    }
    bool on_uint64(std::uint64_t u, json::string_view s, json::error_code& ec) {
        begin();
        return b_.on_uint64(u, s, ec) && ended();
    }
    bool on_double(double d, json::string_view s, json::error_code& ec) {
        begin();
        return b_.on_double(d, s, ec) && ended();
    }
    bool on_bool(bool v, json::error_code& ec) {
        begin();
        return b_.on_bool(v, ec) && ended();
    }
    bool on_null(json::error_code& ec) {
        begin();
        return b_.on_null(ec) && ended();
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    static constexpr size_t kArenaBytes = 64 * 1024;  // most records fit in it

    bool open(bool isObject) {
        if (whole_) {
            ++nest_;
            return true;
        }
        if (cb_.descend(depth_, key_, isObject)) {
            ++depth_;
            key_.clear();
            return true;
        }
        begin();
        nest_ = 1;
        return true;
    }
    // A container descended into ends.
    bool leave() {
        cb_.leave(--depth_);
        key_.clear();
        return true;
    }
    // Starts building a whole value, unless one is being built.
    void begin() {
        if (whole_) return;
        whole_ = true;
        arena_.emplace(buf_.data(), buf_.size());
        b_.st.reset(json::storage_ptr(&*arena_));
    }
    // A scalar ends: the whole value, unless it lies inside one.
    bool ended() { return nest_ == 0 ? finish() : true; }
    bool closed() { return --nest_ == 0 ? finish() : true; }
    bool finish() {
        {
            json::value v = b_.st.release();
            cb_.value(depth_, key_, v);
        }
        b_.st.reset();
        arena_.reset();
        whole_ = false;
        key_.clear();
        return true;
    }

    ValueBuilder b_;
    const JsonStreamCallbacks& cb_;
    std::vector<unsigned char> buf_;
    std::optional<json::monotonic_resource> arena_;
    bool whole_ = false;  // a value is being built
    int nest_ = 0;        // containers open inside it
    int depth_ = 0;       // containers descended into
    std::string key_;     // the key of the next member at depth_
};

// Deeper documents are refused. The parser and builder would cope with far more,
// but json::value destroys and copies itself by recursion, and a few hundred bytes
// of stack per level must stay well inside the smallest thread stack (1 MB on Windows).
constexpr std::size_t kMaxDepth = 1000;

// Boost.JSON refuses a number whose exponent does not fit an int ("0e2147483648"),
// although what it means is plain: 0 for a zero, past the doubles otherwise (refused
// by pushDouble), or below them (read as 0). So the parser is handed the text with at
// most 9 digits of each exponent after its leading zeros: an exponent of 10 digits or
// more is far beyond the doubles' range either way, and so are its first 9 digits.
class ExponentClamp {
public:
    // The piece as the parser is to see it: the piece itself unless digits were dropped.
    std::string_view pass(std::string_view in) {
        bool copying = false;
        for (size_t i = 0; i < in.size(); ++i) {
            if (!keep(in[i])) {
                if (!copying) out_.assign(in.data(), i);
                copying = true;
            } else if (copying) {
                out_ += in[i];
            }
        }
        return copying ? std::string_view(out_) : in;
    }

private:
    enum class State { Outside, Text, Escape, AfterE, Exponent };

    bool keep(char c) {
        switch (state_) {
        case State::Text:
            if (c == '\\') state_ = State::Escape;
            else if (c == '"') state_ = State::Outside;
            return true;
        case State::Escape: state_ = State::Text; return true;
        case State::AfterE:
            if (c == '+' || c == '-') return true;
            if (c >= '0' && c <= '9') {
                state_ = State::Exponent;
                significant_ = c != '0';
                return true;
            }
            break;
        case State::Exponent:
            if (c >= '0' && c <= '9') {
                if (significant_ > 0 || c != '0') ++significant_;
                return significant_ <= 9;
            }
            break;
        case State::Outside: break;
        }
        state_ = State::Outside;
        if (c == '"') state_ = State::Text;
        else if ((c == 'e' || c == 'E') && inNumber_) state_ = State::AfterE;
        inNumber_ = (c >= '0' && c <= '9') || c == '.';
        return true;
    }

    State state_ = State::Outside;
    bool inNumber_ = false;  // the last byte outside texts was a digit or a point
    int significant_ = 0;    // digits of the exponent so far, after its leading zeros
    std::string out_;
};

json::parse_options parserOptions() {
    json::parse_options o;
    o.max_depth = kMaxDepth;
    // Invalid UTF-8 is kept as it came; the writer turns each bad byte into U+FFFD.
    o.allow_invalid_utf8 = true;
    return o;
}

}  // namespace

std::optional<json::value> parseJson(std::string_view text, JsonParseOptions opt) {
    try {
        Parser p(parserOptions(), opt.numbersAsDoubles);
        p.handler().st.reset();
        ExponentClamp clamp;
        text = clamp.pass(text);
        json::error_code ec;
        const size_t used = p.write_some(false, text.data(), text.size(), ec);
        if (ec || !p.done() || used != text.size()) return std::nullopt;
        return p.handler().st.release();
    } catch (const std::exception&) {
        return std::nullopt;  // out of memory, or a size limit of json::value
    }
}

JsonStreamResult streamJson(const std::function<int64_t(char* buf, size_t n)>& read, const JsonStreamCallbacks& cb,
                            JsonParseOptions opt) {
    try {
        json::basic_parser<StreamHandler> p(parserOptions(), opt.numbersAsDoubles, cb);
        std::vector<char> buf(kStreamPiece);
        ExponentClamp clamp;
        json::error_code ec;
        for (;;) {
            int64_t n = read(buf.data(), buf.size());
            if (n < 0) return JsonStreamResult::ReadFailed;
            if (n == 0) break;
            std::string_view piece = clamp.pass(std::string_view(buf.data(), size_t(n)));
            // With more input to come, the parser takes every byte it is given, white
            // space after the value included; what it leaves is a second value, or
            // anything else after the first (a number that ended with the previous
            // read, then "x"): no JSON text.
            size_t used = p.write_some(true, piece.data(), piece.size(), ec);
            if (ec || used != piece.size()) return JsonStreamResult::NotJson;
        }
        p.write_some(false, nullptr, 0, ec);
        return !ec && p.done() ? JsonStreamResult::Ok : JsonStreamResult::NotJson;
    } catch (const std::exception&) {
        return JsonStreamResult::NotJson;  // out of memory, or a size limit of json::value
    }
}

struct JsonFirstValue::Impl {
    explicit Impl(JsonParseOptions opt) : parser(parserOptions(), opt.numbersAsDoubles) {
        parser.handler().st.reset();
    }
    Parser parser;
    ExponentClamp clamp;
    bool failed = false;
    bool taken = false;  // finish() has handed the value out
};

JsonFirstValue::JsonFirstValue(JsonParseOptions opt) : impl_(new Impl(opt)) {}

JsonFirstValue::~JsonFirstValue() { delete impl_; }

bool JsonFirstValue::feed(std::string_view piece) {
    Impl& m = *impl_;
    if (m.failed || m.taken || m.parser.done()) return true;
    try {
        json::error_code ec;
        piece = m.clamp.pass(piece);
        m.parser.write_some(true, piece.data(), piece.size(), ec);
        if (ec) m.failed = true;
    } catch (const std::exception&) {
        m.failed = true;
    }
    return m.failed || m.parser.done();
}

std::optional<json::value> JsonFirstValue::finish() {
    Impl& m = *impl_;
    if (m.failed || m.taken) return std::nullopt;
    try {
        if (!m.parser.done()) {
            // A number at the very end is only complete once the input ends.
            json::error_code ec;
            m.parser.write_some(false, nullptr, 0, ec);
            if (ec || !m.parser.done()) {
                m.failed = true;
                return std::nullopt;
            }
        }
        m.taken = true;
        return m.parser.handler().st.release();
    } catch (const std::exception&) {
        m.failed = true;
        return std::nullopt;
    }
}

bool JsonFirstValue::failed() const { return impl_->failed; }

// ---- Field reading -------------------------------------------------------------

void JsonFieldReader::text(const json::value& v, std::string& out) {
    if (v.is_null()) return;
    if (const json::string* s = v.if_string()) out.assign(s->data(), s->size());
    else bad = true;
}

void JsonFieldReader::int64(const json::value& v, int64_t& out) {
    if (v.is_null()) return;
    if (v.is_int64()) out = v.get_int64();
    else if (v.is_uint64() && v.get_uint64() <= uint64_t(INT64_MAX)) out = int64_t(v.get_uint64());
    else bad = true;
}

void JsonFieldReader::number(const json::value& v, double& out) {
    switch (v.kind()) {
    case json::kind::null: return;
    case json::kind::int64: out = double(v.get_int64()); return;
    case json::kind::uint64: out = double(v.get_uint64()); return;
    case json::kind::double_: out = v.get_double(); return;
    default: bad = true; return;
    }
}

void JsonFieldReader::boolean(const json::value& v, bool& out) {
    if (v.is_null()) return;
    if (v.is_bool()) out = v.get_bool();
    else bad = true;
}

void JsonFieldReader::textList(const json::value& v, std::optional<std::vector<std::string>>& out) {
    if (v.is_null()) {
        out.reset();
        return;
    }
    const json::array* a = v.if_array();
    if (!a) {
        bad = true;
        return;
    }
    std::vector<std::string> list;
    list.reserve(a->size());
    for (const json::value& e : *a) {
        if (const json::string* s = e.if_string()) list.emplace_back(s->data(), s->size());
        else if (e.is_null()) list.emplace_back();  // null is an empty text, as for a field
        else bad = true;
    }
    out = std::move(list);
}

int JsonFieldReader::jsonFieldIndex(std::string_view key, std::span<const std::string_view> fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == key) return int(i);
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        if (jsonKeyFoldEqual(key, fields[i])) return int(i);
    }
    return -1;
}

namespace {

// The next character of a key as folding sees it: ASCII letters in lower case,
// KELVIN SIGN as 'k' and LATIN SMALL LETTER LONG S as 's' (the only non-ASCII
// characters that fold to ASCII), any other byte as itself, kept apart from ASCII.
int foldUnit(std::string_view s, size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    }
    if (c == 0xE2 && s.size() - i >= 3 && s[i + 1] == '\x84' && s[i + 2] == '\xAA') {
        i += 3;
        return 'k';
    }
    if (c == 0xC5 && s.size() - i >= 2 && s[i + 1] == '\xBF') {
        i += 2;
        return 's';
    }
    ++i;
    return 0x100 + c;
}

}  // namespace

bool jsonKeyFoldEqual(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (foldUnit(a, i) != foldUnit(b, j)) return false;
    }
    return i == a.size() && j == b.size();
}

// ---- Values of decoded objects -----------------------------------------------------

namespace {

// Go's %v of a float64: the shortest digits that read back as v, in exponent form
// (at least two exponent digits) when the decimal exponent is below -4 or 6 or more.
std::string renderNumber(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, size_t(r.ptr - buf));
    size_t e = sci.find('e');
    int exp = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    if (exp < -4 || exp >= 6) return std::string(sci);

    bool neg = sci[0] == '-';
    std::string digits;
    for (char c : sci.substr(neg ? 1 : 0, e - (neg ? 1 : 0)))
        if (c != '.') digits.push_back(c);
    std::string out = neg ? "-" : "";
    if (exp >= 0) {
        size_t whole = size_t(exp) + 1;
        if (digits.size() <= whole) {
            out += digits + std::string(whole - digits.size(), '0');
        } else {
            out += digits.substr(0, whole) + "." + digits.substr(whole);
        }
    } else {
        out += "0." + std::string(size_t(-exp - 1), '0') + digits;
    }
    return out;
}

// The generic debugging text of a decoded value: objects as map[k:v ...] in key
// order, lists as [a b ...], null as <nil>.
void renderValue(const boost::json::value& v, std::string& out) {
    switch (v.kind()) {
    case boost::json::kind::null: out += "<nil>"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: out += renderNumber(v.get_double()); break;
    case boost::json::kind::string: out.append(v.get_string().data(), v.get_string().size()); break;
    case boost::json::kind::array: {
        out += "[";
        bool first = true;
        for (const auto& e : v.get_array()) {
            if (!first) out += " ";
            first = false;
            renderValue(e, out);
        }
        out += "]";
        break;
    }
    case boost::json::kind::object: {
        std::vector<const boost::json::key_value_pair*> members;
        for (const auto& kv : v.get_object()) members.push_back(&kv);
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
        out += "map[";
        bool first = true;
        for (auto* kv : members) {
            if (!first) out += " ";
            first = false;
            out.append(kv->key().data(), kv->key().size());
            out += ":";
            renderValue(kv->value(), out);
        }
        out += "]";
        break;
    }
    }
}

}  // namespace

std::string firstString(const boost::json::object& o, std::initializer_list<std::string_view> keys) {
    for (std::string_view k : keys) {
        const boost::json::value* v = o.if_contains(k);
        if (!v || v->is_null()) continue;
        std::string text;
        renderValue(*v, text);
        text = trimSpace(text);
        if (text.empty() || text == "<nil>") continue;
        return text;
    }
    return "";
}

int64_t jsonIntegerPart(const boost::json::value* v) {
    if (!v) return 0;
    switch (v->kind()) {
    case boost::json::kind::int64: return v->get_int64();
    case boost::json::kind::uint64: return v->get_uint64() <= uint64_t(INT64_MAX) ? int64_t(v->get_uint64()) : 0;
    case boost::json::kind::double_: {
        double d = v->get_double();
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
        return static_cast<int64_t>(d);
    }
    default: return 0;
    }
}
