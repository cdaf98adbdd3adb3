/*
 * Tests mysql_backup against a real MariaDB server, whose socket, port and logins come from
 * test::mariadb_facts, and against test::StandInClient, which records each call's arguments and
 * environment. _run_backup writes each listed database to <name>_<stamp>.sql.gz in
 * target/mysql_backups and logs an OK, WARN or ERR line for it. The tests restore those dumps with
 * the mariadb client and compare tables, routines, triggers and events with the source databases.
 * Other cases cover the connection test, wrong logins, cancel, file naming, port checks and the
 * removal of temporary files left by dead runs.
 */
#include "core/databases/mysql_backup.h"

#include "core/common/process.h"
#include "core/log/logger.h"
#include "support/db_support.h"
#include "support/stand_in_client.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

using namespace velloran;
namespace fs = std::filesystem;

namespace {

// Runs SQL as the server's administrator; the result rows, tab-separated.
std::string admin_sql(const std::string& statement)
{
    // --no-defaults keeps option files from changing the login, and -N -B give bare rows with no
    // header. On failure the client's stderr becomes the exception message.
    const auto r = process::run("/usr/bin/mariadb",
        { "--no-defaults", "--socket=" + test::mariadb_facts().at("SOCKET"), "-uroot", "-N", "-B", "-e", statement });
    if (r.exit_code != 0)
        throw std::runtime_error(r.err);
    return r.out;
}

// Loads a gzip dump into a new database.
void restore(const fs::path& dump, const std::string& db)
{
    // The target is dropped and recreated, so a restore always loads into an empty database.
    admin_sql("DROP DATABASE IF EXISTS `" + db + "`; CREATE DATABASE `" + db + "`");
    // The dump path, socket and database name reach the script as $1 to $3 ("sh" is $0), so they
    // are never pasted into the script text.
    const auto r = process::run("/bin/sh",
        { "-c", "gzip -dc \"$1\" | mariadb --no-defaults --socket=\"$2\" -uroot \"$3\"", "sh", dump.string(),
            test::mariadb_facts().at("SOCKET"), db });
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

class MySqlBackup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::reset_data_dir();
        const auto facts = test::mariadb_facts();
        tool = mysql_backup::_find_mysqldump();
        ASSERT_TRUE(tool) << "mysqldump is not installed";
        port = std::stoi(facts.at("PORT"));
        password = facts.at("PASSWORD");
        // The target is this fixture's own temporary folder, so every test starts with an empty
        // dump folder.
        settings = { { "target", target.path().string() }, { "mysql_host", "127.0.0.1" }, { "mysql_port", port },
            { "mysql_user", facts.at("USER") }, { "mysql_password", password } };
    }

    // A run over databases; cancel (when given) is set while the first database runs.
    test::RunRecorder run(const std::vector<std::string>& databases, const CancelFlag& cancel = nullptr)
    {
        test::RunRecorder record;
        // Settings are handed over as a function that returns the current member, so a change a
        // test makes before the run is what the run sees.
        mysql_backup::_run_backup(
            tool->path, [this] { return settings; }, databases, cancel, record.events(cancel));
        return record;
    }

    fs::path folder() const { return target / "mysql_backups"; }

    test::TempDir target;
    std::optional<db_backup::FoundTool> tool;
    int port = 0;
    std::string password;
    Settings settings;
};

} // namespace

