// The client's reading of an answer (status line, header, bodies with a length,
// chunked and up to the end, redirects), fed in reads split as the input says. The
// same bytes in one read must give the same result.
#include <string>

#include "fuzz_input.h"
#include "http_client.h"

namespace {

struct Seen {
    HttpClientResult r;
    int statusSeen = -1;
    std::string body;
};

Seen readAnswer(std::span<const std::string_view> pieces, bool head, bool dropBody, size_t stopAfter) {
    Seen s;
    s.r = readAnswerFromPieces(
        pieces, head,
        [&](int status, const HttpHeaders&) {
            s.statusSeen = status;
            return !dropBody;
        },
        [&](const char* d, size_t n) {
            FUZZ_CHECK(n > 0);
            s.body.append(d, n);
            return s.body.size() < stopAfter;
        });
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    uint8_t seed = in.byte();
    uint8_t mode = in.byte();
    bool head = mode & 1, dropBody = mode & 2;
    size_t stopAfter = (mode & 4) ? size_t(mode >> 3) : SIZE_MAX;
    std::string_view bytes = in.rest;

    Seen split = readAnswer(splitPieces(bytes, seed), head, dropBody, stopAfter);
    // A body handler that stops reading sees pieces as the reads came: where it
    // stops depends on them, and so does what the client reads no further.
    if (stopAfter != SIZE_MAX) return 0;
    std::string_view whole[] = {bytes};
    Seen once = readAnswer(whole, head, dropBody, stopAfter);
    if (split.r.failure != once.r.failure || split.r.status != once.r.status || split.body != once.body)
        std::fprintf(stderr, "split: failure %d status %d error %s\nonce: failure %d status %d error %s\n",
                     int(split.r.failure), split.r.status, split.r.error.c_str(), int(once.r.failure), once.r.status,
                     once.r.error.c_str());
    FUZZ_CHECK(split.r.gotResponse == once.r.gotResponse);
    FUZZ_CHECK(split.r.status == once.r.status);
    FUZZ_CHECK(split.r.bodyComplete == once.r.bodyComplete);
    FUZZ_CHECK(split.r.failure == once.r.failure);
    FUZZ_CHECK(split.statusSeen == once.statusSeen);
    FUZZ_CHECK(split.body == once.body);
    return 0;
}
