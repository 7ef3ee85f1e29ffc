// url.h -- the percent-encoding forms the node uses (url.cpp, on Boost.URL).
#pragma once

#include <string>
#include <string_view>

// Decoding: %XX is a byte, every other byte stays; false on a "%" without two hex
// digits. In query form "+" is a space.
bool queryUnescape(std::string_view s, std::string& out);
bool pathUnescape(std::string_view s, std::string& out);
// Encoding, byte by byte, with uppercase hex digits. ASCII letters and digits stay, and:
std::string queryEscape(std::string_view s);        // - _ . ~ (a space becomes "+"): ids, actions
std::string pathSegmentEscape(std::string_view s);  // - _ . ~ $ & + : = @: the filename* parameter
std::string escapeUrlPath(std::string_view s);      // - _ . ~ $ & + , / : ; = @: a Location path
std::string escapeNonAscii(std::string_view s);     // every ASCII byte: a Location query
// What cannot stand in a URL as it is (spaces, quotes, non-ASCII bytes...), escaped
// the way browsers do before they parse one; "%" stays, so encoded text passes as it is.
std::string escapeUrlText(std::string_view s);
