/*
 * Implements a read-only IMAP client. A bounded reader splits each server response into lines and
 * the literals announced at their ends. Small parsers pull status words, capabilities, SEARCH
 * numbers, LIST names and FETCH items out of those responses. ImapClient sends every ordinary
 * command through _command, which tags it, sends arguments quoted or as literals, and gathers
 * untagged responses under count and byte limits until the tagged reply. Message bodies take a
 * pipelined path instead: request_message only writes, and next_message routes replies to queued
 * requests by number and tag. _usable is cleared around each exchange and set again only when the
 * stream is back in step.
 */
#include "core/mail/imap_client.h"

#include "core/common/text_util.h"
#include "core/mail/tls_stream.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace velloran::imap_client {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Walks one sequence at a time: the lead byte gives the count of continuation bytes and the
// starting bits. A stray continuation byte or a lead from 0xF8 up falls into the final else and
// fails.
bool valid_utf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The extra continuation bytes sit at i+1..i+extra, so i+extra must be a valid index; a
        // sequence cut off at the end of the text fails here.
        if (i + extra >= s.size())
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The smallest code point each length may carry, so overlong forms are refused: C0 80
        // decodes to 0, below 0x80, and fails. Surrogates and values past 0x10FFFF fail as well.
        static constexpr std::uint32_t min_for[] = { 0, 0x80, 0x800, 0x10000 };
        if (cp < min_for[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// Tokens of a response, walking its lines and literals in order.
enum class Kind { atom, string, open, close, end };

struct Token
{
    Kind kind = Kind::end;
    std::string_view text; // atom text, or the raw content of a quoted string
    // Literal i follows lines[i], so the index of the line that announced it is also the literal's
    // index.
    int literal = -1; // index into literals for a string sent as a literal
};

// Reads tokens across a response's lines in order. After a line that ends with a literal
// announcement it yields the literal as one string and moves on to the next line. It holds a
// reference, so the response must outlive it.
class Tokenizer
{
public:
    explicit Tokenizer(const ImapResponse& r)
        : _r(r)
    { }

    Token next()
    {
        for (;;) {
            // _line never passes the last line: it only advances past a line that announced a
            // literal, and every literal has a following line.
            const std::string_view line = _r.lines[_line];
            while (_pos < line.size() && line[_pos] == ' ')
                ++_pos;
            // The end of a line that announced no literal ends the response, so every later call
            // also returns end.
            if (_pos >= line.size())
                return { Kind::end, {}, -1 };
            const char c = line[_pos];
            if (c == '(') {
                ++_pos;
                return { Kind::open, line.substr(_pos - 1, 1), -1 };
            }
            if (c == ')') {
                ++_pos;
                return { Kind::close, line.substr(_pos - 1, 1), -1 };
            }
            // Skips over backslash escapes so an escaped quote does not end the string. The text
            // stays escaped, and unquote removes the escapes later.
            if (c == '"') {
                std::size_t i = _pos + 1;
                while (i < line.size() && line[i] != '"')
                    i += line[i] == '\\' ? 2 : 1;
                if (i >= line.size())
                    throw std::runtime_error("unterminated quoted string in server reply");
                Token t { Kind::string, line.substr(_pos + 1, i - _pos - 1), -1 };
                _pos = i + 1;
                return t;
            }
            if (c == '{') {
                // A literal announcement ends its line; the literal follows.
                const auto size = literal_size(line.substr(_pos));
                if (!size || _line >= _r.literals.size())
                    throw std::runtime_error("malformed literal in server reply");
                // The token's text is the whole literal, which is never split or unescaped.
                Token t { Kind::string, _r.literals[_line], static_cast<int>(_line) };
                ++_line;
                _pos = 0;
                return t;
            }
            // An atom runs to a space, paren, quote or brace outside square brackets. "*" and "12"
            // in "* 12 FETCH (" each come out as atoms this way.
            std::size_t i = _pos;
            int depth = 0; // section brackets such as BODY[HEADER.FIELDS (A B)] hold spaces and parens
            while (i < line.size()) {
                const char d = line[i];
                if (d == '[')
                    ++depth;
                else if (d == ']' && depth > 0)
                    --depth;
                else if (depth == 0 && (d == ' ' || d == '(' || d == ')' || d == '"' || d == '{'))
                    break;
                ++i;
            }
            Token t { Kind::atom, line.substr(_pos, i - _pos), -1 };
            _pos = i;
            return t;
        }
    }

private:
    // Only read; fetch_item moves a literal out of the same response after its token has been
    // taken.
    const ImapResponse& _r;
    std::size_t _line = 0;
    std::size_t _pos = 0;
};

// The leading digit check rejects signs and spaces. from_chars must use up the whole text and fit
// 32 bits, so "4294967296" or "12x" give nothing.
std::optional<std::uint32_t> parse_number(std::string_view s)
{
    std::uint32_t n = 0;
    if (s.empty() || !is_digit(s[0]))
        return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return n;
}

// Drops each backslash and keeps the character after it, so a\"b becomes a"b. A lone backslash at
// the very end is kept.
std::string unquote(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size())
            ++i;
        out += raw[i];
    }
    return out;
}

