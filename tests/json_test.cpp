// json_test.cpp -- the JSON writer's form, the first-value, whole-text and streaming
// parsers, the field-reading rules, and the tolerant text of single values.
#include "json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Starts from an empty buffer, so the result is exactly what the writer appended, surrounding
// quotes included. Tests that compare with bare text must add the quotes themselves.
std::string jsonText(std::string_view s) {
    std::string out;
    appendJsonString(out, s);
    return out;
}

// Uses EXPECT rather than ASSERT because a fatal gtest assertion returns without a value and so
// compiles only in a function returning void. After a failure the caller still gets whatever text
// was appended.
std::string dblText(double v) {
    std::string out;
    EXPECT_TRUE(appendJsonDouble(out, v));
    return out;
}

// JsonOut::value writes the keys of each object in byte order, so expected texts built on this
// helper must list keys sorted, whatever order the parsed input had. The ok check catches a value
// that has no JSON form, such as a NaN.
std::string written(const boost::json::value& v) {
    JsonOut w;
    w.value(v);
    EXPECT_TRUE(w.ok);
    return w.out;
}

// Compares doubles by representation, because == holds 0.0 and -0.0 equal and would let a lost
// sign pass. memcpy is the well-defined way to read the bits; a pointer cast would break the
// aliasing rules.
uint64_t bitsOf(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// ---- Writing strings ------------------------------------------------------------

TEST(JsonString, EscapesEachClassOfCharacter) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;  // without the surrounding quotes
    };
    // This is the six-character escape, not the character U+FFFD. The rule is one escape for each
    // rejected byte, so the number of repeats in a case equals its number of bad bytes: E4 BD cut
    // short at the end of a text gives two.
    const std::string fffd = "\\ufffd";
    // Some literals are split, as in "a\x7f" "b", because a hex escape takes every hex digit that
    // follows and \x7fb would be one number. The controls case passes a length of 5, since its
    // first byte is a NUL that would otherwise end the string at once.
    const std::vector<Case> cases = {
        {"plain ASCII", "hello world", "hello world"},
        {"empty", "", ""},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"short escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {"other controls as lowercase \\u00XX", std::string("\0\x01\x0b\x1b\x1f", 5),
         "\\u0000\\u0001\\u000b\\u001b\\u001f"},
        {"DEL is written raw", "a\x7f" "b", "a\x7f" "b"},
        {"HTML characters", "<b>&amp;</b>", "\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e"},
        {"U+2028 and U+2029", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        {"neighbours of U+2028 stay raw", "\u2027\u202a\u20ac", "\u2027\u202a\u20ac"},
        {"two-byte character", "caf\u00e9", "caf\u00e9"},
        {"Chinese", "你好，世界", "你好，世界"},
        {"four-byte emoji", "ok \U0001F600!", "ok \U0001F600!"},
        {"highest code point", "\U0010FFFF", "\U0010FFFF"},
        {"U+FFFD itself is valid", "\uFFFD", "\uFFFD"},
        {"lone continuation byte", "a\x80" "b", "a" + fffd + "b"},
        {"run of continuation bytes", "\x80\xbf", fffd + fffd},
        {"byte FF", "\xff", fffd},
        {"overlong two-byte C0 AF", "\xc0\xaf", fffd + fffd},
        {"overlong two-byte C1 BF", "\xc1\xbf", fffd + fffd},
        {"overlong three-byte E0 80 AF", "\xe0\x80\xaf", fffd + fffd + fffd},
        {"overlong four-byte F0 8F BF BF", "\xf0\x8f\xbf\xbf", fffd + fffd + fffd + fffd},
        {"surrogate ED A0 80", "\xed\xa0\x80", fffd + fffd + fffd},
        {"surrogate ED BF BF", "\xed\xbf\xbf", fffd + fffd + fffd},
        {"surrogate pair encoded as two sequences", "\xed\xa0\xbd\xed\xb8\x80",
         fffd + fffd + fffd + fffd + fffd + fffd},
        {"above U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"lead byte F5", "\xf5\x80\x80\x80", fffd + fffd + fffd + fffd},
        {"truncated three-byte at the end", "x\xe4\xbd", "x" + fffd + fffd},
        {"truncated three-byte before ASCII", "\xe4\xbd" "a", fffd + fffd + "a"},
        {"truncated four-byte", "\xf0\x9f\x98", fffd + fffd + fffd},
        {"two-byte lead at the end", "\xc3", fffd},
        {"two-byte lead before a quote", "\xc3\"", fffd + "\\\""},
        {"truncated E2 before U+2028", "\xe2\xe2\x80\xa8", fffd + "\\u2028"},
        {"mixed", "<\xe4\xbd\xa0\x80>", "\\u003c\xe4\xbd\xa0" + fffd + "\\u003e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jsonText(c.in), "\"" + c.want + "\"");
    }
}

// The writer works on blocks of 16 bytes where it can, so a fault may show only at
// some lengths and offsets. This compares it, on random mixes of every kind of
// character and bad byte, with a plain byte-by-byte statement of the same rules.
std::string referenceEscape(std::string_view s) {
    std::string out = "\"";
    // Reads past the end as 0, which lies outside every continuation range, so looking ahead near
    // the end fails the test instead of reading out of bounds. The cast matters where char is
    // signed: byte E2 would otherwise be negative and compare below 0x20.
    auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
    auto cont = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = at(i);
        char buf[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f') {
            out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : c == '\b' ? "\\b" : "\\f";
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (c < 0x80) {
            out += char(c);
        } else {
            // Length and second-byte range of a valid sequence.
            size_t len = 0;
            // Only the second byte has a range that depends on the lead. After E0 it starts at A0
            // and after F0 at 90, which rules out overlong forms; after ED it ends at 9F, which
            // rules out surrogates; after F4 it ends at 8F, which keeps the code point at or below
            // U+10FFFF. Leads C0, C1 and F5 upwards, and stray continuation bytes, leave len at 0.
            // For E0 80 AF, 80 is below A0, so the sequence is refused.
            unsigned char lo = 0x80, hi = 0xBF;
            if (c >= 0xC2 && c <= 0xDF) len = 2;
            else if (c >= 0xE0 && c <= 0xEF) len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
            else if (c >= 0xF0 && c <= 0xF4) len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
            // The length check covers a sequence cut off by the end of the text. The third and
            // fourth bytes have no special range, so the loop below tests them with the plain 80
            // to BF rule and stops at the first bad one.
            bool ok = len > 0 && i + len <= s.size() && at(i + 1) >= lo && at(i + 1) <= hi;
            for (size_t k = 2; ok && k < len; ++k) ok = cont(at(i + k));
            if (!ok) {
                out += "\\ufffd";
                ++i;
                continue;
            }
            // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029. They are valid, yet
            // written as escapes, so this test must come after validation and before the sequence
            // is copied as it stands.
            if (c == 0xE2 && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9)) {
                out += at(i + 2) == 0xA8 ? "\\u2028" : "\\u2029";
            } else {
                out.append(s.substr(i, len));
            }
            i += len;
            continue;
        }
        ++i;
    }
    return out + "\"";
}

