/*
 * Tests how alert reports are built from the backup log and rendered. err_lines_of_last_run reads
 * the log file that each test first writes at logger::get_log_path(), and keeps only the error
 * lines of the newest run. mail_message and json_body turn a Report into an e-mail or a JSON text.
 * send_mail and post_webhook refuse unusable settings and return an error text. SetUp resets the
 * data folder and loads English texts, so titles and messages compare exactly as written.
 */
#include "core/alerts/alert_report.h"

#include "core/alerts/alert_send.h"
#include "core/i18n/i18n.h"
#include "core/log/logger.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

using namespace velloran;

namespace {

// Decodes standard Base64 and skips CR and LF, so a folded subject word or body can be compared as
// plain text. The buffer is sized to the input because decoding never makes it longer, then it is
// cut to the decoded size. Input that is not Base64 yields a marker text, so a comparison fails
// instead of reading garbage.
std::string from_base64(const std::string& text)
{
    std::string out(text.size(), '\0');
    std::size_t size = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
            &size, nullptr, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        return "(not Base64)";
    out.resize(size);
    return out;
}

} // namespace

class AlertReportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::reset_data_dir();
        i18n::load("en");
    }
};

TEST_F(AlertReportTest, ErrLinesOfTheNewestRunOnlyWithTheirContinuations)
{
    // Two runs are written. Only lines after the second START count. In that run the indented line
    // under an ERR line is kept as its continuation, the indented line under INFO is dropped, and
    // the OK, INFO and END lines are left out.
    test::write_file(logger::get_log_path(),
        "[2025-03-13 18:00:00] [START] Backup started\n"
        "[2025-03-13 18:00:01] [ERR] old run -> shop\n"
        "[2025-03-13 18:00:02] [END] OK:0 SKIP:0 ERR:1\n"
        "[2025-03-14 18:00:00] [START] Backup started\n"
        "[2025-03-14 18:00:01] [OK] OK (ZIP) -> blog_2025-03-14_18-00.zip\n"
        "[2025-03-14 18:00:02] [ERR] ERR -> shop: cannot read\n"
        "  second line of the reason\n"
        "[2025-03-14 18:00:03] [INFO] something else\n"
        "  not an error's line\n"
        "[2025-03-14 18:00:04] [ERR] ERR -> wiki: gone\n"
        "[2025-03-14 18:00:05] [END] OK:1 SKIP:0 ERR:2\n");
    EXPECT_EQ(alerts::err_lines_of_last_run(),
        (std::vector<std::string> {
            "[2025-03-14 18:00:02] [ERR] ERR -> shop: cannot read",
            "  second line of the reason",
            "[2025-03-14 18:00:04] [ERR] ERR -> wiki: gone",
        }));
}

TEST_F(AlertReportTest, ErrLinesAreBounded)
{
    // 150 error lines of just over 3000 bytes each, so both limits are reached: the number of
    // lines is cut to MAX_ERR_LINES and the first line is cut to MAX_LINE_BYTES.
    std::string log = "[2025-03-14 18:00:00] [START] Backup started\n";
    for (int i = 0; i < 150; ++i)
        log += "[2025-03-14 18:00:01] [ERR] " + std::string(3000, 'x') + "\n";
    test::write_file(logger::get_log_path(), log);
    const std::vector<std::string> lines = alerts::err_lines_of_last_run();
    EXPECT_EQ(lines.size(), alerts::MAX_ERR_LINES);
    EXPECT_EQ(lines.front().size(), alerts::MAX_LINE_BYTES);
}

