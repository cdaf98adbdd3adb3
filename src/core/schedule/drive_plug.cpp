/*
 * Decides, from the per-project backup times in the activity log, whether a file backup is due
 * once the backup drive is plugged in.
 */
#include "core/schedule/drive_plug.h"

#include "core/log/logger.h"

#include <algorithm>

namespace velloran::drive_plug {

std::optional<std::time_t> last_file_backup()
{
    std::optional<std::time_t> newest;
    for (const auto& [project, when] : logger::last_backup_per_project())
        newest = std::max(newest.value_or(when), when);
    return newest;
}

bool backup_due(std::optional<std::time_t> last_file_backup, std::time_t now)
{
    return !last_file_backup || now - *last_file_backup >= INTERVAL_SECONDS;
}

} // namespace velloran::drive_plug
