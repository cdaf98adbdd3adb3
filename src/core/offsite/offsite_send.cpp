/*
 * Runs one offsite send: settings become a Config, and config_problem vets it. run then takes the
 * per-user send lock and uploads each item from a snapshot of the pending queue through one
 * Rclone. After that it deletes the remote copies that the retention marks expired. Every state
 * change goes through save, which wraps offsite_queue::update, so each step is written right after
 * its rclone call succeeds. A dry run walks the same items and expired copies but only hands lines
 * to callbacks.planned.
 */
#include "core/offsite/offsite_send.h"

#include "core/log/logger.h"
#include "core/offsite/rclone.h"

#include <algorithm>
#include <ctime>
#include <functional>

namespace velloran::offsite_send {

namespace {

using offsite_queue::Item;
using offsite_queue::Sent;
using offsite_queue::State;

// Separator between an item's name and its detail in every log line this file writes.
const char* const DASH = " \xE2\x80\x94 ";

// "/srv/backups/" -> "/srv/backups": an SFTP folder may be absolute.
std::string strip_trailing_slashes(std::string text)
{
    // size > 1 keeps a lone "/" so the remote root survives: "///" becomes "/", "a/" becomes "a".
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// True when any "/"-separated segment is exactly "..": "a/../b" and ".." are caught, "a..b" and
// "..x" are not; an empty path is one empty segment and passes.
bool has_parent_step(const std::string& path)
{
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (path.compare(start, end - start, "..") == 0 && end - start == 2)
            return true;
        start = end + 1;
    }
    return false;
}

// The sent items whose remote copy the retention removes now.
std::vector<Sent> expired(const Config& config, const State& state, std::time_t now)
{
    std::vector<Sent> out;
    for (const Sent& sent : state.sent) {
        std::error_code ec;
        bool gone = false;
        // Mirror drops a remote copy once its local item is gone; the days rule drops it by age,
        // and never when keep_days is 0.
        if (config.mirror) {
            // A target that is not there (a drive unplugged) says nothing about its items.
            gone = std::filesystem::is_directory(sent.item.target, ec)
                && !std::filesystem::exists(sent.item.local_path(), ec) && !ec;
        } else {
            // Age counts from when the copy arrived: with keep_days 30 the limit is 2,592,000
            // seconds, so a copy sent 31 days ago is removed.
            gone = config.keep_days > 0 && now - sent.time > static_cast<std::time_t>(config.keep_days) * 86400;
        }
        if (gone)
            out.push_back(sent);
    }
    return out;
}

// A state file that cannot be written costs a second upload at the next run, never an item.
bool save(const std::function<void(State&)>& change, Counts& counts)
{
    // Catches whatever update throws, so an unwritable state file becomes one failed count and a
    // log line, and the run goes on with the next item.
    try {
        offsite_queue::update(change);
        return true;
    } catch (const std::exception& e) {
        ++counts.failed;
        logger::try_write(
            std::string("Offsite ERR: ") + offsite_queue::state_path().filename().string() + DASH + e.what(), "ERR");
        return false;
    }
}

// deletefile and purge fail on what is already gone; retention wanted exactly that.
bool already_gone(const rclone::Outcome& outcome)
{
    // Matches rclone's reason text only; any other failure of deletefile or purge still counts as
    // a failure.
    return outcome.reason.find("not found") != std::string::npos;
}

} // namespace

Config config_of(const Settings& settings)
{
    Config config;
    config.enabled = config::setting_bool(settings, "offsite_enabled", false);
    config.remote = config::setting_text(settings, "offsite_remote", "");
    config.folder = strip_trailing_slashes(config::setting_text(settings, "offsite_folder", ""));
    config.bwlimit = config::setting_text(settings, "offsite_bwlimit", "");
    // Any retention text but "days" means mirror, including an empty or unknown one.
    config.mirror = config::setting_text(settings, "offsite_retention", "mirror") != "days";
    // A negative keep_days becomes 0, which expired treats as keeping copies forever.
    config.keep_days = std::max(0, config::setting_int(settings, "offsite_keep_days", 30));
    return config;
}

std::optional<std::string> config_problem(const Config& config)
{
    if (!config.enabled)
        return "offsite copies are off";
    if (config.remote.empty())
        return "no remote chosen";
    if (!rclone::valid_remote_name(config.remote))
        return "not a remote name: " + config.remote;
    if (has_parent_step(config.folder))
        return "the remote folder may not contain \"..\": " + config.folder;
    if (!rclone::valid_bwlimit(config.bwlimit))
        return "not a bandwidth limit: " + config.bwlimit;
    if (!rclone::find_rclone())
        return "rclone not found";
    return std::nullopt;
}

std::string remote_path(const Config& config, const Item& item)
{
    // Example: folder "/srv/backups" and name "mysql_backups/shop.sql.gz" give
    // "/srv/backups/mysql_backups/shop.sql.gz"; with no folder the item sits at the remote's root.
    return config.folder.empty() ? item.name : config.folder + "/" + item.name;
}

Counts run(const Settings& settings, const Callbacks& callbacks, const CancelFlag& cancel, bool dry_run)
{
    const Config config = config_of(settings);
    if (const auto problem = config_problem(config))
        throw StartError(*problem);
    // The lock lives in this local until run returns, so it also covers the retention pass.
    auto lock = offsite_queue::SendLock::try_take();
    if (!lock)
        throw StartError("another offsite send is under way");
    const rclone::Rclone rc(config.bwlimit, cancel);
    // The loop walks this snapshot; each save re-reads the current state, so items another process
    // queues meanwhile are kept but wait for the next run.
    const State start = offsite_queue::load();

    Counts counts;
    const int total = static_cast<int>(start.pending.size());
    for (int i = 0; i < total; ++i) {
        if (is_cancelled(cancel)) {
            counts.cancelled = true;
            break;
        }
        const Item& item = start.pending[static_cast<std::size_t>(i)];
        const std::string path = remote_path(config, item);
        std::error_code ec;
        const bool exists = std::filesystem::exists(item.local_path(), ec);
        // A dry run neither reports progress nor touches the state.
        if (dry_run) {
            if (callbacks.planned)
                callbacks.planned(
                    (exists ? "send " : "skip (not found) ") + item.name + " -> " + rclone::spec(config.remote, path));
            continue;
        }
        if (callbacks.progress)
            callbacks.progress(item.name, i + 1, total);
        if (!exists) {
            logger::try_write("Offsite WARN: " + item.name + DASH + "no longer in the backup target; not sent", "WARN");
            save([&](State& s) { std::erase(s.pending, item); }, counts);
            continue;
        }
        const rclone::Outcome outcome = rc.upload(item.local_path(), config.remote, path);
        if (outcome.cancelled) {
            counts.cancelled = true;
            break;
        }
        // A failed upload stays pending, so the next run tries it again.
        if (!outcome.ok) {
            ++counts.failed;
            logger::try_write("Offsite ERR: " + item.name + DASH + outcome.reason, "ERR");
            continue;
        }
        // folder records whether a later remove must purge a whole folder rather than delete one
        // file.
        const Sent sent { item, config.remote, path, std::filesystem::is_directory(item.local_path(), ec),
            std::time(nullptr) };
        const bool saved = save(
            [&](State& s) {
                std::erase(s.pending, item);
                std::erase_if(s.sent, [&](const Sent& old) { return old.item == item; });
                s.sent.push_back(sent);
                s.last_send = sent.time;
            },
            counts);
        // The copy is on the remote but the item is still pending, so it goes up again next run
        // and is not counted as sent here.
        if (!saved)
            continue;
        ++counts.sent;
        logger::try_write("Offsite OK: " + item.name + DASH + rclone::spec(config.remote, path), "OK");
    }

    // Retention is skipped after a cancel; it reloads the state so copies sent in this run are
    // included.
    if (!counts.cancelled) {
        for (const Sent& old : expired(config, offsite_queue::load(), std::time(nullptr))) {
            const std::string where = rclone::spec(old.remote, old.path);
            if (dry_run) {
                if (callbacks.planned)
                    callbacks.planned("delete " + where);
                continue;
            }
            const rclone::Outcome outcome = rc.remove(old.remote, old.path, old.folder);
            if (outcome.cancelled) {
                counts.cancelled = true;
                break;
            }
            if (!outcome.ok && !already_gone(outcome)) {
                ++counts.failed;
                logger::try_write("Offsite ERR: " + old.item.name + DASH + outcome.reason, "ERR");
                continue;
            }
            if (!save([&](State& s) { std::erase_if(s.sent, [&](const Sent& x) { return x.item == old.item; }); },
                    counts))
                continue;
            ++counts.deleted;
            logger::try_write("Offsite DEL: " + old.item.name + DASH + where, "DEL");
        }
    }
    if (counts.cancelled && !dry_run)
        logger::try_write(
            "Offsite WARN: stopped; " + std::to_string(offsite_queue::load().pending.size()) + " items still pending",
            "WARN");
    return counts;
}

} // namespace velloran::offsite_send
