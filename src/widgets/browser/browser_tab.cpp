/*
 * Lists the backup items of the configured target folder, together with items recorded as sent to
 * a remote but no longer present locally, shows the disk's use, and offers delete, restore, open
 * and folder actions. refresh() rebuilds the table on the interface thread; folder sizes,
 * deletions and restores run on detached threads that get the shared UiPost and the tab pointer
 * and report back by posting closures, so results are applied on the interface thread. _rows maps
 * a per-row id to its item so a late folder size finds its row or is dropped after a refresh, and
 * _deleting keeps rows greyed across refreshes. _restoring and _restore_cancel allow one restore
 * at a time and feed the footer's stop button.
 */
#include "widgets/browser/browser_tab.h"

#include "core/common/fs_util.h"
#include "core/common/text_util.h"
#include "core/files/backup_engine.h"
#include "core/files/restore_engine.h"
#include "core/log/logger.h"
#include "widgets/browser/browse_dialog.h"
#include "core/offsite/offsite_fetch.h"
#include "widgets/browser/restore_dialog.h"
#include "widgets/dialogs.h"
#include "widgets/ui_post.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <ctime>
#include <thread>

namespace velloran {

namespace fs = std::filesystem;

namespace {

// Fixed size of the disk usage bar in pixels.
constexpr int BAR_LENGTH = 260;
constexpr int BAR_THICKNESS = 14;
// Row height, put into the table's style sheet.
constexpr int ROW_HEIGHT = 26;
// Size text of a folder row until its worker reports a total.
const QString PENDING_SIZE = QStringLiteral("…");

// One column's heading key, starting width and alignment, used for the headings, every row's cells
// and the widths.
struct ColumnLook
{
    BrowserTab::Column column;
    const char* heading_key;
    int width;
    Qt::Alignment align;
};

// The table gets exactly as many columns as entries here; each entry names its column by enum, so
// the array order only decides the order of the loops.
const ColumnLook COLUMNS[] = {
    { BrowserTab::col_name, "browser.col_name", 310, Qt::AlignLeft | Qt::AlignVCenter },
    { BrowserTab::col_type, "browser.col_type", 70, Qt::AlignCenter },
    { BrowserTab::col_size, "browser.col_size", 90, Qt::AlignRight | Qt::AlignVCenter },
    { BrowserTab::col_date, "browser.col_created", 150, Qt::AlignCenter },
    { BrowserTab::col_offsite, "browser.col_offsite", 80, Qt::AlignCenter },
};

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

// Rows of items that only the remote has carry this mark in their name cell.
constexpr int REMOTE_ONLY_ROLE = Qt::UserRole + 1;

// False for every row without the mark, since an unset value converts to false.
bool remote_only(const QTreeWidgetItem* item)
{
    return item->data(BrowserTab::col_name, REMOTE_ONLY_ROLE).toBool();
}

QString type_text(const fs::path& entry)
{
    // Only the exact lower-case extension marks an archive; everything else counts as a folder item.
    return base::tr_key(entry.extension() == ".zip" ? "browser.type_zip" : "browser.type_folder");
}

QString date_text(std::time_t when)
{
    return QString::fromStdString(text::format_local(when, "%Y-%m-%d %H:%M"));
}

// A button with coloured text that runs fn when clicked, given an object name.
QPushButton* top_button(QWidget* parent, const char* key, const QColor& fg, const char* name, std::function<void()> fn)
{
    base::ButtonStyle style;
    style.fg = fg;
    QPushButton* b = base::button(parent, base::tr_key(key), std::move(fn), style);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

} // namespace

// used_percent of 90 or more takes the accent colour, 70 to below 90 orange, anything lower green.
DiskLook disk_look(const system::DiskInfo& info)
{
    const QColor colour = info.used_percent >= 90 ? Colors::ACCENT
        : info.used_percent >= 70                 ? Colors::ORANGE
                                                  : Colors::GREEN;
    // Clamping then adding 0.5 before truncation rounds into 0..100: 72.6 gives 73, a negative
    // value 0.
    const int value = static_cast<int>(std::clamp(info.used_percent, 0.0, 100.0) + 0.5);
    return { colour, value,
        base::tr_key("browser.disk_used", { { "pct", QString::number(info.used_percent, 'f', 0).toStdString() } }),
        base::tr_key("browser.disk_space",
            { { "free", QString::number(info.free_gb, 'f', 1).toStdString() },
                { "total", QString::number(info.total_gb, 'f', 1).toStdString() } }) };
}

void BrowserTab::remove_entry(const fs::path& path)
{
    std::error_code ec;
    // The link itself is judged: a link to a folder is removed, never what it points to.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (!ec) {
        if (fs::is_directory(status))
            fs::remove_all(path, ec);
        else
            fs::remove(path, ec);
    }
    // Errors from the status lookup and from either removal all end here as one filesystem_error,
    // which the delete worker catches.
    if (ec)
        throw fs::filesystem_error("cannot delete", path, ec);
}

BrowserTab::BrowserTab(QWidget* parent, Settings& cfg)
    : Page(parent)
    , _cfg(cfg)
    , _post(UiPost::attach(this))
    , _remover(&remove_entry)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(_build_top_row());
    column->addWidget(_build_disk_row());
    // Stretch 1 gives the table all the height the two fixed rows leave.
    column->addWidget(_build_table(), 1);
}

