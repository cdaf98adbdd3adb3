#pragma once

#include "core/common/cancel.h"

#include <filesystem>
#include <string>
#include <string_view>

// Restores from the remote: the items of a restore chain that are gone from the target but have an
// offsite copy are fetched back into the target before the chain is worked out.
namespace velloran::offsite_fetch {

struct Result
{
    int fetched = 0;
    int failed = 0;
};

// Fetches the sent items of name's project in target, up to name's stamp, that are missing locally; each
// arrives under a temporary name and is renamed when complete, with an INFO or ERR line. Nothing happens
// when name is not a backup item's name or rclone is not installed.
Result fetch_missing(const std::filesystem::path& target, std::string_view name, const CancelFlag& cancel);

} // namespace velloran::offsite_fetch
