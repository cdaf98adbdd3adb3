/*
 * Builds the offline mail browser's two panes, the searchable message list and the reader, around
 * one MailList that holds the loaded files and the current selection. A full load hands the
 * folder-reading job to a worker. Its result returns to the interface thread through the UiPost
 * and is dropped if a newer load or the destructor has set its cancel flag. MailRowModel exposes
 * the file indices currently shown, and MailRowDelegate paints each one from the list. The
 * viewport's event filter turns presses into selection, menu and scroll actions, and the search
 * box filter mimics placeholder text.
 */
#include "widgets/mail/mail_panes.h"

#include "core/i18n/i18n.h"
#include "core/mail/mail_reader.h"
#include "widgets/base.h"
#include "widgets/dialogs.h"
#include "widgets/ui_post.h"

#include <QAbstractListModel>
#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QUrl>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

namespace velloran {

namespace {

// Row geometry used by the delegate. A row's height is ROW_PAD + bold line + small line + ROW_PAD
// + ROW_GAP, so the gap is part of each row's rectangle and is left unpainted.
constexpr int ROW_INSET = 2; // row to the sides of the list
constexpr int ROW_GAP = 1; // between rows
constexpr int ROW_PAD = 4; // inside a row, above and below the two lines
constexpr int ENVELOPE_X = 6;
constexpr int TEXT_GAP = 6; // envelope to the lines
constexpr int DATE_RIGHT = 8; // date to the row's right edge
constexpr int SENDER_DATE_GAP = 8;
constexpr int HEADER_HEIGHT = 80; // reader header block: the separator lies 88 px below the pane's top
const QString ENVELOPE = QStringLiteral("✉");
const QString BIN = QStringLiteral("🗑  ");

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// A line of the reader header that never widens its pane, however long its text.
QLabel* header_line(QWidget* parent, const char* name, const QFont& font, const QColor& fg)
{
    // The header block has a fixed height: a long subject or sender ends in "…" and shows whole in the tooltip.
    QLabel* line = base::elided_label(parent, {}, font, fg, Colors::BG);
    line->setObjectName(QLatin1String(name));
    // Ignored horizontally: the label's own width hint is disregarded, so a long text cannot push
    // the splitter; Fixed keeps each line at its font height.
    line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    return line;
}

// Compact CARD-coloured button with 6 px by 2 px padding; action runs on click through
// base::button.
QPushButton* small_button(QWidget* parent, const QString& text, const QColor& fg, std::function<void()> action)
{
    base::ButtonStyle style;
    style.bg = Colors::CARD;
    style.fg = fg;
    style.padx = 6;
    style.pady = 2;
    return base::button(parent, text, std::move(action), style);
}

// A glyph drawn as an icon: in the caption, a glyph from a taller fallback font would lift the text
// above that of the buttons beside it.
QIcon glyph_icon(const QString& glyph, const QFont& font, const QColor& colour)
{
    const QFontMetrics metrics(font);
    // Sized to exactly the glyph's advance by the font's line height, so the icon matches the
    // caption's font rather than the fallback font's taller box.
    QPixmap pixmap(metrics.horizontalAdvance(glyph), metrics.height());
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, glyph);
    return QIcon(pixmap);
}

// The message body: word-wrapped plain text, read-only, with inner padding outside its scroll range.
class BodyView : public QPlainTextEdit
{
public:
    explicit BodyView(QWidget* parent)
        : QPlainTextEdit(parent)
    {
        setReadOnly(true);
        setFrameShape(QFrame::NoFrame);
        setFont(Fonts::SMALL());
        setLineWrapMode(QPlainTextEdit::WidgetWidth);
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBar(base::make_scrollbar(this));
        // The padding lies in the viewport margins, so the text keeps 8 px sides and 6 px top and
        // bottom without that space scrolling with the body.
        setViewportMargins(8, 6, 8, 6);
        QPalette pal = palette();
        // Both Base (the text area) and Window (the margins) get PANEL, so the padding shows the
        // same colour as the text area.
        for (const auto role : { QPalette::Base, QPalette::Window })
            pal.setColor(role, Colors::PANEL);
        pal.setColor(QPalette::Text, Colors::TEXT);
        setPalette(pal);
        setAutoFillBackground(true);
    }
};

} // namespace