// Skips one value (atom, string or parenthesised list) whose first token is t.
void skip_value(Tokenizer& tok, Token t)
{
    // A value cannot begin with a close paren or the end of the response.
    if (t.kind == Kind::close || t.kind == Kind::end)
        throw std::runtime_error("malformed FETCH reply");
    // An atom or string is one token and is already consumed. An open paren is tracked until its
    // matching close, nested lists included.
    int depth = t.kind == Kind::open ? 1 : 0;
    while (depth > 0) {
        const Token u = tok.next();
        if (u.kind == Kind::end)
            throw std::runtime_error("malformed FETCH reply");
        depth += u.kind == Kind::open ? 1 : u.kind == Kind::close ? -1 : 0;
    }
}

// The word must end at a space or at the end of the line, so "* OKAY" does not count as OK.
bool untagged_is(std::string_view line, std::string_view word)
{
    // "* WORD ..." with the word matched without regard to case.
    if (line.size() < 2 + word.size() || line.substr(0, 2) != "* ")
        return false;
    const std::string_view rest = line.substr(2);
    return text::starts_with_icase(rest, word) && (rest.size() == word.size() || rest[word.size()] == ' ');
}

} // namespace

// Reads the digits between the last '{' and a final '}', so "* 3 FETCH (BODY[] {2048}" gives 2048
// and "{}" or "{12a}" give nothing.
std::optional<std::size_t> literal_size(std::string_view line)
{
    if (line.empty() || line.back() != '}')
        return std::nullopt;
    const std::size_t open = line.rfind('{');
    if (open == std::string_view::npos)
        return std::nullopt;
    const std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    if (digits.empty())
        return std::nullopt;
    std::size_t n = 0;
    for (char c : digits) {
        if (!is_digit(c))
            return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
        // The check runs after each digit, so an announcement of any length throws before n can
        // overflow.
        if (n > MAX_LITERAL_BYTES)
            throw std::runtime_error(
                "server announced a literal larger than " + std::to_string(MAX_LITERAL_BYTES) + " bytes");
    }
    return n;
}

// Keeps reading while each new line ends in a literal announcement. That line, the announced
// bytes, then the next line all belong to the same response.
ImapResponse read_response(Connection& connection)
{
    ImapResponse r;
    std::size_t total = 0;
    for (;;) {
        r.lines.push_back(connection.read_line(Connection::MAX_LINE_BYTES));
        total += r.lines.back().size();
        const auto size = literal_size(r.lines.back());
        if (!size)
            return r;
        if (r.literals.size() >= MAX_LITERALS)
            throw std::runtime_error("server reply holds too many literals");
        total += *size;
        // Lines and literals together are held to one maximal literal plus one maximal line, and
        // at most MAX_LITERALS literals are kept.
        if (total > MAX_LITERAL_BYTES + Connection::MAX_LINE_BYTES)
            throw std::runtime_error("server reply is too large");
        r.literals.emplace_back();
        connection.read_exact(*size, r.literals.back());
    }
}

