#include "cli/commands.h"
#include "cli/database_command.h"
#include "core/common/run_hooks.h"
#include "core/databases/mysql_backup.h"

namespace velloran::cli {

int mysql_command(const std::vector<std::string>& args)
{
    static const DatabaseKind kind { "MySQL", run_hooks::KIND_MYSQL.data(), mysql_backup::TOOL_NAME,
        mysql_backup::_find_mysqldump, mysql_backup::selected_databases, mysql_backup::_run_backup };
    return run_database_command(kind, args);
}

} // namespace velloran::cli