// The rows of the list: the file indices shown, in list order; the texts come from the MailList.
class MailRowModel : public QAbstractListModel
{
public:
    MailRowModel(const MailList& list, QObject* parent)
        : QAbstractListModel(parent)
        , _list(list)
    { }

    int rowCount(const QModelIndex& parent = {}) const override
    {
        // Flat list: only the invisible root has children.
        return parent.isValid() ? 0 : static_cast<int>(_shown.size());
    }

    QVariant data(const QModelIndex& index, int role) const override
    {
        // Guards against a stale index held by the view during a reset.
        if (!index.isValid() || index.row() >= rowCount())
            return {};
        // The row position maps to a file index through _shown, so with a search applied row 0 may
        // be file 17; every role reads the MailList at that file index.
        const std::size_t file = _shown[static_cast<std::size_t>(index.row())];
        switch (role) {
        case Qt::DisplayRole:
            return qs(_list.row(file).subject);
        case MailPanes::SenderRole:
            return qs(_list.row(file).sender);
        case MailPanes::DateRole:
            return qs(_list.row(file).date);
        case MailPanes::FileIndexRole:
            return QVariant::fromValue<qulonglong>(file);
        default:
            return {};
        }
    }

    bool is_selected(const QModelIndex& index) const
    {
        // The highlight follows the list's selected file, not the view's selection (the view has
        // NoSelection), so it survives filtering as long as the file stays shown.
        return index.isValid() && _list.selected() == _shown[static_cast<std::size_t>(index.row())];
    }

    // The same rows are only repainted, so that the view keeps its scroll position after a click.
    void set_rows(std::vector<std::size_t> shown)
    {
        if (shown == _shown) {
            if (!_shown.empty())
                Q_EMIT dataChanged(index(0), index(rowCount() - 1));
            return;
        }
        // A different set of rows is a full reset, which sends the view back to the top.
        beginResetModel();
        _shown = std::move(shown);
        endResetModel();
    }

private:
    const MailList& _list;
    std::vector<std::size_t> _shown;
};

namespace {

// One message row: the envelope at the left, the subject over the sender and, at the right, the date.
// CARD when selected or under the pointer, else PANEL.
class MailRowDelegate : public QStyledItemDelegate
{
public:
    MailRowDelegate(const MailRowModel& model, QObject* parent)
        : QStyledItemDelegate(parent)
        , _model(model)
    { }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        // Width 0: the list view stretches each row to its viewport width. Example: bold 16 px and
        // small 14 px give 4 + 16 + 14 + 4 + 1 = 39 px; with uniform item sizes this is asked
        // once.
        return { 0, ROW_PAD + _bold.height() + _small.height() + ROW_PAD + ROW_GAP };
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // Lit when the row is the list's selected file or the pointer is over it; the latter needs
        // the viewport's WA_Hover and mouse tracking set in _build_middle_panel.
        const bool lit = _model.is_selected(index) || (option.state & QStyle::State_MouseOver);
        // Shrinks the cell by ROW_INSET on both sides and by ROW_GAP at the bottom, so
        // neighbouring rows show a 1 px strip of the list background between them.
        const QRect row = option.rect.adjusted(ROW_INSET, 0, -ROW_INSET, -ROW_GAP);
        painter->save();
        painter->fillRect(row, lit ? Colors::CARD : Colors::PANEL);
        // Clipping keeps an overlong date or a glyph from a wide fallback font inside the row.
        painter->setClipRect(row);

        // Laid out left to right and mirrored for a right-to-left interface; long texts end in "…".
        const auto place = [&](const QRect& box) { return QStyle::visualRect(option.direction, row, box); };
        const auto text_in = [&](const QRect& box, const QFontMetrics& metrics, const QString& text) {
            const QRect shown = place(box);
            painter->drawText(shown, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                base::isolate(metrics.elidedText(text, Qt::ElideRight, shown.width())));
        };
        painter->setFont(Fonts::SMALL());
        painter->setPen(Colors::ACCENT2);
        // The envelope's measured width sets where both text lines start.
        const int envelope_w = _small.horizontalAdvance(ENVELOPE);
        painter->drawText(place(QRect(row.left() + ENVELOPE_X, row.top() + ROW_PAD, envelope_w, _small.height())),
            Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, ENVELOPE);

