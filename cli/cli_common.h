#pragma once

#include "core/common/cancel.h"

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

// SIGINT and SIGTERM set the returned flag; a second signal ends the program.
CancelFlag install_cancel_signals();

} // namespace velloran::cli
