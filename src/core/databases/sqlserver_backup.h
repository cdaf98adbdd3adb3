#pragma once

#include "core/databases/db_backup.h"
#include "core/settings/config.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// SQL Server backups through the sqlcmd client: the server itself writes "{db}_{stamp}.bak" per database
// and run, to a path that must mean the backup folder on the server's side as well.
namespace velloran::sqlserver_backup {

inline constexpr const char* TOOL_NAME = "sqlcmd";

// Looked up once, when the owner is built.
std::optional<db_backup::FoundTool> _find_sqlcmd();

// "-E" with Windows (integrated) authentication, else "-U user"; the password goes only into
// SQLCMDPASSWORD of the child's environment, and only for a SQL login.
db_backup::ToolCall login_call(
    const std::string& host, int port, const std::string& user, const std::string& pw, bool win_auth);

// The BACKUP DATABASE statement for db_name to the file at path, quoted so that any name and path
// stand for exactly themselves.
std::string backup_statement(const std::string& db_name, const std::filesystem::path& path);

// Blocking; run it on a worker.
db_backup::TestResult _do_test_connection(const std::optional<db_backup::FoundTool>& tool, const std::string& host,
    int port, const std::string& user, const std::string& pw, bool win_auth);

// Has the server back up db_name to target_dir/"{db}_{stamp}.bak" (db_backup::file_name) with the login
// of settings. Throws std::exception with the reason on failure (also a port setting that is no port).
void _do_backup(const std::filesystem::path& tool, const Settings& settings, const std::string& db_name,
    const std::filesystem::path& target_dir, const std::string& stamp);

// A run's worker body over databases, in order: settings() is read for the folder at the start and for
// the login before each database. Logs one line per database and reports through events.
void _run_backup(const std::filesystem::path& tool, const db_backup::SettingsSource& settings,
    const std::vector<std::string>& databases, const CancelFlag& cancel, const db_backup::RunEvents& events);

// The databases ticked in the settings (an empty selection means all).
std::vector<std::string> selected_databases(const Settings& settings);

} // namespace velloran::sqlserver_backup