        // Subject and sender share this left edge; the subject runs to the row's right edge, while
        // the sender stops before the date.
        const int text_x = row.left() + ENVELOPE_X + envelope_w + TEXT_GAP;
        const int second_y = row.top() + ROW_PAD + _bold.height();
        painter->setFont(Fonts::SMALL_B());
        painter->setPen(Colors::TEXT);
        text_in(QRect(text_x, row.top() + ROW_PAD, row.right() - text_x, _bold.height()), _bold,
            index.data(Qt::DisplayRole).toString());

        painter->setFont(Fonts::SMALL());
        painter->setPen(Colors::TEXT_DIM);
        const QString date = index.data(MailPanes::DateRole).toString();
        const int date_w = _small.horizontalAdvance(date);
        // right() is the last pixel, so right() + 1 is the exclusive edge. Example: a row spanning
        // x 2 to 297 with a 50 px date gives 298 - 8 - 50 = 240.
        const int date_x = row.right() + 1 - DATE_RIGHT - date_w;
        painter->drawText(place(QRect(date_x, second_y, date_w, _small.height())),
            Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, base::isolate(date));
        // In that example the sender ends at 240 - 8 = 232. With no date it may run to the row's
        // end. std::max keeps the width at 0 in a row too narrow for both.
        const int sender_right = date.isEmpty() ? row.right() : date_x - SENDER_DATE_GAP;
        text_in(QRect(text_x, second_y, std::max(0, sender_right - text_x), _small.height()), _small,
            index.data(MailPanes::SenderRole).toString());
        painter->restore();
    }

private:
    const MailRowModel& _model;
    QFontMetrics _bold { Fonts::SMALL_B() };
    QFontMetrics _small { Fonts::SMALL() };
};

} // namespace

// The panes are a child of middle, so Qt deletes them with that frame. _list is built with the
// text used for messages without a subject. The middle panel is built first because its model
// reads _list.
MailPanes::MailPanes(QWidget* middle, QWidget* right, FolderSource folder, WorkerStart start_worker)
    : QObject(middle)
    , _folder(std::move(folder))
    , _start_worker(std::move(start_worker))
    , _post(UiPost::attach(this))
    , _list(i18n::t("email.no_subject"))
    , _placeholder(base::tr_key("email.search_placeholder"))
    , _middle(middle)
{
    _build_middle_panel(middle);
    _build_right_panel(right);
    // No worker supplied: each full load gets its own detached thread.
    if (!_start_worker)
        _start_worker = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
}

MailPanes::~MailPanes()
{
    // Closing the post before cancelling stops a finished load from reaching a destroyed object;
    // the flag also lets a job still reading stop early.
    _post->close();
    if (_load_cancel)
        *_load_cancel = true;
}

void MailPanes::_build_middle_panel(QWidget* pane)
{
    base::set_colors(pane, Colors::TEXT, Colors::BG);
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(4);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    _title = base::section_title(pane, base::tr_key("email.mail_list"));
    _title->setObjectName(QStringLiteral("mail_list_title"));
    header->addWidget(_title);
    header->addStretch(1);
    QPushButton* refresh
        = small_button(pane, base::tr_key("email.refresh"), Colors::TEXT_DIM, [this] { _load_backed_emails(); });
    refresh->setObjectName(QStringLiteral("mail_refresh"));
    header->addWidget(refresh);
    column->addLayout(header);

    _search = new QLineEdit(_placeholder, pane);
    _search->setObjectName(QStringLiteral("mail_search"));
    _search->setFont(Fonts::SMALL());
    _search->setFrame(false);
    _set_search_colour(true);
    _search->installEventFilter(this);
    connect(_search, &QLineEdit::textChanged, this, [this] { _on_search_change(); });
    column->addWidget(_search);

    _rows = new QListView(pane);
    _rows->setObjectName(QStringLiteral("mail_rows"));
    _model = new MailRowModel(_list, this);
    _rows->setModel(_model);
    _rows->setItemDelegate(new MailRowDelegate(*_model, _rows));
    _rows->setUniformItemSizes(true);
    _rows->setSelectionMode(QAbstractItemView::NoSelection);
    _rows->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _rows->setFocusPolicy(Qt::NoFocus);
    _rows->setFrameShape(QFrame::NoFrame);
    _rows->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    _rows->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _rows->setVerticalScrollBar(base::make_scrollbar(_rows));
    _rows->setMouseTracking(true);
    _rows->viewport()->setAttribute(Qt::WA_Hover);
    QPalette pal = _rows->palette();
    pal.setColor(QPalette::Base, Colors::PANEL);
    pal.setColor(QPalette::Window, Colors::PANEL);
    _rows->setPalette(pal);
    _rows->viewport()->installEventFilter(this);
    column->addWidget(_rows, 1);
}

