/*
 * Turns stored mail bytes into valid UTF-8 text for the mail browser: GMime parses the file,
 * helpers decode RFC 2047 header words, charsets go through cached per-thread iconv converters,
 * and libxml2's SAX parser reduces HTML bodies to text. `read_file` parses all of a file or only
 * its header block. `extract_body` walks the MIME tree and sends each text part through `to_utf8`.
 * `read_for_reader` ties these together for one file and turns a `ReadError` into a body text.
 * GMime and libxml2 are each initialised once per process, before first use.
 */
#include "core/mail/mail_reader.h"

#include <gmime/gmime.h>
#include <iconv.h>
#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace velloran::mail_reader {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

void init_gmime()
{
    // `call_once` keeps two threads loading messages at the same time from both running the
    // library's initialisation.
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

void init_libxml2()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Compares in ASCII only, so charset and media type names match in any case without
        // depending on the locale.
        if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i]))
            return false;
    }
    return true;
}

// Length of the valid UTF-8 sequence at s[i] (no overlongs, surrogates or values past U+10FFFF), 0 if none.
std::size_t utf8_sequence(std::string_view s, std::size_t i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    // ASCII is one byte. A lead byte of 0xC0 or 0xC1, or one above 0xF4, falls to the final branch
    // and returns 0.
    if (b0 < 0x80)
        return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        // Narrowing the allowed range of the second byte rejects overlong forms after 0xE0 and
        // 0xF0, surrogates after 0xED, and values past U+10FFFF after 0xF4. For example, 0xED 0xA0
        // 0x80 returns 0 because 0xA0 is above `hi`.
        if (b0 == 0xE0)
            lo = 0xA0;
        else if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0)
            lo = 0x90;
        else if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid, so its lead byte gets one
    // replacement and the scan goes on after it.
    if (i + len > s.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF))
            return 0;
    }
    return len;
}

void append_valid_utf8(std::string_view s, std::string& out)
{
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8_sequence(s, i);
        // Only one byte is skipped per replacement, so a valid sequence right after a bad byte is
        // kept whole.
        if (len == 0) {
            out += REPLACEMENT;
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
}

std::string valid_utf8(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    append_valid_utf8(s, out);
    return out;
}

// Open converters to UTF-8 by iconv name, per thread since a descriptor holds state. Opening one loads a
// conversion module, which costs far more than converting a header.
class Converters
{
public:
    Converters() = default;
    Converters(const Converters&) = delete;
    Converters& operator=(const Converters&) = delete;
    ~Converters() { close_all(); }

    // Nothing for a charset iconv does not know.
    std::optional<iconv_t> get(const std::string& name)
    {
        auto it = _open.find(name);
        if (it == _open.end()) {
            // Once the cache holds 64 names, every descriptor is closed before the new one is
            // opened, so the cache stays bounded.
            if (_open.size() >= 64) // names come from the messages: keep the set small
                close_all();
            // A failed `iconv_open` is cached too, so an unknown name is not opened again on each
            // header that uses it.
            it = _open.emplace(name, iconv_open("UTF-8", name.c_str())).first;
        }
        if (it->second == FAILED)
            return std::nullopt;
        return it->second;
    }

private:
    static inline const iconv_t FAILED = reinterpret_cast<iconv_t>(-1);

    void close_all()
    {
        for (const auto& [name, cd] : _open) {
            if (cd != FAILED)
                iconv_close(cd);
        }
        _open.clear();
    }

    std::unordered_map<std::string, iconv_t> _open;
};

std::string convert(iconv_t cd, std::string_view bytes)
{
    // Resetting first matters because the descriptor is shared by every call on this thread and
    // could be in a shift state left by the previous text.
    iconv(cd, nullptr, nullptr, nullptr, nullptr); // initial shift state
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char buf[4096];
    while (in_left > 0) {
        char* o = buf;
        std::size_t o_left = sizeof buf;
        // Output goes through a fixed buffer. E2BIG only means the buffer filled, so the loop
        // drains it and calls again with the input that is left.
        const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buf, static_cast<std::size_t>(o - buf));
        if (r != static_cast<std::size_t>(-1) || errno == E2BIG)
            continue;
        out += REPLACEMENT;
        // EILSEQ is one bad byte: it is replaced and skipped. Any other error is taken as an
        // incomplete tail, which gets one replacement and ends the loop.
        if (errno != EILSEQ)
            break; // an incomplete sequence at the end
        ++in;
        --in_left;
    }
    char* o = buf;
    std::size_t o_left = sizeof buf;
    // A null input asks iconv to write the sequence that returns a stateful encoding to its
    // initial state.
    iconv(cd, nullptr, nullptr, &o, &o_left);
    out.append(buf, static_cast<std::size_t>(o - buf));
    return out;
}

