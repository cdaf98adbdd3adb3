/*
 * Sends real alerts to local HTTPS and SMTP servers and then reads the JSON records those servers
 * stored in folders under VELLORAN_UPDATE_SERVER_DIR. SetUp reads the servers' ports, sets
 * SSL_CERT_FILE to the fixture CA, writes a one-run log whose ERR line carries a tag unique to the
 * test, and builds the report from that log. arrived returns only the records that hold the tag,
 * so mail and posts from other tests are ignored. Each test checks the Outcome, what reached the
 * server, that the password never shows up, and how many INFO or WARN lines were logged.
 */
#include "core/alerts/alert_send.h"

#include "core/i18n/i18n.h"
#include "core/log/logger.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <atomic>
#include <sstream>

using namespace velloran;
namespace fs = std::filesystem;

namespace {

// The servers that tests/fixtures/update_server.sh started for this build: HTTPS (webhook) and SMTP.
class AlertServers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::reset_data_dir();
        i18n::load("en");
        folder = VELLORAN_UPDATE_SERVER_DIR;
        // ports holds the HTTPS port, then the rogue one. smtp_ports holds the implicit-TLS port,
        // the STARTTLS port and the rogue port, in that order.
        std::istringstream https(test::read_file(folder / "ports"));
        https >> https_port >> https_rogue_port;
        std::istringstream smtp(test::read_file(folder / "smtp_ports"));
        smtp >> smtps_port >> starttls_port >> smtps_rogue_port;
        // The last value read must be set. A short or missing file would leave it at 0 and send
        // later connections to port 0.
        ASSERT_GT(smtps_rogue_port, 0);
        // Pointing this at the fixture CA lets the normal servers' certificates be checked against
        // it, while the rogue ports fail the certificate check.
        setenv("SSL_CERT_FILE", (folder / "ca.pem").c_str(), 1);
        // Each test's messages are told apart by a tag of their own (the tests may run side by side).
        tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
        test::write_file(logger::get_log_path(),
            "[2025-03-14 18:00:00] [START] Backup started\n"
            "[2025-03-14 18:00:02] [ERR] ERR -> shop-"
                + tag + ": cannot read\n[2025-03-14 18:00:05] [END] OK:1 SKIP:0 ERR:1\n");
        // The counts 1, 0 and 1 match the END line just written, and the report takes its error
        // lines from that log.
        report = alerts::run_report(1, 0, 1, *logger::parse_timestamp("2025-03-14 18:00:05"));
    }

    // The recipient carries the tag, which lets arrived tell this test's mails apart. The default
    // password is the string every test searches for, to show it never leaks.
    Settings mail_settings(int port, const std::string& security, const std::string& password = "s3cret-pw") const
    {
        return Settings {
            { "alert_email_enabled", true },
            { "alert_smtp_host", "127.0.0.1" },
            { "alert_smtp_port", port },
            { "alert_smtp_security", security },
            { "alert_smtp_user", "alert" },
            { "alert_smtp_password", password },
            { "alert_email_to", "ops+" + tag + "@example.org" },
        };
    }

    // An SMTP password is set even for the webhook, so that a leak of it into the posted body
    // would be seen.
    Settings hook_settings(const std::string& url) const
    {
        return Settings { { "alert_webhook_enabled", true }, { "alert_webhook_url", url },
            { "alert_smtp_password", "s3cret-pw" } };
    }

    // The stored records of folder/sub whose text holds this test's tag.
    std::vector<nlohmann::json> arrived(const char* sub) const
    {
        // Only .json records whose text holds this test's tag are parsed; other entries in the
        // folder are skipped.
        std::vector<nlohmann::json> out;
        for (const auto& entry : fs::directory_iterator(folder / sub)) {
            const std::string text = test::read_file(entry.path());
            if (entry.path().extension() == ".json" && text.find(tag) != std::string::npos)
                out.push_back(nlohmann::json::parse(text));
        }
        return out;
    }

    // Decodes the Base64 body after the blank line, like from_base64, but the result is not
    // checked. A failed decode shows up as a body that lacks the expected text.
    static std::string decoded_body(const std::string& message)
    {
        const std::string b64 = message.substr(message.find("\r\n\r\n") + 4);
        std::string out(b64.size(), '\0');
        std::size_t size = 0;
        sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), "\r\n",
            &size, nullptr, sodium_base64_VARIANT_ORIGINAL);
        out.resize(size);
        return out;
    }

    // Counts the lines of logger::read_last() that contain needle. The bool from the comparison
    // adds 0 or 1.
    static int log_lines(const std::string& needle)
    {
        int n = 0;
        for (const std::string& line : logger::read_last())
            n += line.find(needle) != std::string::npos;
        return n;
    }

    // Shared by every fixture instance. The pid keeps separate test processes apart, and the
    // counter keeps the tests of one process apart, for example tag "4321-2".
    static inline std::atomic<int> counter { 0 };
    fs::path folder;
    int https_port = 0;
    int https_rogue_port = 0;
    int smtps_port = 0;
    int starttls_port = 0;
    int smtps_rogue_port = 0;
    std::string tag;
    alerts::Report report;
};

} // namespace