TEST(JsonString, MatchesByteByByteRulesOnRandomText) {
    const std::vector<std::string> pieces = {
        // ASCII, plain and escaped
        "a", "Z", " ", "0", "~", "\x7f", "\"", "\\", "<", ">", "&", "\n", "\x01", "\x1f",
        // valid characters of every length, and the separators and their neighbours
        "é", "你", "好", "，", "\u20ac", "\u2028", "\u2029", "\u2027", "\U0001F600", "\U0010FFFF",
        "\xed\x9f\xbf", "\xf4\x8f\xbf\xbf",
        // bad: stray, overlong, surrogate, too high, cut short, never used
        "\x80", "\xbf", "\xc0", "\xc1", "\xe0\x80\xaf", "\xf0\x8f\xbf\xbf", "\xed\xa0\x80",
        "\xf4\x90\x80\x80", "\xc3", "\xe0\x9f", "\xe4\xbd", "\xe2\x80", "\xf0\x8f", "\xf0\x9f\x98", "\xf3\x80",
        "\xf5", "\xff"};
    // The seed is fixed and the generator's sequence is laid down by the C++ standard, so each run
    // sees the same raw random numbers and a failing round can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 20000; ++round) {
        // Mostly plain filler (ASCII, Chinese or both) with a few odd pieces, so
        // that long clean runs occur too.
        const char* const fillers[] = {"x", "中", rng() % 2 ? "x" : "中"};
        // Kind 0 pads with "x", kind 1 with "中", and kind 2 draws one of the two for each filler.
        // "中" takes three bytes, so in a run of it characters straddle the 16-byte block
        // boundaries at varying offsets.
        const int kind = round % 3;
        std::string s;
        // The target is 0 to 89 bytes. The last piece, at most four bytes long, may overshoot it,
        // so texts run from empty to 92 bytes: shorter than a block, and several blocks with a
        // remainder.
        const size_t want = rng() % 90;
        while (s.size() < want) {
            if (rng() % 10 == 0) s += pieces[rng() % pieces.size()];
            else s += kind == 2 ? fillers[rng() % 2] : fillers[kind];
        }
        // PrintToString escapes control and invalid bytes, so the trace shows the failing input in
        // readable form.
        SCOPED_TRACE(testing::PrintToString(s));
        ASSERT_EQ(jsonText(s), referenceEscape(s));
    }
}

TEST(JsonString, AppendsToWhatIsThere) {
    std::string out = "[1,";
    appendJsonString(out, "a");
    EXPECT_EQ(out, "[1,\"a\"");
}

// Every valid text must read back unchanged, whatever was escaped on the way.
TEST(JsonString, ValidTextReadsBackUnchanged) {
    std::string all;
    for (int c = 1; c < 0x80; ++c) all.push_back(char(c));
    // NUL needs an explicit length, since a plain literal would stop at it. With the loop above
    // this covers every ASCII value, followed by characters of two, three and four bytes and both
    // escaped separators.
    all += std::string("\0", 1) + "é你\u2028\u2029\U0001F600\uFFFD";
    auto v = parseJson(jsonText(all));
    ASSERT_TRUE(v && v->is_string());
    EXPECT_EQ(std::string_view(v->get_string()), all);
}

// ---- Writing numbers ------------------------------------------------------------

