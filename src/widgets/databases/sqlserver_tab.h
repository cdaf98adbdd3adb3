#pragma once

#include "widgets/databases/database_tab.h"

class QCheckBox;

namespace velloran {

// The SQL Server Backup page: backups of the ticked databases through sqlcmd, with a SQL login or
// Windows (integrated) authentication.
class SQLServerTab : public DatabaseTab
{
    Q_OBJECT

public:
    // settings must outlive the tab.
    SQLServerTab(QWidget* parent, Settings& settings);

    // The switch was clicked: shows or hides the login fields and saves the form.
    void _on_win_auth_toggle();

protected:
    void _add_login_options(QWidget* parent, QVBoxLayout* form) override;
    bool _needs_user() const override;
    void _store_login_options(Settings& settings) override;
    std::function<db_backup::TestResult()> _connection_test(
        const std::string& host, int port, const std::string& user, const std::string& pw) override;

private:
    // User and password are in the form only while Windows authentication is off; they keep their values.
    void _apply_win_auth_visibility();

    QCheckBox* _win_auth = nullptr;
};

} // namespace velloran