TEST_F(AlertServers, MailArrivesOverImplicitTlsAndStarttls)
{
    // One mail goes over implicit TLS and one over STARTTLS, checked in turn.
    for (const auto& [port, security] : { std::pair { smtps_port, "tls" }, std::pair { starttls_port, "starttls" } }) {
        SCOPED_TRACE(security);
        const alerts::Outcome outcome = alerts::send(mail_settings(port, security), report);
        EXPECT_EQ(outcome.sent, 1);
        EXPECT_TRUE(outcome.failures.empty()) << (outcome.failures.empty() ? "" : outcome.failures[0]);
        std::vector<nlohmann::json> mails = arrived("mail");
        // The first pass's mail is still in the folder during the second pass. The record's server
        // field says which listener took each mail, so filtering on it leaves exactly one.
        std::erase_if(mails, [&](const nlohmann::json& m) { return m["server"] != security; });
        ASSERT_EQ(mails.size(), 1u);
        const nlohmann::json& mail = mails[0];
        EXPECT_EQ(mail["login"], "alert");
        EXPECT_EQ(mail["mail_from"], "ops+" + tag + "@example.org");
        EXPECT_EQ(mail["rcpt_tos"], nlohmann::json::array({ "ops+" + tag + "@example.org" }));
        const std::string content = mail["content"];
        const std::string body = decoded_body(content);
        EXPECT_NE(body.find("OK:1 SKIP:0 ERR:1"), std::string::npos) << body;
        EXPECT_NE(body.find("[2025-03-14 18:00:02] [ERR] ERR -> shop-" + tag + ": cannot read"), std::string::npos);
        // The password must not appear in the raw message or in the decoded body.
        EXPECT_EQ(content.find("s3cret-pw"), std::string::npos);
        EXPECT_EQ(body.find("s3cret-pw"), std::string::npos);
    }
    // One INFO line per sent mail, so two across the loop.
    EXPECT_EQ(log_lines("] [INFO] Alert e-mail sent."), 2);
}

TEST_F(AlertServers, MailFailuresAreLoggedAndNothingArrives)
{
    struct Case
    {
        const char* name;
        Settings settings;
        const char* error_part;
    };
    // The third case has an empty error_part. find("") returns 0, so any failure text passes, and
    // only the single failure and its count are checked.
    const Case cases[] = {
        { "untrusted certificate", mail_settings(smtps_rogue_port, "tls"), "certificate" },
        { "wrong password", mail_settings(smtps_port, "tls", "wrong"), "Login denied" },
        { "implicit TLS asked of a STARTTLS server", mail_settings(starttls_port, "tls"), "" },
    };
    for (const Case& c : cases) {
        const alerts::Outcome outcome = alerts::send(c.settings, report);
        EXPECT_EQ(outcome.sent, 0) << c.name;
        ASSERT_EQ(outcome.failures.size(), 1u) << c.name;
        EXPECT_NE(outcome.failures[0].find(c.error_part), std::string::npos) << c.name << ": " << outcome.failures[0];
        EXPECT_EQ(outcome.failures[0].find("s3cret-pw"), std::string::npos);
    }
    // None of the three attempts left a stored mail.
    EXPECT_TRUE(arrived("mail").empty());
    // One WARN line per failed case.
    EXPECT_EQ(log_lines("] [WARN] Alert e-mail could not be sent: "), 3);
}

TEST_F(AlertServers, WebhookReceivesTheJsonSummary)
{
    const alerts::Outcome outcome
        = alerts::send(hook_settings("https://127.0.0.1:" + std::to_string(https_port) + "/hook"), report);
    EXPECT_EQ(outcome.sent, 1);
    const std::vector<nlohmann::json> posts = arrived("posts");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["content_type"], "application/json");
    const std::string text = posts[0]["body"];
    EXPECT_EQ(text.find("s3cret-pw"), std::string::npos);
    const nlohmann::json body = nlohmann::json::parse(text);
    EXPECT_EQ(body["event"], "run_errors");
    // The summary repeats the counts of the END line written in SetUp.
    EXPECT_EQ(body["summary"], "OK:1 SKIP:0 ERR:1");
    EXPECT_EQ(body["errors"], 1);
    EXPECT_EQ(body["err_lines"],
        nlohmann::json::array({ "[2025-03-14 18:00:02] [ERR] ERR -> shop-" + tag + ": cannot read" }));
    EXPECT_EQ(log_lines("] [INFO] Alert posted to the webhook."), 1);
}

TEST_F(AlertServers, WebhookFailuresAreLogged)
{
    struct Case
    {
        std::string url;
        const char* error_part;
    };
    // The second URL's path makes the server answer 500. The .invalid host can never be resolved,
    // and its empty error_part accepts any failure text.
    const Case cases[] = {
        { "https://127.0.0.1:" + std::to_string(https_rogue_port) + "/hook", "certificate" },
        { "https://127.0.0.1:" + std::to_string(https_port) + "/hook-fail", "HTTP status 500" },
        { "https://localhost.invalid:" + std::to_string(https_port) + "/hook", "" },
    };
    for (const Case& c : cases) {
        const alerts::Outcome outcome = alerts::send(hook_settings(c.url), report);
        ASSERT_EQ(outcome.failures.size(), 1u) << c.url;
        EXPECT_NE(outcome.failures[0].find(c.error_part), std::string::npos) << outcome.failures[0];
    }
    // Even the attempt answered with 500 leaves no stored post carrying the tag.
    EXPECT_TRUE(arrived("posts").empty());
    EXPECT_EQ(log_lines("] [WARN] Alert webhook failed: "), 3);
}