// Python-style white space, so that a body that starts with a no-break space still reads trimmed.
std::size_t space_length(std::string_view s, std::size_t i)
{
    const auto c = static_cast<unsigned char>(s[i]);
    // ASCII tab through carriage return, space, and 0x1C to 0x1F count as one-byte spaces. Other
    // bytes are checked as UTF-8 code points.
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F))
        return 1;
    const std::size_t len = utf8_sequence(s, i);
    if (len < 2)
        return 0;
    // The bits of the lead byte depend on the length. For example, C2 A0 gives (0x02 << 6) | 0x20
    // = 0xA0, the no-break space, so it returns 2.
    char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    const bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028
        || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return space ? len : 0;
}

std::string_view trim_unicode(std::string_view s)
{
    while (!s.empty()) {
        const std::size_t len = space_length(s, 0);
        if (len == 0)
            break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        // Step back to the start of the last character.
        std::size_t start = s.size() - 1;
        // Steps back over at most three continuation bytes. If the character found there does not
        // end exactly at the end of the text, the trailing bytes are invalid and trimming stops.
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4)
            --start;
        const std::size_t len = space_length(s, start);
        if (len == 0 || start + len != s.size())
            break;
        s.remove_suffix(len);
    }
    return s;
}

std::string crlf_to_lf(std::string s)
{
    std::size_t w = 0;
    for (std::size_t r = 0; r < s.size(); ++r) {
        // Only a CR that comes just before an LF is dropped, and a lone CR is kept. For example,
        // "a\r\r\nb" becomes "a\r\nb".
        if (s[r] == '\r' && r + 1 < s.size() && s[r + 1] == '\n')
            continue;
        s[w++] = s[r];
    }
    s.resize(w);
    return s;
}

