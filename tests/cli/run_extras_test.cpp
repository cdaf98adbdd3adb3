// What velloran-backup does around a configured run: commands before and after, and alerts (against the
// local servers of tests/fixtures/update_server.sh).
#include "core/log/logger.h"
#include "core/settings/config.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>

namespace fs = std::filesystem;
using namespace velloran;

namespace {

// Ports and the CA file come from VELLORAN_UPDATE_SERVER_DIR. "ports" holds the HTTPS port and a
// second HTTPS port that the tests expect alerts to fail against; "smtp_ports" holds the SMTPS
// port.
class ConfiguredRunCli : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::reset_data_dir();
        std::istringstream https(test::read_file(folder / "ports"));
        https >> https_port >> https_rogue_port;
        std::istringstream smtp(test::read_file(folder / "smtp_ports"));
        smtp >> smtps_port;
        // Stops the test early when the SMTPS port could not be read from the file.
        ASSERT_GT(smtps_port, 0);
        // Lets the child programs verify the fixture servers against its CA.
        setenv("SSL_CERT_FILE", (folder / "ca.pem").c_str(), 1);
        // The process id plus the test name goes into the mail recipient and the webhook query, so
        // arrived() can tell this test's messages from others in the shared server folders.
        tag = std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    // Runs the program with the shell's help only for the redirection; returns the exit code and stdout.
    std::pair<int, std::string> run(const std::string& args) const
    {
        // The program path is single-quoted for the shell and stderr is thrown away, so only
        // stdout is captured, in chunks of up to 256 bytes.
        const std::string command = "'" + std::string(VELLORAN_CLI) + "' " + args + " 2>/dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string out;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        const int status = ::pclose(pipe);
        // pclose returns a wait status; WEXITSTATUS pulls the exit code out of it.
        return { WEXITSTATUS(status), out };
    }

    void save(const Settings& changes) const
    {
        Settings settings = config::load();
        // The changes are applied onto the loaded settings with update before saving, so keys
        // saved by earlier calls stay unless the changes set them again.
        settings.update(changes);
        config::save(settings);
    }

    Settings mail(int port) const
    {
        // An SMTP alert over TLS to the tagged recipient, so its arrival can be found by tag.
        return { { "alert_email_enabled", true }, { "alert_smtp_host", "127.0.0.1" }, { "alert_smtp_port", port },
            { "alert_smtp_security", "tls" }, { "alert_smtp_user", "alert" }, { "alert_smtp_password", "s3cret-pw" },
            { "alert_email_to", "ops+" + tag + "@example.org" } };
    }

    Settings hook(int port) const
    {
        return { { "alert_webhook_enabled", true },
            { "alert_webhook_url", "https://127.0.0.1:" + std::to_string(port) + "/hook?" + tag } };
    }

    std::vector<nlohmann::json> arrived(const char* sub, const std::string& needle) const
    {
        std::vector<nlohmann::json> out;
        // Reads every file in the server's sub folder and parses only the .json ones whose text
        // contains needle.
        for (const auto& entry : fs::directory_iterator(folder / sub)) {
            const std::string text = test::read_file(entry.path());
            if (entry.path().extension() == ".json" && text.find(needle) != std::string::npos)
                out.push_back(nlohmann::json::parse(text));
        }
        return out;
    }

    static std::string log_text()
    {
        std::string text;
        // Joins the latest log lines into one string for substring checks.
        for (const std::string& line : logger::read_last())
            text += line;
        return text;
    }

    fs::path folder = VELLORAN_UPDATE_SERVER_DIR;
    int https_port = 0;
    int https_rogue_port = 0;
    int smtps_port = 0;
    std::string tag;
};

} // namespace

