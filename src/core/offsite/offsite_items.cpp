/*
 * Lists what a backup run made, so the items can be queued for their offsite copy. File runs
 * select target entries by the time stamp in their names; database runs select regular files in
 * the database folder by write time; mail runs select whole account folders that hold any file
 * written since the run began. item_in names each item relative to the target when it lies inside
 * it, else relative to the folder's parent. queue_run adds the list to the offsite queue only when
 * offsite copies are on.
 */
#include "core/offsite/offsite_items.h"

#include "core/databases/db_backup.h"
#include "core/files/backup_engine.h"
#include "core/log/logger.h"
#include "core/mail/mail_store.h"

#include <chrono>

namespace velloran::offsite_items {

namespace {

using offsite_queue::Item;
namespace fs = std::filesystem;

// Leading-dot names are skipped, among them the temporary files that the mail store and other
// writers leave while writing.
bool hidden(const fs::path& p)
{
    return p.filename().string().starts_with(".");
}

// A time that cannot be read counts as unchanged; to_time_t drops fractions of a second.
bool changed_since(const fs::directory_entry& entry, std::time_t started)
{
    std::error_code ec;
    const auto time = entry.last_write_time(ec);
    if (ec)
        return false;
    const auto system = std::chrono::file_clock::to_sys(time);
    return std::chrono::system_clock::to_time_t(system) >= started;
}

// An item below folder, named relative to the target where the folder lies inside it.
Item item_in(const fs::path& target, const fs::path& folder, const fs::path& entry)
{
    // Example: target /t, folder /t/mysql_backups and file x.sql give {"/t",
    // "mysql_backups/x.sql"}. For a folder /d/db outside the target, rel starts with "..", giving
    // {"/d", "db/x.sql"}.
    const fs::path rel = folder.lexically_relative(target);
    if (!target.empty() && !rel.empty() && *rel.begin() != "..")
        return { target.string(), (rel / entry.filename()).lexically_normal().string() };
    return { folder.parent_path().string(), (folder.filename() / entry.filename()).string() };
}

void file_items(const fs::path& target, std::time_t started, std::vector<Item>& out)
{
    // Stamps name a whole minute, so the start is rounded down: started 1000 gives 960, and a
    // stamp of 990 counts as this run's.
    const std::time_t minute = started - started % 60;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(target, ec)) {
        const std::string name = entry.path().filename().string();
        const auto stamp = backup_engine::stamp_time(name);
        if (!hidden(entry.path()) && stamp && *stamp >= minute)
            out.push_back({ target.string(), name });
    }
}

void database_files(const fs::path& target, const fs::path& folder, std::time_t started, std::vector<Item>& out)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (!hidden(entry.path()) && entry.is_regular_file(ec) && changed_since(entry, started))
            out.push_back(item_in(target, folder, entry.path()));
}

void mail_folders(const fs::path& target, const fs::path& store, std::time_t started, std::vector<Item>& out)
{
    std::error_code ec;
    for (const auto& account : fs::directory_iterator(store, ec)) {
        if (hidden(account.path()) || !account.is_directory(ec))
            continue;
        std::error_code inner;
        for (const auto& file : fs::directory_iterator(account.path(), inner))
            if (!hidden(file.path()) && changed_since(file, started)) {
                // One item per account: the whole folder is queued, and the break stops at its
                // first changed file.
                out.push_back(item_in(target, store, account.path()));
                break;
            }
    }
}

} // namespace

std::vector<Item> made_since(const Settings& settings, std::string_view kind, std::time_t started)
{
    const fs::path target = config::setting_text(settings, "target", "");
    std::vector<Item> items;
    // Without a target, and for an unknown kind, nothing is returned.
    if (target.empty())
        return items;
    if (kind == "file")
        file_items(target, started, items);
    else if (kind == "mysql")
        database_files(
            target, db_backup::backup_folder(settings, "mysql_target_subdir", "mysql_backups"), started, items);
    else if (kind == "sqlserver")
        database_files(
            target, db_backup::backup_folder(settings, "sqlserver_target_subdir", "sqlserver_backups"), started, items);
    else if (kind == "email")
        mail_folders(target, mail_store::store_dir(settings), started, items);
    return items;
}

void queue_run(const Settings& settings, std::string_view kind, std::time_t started)
{
    if (!config::setting_bool(settings, "offsite_enabled", false))
        return;
    const std::vector<Item> items = made_since(settings, kind, started);
    if (items.empty())
        return;
    try {
        offsite_queue::add(items);
    } catch (const std::exception& e) {
        // Errors are caught here, so the backup run itself still succeeds; only the offsite copies
        // are lost.
        logger::try_write(std::string("Offsite WARN: new items not queued \xE2\x80\x94 ") + e.what(), "WARN");
    }
}

} // namespace velloran::offsite_items
