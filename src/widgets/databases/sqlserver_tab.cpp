/*
 * Puts SQL Server backups on a database tab. It hands DatabaseTab a description of the SQL Server
 * kind and adds a Windows-authentication switch to the form. The switch hides or shows the user
 * and password fields, is saved with the rest of the form, and is passed to the connection test.
 * While the switch is on, no user name is required.
 */
#include "widgets/databases/sqlserver_tab.h"

#include "core/databases/sqlserver_backup.h"

#include <QCheckBox>
#include <QVBoxLayout>

namespace velloran {

namespace {

// Describes the SQL Server kind to DatabaseTab. The default port is 1433 and backups run through
// sqlserver_backup::_run_backup. Each text entry is a catalogue key. The tool-missing and
// tool-found texts use the sqlcmd keys.
const DatabaseKind SQLSERVER {
    .prefix = "sqlserver",
    .label = "SQL Server",
    .tool_name = sqlserver_backup::TOOL_NAME,
    .default_port = 1433,
    .default_subdir = "sqlserver_backups",
    .run = &sqlserver_backup::_run_backup,
    .texts = {
        .title = "sqlserver.title",
        .btn_add = "sqlserver.btn_add",
        .btn_all = "sqlserver.btn_all",
        .btn_none = "sqlserver.btn_none",
        .empty = "sqlserver.empty",
        .add_title = "sqlserver.add_title",
        .add_prompt = "sqlserver.add_prompt",
        .remove_title = "sqlserver.remove_title",
        .remove_text = "sqlserver.remove_text",
        .connection = "sqlserver.connection",
        .host = "sqlserver.host",
        .port = "sqlserver.port",
        .user = "sqlserver.user",
        .password = "sqlserver.password",
        .target_subfolder = "sqlserver.target_subfolder",
        .tool_missing = "sqlserver.sqlcmd_missing",
        .tool_found = "sqlserver.sqlcmd_found",
        .ready = "sqlserver.ready",
        .test_conn = "sqlserver.test_conn",
        .testing_conn = "sqlserver.testing_conn",
        .conn_ok = "sqlserver.conn_ok",
        .conn_port_ok = "sqlserver.conn_port_ok",
        .conn_fail = "sqlserver.conn_fail",
        .missing_fields_title = "sqlserver.missing_fields_title",
        .missing_fields_text = "sqlserver.missing_fields_text",
        .no_selection_title = "sqlserver.no_selection_title",
        .no_selection_text = "sqlserver.no_selection_text",
        .no_tool_title = "sqlserver.no_sqlcmd_title",
        .no_tool_text = "sqlserver.no_sqlcmd_text",
        .no_target_title = "sqlserver.no_target_title",
        .no_target_text = "sqlserver.no_target_text",
        .status_backing_up = "sqlserver.status_backing_up",
        .status_dumping = "sqlserver.status_dumping",
        .target_create_err = "sqlserver.target_create_err",
        .status_done = "sqlserver.status_done",
        .done_title = "sqlserver.done_title",
        .done_text = "sqlserver.done_text",
        .backup_btn = "sqlserver.backup_btn",
        .already_running = "sqlserver.already_running",
        .status_stopped = "sqlserver.status_stopped",
        .stopped_title = "sqlserver.stopped_title",
        .stopped_text = "sqlserver.stopped_text",
    },
};

} // namespace

SQLServerTab::SQLServerTab(QWidget* parent, Settings& settings)
    : DatabaseTab(parent, settings, SQLSERVER, sqlserver_backup::_find_sqlcmd())
{
    // The form must be built first, because _apply_win_auth_visibility reads _win_auth and the
    // user and password groups. Called here, it hides the login fields at once when the saved
    // setting has Windows authentication on.
    _build();
    _apply_win_auth_visibility();
}

void SQLServerTab::_add_login_options(QWidget* parent, QVBoxLayout* form)
{
    _win_auth = new QCheckBox(base::tr_key("sqlserver.win_auth"), parent);
    _win_auth->setObjectName(QStringLiteral("sqlserver_win_auth"));
    _win_auth->setFont(Fonts::NORMAL());
    _win_auth->setCursor(Qt::PointingHandCursor);
    base::set_colors(_win_auth, Colors::TEXT, Colors::BG);
    // A button fills with its button colour; the form's own background should show instead.
    _win_auth->setAutoFillBackground(false);
    // Starts from the saved sqlserver_win_auth value, and is off when that key is missing.
    _win_auth->setChecked(config::setting_bool(_settings, "sqlserver_win_auth", false));
    // Each toggle both updates which fields show and saves the form, so the stored setting follows
    // every click.
    connect(_win_auth, &QCheckBox::toggled, this, &SQLServerTab::_on_win_auth_toggle);
    form->addWidget(_win_auth);
    form->addSpacing(6);
}

void SQLServerTab::_apply_win_auth_visibility()
{
    const bool sql_login = !_win_auth->isChecked();
    _user_group->setVisible(sql_login);
    _password_group->setVisible(sql_login);
}

void SQLServerTab::_on_win_auth_toggle()
{
    _apply_win_auth_visibility();
    _save_cfg();
}

bool SQLServerTab::_needs_user() const
{
    // A Windows-authenticated login carries no user name, so only a SQL login needs one.
    return !_win_auth->isChecked();
}

void SQLServerTab::_store_login_options(Settings& settings)
{
    // Uses the same key the switch is read from at build time, so the next start restores it.
    settings["sqlserver_win_auth"] = _win_auth->isChecked();
}

std::function<db_backup::TestResult()> SQLServerTab::_connection_test(
    const std::string& host, int port, const std::string& user, const std::string& pw)
{
    // The closure holds copies of the tool, the fields and the switch state as read now. Flipping
    // the switch after the test is made does not change it, and running it needs nothing from the
    // tab.
    return [tool = _tool, host, port, user, pw, win_auth = _win_auth->isChecked()] {
        return sqlserver_backup::_do_test_connection(tool, host, port, user, pw, win_auth);
    };
}

} // namespace velloran
