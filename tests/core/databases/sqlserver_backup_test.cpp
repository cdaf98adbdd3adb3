#include "core/databases/sqlserver_backup.h"

#include "core/log/logger.h"
#include "support/db_support.h"
#include "support/stand_in_client.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace velloran;
namespace fs = std::filesystem;

namespace {

class SqlServerBackup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Resetting the data folder first leaves the log with only this test's lines, which later
        // checks read through log_text and read_last.
        test::reset_data_dir();
        client.install_on_path("sqlcmd");
        tool = sqlserver_backup::_find_sqlcmd();
        // Later steps dereference tool, so the test stops here if the client was not found.
        ASSERT_TRUE(tool);
        // With sqlserver_win_auth false a run logs in with -U sa and passes the password through
        // the environment, as the login test below checks case by case.
        settings = { { "target", target.path().string() }, { "sqlserver_host", "db1" }, { "sqlserver_port", 14330 },
            { "sqlserver_user", "sa" }, { "sqlserver_password", "Sekr3t pw" }, { "sqlserver_win_auth", false } };
    }

    // A run over databases; cancel (when given) is set while the first database runs.
    test::RunRecorder run(const std::vector<std::string>& databases, const CancelFlag& cancel = nullptr)
    {
        test::RunRecorder record;
        // The lambda returns the settings as they stand when _run_backup asks, so a test may
        // change settings before calling run. record.events(cancel) gets the run's events and is
        // what sets cancel during the first database.
        sqlserver_backup::_run_backup(
            tool->path, [this] { return settings; }, databases, cancel, record.events(cancel));
        return record;
    }

    test::StandInClient client;
    test::TempDir target;
    std::optional<db_backup::FoundTool> tool;
    Settings settings;
};

} // namespace

TEST_F(SqlServerBackup, FindsTheClientOnThePath)
{
    EXPECT_EQ(tool->path.filename(), "sqlcmd");
    EXPECT_EQ(tool->source, "PATH");
}

TEST_F(SqlServerBackup, StatementDoublesOnlyClosingBracketsAndQuotes)
{
    // The target has an apostrophe and brackets and the subfolder has an apostrophe. Only the
    // name's ']' must double, while every quote in the path doubles and the path's '[' and ']'
    // stay single.
    settings["target"] = (target / "it's [here]").string();
    settings["sqlserver_target_subdir"] = "o'brien";
    const auto totals = run({ "we]ird" });
    EXPECT_EQ(totals.ok, 1);
    ASSERT_EQ(client.calls(), 1);

    const std::vector<std::string> args = client.args(1);
    // The eight arguments are -S, host and port, -U, sa, -Q, the statement, -b and -x, which puts
    // the statement at index 5.
    ASSERT_EQ(args.size(), 8u);
    const std::string& statement = args[5];
    // The file name holds a time stamp the test cannot know in advance. It takes the 16 characters
    // after "we]ird_", the length of a stamp such as 2025-04-15_18-00, and builds the expected
    // text around them.
    const std::string stamp = statement.substr(statement.rfind("we]ird_") + 7, 16);
    EXPECT_EQ(statement,
        "BACKUP DATABASE [we]]ird] TO DISK = N'" + (target / "it''s [here]" / "o''brien").string() + "/we]ird_" + stamp
            + ".bak' WITH FORMAT, COMPRESSION, STATS=0");
    EXPECT_TRUE(fs::is_directory(target / "it's [here]" / "o'brien")) << "the folder is created on this computer";
}

TEST_F(SqlServerBackup, StatementForNameAndPath)
{
    // Traced example: "]]'[" becomes "]]]]'[" inside the brackets, because each ']' doubles while
    // the quote and '[' stay. The path "/''" becomes "/''''" because each quote doubles.
    EXPECT_EQ(sqlserver_backup::backup_statement("we]ird", "/b/it's/we]ird_2025-04-15_18-00.bak"),
        "BACKUP DATABASE [we]]ird] TO DISK = N'/b/it''s/we]ird_2025-04-15_18-00.bak' WITH FORMAT, COMPRESSION, "
        "STATS=0");
    EXPECT_EQ(sqlserver_backup::backup_statement("]]'[", "/''"),
        "BACKUP DATABASE []]]]'[] TO DISK = N'/''''' WITH FORMAT, COMPRESSION, STATS=0");
}

