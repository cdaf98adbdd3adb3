/*
 * The SQL Server counterpart of the MySQL command: a static DatabaseKind built once with the
 * sqlcmd lookup, selection and backup functions, passed to the shared runner.
 */
#include "cli/commands.h"
#include "cli/database_command.h"
#include "core/databases/sqlserver_backup.h"

namespace velloran::cli {

int sqlserver_command(const std::vector<std::string>& args)
{
    static const DatabaseKind kind { "SQL Server", sqlserver_backup::TOOL_NAME, sqlserver_backup::_find_sqlcmd,
        sqlserver_backup::selected_databases, sqlserver_backup::_run_backup, "sqlserver" };
    return run_database_command(kind, args);
}

} // namespace velloran::cli