TEST(JsonDouble, ShortestFormWithExponentOnlyWhenTinyOrHuge) {
    struct Case {
        const char* name;
        double v;
        const char* want;
    };
    // Fixed notation holds for magnitudes from 1e-6 up to, but not including, 1e21, and zero is
    // fixed too. The digits are the fewest that read back to the same double:
    // 123456789012345680000 is the 17 digits 12345678901234568 with four zeros to fill the places.
    // Exponents carry an explicit plus sign and no leading zero.
    const std::vector<Case> cases = {
        {"zero", 0.0, "0"},
        {"negative zero", -0.0, "-0"},
        {"one", 1.0, "1"},
        {"minus one", -1.0, "-1"},
        {"one tenth", 0.1, "0.1"},
        {"port-like", 8090.5, "8090.5"},
        {"timestamp", 1767072000.123456, "1767072000.123456"},
        {"1e-6 is still fixed", 1e-6, "0.000001"},
        {"0.000123", 0.000123, "0.000123"},
        {"below 1e-6 uses an exponent", 1e-7, "1e-7"},
        {"negative small", -2.5e-7, "-2.5e-7"},
        {"two-digit negative exponent", 1e-10, "1e-10"},
        {"large whole number: shortest digits, then zeros", 123456789012345680000.0,
         "123456789012345680000"},
        {"1e20", 1e20, "100000000000000000000"},
        {"just below 1e21", 999999999999999900000.0, "999999999999999900000"},
        {"1e21 uses an exponent", 1e21, "1e+21"},
        {"1.5e300", 1.5e300, "1.5e+300"},
        {"smallest denormal", 5e-324, "5e-324"},
        {"largest double", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {"lowest double", std::numeric_limits<double>::lowest(), "-1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dblText(c.v), c.want);
    }
}

TEST(JsonDouble, NonFiniteFails) {
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    for (double v : bad) {
        SCOPED_TRACE(v);
        std::string out;
        EXPECT_FALSE(appendJsonDouble(out, v));
        // JSON has no notation for NaN or infinity. The failure must also stay in ok after the
        // calls that follow, here endArray, because callers look at it only once the whole
        // document is written.
        JsonOut w;
        w.beginArray();
        w.dbl(v);
        w.endArray();
        EXPECT_FALSE(w.ok);
    }
}

// Random doubles of every magnitude must read back bit for bit, also when the
// number's text arrives split across pieces.
TEST(JsonDouble, RandomDoublesRoundTripExactly) {
    std::mt19937_64 rng(20251230);
    for (int i = 0; i < 20000; ++i) {
        // Raw bits spread evenly over sign and exponent, so tiny, huge and denormal values all
        // turn up. A few patterns are NaN or infinity, which cannot be written, and those rounds
        // are skipped.
        uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        // The shift leaves 44 bits, so the cast cannot go negative. Divided by 1e6 this gives
        // values up to about 17.6 million with at most six meaningful decimals.
        if (i % 3 == 1) d = double(int64_t(bits >> 20)) / 1e6;  // timestamp-like
        // Shifting by 11 to 60 leaves at most 53 bits, which a double holds exactly. The power of
        // ten runs from 1e-8 to 1e22, so these values fall on both sides of the 1e-6 and 1e21
        // limits where the notation changes.
        if (i % 3 == 2) d = double(bits >> (11 + bits % 50)) * std::pow(10.0, int(bits % 31) - 8.0);
        std::string text;
        ASSERT_TRUE(appendJsonDouble(text, d));
        SCOPED_TRACE(text);
        const double a = std::fabs(d);
        // Checks the choice of notation in both directions: an exponent appears exactly when the
        // magnitude is nonzero and outside 1e-6 to 1e21. Zero has to be excluded by hand, since it
        // is also below 1e-6.
        EXPECT_EQ(text.find('e') != std::string::npos, a != 0 && (a < 1e-6 || a >= 1e21));
        EXPECT_NE(text.back(), '.');
        if (text.find('e') == std::string::npos) {
            EXPECT_EQ(text.find('.') == std::string::npos, std::trunc(d) == d);
        }

        // A whole number may come back as an integer literal; its digits still
        // convert to the same double.
        auto v = parseJson(text);
        ASSERT_TRUE(v);
        JsonFieldReader r;
        double back = 0;
        r.number(*v, back);
        EXPECT_FALSE(r.bad);
        EXPECT_EQ(bitsOf(back), bitsOf(d));

        // With numbersAsDoubles a whole number also arrives as a double. That is a precondition of
        // get_double below, which does not convert an integer.
        JsonFirstValue fv(JsonParseOptions{true});
        std::string doc = "[" + text + "]";
        // Pieces of three bytes cut most numbers somewhere inside, and substr shortens the last
        // piece by itself. The result of feed can be ignored because finish reports both a failure
        // and an unfinished value.
        for (size_t at = 0; at < doc.size(); at += 3) fv.feed(std::string_view(doc).substr(at, 3));
        auto pieces = fv.finish();
        ASSERT_TRUE(pieces && pieces->is_array());
        EXPECT_EQ(bitsOf(pieces->get_array()[0].get_double()), bitsOf(d));
    }
}

// ---- JsonOut and JsonObject -----------------------------------------------------

TEST(JsonOut, PlacesCommasAndColons) {
    JsonOut w;
    w.beginObject();
    w.key("a");
    w.i64(-12);
    w.key("b");
    w.beginArray();
    w.i64(1);
    w.str("x");
    w.null();
    w.boolean(true);
    w.beginObject();
    w.endObject();
    w.beginArray();
    w.endArray();
    w.dbl(0.5);
    w.endArray();
    w.key("c<");
    // Raw text is copied as it stands but still counts as the member's value, so the next key must
    // get its comma.
    w.raw("{\"x\":1}");
    w.key("d");
    w.boolean(false);
    w.endObject();
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.out, R"({"a":-12,"b":[1,"x",null,true,{},[],0.5],"c\u003c":{"x":1},"d":false})");
}

// JsonOut gathers output in a buffer of its own and hands it to out in pieces; a
// fault at a piece boundary would drop, repeat or misplace bytes or commas. This
// writes a long document of every kind of member, with texts on both sides of the
// length that is written straight to out, and compares it with the same document
// put together by hand.
TEST(JsonOut, LongDocumentMatchesPiecewiseText) {
    JsonOut w;
    std::string want = "{";
    w.beginObject();
    for (int i = 0; i < 3000; ++i) {
        std::string k = std::to_string(i);
        // Every seventh key needs an escape. The keys also show that JsonOut keeps the order of
        // the calls: "10" is written after "9", although it sorts before it by bytes. Sorting is
        // done only by JsonObject and by JsonOut::value.
        if (i % 7 == 0) k += '<';
        if (i) want += ',';
        appendJsonString(want, k);
        want += ':';
        w.key(k);
        switch (i % 6) {
        case 0: {
            // This branch sees multiples of 6 only, so the lengths that occur are 500, 506, 512,
            // 518 and 524. When i is also a multiple of 4 the text is all quotes and doubles in
            // size once escaped: i = 12 gives 512 quotes, written as 1024 bytes plus the
            // surrounding pair.
            const std::string text(size_t(500 + i % 30), i % 4 ? 'x' : '"');  // 500..529 bytes
            w.str(text);
            appendJsonString(want, text);
            break;
        }
        case 1:
            w.i64(-i);
            want += std::to_string(-i);
            break;
        case 2:
            w.dbl(i + 0.25);
            appendJsonDouble(want, i + 0.25);
            break;
        case 3:
            w.beginArray();
            w.boolean(i % 2);
            w.null();
            w.str("中文\u2028");
            w.endArray();
            want += i % 2 ? "[true,null,\"中文\\u2028\"]" : "[false,null,\"中文\\u2028\"]";
            break;
        case 4: {
            // i = 10 gives 5000 bytes and i = 4 gives 10, so raw text is tried both long and
            // short. The ends are then overwritten with brackets, which makes the text a list
            // holding one long number.
            std::string big(size_t(i % 5 == 0 ? 5000 : 10), '1');
            big.front() = '[';
            big.back() = ']';
            w.raw(big);
            want += big;
            break;
        }
        case 5:
            w.beginObject();
            w.endObject();
            want += "{}";
            break;
        }
    }
    w.endObject();
    want += "}";
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.out.size(), want.size());
    EXPECT_EQ(w.out, want);
}

TEST(JsonObject, KeysInByteOrder) {
    JsonObject o;
    // The order compares bytes as unsigned: the empty key, then 'Z' (5A), 'a' (61), "aa" after its
    // own prefix, 'b', and last é, whose first byte is C3. With signed chars é would sort before
    // the ASCII letters.
    o.set("\u00e9", 1).set("a", 2).set("Z", 3).set("b", 4).set("aa", 5).set("", 6);
    EXPECT_EQ(o.encode(), "{\"\":6,\"Z\":3,\"a\":2,\"aa\":5,\"b\":4,\"\u00e9\":1}");
}

