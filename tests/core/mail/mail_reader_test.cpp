/*
 * Tests for mail_reader: parsing a raw message into headers and MIME parts, picking readable body
 * text, turning HTML into plain text, decoding RFC 2047 encoded words in headers, parsing Date
 * headers into microseconds since the epoch, and building the reader view. Most checks are
 * parameterised tables of input and expected output, each case named for what it shows. Failures
 * surface as mail_reader::ReadError from the parsing calls, while read_for_reader turns them into
 * a "Read error:" body and stops filling fields at the first failure.
 */
#include "core/mail/mail_reader.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace velloran;
using mail_reader::Message;

namespace {

// Fallback passed to extract_body; returned when no part yields readable text.
constexpr const char* NO_CONTENT = "(no content)";

// Parses the whole raw message and extracts its body in one step, so a parse failure throws out of
// the test.
std::string body_of(const std::string& message)
{
    return Message::parse(message).extract_body(NO_CONTENT);
}

std::string multipart(const std::string& type, const std::string& parts_with_headers)
{
    // The boundary is the quoted BB and the closing --BB-- ends the part list; callers supply
    // parts already framed by part.
    return "Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: multipart/" + type + "; boundary=\"BB\"\r\n\r\n"
        + parts_with_headers + "--BB--\r\n";
}

std::string part(const std::string& headers, const std::string& content)
{
    // Each part opens with its boundary line and has a blank line after its headers; an empty
    // headers string gives a part with no headers at all.
    return "--BB\r\n" + headers + "\r\n" + content + "\r\n";
}

struct BodyCase
{
    const char* name;
    std::string message;
    std::string body;
};

class BodyTest : public ::testing::TestWithParam<BodyCase>
{
};

TEST_P(BodyTest, ExtractsReadableText)
{
    EXPECT_EQ(body_of(GetParam().message), GetParam().body);
}

const std::string HTML = "Content-Type: text/html; charset=utf-8\r\n";
const std::string PLAIN = "Content-Type: text/plain; charset=utf-8\r\n";

// Cases show the body rules: plain beats HTML in an alternative; text parts of a mixed message
// join with newlines, a part without Content-Type counting as text; attachment parts are skipped
// but not their children; a message/rfc822 part is walked; an unknown-charset part is skipped, not
// fatal; NO_CONTENT comes only when nothing readable is left. Transfer encodings are undone before
// charset conversion, a quoted-printable soft break joins its lines, each invalid byte becomes one
// U+FFFD, and CRLF becomes LF.
INSTANTIATE_TEST_SUITE_P(Cases, BodyTest,
    ::testing::Values(
        BodyCase { "plain_beats_html",
            multipart("alternative", part(PLAIN, "plain words") + part(HTML, "<p>html words</p>")), "plain words" },
        BodyCase { "html_only", multipart("alternative", part(HTML, "a<br><br><br><br>b")), "a\n\nb" },
        BodyCase { "several_plain_parts_joined",
            multipart("mixed", part(PLAIN, "one") + part("", "two (no Content-Type)")), "one\ntwo (no Content-Type)" },
        BodyCase { "attachment_only_text",
            multipart("mixed",
                part("Content-Type: text/plain\r\nContent-Disposition: attachment; filename=a.txt\r\n", "secret")),
            NO_CONTENT },
        // Only the part that carries the header is skipped, not the parts inside it.
        BodyCase { "attachment_container_children_kept",
            multipart("mixed",
                "--BB\r\nContent-Type: multipart/alternative; boundary=\"CC\"\r\nContent-Disposition: "
                "attachment\r\n\r\n"
                "--CC\r\n"
                    + PLAIN + "\r\ninner\r\n--CC--\r\n"),
            "inner" },
        BodyCase { "attached_message_is_walked",
            multipart("mixed",
                part(PLAIN, "outer")
                    + part("Content-Type: message/rfc822\r\n",
                        "Subject: fwd\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nforwarded text")),
            "outer\nforwarded text" },
        BodyCase { "unknown_charset_part_skipped",
            multipart("mixed",
                part("Content-Type: text/plain; charset=x-no-such-charset\r\n", "lost") + part(HTML, "<b>kept</b>")),
            "kept" },
        BodyCase { "only_unknown_charset", "Content-Type: text/plain; charset=x-bogus\r\n\r\nlost\r\n", NO_CONTENT },
        BodyCase { "image_only", multipart("mixed", part("Content-Type: image/png\r\n", "PNG")), NO_CONTENT },
        BodyCase { "quoted_printable",
            "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            "caf=C3=A9 soft=\r\nbreak",
            "café softbreak" },
        BodyCase { "base64_iso_8859_9",
            "Content-Type: text/plain; charset=ISO-8859-9\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            "3vxrcvwg/fBk/XIg52nnZWs=\r\n",
            "Şükrü ığdır çiçek" },
        BodyCase { "shift_jis_8bit",
            "Content-Type: text/plain; charset=Shift_JIS\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
            "\x93\xfa\x96{\x8c\xea\x82\xcc\x83\x65\x83X\x83g",
            "日本語のテスト" },
        BodyCase { "bad_utf8_replaced", "Content-Type: text/plain\r\n\r\nok \xff\xfe end", "ok \uFFFD\uFFFD end" },
        BodyCase {
            "bad_latin_free_ascii_replaced", "Content-Type: text/plain; charset=us-ascii\r\n\r\nx\xe9y", "x\uFFFDy" },
        BodyCase { "line_ends_normalised", "Subject: s\r\n\r\nline one\r\nline two\r\n", "line one\nline two\n" }),
    [](const auto& info) { return std::string(info.param.name); });

struct HtmlCase
{
    const char* name;
    std::string html;
    std::string text;
};

class HtmlTest : public ::testing::TestWithParam<HtmlCase>
{
};

TEST_P(HtmlTest, ConvertsToPlainText)
{
    EXPECT_EQ(mail_reader::html_to_text(GetParam().html), GetParam().text);
}

// HTML rules: runs of line breaks, from br tags or from text, fold to at most one empty line;
// block tags such as p, div and headings break lines while inline ones add nothing; script and
// style contents vanish up to the first closing tag, with no nesting, so the inner script case
// keeps y; tag names ignore case; named, hex and decimal entities resolve; source blanks stay; a
// meta charset does not recode the text; leading and trailing no-break spaces are trimmed.
INSTANTIATE_TEST_SUITE_P(Cases, HtmlTest,
    ::testing::Values(HtmlCase { "four_br_fold_to_one_empty_line", "a<br><br><br><br>b", "a\n\nb" },
        HtmlCase { "two_paragraphs", "<p>one</p><p>two</p>", "one\ntwo" },
        HtmlCase { "script_and_style_never_shown",
            "<style>p { color: red }</style>x<script>if (a < b) alert('&amp;')</script>y", "xy" },
        HtmlCase { "script_skipping_has_no_nesting", "<script><script>x</script>y</script>z", "yz" },
        HtmlCase { "entities_resolved", "Tom &amp; Jerry &lt;3 &eacute;&#x41;&#66;", "Tom & Jerry <3 éAB" },
        HtmlCase { "self_closing_and_upper_case", "<P>x<BR/>y<Div>z</Div>", "x\ny\nz" },
        HtmlCase { "other_tags_add_nothing", "<b>bo</b><span>ld</span> <td>c</td>", "bold c" },
        HtmlCase { "break_tags", "<h1>a</h1><h2>b</h2><h3>c</h3><h4>d</h4><ul><li>e</ul><table><tr><td>f</table>",
            "a\nb\nc\nd\ne\nf" },
        HtmlCase { "source_white_space_kept", "<div>a  b\n  c</div>", "a  b\n  c" },
        HtmlCase { "text_line_breaks_folded", "a\n\n\n\n\nb", "a\n\nb" },
        HtmlCase { "text_after_body_adds_no_break", "<html><body>a</body></html>b", "ab" },
        HtmlCase { "meta_charset_does_not_recode", "<meta charset=\"iso-8859-1\"><p>café</p>", "café" },
        HtmlCase { "no_break_spaces_trimmed", "&nbsp; x &nbsp;", "x" }, HtmlCase { "empty", "", "" }),
    [](const auto& info) { return std::string(info.param.name); });

struct HeaderCase
{
    const char* name;
    std::string raw;
    std::string decoded;
};

class HeaderTest : public ::testing::TestWithParam<HeaderCase>
{
};

TEST_P(HeaderTest, Decodes)
{
    EXPECT_EQ(mail_reader::decode_header(GetParam().raw), GetParam().decoded);
}

// Header decoding: Q words turn underscores into spaces and =XX into bytes; the B or b marker is
// accepted; text around encoded words is kept exactly, double spaces included; a language suffix
// after the charset is ignored; an encoding letter other than Q or B, or a lone =?, leaves the
// text as is; undecodable bytes, in words or raw, become U+FFFD while raw UTF-8 passes through.
INSTANTIATE_TEST_SUITE_P(Cases, HeaderTest,
    ::testing::Values(HeaderCase { "plain", "Hello there", "Hello there" },
        HeaderCase { "q_word", "=?utf-8?q?caf=C3=A9_au_lait?=", "café au lait" },
        HeaderCase { "b_word_lower_case_encoding", "=?UTF-8?b?w6l0w6k=?=", "été" },
        HeaderCase { "plain_around_words_unchanged", "Re:  =?utf-8?q?caf=C3=A9?= , ok", "Re:  café , ok" },
        // Blanks between two encoded words separate them; a character split over two words survives.
        HeaderCase { "adjacent_words_joined", "=?utf-8?q?=C5?= =?utf-8?q?=9Fey?=", "şey" },
        HeaderCase { "iso_8859_9", "=?iso-8859-9?q?=DE=FCkr=FC_=FD=F0d=FDr_=E7i=E7ek?=", "Şükrü ığdır çiçek" },
        HeaderCase { "shift_jis", "=?shift_jis?B?k/qWe4zqgsyDZYNYg2c=?=", "日本語のテスト" },
        HeaderCase { "iso_2022_jp", "=?iso-2022-jp?b?GyRCRnxLXDhsJE4lRiU5JUgbKEI=?=", "日本語のテスト" },
        HeaderCase { "language_suffix", "=?utf-8*en?q?hi?=", "hi" },
        HeaderCase { "undecodable_bytes_replaced", "=?utf-8?q?a=FFb?=", "a\uFFFDb" },
        HeaderCase { "not_an_encoded_word", "=?utf-8?x?abc?= and =? lone", "=?utf-8?x?abc?= and =? lone" },
        HeaderCase { "raw_utf8_kept", "J\xc3\xb6rg", "Jörg" },
        HeaderCase { "raw_8bit_replaced", "J\xf6rg", "J\uFFFDrg" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeHeader, NoConverterStateLeaksIntoTheNextHeader)
{
    // The first text leaves ISO-2022-JP in its two-byte mode.
    EXPECT_EQ(mail_reader::decode_header("=?iso-2022-jp?b?GyRCRnxLXA==?="), "日本");
    // This second header is plain ASCII under the same charset; it comes out as abc only if
    // decoding starts from the converter's initial mode.
    EXPECT_EQ(mail_reader::decode_header("=?iso-2022-jp?q?abc?="), "abc");
}

TEST(DecodeHeader, UnknownCharsetFails)
{
    // An unknown charset throws ReadError for the whole header, even with plain text before the
    // word; unlike undecodable bytes, it is not replaced.
    EXPECT_THROW(mail_reader::decode_header("ok =?x-no-such-charset?q?abc?="), mail_reader::ReadError);
}

TEST(MessageHeaders, ByNameInAnyCaseUnfoldedAsStored)
{
    const Message m = Message::parse("SUBJECT: first\r\n second\r\nsubject: later\r\nDate:   Tue, 1 Apr 2025 "
                                     "10:00:00 +0200\r\nX-Empty:\r\n\r\nbody");
    // Lookup ignores case and returns the first match, so the later subject is not seen; the
    // folded continuation joins with a single space, and blanks after the colon are dropped.
    EXPECT_EQ(m.header("Subject"), "first second");
    EXPECT_EQ(m.header("date"), "Tue, 1 Apr 2025 10:00:00 +0200");
    // A header present but empty gives an empty string, while an absent one gives nullopt.
    EXPECT_EQ(m.header("x-empty"), "");
    EXPECT_EQ(m.header("From"), std::nullopt);
}

TEST(MessageParse, NotAMessageFails)
{
    // An empty input is not a message and throws; so does a file that cannot be read.
    EXPECT_THROW(Message::parse(""), mail_reader::ReadError);
    EXPECT_THROW(Message::read_file("/nonexistent/x.eml"), mail_reader::ReadError);
}

class DateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The previous TZ is saved so TearDown can restore it, or unset it if there was none.
        const char* tz = std::getenv("TZ");
        _old_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "Asia/Kolkata", 1); // +05:30 all year
        // tzset makes the C library reread TZ; without it local-time conversions could keep the
        // old zone.
        tzset();
    }
    void TearDown() override
    {
        if (_old_tz)
            setenv("TZ", _old_tz->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::optional<std::string> _old_tz;
};

TEST_F(DateTest, ZonedDatesAreInstantsUnzonedAreLocalWallClock)
{
    constexpr std::int64_t utc_10h = 1743501600; // 2025-04-01 10:00:00 UTC
    // parse_date returns microseconds, so seconds are scaled by a million.
    const auto us = [](std::int64_t s) { return s * 1000000; };
    // 12:00 at +0200 is 10:00 UTC.
    EXPECT_EQ(mail_reader::parse_date("Tue, 01 Apr 2025 12:00:00 +0200"), us(utc_10h));
    EXPECT_EQ(mail_reader::parse_date("1 Apr 2025 10:00:00 GMT"), us(utc_10h));
    // EDT is four hours behind UTC, so 06:00 EDT is 10:00 UTC; the parenthesised comment is
    // ignored.
    EXPECT_EQ(mail_reader::parse_date("Tue, 01 Apr 2025 06:00:00 EDT (comment)"), us(utc_10h));
    // With no zone, and with -0000, the time is read as local wall clock: 10:00 in the +05:30 zone
    // is 19800 seconds before 10:00 UTC, so 1743501600 becomes 1743481800.
    const std::int64_t local_10h = utc_10h - 5 * 3600 - 1800;
    EXPECT_EQ(mail_reader::parse_date("Tue, 01 Apr 2025 10:00:00"), us(local_10h));
    EXPECT_EQ(mail_reader::parse_date("Tue, 01 Apr 2025 10:00:00 -0000"), us(local_10h));
    // Unparsable or empty text gives nullopt, not an error.
    EXPECT_EQ(mail_reader::parse_date("not a date"), std::nullopt);
    EXPECT_EQ(mail_reader::parse_date(""), std::nullopt);
}

TEST(ReaderView, ShowsHeadersAndBody)
{
    test::TempDir dir;
    test::write_file(dir / "m.eml",
        "From: =?utf-8?q?J=C3=B6rg?= <j@example.org>\r\nDate: Tue, 01 Apr 2025 10:00:00 +0200\r\n"
        "Content-Type: text/html\r\n\r\n<p>Hi</p>");
    // "(none)" is shown as the subject because the message has no Subject header.
    const auto view = mail_reader::read_for_reader(dir / "m.eml", "(none)", NO_CONTENT);
    // The From header is decoded, the Date header is shown as written, and the HTML body is turned
    // into text.
    EXPECT_EQ(view.from, "Jörg <j@example.org>");
    EXPECT_EQ(view.subject, "(none)");
    EXPECT_EQ(view.date, "Tue, 01 Apr 2025 10:00:00 +0200");
    EXPECT_EQ(view.body, "Hi");
}

TEST(ReaderView, FailureKeepsLinesSetBeforeIt)
{
    test::TempDir dir;
    test::write_file(dir / "m.eml", "From: a@b\r\nSubject: =?x-bogus?q?x?=\r\nDate: d\r\n\r\nbody");
    // Fields fill in order From, Subject, Date, body: the subject's unknown charset stops
    // decoding, so From keeps its value, Subject and Date stay empty, and the body carries the
    // error text.
    const auto view = mail_reader::read_for_reader(dir / "m.eml", "(none)", NO_CONTENT);
    EXPECT_EQ(view.from, "a@b");
    EXPECT_EQ(view.subject, std::nullopt);
    EXPECT_EQ(view.date, std::nullopt);
    EXPECT_EQ(view.body, "Read error: Unknown charset: x-bogus");

    const auto missing = mail_reader::read_for_reader(dir / "gone.eml", "(none)", NO_CONTENT);
    EXPECT_EQ(missing.from, std::nullopt);
    // For an unreadable file only the file name, not the full path, appears in the message, and no
    // header is set.
    EXPECT_EQ(missing.body, "Read error: No such file or directory: gone.eml");
}

} // namespace
