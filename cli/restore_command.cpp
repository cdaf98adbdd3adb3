/*
 * Restores the project of one backup item into a destination folder, or only one path of it. Items
 * of the chain that only the offsite remote holds are fetched back first, and a failed fetch
 * returns its own status before anything is restored. The chain found in the target is then
 * applied by restore_engine. Its detail lines go to standard output and its result decides the
 * exit code.
 */
#include "cli/cli_common.h"
#include "cli/commands.h"
#include "core/files/restore_engine.h"

#include <iostream>

namespace velloran::cli {

int restore_command(const std::vector<std::string>& args)
{
    const ParsedArgs parsed = parse_args(args, { { "--target", true }, { "--to", true }, { "--path", true } });
    const auto target = parsed.value("--target");
    const auto dest = parsed.value("--to");
    if (!target || !dest)
        throw UsageError("--target and --to are required");
    if (parsed.positionals.size() != 1)
        throw UsageError("give exactly one backup item NAME");
    // project_path normalises --path; an empty result is refused as a usage error just below.
    const std::string only = parsed.has("--path") ? project_path(*parsed.value("--path")) : "";
    if (parsed.has("--path") && only.empty())
        throw UsageError("--path must name a file or folder of the project");
    const CancelFlag cancel = install_cancel_signals();
    // Parts of the chain that only the remote still has come back first; without them no restore.
    if (const auto status = make_chain_local(*target, parsed.positionals.front(), cancel))
        return *status;
    const auto chain = find_chain(*target, parsed.positionals.front());
    restore_engine::RestoreResult result;
    try {
        result = restore_engine::restore(
            chain, *dest, [](const std::string& item) { std::cerr << item << std::endl; }, cancel, only);
    } catch (const std::exception& e) {
        std::cerr << "velloran-backup restore: " << e.what() << "\n";
        return 2;
    }
    for (const std::string& line : result.details)
        std::cout << line << "\n";
    if (!result.exact)
        std::cout << "Note: " << chain.back().filename().string()
                  << " has no file list (made by an older version): files deleted between the items of its chain "
                     "were restored too.\n";
    // A --path restore that restored nothing, had no failures and was not stopped means PATH is
    // not in the item, so the exit is 1. Failures and stops keep their own status from run_status
    // below.
    if (!only.empty() && result.restored == 0 && result.clean() && !is_cancelled(cancel)) {
        std::cerr << "velloran-backup restore: " << only << " is not in " << chain.back().filename().string() << "\n";
        return 1;
    }
    return run_status(cancel, !result.clean());
}

} // namespace velloran::cli