BrowserTab::~BrowserTab()
{
    // Workers keep the tab as a raw pointer and post through this UiPost, which is closed here
    // before the tab's members go away.
    _post->close();
}

void BrowserTab::set_footer_callbacks(StatusCallback status_callback, ProgressCallback progress_start,
    ProgressCallback progress_stop, SetCancelCallback set_cancel_cb)
{
    // Any callback may be empty; each use checks it first.
    _status_callback = std::move(status_callback);
    _progress_start = std::move(progress_start);
    _progress_stop = std::move(progress_stop);
    _set_cancel_cb = std::move(set_cancel_cb);
}

QWidget* BrowserTab::_build_top_row()
{
    QFrame* row = base::bg_frame(this);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(14, 10, 14, 4);
    line->setSpacing(6);
    line->addWidget(base::section_title(row, base::tr_key("browser.title")));
    line->addStretch(1);
    // Placed right to left from the edge: refresh, delete, restore, open (the item), open folder.
    line->addWidget(
        top_button(row, "browser.open_explorer", Colors::TEXT_DIM, "browser_open", [this] { _open_explorer(); }));
    line->addWidget(top_button(row, "browser.open", Colors::ACCENT2, "browser_browse", [this] { _open_selected(); }));
    line->addWidget(
        top_button(row, "browser.restore", Colors::GREEN, "browser_restore", [this] { _restore_selected(); }));
    line->addWidget(
        top_button(row, "browser.delete", Colors::ACCENT, "browser_delete", [this] { _delete_selected(); }));
    line->addWidget(top_button(row, "browser.refresh", Colors::ACCENT2, "browser_refresh", [this] { refresh(); }));
    return row;
}

QWidget* BrowserTab::_build_disk_row()
{
    QFrame* row = base::bg_frame(this);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(14, 0, 14, 6);
    line->setSpacing(0);
    // Shows the empty-disk text until refresh() has a target to measure.
    _disk_line = base::label(row, base::tr_key("browser.disk_empty"), Fonts::SMALL(), Colors::TEXT_DIM);
    _disk_line->setObjectName(QStringLiteral("browser_disk_line"));
    line->addWidget(_disk_line);
    line->addSpacing(10);
    _disk_bar = new QProgressBar(row);
    _disk_bar->setObjectName(QStringLiteral("browser_disk_bar"));
    _disk_bar->setRange(0, 100);
    _disk_bar->setValue(0);
    _disk_bar->setTextVisible(false);
    _disk_bar->setFixedSize(BAR_LENGTH, BAR_THICKNESS);
    // The colour property and the style sheet's chunk colour are set together here and again in
    // _show_disk.
    _disk_bar->setProperty("bar_colour", Colors::GREEN);
    _disk_bar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; }"
                                            "QProgressBar::chunk { background: %2; }")
                                 .arg(Colors::PANEL.name(), Colors::GREEN.name()));
    line->addWidget(_disk_bar, 0, Qt::AlignVCenter);
    line->addSpacing(10);
    _space_line = base::label(row, {}, Fonts::SMALL(), Colors::TEXT_DIM);
    _space_line->setObjectName(QStringLiteral("browser_space_line"));
    line->addWidget(_space_line);
    line->addStretch(1);
    return row;
}

