// fuzz_input.h -- what the fuzz targets share: control bytes taken from the front of
// an input, read splits derived from one of them, and the check that stops a run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

// A property that must hold: a failure aborts, so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

struct FuzzInput {
    std::string_view rest;

    FuzzInput(const uint8_t* data, size_t size) : rest(reinterpret_cast<const char*>(data), size) {}
    // The next control byte, 0 once the input is used up.
    uint8_t byte() {
        if (rest.empty()) return 0;
        auto b = static_cast<uint8_t>(rest.front());
        rest.remove_prefix(1);
        return b;
    }
};

// Splits text into reads. Seed 0 gives one piece; any other seeds a small generator
// whose pieces run from single bytes (seeds 1..15) up to a few hundred bytes.
inline std::vector<std::string_view> splitPieces(std::string_view text, uint8_t seed) {
    std::vector<std::string_view> out;
    if (seed == 0) {
        if (!text.empty()) out.push_back(text);
        return out;
    }
    uint32_t state = seed * 2654435761u | 1;
    size_t longest = 1 + size_t(seed % 16) * size_t(seed % 16) + (seed >> 4);
    while (!text.empty()) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        size_t n = std::min(text.size(), 1 + state % longest);
        out.push_back(text.substr(0, n));
        text.remove_prefix(n);
    }
    return out;
}

// Lines of an HTTP message's header without the Date line, whose value is the clock's.
inline std::string withoutDate(std::string_view s) {
    std::string out;
    while (!s.empty()) {
        size_t eol = s.find("\r\n");
        std::string_view line = s.substr(0, eol == std::string_view::npos ? s.size() : eol + 2);
        if (!line.starts_with("Date: ")) out.append(line);
        s.remove_prefix(line.size());
    }
    return out;
}