TEST(JsonObject, SettingAgainReplaces) {
    JsonObject o;
    // A second set replaces the member even when the kind changes, here from a number to a text,
    // and never writes the key twice.
    o.set("ok", false).set("n", 1).set("ok", true).set("n", "one");
    EXPECT_EQ(o.encode(), R"({"n":"one","ok":true})");
}

TEST(JsonObject, ValueKinds) {
    JsonObject inner;
    // 9007199254740993 is 2^53 + 1, which no double can hold. If 64-bit integers passed through a
    // double on the way, it would come out ending in 992.
    inner.set("z", int64_t(9007199254740993)).set("a", 1.5);
    JsonObject o;
    o.set("s", std::string("<x>"))
        .set("c", "text")
        .set("i", 7)
        .set("d", 1767072000.5)
        .set("obj", inner)
        .set("raw", JsonRaw{R"({"id":"m1","conv":"all"})"})
        .set("v", boost::json::value{{"y", 1}, {"x", nullptr}})
        .setNull("nil");
    bool ok = false;
    // "raw" keeps id before conv, since raw text is not reordered, while the nested JsonObject and
    // the boost value are sorted. "c" must come out as text: a const char* converts to bool by a
    // built-in conversion, so without an overload of its own it could be written as true.
    EXPECT_EQ(o.encode(&ok),
              R"({"c":"text","d":1767072000.5,"i":7,"nil":null,"obj":{"a":1.5,"z":9007199254740993},)"
              R"("raw":{"id":"m1","conv":"all"},"s":"\u003cx\u003e","v":{"x":null,"y":1}})");
    EXPECT_TRUE(ok);
}

TEST(JsonObject, NonFiniteFailsUntilReplaced) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    JsonObject inner;
    inner.set("ts", nan);
    JsonObject o;
    o.set("inner", inner);
    // Each check starts with ok holding the opposite of the expected result, so encode has to
    // store its verdict both ways and cannot leave the variable untouched.
    bool ok = true;
    o.encode(&ok);
    EXPECT_FALSE(ok);

    JsonOut w;
    o.write(w);
    EXPECT_FALSE(w.ok);

    // The failure belongs to the member, not to the object: it comes up from the nested object
    // when the outer one is written, and goes away once that member is replaced.
    o.set("inner", 1.0);
    o.encode(&ok);
    EXPECT_TRUE(ok);
}

TEST(JsonOut, ValueSortsKeysAndKeepsNumberKinds) {
    auto v = parseJson(
        R"({"b":1,"a":{"d":[1,2.5,"x",null,true],"c":false},"B":18446744073709551615,"\u00e9":-5,"e":1e2})");
    ASSERT_TRUE(v);
    // 18446744073709551615 is 2^64 - 1 and must stay an unsigned integer, as a double would round
    // it. 1e2 was read as a double and is written as 100. The escaped key comes back as the plain
    // character é.
    EXPECT_EQ(written(*v),
              "{\"B\":18446744073709551615,\"a\":{\"c\":false,\"d\":[1,2.5,\"x\",null,true]},\"b\":1,"
              "\"e\":100,\"\u00e9\":-5}");
}

TEST(JsonOut, ValueWritesInvalidUtf8AsReplacement) {
    boost::json::object o;
    // The object is built by hand because parseJson already replaces invalid bytes; parsed input
    // would never bring one as far as the writer.
    o["k\u00e9\xff"] = "a\xc0";
    EXPECT_EQ(written(boost::json::value(o)), "{\"k\u00e9\\ufffd\":\"a\\ufffd\"}");
}

// Decoded texts are valid UTF-8: each invalid byte becomes U+FFFD, in keys and values
// alike, so what is kept in memory is what is written back.
TEST(JsonRead, InvalidUtf8BecomesReplacementCharacters) {
    // The replacement counts bytes, not sequences: C0 gives one U+FFFD, and E4 B8 cut off by the
    // closing quote gives two. The complete E4 B8 AD under "ok" is left alone.
    auto v = parseJson("{\"k\xff\":\"a\xc0" "b\xe4\xb8\",\"ok\":\"\xe4\xb8\xad\"}");
    ASSERT_TRUE(v);
    const auto& o = v->get_object();
    ASSERT_TRUE(o.contains("k\uFFFD"));
    EXPECT_EQ(o.at("k\uFFFD").as_string(), "a\uFFFDb\uFFFD\uFFFD");
    EXPECT_EQ(o.at("ok").as_string(), "\u4e2d");
    JsonFirstValue r;
    // The piece ends after the first byte of E4 B8 AD. Checking each piece by itself would turn
    // all three bytes into U+FFFD, so an unfinished sequence has to be carried over to the next
    // feed.
    r.feed("\"x\xe4");
    r.feed("\xb8\xad\xff\"");
    auto w = r.finish();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->as_string(), "x\u4e2d\uFFFD") << "a character split across pieces stays whole";
}

TEST(JsonOut, ValueNestedInsideRecord) {
    auto v = parseJson(R"([{"y":2,"x":[{"q":1,"p":2}]},3])");
    ASSERT_TRUE(v);
    JsonOut w;
    w.beginObject();
    w.key("first");
    w.value(*v);
    w.key("last");
    w.i64(0);
    w.endObject();
    EXPECT_EQ(w.out, R"({"first":[{"x":[{"p":2,"q":1}],"y":2},3],"last":0})");
}

// ---- Reading --------------------------------------------------------------------