std::optional<bool> tagged_status(std::string_view line, std::string_view tag)
{
    // The tag must be followed directly by a space, so tag V1 does not match a line of V12.
    if (line.size() <= tag.size() || line.substr(0, tag.size()) != tag || line[tag.size()] != ' ')
        return std::nullopt;
    const std::string_view rest = line.substr(tag.size() + 1);
    const auto word = [&](std::string_view w) {
        return text::starts_with_icase(rest, w) && (rest.size() == w.size() || rest[w.size()] == ' ');
    };
    if (word("OK"))
        return true;
    if (word("NO") || word("BAD"))
        return false;
    // A line with this command's tag but a status word other than OK, NO or BAD is not a valid
    // reply and ends the command.
    throw std::runtime_error("malformed tagged reply: " + std::string(line.substr(0, 200)));
}

// For "V2 OK [CAPABILITY IMAP4rev1 IDLE] done" the text after the second space must begin with the
// code. The names are split on spaces, empty pieces are skipped and ASCII letters are upper-cased,
// giving IMAP4REV1 and IDLE.
std::optional<std::vector<std::string>> capabilities(std::string_view line)
{
    constexpr std::string_view command = "* CAPABILITY";
    constexpr std::string_view code_start = "[CAPABILITY ";
    std::string_view list;
    if (untagged_is(line, "CAPABILITY")) {
        list = line.substr(command.size());
    } else {
        // "TAG STATUS [CAPABILITY a b] text"
        const std::size_t first = line.find(' ');
        // When there is no first space, there is no second one either.
        const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second == std::string_view::npos)
            return std::nullopt;
        const std::string_view code = line.substr(second + 1);
        const std::size_t end = code.find(']');
        if (!text::starts_with_icase(code, code_start) || end == std::string_view::npos)
            return std::nullopt;
        list = code.substr(code_start.size(), end - code_start.size());
    }
    std::vector<std::string> names;
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t sp = std::min(list.find(' ', at), list.size());
        if (sp > at) {
            std::string name(list.substr(at, sp - at));
            for (char& c : name)
                c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            names.push_back(std::move(name));
        }
        at = sp + 1;
    }
    return names;
}

// Only the first line is read; a literal in a SEARCH reply is refused.
std::optional<std::vector<std::uint32_t>> search_numbers(const ImapResponse& response)
{
    if (!untagged_is(response.lines[0], "SEARCH"))
        return std::nullopt;
    if (!response.literals.empty())
        throw std::runtime_error("malformed SEARCH reply");
    std::vector<std::uint32_t> numbers;
    // Skips the eight characters of "* SEARCH", which untagged_is has already matched in any case.
    std::string_view rest = std::string_view(response.lines[0]).substr(8);
    while (!rest.empty()) {
        if (rest[0] == ' ') {
            rest.remove_prefix(1);
            continue;
        }
        const std::size_t sp = rest.find(' ');
        const auto n = parse_number(rest.substr(0, sp));
        // Message sequence numbers start at 1, so 0 is rejected along with anything that is not a
        // 32-bit number.
        if (!n || *n == 0)
            throw std::runtime_error("malformed SEARCH reply");
        numbers.push_back(*n);
        rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp);
    }
    return numbers;
}

