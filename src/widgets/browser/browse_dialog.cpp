/*
 * Builds the browse window in the constructor, then has a worker read the opened item's tree and
 * post it back through the shared UiPost, never touching the window directly. When reading the
 * chain's lists fails and some part of the chain is not on disk, the worker fetches the missing
 * parts first and posts a progress note for each item. Typing in the search box restarts a
 * single-shot timer; each search raises the previous one's cancel flag and takes a new id, so only
 * the newest result is shown. Tree and search share one note label: the tree's note is kept aside
 * and shown only while the tree view is current. A restore gathers the selected paths and a chain,
 * checks the destination and hands everything to the RestoreStart callback.
 */
#include "widgets/browser/browse_dialog.h"

#include "core/common/text_util.h"
#include "core/files/restore_engine.h"
#include "core/offsite/offsite_fetch.h"
#include "platform/system.h"
#include "widgets/base.h"
#include "widgets/browser/browse_model.h"
#include "widgets/browser/restore_dialog.h"
#include "widgets/dialogs.h"
#include "widgets/ui_post.h"

#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <set>
#include <thread>

namespace velloran {

namespace fs = std::filesystem;

namespace {

// Starting size; the constructor also centres a window of this size over the parent's window.
// ROW_HEIGHT sets the item height in the views' style sheet.
constexpr int WIDTH = 820;
constexpr int HEIGHT = 620;
constexpr int ROW_HEIGHT = 24;

// Native separators for display, e.g. backslashes on Windows.
QString from_path(const fs::path& path)
{
    return QDir::toNativeSeparators(QString::fromStdString(path.string()));
}

// The width of a column that shows the sample text or its heading, whichever is wider.
int column_width(const QTreeView* view, int column, const QString& sample)
{
    // The style sheet's item padding (4 on either side), the view's text margin (3) and a little air.
    const int cell = QFontMetrics(view->font()).horizontalAdvance(sample) + 2 * (4 + 3) + 8;
    // The header's own size hint covers a heading wider than the sample. Example: a sample 80 px
    // wide gives 80 + 14 + 8 = 102 px.
    return std::max(cell, view->header()->sectionSizeHint(column));
}

} // namespace

BrowseDialog::BrowseDialog(QWidget* parent, const fs::path& target_dir, std::vector<fs::path> chain,
    std::vector<fs::path> project_folders, RestoreStart start_restore, WorkerStart start_worker)
    : QDialog(parent)
    , _target(target_dir)
    , _chain(std::move(chain))
    , _project_folders(std::move(project_folders))
    , _start_restore(std::move(start_restore))
    , _start_worker(std::move(start_worker))
    , _post(UiPost::attach(this))
    , _tree_cancel(std::make_shared<std::atomic<bool>>(false))
{
    // The title and project name come from the newest item's file name. If it does not parse,
    // _project stays empty, which shows in the search hint and makes the default folder name start
    // with "_restore".
    const std::string item = _chain.empty() ? std::string() : _chain.back().filename().string();
    if (const auto info = restore_engine::parse_archive_info(item))
        _project = info->project;
    const QString title = base::tr_key("browse.title", { { "item", item } });
    setObjectName(QStringLiteral("browse_dialog"));
    setWindowTitle(title);
    setMinimumSize(640, 480);
    resize(WIDTH, HEIGHT);
    base::set_colors(this, Colors::TEXT, Colors::BG);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(_build_header(title));
    column->addWidget(_build_body(), 1);
    column->addWidget(_build_destination());
    column->addWidget(_build_buttons());
    // Centred over the owner's whole window; on a small owner the dialog may stick out of it.
    if (QWidget* owner = parent ? parent->window() : nullptr)
        move(base::centered_in(owner->geometry(), WIDTH, HEIGHT).topLeft());

    // The worker gets copies of the target and chain plus shared owners of the cancel flag and the
    // post; `this` is only used inside callbacks it posts back.
    _set_note(base::tr_key("browse.loading"), Colors::TEXT_DIM);
    _start([target = _target, chain = _chain, cancel = _tree_cancel, post = _post, this] {
        _list_tree(target, chain, cancel, post, this);
    });
}

BrowseDialog::~BrowseDialog()
{
    // Raising both flags lets a fetch or search in progress stop early; closing the post cuts the
    // workers' only way back to the window.
    _tree_cancel->store(true);
    if (_search_cancel)
        _search_cancel->store(true);
    _post->close();
}

QWidget* BrowseDialog::_build_header(const QString& title)
{
    QFrame* strip = base::card_frame(this);
    strip->setFixedHeight(52);
    auto* row = new QHBoxLayout(strip);
    row->setContentsMargins(16, 12, 16, 0);
    QLabel* heading = base::elided_label(strip, title, Fonts::H1(), Colors::TEXT, Colors::CARD);
    heading->setObjectName(QStringLiteral("browse_title"));
    row->addWidget(heading, 1, Qt::AlignTop);
    return strip;
}

QTreeView* BrowseDialog::_make_view(const QString& name)
{
    auto* view = new QTreeView(this);
    view->setObjectName(name);
    view->setUniformRowHeights(true);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setFrameShape(QFrame::NoFrame);
    view->setFont(Fonts::MONO());
    view->setVerticalScrollBar(base::make_scrollbar(view));
    // The first arg() fills %1 to %4 with the colours; the second fills the lowest placeholder
    // still open, %5, with ROW_HEIGHT.
    view->setStyleSheet(QStringLiteral("QTreeView { background: %1; color: %2; border: none; outline: 0; }"
                                       "QTreeView::item { height: %5px; border: none; padding: 0 4px; }"
                                       "QTreeView::item:selected { background: %3; color: %4; }"
                                       "QHeaderView { background: %3; border: none; }"
                                       "QHeaderView::section { background: %3; color: %4; border: none;"
                                       " padding: 4px 4px; }")
                            .arg(Colors::PANEL.name(), Colors::TEXT.name(), Colors::CARD.name(), Colors::ACCENT2.name())
                            .arg(ROW_HEIGHT));
    QHeaderView* header = view->header();
    header->setFont(Fonts::BOLD());
    header->setSectionsMovable(false);
    // Column 0 is set to stretch in _build_body instead, so the size and time columns keep their
    // measured widths.
    header->setStretchLastSection(false);
    return view;
}

QWidget* BrowseDialog::_build_body()
{
    QFrame* body = base::bg_frame(this);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 12, 16, 8);
    column->setSpacing(6);

