/*
 * Backs up MySQL databases with mysqldump. Each dump streams from the tool's standard output
 * through GzipWriter into a hidden temporary file named after the final file and this process's
 * pid. The temporary file is renamed to the final name only after mysqldump exits with 0 and the
 * gzip stream is finished and synced. Before the dump, a separate events-only run finds out
 * whether the login may read events, and if not, events are left out with a WARN line. At the
 * start of a run, temporary files whose writing process no longer exists are deleted.
 */
#include "core/databases/mysql_backup.h"

#include "core/common/text_util.h"
#include "core/databases/gzip_writer.h"
#include "core/log/logger.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace velloran::mysql_backup {

namespace {

constexpr const char* DEFAULT_HOST = "localhost";
constexpr int DEFAULT_PORT = 3306;
constexpr const char* DEFAULT_SUBDIR = "mysql_backups";
constexpr std::string_view DUMP_SUFFIX = ".sql.gz";
// temp_path_for appends this suffix and temp_owner recognises it, so both must agree, along with
// DUMP_SUFFIX.
constexpr std::string_view TEMP_SUFFIX = ".part";

// The password never goes into the arguments; callers pass it through MYSQL_PWD in the
// environment.
std::vector<std::string> login_args(const std::string& host, int port, const std::string& user)
{
    return { "--host=" + host, "--port=" + std::to_string(port), "--user=" + user };
}

// ".{final name}.{pid}.part": hidden, and tied to the process writing it.
std::filesystem::path temp_path_for(const std::filesystem::path& final_path)
{
    // Example: final "/b/shop_S.sql.gz" written by pid 4242 gives "/b/.shop_S.sql.gz.4242.part",
    // in the same folder so that the later rename stays on one file system.
    return final_path.parent_path()
        / ("." + final_path.filename().string() + "." + std::to_string(::getpid()) + std::string(TEMP_SUFFIX));
}

// The pid of a temporary dump file's writer, when name is one.
std::optional<pid_t> temp_owner(std::string_view name)
{
    // Trace: ".shop_S.sql.gz.4242.part" loses ".part", and the last dot splits off "4242". The
    // rest, ".shop_S.sql.gz", ends in ".sql.gz", so the result is pid 4242.
    if (name.size() < 2 || name.front() != '.' || !name.ends_with(TEMP_SUFFIX))
        return std::nullopt;
    name.remove_suffix(TEMP_SUFFIX.size());
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || !name.substr(0, dot).ends_with(DUMP_SUFFIX))
        return std::nullopt;
    const std::string_view digits = name.substr(dot + 1);
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // Trailing non-digits such as "12x" fail the end check, and "0" or "-5" fail the sign check,
    // because kill with those values does not test a single process.
    if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0)
        return std::nullopt;
    return pid;
}

