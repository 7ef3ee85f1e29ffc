// url.cpp -- the node's percent-encoding forms, all on Boost.URL, whose compiled part
// is built into this unit (Boost is used header-only).
//
// Decoding follows Boost.URL's rules exactly: a "%" must be followed by two hex
// digits, every other byte stays. The encodings are Boost.URL's encoder with the
// node's own sets of bytes that stay, each written out below; every other byte
// becomes "%" and two uppercase hex digits.
#include <boost/url/src.hpp>

#include "url.h"

namespace urls = boost::urls;

namespace {

#define ALNUM "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
// Query components (ids and actions in outgoing URLs): a space becomes "+".
constexpr urls::grammar::lut_chars kQueryKeep(ALNUM "-_.~");
// One path segment, as the filename* parameter carries a name.
constexpr urls::grammar::lut_chars kSegmentKeep(ALNUM "-_.~$&+:=@");
// A whole path, as a Location header carries it: the separators stay too.
constexpr urls::grammar::lut_chars kPathKeep(ALNUM "-_.~$&+,/:;=@");
// Everything ASCII but "%": only the bytes of non-ASCII characters are escaped.
constexpr urls::grammar::lut_chars kAsciiKeep([](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '%'; });
// What a URL may hold as it stands, besides "%".
constexpr urls::grammar::lut_chars kUrlKeep(ALNUM "-._~:/?#[]@!$&'()*+,;=");
#undef ALNUM

bool decode(std::string_view s, std::string& out, bool plusIsSpace) {
    auto valid = urls::make_pct_string_view(s);
    if (!valid) return false;
    urls::encoding_opts opt;
    opt.space_as_plus = plusIsSpace;
    out = valid->decode(opt);
    return true;
}

std::string encode(std::string_view s, const urls::grammar::lut_chars& keep, bool spaceAsPlus) {
    urls::encoding_opts opt;
    opt.space_as_plus = spaceAsPlus;
    return urls::encode(s, keep, opt);
}

// The encoder never keeps "%" (it would make the result ambiguous); these forms
// keep it, so the text between the percent signs is encoded piece by piece.
std::string encodeKeepingPercent(std::string_view s, const urls::grammar::lut_chars& keep) {
    std::string out;
    for (;;) {
        size_t pct = s.find('%');
        out += urls::encode(s.substr(0, pct), keep);
        if (pct == std::string_view::npos) return out;
        out += '%';
        s.remove_prefix(pct + 1);
    }
}

}  // namespace

bool queryUnescape(std::string_view s, std::string& out) { return decode(s, out, true); }

bool pathUnescape(std::string_view s, std::string& out) { return decode(s, out, false); }

std::string queryEscape(std::string_view s) { return encode(s, kQueryKeep, true); }

std::string pathSegmentEscape(std::string_view s) { return encode(s, kSegmentKeep, false); }

std::string escapeUrlPath(std::string_view s) { return encode(s, kPathKeep, false); }

std::string escapeNonAscii(std::string_view s) { return encodeKeepingPercent(s, kAsciiKeep); }

std::string escapeUrlText(std::string_view s) { return encodeKeepingPercent(s, kUrlKeep); }
