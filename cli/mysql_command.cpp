/*
 * Describes the MySQL dump once, in a static DatabaseKind holding its tool lookup, database
 * selection and backup functions, and runs the shared database command with it.
 */
#include "cli/commands.h"
#include "cli/database_command.h"
#include "core/databases/mysql_backup.h"

namespace velloran::cli {

int mysql_command(const std::vector<std::string>& args)
{
    static const DatabaseKind kind { "MySQL", mysql_backup::TOOL_NAME, mysql_backup::_find_mysqldump,
        mysql_backup::selected_databases, mysql_backup::_run_backup, "mysql" };
    return run_database_command(kind, args);
}

} // namespace velloran::cli