TEST_F(AlertReportTest, MailMessageCarriesTitleCountsAndErrLines)
{
    alerts::Report report;
    report.event = alerts::Event::run_errors;
    report.ok = 2;
    report.errors = 1;
    report.err_lines = { "[2025-03-14 18:00:02] [ERR] ERR -> shop: cannot read" };
    // A fixed time makes the Date header predictable; parse_timestamp gives an optional, which is
    // dereferenced here.
    report.when = *logger::parse_timestamp("2025-03-14 18:00:05");
    const std::string message = alerts::mail_message(report, "me@example.org", { "a@example.org", "b@example.org" });

    // The first blank line (CRLF CRLF) ends the headers. head keeps the last header's own CRLF, so
    // every search below can end with \r\n.
    const std::size_t split = message.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    const std::string head = message.substr(0, split + 2);
    EXPECT_NE(head.find("From: me@example.org\r\nTo: a@example.org, b@example.org\r\n"), std::string::npos);
    // Only the weekday, date and time are checked; the zone offset after the trailing space is
    // left unchecked.
    EXPECT_NE(head.find("Date: Fri, 14 Mar 2025 18:00:05 "), std::string::npos);
    EXPECT_NE(head.find("Content-Transfer-Encoding: base64\r\n"), std::string::npos);
    // The subject's encoded words decode back to the title.
    std::string subject;
    // Each encoded word starts with the 10-character =?UTF-8?B? and ends at the next ?=. Decoding
    // every word and joining them must give the title back, however the subject was split across
    // words.
    for (std::size_t at = head.find("=?UTF-8?B?"); at != std::string::npos; at = head.find("=?UTF-8?B?", at + 1))
        subject += from_base64(head.substr(at + 10, head.find("?=", at) - at - 10));
    EXPECT_EQ(subject, alerts::title(report));
    EXPECT_NE(subject.find("1 error(s)"), std::string::npos);

    // After the blank line the body is Base64. Decoded, it holds the title, a blank line, the
    // counts with SKIP defaulting to 0, another blank line, and then each error line.
    const std::string body = from_base64(message.substr(split + 4));
    EXPECT_NE(
        body.find(alerts::title(report) + "\n\nOK:2 SKIP:0 ERR:1\n\n" + report.err_lines[0] + "\n"), std::string::npos);
}

TEST_F(AlertReportTest, JsonBodyOfAMissedRun)
{
    // The first time is the run that was missed and the second is the moment of the report. The
    // JSON shows the first to the minute and the second to the second.
    const alerts::Report report = alerts::missed_report(
        *logger::parse_timestamp("2025-03-14 18:00:00"), *logger::parse_timestamp("2025-03-15 09:00:00"));
    const nlohmann::json body = nlohmann::json::parse(alerts::json_body(report));
    EXPECT_EQ(body["event"], "missed_run");
    EXPECT_EQ(body["missed"], "2025-03-14 18:00");
    EXPECT_EQ(body["time"], "2025-03-15 09:00:00");
    EXPECT_EQ(body["host"], alerts::host_name());
    EXPECT_EQ(body["title"], alerts::title(report));
    // A missed run has no error lines, and the key is left out entirely.
    EXPECT_FALSE(body.contains("err_lines"));
}

TEST_F(AlertReportTest, SettingsThatCouldChangeTheRequestAreRefusedBeforeConnecting)
{
    // The base settings are usable and point at port 9 on the loopback address. Each case changes
    // one key, so only that change can produce the expected refusal.
    const Settings base = Settings::parse(R"({"alert_smtp_host": "127.0.0.1", "alert_smtp_port": 9,
        "alert_email_to": "ops@example.org", "alert_webhook_url": "https://127.0.0.1:9/hook"})");
    struct Case
    {
        const char* change;
        bool mail;
        const char* error;
    };
    // A CR LF inside the recipient would add a Bcc header line. A host holding a path, an empty
    // host or recipient, port 0, and a webhook scheme other than https are each refused with a
    // fixed text.
    const Case cases[] = {
        { R"({"alert_email_to": "ops@example.org\r\nBcc: x@example.org"})", true, "No usable recipient address" },
        { R"({"alert_email_to": ""})", true, "No usable recipient address" },
        { R"({"alert_smtp_host": "evil.example/path"})", true, "No usable SMTP server name" },
        { R"({"alert_smtp_host": ""})", true, "No usable SMTP server name" },
        { R"({"alert_smtp_port": 0})", true, "The SMTP port must lie between 1 and 65535" },
        { R"({"alert_webhook_url": "http://127.0.0.1:9/hook"})", false, "The webhook address must be an https:// URL" },
        { R"({"alert_webhook_url": "file:///etc/passwd"})", false, "The webhook address must be an https:// URL" },
    };
    for (const Case& c : cases) {
        // Every case starts from a fresh copy of base, so no change carries over into the next
        // case.
        Settings settings = base;
        settings.update(Settings::parse(c.change));
        const alerts::Report report = alerts::test_report(0);
        // The mail flag picks which sender is called. Both return the error text, which must match
        // the case's text exactly.
        EXPECT_EQ(c.mail ? alerts::send_mail(settings, report) : alerts::post_webhook(settings, report), c.error)
            << c.change;
    }
}