TEST_F(MySqlBackup, EachDumpIsGzipThatRecreatesItsDatabase)
{
    const auto totals = run({ "shop", "-weird", "big" });
    EXPECT_EQ(totals.ok, 3);
    EXPECT_EQ(totals.failed, 0);

    const std::vector<std::string> names = test::files_in(folder());
    ASSERT_EQ(names.size(), 3u) << "one file per database, nothing else";
    // The stamp is the 16 characters after the first underscore. files_in lists the names sorted,
    // which puts "-weird" before "big" and "shop".
    const std::string stamp = names[0].substr(names[0].find('_') + 1, 16);
    EXPECT_EQ(names,
        (std::vector<std::string> {
            "-weird_" + stamp + ".sql.gz", "big_" + stamp + ".sql.gz", "shop_" + stamp + ".sql.gz" }));
    for (const auto& name : names) {
        EXPECT_EQ(process::run("/bin/gzip", { "-t", (folder() / name).string() }).exit_code, 0) << name;
        const std::string raw = test::read_file(folder() / name);
        // The name stored in the gzip header is the file name without ".gz".
        EXPECT_EQ(std::string(raw.c_str() + 10), name.substr(0, name.size() - 3)) << "gzip name field";
    }

    restore(folder() / ("shop_" + stamp + ".sql.gz"), "restored_shop");
    EXPECT_EQ(admin_sql("SELECT id, name, note FROM restored_shop.customers ORDER BY id"),
        admin_sql("SELECT id, name, note FROM shop.customers ORDER BY id"));
    EXPECT_EQ(admin_sql("SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA='restored_shop'"),
        "customer_count\n");
    EXPECT_EQ(admin_sql("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA='restored_shop'"),
        "customers_audit\n");

    restore(folder() / ("-weird_" + stamp + ".sql.gz"), "restored_weird");
    EXPECT_EQ(admin_sql("SELECT v FROM restored_weird.weird_marker"), "hyphen-db\n");

    restore(folder() / ("big_" + stamp + ".sql.gz"), "restored_big");
    // For the big table only the row count and a CRC sum over all rows are compared, not the full
    // rows.
    const std::string checksum = "SELECT COUNT(*), SUM(CRC32(CONCAT(id, payload))) FROM ";
    EXPECT_EQ(admin_sql(checksum + "restored_big.rows_table"), admin_sql(checksum + "big.rows_table"));

    const std::string log = test::log_text();
    for (const char* db : { "shop", "-weird", "big" })
        EXPECT_NE(log.find(std::string("[OK] MySQL OK: ") + db + "\n"), std::string::npos) << db;
    // The password must never reach the log.
    EXPECT_EQ(log.find(password), std::string::npos);
}

TEST_F(MySqlBackup, WrongPasswordFailsTestAndDumpWithTheAccessDeniedLine)
{
    // The exact client error, with the configured user name in it, is expected from both the
    // connection test and the dump.
    const std::string denied = "mysqldump: Got error: 1045: \"Access denied for user '"
        + settings["mysql_user"].get<std::string>() + "'@'127.0.0.1' (using password: YES)\" when trying to connect";
    const auto test = mysql_backup::_do_test_connection(tool, "127.0.0.1", port, settings["mysql_user"], "wrong-pw");
    EXPECT_EQ(test.outcome, db_backup::TestOutcome::failed);
    EXPECT_EQ(test.reason, denied);

    settings["mysql_password"] = "wrong-pw";
    const auto totals = run({ "shop" });
    EXPECT_EQ(totals.ok, 0);
    EXPECT_EQ(totals.failed, 1);
    // A failed dump must remove both the output and its temporary file.
    EXPECT_TRUE(test::files_in(folder()).empty()) << "neither the dump nor its temporary file is left";
    const std::vector<std::string> lines = logger::read_last(10);
    ASSERT_EQ(lines.size(), 1u);
    // The part after the timestamp names the database, then an em dash, then the client's error
    // line.
    EXPECT_EQ(lines[0].substr(lines[0].find("] [") + 2), "[ERR] MySQL ERR: shop \u2014 " + denied + "\n");
}

