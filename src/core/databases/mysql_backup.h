#pragma once

#include "core/databases/db_backup.h"
#include "core/settings/config.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// MySQL backups through the mysqldump client: one "{db}_{stamp}.sql.gz" per database and run.
namespace velloran::mysql_backup {

inline constexpr const char* TOOL_NAME = "mysqldump";

// Looked up once, when the owner is built.
std::optional<db_backup::FoundTool> _find_mysqldump();

// Blocking; run it on a worker. The password reaches the tool only through MYSQL_PWD.
db_backup::TestResult _do_test_connection(const std::optional<db_backup::FoundTool>& tool, const std::string& host,
    int port, const std::string& user, const std::string& pw);

// Dumps db_name with the login of settings into target_dir/"{db}_{stamp}.sql.gz" (db_backup::file_name). The
// dump streams through gzip into a hidden file beside it that replaces the final name only when mysqldump
// succeeded. Events are dumped when the login may read them, else left out with a WARN line.
// Throws std::exception with the reason on failure (also a port setting that is no port); then no file
// is left behind.
void _do_dump(const std::filesystem::path& tool, const Settings& settings, const std::string& db_name,
    const std::filesystem::path& target_dir, const std::string& stamp);

// A run's worker body over databases, in order: settings() is read for the folder at the start and for
// the login before each database. Logs one line per database and reports through events.
void _run_backup(const std::filesystem::path& tool, const db_backup::SettingsSource& settings,
    const std::vector<std::string>& databases, const CancelFlag& cancel, const db_backup::RunEvents& events);

// The databases ticked in the settings (an empty selection means all).
std::vector<std::string> selected_databases(const Settings& settings);

} // namespace velloran::mysql_backup
