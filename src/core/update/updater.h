#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Asks the maker's update server whether a newer version exists.
namespace velloran::updater {

struct UpdateInfo
{
    bool available = false;
    std::string current_version; // the running version
    std::string latest_version;
    std::string release_date;
    std::string release_notes; // trimmed
    std::string download_url;
    std::string error; // empty, or a short description of what failed
};

// The manifest address: VELLORAN_UPDATES_URL from the environment when set, else the build's UPDATES_URL.
std::string updates_url();

// A version text as whole numbers, kept as digit strings without leading zeros so that no size limits
// them: leading "v"s and surrounding blanks removed, split at "."; anything else reads as (0).
std::vector<std::string> parse_version(std::string_view text);

// True when `candidate` is newer than `current`; a sequence that is a prefix of the other is older.
bool is_newer(std::string_view candidate, std::string_view current);

// Fetches and reads the manifest over HTTPS with certificate checks; blocks for at most `timeout_seconds`.
// Never throws: failures end up in `error`.
UpdateInfo check_for_updates(double timeout_seconds = 8);

// Runs check_for_updates on a detached thread and calls `callback` there with the result.
void check_async(std::function<void(UpdateInfo)> callback);

} // namespace velloran::updater