TEST_F(MySqlBackup, ConnectionTest)
{
    const auto facts = test::mariadb_facts();
    auto result = mysql_backup::_do_test_connection(tool, "127.0.0.1", port, facts.at("USER"), password);
    EXPECT_EQ(result.outcome, db_backup::TestOutcome::login_ok) << result.reason;

    // A login that works but may not read the mysql database fails the test.
    result = mysql_backup::_do_test_connection(
        tool, "127.0.0.1", port, facts.at("LIMITED_USER"), facts.at("LIMITED_PASSWORD"));
    EXPECT_EQ(result.outcome, db_backup::TestOutcome::failed);
    EXPECT_EQ(result.reason.rfind("mysqldump: Got error: 1044: \"Access denied for user 'vlimited'@'127.0.0.1' to "
                                  "database 'mysql'\"",
                  0),
        0u)
        << result.reason;

    // Without a found tool, the test can only reach the port, so it ends as port_only.
    result = mysql_backup::_do_test_connection(std::nullopt, "127.0.0.1", port, "nobody", "");
    EXPECT_EQ(result.outcome, db_backup::TestOutcome::port_only);
}

TEST_F(MySqlBackup, FailedDatabaseLeavesNoFileAndTheRunGoesOn)
{
    // no_such_db fails with error 1044 for the backup login, and the run still dumps the other two
    // databases.
    const auto totals = run({ "shop", "no_such_db", "-weird" });
    EXPECT_EQ(totals.ok, 2);
    EXPECT_EQ(totals.failed, 1);
    const std::vector<std::string> names = test::files_in(folder());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].rfind("-weird_", 0), 0u);
    EXPECT_EQ(names[1].rfind("shop_", 0), 0u);
    EXPECT_NE(
        test::log_text().find("[ERR] MySQL ERR: no_such_db \u2014 mysqldump: Got error: 1044: \"Access denied for "
                              "user 'vbackup'@'127.0.0.1' to database 'no_such_db'\" when selecting the database\n"),
        std::string::npos)
        << test::log_text();
}

TEST_F(MySqlBackup, SameStampReplacesTheEarlierFile)
{
    fs::create_directories(folder());
    const fs::path file = folder() / "shop_2025-04-15_18-00.sql.gz";
    test::write_file(file, "an older file");
    // An older file with the same stamp is replaced by a valid gzip, and no second file appears.
    mysql_backup::_do_dump(tool->path, settings, "shop", folder(), "2025-04-15_18-00");
    EXPECT_EQ(process::run("/bin/gzip", { "-t", file.string() }).exit_code, 0);
    EXPECT_EQ(test::files_in(folder()).size(), 1u);
}

TEST_F(MySqlBackup, CancelBetweenDatabases)
{
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The flag is raised while shop is being dumped, so big never starts, and a WARN line follows
    // shop's OK line.
    const auto totals = run({ "shop", "big" }, cancel);
    EXPECT_EQ(totals.started, std::vector<std::string> { "shop" });
    EXPECT_EQ(totals.ok, 1);
    EXPECT_EQ(test::files_in(folder()).size(), 1u);
    const std::vector<std::string> lines = logger::read_last(10);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[OK] MySQL OK: shop"), std::string::npos);
    EXPECT_NE(lines[1].find("[WARN] MySQL backup cancelled by user."), std::string::npos);
}

TEST_F(MySqlBackup, ArgumentsAndPasswordOnlyInTheEnvironment)
{
    // Both an empty password and one with a space, $ and quotes must reach the tool unchanged
    // through MYSQL_PWD.
    for (const std::string pw : { "", "Sekr3t $pw \"q'" }) {
        SCOPED_TRACE(pw);
        test::StandInClient client;
        fs::create_directories(folder());
        settings["mysql_password"] = pw;
        // The leading space must survive inside a single --host= argument.
        settings["mysql_host"] = " db host";
        mysql_backup::_do_dump(test::StandInClient::script(), settings, "-weird", folder(), "2025-04-15_18-00");
        // The first call dumps only the events, with no tables, data or triggers. The second is
        // the full dump. "--" comes before the name in both, so "-weird" is never read as an
        // option.
        ASSERT_EQ(client.calls(), 2) << "the events alone first, then the dump";
        const std::vector<std::string> login = { "--host= db host", "--port=" + std::to_string(port),
            "--user=" + settings["mysql_user"].get<std::string>() };
        std::vector<std::string> probe = login;
        probe.insert(probe.end(),
            { "--single-transaction", "--no-create-info", "--no-data", "--skip-triggers", "--events", "--", "-weird" });
        EXPECT_EQ(client.args(1), probe);
        std::vector<std::string> dump = login;
        dump.insert(dump.end(), { "--single-transaction", "--routines", "--triggers", "--events", "--", "-weird" });
        EXPECT_EQ(client.args(2), dump);
        for (int call : { 1, 2 }) {
            const auto env = client.env(call);
            ASSERT_TRUE(env.count("MYSQL_PWD"));
            EXPECT_EQ(env.at("MYSQL_PWD"), pw);
        }
        const auto content
            = process::run("/bin/gzip", { "-dc", (folder() / "-weird_2025-04-15_18-00.sql.gz").string() });
        // What the tool printed is stored in the gzip unchanged.
        EXPECT_EQ(content.out.substr(0, 15), "Processed 344 p") << "the tool's output, byte for byte";
    }
    // No part of the password may reach the log.
    EXPECT_EQ(test::log_text().find("Sekr3t"), std::string::npos);
}