QWidget* BrowserTab::_build_table()
{
    QFrame* holder = base::bg_frame(this);
    auto* line = new QHBoxLayout(holder);
    line->setContentsMargins(14, 0, 14, 10);
    line->setSpacing(0);

    _table = new QTreeWidget(holder);
    _table->setObjectName(QStringLiteral("browser_table"));
    _table->setColumnCount(static_cast<int>(std::size(COLUMNS)));
    // Flat list: no branch marks, no indentation and nothing to expand.
    _table->setRootIsDecorated(false);
    _table->setIndentation(0);
    _table->setItemsExpandable(false);
    _table->setUniformRowHeights(true);
    _table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    _table->setFrameShape(QFrame::NoFrame);
    _table->setFocusPolicy(Qt::NoFocus);
    _table->setFont(Fonts::MONO());
    _table->setVerticalScrollBar(base::make_scrollbar(_table));
    _table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    _table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The second arg() fills %5, the one placeholder the first call leaves, with the row height.
    _table->setStyleSheet(
        QStringLiteral("QTreeWidget { background: %1; color: %2; border: none; outline: 0; }"
                       "QTreeWidget::item { height: %5px; border: none; padding: 0 4px; }"
                       "QTreeWidget::item:selected { background: %3; color: %4; }"
                       "QHeaderView { background: %3; border: none; }"
                       "QHeaderView::section { background: %3; color: %4; border: none;"
                       " padding: 4px 4px; }")
            .arg(Colors::PANEL.name(), Colors::TEXT.name(), Colors::CARD.name(), Colors::ACCENT2.name())
            .arg(ROW_HEIGHT));

    QHeaderView* header = _table->header();
    header->setFont(Fonts::BOLD());
    header->setSectionsMovable(false);
    header->setSectionsClickable(false);
    header->setHighlightSections(false);
    // The name column takes the width the fixed columns leave.
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(40);
    auto* headings = new QTreeWidgetItem;
    for (const ColumnLook& c : COLUMNS) {
        headings->setText(c.column, base::tr_key(c.heading_key));
        headings->setTextAlignment(c.column, c.align);
        _table->setColumnWidth(c.column, c.width);
    }
    _table->setHeaderItem(headings);
    // The fixed columns grow to their heading, and the type column to its longer value, in any language
    // (item padding 4 on either side and the view's own text margin of 3).
    const QFontMetrics cells(Fonts::MONO());
    // If the wider type text measures 50 px, type_width is 50 + 14 + 2 = 66, so the type column
    // keeps its starting 70.
    const int type_width = std::max(cells.horizontalAdvance(base::tr_key("browser.type_zip")),
                               cells.horizontalAdvance(base::tr_key("browser.type_folder")))
        + 2 * (4 + 3) + 2;
    for (const ColumnLook& c : COLUMNS) {
        int width = std::max(c.width, header->sectionSizeHint(c.column));
        if (c.column == col_type)
            width = std::max(width, type_width);
        // The name column is skipped because Stretch sets its width.
        if (c.column != col_name)
            _table->setColumnWidth(c.column, width);
    }
    // Order matters: every section is made fixed first, then the name column alone is switched to
    // Stretch.
    header->setSectionResizeMode(QHeaderView::Fixed);
    header->setSectionResizeMode(col_name, QHeaderView::Stretch);
    // A double-click does the same as the open button.
    connect(_table, &QTreeWidget::itemDoubleClicked, this, [this] { _open_selected(); });
    line->addWidget(_table, 1);
    return holder;
}

fs::path BrowserTab::_target() const
{
    const auto it = _cfg.find("target");
    // An empty path when the key is missing or not a string; callers treat empty as no target.
    return it != _cfg.end() && it->is_string() ? fs::path(it->get<std::string>()) : fs::path();
}

void BrowserTab::_footer_status(const QString& text, const QColor& colour)
{
    if (_status_callback)
        _status_callback(text, colour);
}

