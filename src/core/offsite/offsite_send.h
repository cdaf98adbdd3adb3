#pragma once

#include "core/common/cancel.h"
#include "core/offsite/offsite_queue.h"
#include "core/settings/config.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

// Send runs: the queued items go to the configured rclone remote, one at a time, with their log lines;
// then the retention of the remote copies.
namespace velloran::offsite_send {

struct Config
{
    bool enabled = false;
    std::string remote; // without the colon
    std::string folder; // on the remote (absolute where the remote has such paths), no trailing "/"
    std::string bwlimit;
    bool mirror = true; // retention: as long as the local items; else keep_days
    int keep_days = 30;
};

Config config_of(const Settings& settings);

// Why a run cannot start with this configuration (off, no remote, a remote or folder rclone would
// misread, a bad bandwidth limit, rclone missing); nothing when it can.
std::optional<std::string> config_problem(const Config& config);

// Where an item goes on the remote: folder/name.
std::string remote_path(const Config& config, const offsite_queue::Item& item);

struct Callbacks
{
    // Before each item: its name, its place (1-based) and the count of the run.
    std::function<void(const std::string& name, int index, int total)> progress;
    // A dry run's plan, one line each ("send NAME -> remote:path", "delete remote:path").
    std::function<void(const std::string& line)> planned;
};

struct Counts
{
    int sent = 0;
    int failed = 0;
    int deleted = 0;
    bool cancelled = false;
};

// config_problem, another run holding the send lock, an unreadable state file.
struct StartError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Sends what is pending, then applies the retention; runs on a worker. A dry run changes nothing,
// writes no log line and hands its plan to callbacks.planned. Throws StartError.
Counts run(const Settings& settings, const Callbacks& callbacks, const CancelFlag& cancel, bool dry_run = false);

} // namespace velloran::offsite_send
