#pragma once

#include "core/settings/config.h"

#include <ctime>
#include <optional>

// Which scheduled run was missed. The schedule fires only while the program runs; the newest scheduled
// moment that was run (or needed no run) is kept in a small file in the data folder, so a start or a
// wake-up after that moment's successor can make up for it.
namespace velloran::catch_up {

// The newest moment at or before now (local time) at which the daily schedule of settings is due:
// schedule_time as two-digit "HH:MM" on one of schedule_days. Nothing when the time is not of that
// form or no weekday is listed. Whether the schedule is switched on does not matter here.
std::optional<std::time_t> latest_due(const Settings& settings, std::time_t now);

// The moment kept by the last record; nothing when there is none or it cannot be read.
std::optional<std::time_t> read_record();
// Keeps when; a failure to write goes to the activity log as a WARN line.
void write_record(std::time_t when);

} // namespace velloran::catch_up
