#pragma once

#include "core/settings/config.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The user's commands around a backup run of any kind (run_command_before, run_command_after; one pair
// for every kind, which the command tells apart by VELLORAN_KIND): started from
// an argument vector, never through a shell (a user who wants one writes "sh -c '...'"), time-limited
// (run_command_timeout seconds), their output kept in the activity log up to MAX_OUTPUT bytes per stream.
// Blocking: call on a worker.
namespace velloran::run_hooks {

inline constexpr std::size_t MAX_OUTPUT = 4096;

// The words of a command line as a POSIX shell would split them, without running one: blanks separate,
// '...' and "..." quote, a backslash takes the next character as it is. No variables, patterns or
// redirections. Nothing when a quote is left open.
std::optional<std::vector<std::string>> split_command(std::string_view line);

// The kinds of run, as VELLORAN_KIND gives them to the commands.
inline constexpr std::string_view KIND_FILE = "file";
inline constexpr std::string_view KIND_MYSQL = "mysql";
inline constexpr std::string_view KIND_SQLSERVER = "sqlserver";
inline constexpr std::string_view KIND_EMAIL = "email";

// Runs the command before a run of kind (VELLORAN_KIND). Nothing when there is none or it exited with 0;
// otherwise the run must not start: the text of the ERR line that says why.
std::optional<std::string> run_before(const Settings& settings, std::string_view kind);

// Runs the command after a run of kind with its counts in VELLORAN_OK, VELLORAN_SKIPPED, VELLORAN_ERRORS
// and VELLORAN_SUMMARY ("OK:n SKIP:n ERR:n"); a failure is a WARN line, the run's result stays.
void run_after(const Settings& settings, std::string_view kind, int ok, int skipped, int errors);

} // namespace velloran::run_hooks