// A login with the EVENT privilege keeps the events; one without it still gets a good dump, and a WARN
// line says what is missing.
TEST_F(MySqlBackup, EventsAreDumpedWhenTheLoginMayReadThem)
{
    struct Case
    {
        const char* user;
        const char* password;
        const char* events;
        bool warned;
    };
    for (const Case c : { Case { "USER", "PASSWORD", "audit_cleanup\n", false },
             Case { "NOEVENT_USER", "NOEVENT_PASSWORD", "", true } }) {
        SCOPED_TRACE(c.user);
        // The log and the dump folder are cleared on each pass, so only this case's file and lines
        // are counted.
        test::reset_data_dir();
        fs::remove_all(folder());
        settings["mysql_user"] = test::mariadb_facts().at(c.user);
        settings["mysql_password"] = test::mariadb_facts().at(c.password);

        const auto totals = run({ "shop" });
        ASSERT_EQ(totals.ok, 1);
        const std::vector<std::string> names = test::files_in(folder());
        ASSERT_EQ(names.size(), 1u);
        restore(folder() / names[0], "restored_events");
        EXPECT_EQ(admin_sql("SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA='restored_events'"),
            c.events);
        EXPECT_EQ(admin_sql("SELECT COUNT(*) FROM restored_events.customers"), "3\n");
        EXPECT_EQ(
            admin_sql("SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA='restored_events'"),
            "customer_count\n");

        const std::vector<std::string> lines = logger::read_last(10);
        // The login without the privilege gets a WARN line before its OK line; the other login
        // gets only the OK line.
        ASSERT_EQ(lines.size(), c.warned ? 2u : 1u);
        if (c.warned) {
            EXPECT_NE(
                lines[0].find("[WARN] MySQL WARN: shop \u2014 events not dumped, the user may not read them (EVENT "
                              "privilege): mysqldump: Couldn't execute 'show events': Access denied for user "
                              "'vnoevent'@'127.0.0.1' to database 'shop' (1044)\n"),
                std::string::npos)
                << lines[0];
        }
        EXPECT_NE(lines.back().find("[OK] MySQL OK: shop"), std::string::npos);
    }
}

// Names that hold path separators or dots still get their own file, inside the dump folder.
TEST_F(MySqlBackup, EveryNameGetsAFileInsideTheFolder)
{
    // "/" and "\" become "_" and dots are kept, so "../up" turns into the plain name ".._up"
    // inside the folder.
    const std::pair<std::string, std::string> cases[] = {
        { "../up", ".._up_2025-04-15_18-00.sql.gz" },
        { "a/b", "a_b_2025-04-15_18-00.sql.gz" },
        { "..", ".._2025-04-15_18-00.sql.gz" },
        { "back\\slash", "back_slash_2025-04-15_18-00.sql.gz" },
        { "shop", "shop_2025-04-15_18-00.sql.gz" },
    };
    for (const auto& [db, file] : cases) {
        SCOPED_TRACE(db);
        test::StandInClient client;
        fs::remove_all(target.path());
        fs::create_directories(folder());
        mysql_backup::_do_dump(test::StandInClient::script(), settings, db, folder(), "2025-04-15_18-00");
        EXPECT_EQ(client.args(2).back(), db) << "the tool gets the name as it is";
        EXPECT_EQ(test::files_in(folder()), std::vector<std::string> { file });
        // Nothing may be written outside mysql_backups.
        EXPECT_EQ(test::files_in(target.path()), std::vector<std::string> { "mysql_backups" });
        const std::string raw = test::read_file(folder() / file);
        EXPECT_EQ(std::string(raw.c_str() + 10), file.substr(0, file.size() - 3)) << "gzip name field";
    }
}

