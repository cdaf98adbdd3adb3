/*
 * Sends the alerts switched on in the settings after a run with errors, in the settings' language
 * with en as fallback; undelivered alerts are only printed on standard error.
 */
#include "cli/run_extras.h"

#include "core/alerts/alert_send.h"
#include "core/i18n/i18n.h"

#include <ctime>
#include <iostream>

namespace velloran::cli {

void alert_after_run(const Settings& settings, int ok, int skipped, int errors)
{
    if (errors == 0)
        return;
    i18n::load(config::setting_text(settings, "language", "en"));
    const alerts::Outcome outcome = alerts::send(settings, alerts::run_report(ok, skipped, errors, std::time(nullptr)));
    for (const std::string& failure : outcome.failures)
        std::cerr << "velloran-backup: alert not delivered: " << failure << "\n";
}

} // namespace velloran::cli