TEST_F(SqlServerBackup, ArgumentsAndLoginEnvironment)
{
    struct Case
    {
        bool win_auth;
        std::string password;
        std::vector<std::string> login_args;
        std::optional<std::string> env_password;
    };
    // An empty SQL password still sets SQLCMDPASSWORD, to an empty value. Windows authentication
    // gives -E and leaves the variable unset even though a password is stored.
    const std::vector<Case> cases = {
        { false, "Sekr3t pw", { "-U", "sa" }, "Sekr3t pw" },
        { false, "", { "-U", "sa" }, "" },
        { true, "Sekr3t pw", { "-E" }, std::nullopt },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        settings["sqlserver_win_auth"] = c.win_auth;
        settings["sqlserver_password"] = c.password;
        run({ "shop" });
        const int call = client.calls();
        std::vector<std::string> args = client.args(call);
        // Apart from the login arguments there are six: -S, the host and port, -Q, the statement,
        // -b and -x.
        ASSERT_EQ(args.size(), 6 + c.login_args.size());
        std::vector<std::string> expected = { "-S", "db1,14330" };
        expected.insert(expected.end(), c.login_args.begin(), c.login_args.end());
        // The braced list is built before insert runs, so expected.size() is still the index of
        // -Q. One past it is the statement, which is copied from args so the comparison checks
        // only the layout around it.
        expected.insert(expected.end(), { "-Q", args[expected.size() + 1], "-b", "-x" });
        EXPECT_EQ(args, expected);
        const auto env = client.env(call);
        // A missing variable maps to nullopt, so one comparison covers both the set and the unset
        // cases.
        EXPECT_EQ(env.count("SQLCMDPASSWORD") ? std::optional(env.at("SQLCMDPASSWORD")) : std::nullopt, c.env_password);
        EXPECT_TRUE(env.count("PATH")) << "the environment is inherited";
    }
}

TEST_F(SqlServerBackup, ConnectionTestArgumentsAndResults)
{
    // The listener accepts on a local port so the port check passes and the test goes on to call
    // the client. That call uses SELECT @@VERSION and -b but no -x.
    test::Listener server;
    auto result = sqlserver_backup::_do_test_connection(tool, "127.0.0.1", server.port(), "sa", "", false);
    EXPECT_EQ(result.outcome, db_backup::TestOutcome::login_ok);
    EXPECT_EQ(client.args(1),
        (std::vector<std::string> {
            "-S", "127.0.0.1," + std::to_string(server.port()), "-U", "sa", "-Q", "SELECT @@VERSION", "-b" }));
    EXPECT_EQ(client.env(1).at("SQLCMDPASSWORD"), "");

    client.set_mode("fail_err");
    result = sqlserver_backup::_do_test_connection(tool, "127.0.0.1", server.port(), "sa", "x", false);
    EXPECT_EQ(result.outcome, db_backup::TestOutcome::failed);
    // In fail_err mode the reason is the client's error text as it stands.
    EXPECT_EQ(result.reason, "Sqlcmd: Error: Microsoft ODBC Driver 18 for SQL Server : Login failed for user 'sa'..");

    client.set_mode("fail_out");
    result = sqlserver_backup::_do_test_connection(tool, "127.0.0.1", server.port(), "sa", "x", false);
    EXPECT_EQ(result.outcome, db_backup::TestOutcome::failed);
    EXPECT_EQ(result.reason, "Auth failed") << "the test never reads the standard output";

    // Without a client only the port can be checked, which gives port_only rather than login_ok.
    result = sqlserver_backup::_do_test_connection(std::nullopt, "127.0.0.1", server.port(), "sa", "x", false);
    EXPECT_EQ(result.outcome, db_backup::TestOutcome::port_only);
}

TEST_F(SqlServerBackup, ConnectionTestToAClosedPortFailsWithTheSystemsReason)
{
    // The temporary Listener is destroyed at the end of this statement, so its port is closed when
    // the test connects. The refusal comes from the system, and the client is never started.
    const int port = test::Listener().port();
    const auto result = sqlserver_backup::_do_test_connection(tool, "127.0.0.1", port, "sa", "x", false);
    EXPECT_EQ(result.outcome, db_backup::TestOutcome::failed);
    EXPECT_EQ(result.reason, "Connection refused");
    EXPECT_EQ(client.calls(), 0);
}

TEST_F(SqlServerBackup, HangingClientInTheTestTimesOut)
{
    test::Listener server;
    // In hang mode the client never answers, and the connection test gives up after the 8 seconds
    // that the reason states.
    client.set_mode("hang");
    const auto result = sqlserver_backup::_do_test_connection(tool, "127.0.0.1", server.port(), "sa", "x", false);
    EXPECT_EQ(result.outcome, db_backup::TestOutcome::failed);
    EXPECT_EQ(result.reason, "sqlcmd timed out: no answer within 8 seconds");
}

// Four runs append to one log: a reason from the client's output, a two-line reason from its error
// stream, a reason built from the exit status, and a success. totals counts only the last run, so
// totals are per run.
TEST_F(SqlServerBackup, FailureReasonsAndLogLines)
{
    client.set_mode("fail_out");
    auto totals = run({ "shop" });
    client.set_mode("fail_err");
    run({ "crm" });
    client.set_mode("fail_silent");
    run({ "hr" });
    client.set_mode("ok");
    totals = run({ "ok_db" });
    EXPECT_EQ(totals.ok, 1);
    EXPECT_EQ(totals.failed, 0);

    // Multi-line reasons stay on one log line, their line breaks escaped.
    const std::string log = test::log_text();
    const std::vector<std::string> expected = {
        "[ERR] SQL Server ERR: shop \u2014 Msg 3201, Level 16, State 1, Server db1, Line 1\\nCannot open backup device "
        "'/srv/backups/shop.bak'. Operating system error 5(Access is denied.).\n[",
        "[ERR] SQL Server ERR: crm \u2014 Sqlcmd: Error: Microsoft ODBC Driver 18 for SQL Server : Login timeout "
        "expired.\\nSqlcmd: Error: Microsoft ODBC Driver 18 for SQL Server : Login failed for user 'sa'..\n[",
        "[ERR] SQL Server ERR: hr \u2014 sqlcmd exited with status 1\n[",
        "[OK] SQL Server OK: ok_db\n",
    };
    // Each search starts where the last match was found, so the entries must appear in this order.
    // Each entry ending in "\n[" proves its reason ended the line, with no raw break inside.
    std::size_t at = 0;
    for (const std::string& entry : expected) {
        at = log.find(entry, at);
        EXPECT_NE(at, std::string::npos) << entry << "\nin\n" << log;
    }
}

