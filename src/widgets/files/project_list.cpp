/*
 * Shows the project folders stored under the "projects" setting as a scrolling list of rows, each
 * with a tick, folder name, full path, backup status and remove mark. Every edit (adding by dialog
 * or drop, removing, ticking) writes into the shared settings record and then hands that record to
 * the change callback; nothing here writes to disk. rebuild tears down and recreates all rows from
 * the settings, then starts a detached worker thread that works out each row's status and posts it
 * back, where it is matched to its row by id. One event filter serves the viewport's drag and drop
 * as well as every row's hover and remove labels.
 */
#include "widgets/files/project_list.h"

#include "core/common/text_util.h"
#include "core/i18n/i18n.h"
#include "core/log/logger.h"
#include "platform/system.h"
#include "widgets/base.h"
#include "widgets/dialogs.h"
#include "widgets/ui_post.h"

#include <QCheckBox>
#include <QCursor>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

namespace velloran {

namespace {

// Seconds in a day, the unit whole_days counts in.
constexpr std::int64_t DAY = 86400;
// Dynamic property names that tag row labels, so one eventFilter can tell tip labels from remove
// marks and knows their path without a lambda per row.
constexpr const char* PATH_PROPERTY = "velloran_path";
constexpr const char* ROLE_PROPERTY = "velloran_role";
constexpr const char* ROLE_TIP = "tip";
constexpr const char* ROLE_REMOVE = "remove";

// Whole days from from to now, rounded down rather than toward zero: a span of 90000 s gives 1,
// 86399 s gives 0, and -1 s gives 0 - 1 = -1.
std::int64_t whole_days(std::time_t from, std::time_t now)
{
    const std::int64_t span = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(from);
    return span / DAY - ((span % DAY != 0) && (span < 0));
}

QString folder_name(const std::string& path)
{
    // Only the last path component becomes the row's name; the full path goes on the second label.
    return QString::fromStdString(std::filesystem::path(path).filename().string());
}

// Small header button on the card background with the given text colour; key is a translation key.
QPushButton* header_button(QWidget* parent, const char* key, const QColor& fg, std::function<void()> action)
{
    base::ButtonStyle style;
    style.bg = Colors::CARD;
    style.fg = fg;
    style.padx = 8;
    style.pady = 3;
    QPushButton* btn = base::button(parent, base::tr_key(key), std::move(action), style);
    btn->setFont(Fonts::SMALL());
    return btn;
}

} // namespace

ProjectList::ProjectList(QWidget* parent, Settings& settings, ChangeCallback on_change)
    : QFrame(parent)
    , _settings(settings)
    , _on_change(std::move(on_change))
    , _post(UiPost::attach(this))
{
    base::set_colors(this, Colors::TEXT, Colors::PANEL);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(10, 8, 10, 8);
    header->setSpacing(4);
    QLabel* title = base::section_title(this, base::tr_key("projects.title"));
    base::set_colors(title, Colors::ACCENT2, Colors::PANEL);
    header->addWidget(title);
    header->addStretch(1);
    QPushButton* add = header_button(this, "projects.btn_add", Colors::GREEN, [this] { _choose_folder(); });
    add->setObjectName(QStringLiteral("projects_add"));
    header->addWidget(add);
    QPushButton* all = header_button(this, "projects.btn_all", Colors::TEXT, [this] { select_all(); });
    all->setObjectName(QStringLiteral("projects_all"));
    header->addWidget(all);
    QPushButton* none = header_button(this, "projects.btn_none", Colors::TEXT, [this] { deselect_all(); });
    none->setObjectName(QStringLiteral("projects_none"));
    header->addWidget(none);
    column->addLayout(header);

    // The frame around the list shows the drop highlight; it keeps its 2 pixels in the list's colour
    // otherwise, so nothing moves while dragging.
    _drop_frame = base::panel_frame(this);
    _drop_frame->setObjectName(QStringLiteral("projects_drop_frame"));
    auto* framed = new QVBoxLayout(_drop_frame);
    // These 2-pixel margins are the border whose colour _set_drop_highlight switches.
    framed->setContentsMargins(2, 2, 2, 2);
    _scroll = new ScrollableFrame(_drop_frame, Colors::PANEL);
    _scroll->setObjectName(QStringLiteral("projects_scroll"));
    framed->addWidget(_scroll);
    column->addWidget(_drop_frame, 1);
    _rows_layout = new QVBoxLayout(_scroll->inner());
    _rows_layout->setContentsMargins(0, 0, 0, 0);
    _rows_layout->setSpacing(1);
    // The trailing stretch keeps rows packed at the top; both row builders insert just before it.
    _rows_layout->addStretch(1);

    // The viewport's drag and drop events are handled in eventFilter below.
    _scroll->viewport()->setAcceptDrops(true);
    _scroll->viewport()->installEventFilter(this);

    rebuild();
}

std::vector<std::string> ProjectList::_projects() const
{
    return config::setting_texts(_settings, "projects");
}

void ProjectList::rebuild()
{
    // The tip's labels are about to be cleared, so it is hidden first.
    _hide_path_tip();
    base::clear_rows(_rows_layout);
    // Once _rows is cleared, results still pending from an earlier worker find no matching id in
    // _apply_status.
    _rows.clear();

    const std::vector<std::string> projects = _projects();
    // With no projects only the hint block is shown and no worker starts.
    if (projects.empty()) {
        _build_empty_block();
        return;
    }
    const std::vector<std::string> selected = config::setting_texts(_settings, "projects_selected");
    for (const std::string& path : projects)
        _build_row(path, selected.empty() || std::find(selected.begin(), selected.end(), path) != selected.end());
    _start_status_worker();
}

void ProjectList::_build_empty_block()
{
    QFrame* block = base::panel_frame(_scroll->inner());
    block->setObjectName(QStringLiteral("projects_empty"));
    auto* lines = new QVBoxLayout(block);
    lines->setContentsMargins(0, 50, 0, 0);
    lines->setSpacing(4);
    const auto add_line = [&](const char* key, const QFont& font, const QColor& fg) {
        QLabel* line = base::wrap_label(block, base::tr_key(key), font, fg, Colors::PANEL);
        line->setAlignment(Qt::AlignHCenter);
        lines->addWidget(line);
    };
    add_line("projects.empty_title", Fonts::BOLD(), Colors::TEXT_DIM);
    add_line("projects.empty_hint1", Fonts::SMALL(), Colors::TEXT_DIM);
    add_line("projects.empty_hint2", Fonts::SMALL(), Colors::TEXT_DIM);
    add_line("projects.drop_hint", Fonts::SMALL(), Colors::ACCENT2);
    // Inserted before the trailing stretch, like the rows.
    _rows_layout->insertWidget(_rows_layout->count() - 1, block);
}

void ProjectList::_build_row(const std::string& path, bool ticked)
{
    const QString qpath = QString::fromStdString(path);
    QFrame* row = base::panel_frame(_scroll->inner());
    row->setObjectName(QStringLiteral("project_row"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(8, 4, 8, 4);
    line->setSpacing(8);

    auto* tick = new QCheckBox(row);
    tick->setObjectName(QStringLiteral("project_tick"));
    tick->setCursor(Qt::PointingHandCursor);
    tick->setChecked(ticked);
    line->addWidget(tick);

    auto* names = new QVBoxLayout;
    names->setSpacing(0);
    // Long names end in "…"; the path tip shows the whole path.
    QLabel* name = base::elided_label(
        row, base::isolate(folder_name(path)), Fonts::MONO(), Colors::TEXT, Colors::PANEL, Qt::ElideRight, false);
    QLabel* full = base::elided_label(
        row, base::isolate(qpath), Fonts::sans(8), Colors::TEXT_DIM, Colors::PANEL, Qt::ElideMiddle, false);
    // Both labels carry the path and the tip role, so hovering either shows the whole path.
    for (QLabel* tip_owner : { name, full }) {
        tip_owner->setProperty(PATH_PROPERTY, qpath);
        tip_owner->setProperty(ROLE_PROPERTY, ROLE_TIP);
        tip_owner->installEventFilter(this);
        names->addWidget(tip_owner);
    }
    line->addLayout(names, 1);

    // Placeholder until the worker's status for this row is applied.
    QLabel* status = base::label(row, QStringLiteral("…"), Fonts::SMALL(), Colors::TEXT_DIM, Colors::PANEL);
    status->setObjectName(QStringLiteral("project_status"));
    line->addWidget(status);

    QLabel* remove = base::label(row, QStringLiteral("✕"), Fonts::SMALL(), Colors::TEXT_DIM, Colors::PANEL);
    remove->setObjectName(QStringLiteral("project_remove"));
    remove->setCursor(Qt::PointingHandCursor);
    remove->setProperty(PATH_PROPERTY, qpath);
    remove->setProperty(ROLE_PROPERTY, ROLE_REMOVE);
    remove->installEventFilter(this);
    line->addWidget(remove);

    // One tick stores the whole selection anew and then notifies.
    connect(tick, &QCheckBox::toggled, this, [this] {
        _store_selection();
        _changed();
    });
    _rows_layout->insertWidget(_rows_layout->count() - 1, row);
    // Ids only grow and are never reused, so a status from an earlier rebuild cannot land on a new
    // row at the same position.
    _rows.push_back({ _next_row_id++, path, tick, status });
}

std::vector<std::string> ProjectList::get_selected() const
{
    std::vector<std::string> out;
    for (const Row& row : _rows)
        if (row.tick->isChecked())
            out.push_back(row.path);
    return out;
}

// Replaces "projects_selected" with exactly the ticked paths in list order; with none ticked it
// stores an empty array.
void ProjectList::_store_selection()
{
    Settings selected = Settings::array();
    for (const std::string& path : get_selected())
        selected.push_back(path);
    _settings["projects_selected"] = std::move(selected);
}

void ProjectList::_changed()
{
    if (_on_change)
        _on_change(_settings);
}

void ProjectList::select_all()
{
    for (const Row& row : _rows) {
        // Blocking toggled keeps each row from storing and notifying on its own; the selection is
        // stored and reported once after the loop.
        const QSignalBlocker quiet(row.tick);
        row.tick->setChecked(true);
    }
    _store_selection();
    _changed();
}

void ProjectList::deselect_all()
{
    for (const Row& row : _rows) {
        const QSignalBlocker quiet(row.tick);
        row.tick->setChecked(false);
    }
    _store_selection();
    _changed();
}

std::string ProjectList::_stored_path(const QString& folder)
{
    // Cleaned, native-separator form used both for storing and for duplicate checks; cleanPath
    // drops a trailing separator, so "/work/site/" and "/work/site" give the same entry.
    return QDir::toNativeSeparators(QDir::cleanPath(folder)).toStdString();
}

bool ProjectList::add_project(const QString& folder)
{
    const std::string path = _stored_path(folder);
    std::vector<std::string> projects = _projects();
    // An empty or already listed path changes nothing and fires no callback.
    if (path.empty() || std::find(projects.begin(), projects.end(), path) != projects.end())
        return false;
    // A missing or non-array entry is replaced by an empty array before appending.
    if (!_settings.contains("projects") || !_settings["projects"].is_array())
        _settings["projects"] = Settings::array();
    _settings["projects"].push_back(path);
    // Must come before rebuild, which reads the selection to decide whether the new row is ticked.
    _tick_added({ path });
    rebuild();
    _changed();
    return true;
}

void ProjectList::_choose_folder()
{
    const QString chosen = dialogs::choose_folder(this, base::tr_key("projects.select_folder"));
    // An empty result adds nothing.
    if (!chosen.isEmpty())
        add_project(chosen);
}

int ProjectList::add_dropped(const QMimeData* mime)
{
    if (!mime || !mime->hasUrls())
        return 0;
    // projects grows inside the loop, so a folder that appears twice in one drop is added once.
    std::vector<std::string> projects = _projects();
    std::vector<std::string> added;
    for (const QUrl& url : mime->urls()) {
        // Only local URLs naming existing directories count; files and remote URLs are skipped.
        if (!url.isLocalFile() || !QFileInfo(url.toLocalFile()).isDir())
            continue;
        const std::string path = _stored_path(url.toLocalFile());
        if (std::find(projects.begin(), projects.end(), path) != projects.end())
            continue;
        projects.push_back(path);
        added.push_back(path);
    }
    if (added.empty())
        return 0;
    // The whole list is rewritten from the read-back list plus the additions.
    Settings list = Settings::array();
    for (const std::string& path : projects)
        list.push_back(path);
    _settings["projects"] = std::move(list);
    _tick_added(added);
    rebuild();
    _changed();
    // Count of newly added folders; when it is 0 the settings stay untouched and no callback
    // fires.
    return static_cast<int>(added.size());
}

void ProjectList::_tick_added(const std::vector<std::string>& paths)
{
    // An empty selection means every project, so new ones are ticked already.
    const std::vector<std::string> selected = config::setting_texts(_settings, "projects_selected");
    if (selected.empty())
        return;
    for (const std::string& path : paths)
        _settings["projects_selected"].push_back(path);
}

void ProjectList::remove_project(const std::string& path)
{
    // If the panel is destroyed while the question is open, self turns null and the method returns
    // without touching it.
    const QPointer<ProjectList> self(this);
    const bool remove = dialogs::ask_yes_no(
        this, base::tr_key("projects.remove_title"), base::tr_key("projects.remove_text", { { "path", path } }));
    if (!remove || !self)
        return;
    // The path leaves both the list and the selection; if it was the only selected project the
    // selection becomes empty, which rebuild reads as all ticked.
    for (const char* key : { "projects", "projects_selected" }) {
        std::vector<std::string> list = config::setting_texts(_settings, key);
        list.erase(std::remove(list.begin(), list.end(), path), list.end());
        Settings kept = Settings::array();
        for (const std::string& item : list)
            kept.push_back(item);
        _settings[key] = std::move(kept);
    }
    rebuild();
    _changed();
}

ProjectList::Status ProjectList::_status_for(
    std::optional<std::time_t> last, std::optional<std::time_t> newest, std::time_t now)
{
    // A missing folder time wins over everything else, then a missing backup time.
    if (!newest)
        return { "projects.status_not_found", std::nullopt, Colors::RED_DIM };
    if (!last)
        return { "projects.status_never", std::nullopt, Colors::ORANGE };
    // Nothing newer than the last backup: with last = 1000, newest = 900 and now = 1000 + 3 ×
    // 86400 this gives up to date, 3 days.
    if (*newest <= *last) {
        const std::int64_t days = whole_days(*last, now);
        if (days < 1)
            return { "projects.status_today", std::nullopt, Colors::GREEN };
        return { "projects.status_uptodate", days, Colors::GREEN };
    }
    // Otherwise days count from the newest change: newest = last + 10 and now = newest + 90000
    // gives 1, so changed yesterday.
    const std::int64_t days = whole_days(*newest, now);
    if (days < 1)
        return { "projects.status_changed_today", std::nullopt, Colors::ACCENT };
    if (days == 1)
        return { "projects.status_changed_yesterday", std::nullopt, Colors::ORANGE };
    return { "projects.status_changed_days", days, Colors::ORANGE };
}

void ProjectList::_start_status_worker()
{
    // The ids and paths are copied on the UI thread, so the worker never reads _rows.
    std::vector<std::pair<std::uint64_t, std::string>> work;
    for (const Row& row : _rows)
        work.emplace_back(row.id, row.path);
    // The thread takes a copy of _post and sends each result through it instead of touching
    // widgets itself.
    std::thread([this, post = _post, work = std::move(work)] {
        std::map<std::string, std::time_t> last_backups;
        try {
            // The log is read once per pass, not once per row.
            last_backups = logger::last_backup_per_project();
        } catch (...) {
            // An unreadable log means no known backups, as for a missing one.
        }
        for (const auto& [id, path] : work) {
            // The lookup key is the lowercased folder name alone, so "/a/Site" and "/b/site" share
            // one last-backup time.
            const std::string name = text::to_lower(std::filesystem::path(path).filename().string());
            const auto found = last_backups.find(name);
            const Status status
                = _status_for(found == last_backups.end() ? std::nullopt : std::optional<std::time_t>(found->second),
                    system::dir_mtime(path), std::time(nullptr));
            std::vector<i18n::Arg> values;
            // Only statuses that carry a day count get the "days" argument.
            if (status.days)
                values.emplace_back("days", *status.days);
            const QString text = QString::fromStdString(i18n::t(status.key, values));
            // Each row's result is posted on its own, so statuses fill in one at a time.
            post->post([this, id, text, colour = status.colour] { _apply_status(id, text, colour); });
        }
    }).detach();
}

void ProjectList::_apply_status(std::uint64_t row_id, const QString& text, const QColor& colour)
{
    // A row a later rebuild removed is no longer listed, and its result is dropped.
    for (const Row& row : _rows) {
        if (row.id == row_id) {
            row.status->setText(text);
            base::set_colors(row.status, colour, Colors::PANEL);
            return;
        }
    }
}

void ProjectList::_set_drop_highlight(bool on)
{
    // The frame's background shows through the 2-pixel margin around the scroll area.
    base::set_colors(_drop_frame, Colors::TEXT, on ? Colors::ACCENT2 : Colors::PANEL);
}

void ProjectList::_show_path_tip(const QString& path, const QPoint& global_pos)
{
    // Created on first use and reused afterwards.
    if (!_path_tip) {
        _path_tip = base::tip_window(this, Fonts::MONO(), Colors::ACCENT2, Colors::TOOLTIP_BG, { 8, 4, 8, 4 });
        _path_tip->setObjectName(QStringLiteral("project_path_tip"));
    }
    base::show_tip(_path_tip, base::isolate(path), global_pos);
}

void ProjectList::_hide_path_tip()
{
    if (_path_tip)
        _path_tip->hide();
}

bool ProjectList::eventFilter(QObject* watched, QEvent* event)
{
    // Drag and drop on the list's viewport; these events are consumed here.
    if (watched == _scroll->viewport()) {
        switch (event->type()) {
        case QEvent::DragEnter: {
            auto* enter = static_cast<QDragEnterEvent*>(event);
            // Only URL drags are accepted and highlighted; other drags are consumed without being
            // accepted, so no drop is offered.
            if (enter->mimeData()->hasUrls()) {
                enter->acceptProposedAction();
                _set_drop_highlight(true);
            }
            return true;
        }
        case QEvent::DragMove:
            // Accepted as is; the choice of what to add is made in add_dropped.
            static_cast<QDragMoveEvent*>(event)->acceptProposedAction();
            return true;
        case QEvent::DragLeave:
            _set_drop_highlight(false);
            return true;
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            _set_drop_highlight(false);
            drop->acceptProposedAction();
            // Whatever is dropped, add_dropped keeps only new local folders.
            add_dropped(drop->mimeData());
            return true;
        }
        default:
            return QFrame::eventFilter(watched, event);
        }
    }

    // Any other object must be a label tagged by _build_row; untagged ones pass through.
    const QVariant role = watched->property(ROLE_PROPERTY);
    if (!role.isValid())
        return QFrame::eventFilter(watched, event);
    const QString path = watched->property(PATH_PROPERTY).toString();
    auto* widget = static_cast<QWidget*>(watched);
    if (role == ROLE_TIP) {
        if (event->type() == QEvent::Enter)
            _show_path_tip(path, QCursor::pos());
        else if (event->type() == QEvent::Leave)
            _hide_path_tip();
    } else if (role == ROLE_REMOVE) {
        if (event->type() == QEvent::Enter) {
            base::set_colors(widget, Colors::ACCENT, Colors::PANEL);
        } else if (event->type() == QEvent::Leave) {
            base::set_colors(widget, Colors::TEXT_DIM, Colors::PANEL);
        } else if (event->type() == QEvent::MouseButtonRelease
            && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            remove_project(path.toStdString());
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

} // namespace velloran
