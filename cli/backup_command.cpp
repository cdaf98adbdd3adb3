#include "cli/cli_common.h"
#include "cli/commands.h"
#include "core/backup_engine.h"

#include <iostream>

namespace velloran::cli {

namespace {

struct BackupOptions
{
    std::string target;
    std::string strategy = "full";
    bool use_zip = true;
    int level = 6;
    int keep_days = 0;
    std::vector<std::string> exclude;
    std::vector<std::string> projects;
};

const std::vector<OptionSpec> BACKUP_OPTIONS = {
    { "--target", true },
    { "--full", false },
    { "--incremental", false },
    { "--folder", false },
    { "--level", true },
    { "--keep-days", true },
    { "--exclude", true },
};

BackupOptions parse_backup_options(const std::vector<std::string>& args)
{
    const ParsedArgs parsed = parse_args(args, BACKUP_OPTIONS);
    BackupOptions options;
    if (parsed.has("--full") && parsed.has("--incremental"))
        throw UsageError("--full and --incremental exclude each other");
    if (parsed.has("--incremental"))
        options.strategy = "incremental";
    options.use_zip = !parsed.has("--folder");
    options.level = parsed.int_value("--level", options.level, 0, 9);
    options.keep_days = parsed.int_value("--keep-days", options.keep_days, 0, 36500);
    options.exclude = parsed.values("--exclude");
    options.projects = parsed.positionals;
    if (const auto target = parsed.value("--target"))
        options.target = *target;
    if (options.target.empty())
        throw UsageError("--target is required");
    if (options.projects.empty())
        throw UsageError("give at least one PROJECT folder");
    return options;
}

} // namespace

int backup_command(const std::vector<std::string>& args)
{
    const BackupOptions options = parse_backup_options(args);
    const CancelFlag cancel = install_cancel_signals();

    const auto [enough, message] = backup_engine::check_disk_space(options.target, options.projects);
    if (!enough) {
        std::cerr << "velloran-backup backup: " << message << "\n";
        return 2;
    }
    backup_engine::BackupResult result;
    try {
        result = backup_engine::run(
            options.projects, options.target, options.strategy, options.use_zip, options.level, options.keep_days,
            [](const std::string& text) { std::cerr << text << std::endl; }, cancel, options.exclude);
    } catch (const std::exception& e) {
        std::cerr << "velloran-backup backup: " << e.what() << "\n";
        return 2;
    }
    for (const std::string& line : result.details)
        if (line != "__inc_hint__")
            std::cerr << line << "\n";
    std::cout << "OK:" << result.ok << " SKIP:" << result.skipped << " ERR:" << result.errors << std::endl;
    return result.errors == 0 ? 0 : 1;
}

} // namespace velloran::cli