void BrowserTab::refresh()
{
    // _rows is cleared with the items, and _next_iid is never reset, so a folder size still on its
    // way for an old row finds no id.
    _table->clear();
    _rows.clear();

    const fs::path target = _target();
    std::error_code ec;
    // A missing target leaves the table empty and the bar and space text as they last were.
    if (target.empty() || !fs::is_directory(target, ec)) {
        _disk_line->setText(base::tr_key("browser.no_target"));
        base::set_colors(_disk_line, Colors::ORANGE);
        return;
    }
    _show_disk(target);
    // Reloaded on each refresh; the offsite marks and the remote-only rows read this copy.
    _offsite = offsite_queue::load();

    struct Entry
    {
        fs::path path;
        std::time_t created;
        const offsite_queue::Sent* remote_only = nullptr;
    };
    std::vector<Entry> entries;
    fs::directory_iterator it(target, ec);
    // Iteration ends at the first error.
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        // A backup item's own times may be copied from its project; the stamp in its name is when it was made.
        std::optional<std::time_t> created = backup_engine::stamp_time(it->path().filename().string());
        if (!created)
            created = fs_util::creation_time(it->path());
        // An entry with neither a stamp nor a creation time ends the refresh before any row is
        // added.
        if (!created)
            return;
        entries.push_back({ it->path(), *created });
    }
    if (ec)
        return;
    // Items gone from the target that the remote still has: a restore fetches them.
    const fs::path where = target.lexically_normal();
    for (const offsite_queue::Sent& sent : _offsite.sent) {
        const std::optional<std::time_t> created = backup_engine::stamp_time(sent.item.name);
        // A remote-only row needs a stamp in its name, a recorded target equal to this one, a
        // single-component name, and nothing at that path; symlink_status counts even a broken
        // link as present.
        if (created && fs::path(sent.item.target).lexically_normal() == where
            && sent.item.name.find('/') == std::string::npos
            && !fs::exists(fs::symlink_status(target / sent.item.name, ec)))
            entries.push_back({ target / sent.item.name, *created, &sent });
    }
    // Newest first; names break ties so that equal times keep one order.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // Newest first; two items with the same time list the greater filename first, so "b" comes
        // before "a".
        return a.created != b.created ? a.created > b.created : a.path.filename() > b.path.filename();
    });
    // Rows go in already sorted; the view never re-sorts, as its header is not clickable.
    for (const Entry& e : entries)
        if (e.remote_only)
            _add_remote_row(*e.remote_only, e.created);
        else
            _add_row(e.path, e.created);
}

void BrowserTab::_show_disk(const fs::path& target)
{
    const std::optional<system::DiskInfo> info = system::disk_info(target.string());
    // No info or a zero total keeps the previous text and bar.
    if (!info || info->total_gb <= 0)
        return;
    const DiskLook look = disk_look(*info);
    _disk_line->setText(look.used_text);
    base::set_colors(_disk_line, look.colour);
    _space_line->setText(look.space_text);
    base::set_colors(_space_line, look.colour);
    _disk_bar->setValue(look.value);
    _disk_bar->setProperty("bar_colour", look.colour);
    // The chunk colour lives only in the style sheet, so the sheet is rebuilt with the new colour.
    _disk_bar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; }"
                                            "QProgressBar::chunk { background: %2; }")
                                 .arg(Colors::PANEL.name(), look.colour.name()));
}

void BrowserTab::_add_row(const fs::path& entry, std::time_t created)
{
    std::error_code ec;
    const fs::file_status link = fs::symlink_status(entry, ec);
    // An entry whose link status cannot be read gets no row.
    if (ec)
        return;
    // A link to a file shows that file's size; a broken link is measured like a folder and stays pending.
    const bool regular = fs::is_regular_file(fs::is_symlink(link) ? fs::status(entry, ec) : link);
    std::uintmax_t file_size = 0;
    if (regular) {
        // file_size follows a link, so a link to a file shows the size of that file.
        file_size = fs::file_size(entry, ec);
        if (ec)
            return;
    }

    // Ids only grow for the tab's lifetime; the id is kept in the name cell and keys _rows.
    const std::uint64_t iid = _next_iid++;
    QTreeWidgetItem* item = _new_row(
        entry, type_text(entry), regular ? base::isolate(q(system::fmt_size(file_size))) : PENDING_SIZE, created);
    item->setData(col_name, Qt::UserRole, QVariant::fromValue<qulonglong>(iid));
    _mark_offsite(item, entry);
    _rows.emplace(iid, item);

    // A row whose deletion is running is greyed and gets no size worker.
    if (_deleting.count(entry)) {
        _mark_busy(item);
        return;
    }
    if (!regular) {
        try {
            // The worker takes the path by value, the row id, the shared post and the tab pointer,
            // and is detached, so it outlives this call.
            std::thread(&BrowserTab::_calc_folder_size, entry, iid, _post, this).detach();
        } catch (const std::system_error&) {
            // No thread to spare: the size stays pending, as for an unreadable folder.
        }
    }
}