void MailPanes::_build_right_panel(QWidget* pane)
{
    base::set_colors(pane, Colors::TEXT, Colors::BG);
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(0);

    QFrame* header = base::bg_frame(pane);
    header->setFixedHeight(HEADER_HEIGHT);
    auto* lines = new QVBoxLayout(header);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(2);
    auto* first = new QHBoxLayout;
    first->setContentsMargins(0, 0, 0, 0);
    first->setSpacing(4);
    _subject_line = header_line(header, "mail_subject", Fonts::SMALL_B(), Colors::TEXT);
    first->addWidget(_subject_line, 1);
    QPushButton* remove
        = small_button(header, base::tr_key("email.delete_mail"), Colors::ACCENT, [this] { _delete_selected_mail(); });
    remove->setObjectName(QStringLiteral("mail_delete"));
    remove->setIcon(glyph_icon(BIN.trimmed(), remove->font(), Colors::ACCENT));
    first->addWidget(remove);
    QPushButton* open
        = small_button(header, base::tr_key("email.open_folder"), Colors::ACCENT2, [this] { _open_backup_folder(); });
    open->setObjectName(QStringLiteral("mail_open_folder"));
    first->addWidget(open);
    lines->addLayout(first);
    _from_line = header_line(header, "mail_from", Fonts::SMALL(), Colors::ACCENT2);
    lines->addWidget(_from_line);
    _date_line = header_line(header, "mail_date", Fonts::SMALL(), Colors::TEXT_DIM);
    lines->addWidget(_date_line);
    lines->addStretch(1);
    column->addWidget(header);

    column->addWidget(base::separator(pane));
    column->addSpacing(4);
    _body = new BodyView(pane);
    _body->setObjectName(QStringLiteral("mail_body"));
    column->addWidget(_body, 1);
}

std::optional<std::filesystem::path> MailPanes::_account_folder() const
{
    return _folder ? _folder() : std::nullopt;
}

void MailPanes::_load_backed_emails()
{
    // Voids any load still under way: its worker may still finish, but its result is not shown
    // because the posted check sees its flag set.
    if (_load_cancel)
        *_load_cancel = true;
    // Each load gets its own flag, so setting the next load's flag never touches this one's.
    const CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    _load_cancel = cancel;
    const auto folder = _account_folder();
    MailList::LoadJob job = _list.load_job(folder);
    // Rows of another account never stand under this one's selection; those of the same folder stay until
    // the new ones replace them, so a reload does not blank the list.
    if (folder != _list.folder()) {
        // An empty Loaded clears the rows and the selection before the new folder's rows arrive.
        _list.take({});
        _clear_mail_reader();
        _show_all_rows();
    }
    // The loading suffix stays until _show_loaded replaces the whole title with the count.
    _title->setText(
        QStringLiteral("%1  (%2)").arg(base::tr_key("email.mail_list"), base::tr_key("email.mail_list_loading")));
    // The job was built on this thread from the folder; only its run happens on the worker, which
    // touches no widget. The shared post is captured by value.
    _start_worker([job = std::move(job), cancel, post = _post, this] {
        auto loaded = job.run(cancel);
        // An empty result (for example after cancellation) posts nothing.
        if (!loaded)
            return;
        post->post([this, cancel, loaded = std::make_shared<MailList::Loaded>(std::move(*loaded))] {
            // Checked again on the interface thread, since a newer load may have started while
            // this result waited in the queue.
            if (!is_cancelled(cancel))
                _show_loaded(std::move(*loaded));
        });
    });
}

void MailPanes::_show_loaded(MailList::Loaded loaded)
{
    // Clearing the flag makes is_loading false again.
    _load_cancel.reset();
    _list.take(std::move(loaded));
    _clear_mail_reader();
    QString title = base::tr_key("email.mail_list");
    // The count is shown only when a folder was loaded; without an account the title stays bare.
    // Example: 42 files give the title with "(42)".
    if (_list.has_folder())
        title += QStringLiteral("  (%1)").arg(_list.size());
    _title->setText(title);
    _show_all_rows();
}

