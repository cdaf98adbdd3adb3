/*
 * Runs the CLI's mail command against a Dovecot IMAPS server. The server's ports and CA file are
 * read from the key=value file at VELLORAN_DOVECOT_ENV. A single test walks the command from
 * having no saved accounts, through two accounts of which one has a wrong password, to disabling
 * that account and stopping a run with SIGINT. It checks stdout tallies and exit statuses at each
 * step.
 */
#include "core/settings/config.h"
#include "support/cli_child.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sys/wait.h>

namespace velloran {
namespace {

std::map<std::string, std::string> server()
{
    std::map<std::string, std::string> v;
    // Each line is split at its first '='; lines without one are skipped and a later duplicate key
    // overwrites an earlier one. If the file is missing the map stays empty, which the test
    // reports as the fixture not having started.
    std::ifstream in(VELLORAN_DOVECOT_ENV);
    for (std::string line; std::getline(in, line);) {
        if (const auto eq = line.find('='); eq != std::string::npos)
            v[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return v;
}

// Runs velloran-backup with args; its standard output and exit status.
std::pair<std::string, int> run_cli(const std::string& args)
{
    return test::run_program(VELLORAN_CLI, args);
}

TEST(MailCommand, RunsTheScheduledBackupOfTheSavedAccounts)
{
    const auto s = server();
    ASSERT_FALSE(s.empty()) << "the Dovecot fixture did not start";
    test::reset_data_dir();
    // Set in this process before any child is spawned, so the CLI inherits it and verifies the
    // server against the fixture's CA.
    setenv("SSL_CERT_FILE", s.at("CA_FILE").c_str(), 1);
    test::TempDir target;

    EXPECT_EQ(run_cli("mail").second, 2); // no accounts yet

    Settings settings = config::load();
    settings["target"] = target.path().string();
    settings["email_accounts"] = Settings::array();
    for (const char* user : { "alice", "carol" }) {
        settings["email_accounts"].push_back({ { "name", user }, { "protocol", "imap" }, { "host", "localhost" },
            { "port", std::stoi(s.at("IMAPS_PORT")) }, { "user", user },
            { "password", std::string(user) == "alice" ? "secret-alice" : "wrong" }, { "folder", "INBOX" },
            { "backup_enabled", true } });
    }
    config::save(settings);

    // alice's mailbox yields OK:25 and carol's wrong password gives one ERR, so the exit code is
    // 1.
    EXPECT_EQ(run_cli("mail"), std::make_pair(std::string("OK:25 SKIP:0 ERR:1\n"), 1));
    settings["email_accounts"][1]["backup_enabled"] = false;
    config::save(settings);
    // Same target again: alice's 25 items are already stored and count as skipped, and the
    // disabled carol adds no error; --quiet still prints the summary line.
    EXPECT_EQ(run_cli("mail --quiet"), std::make_pair(std::string("OK:0 SKIP:25 ERR:0\n"), 0));
    // An extra argument is a usage error and gives exit 2.
    EXPECT_EQ(run_cli("mail extra").second, 2);

    // Stopped while it reports progress: a stopped run never exits 0.
    test::BlockedCliChild child(VELLORAN_CLI, { "mail" });
    ASSERT_TRUE(child.wait_blocked());
    child.signal(SIGINT);
    const auto stopped = child.finish();
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    // A stopped run still prints a tally, whatever it had reached.
    EXPECT_TRUE(stopped.out.starts_with("OK:")) << stopped.out;
}

} // namespace
} // namespace velloran
