#pragma once

#include "core/common/cancel.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Backup item names and restores of a chain of items into a folder.
namespace velloran::restore_engine {

// What a backup item's name says: project + "_" + stamp (YYYY-MM-DD_HH-MM) + optional "_inc" + optional ".zip".
struct ArchiveInfo
{
    std::string project; // in the letter case of the name
    std::string date_str; // the stamp
    bool is_inc = false;
    bool is_zip = false;
    std::string sort_key; // the stamp again: fixed width, so text order is time order
};

// A member of a ZIP item (or a file of a folder item) that was left out, and why.
struct SkippedMember
{
    std::string item;
    std::string member;
    std::string reason;
};

struct RestoreResult
{
    int ok = 0;
    int errors = 0;
    std::vector<std::string> details;
    // Each also has a "⚠️ {item} — skipped {member}: {reason}" line in details.
    std::vector<SkippedMember> skipped;
    // The tree exactly as at the chosen item's run, from its file list. False when that item has none
    // (made by an older version): the chain is overlaid as it stands, so files deleted between its
    // items come back.
    bool exact = false;
    // Distinct files of the chain that were applied (some may be listed in `skipped`).
    std::size_t restored = 0;

    // Every item applied whole: no item failed and no member was left out.
    bool clean() const { return errors == 0 && skipped.empty(); }
};

std::optional<ArchiveInfo> parse_archive_info(std::string_view name);

// The items of the chosen item's project among paths, oldest first (full before incremental at equal
// stamps), up to and including the one named exactly `name`; all of them when none has that name.
std::vector<std::filesystem::path> chain_among(const std::vector<std::filesystem::path>& paths, std::string_view name);

// chain_among the entries of target_dir. Empty when the name is not an archive name or the target cannot
// be listed.
std::vector<std::filesystem::path> find_restore_chain(const std::filesystem::path& target_dir, std::string_view name);

// Every item of the project in the target, oldest first: the chain of its newest item.
std::vector<std::filesystem::path> project_items(const std::filesystem::path& target_dir, std::string_view project);

// Restores the tree as it was at the run of the chain's last item: the files of its file list, each
// from the newest item that holds it; without a list, every file of the chain. `only` (a file or a
// folder, relative to the project) restores that part alone. Listed files that no item holds are
// listed as skipped. Later items overwrite earlier ones. A failed item is counted
// and the next one is applied. Members whose path is absolute, has a ".." component or passes through
// a link already in dest are skipped and listed. Files keep their modification times (a ZIP member's
// from its extended-timestamp field, else its DOS time). Temporary files left in dest by a restore that
// is no longer running are removed first. The cancel flag is read before each item and each member.
// Throws std::system_error when dest cannot be created.
RestoreResult restore(const std::vector<std::filesystem::path>& chain, const std::filesystem::path& dest,
    const ProgressFn& on_progress = {}, const CancelFlag& cancel = {}, std::string_view only = {});

// The same for several parts of the tree at once (files or folders, relative to the project), in one pass
// over the chain; no parts restores everything.
RestoreResult restore_parts(const std::vector<std::filesystem::path>& chain, const std::filesystem::path& dest,
    const ProgressFn& on_progress, const CancelFlag& cancel, const std::vector<std::string>& parts);

} // namespace velloran::restore_engine
