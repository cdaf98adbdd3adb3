/*
 * End-to-end tests of the CLI's mysql and sqlserver commands, each run as a child process through
 * process::run. The MySQL cases talk to a MariaDB server whose port and login come from
 * test::mariadb_facts. The SQL Server case uses a client object put on PATH as sqlcmd. Each case
 * rewrites the saved settings between runs to walk the exit codes: 0 when all went well, 1 when
 * some database failed, 2 when the run was refused before it started, and 130 when a signal
 * stopped it. Dumps are checked by the file names in mysql_backups.
 */
#include "core/common/process.h"
#include "core/settings/config.h"
#include "support/cli_child.h"
#include "support/db_support.h"
#include "support/stand_in_client.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace velloran;
namespace fs = std::filesystem;

namespace {

process::Result cli(const std::vector<std::string>& args, const process::Options& options = {})
{
    // VELLORAN_CLI_PATH is fixed at build time and points at the built command-line program.
    return process::run(VELLORAN_CLI_PATH, args, options);
}

// The database names of the dumps in dir.
std::vector<std::string> dumped(const fs::path& dir)
{
    std::vector<std::string> names = test::files_in(dir);
    for (auto& name : names)
        name = name.substr(0, name.rfind('_', name.rfind('_') - 1));
    return names;
}

class MySqlCommand : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::reset_data_dir();
        const auto facts = test::mariadb_facts();
        settings = config::DEFAULTS();
        settings["target"] = target.path().string();
        settings["mysql_host"] = "127.0.0.1";
        settings["mysql_port"] = std::stoi(facts.at("PORT"));
        settings["mysql_user"] = facts.at("USER");
        settings["mysql_password"] = facts.at("PASSWORD");
        // Three databases are listed and two are ticked, among them one whose name starts with
        // '-', which the dump has to accept as a name.
        settings["mysql_databases"] = { "shop", "-weird", "big" };
        settings["mysql_databases_selected"] = { "-weird", "big" };
        config::save(settings);
    }

    test::TempDir target;
    Settings settings;
};

} // namespace

TEST_F(MySqlCommand, DumpsTheTickedDatabasesOrTheNamedOnes)
{
    // With no names given, the ticked databases are dumped and "shop" is left out.
    auto r = cli({ "mysql" });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "OK:2 ERR:0\n");
    EXPECT_EQ(dumped(target / "mysql_backups"), (std::vector<std::string> { "-weird", "big" }));

    // Names after "--" replace the ticked list; the unknown one fails while shop is still dumped,
    // so the exit code is 1 and the log gets an ERR line.
    r = cli({ "mysql", "--", "shop", "no_such_db" });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "OK:1 ERR:1\n");
    EXPECT_NE(test::log_text().find("MySQL ERR: no_such_db"), std::string::npos);
}

TEST_F(MySqlCommand, ScheduledChecksRefuseTheRunWithTheirLogLine)
{
    test::TempDir empty_bin;
    process::Options no_tool;
    // PATH points at an empty folder, so mysqldump cannot be found.
    no_tool.env = { { "PATH", empty_bin.path().string() } };
    auto r = cli({ "mysql" }, no_tool);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "MySQL scheduled backup skipped: mysqldump not found.\n");

    // An empty list counts as nothing selected even though the run names no databases.
    settings["mysql_databases"] = Settings::array();
    config::save(settings);
    r = cli({ "mysql" });
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "MySQL scheduled backup skipped: no databases selected.\n");

    const std::string gone = (target / "gone").string();
    settings["target"] = gone;
    config::save(settings);
    // The target check still refuses the run when a database is named on the command line.
    r = cli({ "mysql", "shop" });
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "MySQL scheduled backup skipped: target not found (" + gone + ").\n");

    const std::string log = test::log_text();
    // Only the first two refusals are looked up in the log, as WARN lines.
    for (const char* line : { "[WARN] MySQL scheduled backup skipped: mysqldump not found.\n",
             "[WARN] MySQL scheduled backup skipped: no databases selected.\n" })
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(MySqlCommand, RunsBetweenTheCommandsBeforeAndAfter)
{
    const fs::path env = target / "after.env";
    settings["run_command_after"] = "sh -c 'echo \"$VELLORAN_KIND $VELLORAN_SUMMARY\" > " + env.string() + "'";
    // A failing command before the run refuses it with exit 2: nothing is dumped and the command
    // after the run never runs.
    settings["run_command_before"] = "false";
    config::save(settings);
    auto r = cli({ "mysql" });
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_FALSE(fs::exists(target / "mysql_backups"));
    EXPECT_FALSE(fs::exists(env));
    EXPECT_NE(test::log_text().find("The MySQL backup run is not started."), std::string::npos);

    settings["run_command_before"] = "true";
    config::save(settings);
    r = cli({ "mysql", "--", "big", "no_such_db" });
    EXPECT_EQ(r.exit_code, 1);
    // The command after the run sees VELLORAN_KIND and VELLORAN_SUMMARY; the summary includes a
    // SKIP count that the stdout line lacks.
    EXPECT_EQ(test::read_file(env), "mysql OK:1 SKIP:0 ERR:1\n");
}

TEST(SqlServerCommand, BacksUpThroughTheClient)
{
    test::reset_data_dir();
    test::TempDir target;
    test::StandInClient client;
    // The client replaces sqlcmd on PATH and records each call with its environment.
    client.install_on_path("sqlcmd");
    Settings settings = config::DEFAULTS();
    settings["target"] = target.path().string();
    settings["sqlserver_user"] = "sa";
    settings["sqlserver_password"] = "pw";
    settings["sqlserver_databases"] = { "shop", "crm" };
    config::save(settings);

    auto r = cli({ "sqlserver" });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "OK:2 ERR:0\n");
    ASSERT_EQ(client.calls(), 2);
    // The password reaches sqlcmd through the SQLCMDPASSWORD environment variable of the recorded
    // call 1.
    EXPECT_EQ(client.env(1).at("SQLCMDPASSWORD"), "pw");

    // In fail_out mode each call fails, so the single named database counts as an error.
    client.set_mode("fail_out");
    r = cli({ "sqlserver", "shop" });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "OK:0 ERR:1\n");

    // Stopped while it names the first database: that one is backed up, the second is not, and the
    // run exits with the code for "stopped" although nothing failed.
    client.set_mode("ok");
    test::BlockedCliChild child(VELLORAN_CLI_PATH, { "sqlserver" });
    ASSERT_TRUE(child.wait_blocked());
    child.signal(SIGTERM);
    const auto stopped = child.finish();
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    EXPECT_EQ(stopped.out, "OK:1 ERR:0\n");
}