void MailPanes::_show_all_rows()
{
    // Every file index in order, 0 to size-1, with no search applied; the search box text is left
    // as it is.
    std::vector<std::size_t> all;
    all.reserve(_list.size());
    for (std::size_t i = 0; i < _list.size(); ++i)
        all.push_back(i);
    _model->set_rows(std::move(all));
}

void MailPanes::_reload_mail_rows()
{
    // The filtered indices go through set_rows, so a press that keeps the same rows keeps the
    // scroll position.
    _model->set_rows(_list.filter(_get_search_term()));
}

std::string MailPanes::_get_search_term() const
{
    return MailList::search_term(_search->text().toStdString(), _placeholder.toStdString());
}

void MailPanes::_on_search_change()
{
    _reload_mail_rows();
}

void MailPanes::_set_search_colour(bool placeholder)
{
    _search->setStyleSheet(QStringLiteral("QLineEdit { background-color: %1; color: %2; border: none; "
                                          "padding: 5px 4px; }")
                               .arg(Colors::CARD.name(), (placeholder ? Colors::TEXT_DIM : Colors::TEXT).name()));
}

void MailPanes::_on_row_press(std::size_t index)
{
    // Selection is stored in the list first: the reader reads the path from it, and the delegate's
    // highlight reads the selection.
    _list.select(index);
    _on_mail_select(index);
    // Reapplies the current search so the highlight moves; with the same rows, this is only a
    // repaint.
    _reload_mail_rows();
}

void MailPanes::_on_mail_select(std::size_t index)
{
    // A stale index from a list that has since shrunk is ignored, leaving the reader as it was.
    if (index >= _list.size())
        return;
    const mail_reader::ReaderView view
        = mail_reader::read_for_reader(_list.path(index), i18n::t("email.no_subject"), i18n::t("email.no_content"));
    // A header field is set only when the reader found it; a missing one keeps its earlier text,
    // which _clear_mail_reader empties between loads.
    if (view.from)
        _from_line->setText(base::tr_key("email.from", { { "from_", *view.from } }));
    if (view.subject)
        _subject_line->setText(base::tr_key("email.subject", { { "subject", *view.subject } }));
    if (view.date)
        _date_line->setText(base::tr_key("email.date", { { "date", *view.date } }));
    // The body is always replaced; read_for_reader is given the no-content text to use.
    _body->setPlainText(qs(view.body));
}

void MailPanes::_clear_mail_reader()
{
    _from_line->clear();
    _subject_line->clear();
    _date_line->clear();
    _body->clear();
}

void MailPanes::_show_row_menu(std::size_t index, const QPoint& global_pos)
{
    // The list may be loaded again while the menu or the question waits (a run ends): the message is
    // followed by its path, never by a position that may name another file by then.
    const std::filesystem::path path = _list.path(index);
    // The menu is a local widget and exec blocks here until it closes, while other events (a
    // finished load) still run.
    QMenu menu(_rows);
    menu.setObjectName(QStringLiteral("mail_row_menu"));
    menu.setFont(Fonts::SMALL());
    // A thin rim: the menu opens over the selected row, which has the menu's own colour.
    menu.setStyleSheet(QStringLiteral("QMenu { background-color: %1; color: %2; border: 1px solid %5; }"
                                      "QMenu::item:selected { background-color: %3; color: %4; }")
                           .arg(Colors::CARD.name(), Colors::TEXT.name(), Colors::ACCENT.name(), Colors::WHITE.name(),
                               Colors::TEXT_DIM.name()));
    QAction* remove = menu.addAction(BIN + base::tr_key("email.delete_mail"));
    // Any choice but the delete action, including dismissing the menu, does nothing.
    if (menu.exec(global_pos) != remove)
        return;
    // If the file left the list during the menu, nothing is deleted.
    if (const auto now = _index_of(path))
        _delete_mail(*now);
}

std::optional<std::size_t> MailPanes::_index_of(const std::filesystem::path& path) const
{
    for (std::size_t i = 0; i < _list.size(); ++i)
        if (_list.path(i) == path)
            return i;
    return std::nullopt;
}

