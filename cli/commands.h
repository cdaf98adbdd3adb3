#pragma once

#include <string>
#include <vector>

// The subcommands of velloran-backup. Each takes the arguments after its name and returns the exit
// status: 0 success, 1 some item failed, 2 the work could not start (cli::UsageError also means 2),
// 130 (cli::EXIT_STOPPED) the run was stopped by SIGINT or SIGTERM.
namespace velloran::cli {

int backup_command(const std::vector<std::string>& args);
int chain_command(const std::vector<std::string>& args);
int restore_command(const std::vector<std::string>& args);
int ls_command(const std::vector<std::string>& args);
int versions_command(const std::vector<std::string>& args);
int mysql_command(const std::vector<std::string>& args);
int sqlserver_command(const std::vector<std::string>& args);
int mail_command(const std::vector<std::string>& args);
int offsite_command(const std::vector<std::string>& args);
int alert_test_command(const std::vector<std::string>& args);

} // namespace velloran::cli
