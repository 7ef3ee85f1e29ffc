// The server's reading of requests (RequestReader: header, bodies with a length and
// chunked ones, pipelined requests), fed in reads split as the input says, to a
// handler that reads the body as the input says. The same bytes in one read must be
// served the same way: how a client's bytes are split is not the client's message.
#include <string>

#include "fuzz_input.h"
#include "node.h"

namespace {

uint8_t handlerMode = 0;
size_t readSize = 1;

// Reads the body in reads of up to readSize bytes until it ends, fails ("<failed>"
// follows what came before) or holds `most` bytes.
std::string readSome(HttpRequest& req, size_t most) {
    std::string body;
    std::vector<char> buf(readSize);
    while (body.size() < most) {
        size_t want = std::min(buf.size(), most - body.size());
        int64_t n = req.readBody(buf.data(), want);
        if (n < 0) return body + "<failed>";
        if (n == 0) break;
        FUZZ_CHECK(size_t(n) <= want);
        body.append(buf.data(), size_t(n));
    }
    return body;
}

// Echoes the body, or its first bytes leaving the rest to the server, or none of it,
// or reads it as JSON the way the Pool handlers do; one mode answers with a status
// that has no body.
void handler(HttpReply& rep, HttpRequest& req) {
    std::string body;
    switch (handlerMode % 6) {
    case 0:
    case 1: body = readSome(req, SIZE_MAX); break;
    case 2: body = readSome(req, readSize); break;
    case 3: break;  // the body is left to the server
    case 4: {
        auto v = readJsonBody(req);
        body = v ? "json" : "none";
        break;
    }
    case 5: rep.status = (readSize & 1) ? 204 : 304; break;
    }
    rep.body = req.method + " " + req.path + "?" + req.rawQuery + " " + std::to_string(req.headers.size()) + "\n" + body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    uint8_t seed = in.byte();
    handlerMode = in.byte();
    readSize = 1 + in.byte() % 64 * (handlerMode / 6 % 4 + 1);
    std::string_view bytes = in.rest;

    std::string split = withoutDate(serveRequestsFromPieces(splitPieces(bytes, seed), handler));
    std::string_view whole[] = {bytes};
    std::string once = withoutDate(serveRequestsFromPieces(whole, handler));
    if (split != once) std::fprintf(stderr, "split reads:\n%s\n---- one read:\n%s\n----\n", split.c_str(), once.c_str());
    FUZZ_CHECK(split == once);
    return 0;
}