QTreeWidgetItem* BrowserTab::_new_row(
    const fs::path& entry, const QString& type, const QString& size, std::time_t created)
{
    // Passing the table as parent adds the item as a top-level row.
    auto* item = new QTreeWidgetItem(_table);
    item->setText(col_name, q(entry.filename().string()));
    item->setText(col_type, type);
    // Sizes and dates read left to right also in a right-to-left table ("3.9 KB", not "KB 3.9").
    item->setText(col_size, size);
    item->setText(col_date, base::isolate(date_text(created)));
    for (const ColumnLook& c : COLUMNS)
        item->setTextAlignment(c.column, c.align);
    return item;
}

void BrowserTab::_add_remote_row(const offsite_queue::Sent& sent, std::time_t created)
{
    // The recorded target joined with the name; the name cell shows only the filename.
    const fs::path entry = fs::path(sent.item.target) / sent.item.name;
    QTreeWidgetItem* item = _new_row(
        entry, sent.folder ? base::tr_key("browser.type_folder") : type_text(entry), QStringLiteral("—"), created);
    // Marked so delete skips it; it gets no id, so it is not in _rows.
    item->setData(col_name, REMOTE_ONLY_ROLE, true);
    for (const ColumnLook& c : COLUMNS)
        item->setForeground(c.column, Colors::TEXT_DIM);
    item->setText(col_offsite, QStringLiteral("☁"));
    item->setForeground(col_offsite, Colors::ACCENT2);
    item->setToolTip(
        col_offsite, base::tr_key("browser.offsite_only", { { "remote", sent.remote }, { "path", sent.path } }));
}

void BrowserTab::_mark_offsite(QTreeWidgetItem* item, const fs::path& entry) const
{
    // Paths compare component by component; a sent record wins over a pending one, and an item in
    // neither gets no mark.
    const auto same = [&](const offsite_queue::Item& i) { return i.local_path() == entry; };
    const auto sent = std::find_if(
        _offsite.sent.begin(), _offsite.sent.end(), [&](const offsite_queue::Sent& s) { return same(s.item); });
    if (sent != _offsite.sent.end()) {
        item->setText(col_offsite, QStringLiteral("✔"));
        item->setForeground(col_offsite, Colors::GREEN);
        item->setToolTip(
            col_offsite, base::tr_key("browser.offsite_sent", { { "remote", sent->remote }, { "path", sent->path } }));
    } else if (std::any_of(_offsite.pending.begin(), _offsite.pending.end(), same)) {
        item->setText(col_offsite, QStringLiteral("⧗"));
        item->setForeground(col_offsite, Colors::ORANGE);
        item->setToolTip(col_offsite, base::tr_key("browser.offsite_pending"));
    }
}

// Sums regular files below the folder; symlink_status keeps links from counting, and the iterator
// does not descend through directory links by default. Any error ends the walk with nothing
// posted, so the size stays pending.
void BrowserTab::_calc_folder_size(fs::path path, std::uint64_t iid, std::shared_ptr<UiPost> post, BrowserTab* tab)
{
    std::uint64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(path, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::file_status status = it->symlink_status(ec);
        if (!ec && fs::is_regular_file(status))
            total += it->file_size(ec);
        if (ec)
            break;
    }
    if (ec)
        return;
    // The tab is touched only inside the posted closure, on the interface thread.
    post->post([tab, iid, total] { tab->_update_size(iid, total); });
}

void BrowserTab::_update_size(std::uint64_t iid, std::uint64_t size)
{
    const auto it = _rows.find(iid);
    // A refresh since the worker started removed the id; the total is dropped.
    if (it == _rows.end())
        return;
    it->second->setText(col_size, base::isolate(q(system::fmt_size(size))));
}

void BrowserTab::_mark_busy(QTreeWidgetItem* item)
{
    // Not selectable while its deletion runs, so no second action can pick it up.
    item->setFlags(Qt::NoItemFlags);
    item->setSelected(false);
    for (const ColumnLook& c : COLUMNS)
        item->setForeground(c.column, Colors::TEXT_DIM);
}

