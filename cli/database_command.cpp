/*
 * Runs one database backup the way the schedule starts it, using the tool finder, database
 * selection and backup routine that DatabaseKind supplies. When the tool, the databases or the
 * target is missing, it logs a warning and returns 2. Otherwise it runs the command before the run
 * and collects the counts through RunEvents callbacks. It then queues the run for offsite, prints
 * the tally, and runs the command after the run and the alerts.
 */
#include "cli/database_command.h"

#include "cli/cli_common.h"
#include "cli/run_extras.h"
#include "core/common/run_hooks.h"
#include "core/log/logger.h"
#include "core/offsite/offsite_items.h"
#include "core/settings/config.h"

#include <ctime>
#include <iostream>

namespace velloran::cli {

int run_database_command(const DatabaseKind& kind, const std::vector<std::string>& args)
{
    // No options are accepted, so any dashed word is a usage error; every other word names a
    // database.
    const ParsedArgs parsed = parse_args(args, {});
    const Settings settings = config::load();
    const auto tool = kind.find_tool();
    const std::vector<std::string> databases
        = parsed.positionals.empty() ? kind.selected_databases(settings) : parsed.positionals;
    const std::string target = db_backup::setting_text(settings, "target", "");

    // The skip check receives whether the tool was found, and it returns before tool is
    // dereferenced below.
    if (const auto skip = db_backup::scheduled_skip(kind.label, kind.tool_name, tool.has_value(), databases, target)) {
        logger::write(*skip, "WARN");
        std::cerr << *skip << "\n";
        return 2;
    }

    const CancelFlag cancel = install_cancel_signals();
    const std::time_t began = std::time(nullptr);
    if (const std::optional<std::string> refused = run_hooks::run_before(settings, kind.run_kind)) {
        std::cerr << "the command before the run failed; the activity log says why\n";
        alert_not_started(settings, kind.run_kind, *refused);
        return 2;
    }
    bool could_start = true;
    int ok = 0;
    int failed = 0;
    db_backup::RunEvents events;
    events.on_database = [&](const std::string& db) { std::cerr << kind.label << ": " << db << "\n"; };
    events.on_folder_error = [&](const std::string& error) {
        // A folder error means the run never began: the status is 2, and neither the offsite queue
        // nor the command after the run is reached.
        could_start = false;
        std::cerr << "cannot create the backup folder: " << error << "\n";
    };
    events.on_finish = [&](int ok_count, int failed_count) {
        ok = ok_count;
        failed = failed_count;
    };
    kind.run_backup(
        tool->path, [&settings] { return settings; }, databases, cancel, events);
    if (!could_start)
        return 2;
    offsite_items::queue_run(settings, kind.run_kind, began);

    std::cout << "OK:" << ok << " ERR:" << failed << std::endl;
    if (failed > 0)
        std::cerr << "The reasons are in the activity log: " << logger::get_log_path().string() << "\n";
    // Database runs have no skipped count, so 0 is passed where the file backup passes its skips.
    run_hooks::run_after(settings, kind.run_kind, ok, 0, failed);
    alert_after_run(settings, kind.run_kind, began, ok, 0, failed);
    return run_status(cancel, failed > 0);
}

} // namespace velloran::cli