void MailPanes::_delete_mail(std::size_t index)
{
    // Guards indices from a list that has since shrunk.
    if (index >= _list.size())
        return;
    const std::filesystem::path path = _list.path(index);
    const QString title = base::tr_key("email.delete_mail_title");
    // The question blocks in a nested event loop, and the list may be reloaded meanwhile.
    if (!dialogs::ask_yes_no(_middle, title, base::tr_key("email.delete_mail_confirm")))
        return;
    // Same reason as for the menu: the answer applies to the file that was asked about.
    const auto now = _index_of(path);
    if (!now)
        return;
    // remove returns an error text on failure; the list, reader and rows are then left untouched.
    if (const auto error = _list.remove(*now)) {
        dialogs::show_error(_middle, title, qs(*error));
        return;
    }
    // The row goes at once (the list's indices moved); the full load follows on its worker.
    _clear_mail_reader();
    // All rows, not the filtered ones, are shown now; the search is reapplied only on the next
    // search change.
    _show_all_rows();
    // Restarts the full load, which also voids any load already under way.
    _load_backed_emails();
}

void MailPanes::_delete_selected_mail()
{
    if (const auto selected = _list.selected())
        _delete_mail(*selected);
}

void MailPanes::_open_backup_folder()
{
    const auto folder = _account_folder();
    std::error_code ec;
    // The error_code overload keeps is_directory from throwing; an unreadable path, a missing
    // folder or no selected account all fall through to the info dialog.
    if (folder && std::filesystem::is_directory(*folder, ec)) {
        dialogs::open_external(_middle, QUrl::fromLocalFile(QString::fromStdString(folder->string())));
        return;
    }
    dialogs::show_info(_middle, base::tr_key("email.no_folder_title"), base::tr_key("email.no_folder_text"));
}

void MailPanes::_scroll_units(int units)
{
    QScrollBar* bar = _rows->verticalScrollBar();
    // One unit is one single step of the bar; with ScrollPerItem that is one row.
    bar->setValue(bar->value() + units * bar->singleStep());
}

bool MailPanes::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _search) {
        // The search box shows the placeholder as real text in dim colour; on focus it is cleared,
        // and textChanged then reapplies the search with the empty term.
        if (event->type() == QEvent::FocusIn && _search->text() == _placeholder) {
            _set_search_colour(false);
            _search->clear();
        } else if (event->type() == QEvent::FocusOut && _search->text().isEmpty()) {
            _set_search_colour(true);
            _search->setText(_placeholder);
        }
        // Focus events still reach the line edit, so it gains and loses focus normally.
        return QObject::eventFilter(watched, event);
    }
    // Only the list's viewport is handled below; other watched objects take the default path.
    if (watched != _rows->viewport())
        return QObject::eventFilter(watched, event);

    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // indexAt works in viewport coordinates, which the event's position already is.
        const QModelIndex hit = _rows->indexAt(mouse->position().toPoint());
        // Misses and other buttons are consumed too, so the view's own press handling never runs.
        if (!hit.isValid() || (mouse->button() != Qt::LeftButton && mouse->button() != Qt::RightButton))
            return true;
        // The row's file index, not its row number, since the rows may be filtered.
        const auto index = static_cast<std::size_t>(hit.data(FileIndexRole).toULongLong());
        _on_row_press(index);
        // A right press first selects and shows the message, so the menu acts on what the reader
        // shows.
        if (mouse->button() == Qt::RightButton)
            _show_row_menu(index, mouse->globalPosition().toPoint());
        return true;
    }
    case QEvent::MouseMove: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const bool on_row = _rows->indexAt(mouse->position().toPoint()).isValid();
        // Pointing hand over a row, the arrow over the empty space below the last row.
        _rows->viewport()->setCursor(on_row ? Qt::PointingHandCursor : Qt::ArrowCursor);
        return QObject::eventFilter(watched, event);
    }
    case QEvent::Wheel: {
        // One unit (a row) per notch of 120, rounded down: a fractional notch towards the user still
        // scrolls down one row, away from the user it does not scroll.
        const int delta = static_cast<QWheelEvent*>(event)->angleDelta().y();
        // Example: 120 gives floor(1) = 1, so -1 unit scrolls up a row; -60 gives floor(-0.5) = -1
        // and scrolls down a row; 60 gives 0. Consuming the event skips the view's own wheel
        // scrolling.
        _scroll_units(-static_cast<int>(std::floor(delta / 120.0)));
        return true;
    }
    default:
        // Everything else, including hover events, goes to the view unchanged.
        return QObject::eventFilter(watched, event);
    }
}

} // namespace velloran
