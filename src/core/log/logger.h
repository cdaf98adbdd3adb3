#pragma once

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The activity log: one plain-text file in the data folder that every kind of run appends to.
// It is also the only record of past backups, so the queries below read it back.
namespace velloran::logger {

// Fixed at first use; the data folder is created then.
std::filesystem::path get_log_path();
std::filesystem::path get_archive_path();

// Appends "[YYYY-MM-DD HH:MM:SS] [TAG] message" and rotates (500 lines -> newest 300).
// Throws std::system_error when the live log cannot be written.
void write(std::string_view message, std::string_view tag = "INFO");
// The same for callers whose work goes on without the log (runs, workers, the window): a log that
// cannot be written loses the line instead of throwing.
void try_write(std::string_view message, std::string_view tag = "INFO") noexcept;

// The last n physical lines, oldest first, each ending in "\n"; empty when there is no log.
std::vector<std::string> read_last(std::size_t n = 300);

// Deletes the live log (the archive stays). Throws std::system_error on failure.
void clear();

// Whether the line's own tag (the bracket after its time stamp) is tag. A message that holds "[OK]" or
// "[END]" (a file name, an error text) never passes for an entry of that kind.
bool has_tag(std::string_view line, std::string_view tag);

// Time stamp text of the newest END entry.
std::optional<std::string> last_backup_time();

// Lower-cased project folder name -> local time (epoch seconds) of its newest successful archive line.
std::map<std::string, std::time_t> last_backup_per_project();

// The same lines with the start of their run as well: the stamp in the item name (to the minute; the
// line's own time when the stamp is not a valid time). A file changed while that run was under way can
// be older than the line and still be missing from the item.
struct LastBackup
{
    std::time_t time;
    std::time_t run_started;
};
std::map<std::string, LastBackup> last_backup_details();

// The project name of an archive line's name part: everything before the item's stamp, the last
// "_YYYY-MM-DD_HH-MM" ("site_2_2025-04-15_18-00.zip" -> "site_2"); nothing when there is no stamp or no name.
std::optional<std::string> project_of_name_part(std::string_view name_part);

// "YYYY-MM-DD HH:MM:SS" read as local time; nothing when the text does not have that form.
std::optional<std::time_t> parse_timestamp(std::string_view text);
std::string format_timestamp(std::time_t when);

} // namespace velloran::logger
