#pragma once

#include "core/settings/config.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The user's commands around a file backup run (run_command_before, run_command_after): started from
// an argument vector, never through a shell (a user who wants one writes "sh -c '...'"), time-limited
// (run_command_timeout seconds), their output kept in the activity log up to MAX_OUTPUT bytes per stream.
// Blocking: call on a worker.
namespace velloran::run_hooks {

inline constexpr std::size_t MAX_OUTPUT = 4096;

// The words of a command line as a POSIX shell would split them, without running one: blanks separate,
// '...' and "..." quote, a backslash takes the next character as it is. No variables, patterns or
// redirections. Nothing when a quote is left open.
std::optional<std::vector<std::string>> split_command(std::string_view line);

// Runs the command before the run. True when there is none or it exited with 0; otherwise the run must
// not start, and an ERR line says why.
bool run_before(const Settings& settings);

// Runs the command after the run with its counts in VELLORAN_OK, VELLORAN_SKIPPED, VELLORAN_ERRORS and
// VELLORAN_SUMMARY ("OK:n SKIP:n ERR:n"); a failure is a WARN line, the run's result stays.
void run_after(const Settings& settings, int ok, int skipped, int errors);

} // namespace velloran::run_hooks
