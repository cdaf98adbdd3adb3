/*
 * Prints the backup items a restore of NAME would apply in --target, one per line on standard
 * output, in the order find_chain returns them. An unreadable target or an unknown name fails
 * through CommandFailure.
 */
#include "cli/cli_common.h"
#include "cli/commands.h"

#include <iostream>

namespace velloran::cli {

int chain_command(const std::vector<std::string>& args)
{
    const ParsedArgs parsed = parse_args(args, { { "--target", true } });
    const auto target = parsed.value("--target");
    if (!target)
        throw UsageError("--target is required");
    if (parsed.positionals.size() != 1)
        throw UsageError("give exactly one backup item NAME");
    for (const auto& item : find_chain(*target, parsed.positionals.front()))
        std::cout << item.string() << "\n";
    return 0;
}

} // namespace velloran::cli
