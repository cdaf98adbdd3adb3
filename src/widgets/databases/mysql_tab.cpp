/*
 * Sets up the MySQL database page by filling a DatabaseKind and handing it to DatabaseTab. That
 * kind supplies the "mysql" settings prefix, port 3306, the dump run function and the text keys.
 * The page is built once the mysqldump look-up has run. Its connection test is a closure that the
 * base page runs on a worker.
 */
#include "widgets/databases/mysql_tab.h"

#include "core/databases/mysql_backup.h"

namespace velloran {

namespace {

// DatabaseTab keeps only a reference to its kind, so this lives at namespace scope to outlive
// every page. Settings keys come out as "mysql_host" and so on.
const DatabaseKind MYSQL {
    .prefix = "mysql",
    .label = "MySQL",
    .tool_name = mysql_backup::TOOL_NAME,
    .default_port = 3306,
    .default_subdir = "mysql_backups",
    .run = &mysql_backup::_run_backup,
    .texts = {
        .title = "mysql.title",
        .btn_add = "mysql.btn_add",
        .btn_all = "mysql.btn_all",
        .btn_none = "mysql.btn_none",
        .empty = "mysql.empty",
        .add_title = "mysql.add_title",
        .add_prompt = "mysql.add_prompt",
        .remove_title = "mysql.remove_title",
        .remove_text = "mysql.remove_text",
        .connection = "mysql.connection",
        .host = "mysql.host",
        .port = "mysql.port",
        .user = "mysql.user",
        .password = "mysql.password",
        .target_subfolder = "mysql.target_subfolder",
        .tool_missing = "mysql.dump_missing",
        .tool_found = "mysql.dump_found",
        .ready = "mysql.ready",
        .test_conn = "mysql.test_conn",
        .testing_conn = "mysql.testing_conn",
        .conn_ok = "mysql.conn_ok",
        .conn_port_ok = "mysql.conn_port_ok",
        .conn_fail = "mysql.conn_fail",
        .missing_fields_title = "mysql.missing_fields_title",
        .missing_fields_text = "mysql.missing_fields_text",
        .no_selection_title = "mysql.no_selection_title",
        .no_selection_text = "mysql.no_selection_text",
        .no_tool_title = "mysql.no_dump_title",
        .no_tool_text = "mysql.no_dump_text",
        .no_target_title = "mysql.no_target_title",
        .no_target_text = "mysql.no_target_text",
        .status_backing_up = "mysql.status_backing_up",
        .status_dumping = "mysql.status_dumping",
        .target_create_err = "mysql.target_create_err",
        .status_done = "mysql.status_done",
        .done_title = "mysql.done_title",
        .done_text = "mysql.done_text",
        .backup_btn = "mysql.backup_btn",
        .already_running = "mysql.already_running",
        .status_stopped = "mysql.status_stopped",
        .stopped_title = "mysql.stopped_title",
        .stopped_text = "mysql.stopped_text",
    },
};

} // namespace

MySQLTab::MySQLTab(QWidget* parent, Settings& settings)
    : DatabaseTab(parent, settings, MYSQL, mysql_backup::_find_mysqldump())
{
    // Called here rather than in the base constructor so that the virtual form hooks already reach
    // this class's overrides.
    _build();
}

std::function<db_backup::TestResult()> MySQLTab::_connection_test(
    const std::string& host, int port, const std::string& user, const std::string& pw)
{
    // Captures copies of the found tool and the form values, so the worker never touches the page
    // or its widgets.
    return
        [tool = _tool, host, port, user, pw] { return mysql_backup::_do_test_connection(tool, host, port, user, pw); };
}

} // namespace velloran
