// json.cpp -- the JSON writer every document goes through, the parser front end
// (first value of a stream, or one whole text) and the field-reading rules.
//
// This is also the one translation unit that compiles Boost.JSON's sources.
#include "json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>
#include <boost/json/value_stack.hpp>

namespace json = boost::json;

// ---- Strings -------------------------------------------------------------------

namespace {

// The string writer copies runs of bytes that need no change in one piece and
// stops only at bytes that do: ASCII that must be escaped, U+2028 and U+2029, and
// bytes that do not start a valid UTF-8 sequence. Valid sequences are the ones
// Go's utf8.DecodeRune accepts. For each lead byte: the sequence length and the
// range of the second byte, which rules out overlongs, surrogates and code points
// above U+10FFFF; every further byte is a continuation byte, 80..BF.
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
    constexpr char hex[] = "0123456789abcdef";
    auto unicode = [&](int c) { return Escape{6, {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15], 0}}; };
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
inline bool isSeparator(const unsigned char* p) {
    return p[0] == 0xE2 && p[1] == 0x80 && (p[2] | 1) == 0xA9;
}

#if defined(__SSE2__)
// Marks the bytes of v that cannot be copied as they are. The signed compare
// with 0x20 also marks every byte from 0x80 up.
inline int stopMask(__m128i v) {
    __m128i hit = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    return _mm_movemask_epi8(hit);
}

// Whether any of the n < 16 bytes at p cannot be copied as it is. Most strings are
// short (keys, ids), so they are tested in one go with two overlapping loads.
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

// The first byte at or after p that cannot be copied as it is, or end.
[[gnu::always_inline]] inline const unsigned char* skipVerbatim(const unsigned char* p, const unsigned char* end) {
    for (;;) {
#if defined(__SSE2__)
        while (end - p >= 16) {
            if (const int mask = stopMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))) {
                p += __builtin_ctz(unsigned(mask));
                goto stopped;
            }
            p += 16;
        }
        if (p == end || !anyStop(p, size_t(end - p))) return end;
#endif
        while (p != end && *p < 0x80 && kEscapes[*p].len == 0) ++p;
        if (p == end) return p;
#if defined(__SSE2__)
    stopped:
#endif
        if (*p < 0x80) return p;  // to be escaped
        // Multi-byte characters come in runs (Chinese text): stay with them.
        do {
            const size_t len = sequenceLength(p, end);
            if (len == 0 || isSeparator(p)) return p;
            p += len;
        } while (p != end && *p >= 0x80);
        if (p == end) return p;
    }
}

// How many bytes longer the escaped text is than [p, end); 0 when it is copied as is.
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

// Writes the escaped form of [p, end) to d, which has room for it.
char* writeEscaped(char* d, const unsigned char* p, const unsigned char* end) {
    for (;;) {
        const unsigned char* run = skipVerbatim(p, end);
        std::memcpy(d, p, size_t(run - p));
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

}  // namespace

namespace {

// Copies n bytes; short runs (most strings) without a call.
inline void copyBytes(char* d, const unsigned char* p, size_t n) {
    if (n >= 8 && n <= 16) {
        uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + n - 8, 8);
        std::memcpy(d, &a, 8);
        std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + n - 4, &b, 4);
    } else if (n < 4) {
        for (size_t i = 0; i < n; ++i) d[i] = char(p[i]);
    } else {
        std::memcpy(d, p, n);
    }
}

// The rest of JsonOut::quoted for text with something to escape at stop.
[[gnu::noinline]] void quotedEscaped(std::string& out, std::string_view s, const unsigned char* stop,
                                     bool comma, bool colon) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    const size_t extra = escapeGrowth(stop, end);
    const size_t pos = out.size();
    out.resize(pos + s.size() + extra + 2 + comma + colon);
    char* d = out.data() + pos;
    if (comma) *d++ = ',';
    *d++ = '"';
    copyBytes(d, p, size_t(stop - p));
    d = writeEscaped(d + (stop - p), stop, end);
    *d++ = '"';
    if (colon) *d = ':';
}

}  // namespace

// The output grows once per string, to its final length: text that needs no
// escapes (nearly all of it) is found so by one scan and then copied in one piece.
void JsonOut::quoted(std::string& out, std::string_view s, bool comma, bool colon) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    const unsigned char* stop = skipVerbatim(p, p + n);
    if (stop != p + n) return quotedEscaped(out, s, stop, comma, colon);
    const size_t pos = out.size();
    out.resize(pos + n + 2 + comma + colon);
    char* d = out.data() + pos;
    if (comma) *d++ = ',';
    *d++ = '"';
    copyBytes(d, p, n);
    d += n;
    *d++ = '"';
    if (colon) *d = ':';
}