void BrowserTab::_delete_selected()
{
    // The name cell holds the bare filename, which is joined to the target again to find the path.
    std::vector<std::string> names;
    QStringList shown;
    for (int i = 0; i < _table->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = _table->topLevelItem(i);
        // A row of an item that only the remote has holds nothing here to delete.
        if (item->isSelected() && !remote_only(item)) {
            names.push_back(item->text(col_name).toStdString());
            shown << item->text(col_name);
        }
    }
    if (names.empty()) {
        dialogs::show_info(
            this, base::tr_key("browser.select_to_delete_title"), base::tr_key("browser.select_to_delete_text"));
        return;
    }
    const fs::path target = _target();
    // The confirmation runs its own event loop, in which the tab can be destroyed; self turns null
    // if it is.
    const QPointer<BrowserTab> self(this);
    const bool yes = dialogs::ask_yes_no(this, base::tr_key("browser.delete_confirm_title"),
        base::tr_key("browser.delete_confirm_text",
            { { "count", static_cast<std::int64_t>(names.size()) }, { "names", shown.join('\n').toStdString() } }));
    if (!self || !yes)
        return;

    std::vector<fs::path> paths;
    for (const std::string& name : names) {
        paths.push_back(target / name);
        // Inserted before the worker starts, so a refresh during the deletion shows these rows
        // greyed.
        _deleting.insert(paths.back());
    }
    // The rows stay listed, greyed out, until the worker is done; a refresh meanwhile keeps them so.
    for (int i = 0; i < _table->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = _table->topLevelItem(i);
        if (_deleting.count(target / item->text(col_name).toStdString()))
            _mark_busy(item);
    }
    try {
        // The worker gets its own copies of the paths and the remover.
        std::thread(&BrowserTab::_delete_entries, paths, _remover, _post, this).detach();
    } catch (const std::system_error& e) {
        // Without a thread every path fails with the same message, and _deletion_done clears the
        // busy marks and refreshes as usual.
        std::vector<DeleteFailure> failures;
        for (const fs::path& p : paths)
            failures.push_back({ p.filename().string(), e.what() });
        _deletion_done(paths, failures);
    }
}

void BrowserTab::_delete_entries(
    std::vector<fs::path> paths, Remover remover, std::shared_ptr<UiPost> post, BrowserTab* tab)
{
    std::vector<DeleteFailure> failures;
    // Each path is tried on its own; a failure is recorded and the loop goes on to the next.
    for (const fs::path& path : paths) {
        const std::string name = path.filename().string();
        try {
            remover(path);
        } catch (const fs::filesystem_error& e) {
            failures.push_back({ name, e.code().message() });
            continue;
        } catch (const std::exception& e) {
            failures.push_back({ name, e.what() });
            continue;
        }
        // The entry is gone either way; an unwritable log must not report it as kept.
        logger::try_write("Manually deleted: " + name, "DEL");
    }
    // One closure carries all paths and failures back to the interface thread.
    post->post([tab, paths, failures] { tab->_deletion_done(paths, failures); });
}

void BrowserTab::_deletion_done(const std::vector<fs::path>& paths, const std::vector<DeleteFailure>& failures)
{
    // The busy marks go first, so the refresh below shows any item left behind as a normal row.
    for (const fs::path& p : paths)
        _deleting.erase(p);
    const QPointer<BrowserTab> self(this);
    // One modal error per failure; if the tab is destroyed during one, the rest are not shown.
    for (const DeleteFailure& f : failures) {
        dialogs::show_error(this, base::tr_key("browser.delete_err_title"),
            base::tr_key("browser.delete_err_text", { { "name", f.name }, { "err", f.err } }));
        if (!self)
            return;
    }
    // Rebuilt from disk, so the deleted items leave the list.
    refresh();
}

std::optional<std::pair<QString, std::vector<fs::path>>> BrowserTab::_selected_chain()
{
    const QList<QTreeWidgetItem*> selected = _table->selectedItems();
    // Exactly one selected row is required; none or several get an info dialog and no chain.
    if (selected.isEmpty()) {
        dialogs::show_info(this, base::tr_key("restore.none_title"), base::tr_key("restore.none_text"));
        return std::nullopt;
    }
    if (selected.size() > 1) {
        dialogs::show_info(this, base::tr_key("restore.one_title"), base::tr_key("restore.one_text"));
        return std::nullopt;
    }
    const QString name = selected.front()->text(col_name);
    // Names ending in ".sql.gz" or containing either folder name are refused before any chain is
    // planned.
    if (name.endsWith(QStringLiteral(".sql.gz")) || name.contains(QStringLiteral("mysql_backups"))
        || name.contains(QStringLiteral("email_backups"))) {
        dialogs::show_warning(
            this, base::tr_key("restore.unsupported_title"), base::tr_key("restore.unsupported_text"));
        return std::nullopt;
    }
    // Parts that only the remote has are part of the chain; the restore fetches them first.
    std::vector<fs::path> chain = offsite_fetch::plan(_target(), name.toStdString()).chain;
    if (chain.empty()) {
        dialogs::show_warning(this, base::tr_key("restore.no_chain_title"), base::tr_key("restore.no_chain_text"));
        return std::nullopt;
    }
    return std::pair { name, std::move(chain) };
}