// For `* LIST (\HasNoChildren) "/" "INBOX"` the name is INBOX. For `* LIST () "/" Sent` it is
// Sent, taken after the last quote. Quoted names are returned with any escapes left as sent.
std::optional<std::string> list_folder(const ImapResponse& response)
{
    const std::string& line = response.lines[0];
    if (!untagged_is(line, "LIST"))
        return std::nullopt;
    // A name sent as a literal is the reply's last literal and is taken as it stands, only
    // trimmed.
    if (!response.literals.empty()) {
        const std::string& name = response.literals.back();
        if (!valid_utf8(name))
            throw std::runtime_error("LIST reply is not valid UTF-8");
        const std::string_view trimmed = text::trim(name);
        return trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
    }
    if (!valid_utf8(line))
        throw std::runtime_error("LIST reply is not valid UTF-8");
    const std::size_t last = line.rfind('"');
    if (last == std::string::npos)
        return std::nullopt;
    std::string_view name;
    if (last == line.size() - 1) {
        // The guard on 0 keeps last - 1 from wrapping when the quote is the line's first
        // character.
        const std::size_t before = last == 0 ? std::string::npos : line.rfind('"', last - 1);
        if (before == std::string::npos)
            return std::nullopt;
        name = std::string_view(line).substr(before + 1, last - before - 1);
    } else {
        name = std::string_view(line).substr(last + 1);
    }
    name = text::trim(name);
    if (name.empty())
        return std::nullopt;
    return std::string(name);
}

namespace {

// The item as the server names it in its reply; fetch_message_ids sends the part after its first
// four characters behind BODY.PEEK.
constexpr std::string_view MESSAGE_ID_ITEM = "BODY[HEADER.FIELDS (MESSAGE-ID)]";

// "* n FETCH (" read from tok; the number, or nothing for another response.
std::optional<std::uint32_t> fetch_start(Tokenizer& tok)
{
    // Each check reads one token. "* 12 FETCH (" yields 12, while "* OK" or "* 12 EXISTS" yield
    // nothing.
    if (tok.next().text != "*")
        return std::nullopt;
    const Token num = tok.next();
    const Token word = tok.next();
    if (num.kind != Kind::atom || word.kind != Kind::atom || !text::starts_with_icase(word.text, "FETCH")
        || word.text.size() != 5)
        return std::nullopt;
    return parse_number(num.text);
}

// The data of one item (matched without regard to case) of an untagged FETCH reply for number.
std::optional<std::string> fetch_item(ImapResponse& response, std::uint32_t number, std::string_view item)
{
    // Only a reply that is a FETCH for the same number is parsed further; any other reply gives
    // nothing, not an error.
    Tokenizer tok(response);
    if (fetch_start(tok) != number)
        return std::nullopt;
    if (tok.next().kind != Kind::open)
        throw std::runtime_error("malformed FETCH reply");
    for (;;) {
        const Token key = tok.next();
        if (key.kind == Kind::close)
            return std::nullopt;
        if (key.kind != Kind::atom)
            throw std::runtime_error("malformed FETCH reply");
        const Token value = tok.next();
        // Same length plus a case-insensitive prefix match amounts to a case-insensitive equal
        // match.
        if (key.text.size() == item.size() && text::starts_with_icase(key.text, item)) {
            if (value.kind == Kind::string) {
                if (value.literal >= 0)
                    return std::move(response.literals[static_cast<std::size_t>(value.literal)]);
                return unquote(value.text);
            }
            if (value.kind == Kind::atom && value.text.size() == 3 && text::starts_with_icase(value.text, "NIL"))
                return std::string();
            throw std::runtime_error("malformed FETCH reply");
        }
        // Values of other items, such as FLAGS lists, are read past so that the next key lines up.
        skip_value(tok, value);
    }
}

} // namespace

std::optional<std::string> fetch_message_data(ImapResponse& response, std::uint32_t number)
{
    return fetch_item(response, number, "BODY[]");
}

std::optional<std::string> fetch_message_id_data(ImapResponse& response, std::uint32_t number)
{
    return fetch_item(response, number, MESSAGE_ID_ITEM);
}

std::optional<std::uint32_t> fetch_number(const ImapResponse& response)
{
    Tokenizer tok(response);
    return fetch_start(tok);
}

// Joins only runs that rise by one in the caller's order: {3,4,5,9,2} gives "3:5,9,2". The
// UINT32_MAX check keeps numbers[j] + 1 from wrapping to 0.
std::string sequence_set(std::span<const std::uint32_t> numbers)
{
    std::string set;
    for (std::size_t i = 0; i < numbers.size();) {
        std::size_t j = i;
        while (j + 1 < numbers.size() && numbers[j] != UINT32_MAX && numbers[j + 1] == numbers[j] + 1)
            ++j;
        if (!set.empty())
            set += ',';
        set += std::to_string(numbers[i]);
        if (j > i)
            set += ':' + std::to_string(numbers[j]);
        i = j + 1;
    }
    return set;
}

