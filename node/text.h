// text.h -- small text helpers shared by the units (text.cpp): UTF-8, ASCII case,
// hexadecimal digits, and lexical path cleaning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Decodes the character at s[i]: returns its length, with each byte that is not part of
// valid UTF-8 counted as a character of its own (cp = U+FFFD, length 1).
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp);
void appendUtf8(std::string& out, char32_t cp);
bool isUnicodeSpace(char32_t c);  // the Unicode White_Space characters
bool validUtf8(std::string_view s);
std::string trimSpace(std::string_view s);  // white space removed at both ends
// Lower-cases as far as a comparison with ASCII (or CJK) text can tell: ASCII letters,
// and the two non-ASCII capitals whose lower case is ASCII (U+0130 to "i", the Kelvin
// sign to "k"); everything else is kept byte for byte. For name endings and keywords.
std::string lowerForMatch(std::string_view s);

// ---- ASCII case: HTTP names, schemes and host names ----------------------------------
inline char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lowerAscii(std::string_view s);
bool equalsNoCase(std::string_view a, std::string_view b);  // ASCII letters in any case

// ---- Hexadecimal -----------------------------------------------------------------------
inline constexpr char kHexDigits[] = "0123456789abcdef";  // the node writes hex in lower case
// Appends the low `digits` hex digits of v, most significant first.
inline void appendHex(std::string& out, uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) out.push_back(kHexDigits[(v >> (4 * i)) & 0xF]);
}
// Lexical path cleaning: repeated separators, "." and ".." resolved; "" becomes ".".
std::string cleanPath(std::string_view path, char sep);
