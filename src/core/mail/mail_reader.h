#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Reading stored .eml files for the offline mail browser: headers, readable body text, dates.
// Every text handed out is valid UTF-8.
namespace velloran::mail_reader {

// A file that cannot be read or parsed, or a header that cannot be decoded; what() is the text shown.
class ReadError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class Message
{
public:
    enum class Part { whole, headers };

    // Throw ReadError when the bytes are not a mail message / the file cannot be read. Reading only the
    // headers stops at the first empty line; such a message has no body.
    static Message parse(std::string_view bytes);
    static Message read_file(const std::filesystem::path& path, Part part = Part::whole);

    Message(Message&&) noexcept;
    Message& operator=(Message&&) noexcept;
    ~Message();

    // The first header of that name (any case) as stored: unfolded, without the blanks after the colon.
    // Raw bytes, not decoded; nothing when the header is absent.
    std::optional<std::string> header(std::string_view name) const;

    // The plain-text parts joined with "\n"; else the HTML parts as text; else `no_content`.
    // Attachments and parts in a charset the system does not know are left out.
    std::string extract_body(std::string_view no_content) const;

private:
    struct Impl;
    explicit Message(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> _impl;
};

// RFC 2047 encoded words (B and Q) decoded and converted from their charsets; the text between them is
// kept. Undecodable bytes become U+FFFD. Throws ReadError for a charset the system does not know.
std::string decode_header(std::string_view raw);

// Plain text of an HTML body: script and style skipped, line breaks for br, p, div, tr, li and h1-h4,
// runs of three or more line breaks folded to two, trimmed.
std::string html_to_text(std::string_view html);

// Bytes in a charset as UTF-8 with U+FFFD for bytes that do not fit; nothing for an unknown charset.
std::optional<std::string> to_utf8(std::string_view bytes, std::string_view charset);

// An RFC 5322 date-time as microseconds since the epoch. A date without a usable zone ("-0000", none, an
// unknown name) is a wall-clock time of the local zone. Nothing when the text is not a date-time.
std::optional<std::int64_t> parse_date(std::string_view text);

// What the reader pane shows for one file. A line is set only when it was reached before a failure;
// on a failure `body` is "Read error: {error}".
struct ReaderView
{
    std::optional<std::string> from;
    std::optional<std::string> subject;
    std::optional<std::string> date;
    std::string body;
};

// `no_subject` stands for a missing Subject header, `no_content` for a body without usable text.
ReaderView read_for_reader(const std::filesystem::path& path, std::string_view no_subject, std::string_view no_content);

} // namespace velloran::mail_reader