// ---- encoded words ----

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string decode_q(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // In Q encoding an underscore stands for a space.
        if (text[i] == '_') {
            out += ' ';
        } else if (text[i] == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0
            && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Lenient: characters outside the alphabet and the padding are passed over.
std::string decode_b(std::string_view text)
{
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else
            continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // Six bits come in per character, and a byte goes out whenever eight are available. For
        // example, "QQ==" gives 16 and 16, so 12 bits, and (1040 >> 4) & 0xFF = 65 ("A") is
        // emitted. The 4 bits left over and the padding are dropped.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

struct EncodedWord
{
    // `begin` is the offset of "=?" and `end` is one past "?=", both in the raw header. `bytes` is
    // already B- or Q-decoded but not yet converted from `charset`.
    std::size_t begin = 0, end = 0;
    std::string charset;
    std::string bytes;
};

// The next "=?charset?B|Q?text?=" at or after pos.
std::optional<EncodedWord> next_encoded_word(std::string_view s, std::size_t pos)
{
    for (std::size_t start = s.find("=?", pos); start != std::string_view::npos; start = s.find("=?", start + 1)) {
        const std::size_t q1 = s.find('?', start + 2);
        // With no '?' after "=?", no later word can be complete, so the search ends there.
        if (q1 == std::string_view::npos)
            return std::nullopt;
        // Skips a candidate with an empty charset, or one whose encoding letter is not followed by
        // '?'. The search then resumes one byte after this "=?".
        if (q1 == start + 2 || q1 + 2 >= s.size() || s[q1 + 2] != '?')
            continue;
        const char enc = static_cast<char>(g_ascii_tolower(s[q1 + 1]));
        if (enc != 'b' && enc != 'q')
            continue;
        const std::size_t close = s.find("?=", q1 + 3);
        // With no closing "?=", no later encoded word can end either, so the rest of the header is
        // kept as plain text.
        if (close == std::string_view::npos)
            return std::nullopt;
        std::string_view charset = s.substr(start + 2, q1 - start - 2);
        // A charset containing blanks means this "=?" was not the start of a word, so the search
        // moves on.
        if (charset.find_first_of(" \t") != std::string_view::npos)
            continue;
        // Example: "=?utf-8?q?a_b?=" gives charset "utf-8", bytes "a b", begin at the "=?" and end
        // just past the "?=".
        charset = charset.substr(0, charset.find('*')); // RFC 2231 language suffix
        const std::string_view text = s.substr(q1 + 3, close - q1 - 3);
        return EncodedWord { start, close + 2, std::string(charset), enc == 'b' ? decode_b(text) : decode_q(text) };
    }
    return std::nullopt;
}

bool all_blank(std::string_view s)
{
    return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// ---- HTML ----

struct HtmlState
{
    // The context is kept in the state so that `html_start` can look at the parser's input
    // position.
    htmlParserCtxtPtr ctxt = nullptr;
    std::string out;
    // Set between the start and end tags of script or style, so their content never reaches `out`.
    bool skipping = false;
};

bool is_tag(const xmlChar* name, std::initializer_list<const char*> tags)
{
    for (const char* tag : tags) {
        if (std::strcmp(reinterpret_cast<const char*>(name), tag) == 0)
            return true;
    }
    return false;
}

void html_start(void* user, const xmlChar* name, const xmlChar**)
{
    auto* st = static_cast<HtmlState*>(user);
    if (is_tag(name, { "script", "style" })) {
        st->skipping = true;
    } else if (is_tag(name, { "br", "p", "div", "tr", "li", "h1", "h2", "h3", "h4" })) {
        // The parser opens a paragraph of its own around stray text; that is no tag of the source.
        // A real start tag is reported with the input at its closing '>' or '/>'.
        const xmlChar* cur = st->ctxt->input ? st->ctxt->input->cur : nullptr;
        // A start tag read from the source leaves the input at '>' or '/'. Any other position
        // means the parser made up the paragraph, so no break is added.
        if (is_tag(name, { "p" }) && cur && *cur != '>' && *cur != '/')
            return;
        st->out += '\n';
    }
}

void html_end(void* user, const xmlChar* name)
{
    if (is_tag(name, { "script", "style" }))
        static_cast<HtmlState*>(user)->skipping = false;
}

void html_text(void* user, const xmlChar* text, int len)
{
    auto* st = static_cast<HtmlState*>(user);
    if (!st->skipping)
        st->out.append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(len));
}

std::string fold_line_breaks(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    std::size_t run = 0;
    for (const char c : s) {
        // `run` counts consecutive line feeds and only the first two of a run are kept. For
        // example, "a\n\n\n\nb" becomes "a\n\nb".
        run = c == '\n' ? run + 1 : 0;
        if (run <= 2)
            out += c;
    }
    return out;
}

// ---- GMime ----

template <typename T> struct GUnref
{
    void operator()(T* p) const
    {
        // A null pointer is skipped, so a `GPtr` that holds nothing can be destroyed.
        if (p)
            g_object_unref(p);
    }
};
template <typename T> using GPtr = std::unique_ptr<T, GUnref<T>>;

std::optional<std::string> raw_header(GMimeObject* object, std::string_view name)
{
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    if (!list)
        return std::nullopt;
    const std::string key(name);
    GMimeHeader* header = g_mime_header_list_get_header(list, key.c_str());
    if (!header)
        return std::nullopt;
    const char* raw = g_mime_header_get_raw_value(header);
    std::string_view value = raw ? raw : "";
    std::string out;
    out.reserve(value.size());
    // The raw value keeps the line breaks of a folded header. Dropping CR and LF unfolds it, and
    // the blanks of the continuation line stay as separators.
    for (const char c : value) {
        if (c != '\r' && c != '\n')
            out += c;
    }
    const std::size_t first = out.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : out.substr(first);
}

// The part's content with its transfer encoding undone.
std::string decoded_content(GMimePart* part)
{
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content)
        return {};
    GPtr<GMimeStream> stream(g_mime_stream_mem_new());
    // Writing the wrapper into a memory stream undoes the transfer encoding. The bytes are copied
    // out before the stream's `GPtr` releases the stream that owns them.
    g_mime_data_wrapper_write_to_stream(content, stream.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

enum class TextKind { none, plain, html };

TextKind text_kind(GMimeObject* object)
{
    GMimeContentType* type = g_mime_object_get_content_type(object);
    // A part without a content type is read as plain text.
    if (!type)
        return TextKind::plain;
    const char* media = g_mime_content_type_get_media_type(type);
    const char* sub = g_mime_content_type_get_media_subtype(type);
    if (!media || !sub || !iequals(media, "text"))
        return TextKind::none;
    if (iequals(sub, "plain"))
        return TextKind::plain;
    if (iequals(sub, "html"))
        return TextKind::html;
    return TextKind::none;
}

std::string join(const std::vector<std::string>& parts)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += '\n';
        out += parts[i];
    }
    return out;
}

} // namespace

struct Message::Impl
{
    GPtr<GMimeMessage> message;
};

Message::Message(std::unique_ptr<Impl> impl)
    : _impl(std::move(impl))
{ }
Message::Message(Message&&) noexcept = default;
Message& Message::operator=(Message&&) noexcept = default;
Message::~Message() = default;

Message Message::parse(std::string_view bytes)
{
    init_gmime();
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message)
        throw ReadError("Not a mail message");
    auto impl = std::make_unique<Impl>();
    impl->message = std::move(message);
    return Message(std::move(impl));
}

