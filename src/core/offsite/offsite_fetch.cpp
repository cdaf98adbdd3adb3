#include "core/offsite/offsite_fetch.h"

#include "core/common/text_util.h"
#include "core/files/restore_engine.h"
#include "core/log/logger.h"
#include "core/offsite/offsite_queue.h"
#include "core/offsite/rclone.h"

namespace velloran::offsite_fetch {

namespace {

const char* const DASH = " \xE2\x80\x94 ";
namespace fs = std::filesystem;

} // namespace

Result fetch_missing(const fs::path& target, std::string_view name, const CancelFlag& cancel)
{
    Result result;
    const auto chosen = restore_engine::parse_archive_info(name);
    if (!chosen || !rclone::find_rclone())
        return result;
    const rclone::Rclone rc("", cancel);
    const fs::path where = target.lexically_normal();
    for (const offsite_queue::Sent& sent : offsite_queue::load().sent) {
        const auto info = restore_engine::parse_archive_info(sent.item.name);
        std::error_code ec;
        if (!info || fs::path(sent.item.target).lexically_normal() != where
            || text::to_lower(info->project) != text::to_lower(chosen->project) || info->sort_key > chosen->sort_key
            || fs::exists(sent.item.local_path(), ec))
            continue;
        if (is_cancelled(cancel))
            break;
        const fs::path temp = target / (".velloran-tmp-fetch-" + sent.item.name);
        fs::remove_all(temp, ec);
        rclone::Outcome outcome = rc.download(sent.remote, sent.path, sent.folder, temp);
        if (outcome.ok) {
            fs::rename(temp, sent.item.local_path(), ec);
            if (ec)
                outcome = { false, false, ec.message() };
        }
        if (!outcome.ok) {
            fs::remove_all(temp, ec);
            if (outcome.cancelled)
                break;
            ++result.failed;
            logger::try_write("Offsite ERR: " + sent.item.name + DASH + outcome.reason, "ERR");
            continue;
        }
        ++result.fetched;
        logger::try_write("Offsite fetched: " + sent.item.name + DASH + rclone::spec(sent.remote, sent.path), "INFO");
    }
    return result;
}

} // namespace velloran::offsite_fetch
