#pragma once

#include <ctime>
#include <optional>

// Whether plugging in the backup drive calls for a backup: when the newest file backup is at least
// one schedule interval (a day) old, or there is none.
namespace velloran::drive_plug {

inline constexpr std::time_t INTERVAL_SECONDS = 86'400;

// The time of the newest successful file backup item in the activity log; nothing when there is none.
std::optional<std::time_t> last_file_backup();

bool backup_due(std::optional<std::time_t> last_file_backup, std::time_t now);

} // namespace velloran::drive_plug