Message Message::read_file(const std::filesystem::path& path, Part part)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        throw ReadError(std::generic_category().message(errno) + ": " + path.filename().string());
    std::string bytes;
    char buf[16384];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) {
        const std::size_t from = bytes.size() < 2 ? 0 : bytes.size() - 2;
        bytes.append(buf, n);
        if (part == Part::headers) {
            // The header block ends at the first empty line.
            const std::size_t lf_lf = bytes.find("\n\n", from);
            const std::size_t lf_crlf = bytes.find("\n\r\n", from);
            const std::size_t end = std::min(
                lf_lf == std::string::npos ? lf_lf : lf_lf + 2, lf_crlf == std::string::npos ? lf_crlf : lf_crlf + 3);
            if (end != std::string::npos) {
                bytes.resize(end);
                break;
            }
        }
    }
    const bool failed = std::ferror(file);
    const int err = errno;
    std::fclose(file);
    if (failed)
        throw ReadError(std::generic_category().message(err) + ": " + path.filename().string());
    return parse(bytes);
}

std::optional<std::string> Message::header(std::string_view name) const
{
    return raw_header(GMIME_OBJECT(_impl->message.get()), name);
}

std::string Message::extract_body(std::string_view no_content) const
{
    std::vector<std::string> plain, html;
    // Depth first, containers included; an attached message continues with its own body.
    std::vector<GMimeObject*> todo;
    if (GMimeObject* top = g_mime_message_get_mime_part(_impl->message.get()))
        todo.push_back(top);
    while (!todo.empty()) {
        GMimeObject* object = todo.back();
        todo.pop_back();
        if (GMIME_IS_MULTIPART(object)) {
            auto* multipart = GMIME_MULTIPART(object);
            for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i)
                todo.push_back(g_mime_multipart_get_part(multipart, i));
            continue;
        }
        if (GMIME_IS_MESSAGE_PART(object)) {
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
            if (GMimeObject* body = inner ? g_mime_message_get_mime_part(inner) : nullptr)
                todo.push_back(body);
            continue;
        }
        if (!GMIME_IS_PART(object))
            continue;
        const auto disposition = raw_header(object, "Content-Disposition");
        // Matches "attachment" anywhere in the raw header, in the case it is written in.
        if (disposition && disposition->find("attachment") != std::string::npos)
            continue;
        const TextKind kind = text_kind(object);
        if (kind == TextKind::none)
            continue;
        const char* charset = g_mime_object_get_content_type_parameter(object, "charset");
        // A part without a charset parameter is read as UTF-8. A part whose charset cannot be
        // converted is skipped, and the others are kept.
        auto text = to_utf8(decoded_content(GMIME_PART(object)), charset ? charset : "utf-8");
        if (!text)
            continue;
        (kind == TextKind::plain ? plain : html).push_back(crlf_to_lf(std::move(*text)));
    }
    // If any plain part exists, every HTML part is ignored. HTML is used only when it is the only
    // text found.
    if (!plain.empty())
        return join(plain);
    if (!html.empty())
        return html_to_text(join(html));
    return std::string(no_content);
}

