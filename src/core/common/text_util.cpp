/*
 * UTF-8 text helpers built on one shared decoder. decode reads a sequence from its lead and
 * continuation bytes; decode_strict also rejects overlong forms, surrogates and values above
 * U+10FFFF. Helpers that must accept any bytes copy an undecodable byte through, and valid_utf8
 * and one_line rewrite or escape what is not clean text. Case-insensitive matching and trimming
 * look only at ASCII.
 */
#include "core/common/text_util.h"

#include <cwctype>
#include <locale>

namespace velloran::text {

namespace {

// Built on the first call only; null when the "C.UTF-8" locale is missing, and to_lower then
// leaves non-ASCII characters unchanged.
const std::ctype<wchar_t>* unicode_ctype()
{
    static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
        try {
            static const std::locale loc("C.UTF-8");
            return &std::use_facet<std::ctype<wchar_t>>(loc);
        } catch (const std::runtime_error&) {
            return nullptr;
        }
    }();
    return facet;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte sets the length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; any other
    // lead is invalid. Example: C3 A9 gives length 2, cp 0x03 from the lead, then (0x03 << 6) |
    // 0x29 = 0xE9.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of s is invalid.
    if (len == 0 || i + len > s.size())
        return 0;
    cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // Every following byte must be a 10xxxxxx continuation.
        if ((b >> 6) != 0x2)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    return len;
}

// decode, and also 0 for overlong forms, surrogates and anything above U+10FFFF.
std::size_t decode_strict(std::string_view s, std::size_t i, char32_t& cp)
{
    // The smallest code point each length may carry: C0 80 decodes to 0, below 0x80, so it is
    // refused as overlong.
    static constexpr char32_t min_for_len[] = { 0, 0, 0x80, 0x800, 0x10000 };
    const std::size_t len = decode(s, i, cp);
    if (len == 0 || cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// Writes cp as 1 to 4 bytes. Callers pass values from decode or a case mapping.
void encode(char32_t cp, std::string& out)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

// Bytes that do not decode are copied as they are; ASCII is lowered directly and other characters
// through the facet.
std::string to_lower(std::string_view utf8)
{
    const auto* facet = unicode_ctype();
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        const std::size_t len = decode(utf8, i, cp);
        if (len == 0) {
            out += utf8[i++];
            continue;
        }
        if (cp < 0x80)
            out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
        else
            encode(facet ? static_cast<char32_t>(facet->tolower(static_cast<wchar_t>(cp))) : cp, out);
        i += len;
    }
    return out;
}

// An undecodable byte becomes the code point equal to its value, so no input is lost.
std::u32string to_utf32(std::string_view utf8)
{
    std::u32string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        const std::size_t len = decode(utf8, i, cp);
        if (len == 0) {
            out += static_cast<unsigned char>(utf8[i++]);
            continue;
        }
        out += cp;
        i += len;
    }
    return out;
}

// Strips ASCII whitespace only; returns a view into s, so s must outlive the result.
std::string_view trim(std::string_view s)
{
    const auto is_blank
        = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Each of \n, \r and \r\n ends a line, and a final terminator adds no empty line. Example:
// "a\r\n\nb" gives "a", "", "b".
std::vector<std::string> split_lines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.emplace_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            start = i + 1;
        }
    }
    if (start < text.size())
        lines.emplace_back(text.substr(start));
    return lines;
}

// Each byte that does not start a strictly valid sequence becomes U+FFFD. Example: E2 82 at the
// end gives two replacement characters, one per byte.
std::string valid_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_strict(bytes, i, cp);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
}

std::string one_line(std::string_view text)
{
    const auto breaks_line
        = [](char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029; };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_strict(text, i, cp);
        if (len == 0 || !breaks_line(cp)) {
            out.append(text.substr(i, len ? len : 1));
            i += len ? len : 1;
            continue;
        }
        i += len;
        if (cp == '\n' || cp == '\r' || cp == '\t') {
            out += '\\';
            out += cp == '\n' ? 'n' : cp == '\r' ? 'r' : 't';
            continue;
        }
        const int digits = cp < 0x80 ? 2 : 4;
        out += cp < 0x80 ? "\\x" : "\\u";
        // Emits digits hex digits, highest first: 2 digits start at shift 4, 4 digits at shift 12.
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
            out += "0123456789ABCDEF"[(cp >> shift) & 0xF];
    }
    return out;
}

namespace {
// Only A to Z are folded; all other bytes, non-ASCII included, must match exactly.
bool equal_icase_ascii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}
} // namespace

bool starts_with_icase(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && equal_icase_ascii(s.substr(0, prefix.size()), prefix);
}

bool ends_with_icase(std::string_view s, std::string_view suffix)
{
    return s.size() >= suffix.size() && equal_icase_ascii(s.substr(s.size() - suffix.size()), suffix);
}

// True for the empty string; false at the first sequence decode_strict refuses.
bool is_valid_utf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_strict(s, i, cp);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

// strftime returns 0 when the text would not fit in 64 bytes, so the result is then empty.
std::string format_local(std::time_t when, const char* format)
{
    std::tm tm {};
    localtime_r(&when, &tm);
    char buf[64];
    return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

} // namespace velloran::text