struct WholeTextCase {
    const char* name;
    std::string text;
    bool ok;
};
// Shared by the parseJson and streamJson tests, so a case added here is checked against both
// readers and, for the stream, at several piece sizes. Numbers too large for a double are refused,
// as -1.8e308 is just past the limit of about 1.797e308, while those too small to represent are
// accepted.
const std::vector<WholeTextCase> kWholeTextCases = {
    {"object", "{}", true},
    {"white space around", " \r\n\t{} \n", true},
    {"null", "null", true},
    {"bare number", "123", true},
    {"bare string", "\"x\"", true},
    {"raw invalid UTF-8 kept", "\"\xff\xc0\"", true},
    {"trailing garbage", "{} x", false},
    {"two values", "{}{}", false},
    {"number then text", "12a", false},
    // A number ends only at the byte after it: when that byte came in a read of its
    // own, what followed it was once taken for the end of the text.
    {"number then a quote", "3\"3", false},
    {"number, space, number", "3  3", false},
    {"empty", "", false},
    {"blank", "  ", false},
    {"truncated", "{\"a\":[1,2", false},
    {"trailing comma", "[1,]", false},
    {"comment", "[1]//x", false},
    {"bad literal", "nul", false},
    {"single quotes", "{'a':1}", false},
    {"double overflow", "1e400", false},
    {"negative double overflow", "[-1.8e308]", false},
    // Exponents that do not fit an int were once refused whatever the number.
    {"zero with an exponent past an int", "0e2147483648", true},
    {"underflow past an int", "[1.5e-2147483649]", true},
    {"overflow past an int", "1e2147483648", false},
    {"an exponent of 30 digits", "{\"a\":-0.0E+999999999999999999999999999999}", true},
};

TEST(ParseJson, WholeTextMustBeOneValue) {
    for (const auto& c : kWholeTextCases) {
        SCOPED_TRACE(c.name);
        // Asks whether there is a value, not what it holds: the text null parses successfully to a
        // JSON null, which must not be mistaken for a failure.
        EXPECT_EQ(parseJson(c.text).has_value(), c.ok);
    }
}

TEST(ParseJson, NumberKinds) {
    using boost::json::kind;
    struct Case {
        const char* text;
        bool asDoubles;
        kind want;
    };
    // An integer literal takes the first kind that can hold it: int64 up to 2^63 - 1, uint64 from
    // 2^63 (9223372036854775808), and double from 2^64 (18446744073709551616). A decimal point or
    // an exponent makes it a double even when the value is whole.
    const std::vector<Case> cases = {
        {"12", false, kind::int64},
        {"-9223372036854775808", false, kind::int64},
        {"9223372036854775807", false, kind::int64},
        {"9223372036854775808", false, kind::uint64},
        {"18446744073709551616", false, kind::double_},
        {"12.0", false, kind::double_},
        {"1e2", false, kind::double_},
        {"12", true, kind::double_},
        {"9223372036854775808", true, kind::double_},
        {"-0", true, kind::double_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.asDoubles ? " as doubles" : ""));
        auto v = parseJson(c.text, JsonParseOptions{c.asDoubles});
        ASSERT_TRUE(v);
        EXPECT_EQ(v->kind(), c.want);
    }
    // Only a double can carry the sign of -0, as an integer zero has none. signbit is needed
    // because -0.0 == 0.0 is true.
    EXPECT_TRUE(std::signbit(parseJson("-0", JsonParseOptions{true})->get_double()));
    EXPECT_EQ(parseJson("12", JsonParseOptions{true})->get_double(), 12.0);
    // Below the smallest denormal a literal reads as zero, keeping its sign.
    EXPECT_EQ(parseJson("1e-400")->get_double(), 0.0);
    EXPECT_TRUE(std::signbit(parseJson("-1e-400")->get_double()));
}

// The value of a number whose exponent does not fit an int, in each reader; leading
// zeros of an exponent are no digits of it.
TEST(ParseJson, ExponentsPastAnIntKeepTheirValue) {
    struct Case {
        const char* text;
        double want;
    } cases[] = {
        {"0e2147483648", 0.0},
        {"-0e2147483648", -0.0},
        {"1e-99999999999999", 0.0},
        {"-25e-2147483649", -0.0},
        {"1e0000000000000000002", 100.0},
        {"1.5E+00000000000000000000000000001", 15.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The number sits in a list so that its end is marked by a comma. The second element puts
        // an oversized exponent inside a text, where the handling of numbers must not touch it.
        std::string doc = std::string("[") + c.text + ",\"1e2147483648\"]";
        auto v = parseJson(doc);
        ASSERT_TRUE(v);
        const auto& a = v->as_array();
        EXPECT_EQ(a[0].get_double(), c.want);
        EXPECT_EQ(std::signbit(a[0].get_double()), std::signbit(c.want));
        EXPECT_EQ(a[1].as_string(), "1e2147483648") << "a text is not a number";
        JsonFirstValue first;
        // Each view points at a loop variable that is gone after the step, so feed must have taken
        // in the byte before it returns. Feeding single bytes also splits the exponent at each
        // digit.
        for (char ch : doc) first.feed(std::string_view(&ch, 1));
        auto f = first.finish();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->as_array()[0].get_double(), c.want);
    }
}

TEST(ParseJson, DuplicateKeyLastWins) {
    auto v = parseJson(R"({"a":1,"b":2,"a":{"x":3}})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->get_object().size(), 2u);
    EXPECT_EQ(written(*v), R"({"a":{"x":3},"b":2})");
}

// The parser and the writer walk nesting without recursion; the depth limit keeps
// json::value's own recursive destructor and copies safe.
TEST(ParseJson, DeepNesting) {
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto v = parseJson(nested(1000));
    ASSERT_TRUE(v);
    EXPECT_EQ(written(*v), nested(1000));

    std::string objects;
    // A thousand objects around a scalar are accepted, so the scalar at the bottom does not count
    // as a level of its own.
    for (int i = 0; i < 1000; ++i) objects += "{\"a\":";
    objects += '1';
    objects.append(1000, '}');
    auto o = parseJson(objects);
    ASSERT_TRUE(o);
    EXPECT_EQ(written(*o), objects);

    EXPECT_FALSE(parseJson(nested(1001)));
    EXPECT_FALSE(parseJson(nested(200000)));
    // Nothing here is ever closed. The reader has to refuse it and return normally, without using
    // stack in proportion to the depth.
    EXPECT_FALSE(parseJson(std::string(200000, '[')));
}

// ---- Streaming ------------------------------------------------------------------

// What streamJson reports for text read in pieces of at most `piece` bytes, as one
// line per call; containers are descended into above depth `whole`, and received
// whole from there on.
struct StreamLog {
    std::string events;
    JsonStreamResult result;
};
// The default of 99 is deeper than any container in these tests that leave it out, so there each
// one is opened. Elements of a list and the top value have an empty key, which shows as two spaces
// in a row in the log.
StreamLog streamLog(std::string_view text, size_t piece, int whole = 99) {
    StreamLog log;
    JsonStreamCallbacks cb;
    // The answer decides what follows for this container. True reports its members one by one and
    // ends with leave at the same depth; false makes the reader gather it and hand it to the value
    // callback in one piece.
    cb.descend = [&](int depth, std::string_view key, bool isObject) {
        bool in = depth < whole;
        if (in) log.events += "open " + std::to_string(depth) + " " + std::string(key) + (isObject ? " {" : " [") + "\n";
        return in;
    };
    cb.value = [&](int depth, std::string_view key, const boost::json::value& v) {
        log.events += "value " + std::to_string(depth) + " " + std::string(key) + " " + written(v) + "\n";
    };
    cb.leave = [&](int depth) { log.events += "close " + std::to_string(depth) + "\n"; };
    size_t at = 0;
    auto read = [&](char* buf, size_t n) -> int64_t {
        // Never gives more than the caller's buffer, the piece size or what is left. Once the text
        // is used up this is 0, which the reader takes as the end of the input.
        n = std::min({n, piece, text.size() - at});
        std::memcpy(buf, text.data() + at, n);
        at += n;
        return int64_t(n);
    };
    log.result = streamJson(read, cb);
    return log;
}

TEST(StreamJson, AcceptsExactlyWhatParseJsonAccepts) {
    for (const auto& c : kWholeTextCases) {
        SCOPED_TRACE(c.name);
        // The last size, 1 MiB, is larger than any case, so there the text is not cut by the piece
        // limit. Sizes 1 to 3 cut inside literals, numbers and escapes.
        for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(1) << 20}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(streamLog(c.text, piece).result == JsonStreamResult::Ok, c.ok);
        }
    }
}

