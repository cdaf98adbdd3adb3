/*
 * Runs the offsite send once from the command line. Progress lines naming each item go to standard
 * error and dry-run plan lines go to standard output. A StartError becomes a CommandFailure with
 * status 2.
 */
#include "cli/cli_common.h"
#include "cli/commands.h"
#include "core/offsite/offsite_send.h"
#include "core/settings/config.h"

#include <iostream>

namespace velloran::cli {

int offsite_command(const std::vector<std::string>& args)
{
    const ParsedArgs parsed = parse_args(args, { { "--dry-run", false } });
    if (!parsed.positionals.empty())
        throw UsageError("offsite takes no arguments");
    const bool dry_run = parsed.has("--dry-run");

    offsite_send::Callbacks callbacks;
    callbacks.progress = [](const std::string& name, int index, int total) {
        std::cerr << index << "/" << total << " " << name << "\n";
    };
    callbacks.planned = [](const std::string& line) { std::cout << line << "\n"; };
    const CancelFlag cancel = install_cancel_signals();
    offsite_send::Counts counts;
    try {
        counts = offsite_send::run(config::load(), callbacks, cancel, dry_run);
    } catch (const offsite_send::StartError& e) {
        throw CommandFailure(e.what(), 2);
    }
    // A dry run prints only its planned lines, with no summary.
    if (!dry_run)
        std::cout << "OK:" << counts.sent << " DEL:" << counts.deleted << " ERR:" << counts.failed << std::endl;
    // The send's own cancelled report gives the stopped status even when the signal flag is not
    // set.
    return counts.cancelled ? EXIT_STOPPED : run_status(cancel, counts.failed > 0);
}

} // namespace velloran::cli
