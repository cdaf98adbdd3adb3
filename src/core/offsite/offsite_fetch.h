#pragma once

#include "core/common/cancel.h"
#include "core/offsite/offsite_queue.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Restores from the remote: the parts of a restore chain that are gone from the target but have an
// offsite copy are fetched back into the target before the chain is applied. Every restore (the command
// line's, the Archive Browser's) makes its chain local through make_chain_local.
namespace velloran::offsite_fetch {

// The restore chain of name in target as it is once the remote's copies are back.
struct Plan
{
    std::vector<std::filesystem::path> chain; // oldest first, paths in target
    std::vector<offsite_queue::Sent> missing; // the parts that only the remote has, oldest first
};

// Reads the target and what the offsite copies know; fetches nothing.
Plan plan(const std::filesystem::path& target, std::string_view name);

struct Result
{
    int fetched = 0;
    std::string error; // "<item> — <reason>" of the part that failed
    bool cancelled = false;

    // Every missing part is local now: the chain can be applied.
    bool complete() const { return error.empty() && !cancelled; }
};

// Called with the item's name before each fetch.
using Progress = std::function<void(const std::string& item)>;

// Fetches the missing parts of plan(target, name). Each arrives in a temporary folder of the target
// that no other fetch or backup run touches, and is renamed into place when whole; an INFO or ERR line
// per part. A part that another process fetched meanwhile counts as fetched. Stops at the first failure
// (the rest of the chain is of no use without it) or when cancel is raised.
Result make_chain_local(const std::filesystem::path& target, std::string_view name, const CancelFlag& cancel,
    const Progress& progress = {});

} // namespace velloran::offsite_fetch
