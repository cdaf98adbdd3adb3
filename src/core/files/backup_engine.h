#pragma once

#include "core/common/cancel.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Copies project folders into the backup target: one ZIP archive or folder copy per project and run,
// full or incremental, with exclude patterns, a CRC test of every ZIP and age-based retention.
// Runs on a worker thread; reports through on_progress and the activity log.
namespace velloran::backup_engine {

// The safety margin of the free-space check (200 MiB).
inline constexpr std::uint64_t _MIN_FREE_BYTES = 209'715'200;

// The most threads that compress and test one ZIP.
inline constexpr int MAX_ZIP_JOBS = 64;

struct BackupResult
{
    int ok = 0;
    int skipped = 0;
    int errors = 0;
    std::vector<std::string> details;
};

// (enough space, message); the message is empty on success.
std::pair<bool, std::string> check_disk_space(const std::string& target_dir, const std::vector<std::string>& projects);

// strategy "incremental" selects incremental backups, anything else full ones. keep_days <= 0 keeps
// everything. The cancel flag is polled between projects and between the files of a ZIP. `now` fixes
// the run's clock (stamp and retention cutoff); absent means the system clock. zip_jobs threads compress
// and test a ZIP: 0 means one per core the process may use, 1 compresses on the calling thread.
// Throws when the run cannot go on as a whole: target folder, activity log or retention listing failed.
BackupResult run(const std::vector<std::string>& projects, const std::string& target_dir, const std::string& strategy,
    bool use_zip, int zip_level, int keep_days, const ProgressFn& on_progress = {}, const CancelFlag& cancel_event = {},
    const std::vector<std::string>& exclude = {}, std::optional<std::time_t> now = std::nullopt, int zip_jobs = 0);

// When a backup item was made: the stamp of its name, read as local time. This program wrote it, while
// the item's own times may come from the source. Nothing when the name is not a backup item's or its
// stamp is no real time.
std::optional<std::time_t> stamp_time(std::string_view name);

// Whether the file at path (below src_root) matches a pattern by its name, its relative path or any
// component of that path: shell wildcards, letter case ignored, "/" and "\" alike.
bool _is_excluded(
    const std::filesystem::path& path, const std::filesystem::path& src_root, const std::vector<std::string>& patterns);

// Every regular file below src (links to files included, links to folders not entered) that is not excluded.
std::vector<std::filesystem::path> _iter_files(
    const std::filesystem::path& src, const std::vector<std::string>& patterns);

// The CRC test of a written ZIP on `jobs` threads: the name of the first member in archive order that
// does not read back in full against its CRC-32 (the archive's name when it cannot be opened); nothing
// when every member passes.
std::optional<std::string> _test_zip(const std::filesystem::path& archive, int jobs);

// The files of _iter_files modified or changed in status (ctime) strictly after `since`.
std::vector<std::filesystem::path> _get_changed_files(
    const std::filesystem::path& src, std::time_t since, const std::vector<std::string>& patterns);

} // namespace velloran::backup_engine
