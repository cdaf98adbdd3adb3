#pragma once

#include "core/common/cancel.h"
#include "core/offsite/offsite_queue.h"
#include "core/settings/config.h"
#include "platform/system.h"
#include "widgets/base.h"
#include "widgets/footer.h"

#include <QString>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class QLabel;
class QProgressBar;
class QTreeWidget;
class QTreeWidgetItem;

namespace velloran {

class UiPost;

// How the disk row shows a volume's usage: the bar colour by the used share, and the two texts.
struct DiskLook
{
    QColor colour;
    int value; // the bar, 0..100
    QString used_text;
    QString space_text;
};
DiskLook disk_look(const system::DiskInfo& info);

// The Archive Browser page: what lies directly in the backup target folder (and the items gone from it
// that a remote still has), how full its disk is, and deleting entries, restoring one backup item with
// its chain (fetching the parts that only the remote has first), browsing an item's files (restoring
// some of them) and opening the folder.
class BrowserTab : public Page
{
    Q_OBJECT

public:
    // Deletes one entry of the target folder (a folder with everything in it); throws
    // std::filesystem::filesystem_error with the system's reason.
    using Remover = std::function<void(const std::filesystem::path&)>;
    static void remove_entry(const std::filesystem::path& path);

    enum Column {
        col_name,
        col_type,
        col_size,
        col_date,
        col_offsite,
    };

    BrowserTab(QWidget* parent, Settings& cfg);
    ~BrowserTab() override;

    // The footer's operations; with set_cancel_cb the stop button stops a restore between archive members.
    void set_footer_callbacks(StatusCallback status_callback, ProgressCallback progress_start,
        ProgressCallback progress_stop, SetCancelCallback set_cancel_cb = {});

    // Rebuilds the table and the disk row from the target folder.
    void refresh() override;

    void _delete_selected();
    void _restore_selected();
    // Opens the browse window of the selected item.
    void _open_selected();
    void _open_explorer();

    // A folder total from a worker; dropped when the row is gone.
    void _update_size(std::uint64_t iid, std::uint64_t size);

    QTreeWidget* table() const { return _table; }
    bool restore_running() const { return _restoring; }
    // Tests put a removal in place that fails for chosen entries.
    void set_remover(Remover remover) { _remover = std::move(remover); }

private:
    struct DeleteFailure
    {
        std::string name;
        std::string err;
    };

    QWidget* _build_top_row();
    QWidget* _build_disk_row();
    QWidget* _build_table();
    std::filesystem::path _target() const;
    void _show_disk(const std::filesystem::path& target);
    void _add_row(const std::filesystem::path& entry, std::time_t created);
    QTreeWidgetItem* _new_row(
        const std::filesystem::path& entry, const QString& type, const QString& size, std::time_t created);
    // An item gone from the target that the remote still has.
    void _add_remote_row(const offsite_queue::Sent& sent, std::time_t created);
    void _mark_offsite(QTreeWidgetItem* item, const std::filesystem::path& entry) const;
    void _mark_busy(QTreeWidgetItem* item);
    void _deletion_done(const std::vector<std::filesystem::path>& paths, const std::vector<DeleteFailure>& failures);
    // The chain of the one selected backup item, with its name; nothing (after saying why) otherwise.
    std::optional<std::pair<QString, std::vector<std::filesystem::path>>> _selected_chain();
    // parts: files or folders of the project to restore alone; none restores the whole tree.
    void _start_restore(const std::filesystem::path& dest, const std::vector<std::filesystem::path>& chain,
        const std::vector<std::string>& parts = {});
    // inexact_item: the chosen item when it had no file list, so the chain was overlaid as it stands.
    void _restore_done(int ok, int errors, std::size_t items, const std::vector<std::string>& skipped,
        const std::string& inexact_item);
    void _restore_failed(const std::string& err);
    void _footer_status(const QString& text, const QColor& colour);

    // Worker side: these run on their own threads and reach the tab only through post.
    static void _calc_folder_size(
        std::filesystem::path path, std::uint64_t iid, std::shared_ptr<UiPost> post, BrowserTab* tab);
    static void _delete_entries(
        std::vector<std::filesystem::path> paths, Remover remover, std::shared_ptr<UiPost> post, BrowserTab* tab);
    // Fetches the parts of name's chain that only the remote has, then applies the chain (parts alone when
    // there are any).
    static void _run_restore(std::filesystem::path target, std::string name, std::vector<std::filesystem::path> chain,
        std::filesystem::path dest, std::vector<std::string> parts, CancelFlag cancel, std::shared_ptr<UiPost> post,
        BrowserTab* tab);

    Settings& _cfg;
    std::shared_ptr<UiPost> _post;
    Remover _remover;
    StatusCallback _status_callback;
    ProgressCallback _progress_start;
    ProgressCallback _progress_stop;
    SetCancelCallback _set_cancel_cb;
    CancelFlag _restore_cancel; // the running restore's

    QLabel* _disk_line = nullptr;
    QProgressBar* _disk_bar = nullptr;
    QLabel* _space_line = nullptr;
    QTreeWidget* _table = nullptr;

    std::uint64_t _next_iid = 1; // never reused, also across refreshes
    std::unordered_map<std::uint64_t, QTreeWidgetItem*> _rows;
    // What the offsite copies knew at the last refresh: the marks of the rows.
    offsite_queue::State _offsite;
    std::set<std::filesystem::path> _deleting; // entries a delete worker still owns
    bool _restoring = false;
};

} // namespace velloran
