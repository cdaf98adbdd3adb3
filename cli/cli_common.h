#pragma once

#include "core/common/cancel.h"

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Pieces every velloran-backup subcommand uses: option parsing, usage errors, the cancel signal.
namespace velloran::cli {

// Bad arguments: main prints the text and the command's usage and exits with 2.
struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// A command that cannot do its work: main prints "velloran-backup COMMAND: text" and exits with status.
struct CommandFailure : std::runtime_error
{
    CommandFailure(const std::string& text, int status)
        : std::runtime_error(text)
        , status(status)
    { }
    int status;
};

struct OptionSpec
{
    std::string name; // with the dashes: "--target"
    bool takes_value = false;
};

struct ParsedArgs
{
    std::map<std::string, std::vector<std::string>> options; // every occurrence, in order
    std::vector<std::string> positionals;

    bool has(const std::string& name) const { return options.count(name) != 0; }
    // The last value given, or nothing.
    std::optional<std::string> value(const std::string& name) const;
    std::vector<std::string> values(const std::string& name) const;
    // The last value as an integer in [lo, hi]; fallback when absent. Throws UsageError otherwise.
    int int_value(const std::string& name, int fallback, int lo, int hi) const;
};

// "--name VALUE", "--name=VALUE" and flags; "--" ends the options. Unknown options throw UsageError.
ParsedArgs parse_args(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs);

// The exit status of every command whose run was stopped by SIGINT or SIGTERM (the shell's code for
// SIGINT), whatever it had finished before the stop.
inline constexpr int EXIT_STOPPED = 130;

// SIGINT and SIGTERM set the returned flag; a second signal ends the program.
CancelFlag install_cancel_signals();

// The items a restore of name applies (restore_engine::find_restore_chain). Throws CommandFailure with 2
// when the target cannot be listed, with 1 when it holds no item of that project.
std::vector<std::filesystem::path> find_chain(const std::string& target, const std::string& name);

// Every item of the project in target, oldest first; fails as find_chain does.
std::vector<std::filesystem::path> find_project_items(const std::string& target, const std::string& project);

// A path inside the project as given on the command line ("docs", "docs/", "./docs/a.txt"), with "/"
// between components. Throws UsageError when it is absolute or has a ".." component.
std::string project_path(const std::string& path);

// The exit status of a run that has ended: EXIT_STOPPED when it was stopped, else 1 when something
// failed, else 0.
int run_status(const CancelFlag& cancel, bool failed);

// Fetches the parts of name's chain that only the remote has ("fetching <item>" on standard error). Returns
// nullopt when the chain is local now, else the exit status: a part that cannot be fetched is printed as
// "❌ <item> — <reason>".
std::optional<int> make_chain_local(const std::string& target, const std::string& name, const CancelFlag& cancel);

} // namespace velloran::cli
