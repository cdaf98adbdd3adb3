#include "cli/cli_common.h"
#include "cli/commands.h"
#include "core/files/restore_engine.h"

#include <iostream>

namespace velloran::cli {

int restore_command(const std::vector<std::string>& args)
{
    const ParsedArgs parsed = parse_args(args, { { "--target", true }, { "--to", true } });
    const auto target = parsed.value("--target");
    const auto dest = parsed.value("--to");
    if (!target || !dest)
        throw UsageError("--target and --to are required");
    if (parsed.positionals.size() != 1)
        throw UsageError("give exactly one backup item NAME");
    const auto chain = restore_engine::find_restore_chain(*target, parsed.positionals.front());
    if (chain.empty()) {
        std::cerr << "velloran-backup restore: no backup item of that project in " << *target << "\n";
        return 1;
    }
    const CancelFlag cancel = install_cancel_signals();
    restore_engine::RestoreResult result;
    try {
        result = restore_engine::restore(
            chain, *dest, [](const std::string& item) { std::cout << item << std::endl; }, cancel);
    } catch (const std::exception& e) {
        std::cerr << "velloran-backup restore: " << e.what() << "\n";
        return 2;
    }
    for (const std::string& line : result.details)
        std::cout << line << "\n";
    return result.clean() && !is_cancelled(cancel) ? 0 : 1;
}

} // namespace velloran::cli
