#pragma once

#include "core/settings/config.h"

// What a configured run does around itself, as the window's runs do.
namespace velloran::cli {

// After a run with errors: the alerts the settings switch on, in the settings' language. A failed
// alert is logged and said on standard error; it never changes the run's outcome.
void alert_after_run(const Settings& settings, int ok, int skipped, int errors);

} // namespace velloran::cli