std::optional<std::string> quoted(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // 8-bit, CR, LF and NUL bytes cannot go in a quoted string. _command sends such text as a
        // literal instead, or refuses it when it holds NUL.
        if (u == 0 || u == '\r' || u == '\n' || u >= 0x80)
            return std::nullopt;
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

} // namespace velloran::imap_client

namespace velloran {

using namespace imap_client;

// The greeting must be "* OK" or "* PREAUTH". Its [CAPABILITY ...] code, if any, is kept so
// unselect may not need to ask.
ImapClient::ImapClient(Connection& connection, imap_client::Limits limits)
    : _connection(connection)
    , _limits(limits)
{
    const ImapResponse greeting = read_response(_connection);
    const std::string& line = greeting.lines[0];
    if (!untagged_is(line, "OK") && !untagged_is(line, "PREAUTH"))
        throw std::runtime_error("unexpected server greeting: " + line.substr(0, 200));
    _note_capabilities(line);
}

void ImapClient::_note_capabilities(std::string_view line)
{
    if (auto names = capabilities(line))
        _capabilities = std::move(names);
}

// Runs for every response that is neither the tagged reply nor a wanted continuation. A BYE during
// any command other than LOGOUT ends the session.
void ImapClient::_untagged(const std::string& line, std::string_view verb)
{
    if (untagged_is(line, "BYE")) {
        _saw_bye = true;
        if (verb != "LOGOUT")
            throw std::runtime_error("server closed the session: " + line.substr(2, 300));
    }
    // Any line that is not untagged, including a "+" nobody waited for or a stranger's tag, breaks
    // the exchange.
    if (line.size() < 2 || line.substr(0, 2) != "* ")
        throw std::runtime_error("unexpected server reply: " + line.substr(0, 200));
    _note_capabilities(line);
}

// bytes never exceeds the limit after an earlier successful call, so the subtraction gives the
// room left without size + bytes overflowing.
void ImapClient::_bound(const ImapResponse& r, std::string_view verb, std::size_t& count, std::size_t& bytes) const
{
    std::size_t size = 0;
    for (const std::string& part : r.lines)
        size += part.size();
    for (const std::string& part : r.literals)
        size += part.size();
    if (count >= _limits.untagged)
        throw std::runtime_error(
            "server sent more than " + std::to_string(_limits.untagged) + " responses to " + std::string(verb));
    if (size > _limits.untagged_bytes - bytes)
        throw std::runtime_error("server sent more than " + std::to_string(_limits.untagged_bytes)
            + " bytes of responses to " + std::string(verb));
    ++count;
    bytes += size;
}

std::vector<ImapResponse> ImapClient::_command(std::string_view name, std::initializer_list<std::string_view> strings)
{
    // Outstanding pipelined fetches must be read first, or their replies would be taken for this
    // command's.
    _drop_requests();
    if (!_usable)
        throw std::runtime_error("the connection is unusable after an earlier failure");
    // Until the tagged reply has arrived, a failure leaves the stream out of step with the commands.
    _usable = false;
    // Tags are V1, V2 and so on, one counter shared with request_message, so no two commands in a
    // session share a tag.
    const std::string tag = "V" + std::to_string(_next_tag++);
    // The first word names the command in errors and tells _untagged whether a BYE is expected.
    const std::string verb(name.substr(0, name.find(' ')));
    std::vector<ImapResponse> untagged;
    std::size_t untagged_bytes = 0;
    std::size_t untagged_count = 0;
    // Reads responses until the tagged one; true when a continuation request came first.
    const auto await = [&](bool want_continuation) {
        for (;;) {
            ImapResponse r = read_response(_connection);
            const std::string& line = r.lines[0];
            // A continuation is looked for only while a literal waits to be sent.
            if (want_continuation && !line.empty() && line[0] == '+')
                return;
            if (const auto ok = tagged_status(line, tag)) {
                // A tagged reply of any kind puts the stream back in step, so a NO or BAD throws
                // with the session still usable.
                _usable = true;
                if (*ok)
                    _note_capabilities(line);
                // A tagged OK while a literal is still unsent means the command ended early, so it
                // is treated as a failure.
                if (*ok && !want_continuation)
                    return;
                throw std::runtime_error(verb + " failed: " + line.substr(tag.size() + 1, 300));
            }
            _untagged(line, verb);
            _bound(r, verb, untagged_count, untagged_bytes);
            untagged.push_back(std::move(r));
        }
    };

    std::string out = tag + " " + std::string(name);
    for (std::string_view s : strings) {
        out += ' ';
        if (const auto q = quoted(s)) {
            out += *q;
            continue;
        }
        // NUL bytes cannot be sent even as a plain literal, so they are refused before anything is
        // written.
        if (s.find('\0') != std::string_view::npos)
            throw std::runtime_error("a command argument holds a NUL byte");
        // A literal: announce it, wait for the go-ahead, then send the bytes as they are.
        out += "{" + std::to_string(s.size()) + "}\r\n";
        _connection.write_all(out);
        await(true);
        // The literal's bytes start the next chunk; the following argument's space or the final
        // CRLF is added to them.
        out.assign(s);
    }
    out += "\r\n";
    _connection.write_all(out);
    await(false);
    return untagged;
}

// Both arguments go through _command, so a password with 8-bit bytes is sent as a literal.
void ImapClient::login(const std::string& user, const std::string& password)
{
    // Servers may offer more once logged in; what they said before no longer counts.
    _capabilities.reset();
    _command("LOGIN", { user, password });
}

std::vector<std::string> ImapClient::list()
{
    std::vector<std::string> folders;
    // Untagged replies other than LIST give nothing from list_folder and are ignored.
    for (const ImapResponse& r : _command("LIST \"\" \"*\"")) {
        if (auto name = list_folder(r))
            folders.push_back(std::move(*name));
    }
    return folders;
}

void ImapClient::examine(const std::string& folder)
{
    _command("EXAMINE", { folder });
}

std::vector<std::uint32_t> ImapClient::search_all()
{
    std::vector<std::uint32_t> numbers;
    for (const ImapResponse& r : _command("SEARCH ALL")) {
        if (auto some = search_numbers(r))
            numbers.insert(numbers.end(), some->begin(), some->end());
    }
    return numbers;
}

// Answers every place in numbers, repeats included, from a single FETCH round trip; places left
// empty had no reply carrying the item.
std::vector<std::optional<std::string>> ImapClient::fetch_message_ids(std::span<const std::uint32_t> numbers)
{
    std::vector<std::optional<std::string>> ids(numbers.size());
    if (numbers.empty())
        return ids;
    // A number may stand more than once in a list of the caller's; each place gets the lines.
    std::vector<std::pair<std::uint32_t, std::size_t>> places;
    places.reserve(numbers.size());
    for (std::size_t i = 0; i < numbers.size(); ++i)
        places.emplace_back(numbers[i], i);
    // Sorting by (number, index) groups the places of each number, so lower_bound with index 0
    // finds the first of them.
    std::sort(places.begin(), places.end());
    for (ImapResponse& r :
        _command("FETCH " + sequence_set(numbers) + " (BODY.PEEK" + std::string(MESSAGE_ID_ITEM.substr(4)) + ")")) {
        const auto number = fetch_number(r);
        if (!number)
            continue;
        auto at = std::lower_bound(places.begin(), places.end(), std::make_pair(*number, std::size_t { 0 }));
        // Only the first usable reply for a number is kept; a later repeat for the same number is
        // ignored.
        if (at == places.end() || at->first != *number || ids[at->second])
            continue;
        auto lines = fetch_message_id_data(r, *number);
        // A reply for this number without the item leaves all of its places empty.
        for (; lines && at != places.end() && at->first == *number; ++at)
            ids[at->second] = *lines;
    }
    return ids;
}

// Writes without reading. The request is queued only after the write succeeds, and _usable stays
// false if the write throws.
void ImapClient::request_message(std::uint32_t number)
{
    if (!_usable)
        throw std::runtime_error("the connection is unusable after an earlier failure");
    std::string tag = "V" + std::to_string(_next_tag++);
    _usable = false;
    _connection.write_all(tag + " FETCH " + std::to_string(number) + " BODY.PEEK[]\r\n");
    _usable = true;
    _requests.push_back({ std::move(tag), number, std::nullopt, std::nullopt });
}

// Reads until the oldest request has its tagged reply. Replies that belong to later requests are
// stored in those requests.
std::string ImapClient::next_message()
{
    if (_requests.empty())
        throw std::logic_error("no message was requested");
    if (!_usable)
        throw std::runtime_error("the connection is unusable after an earlier failure");
    _usable = false;
    // Data held for later requests counts against the bounds of this wait.
    std::size_t count = 0;
    std::size_t bytes = 0;
    // Starting from the data already held for later requests keeps the total held in memory across
    // several waits under one limit.
    for (const Request& q : _requests)
        bytes += q.data ? q.data->size() : 0;
    while (!_requests.front().done) {
        ImapResponse r = read_response(_connection);
        const std::string& line = r.lines[0];
        // Picks the first unfinished request with this tag. A NO or BAD still marks it done, with
        // its refusal saved for the caller.
        const auto tagged = std::find_if(_requests.begin(), _requests.end(), [&](Request& q) {
            const auto ok = q.done ? std::nullopt : tagged_status(line, q.tag);
            if (ok && !*ok)
                q.refusal = "FETCH failed: " + line.substr(q.tag.size() + 1, 300);
            return ok.has_value();
        });
        if (tagged != _requests.end()) {
            tagged->done = true;
            continue;
        }
        _untagged(line, "FETCH");
        _bound(r, "FETCH", count, bytes);
        const auto number = fetch_number(r);
        // Data goes to the first unfinished request for that number that has none yet, so two
        // requests for one number are filled in order.
        const auto owner = std::find_if(_requests.begin(), _requests.end(),
            [&](const Request& q) { return number == q.number && !q.data && !q.done; });
        if (owner != _requests.end())
            owner->data = fetch_message_data(r, owner->number);
    }
    Request request = std::move(_requests.front());
    _requests.pop_front();
    _usable = true;
    // _usable is already back to true here, so a refused or empty fetch leaves the session able to
    // carry on.
    if (request.refusal)
        throw std::runtime_error(*request.refusal);
    if (!request.data)
        throw std::runtime_error("FETCH " + std::to_string(request.number) + " returned no message data");
    return std::move(*request.data);
}

// Reads and drops each outstanding reply. Refusals are swallowed, but an error that leaves the
// stream out of step is thrown again.
void ImapClient::_drop_requests()
{
    while (!_requests.empty()) {
        try {
            next_message();
        } catch (const std::runtime_error&) {
            if (!_usable)
                throw;
        }
    }
}

void ImapClient::unselect()
{
    // Capabilities are unknown after login unless its reply listed them; the untagged CAPABILITY
    // reply fills them in through _untagged.
    if (!_capabilities)
        _command("CAPABILITY");
    const auto offered = [&](std::string_view name) {
        return _capabilities && std::find(_capabilities->begin(), _capabilities->end(), name) != _capabilities->end();
    };
    // UNSELECT is part of IMAP4rev2.
    if (offered("UNSELECT") || offered("IMAP4REV2"))
        _command("UNSELECT");
}

// _untagged lets a BYE pass during LOGOUT and sets _saw_bye, so an error after that BYE still
// counts as a finished logout.
void ImapClient::logout()
{
    try {
        _command("LOGOUT");
    } catch (const std::runtime_error&) {
        // Some servers hang up right after their BYE; that is a finished logout.
        if (!_saw_bye)
            throw;
    }
}

} // namespace velloran
