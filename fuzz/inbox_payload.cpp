// The delivery payload a peer posts to /api/inbox, read as the inbox reads its body
// (readJsonBody over the request's reads, split as the input says, then the strict
// field rules of readInboxPayload). What it accepts writes back (encodeInboxPayload)
// to a payload that reads back the same.
#include <cmath>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    auto pieces = splitPieces(in.rest, in.byte());
    size_t next = 0;
    HttpRequest req;
    req.readBody = [&](char* out, size_t n) -> int64_t {
        if (next == pieces.size()) return 0;
        std::string_view& p = pieces[next];
        size_t k = std::min(n, p.size());
        std::memcpy(out, p.data(), k);
        p.remove_prefix(k);
        if (p.empty()) ++next;
        return int64_t(k);
    };
    auto v = readJsonBody(req);
    if (!v) return 0;
    InboxPayload p;
    if (!readInboxPayload(*v, p)) return 0;

    std::string written = encodeInboxPayload(p);
    FUZZ_CHECK(validUtf8(written));
    auto back = parseJson(written);
    if (!back) {
        // Only a payload with a number the writer cannot encode writes no JSON.
        FUZZ_CHECK(!std::isfinite(p.Msg.Ts));
        return 0;
    }
    InboxPayload q;
    FUZZ_CHECK(readInboxPayload(*back, q));
    FUZZ_CHECK(encodeInboxPayload(q) == written);
    FUZZ_CHECK(q.Msg.Size == p.Msg.Size);
    FUZZ_CHECK(q.Msg.Ts == p.Msg.Ts);
    FUZZ_CHECK(q.Conv.Members.has_value());  // written as [] when absent
    return 0;
}