// A hand-edited port that is no port fails each database with a clear reason; the tool is never asked.
TEST_F(MySqlBackup, PortThatIsNoPortFailsTheRun)
{
    // 65536 and -1 are outside the range, the quoted 3307 is a JSON string, and 3306.5 is not a
    // whole number. 1 and 65535 are the accepted edges.
    const std::pair<const char*, const char*> cases[] = {
        { "4294970602", nullptr }, // would wrap to 3306 as an int
        { "65536", nullptr },
        { "0", nullptr }, // mysqldump's own default port
        { "-1", nullptr },
        { "\"3307\"", nullptr },
        { "3306.5", nullptr },
        { "1", "--port=1" },
        { "65535", "--port=65535" },
    };
    for (const auto& [stored, passed] : cases) {
        SCOPED_TRACE(stored);
        test::reset_data_dir();
        test::StandInClient client;
        fs::remove_all(folder());
        // Settings::parse turns the text into a JSON number or string, as a hand edit could leave
        // it.
        settings["mysql_port"] = Settings::parse(stored);
        const auto totals = [&] {
            test::RunRecorder record;
            mysql_backup::_run_backup(
                test::StandInClient::script(), [this] { return settings; }, { "shop" }, nullptr, record.events());
            return record;
        }();
        if (passed) {
            EXPECT_EQ(totals.ok, 1);
            ASSERT_EQ(client.calls(), 2);
            // The port is the second argument, right after --host.
            EXPECT_EQ(client.args(2)[1], passed);
            continue;
        }
        EXPECT_EQ(totals.failed, 1);
        // A refused port stops the database before the tool is ever started.
        EXPECT_EQ(client.calls(), 0);
        EXPECT_TRUE(test::files_in(folder()).empty());
        EXPECT_NE(test::log_text().find(std::string("[ERR] MySQL ERR: shop \u2014 the port setting mysql_port is ")
                      + stored + "; a port is a whole number from 1 to 65535\n"),
            std::string::npos)
            << test::log_text();
    }
}

TEST(MySqlBackupTemp, StaleTemporaryFilesOfDeadRunsAreRemoved)
{
    test::TempDir target;
    const fs::path folder = target / "mysql_backups";
    // A pid that surely names no process any more: a child that has been waited for.
    const pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    waitpid(dead, nullptr, 0);
    const std::string dead_temp = ".shop_2025-04-15_18-00.sql.gz." + std::to_string(dead) + ".part";
    const std::string live_temp = ".big_2025-04-15_18-00.sql.gz." + std::to_string(getpid()) + ".part";
    // The temporary file of the dead pid, one of this process, a .part file without a pid, and a
    // finished dump.
    for (const std::string& name : { dead_temp, live_temp, std::string(".notes.part"), std::string("shop.sql.gz") })
        test::write_file(folder / name, "x");

    test::RunRecorder record;
    // With a missing tool and no databases, the run still finishes and clears temporary files.
    // Only the dead pid's file goes; this process's temporary file and the other names stay.
    mysql_backup::_run_backup(
        "/nonexistent/mysqldump",
        [&] {
            return Settings { { "target", target.path().string() } };
        },
        {}, nullptr, record.events());
    EXPECT_TRUE(record.finished);
    EXPECT_EQ(test::files_in(folder), (std::vector<std::string> { live_temp, ".notes.part", "shop.sql.gz" }));
}