void appendJsonString(std::string& out, std::string_view s) { JsonOut::quoted(out, s, false, false); }

// ---- Numbers -------------------------------------------------------------------

namespace {

// Writes the node's form of v to buf (32 bytes are enough) and returns its length;
// 0 for NaN and infinities.
size_t formatDouble(char* buf, double v) {
    if (!std::isfinite(v)) return 0;
    if (v == 0) {
        if (!std::signbit(v)) {
            buf[0] = '0';
            return 1;
        }
        std::memcpy(buf, "-0", 2);
        return 2;
    }
    // The shortest digits that read back as v, in the form d.ddde[+-]XX.
    char sci[32];
    auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    size_t n = size_t(r.ptr - sci);
    const double a = std::fabs(v);
    if (a < 1e-6 || a >= 1e21) {
        // A one-digit negative exponent loses its leading zero ("1e-07" -> "1e-7");
        // positive exponents here always have two digits or more.
        if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
            sci[n - 2] = sci[n - 1];
            --n;
        }
        std::memcpy(buf, sci, n);
        return n;
    }
    // Lay the same digits out without an exponent. (to_chars' own fixed form would
    // print every digit of a large whole number, not the shortest ones.)
    const char* p = sci;
    char* t = buf;
    if (*p == '-') *t++ = *p++;
    char digits[20];
    int nd = 0;
    while (*p != 'e') {
        if (*p != '.') digits[nd++] = *p;
        ++p;
    }
    const bool negExp = p[1] == '-';
    int exp = 0;
    std::from_chars(p + 2, r.ptr, exp);
    if (negExp) exp = -exp;

    if (exp >= 0) {
        const int whole = exp + 1;  // digits before the point
        if (nd <= whole) {
            std::memcpy(t, digits, size_t(nd));
            t += nd;
            std::memset(t, '0', size_t(whole - nd));
            t += whole - nd;
        } else {
            std::memcpy(t, digits, size_t(whole));
            t += whole;
            *t++ = '.';
            std::memcpy(t, digits + whole, size_t(nd - whole));
            t += nd - whole;
        }
    } else {
        *t++ = '0';
        *t++ = '.';
        std::memset(t, '0', size_t(-exp - 1));
        t += -exp - 1;
        std::memcpy(t, digits, size_t(nd));
        t += nd;
    }
    return size_t(t - buf);
}

}  // namespace

bool appendJsonDouble(std::string& out, double v) {
    char buf[32];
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
    char buf[24] = {','};
    auto r = std::to_chars(buf + 1, buf + sizeof buf, v);
    put(buf, size_t(r.ptr - buf));
}

void JsonOut::dbl(double v) {
    char buf[40] = {','};
    size_t n = formatDouble(buf + 1, v);
    if (n == 0) {
        // The document is unusable now; null keeps the text well formed.
        ok = false;
        null();
        return;
    }
    put(buf, n + 1);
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

    auto open = [&](const json::value& v) {
        switch (v.kind()) {
        case json::kind::null: null(); break;
        case json::kind::bool_: boolean(v.get_bool()); break;
        case json::kind::int64: i64(v.get_int64()); break;
        case json::kind::uint64:
            sep();
            appendInt(out, v.get_uint64());
            break;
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

    open(root);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.arr) {
            if (f.next == f.end) {
                stack.pop_back();
                endArray();
                continue;
            }
            open((*f.arr)[f.next++]);
        } else {
            if (f.next == f.end) {
                members.resize(f.from);
                stack.pop_back();
                endObject();
                continue;
            }
            const json::key_value_pair* kv = members[f.next++];
            key(kv->key());
            open(kv->value());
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
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        st.push_key(s);
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        st.push_string(s);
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
};

using Parser = json::basic_parser<ValueBuilder>;

// Deeper documents are refused. The parser and builder would cope with far more,
// but json::value destroys and copies itself by recursion, and a few hundred bytes
// of stack per level must stay well inside the smallest thread stack (1 MB on Windows).
constexpr std::size_t kMaxDepth = 1000;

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
        json::error_code ec;
        const size_t used = p.write_some(false, text.data(), text.size(), ec);
        if (ec || !p.done() || used != text.size()) return std::nullopt;
        return p.handler().st.release();
    } catch (const std::exception&) {
        return std::nullopt;  // out of memory, or a size limit of json::value
    }
}

struct JsonFirstValue::Impl {
    explicit Impl(JsonParseOptions opt) : parser(parserOptions(), opt.numbersAsDoubles) {
        parser.handler().st.reset();
    }
    Parser parser;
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