void BrowserTab::_restore_selected()
{
    // One restore at a time; _restoring is cleared only by _restore_done or _restore_failed.
    if (_restoring) {
        dialogs::show_warning(this, base::tr_key("restore.busy_title"), base::tr_key("restore.busy_text"));
        return;
    }
    const auto selected = _selected_chain();
    if (!selected)
        return;
    const QPointer<BrowserTab> self(this);
    // exec() runs its own event loop, so both the tab and the dialog are checked through QPointer
    // afterwards.
    QPointer<RestoreDialog> dialog = new RestoreDialog(this, selected->first, selected->second, _target());
    dialog->exec();
    if (!self || !dialog)
        return;
    const std::optional<RestoreChoice> choice = dialog->result();
    // Deleted here, since as the tab's child it would otherwise live until the tab does.
    delete dialog;
    // No choice means the dialog was cancelled.
    if (choice)
        _start_restore(choice->dest, choice->chain);
}

void BrowserTab::_open_selected()
{
    const auto selected = _selected_chain();
    if (!selected)
        return;
    std::vector<fs::path> projects;
    // The configured project folders go to the dialog.
    for (const std::string& folder : config::setting_texts(_cfg, "projects"))
        projects.emplace_back(folder);
    // Not modal: the footer's stop button stays in reach while a restore started from it runs.
    auto* dialog = new BrowseDialog(this, _target(), selected->second, std::move(projects),
        [this](const std::vector<fs::path>& chain, const fs::path& dest, const std::vector<std::string>& parts) {
            // The dialog is modeless, so a restore can start after it opened; the busy check runs
            // when the dialog calls back.
            if (_restoring)
                dialogs::show_warning(this, base::tr_key("restore.busy_title"), base::tr_key("restore.busy_text"));
            else
                _start_restore(dest, chain, parts);
        });
    // The dialog frees itself once closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

void BrowserTab::_start_restore(
    const fs::path& dest, const std::vector<fs::path>& chain, const std::vector<std::string>& parts)
{
    _restoring = true;
    // A fresh flag for each restore; the footer's stop closure holds its own reference, so
    // resetting the member later does not free it.
    _restore_cancel = std::make_shared<std::atomic<bool>>(false);
    if (_set_cancel_cb)
        _set_cancel_cb([cancel = _restore_cancel] { cancel->store(true); });
    if (_progress_start)
        _progress_start();
    _footer_status(base::tr_key("restore.status", { { "name", chain.front().filename().string() } }), Colors::ACCENT2);
    try {
        // The worker gets copies of everything, with the last archive's filename as the name to
        // fetch for.
        std::thread(&BrowserTab::_run_restore, _target(), chain.back().filename().string(), chain, dest, parts,
            _restore_cancel, _post, this)
            .detach();
    } catch (const std::system_error& e) {
        // A thread that cannot start is reported as a failed restore, which also clears the busy
        // state.
        _restore_failed(e.what());
    }
}

void BrowserTab::_run_restore(fs::path target, std::string name, std::vector<fs::path> chain, fs::path dest,
    std::vector<std::string> parts,
    CancelFlag cancel, std::shared_ptr<UiPost> post, BrowserTab* tab)
{
    // Each status posts a translated footer text; the key is captured as a pointer and the item
    // name by copy.
    const auto status = [&post, tab](const char* key, const std::string& item) {
        post->post([tab, key, item] { tab->_footer_status(base::tr_key(key, { { "name", item } }), Colors::ACCENT2); });
    };
    const auto progress = [&status](const std::string& item) { status("restore.status", item); };
    // Every path below posts exactly one of _restore_done or _restore_failed, so the busy state is
    // always cleared.
    try {
        // No restore from half a chain: a part that cannot be fetched ends the restore before it begins.
        const offsite_fetch::Result fetched = offsite_fetch::make_chain_local(
            target, name, cancel, [&status](const std::string& item) { status("restore.fetching", item); });
        if (fetched.cancelled) {
            // Reported as done with 0 ok and 0 errors; with the cancel flag set, 0 is fewer than
            // the chain's items, so _restore_done reports it as stopped.
            post->post([tab, items = chain.size()] { tab->_restore_done(0, 0, items, {}, {}); });
            return;
        }
        if (!fetched.complete()) {
            post->post([tab, err = fetched.error] { tab->_restore_failed(err); });
            return;
        }
        const restore_engine::RestoreResult result
            = restore_engine::restore_parts(chain, dest, progress, cancel, parts);
        std::vector<std::string> skipped;
        for (const restore_engine::SkippedMember& member : result.skipped)
            skipped.push_back(member.member);
        // A restore that was not exact names the chain's last archive in the summary.
        const std::string inexact = result.exact || chain.empty() ? std::string() : chain.back().filename().string();
        post->post([tab, ok = result.ok, errors = result.errors, items = chain.size(), skipped = std::move(skipped),
                       inexact] { tab->_restore_done(ok, errors, items, skipped, inexact); });
    } catch (const std::exception& e) {
        post->post([tab, err = std::string(e.what())] { tab->_restore_failed(err); });
    }
}

void BrowserTab::_restore_done(
    int ok, int errors, std::size_t items, const std::vector<std::string>& skipped, const std::string& inexact_item)
{
    // Stopped: the cancel took effect before every archive of the chain was counted.
    const bool stopped = _restore_cancel && _restore_cancel->load() && static_cast<std::size_t>(ok + errors) < items;
    _restoring = false;
    // Only the tab's reference is dropped; the footer's stop closure keeps its own.
    _restore_cancel.reset();
    if (_progress_stop)
        _progress_stop();
    const std::vector<i18n::Arg> counts { { "ok", ok }, { "err", errors } };
    _footer_status(base::tr_key(stopped ? "restore.status_stopped" : "restore.status_done", counts),
        errors == 0 && !stopped && skipped.empty() ? Colors::GREEN : Colors::ORANGE);
    const QString title = base::tr_key(stopped ? "restore.stopped_title" : "restore.done_title");
    QString summary = base::tr_key(stopped ? "restore.stopped_text" : "restore.done_text", counts);
    // Files deleted between the items of an old chain are back: the user must not take it for the tree
    // as it was.
    if (!inexact_item.empty())
        summary += "\n\n" + base::tr_key("restore.not_exact_text", { { "item", inexact_item } });
    // Nothing skipped: an info dialog, or a warning when the restore was not exact.
    if (skipped.empty()) {
        if (inexact_item.empty())
            dialogs::show_info(this, title, summary);
        else
            dialogs::show_warning(this, title, summary);
        return;
    }
    // A restore that left files out is not reported as clean: the first names go into the summary.
    constexpr std::size_t shown = 10;
    std::string names;
    for (std::size_t i = 0; i < skipped.size() && i < shown; ++i)
        names += (i ? "\n" : "") + text::one_line(skipped[i]);
    if (skipped.size() > shown)
        names += "\n…";
    dialogs::show_warning(this, title,
        summary + "\n\n"
            + base::tr_key(
                "restore.skipped_text", { { "count", static_cast<int>(skipped.size()) }, { "names", names } }));
}

void BrowserTab::_restore_failed(const std::string& err)
{
    // The same state is cleared as in _restore_done, so the next restore can start.
    _restoring = false;
    _restore_cancel.reset();
    if (_progress_stop)
        _progress_stop();
    _footer_status(base::tr_key("restore.failed_title"), Colors::ACCENT);
    dialogs::show_error(
        this, base::tr_key("restore.failed_title"), base::tr_key("restore.failed_text", { { "err", err } }));
}

void BrowserTab::_open_explorer()
{
    const fs::path target = _target();
    std::error_code ec;
    // Opened only when the target exists as a folder; otherwise the warning shows the stored text,
    // which is empty when the setting is missing or not a string.
    if (!target.empty() && fs::is_directory(target, ec)) {
        dialogs::open_external(this, QUrl::fromLocalFile(q(target.string())));
        return;
    }
    const auto it = _cfg.find("target");
    const std::string stored = it != _cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
    dialogs::show_warning(
        this, base::tr_key("browser.not_found_title"), base::tr_key("browser.not_found_text", { { "path", stored } }));
}

} // namespace velloran