// Temporary files left by dumps whose process died (crash, kill, power loss) are of no use to anyone.
void remove_stale_temps(const std::filesystem::path& folder)
{
    std::error_code ec;
    // Any iteration error, a missing folder among them, ends the scan quietly, since cleanup is
    // not needed for the run.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto owner = temp_owner(it->path().filename().string());
        // Signal 0 only tests for the process. Files are removed only on ESRCH, so a pid that
        // exists under another user (EPERM) or has been reused by a live process keeps its file.
        if (owner && ::kill(*owner, 0) != 0 && errno == ESRCH) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

// Removes the temporary file unless the dump was moved into place.
class TempFile
{
public:
    explicit TempFile(std::filesystem::path path)
        : _path(std::move(path))
    { }
    ~TempFile()
    {
        if (!_path.empty()) {
            std::error_code ignored;
            std::filesystem::remove(_path, ignored);
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void move_to(const std::filesystem::path& final_path)
    {
        // rename replaces an existing final file in one step. On failure the exception leaves
        // _path set, so the destructor still removes the temporary file.
        if (::rename(_path.c_str(), final_path.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot rename to " + final_path.string());
        _path.clear();
    }

private:
    std::filesystem::path _path;
};

// mysqldump --events fails only after every table has been dumped when the login may not read the events
// (SHOW EVENTS takes the EVENT privilege), so a dump of the events alone asks first. Returns the tool's
// line when it was refused; any other failure is left to the dump, which reports it.
std::optional<std::string> events_refused(const std::filesystem::path& tool, std::vector<std::string> args,
    const process::Options& options, const std::string& db_name)
{
    // Without create info, data and triggers, only the events part of the dump is left. "--" keeps
    // a name beginning with "-" from being read as an option.
    args.insert(args.end(),
        { "--single-transaction", "--no-create-info", "--no-data", "--skip-triggers", "--events", "--", db_name });
    const process::Result result = process::run(tool, args, options);
    if (result.exit_code == 0)
        return std::nullopt;
    // The first line mentioning 'show events', in any case, is the refusal. Other failures return
    // nothing here, so the real dump runs and reports them.
    for (const std::string& line : text::split_lines(db_backup::output_text(result.err)))
        if (text::to_lower(line).find("'show events'") != std::string::npos)
            return line;
    return std::nullopt;
}

} // namespace

std::optional<db_backup::FoundTool> _find_mysqldump()
{
    return db_backup::find_tool(TOOL_NAME);
}

db_backup::TestResult _do_test_connection(const std::optional<db_backup::FoundTool>& tool, const std::string& host,
    int port, const std::string& user, const std::string& pw)
{
    db_backup::ToolCall call;
    call.args = login_args(host, port, user);
    // --databases mysql with --no-data dumps only that system database's table definitions.
    call.args.insert(call.args.end(), { "--no-data", "--databases", "mysql" });
    call.env = { { "MYSQL_PWD", pw } };
    return db_backup::test_connection(host, port, tool, call);
}

void _do_dump(const std::filesystem::path& tool, const Settings& settings, const std::string& db_name,
    const std::filesystem::path& target_dir, const std::string& stamp)
{
    // The settings are read again for each database. A port setting that is no port throws here,
    // before any file is created.
    const std::string host = db_backup::setting_text(settings, "mysql_host", DEFAULT_HOST);
    const int port = db_backup::setting_port(settings, "mysql_port", DEFAULT_PORT);
    const std::string user = db_backup::setting_text(settings, "mysql_user", "");
    const std::string pw = db_backup::setting_text(settings, "mysql_password", "");

    process::Options options;
    options.env = { { "MYSQL_PWD", pw } };
    // This runs before the temporary file exists, so an exception from it leaves nothing behind.
    const std::optional<std::string> no_events = events_refused(tool, login_args(host, port, user), options, db_name);

    // The gzip header carries the ".sql" name, the name of the uncompressed content.
    const std::string sql_name = db_backup::file_name(db_name, stamp, ".sql");
    const std::filesystem::path final_path = target_dir / (sql_name + ".gz");
    const std::filesystem::path temp_path = temp_path_for(final_path);
    // temp is declared before gz, so when an error unwinds gz is destroyed first and closes its
    // file, and only then is the temporary file deleted.
    TempFile temp(temp_path);
    GzipWriter gz(temp_path, sql_name, std::time(nullptr), 9);

    std::vector<std::string> args = login_args(host, port, user);
    args.insert(args.end(), { "--single-transaction", "--routines", "--triggers" });
    if (!no_events)
        args.push_back("--events");
    // "--" ends the options, so that a name beginning with "-" is read as a name.
    args.insert(args.end(), { "--", db_name });
    options.stdout_sink = [&gz](std::string_view piece) { gz.write(piece); };
    const process::Result result = process::run(tool, args, options);
    // Only error output gives the reason, since standard output is the dump itself.
    if (result.exit_code != 0)
        throw std::runtime_error(db_backup::failure_reason(TOOL_NAME, result, false));
    // finish comes before the rename, so the final name only ever holds a complete, synced
    // archive.
    gz.finish();
    temp.move_to(final_path);
    // The warning is logged only after the dump is in place; a failed dump logs only the error
    // that run records.
    if (no_events)
        logger::try_write("MySQL WARN: " + db_name
                + " \u2014 events not dumped, the user may not read them (EVENT privilege): " + *no_events,
            "WARN");
}

void _run_backup(const std::filesystem::path& tool, const db_backup::SettingsSource& settings,
    const std::vector<std::string>& databases, const CancelFlag& cancel, const db_backup::RunEvents& events)
{
    // settings() is read once here for the folder. The cleanup runs before db_backup::run creates
    // the folder, so on a first run the scan finds no folder and removes nothing.
    const std::filesystem::path folder = db_backup::backup_folder(settings(), "mysql_target_subdir", DEFAULT_SUBDIR);
    remove_stale_temps(folder);
    db_backup::run(
        "MySQL", folder, databases, cancel,
        [&](const std::string& db, const std::filesystem::path& dir, const std::string& stamp) {
            // settings() is read again for each database, so login changes made during the run
            // apply to the databases that follow.
            _do_dump(tool, settings(), db, dir, stamp);
        },
        events);
}

std::vector<std::string> selected_databases(const Settings& settings)
{
    return db_backup::selected_databases(settings, "mysql_databases", "mysql_databases_selected");
}

} // namespace velloran::mysql_backup