// Keys and texts cut anywhere by the pieces, escapes, invalid UTF-8 and a number that
// only ends with the input all come out as parseJson reads them.
TEST(StreamJson, ReportsTheSameValuesWhateverThePieces) {
    const std::string doc = "{\"k\\u00e9y\":[1,\"long text \\\"quoted\\\" 你好\",{\"a\":[true,null]}],"
                            "\"bad\xff\":\"\xc0x\",\"n\":{\"deep\":{\"x\":-1.5e-7}},\"e\":[],\"last\":12}";
    const std::string want =
        "open 0  {\n"
        "open 1 k\u00e9y [\n"
        "value 2  1\n"
        "value 2  \"long text \\\"quoted\\\" 你好\"\n"
        "open 2  {\n"
        "value 3 a [true,null]\n"
        "close 2\n"
        "close 1\n"
        "value 1 bad\uFFFD \"\uFFFDx\"\n"
        "open 1 n {\n"
        "open 2 deep {\n"
        "value 3 x -1.5e-7\n"
        "close 2\n"
        "close 1\n"
        "open 1 e [\n"
        "close 1\n"
        "value 1 last 12\n"
        "close 0\n";
    for (size_t piece = 1; piece <= 9; ++piece) {
        SCOPED_TRACE(piece);
        // With a limit of 3, the object at depth 2 is still opened, but its member a, a list at
        // depth 3, arrives whole as "value 3 a [true,null]". The empty list at depth 1 is opened
        // and closed with no value between.
        StreamLog log = streamLog(doc, piece, 3);
        EXPECT_EQ(log.result, JsonStreamResult::Ok);
        EXPECT_EQ(log.events, want);
    }
    StreamLog scalar = streamLog(" 12 ", 1);
    EXPECT_EQ(scalar.events, "value 0  12\n");
    // A limit of 0 refuses even the outermost container, so the whole document comes as a single
    // value at depth 0 and leave is never called.
    StreamLog whole = streamLog("[1,[2]]", 2, 0);
    EXPECT_EQ(whole.events, "value 0  [1,[2]]\n");
}

TEST(StreamJson, AReadFailureIsNotBadJson) {
    JsonStreamCallbacks cb;
    cb.descend = [](int, std::string_view, bool) { return true; };
    cb.value = [](int, std::string_view, const boost::json::value&) {};
    cb.leave = [](int) {};
    int calls = 0;
    auto read = [&](char* buf, size_t) -> int64_t {
        // The first read gives "[", which is a valid beginning, and the second fails. Nothing but
        // the negative count can cause the result, so an I/O error must be told apart both from
        // bad JSON and from an early end.
        if (calls++) return -1;
        buf[0] = '[';
        return 1;
    };
    EXPECT_EQ(streamJson(read, cb), JsonStreamResult::ReadFailed);
}

// Feeds the pieces, then finishes; returns the written value, or "fail".
std::string firstValue(const std::vector<std::string>& pieces) {
    JsonFirstValue fv;
    // Goes on feeding after the value is complete, on purpose: later pieces must be ignored and
    // must not turn a finished value into a failure.
    for (const auto& p : pieces) fv.feed(p);
    auto v = fv.finish();
    // The marker has no quotes, so it cannot be confused with a parsed text, which written would
    // return in quotes.
    return v ? written(*v) : "fail";
}

TEST(JsonFirstValue, StopsAtTheEndOfTheFirstValue) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"trailing text ignored", {"{}xyz"}, "{}"},
        {"trailing value ignored", {"{\"a\":1} {\"b\":2}"}, "{\"a\":1}"},
        {"value split over pieces", {"{\"a\"", ":", "[1,\"x", "y\"]}", "garbage"}, "{\"a\":[1,\"xy\"]}"},
        {"garbage piece after the value", {"[1]", "}}}"}, "[1]"},
        {"null", {"null"}, "null"},
        {"number completed by the end of input", {"12", "3"}, "123"},
        {"white space first", {"  \n", " true "}, "true"},
        {"no input", {}, "fail"},
        {"empty piece", {""}, "fail"},
        {"blank", {"  ", "\n"}, "fail"},
        {"unfinished", {"{\"a\":1"}, "fail"},
        {"unfinished string", {"\"abc"}, "fail"},
        {"not JSON", {"{x}"}, "fail"},
        {"bad literal", {"tru"}, "fail"},
        {"double overflow", {"[1e999]"}, "fail"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(firstValue(c.pieces), c.want);
    }
}

