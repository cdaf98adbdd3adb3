#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// Small text helpers shared by the core modules.
namespace velloran::text {

// Unicode-aware lower-casing of UTF-8 text (invalid bytes are kept as they are).
std::string to_lower(std::string_view utf8);

std::string_view trim(std::string_view s);

// Code points of UTF-8 text; an invalid byte becomes the code point of the same value.
std::u32string to_utf32(std::string_view utf8);

// Splits at CR LF, LF or CR; the pieces carry no line break. A final break adds no empty piece.
std::vector<std::string> split_lines(std::string_view text);

// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// The text on one line: CR, LF, tab and every other control character (C0, DEL, C1) and the Unicode
// line and paragraph separators written as visible escapes (\r, \n, \t, \xHH, \uHHHH).
std::string one_line(std::string_view text);

bool starts_with_icase(std::string_view s, std::string_view prefix);
bool ends_with_icase(std::string_view s, std::string_view suffix);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// when as local time written with the strftime format (results up to 63 bytes).
std::string format_local(std::time_t when, const char* format);

} // namespace velloran::text
