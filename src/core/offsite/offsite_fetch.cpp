/*
 * Brings back the parts of a restore chain that exist only as offsite copies. plan adds a path in
 * the target for each sent item that is gone locally, lets restore_engine::chain_among choose the
 * chain among real and added paths, and maps the chosen parts back to their sent records.
 * make_chain_local builds one rclone session, fetches the parts oldest first through fetch_one,
 * and stops at the first failure or cancel. fetch_one downloads into a locked temporary folder and
 * renames the file into place without replacing.
 */
#include "core/offsite/offsite_fetch.h"

#include "core/common/fs_util.h"
#include "core/common/text_util.h"
#include "core/files/restore_engine.h"
#include "core/log/logger.h"
#include "core/offsite/rclone.h"

#include <optional>
#include <stdexcept>
#include <system_error>

namespace velloran::offsite_fetch {

namespace {

// Separates the item name from the reason in error and log text.
const char* const DASH = " \xE2\x80\x94 ";
namespace fs = std::filesystem;

// Fetches one sent item into its place in the target; ok, cancelled, or the reason it failed.
rclone::Outcome fetch_one(const rclone::Rclone& rc, const offsite_queue::Sent& sent)
{
    const fs::path final_path = sent.item.local_path();
    try {
        // A locked folder of its own: two fetches of one item never share a file, and a backup run's
        // clean-up of leftovers leaves it alone while it is in use.
        const auto [lock, dir] = fs_util::create_locked_temp_dir(final_path.parent_path());
        const fs::path temp = dir / final_path.filename();
        rclone::Outcome outcome = rc.download(sent.remote, sent.path, sent.folder, temp);
        std::error_code ec;
        // The rename runs only after a whole download, so the final name never holds a partial
        // file.
        if (outcome.ok) {
            try {
                fs_util::rename_no_replace(temp, final_path);
            } catch (const std::system_error& e) {
                // Another fetch put it there first: the item is local either way.
                if (e.code() != std::errc::file_exists || !fs::exists(final_path, ec))
                    outcome = { false, false, e.what() };
            }
        }
        // The folder is removed while the lock is still held, before both are released at the end
        // of the scope.
        fs::remove_all(dir, ec);
        return outcome;
    } catch (const std::system_error& e) {
        // Covers a temporary folder that cannot be made; an outcome with ok and cancelled both
        // false is a failure.
        return { false, false, e.what() };
    }
}

} // namespace

Plan plan(const fs::path& target, std::string_view name)
{
    Plan result;
    const auto chosen = restore_engine::parse_archive_info(name);
    // A name that does not parse as a backup item gives an empty plan, so nothing is fetched.
    if (!chosen)
        return result;
    std::vector<fs::path> paths;
    std::error_code ec;
    // A target that cannot be read only leaves this list short; the error is not reported.
    for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec))
        paths.push_back(it->path());
    const fs::path where = target.lexically_normal();
    std::vector<offsite_queue::Sent> gone;
    for (const offsite_queue::Sent& sent : offsite_queue::load().sent) {
        // Only items directly in the target take part in a chain.
        if (fs::path(sent.item.target).lexically_normal() != where || sent.item.name.find('/') != std::string::npos
            || fs::exists(sent.item.local_path(), ec))
            continue;
        paths.push_back(target / sent.item.name);
        gone.push_back(sent);
    }
    // Because the loop runs over the chain, missing keeps the chain's oldest-first order; the
    // break takes the first sent record of a name.
    result.chain = restore_engine::chain_among(paths, name);
    for (const fs::path& part : result.chain)
        for (const offsite_queue::Sent& sent : gone)
            if (sent.item.name == part.filename().string()) {
                result.missing.push_back(sent);
                break;
            }
    return result;
}

Result make_chain_local(
    const fs::path& target, std::string_view name, const CancelFlag& cancel, const Progress& progress)
{
    Result result;
    const Plan wanted = plan(target, name);
    // With nothing to fetch the default Result is complete with zero fetched.
    if (wanted.missing.empty())
        return result;
    std::optional<rclone::Rclone> rc;
    try {
        rc.emplace("", cancel);
    } catch (const std::runtime_error& e) {
        // A session that cannot be made is reported against the first part that needed it.
        result.error = wanted.missing.front().item.name + DASH + e.what();
        logger::try_write("Offsite ERR: " + result.error, "ERR");
        return result;
    }
    for (const offsite_queue::Sent& sent : wanted.missing) {
        // Checked before each part, so a cancel raised during one download stops the loop before
        // the next.
        if (is_cancelled(cancel)) {
            result.cancelled = true;
            break;
        }
        if (progress)
            progress(sent.item.name);
        const rclone::Outcome outcome = fetch_one(*rc, sent);
        if (outcome.cancelled) {
            result.cancelled = true;
            break;
        }
        if (!outcome.ok) {
            result.error = sent.item.name + DASH + outcome.reason;
            logger::try_write("Offsite ERR: " + result.error, "ERR");
            break;
        }
        ++result.fetched;
        logger::try_write("Offsite fetched: " + sent.item.name + DASH + rclone::spec(sent.remote, sent.path), "INFO");
    }
    return result;
}

} // namespace velloran::offsite_fetch
