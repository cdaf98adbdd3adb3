#include "cli/run_extras.h"

#include "core/alerts/alert_send.h"
#include "core/i18n/i18n.h"

#include <ctime>
#include <iostream>

namespace velloran::cli {

namespace {

void deliver(const Settings& settings, const alerts::Report& report)
{
    const alerts::Outcome outcome = alerts::send(settings, report);
    for (const std::string& failure : outcome.failures)
        std::cerr << "velloran-backup: alert not delivered: " << failure << "\n";
}

} // namespace

void alert_after_run(
    const Settings& settings, std::string_view kind, std::time_t began, int ok, int skipped, int errors)
{
    if (errors == 0)
        return;
    i18n::load(config::setting_text(settings, "language", "en"));
    deliver(settings, alerts::run_report(kind, began, ok, skipped, errors, std::time(nullptr)));
}

void alert_not_started(const Settings& settings, std::string_view kind, const std::string& reason)
{
    i18n::load(config::setting_text(settings, "language", "en"));
    deliver(settings, alerts::not_started_report(kind, reason, std::time(nullptr)));
}

} // namespace velloran::cli
