/*
 * Backs up SQL Server databases through sqlcmd. login_call builds the server and login arguments,
 * and the password travels only in the SQLCMDPASSWORD environment variable. backup_statement
 * builds a BACKUP DATABASE statement with the name and path escaped for their brackets and quotes.
 * _do_backup runs that statement for one database, and _run_backup hands it to db_backup::run over
 * the selected databases, reading the settings again before each one.
 */
#include "core/databases/sqlserver_backup.h"

#include <stdexcept>

namespace velloran::sqlserver_backup {

namespace {

constexpr const char* DEFAULT_HOST = "localhost";
constexpr int DEFAULT_PORT = 1433;
constexpr const char* DEFAULT_SUBDIR = "sqlserver_backups";

// Doubles each quote character: "a]b" with ']' gives "a]]b", and "O'Neil" with '\'' gives
// "O''Neil".
std::string doubled(std::string_view text, char quote)
{
    std::string out;
    out.reserve(text.size() + 2);
    for (const char c : text) {
        out += c;
        if (c == quote)
            out += quote;
    }
    return out;
}

} // namespace

std::optional<db_backup::FoundTool> _find_sqlcmd()
{
    return db_backup::find_tool(TOOL_NAME);
}

db_backup::ToolCall login_call(
    const std::string& host, int port, const std::string& user, const std::string& pw, bool win_auth)
{
    db_backup::ToolCall call;
    // Server and port form one argument separated by a comma, for example "localhost,1433".
    call.args = { "-S", host + "," + std::to_string(port) };
    // With Windows authentication user and pw are not used and no password variable is set.
    if (win_auth) {
        call.args.push_back("-E");
    } else {
        call.args.insert(call.args.end(), { "-U", user });
        call.env = { { "SQLCMDPASSWORD", pw } };
    }
    return call;
}

std::string backup_statement(const std::string& db_name, const std::filesystem::path& path)
{
    // Example: database "x]y" with path "/b/x]y_S.bak" gives "BACKUP DATABASE [x]]y] TO DISK =
    // N'/b/x]y_S.bak' WITH FORMAT, COMPRESSION, STATS=0"; the N prefix makes the path a Unicode
    // literal.
    return "BACKUP DATABASE [" + doubled(db_name, ']') + "] TO DISK = N'" + doubled(path.string(), '\'')
        + "' WITH FORMAT, COMPRESSION, STATS=0";
}

db_backup::TestResult _do_test_connection(const std::optional<db_backup::FoundTool>& tool, const std::string& host,
    int port, const std::string& user, const std::string& pw, bool win_auth)
{
    db_backup::ToolCall call = login_call(host, port, user, pw, win_auth);
    // -b makes sqlcmd exit with a non-zero status when the query fails, and test_connection reads
    // that status.
    call.args.insert(call.args.end(), { "-Q", "SELECT @@VERSION", "-b" });
    return db_backup::test_connection(host, port, tool, call);
}

void _do_backup(const std::filesystem::path& tool, const Settings& settings, const std::string& db_name,
    const std::filesystem::path& target_dir, const std::string& stamp)
{
    const std::string host = db_backup::setting_text(settings, "sqlserver_host", DEFAULT_HOST);
    const int port = db_backup::setting_port(settings, "sqlserver_port", DEFAULT_PORT);
    const std::string user = db_backup::setting_text(settings, "sqlserver_user", "");
    const std::string pw = db_backup::setting_text(settings, "sqlserver_password", "");
    const bool win_auth = db_backup::setting_bool(settings, "sqlserver_win_auth", false);

    // absolute resolves a relative target against this process's working directory, so the
    // statement never carries a relative path.
    const std::filesystem::path path
        = std::filesystem::absolute(target_dir / db_backup::file_name(db_name, stamp, ".bak"));
    db_backup::ToolCall call = login_call(host, port, user, pw, win_auth);
    // "-x": sqlcmd would otherwise replace "$(NAME)" in the statement with variables of the environment,
    // the password among them, so a name or path holding "$(" would change what is backed up where.
    call.args.insert(call.args.end(), { "-Q", backup_statement(db_name, path), "-b", "-x" });
    process::Options options;
    options.env = call.env;
    const process::Result result = process::run(tool, call.args, options);
    // true lets standard output supply the reason when error output is empty.
    if (result.exit_code != 0)
        throw std::runtime_error(db_backup::failure_reason(TOOL_NAME, result, true));
}

void _run_backup(const std::filesystem::path& tool, const db_backup::SettingsSource& settings,
    const std::vector<std::string>& databases, const CancelFlag& cancel, const db_backup::RunEvents& events)
{
    // The folder comes from a single settings() read. db_backup::run creates it and takes the
    // stamp, and nothing here removes older files.
    db_backup::run(
        "SQL Server", db_backup::backup_folder(settings(), "sqlserver_target_subdir", DEFAULT_SUBDIR), databases,
        cancel,
        [&](const std::string& db, const std::filesystem::path& dir, const std::string& stamp) {
            // settings() is called for each database, so changed login settings apply to the
            // databases that follow.
            _do_backup(tool, settings(), db, dir, stamp);
        },
        events);
}

std::vector<std::string> selected_databases(const Settings& settings)
{
    return db_backup::selected_databases(settings, "sqlserver_databases", "sqlserver_databases_selected");
}

} // namespace velloran::sqlserver_backup