TEST(JsonFirstValue, ReportsCompletionAndFailureFromFeed) {
    JsonFirstValue number;
    // feed returns true once it needs no more input. A bare number is never settled that way,
    // since another digit could follow, so finish has to end it.
    EXPECT_FALSE(number.feed("123"));  // could go on
    EXPECT_FALSE(number.failed());
    ASSERT_TRUE(number.finish());

    JsonFirstValue bad;
    // True here means that reading is over, not that it went well. A caller that stops on true
    // must still ask failed or look at the result of finish.
    EXPECT_TRUE(bad.feed("[1,}"));
    EXPECT_TRUE(bad.failed());
    EXPECT_FALSE(bad.finish());

    JsonFirstValue done;
    EXPECT_TRUE(done.feed("{}"));
    EXPECT_TRUE(done.feed("this is never parsed"));
    EXPECT_FALSE(done.failed());
    auto v = done.finish();
    ASSERT_TRUE(v);
    EXPECT_EQ(written(*v), "{}");
}

TEST(JsonFirstValue, FedOneByteAtATime) {
    const std::string doc = R"({"msg":{"text":"你好\n","ts":1767072000.123456,"size":12},"n":-7})";
    const std::string input = doc + "{\"next\":1}";
    JsonFirstValue fv;
    size_t fed = 0;
    while (fed < input.size() && !fv.feed(input.substr(fed, 1))) ++fed;
    // The loop does not count the byte on which feed returned true, so fed is the index of that
    // byte: the closing brace at doc.size() - 1. Stopping any later would mean taking bytes of the
    // next value.
    EXPECT_EQ(fed, doc.size() - 1);  // complete exactly at the closing brace
    auto v = fv.finish();
    ASSERT_TRUE(v);
    EXPECT_EQ(written(*v), R"({"msg":{"size":12,"text":"你好\n","ts":1767072000.123456},"n":-7})");
}

// ---- Field reading --------------------------------------------------------------

boost::json::value lit(const char* text) {
    auto v = parseJson(text);
    EXPECT_TRUE(v) << text;
    // Falls back to a null so that a bad literal in a test is reported above and the test can go
    // on, instead of dereferencing an empty result.
    return v ? std::move(*v) : boost::json::value();
}

TEST(JsonFieldReader, Int64TakesOnlyIntegerLiterals) {
    struct Case {
        const char* text;
        bool bad;
        int64_t want;
    };
    // The field starts at 77, a value no case yields, so a field left alone can be told from one
    // that was written. What counts is the form of the literal, not its value: 12.0 and 1e2 are
    // whole but were read as doubles, and both are refused. 9223372036854775808 is one past
    // INT64_MAX and is refused instead of wrapping round.
    const std::vector<Case> cases = {
        {"12", false, 12},
        {"-5", false, -5},
        {"0", false, 0},
        {"9223372036854775807", false, INT64_MAX},
        {"-9223372036854775808", false, INT64_MIN},
        {"null", false, 77},  // leaves the field as it was
        {"\"12\"", true, 77},
        {"1.5", true, 77},
        {"1e2", true, 77},
        {"12.0", true, 77},
        {"9223372036854775808", true, 77},
        {"true", true, 77},
        {"[12]", true, 77},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        JsonFieldReader r;
        int64_t out = 77;
        r.int64(lit(c.text), out);
        EXPECT_EQ(r.bad, c.bad);
        EXPECT_EQ(out, c.want);
    }
}

