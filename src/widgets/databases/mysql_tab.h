#pragma once

#include "widgets/databases/database_tab.h"

namespace velloran {

// The MySQL Backup page: dumps of the ticked databases through mysqldump.
class MySQLTab : public DatabaseTab
{
    Q_OBJECT

public:
    // settings must outlive the tab.
    MySQLTab(QWidget* parent, Settings& settings);

protected:
    std::function<db_backup::TestResult()> _connection_test(
        const std::string& host, int port, const std::string& user, const std::string& pw) override;
};

} // namespace velloran