std::optional<std::string> to_utf8(std::string_view bytes, std::string_view charset)
{
    // An empty charset gives nothing, so callers treat it like an unknown one.
    if (charset.empty())
        return std::nullopt;
    // UTF-8 input skips iconv and only has its invalid bytes replaced.
    if (iequals(charset, "utf-8") || iequals(charset, "utf8"))
        return valid_utf8(bytes);
    init_gmime();
    // Per-thread converters keep loads running on worker threads from sharing a descriptor's
    // state.
    static thread_local Converters converters;
    const std::string name(charset);
    // GMime maps the charset name to one iconv knows before the cache lookup, so different
    // spellings that map to the same iconv name share one cache entry.
    const auto cd = converters.get(g_mime_charset_iconv_name(name.c_str()));
    if (!cd)
        return std::nullopt;
    return valid_utf8(convert(*cd, bytes));
}

std::string decode_header(std::string_view raw)
{
    std::string out;
    std::size_t pos = 0;
    // Adjacent words in one charset are joined before conversion: senders split multi-byte characters.
    std::string pending_charset, pending_bytes;
    const auto flush = [&] {
        if (pending_charset.empty())
            return;
        auto text = to_utf8(pending_bytes, pending_charset);
        if (!text)
            throw ReadError("Unknown charset: " + valid_utf8(pending_charset));
        out += *text;
        pending_charset.clear();
        pending_bytes.clear();
    };
    while (auto word = next_encoded_word(raw, pos)) {
        const std::string_view between = raw.substr(pos, word->begin - pos);
        // Blanks between two encoded words only separate them.
        if (pending_charset.empty() || !all_blank(between)) {
            flush();
            append_valid_utf8(between, out);
        }
        // A word in a different charset ends the pending run, so each run is converted with its
        // own charset.
        if (!pending_charset.empty() && !iequals(pending_charset, word->charset))
            flush();
        pending_charset = word->charset;
        pending_bytes += word->bytes;
        pos = word->end;
    }
    // The last run is flushed before the plain tail is appended, which keeps the output in header
    // order.
    flush();
    append_valid_utf8(raw.substr(pos), out);
    return out;
}