TEST(JsonFieldReader, NumberTextAndBoolean) {
    struct Case {
        const char* text;
        bool numberBad;
        double number;
        bool textBad;
        std::string text_;
        bool boolBad;
        bool boolean;
    };
    // Fields start as 7, "keep" and true; each case reads the same value into all three.
    const std::vector<Case> cases = {
        {"null", false, 7, false, "keep", false, true},
        {"12", false, 12, true, "keep", true, true},
        {"1.5", false, 1.5, true, "keep", true, true},
        {"1e2", false, 100, true, "keep", true, true},
        {"9223372036854775808", false, 9223372036854775808.0, true, "keep", true, true},
        {"\"x\"", true, 7, false, "x", true, true},
        {"\"\"", true, 7, false, "", true, true},
        {"false", true, 7, true, "keep", false, false},
        {"{}", true, 7, true, "keep", true, true},
        {"[]", true, 7, true, "keep", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = lit(c.text);
        // One reader for each field type, because the same value is good for one and bad for
        // another. With a shared reader, bad would not say which of the three reads had set it.
        JsonFieldReader rn, rt, rb;
        double n = 7;
        std::string t = "keep";
        bool b = true;
        rn.number(v, n);
        rt.text(v, t);
        rb.boolean(v, b);
        EXPECT_EQ(rn.bad, c.numberBad);
        EXPECT_EQ(n, c.number);
        EXPECT_EQ(rt.bad, c.textBad);
        EXPECT_EQ(t, c.text_);
        EXPECT_EQ(rb.bad, c.boolBad);
        EXPECT_EQ(b, c.boolean);
    }
}

TEST(JsonFieldReader, TextList) {
    using List = std::optional<std::vector<std::string>>;
    struct Case {
        const char* text;
        bool bad;
        List want;
    };
    // The list starts filled so that three outcomes can be told apart: null clears it to no list
    // at all, [] gives a list that is empty, and a value that is not a list sets bad and leaves
    // "old" in place.
    const List before = std::vector<std::string>{"old"};
    const std::vector<Case> cases = {
        {"null", false, std::nullopt},
        {"[]", false, std::vector<std::string>{}},
        {"[\"a\",\"b\"]", false, std::vector<std::string>{"a", "b"}},
        {"[\"a\",1,\"b\",{}]", true, std::vector<std::string>{"a", "b"}},
        {"[\"a\",null]", false, std::vector<std::string>{"a", ""}},
        {"\"a\"", true, before},
        {"{}", true, before},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        JsonFieldReader r;
        List out = before;
        // A wrong element does not stop the reading: ["a",1,"b",{}] sets bad yet still yields a
        // and b. A null element is no error and becomes an empty text, so it keeps its place in
        // the list.
        r.textList(lit(c.text), out);
        EXPECT_EQ(r.bad, c.bad);
        EXPECT_EQ(out, c.want);
    }
}

TEST(JsonFieldReader, ObjectMatchesKeysInDocumentOrder) {
    const std::string_view fields[] = {"id", "sender", "seenTs", "members"};
    JsonFieldReader r;
    std::vector<std::pair<int, std::string>> seen;
    // The callback gets the index into fields, not the key, in the order of the document: SENDER
    // comes first and gives 1. The unknown key x is passed over without an error, and the null
    // under Members is still handed on, so the callback has to deal with nulls itself.
    r.object(lit(R"({"SENDER":{"id":"p"},"x":1,"seents":2.5,"ID":"c","Members":null})"), fields,
             [&](int i, const boost::json::value& v) { seen.emplace_back(i, written(v)); });
    EXPECT_FALSE(r.bad);
    const std::vector<std::pair<int, std::string>> want = {
        {1, R"({"id":"p"})"}, {2, "2.5"}, {0, "\"c\""}, {3, "null"}};
    EXPECT_EQ(seen, want);

    // A null in place of an object counts as absent: no callback and no fault. Another kind, such
    // as the list below, sets bad, and the object inside it is not searched.
    JsonFieldReader onNull;
    onNull.object(lit("null"), fields, [&](int, const boost::json::value&) { ADD_FAILURE(); });
    EXPECT_FALSE(onNull.bad);

    JsonFieldReader onList;
    onList.object(lit("[{\"id\":1}]"), fields, [&](int, const boost::json::value&) { ADD_FAILURE(); });
    EXPECT_TRUE(onList.bad);
}

TEST(JsonFieldReader, ExactMatchPreferredOverFolded) {
    const std::string_view fields[] = {"Name", "name", "kind", "size"};
    struct Case {
        const char* key;
        int want;
    };
    // An exact match wins wherever it stands: "name" gives 1 although field 0 also matches when
    // folded. With no exact match the first folded one is taken, so "NAME" gives 0, which makes
    // the order of the fields matter. No match gives -1.
    const std::vector<Case> cases = {
        {"Name", 0},
        {"name", 1},
        {"NAME", 0},  // folded: the first field that matches
        {"KIND", 2},
        {"\u212Aind", 2},  // KELVIN SIGN
        {"\u017Fize", 3},  // LATIN SMALL LETTER LONG S
        {"kinds", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(JsonFieldReader::jsonFieldIndex(c.key, fields), c.want);
    }
}

TEST(JsonKeyFold, EqualUnderSimpleFolding) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // '@' and '`' differ only in bit 0x20, as do '[' and '{', just like 'A' and 'a', so folding by
    // that bit alone would wrongly equate them. U+212A and U+212B share the bytes E2 84 and differ
    // only in the third, AA against AB, so all three have to be compared.
    const std::vector<Case> cases = {
        {"sender", "SENDER", true},
        {"seenTs", "seents", true},
        {"file_id", "FILE_ID", true},
        {"", "", true},
        {"abc", "abd", false},
        {"ab", "abc", false},
        {"kind", "\u212Aind", true},
        {"\u212AIND", "kind", true},
        {"size", "\u017Fize", true},
        {"SIZE", "\u017Fize", true},
        {"k", "\u212B", false},  // ANGSTROM SIGN is not a k
        {"@", "`", false},       // only letters fold
        {"[", "{", false},
        {"\u00e9", "\u00e9", true},
        {"a\xe2\x84", "A\xe2\x84", true},  // a cut-off sequence compares as bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " ~ " + c.b);
        EXPECT_EQ(jsonKeyFoldEqual(c.a, c.b), c.equal);
        // The same pair the other way round, because a multi-byte character may stand on either
        // side and takes three bytes, or two, against a single letter.
        EXPECT_EQ(jsonKeyFoldEqual(c.b, c.a), c.equal);
    }
}

// ---- firstString: the tolerant text of a datagram's or a device entry's value ---------

boost::json::object datagram(std::string_view text) {
    // Reading every number as a double gives 12 and 12.0 one rendering, and keeps the sign of -0,
    // which is expected back as "-0".
    auto v = parseJson(text, JsonParseOptions{.numbersAsDoubles = true});
    EXPECT_TRUE(v && v->is_object()) << text;
    return v && v->is_object() ? v->get_object() : boost::json::object{};
}

TEST(FirstString, RendersValuesLikeTheOtherNodes) {
    // The number form is not the JSON writer's. In these cases the exponent begins at 1e6 and
    // below 1e-4, and has at least two digits: 123456 stays plain, 1234567 becomes 1.234567e+06
    // and 0.00001 becomes 1e-05. Objects come out as map[...] with sorted keys, lists in brackets
    // separated by spaces, and a null inside either as <nil>. Outer white space of a text is
    // trimmed, Unicode spaces included.
    struct Case {
        const char* json;  // the value of "v"
        const char* want;
    } cases[] = {
        {R"("lamp1")", "lamp1"},
        {R"("  padded\t")", "padded"},
        {R"("\u3000wide\u3000")", "wide"},
        {"7", "7"},
        {"12", "12"},
        {"8090.5", "8090.5"},
        {"1234567", "1.234567e+06"},
        {"123456", "123456"},
        {"100000", "100000"},
        {"1e6", "1e+06"},
        {"0.00001", "1e-05"},
        {"0.0001", "0.0001"},
        {"-2.5", "-2.5"},
        {"0.30000000000000004", "0.30000000000000004"},
        {"1e21", "1e+21"},
        {"1.5e300", "1.5e+300"},
        {"-0", "-0"},
        {"0", "0"},
        {"true", "true"},
        {"false", "false"},
        {"{}", "map[]"},
        {"[]", "[]"},
        {R"({"b":1,"a":"x"})", "map[a:x b:1]"},
        {R"(["corvant1"])", "[corvant1]"},
        {R"([1,null,[true],{"k":{"z":2e-7}}])", "[1 <nil> [true] map[k:map[z:2e-07]]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto o = datagram(std::string(R"({"v":)") + c.json + "}");
        EXPECT_EQ(firstString(o, {"v"}), c.want);
    }
}

TEST(FirstString, SkipsUnusableKeysInOrder) {
    // Each member before "e" is unusable in its own way: a null, a text that is blank once
    // trimmed, and the text <nil> bare and padded. Trimming therefore has to come before both
    // comparisons.
    auto o = datagram(R"({"a":null,"b":"   ","c":"<nil>","d":" <nil> ","e":"found","f":"later"})");
    EXPECT_EQ(firstString(o, {"missing", "a", "b", "c", "d", "e", "f"}), "found");
    // Priority follows the caller's list, not the document, where e stands before f. When no key
    // gives a usable text, or the list is empty, the result is an empty string.
    EXPECT_EQ(firstString(o, {"f", "e"}), "later");
    EXPECT_EQ(firstString(o, {"a", "b", "c"}), "");
    EXPECT_EQ(firstString(o, {}), "");
}

}  // namespace
