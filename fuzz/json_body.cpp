// The JSON reader that request bodies, node.json and datagrams go through: the whole
// value (parseJson), the first value of a body fed piece by piece (JsonFirstValue),
// the streaming reader (streamJson), and the record field rules (JsonFieldReader).
// What the reader takes, the writer writes as valid UTF-8 that reads back to the
// same text; and the first value of a body does not depend on how it was split.
#include <string>

#include <boost/json/serialize.hpp>

#include "fuzz_input.h"
#include "node.h"

namespace {

std::string encode(const boost::json::value& v) {
    JsonOut w;
    w.value(v);
    return w.ok ? w.out : std::string("<not encodable>");
}

std::optional<boost::json::value> firstValue(std::span<const std::string_view> pieces, JsonParseOptions opt) {
    JsonFirstValue f(opt);
    for (std::string_view p : pieces)
        if (f.feed(p)) break;
    return f.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    uint8_t seed = in.byte();
    JsonParseOptions opt{.numbersAsDoubles = bool(in.byte() & 1)};
    std::string_view text = in.rest;

    auto whole = parseJson(text, opt);
    if (whole) {
        JsonOut w;
        w.value(*whole);
        if (w.ok) {
            FUZZ_CHECK(validUtf8(w.out));
            auto again = parseJson(w.out, opt);
            FUZZ_CHECK(again);
            // Read as typed records read, the double -0.0 is written "-0" and read back
            // as the integer 0: from there on the text is its own fixed point.
            std::string second = encode(*again);
            if (opt.numbersAsDoubles) FUZZ_CHECK(second == w.out);
            auto third = parseJson(second, opt);
            FUZZ_CHECK(third && encode(*third) == second);
        }
        // The record rules over whatever came: they never throw, whatever the types.
        JsonFieldReader r;
        Conv c;
        Msg m;
        readConv(r, *whole, c);
        readMsg(r, *whole, m);
        InboxPayload p;
        readInboxPayload(*whole, p);
    }

    auto pieces = splitPieces(text, seed);
    auto first = firstValue(pieces, opt);
    std::string_view one[] = {text};
    auto firstOnce = firstValue(one, opt);
    FUZZ_CHECK(first.has_value() == firstOnce.has_value());
    if (first) FUZZ_CHECK(encode(*first) == encode(*firstOnce));
    // A text that is one value is also its own first value.
    if (whole) {
        FUZZ_CHECK(first);
        FUZZ_CHECK(encode(*first) == encode(*whole));
    }

    size_t next = 0;
    int depth = 0;
    JsonStreamCallbacks cb;
    cb.descend = [&](int d, std::string_view, bool) {
        FUZZ_CHECK(d == depth);
        if (d >= 3) return false;  // deeper containers come whole
        ++depth;
        return true;
    };
    cb.value = [&](int d, std::string_view, const boost::json::value&) { FUZZ_CHECK(d == depth); };
    cb.leave = [&](int d) {
        --depth;
        FUZZ_CHECK(d == depth);
    };
    JsonStreamResult res = streamJson(
        [&](char* buf, size_t n) -> int64_t {
            if (next == pieces.size()) return 0;
            std::string_view p = pieces[next];
            size_t k = std::min(n, p.size());
            std::memcpy(buf, p.data(), k);
            if (k == p.size())
                ++next;
            else
                pieces[next] = p.substr(k);
            return int64_t(k);
        },
        cb, opt);
    FUZZ_CHECK((res == JsonStreamResult::Ok) == whole.has_value());
    if (res == JsonStreamResult::Ok) FUZZ_CHECK(depth == 0);
    return 0;
}