std::string html_to_text(std::string_view html)
{
    if (html.empty())
        return {};
    htmlSAXHandler handler {};
    handler.startElement = html_start;
    handler.endElement = html_end;
    handler.characters = html_text;
    handler.ignorableWhitespace = html_text;
    handler.cdataBlock = html_text; // script and style content

    init_libxml2();
    HtmlState state;
    // The parser takes an int length, so longer input is clamped and only its first INT32_MAX
    // bytes are parsed.
    const int size = html.size() > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(html.size());
    state.ctxt = htmlCreateMemoryParserCtxt(html.data(), size);
    if (!state.ctxt)
        return {};
    // The handler is copied into the context's own SAX block so the callbacks replace the default
    // tree building. `userData` sends them to `state`.
    std::memcpy(state.ctxt->sax, &handler, sizeof handler);
    state.ctxt->userData = &state;
    htmlCtxtUseOptions(state.ctxt, HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    // The text is UTF-8 already; a <meta charset> in it must not switch the decoding.
    if (xmlCharEncodingHandlerPtr utf8 = xmlFindCharEncodingHandler("UTF-8"))
        xmlSwitchToEncoding(state.ctxt, utf8);
    htmlParseDocument(state.ctxt);
    htmlFreeParserCtxt(state.ctxt);
    // Text from the callbacks is made valid UTF-8 before line breaks are folded and blanks
    // trimmed.
    return std::string(trim_unicode(fold_line_breaks(valid_utf8(state.out))));
}

std::optional<std::int64_t> parse_date(std::string_view text)
{
    init_gmime();
    const std::string date(text);
    GDateTime* parsed = g_mime_utils_header_decode_date(date.c_str());
    if (!parsed)
        return std::nullopt;
    // The microseconds are taken before the unref and added to the seconds at the end.
    const std::int64_t micros = g_date_time_get_microsecond(parsed);
    // The zone is the last word once comments are removed.
    std::string bare;
    int depth = 0;
    // Comments, nested ones included, are removed before the zone is found. For example, a text
    // ending in "+0100 (X)" gives the zone "+0100".
    for (const char c : date) {
        if (c == '(')
            ++depth;
        else if (c == ')' && depth > 0)
            --depth;
        else if (depth == 0)
            bare += c;
    }
    const std::size_t end = bare.find_last_not_of(" \t\r\n");
    // If the trimmed text contains no blank, `find_last_of` returns npos, and npos + 1 wraps to 0,
    // so the zone is the whole text.
    const std::size_t start = end == std::string::npos ? 0 : bare.find_last_of(" \t\r\n", end) + 1;
    const std::string zone = end == std::string::npos ? std::string() : bare.substr(start, end - start + 1);
    bool zoned;
    // A numeric zone counts unless it is "-0000". A zone name counts only if it is UT, UTC or GMT,
    // or if GMime gave it a nonzero offset. Any other name falls back to local time.
    if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')
        && zone.find_first_not_of("0123456789", 1) == std::string::npos)
        zoned = zone != "-0000";
    else
        zoned = iequals(zone, "UT") || iequals(zone, "UTC") || iequals(zone, "GMT")
            || g_date_time_get_utc_offset(parsed) != 0;
    std::int64_t seconds;
    if (zoned) {
        seconds = g_date_time_to_unix(parsed);
    } else {
        std::tm tm {};
        tm.tm_year = g_date_time_get_year(parsed) - 1900;
        tm.tm_mon = g_date_time_get_month(parsed) - 1;
        tm.tm_mday = g_date_time_get_day_of_month(parsed);
        tm.tm_hour = g_date_time_get_hour(parsed);
        tm.tm_min = g_date_time_get_minute(parsed);
        tm.tm_sec = g_date_time_get_second(parsed);
        // A negative `tm_isdst` lets `mktime` decide daylight saving for that wall-clock time in
        // the local zone.
        tm.tm_isdst = -1;
        seconds = static_cast<std::int64_t>(std::mktime(&tm));
    }
    g_date_time_unref(parsed);
    return seconds * 1000000 + micros;
}

ReaderView read_for_reader(const std::filesystem::path& path, std::string_view no_subject, std::string_view no_content)
{
    ReaderView view;
    try {
        // Fields are filled in order, so a `ReadError` thrown while decoding the Subject, for
        // example for an unknown charset, leaves `from` set while `subject`, `date` and the body
        // text from `extract_body` are never reached.
        const Message message = Message::read_file(path);
        view.from = decode_header(message.header("From").value_or(""));
        const auto subject = message.header("Subject");
        view.subject = subject ? decode_header(*subject) : std::string(no_subject);
        // The Date is only made valid UTF-8, not parsed or decoded.
        view.date = valid_utf8(message.header("Date").value_or(""));
        view.body = message.extract_body(no_content);
    } catch (const ReadError& e) {
        view.body = std::string("Read error: ") + e.what();
    }
    return view;
}

} // namespace velloran::mail_reader