TEST_F(SqlServerBackup, PasswordNeverInArgumentsOrLog)
{
    client.set_mode("fail_err");
    // Two failing backups and one connection test make the three calls checked below.
    run({ "shop", "crm" });
    test::Listener server;
    sqlserver_backup::_do_test_connection(tool, "127.0.0.1", server.port(), "sa", "Sekr3t pw", false);
    ASSERT_EQ(client.calls(), 3);
    for (int call = 1; call <= 3; ++call)
        for (const std::string& arg : client.args(call))
            EXPECT_EQ(arg.find("Sekr3t"), std::string::npos) << arg;
    const std::string log = test::log_text();
    EXPECT_NE(log.find("SQL Server ERR: crm"), std::string::npos);
    EXPECT_EQ(log.find("Sekr3t"), std::string::npos);
}

TEST_F(SqlServerBackup, CancelBetweenDatabases)
{
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The recorder sets cancel while "one" runs, so "two" and "three" never start. "one" still
    // counts as OK and the log ends with the cancel warning.
    const auto totals = run({ "one", "two", "three" }, cancel);
    EXPECT_EQ(totals.started, std::vector<std::string> { "one" });
    EXPECT_EQ(client.calls(), 1);
    EXPECT_EQ(totals.ok, 1);
    EXPECT_EQ(totals.failed, 0);
    const std::vector<std::string> lines = logger::read_last(10);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[OK] SQL Server OK: one"), std::string::npos);
    EXPECT_NE(lines[1].find("[WARN] SQL Server backup cancelled by user."), std::string::npos);
}

TEST_F(SqlServerBackup, FolderThatCannotBeCreatedEndsTheRunSilently)
{
    // A plain file named "file" in the target blocks the creation of "file/sub".
    test::write_file(target / "file", "x");
    settings["sqlserver_target_subdir"] = "file/sub";
    const auto record = run({ "shop" });
    // The folder error reaches only the recorder: the run never reports finished, starts no client
    // and writes no log line.
    EXPECT_EQ(record.folder_error, "Not a directory");
    EXPECT_FALSE(record.finished);
    EXPECT_EQ(client.calls(), 0);
    EXPECT_TRUE(logger::read_last(10).empty());
}

// The server writes the file, so a name holding a separator or dots must not steer it out of the folder.
TEST_F(SqlServerBackup, EveryNameGetsAFileInsideTheFolder)
{
    // Each '/' and '\' in a name becomes '_'. Dots stay, as in ".._up_", because without a
    // separator they cannot leave the folder.
    const std::pair<std::string, std::string> cases[] = {
        { "../up", ".._up_" },
        { "a/b", "a_b_" },
        { "back\\slash", "back_slash_" },
    };
    for (const auto& [db, file] : cases) {
        SCOPED_TRACE(db);
        // _do_backup is called with a fixed stamp so the expected file name is known. The expected
        // statement comes from backup_statement itself, so the comparison checks the file path
        // only.
        sqlserver_backup::_do_backup(tool->path, settings, db, target.path(), "2025-04-15_18-00");
        EXPECT_EQ(client.args(client.calls())[5],
            sqlserver_backup::backup_statement(db, target / (file + "2025-04-15_18-00.bak")));
    }
}

TEST_F(SqlServerBackup, PortThatIsNoPortFailsTheDatabase)
{
    // Each stored text is parsed as a stored setting would be. Values outside 1 to 65535 and a
    // quoted string all fail the database before any client call, and the log line quotes the text
    // as stored.
    for (const char* stored : { "4294968729", "0", "70000", "\"1433\"" }) {
        SCOPED_TRACE(stored);
        // The log is reset for each value so log_text holds only that value's line.
        test::reset_data_dir();
        settings["sqlserver_port"] = Settings::parse(stored);
        const auto totals = run({ "shop" });
        EXPECT_EQ(totals.failed, 1);
        EXPECT_EQ(client.calls(), 0);
        EXPECT_NE(
            test::log_text().find(std::string("[ERR] SQL Server ERR: shop \u2014 the port setting sqlserver_port is ")
                + stored + "; a port is a whole number from 1 to 65535\n"),
            std::string::npos)
            << test::log_text();
    }
}
