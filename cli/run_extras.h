#pragma once

#include "core/settings/config.h"

#include <ctime>
#include <string>
#include <string_view>

// What a configured run does around itself, as the window's runs do.
namespace velloran::cli {

// After a run of kind (run_hooks::KIND_*) that began at began with errors: the alerts the settings switch
// on, in the settings' language. A failed alert is logged and said on standard error; it never changes
// the run's outcome.
void alert_after_run(
    const Settings& settings, std::string_view kind, std::time_t began, int ok, int skipped, int errors);

// When the command before the run stopped it: the same alerts, carrying its ERR line's text.
void alert_not_started(const Settings& settings, std::string_view kind, const std::string& reason);

} // namespace velloran::cli
