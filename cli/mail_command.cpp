/*
 * Runs the configured e-mail backup from the command line and reports it as OK/SKIP/ERR counts.
 * The progress and folder-error callbacks and the final summary line share one mutex, so their
 * lines never interleave. When start_scheduled returns no run, the settings are checked again only
 * to pick the message and exit status. Otherwise the run is waited for. A refused start ends with
 * status 2 and a not-started alert. A finished run is queued for its offsite copy, summarised and
 * alerted on before its status is returned.
 */
#include "cli/cli_common.h"
#include "cli/commands.h"
#include "cli/run_extras.h"
#include "core/common/run_hooks.h"
#include "core/mail/mail_account.h"
#include "core/mail/mail_download.h"
#include "core/offsite/offsite_items.h"
#include "core/settings/config.h"

#include <ctime>
#include <iostream>
#include <mutex>

namespace velloran::cli {

int mail_command(const std::vector<std::string>& args)
{
    const ParsedArgs parsed = parse_args(args, { { "--quiet", false } });
    if (!parsed.positionals.empty())
        throw UsageError("mail takes no arguments");
    const bool quiet = parsed.has("--quiet");

    const Settings settings = config::load();
    mail_download::Callbacks callbacks;
    // Held through a shared pointer that each callback captures by value, so the mutex lives as
    // long as any copy of a callback does.
    auto output = std::make_shared<std::mutex>();
    if (!quiet) {
        callbacks.progress = [output](const Settings& account, long handled, long total) {
            std::lock_guard lock(*output);
            std::cerr << mail_account::text_field(account, "user") << ": " << handled << "/" << total << "\n";
        };
    }
    // Set even with --quiet: only the progress lines are silenced.
    callbacks.folder_error = [output](const std::string& error) {
        std::lock_guard lock(*output);
        std::cerr << "velloran-backup mail: cannot create an account folder: " << error << "\n";
    };
    const CancelFlag cancel = install_cancel_signals();
    // Taken before the run starts and handed to the offsite queue and the alert as this run's
    // start.
    const std::time_t began = std::time(nullptr);
    const auto run = mail_download::start_scheduled(settings, callbacks, cancel);
    if (!run) {
        // The same checks as a scheduled run; their WARN lines are in the activity log.
        const auto list = settings.find("email_accounts");
        // A missing key, a value that is not a list and an empty list all count as no accounts.
        if (list == settings.end() || !list->is_array() || list->empty()) {
            std::cerr << "velloran-backup mail: no mail accounts configured\n";
            return 2;
        }
        if (!mail_download::target_exists(settings)) {
            std::cerr << "velloran-backup mail: backup target not found ("
                      << mail_account::text_field(settings, "target") << ")\n";
            return 2;
        }
        std::cout << "OK:0 SKIP:0 ERR:0" << std::endl; // no account ticked for backup
        return 0;
    }
    const mail_download::Counts sums = run->wait();
    // Checked only after wait returns: a refused run skips the offsite queue and the summary line.
    if (const std::optional<std::string> refused = run->refused()) {
        std::cerr << "velloran-backup mail: the command before the run failed; the activity log says why\n";
        alert_not_started(settings, run_hooks::KIND_EMAIL, *refused);
        return 2;
    }
    offsite_items::queue_run(settings, run_hooks::KIND_EMAIL, began);
    {
        std::lock_guard lock(*output);
        std::cout << "OK:" << sums.stored << " SKIP:" << sums.skipped << " ERR:" << sums.errors << std::endl;
    }
    alert_after_run(settings, run_hooks::KIND_EMAIL, began, static_cast<int>(sums.stored),
        static_cast<int>(sums.skipped), static_cast<int>(sums.errors));
    return run_status(cancel, sums.errors > 0);
}

} // namespace velloran::cli
