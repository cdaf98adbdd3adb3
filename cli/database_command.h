#pragma once

#include "core/databases/db_backup.h"

#include <string>
#include <vector>

// The body the MySQL and SQL Server subcommands share: the configured backup as the scheduler starts it.
namespace velloran::cli {

struct DatabaseKind
{
    const char* label; // "MySQL", as in the log lines
    const char* tool_name;
    std::optional<db_backup::FoundTool> (*find_tool)();
    std::vector<std::string> (*selected_databases)(const Settings&);
    void (*run_backup)(const std::filesystem::path& tool, const db_backup::SettingsSource& settings,
        const std::vector<std::string>& databases, const CancelFlag& cancel, const db_backup::RunEvents& events);
    const char* run_kind; // "mysql", as the schedule names the kinds of runs
};

// Backs up the databases named in args, or the ticked ones when none are named; prints "OK:n ERR:n".
// Returns 0, 1 when a database failed, 2 when the run could not start, EXIT_STOPPED when it was stopped.
int run_database_command(const DatabaseKind& kind, const std::vector<std::string>& args);

} // namespace velloran::cli