    _search_box = destination_field(body, {}, QStringLiteral("browse_search"));
    _search_box->setPlaceholderText(base::tr_key("browse.search_hint", { { "project", _project } }));
    _search_box->setClearButtonEnabled(true);
    column->addWidget(_search_box);
    _search_timer = new QTimer(this);
    _search_timer->setSingleShot(true);
    _search_timer->setInterval(SEARCH_DELAY_MS);
    // Every keystroke restarts the timer, so a search runs only SEARCH_DELAY_MS after the last
    // change of the text.
    connect(_search_timer, &QTimer::timeout, this, [this] { _search(_search_box->text()); });
    connect(_search_box, &QLineEdit::textChanged, this, [this] { _search_timer->start(); });

    _note = base::wrap_label(body, {}, Fonts::SMALL(), Colors::TEXT_DIM);
    _note->setObjectName(QStringLiteral("browse_note"));
    column->addWidget(_note);

    _views = new QStackedWidget(body);
    _tree = _make_view(QStringLiteral("browse_tree"));
    _tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    _tree_model = new BrowseTreeModel(_tree);
    _tree->setModel(_tree_model);
    _versions = _make_view(QStringLiteral("browse_versions"));
    _versions->setRootIsDecorated(false);
    _versions->setSelectionMode(QAbstractItemView::SingleSelection);
    _versions_model = new VersionsModel(_versions);
    _versions->setModel(_versions_model);
    // Samples at least as wide as the widest expected value, so sizes and times fit without being
    // cut.
    const QString size_sample = size_text(999'900'000'000);
    const QString time_sample = QStringLiteral("2000-00-00 00:00");
    for (QTreeView* view : { _tree, _versions }) {
        const bool tree = view == _tree;
        QHeaderView* header = view->header();
        const int size_col = tree ? int(BrowseTreeModel::col_size) : int(VersionsModel::col_size);
        const int time_col = tree ? int(BrowseTreeModel::col_modified) : int(VersionsModel::col_modified);
        header->setSectionResizeMode(QHeaderView::Interactive);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        view->setColumnWidth(size_col, column_width(view, size_col, size_sample));
        view->setColumnWidth(time_col, column_width(view, time_col, time_sample));
        // Only the versions view has a column naming the item a version comes from; its width fits
        // a typical item file name.
        if (!tree)
            view->setColumnWidth(VersionsModel::col_item,
                column_width(view, VersionsModel::col_item, QStringLiteral("project_2000-00-00_00-00_inc.zip")));
        _views->addWidget(view);
    }
    column->addWidget(_views, 1);
    return body;
}

QWidget* BrowseDialog::_build_destination()
{
    QFrame* box = base::bg_frame(this);
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(16, 4, 16, 10);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    grid->addWidget(base::section_title(box, base::tr_key("restore.to_label")), 0, 0, 1, 3);
    // A folder that does not exist yet, so a restore of a few files never mixes with an earlier one.
    const fs::path parent = containing_folder(_target);
    std::string folder = _project + "_restore";
    std::error_code ec;
    // Example: with project_restore and project_restore_2 present, the field starts as
    // project_restore_3. An error from exists counts as absent and ends the loop.
    for (int n = 2; n < 100 && fs::exists(parent / folder, ec); ++n)
        folder = _project + "_restore_" + std::to_string(n);
    _parent_field = destination_field(box, from_path(parent), QStringLiteral("browse_parent"));
    _name_field = destination_field(box, QString::fromStdString(folder), QStringLiteral("browse_folder"));
    base::ButtonStyle browse_style;
    browse_style.fg = Colors::ACCENT2;
    browse_style.padx = 8;
    browse_style.pady = 4;
    QPushButton* browse = base::button(
        box, base::tr_key("restore.browse"), [this] { _browse_parent(); }, browse_style);
    browse->setObjectName(QStringLiteral("browse_choose"));
    browse->setFont(Fonts::SMALL());
    grid->addWidget(base::label(box, base::tr_key("restore.parent_label"), Fonts::SMALL(), Colors::TEXT_DIM), 1, 0);
    grid->addWidget(_parent_field, 1, 1);
    grid->addWidget(browse, 1, 2);
    grid->addWidget(base::label(box, base::tr_key("restore.folder_label"), Fonts::SMALL(), Colors::TEXT_DIM), 2, 0);
    grid->addWidget(_name_field, 2, 1);
    grid->setColumnStretch(1, 1);
    return box;
}

QWidget* BrowseDialog::_build_buttons()
{
    return restore_button_bar(this, base::tr_key("browse.restore"), QStringLiteral("browse_restore"),
        [this] { _restore_selected(); }, base::tr_key("browse.close"), QStringLiteral("browse_close"),
        [this] { close(); });
}

bool BrowseDialog::showing_versions() const
{
    return _views->currentWidget() == _versions;
}

QString BrowseDialog::note() const
{
    return _note->text();
}

void BrowseDialog::_set_note(const QString& text, const QColor& colour)
{
    _note->setText(text);
    base::set_colors(_note, colour);
}

void BrowseDialog::_start(std::function<void()> job)
{
    // A supplied starter decides where the job runs; otherwise it runs on a detached thread.
    if (_start_worker) {
        _start_worker(std::move(job));
        return;
    }
    try {
        // A thread that cannot be created throws system_error; the failure is shown in the note
        // instead of leaving "loading" forever.
        std::thread(std::move(job)).detach();
    } catch (const std::system_error& e) {
        _set_note(base::tr_key("browse.load_failed", { { "err", std::string(e.what()) } }), Colors::ACCENT);
    }
}

void BrowseDialog::_list_tree(
    fs::path target, std::vector<fs::path> chain, CancelFlag cancel, std::shared_ptr<UiPost> post, BrowseDialog* dialog)
{
    try {
        file_list::Tree tree;
        try {
            tree = file_list::tree_of(chain);
        } catch (const std::exception&) {
            // The newest item's own list is the whole tree: parts that only the remote has are fetched
            // when the listing cannot do without them (the item itself, or a chain without lists).
            const bool all_here = std::all_of(chain.begin(), chain.end(), [](const fs::path& part) {
                std::error_code ec;
                return fs::exists(part, ec);
            });
            // With every part on disk, the failure is not about missing parts, so it goes to the
            // outer catch and becomes a failed-load note.
            if (all_here)
                throw;
            const offsite_fetch::Result fetched = offsite_fetch::make_chain_local(
                target, chain.back().filename().string(), cancel, [&post, dialog](const std::string& item) {
                    post->post([dialog, item] { dialog->_tree_fetching(item); });
                });
            // A cancelled fetch reports nothing: the window is closing.
            if (fetched.cancelled)
                return;
            if (!fetched.complete()) {
                post->post([dialog, err = fetched.error] { dialog->_tree_failed(err); });
                return;
            }
            // A second failure here reaches the outer catch like any other.
            tree = file_list::tree_of(chain);
        }
        std::shared_ptr<const BrowseNode> root = build_tree(tree.files);
        // Root, listed flag and file count are captured by value so the posted call needs nothing
        // from the worker.
        post->post([dialog, root, listed = tree.listed, files = tree.files.size()] {
            dialog->_tree_loaded(root, listed, files);
        });
    } catch (const std::exception& e) {
        post->post([dialog, err = std::string(e.what())] { dialog->_tree_failed(err); });
    }
}

void BrowseDialog::_tree_fetching(const std::string& item)
{
    _tree_note = base::tr_key("restore.fetching", { { "name", item } });
    _tree_colour = Colors::TEXT_DIM;
    // The note is always kept, but shown only if the tree is on screen; _show_tree shows it on
    // return from a search.
    if (!showing_versions())
        _set_note(_tree_note, _tree_colour);
}

void BrowseDialog::_tree_loaded(std::shared_ptr<const BrowseNode> root, bool listed, std::size_t files)
{
    _tree_model->set_root(std::move(root));
    const std::string item = _chain.back().filename().string();
    // A chain with file lists gives an exact count in dim text; without them the tree is marked
    // not exact, in orange.
    _tree_note = listed
        ? base::tr_key("browse.exact", { { "count", static_cast<std::int64_t>(files) }, { "item", item } })
        : base::tr_key("browse.not_exact", { { "item", item } });
    _tree_colour = listed ? Colors::TEXT_DIM : Colors::ORANGE;
    if (!showing_versions())
        _set_note(_tree_note, _tree_colour);
}

void BrowseDialog::_tree_failed(const std::string& err)
{
    _tree_note = base::tr_key("browse.load_failed", { { "err", err } });
    _tree_colour = Colors::ACCENT;
    if (!showing_versions())
        _set_note(_tree_note, _tree_colour);
}

void BrowseDialog::_show_tree()
{
    _views->setCurrentWidget(_tree);
    // An empty kept note means the tree has not reported yet, so "loading" is shown.
    _set_note(_tree_note.isEmpty() ? base::tr_key("browse.loading") : _tree_note,
        _tree_note.isEmpty() ? Colors::TEXT_DIM : _tree_colour);
}

void BrowseDialog::_search(const QString& text)
{
    // _search is public and also runs from the timer; stopping it keeps a pending keystroke from
    // starting the same search again.
    _search_timer->stop();
    if (_search_cancel)
        _search_cancel->store(true);
    _search_cancel.reset();
    // The id rises before the worker starts; _versions_found drops any result whose id is no
    // longer the newest.
    const std::uint64_t search = ++_search_id;
    _search_text = text.trimmed();
    const std::string needle = text::to_lower(_search_text.toStdString());
    // Whitespace-only text counts as empty: the previous search is already cancelled and the tree
    // comes back.
    if (needle.empty()) {
        _versions_model->set_rows({});
        _show_tree();
        return;
    }
    _versions_model->set_rows({});
    _views->setCurrentWidget(_versions);
    _set_note(base::tr_key("browse.searching"), Colors::TEXT_DIM);
    _search_cancel = std::make_shared<std::atomic<bool>>(false);
    _start([target = _target, project = _project, needle, search, cancel = _search_cancel, post = _post, this] {
        _find_versions(target, project, needle, search, cancel, post, this);
    });
}

void BrowseDialog::_find_versions(fs::path target, std::string project, std::string needle, std::uint64_t search,
    CancelFlag cancel, std::shared_ptr<UiPost> post, BrowseDialog* dialog)
{
    // Matching is on the lower-cased path against the lower-cased needle, so "Readme" finds
    // "docs/README.md".
    file_list::Versions versions = file_list::versions(
        restore_engine::project_items(target, project),
        [&needle](const std::string& path) { return text::to_lower(path).find(needle) != std::string::npos; }, cancel);
    // A cancelled search posts nothing; the newer search or the closing window has taken over.
    if (is_cancelled(cancel))
        return;
    post->post([dialog, search, versions = std::move(versions)]() mutable {
        dialog->_versions_found(search, std::move(versions));
    });
}

void BrowseDialog::_versions_found(std::uint64_t search, file_list::Versions versions)
{
    // A result from an older search arriving late is ignored.
    if (search != _search_id)
        return;
    _search_cancel.reset();
    const std::string query = _search_text.toStdString();
    QString note = versions.found.empty()
        ? base::tr_key("browse.no_versions", { { "query", query }, { "project", _project } })
        : base::tr_key(
            "browse.versions", { { "count", static_cast<std::int64_t>(versions.found.size()) }, { "query", query } });
    // Each unreadable item adds its own line, and the note turns orange so partial results stand
    // out.
    for (const auto& [item, err] : versions.failed)
        note += QLatin1Char('\n')
            + base::tr_key("browse.unreadable", { { "item", item.filename().string() }, { "err", err } });
    _versions_model->set_rows(std::move(versions.found));
    _set_note(note, versions.failed.empty() ? Colors::TEXT_DIM : Colors::ORANGE);
}

void BrowseDialog::_browse_parent()
{
    const QString chosen
        = dialogs::choose_folder(this, base::tr_key("restore.browse_parent_title"), _parent_field->text());
    // An empty answer means the chooser was cancelled; the field keeps its text.
    if (!chosen.isEmpty())
        _parent_field->setText(QDir::toNativeSeparators(chosen));
}

bool BrowseDialog::_over_project(const fs::path& dest) const
{
    std::error_code ec;
    // weakly_canonical works for a folder that does not exist yet; if it fails, ec stays set and
    // nothing matches.
    const fs::path chosen = fs::weakly_canonical(dest, ec);
    for (fs::path folder : _project_folders) {
        // A trailing separator leaves an empty file name, e.g. "/work/proj/" becomes "/work/proj"
        // before its name is compared.
        while (!folder.has_filename() && folder.has_relative_path())
            folder = folder.parent_path();
        // Only configured folders named exactly like this project are compared to the destination.
        if (folder.filename() != _project)
            continue;
        std::error_code folder_ec;
        const fs::path own = fs::weakly_canonical(folder, folder_ec);
        if (!ec && !folder_ec && own == chosen)
            return true;
    }
    return false;
}

void BrowseDialog::_restore_selected()
{
    std::vector<fs::path> chain;
    std::vector<std::string> parts;
    if (showing_versions()) {
        const QModelIndexList rows = _versions->selectionModel()->selectedRows();
        if (!rows.isEmpty()) {
            // Single selection, so the first selected row is the only one.
            const file_list::Version& version = _versions_model->version(rows.front().row());
            // That version is what the chain of its own item restores.
            chain = restore_engine::find_restore_chain(_target, version.item.filename().string());
            parts.push_back(version.path);
        }
    } else {
        chain = _chain;
        std::set<std::string> picked;
        // picked skips a path already added, so each path goes to the restore once.
        for (const QModelIndex& row : _tree->selectionModel()->selectedRows())
            if (const BrowseNode* node = _tree_model->node(row); node && picked.insert(node->path).second)
                parts.push_back(node->path);
    }
    // Nothing selected, or no chain found for the chosen version.
    if (parts.empty() || chain.empty()) {
        dialogs::show_info(this, base::tr_key("browse.none_title"), base::tr_key("browse.none_text"));
        return;
    }
    const QString dest = join_destination(_parent_field->text(), _name_field->text());
    if (dest.isEmpty()) {
        dialogs::show_warning(this, base::tr_key("restore.no_dest_title"), base::tr_key("restore.no_dest_text"));
        return;
    }
    // Destinations on a pseudo file system are refused before any restore starts.
    if (system::pseudo_file_system(dest.toStdString())) {
        dialogs::show_warning(this, base::tr_key("header.system_folder_title"),
            base::tr_key("header.system_folder_text", { { "path", dest.toStdString() } }));
        return;
    }
    const fs::path folder(dest.toStdString());
    if (_over_project(folder)) {
        // The question is asked while the dialog is open; the QPointer shows whether the dialog
        // still exists when it returns, so a deleted dialog is not used.
        const QPointer<BrowseDialog> self(this);
        const bool yes = dialogs::ask_yes_no(this, base::tr_key("browse.over_project_title"),
            base::tr_key("browse.over_project_text", { { "path", dest.toStdString() } }));
        if (!self || !yes)
            return;
    }
    // The owning page starts the restore; the dialog stays open.
    _start_restore(chain, folder, parts);
}

} // namespace velloran
