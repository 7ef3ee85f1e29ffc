// The text helpers that outside names and URLs go through: UTF-8 decoding and repair,
// white space and case, safe file names, percent forms, path cleaning and request
// targets, and the log's escaping. Each output keeps its promise for any input.
#include <string>

#include "fuzz_input.h"
#include "node.h"

namespace {

bool asciiOnly(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    std::string_view s = in.rest;

    // Decoding: lengths cover the text; valid characters re-encode to their bytes.
    std::string repaired;
    bool valid = true;
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        size_t n = decodeUtf8(s, i, cp);
        FUZZ_CHECK(n >= 1 && n <= 4 && i + n <= s.size());
        FUZZ_CHECK(cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF));
        if (n == 1 && cp == 0xFFFD) valid = false;
        std::string one;
        appendUtf8(one, cp);
        if (!(n == 1 && cp == 0xFFFD)) FUZZ_CHECK(one == s.substr(i, n));
        repaired += one;
        i += n;
    }
    FUZZ_CHECK(validUtf8(s) == valid);
    FUZZ_CHECK(validUtf8(repaired));

    std::string t = trimSpace(s);
    FUZZ_CHECK(s.find(t) != std::string_view::npos);
    FUZZ_CHECK(trimSpace(t) == t);
    std::string lower = lowerForMatch(s);
    FUZZ_CHECK(lower.size() <= s.size());
    FUZZ_CHECK(lowerForMatch(lower) == lower);
    if (valid) FUZZ_CHECK(validUtf8(lower));

    std::string name = safeName(s);
    FUZZ_CHECK(!name.empty() && name.size() <= 120);
    FUZZ_CHECK(validUtf8(name));
    FUZZ_CHECK(name.find_first_of("\\/:*?\"<>|") == std::string::npos);

    // Percent forms: every encoding decodes back; decoding never grows the text.
    std::string back;
    FUZZ_CHECK(queryUnescape(queryEscape(s), back) && back == s);
    FUZZ_CHECK(pathUnescape(pathSegmentEscape(s), back) && back == s);
    FUZZ_CHECK(pathUnescape(escapeUrlPath(s), back) && back == s);
    FUZZ_CHECK(asciiOnly(queryEscape(s)) && asciiOnly(pathSegmentEscape(s)) && asciiOnly(escapeUrlPath(s)));
    FUZZ_CHECK(asciiOnly(escapeNonAscii(s)) && asciiOnly(escapeUrlText(s)));
    if (queryUnescape(s, back)) FUZZ_CHECK(back.size() <= s.size());
    if (pathUnescape(s, back)) FUZZ_CHECK(back.size() <= s.size());

    // Paths and targets: a cleaned path has no empty, "." or ".." segment inside it.
    std::string clean = cleanPath(s, '/');
    FUZZ_CHECK(!clean.empty());
    FUZZ_CHECK(cleanPath(clean, '/') == clean);
    if (clean.starts_with("/")) {
        FUZZ_CHECK(clean.find("//") == std::string::npos);
        FUZZ_CHECK(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos);
        FUZZ_CHECK(!clean.ends_with("/..") && (clean == "/" || !clean.ends_with("/.")));
    }
    std::string path, query;
    if (splitTarget(s, path, query)) FUZZ_CHECK(query.size() <= s.size());

    // The log: no line breaks or other controls survive, and the text is valid UTF-8.
    std::string logged = logText(s);
    FUZZ_CHECK(validUtf8(logged));
    for (char c : logged) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    return 0;
}