TEST_F(ConfiguredRunCli, AlertTestSendsThroughTheChannelsSwitchedOn)
{
    // With no alert channel switched on, the command refuses with exit 2.
    EXPECT_EQ(run("alert-test").first, 2) << "nothing switched on";

    Settings settings = mail(smtps_port);
    settings.update(hook(https_port));
    save(settings);
    EXPECT_EQ(run("alert-test"), std::make_pair(0, std::string("SENT:2 FAILED:0\n")));
    EXPECT_EQ(arrived("mail", "ops+" + tag).size(), 1u);

    // Only the webhook changes; the mail settings saved before stay on, so one alert is sent and
    // one fails, giving exit 1.
    save(hook(https_rogue_port));
    EXPECT_EQ(run("alert-test"), std::make_pair(1, std::string("SENT:1 FAILED:1\n")));
    EXPECT_NE(log_text().find("] [WARN] Alert webhook failed: "), std::string::npos);
}

TEST_F(ConfiguredRunCli, ConfiguredBackupWithAnErrorAlertsAndAFailedAlertChangesNothing)
{
    test::TempDir tmp;
    test::write_file(tmp / "shop" / "index.php", "<?php");
    Settings settings = mail(smtps_port);
    settings.update(hook(https_rogue_port));
    settings["target"] = (tmp / "target").string();
    settings["projects"] = { (tmp / "shop").string(), (tmp / ("gone-" + tag)).string() };
    save(settings);

    // One project is missing, so the backup reports one error and exits 1. That error triggers the
    // alerts: the mail arrives and the webhook fails. The failed webhook leaves the exit code and
    // the written target unchanged.
    EXPECT_EQ(run("backup"), std::make_pair(1, std::string("OK:1 SKIP:0 ERR:1\n")));
    const std::string log = log_text();
    EXPECT_NE(log.find("] [INFO] Alert e-mail sent."), std::string::npos) << log;
    EXPECT_NE(log.find("] [WARN] Alert webhook failed: "), std::string::npos) << log;
    EXPECT_EQ(arrived("mail", "ops+" + tag).size(), 1u);
    EXPECT_TRUE(fs::exists(tmp / "target"));

    // A run without errors sends nothing; one with only command-line projects neither.
    settings["projects"] = { (tmp / "shop").string() };
    save(settings);
    EXPECT_EQ(run("backup --target '" + (tmp / "t1").string() + "'").first, 0);
    EXPECT_EQ(run("backup --target '" + (tmp / "t2").string() + "' '" + (tmp / "gone").string() + "'").first, 1);
    EXPECT_EQ(arrived("mail", "ops+" + tag).size(), 1u);
}

TEST_F(ConfiguredRunCli, ConfiguredBackupRunsTheCommandsAroundIt)
{
    test::TempDir tmp;
    test::write_file(tmp / "shop" / "index.php", "<?php");
    const fs::path summary = tmp / "summary.txt";
    Settings settings { { "target", (tmp / "target").string() }, { "projects", { (tmp / "shop").string() } },
        { "run_command_before", "sh -c 'exit 4'" },
        { "run_command_after", "sh -c 'echo \"$VELLORAN_SUMMARY\" > " + summary.string() + "'" } };
    save(settings);
    // A command before the run that exits with 4 refuses the backup with exit 2, and the command
    // after the run is not started.
    EXPECT_EQ(run("backup").first, 2);
    EXPECT_TRUE(!fs::exists(tmp / "target") || fs::is_empty(tmp / "target")) << "no item written";
    EXPECT_FALSE(fs::exists(summary));
    EXPECT_NE(log_text().find("] [ERR] Command before the run (sh -c 'exit 4') exited with 4."), std::string::npos);

    settings["run_command_before"] = "true";
    save(settings);
    EXPECT_EQ(run("backup"), std::make_pair(0, std::string("OK:1 SKIP:0 ERR:0\n")));
    // VELLORAN_SUMMARY carries the same tally that the program prints on stdout.
    EXPECT_EQ(test::read_file(summary), "OK:1 SKIP:0 ERR:0\n");
}
