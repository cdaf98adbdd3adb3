/*
 * Shows the mail accounts kept as an array under "email_accounts" in the shared settings, lets the
 * user add, edit, delete and tick them for backup, and starts backup and send/receive runs through
 * mail_download. Rows are rebuilt from that array after every change, and _selected is an index
 * into it that MailPanes reads back through a callback to find the selected account's folder. Each
 * run gets a fresh id; its callbacks queue their work through the shared UiPost and reach
 * _run_status, _finish or _refused, which compare the id with the one interactive run so a
 * scheduled run never touches its buttons or footer. A single click on a row waits on a short
 * timer so that a double click can open the editor instead.
 */
#include "widgets/mail/email_tab.h"

#include "core/common/run_hooks.h"
#include "core/common/text_util.h"
#include "core/mail/mail_account.h"
#include "core/mail/mail_store.h"
#include "widgets/dialogs.h"
#include "widgets/files/options_panel.h"
#include "widgets/mail/account_dialog.h"
#include "widgets/mail/mail_panes.h"
#include "widgets/ui_post.h"

#include <QCheckBox>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <functional>
#include <tuple>
#include <utility>

namespace velloran {

namespace {

using mail_download::Counts;
using mail_download::RunKind;

// A single click selects only after this many milliseconds, which leaves room for a double click
// to stop the timer and open the editor instead.
constexpr int CLICK_DELAY_MS = 200;

// Falls back from the "name" field to "user", then to "?"; for example an empty name and user
// "a@b" gives "a@b".
std::string display_name(const Settings& record)
{
    std::string name = mail_account::text_field(record, "name");
    if (name.empty())
        name = mail_account::text_field(record, "user");
    return name.empty() ? "?" : name;
}

// Vertical padding is always 7; callers add the pressed colours themselves.
base::ButtonStyle toolbar_style(const QColor& fg, const QColor& bg, int padx)
{
    base::ButtonStyle style;
    style.bg = bg;
    style.fg = fg;
    style.padx = padx;
    style.pady = 7;
    return style;
}

} // namespace

EmailTab::EmailTab(QWidget* parent, Settings& settings)
    : Page(parent)
    , _settings(settings)
    , _post(UiPost::attach(this))
{
    setObjectName(QStringLiteral("email_tab"));
    _click_timer.setSingleShot(true);
    _click_timer.setInterval(CLICK_DELAY_MS);
    // The timeout selects whatever index the latest _click_later stored, so only the last of
    // several quick clicks takes effect.
    connect(&_click_timer, &QTimer::timeout, this, [this] { _select_account(_click_index); });

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(_build_toolbar());
    column->addWidget(base::separator(this, Colors::CARD));

    auto* split_box = new QVBoxLayout;
    split_box->setContentsMargins(4, 4, 4, 4);
    _split = new QSplitter(Qt::Horizontal, this);
    _split->setObjectName(QStringLiteral("email_split"));
    _split->setHandleWidth(5);
    _split->setChildrenCollapsible(false);
    _split->setStyleSheet(QStringLiteral("QSplitter::handle { background: %1; }").arg(Colors::BG.name()));
    _split->addWidget(_build_account_pane(_split));
    std::vector<QFrame*> mail_panes;
    // The list pane keeps at least 220 pixels and the reader at least 200.
    for (auto [name, minimum] : { std::pair { "mail_list_pane", 220 }, std::pair { "mail_reader_pane", 200 } }) {
        QFrame* pane = base::bg_frame(_split);
        pane->setObjectName(QString::fromLatin1(name));
        pane->setMinimumWidth(minimum);
        _split->addWidget(pane);
        mail_panes.push_back(pane);
    }
    // The callback is asked each time a folder is needed, so MailPanes follows selection changes;
    // it gives nothing while no account is selected or the index is stale.
    _mail = new MailPanes(mail_panes[0], mail_panes[1], [this]() -> std::optional<std::filesystem::path> {
        const Settings* record = selected_account();
        if (!record)
            return std::nullopt;
        return mail_store::account_dir(_settings, *record);
    });
    // Only the third pane, the reader, takes extra width when the window grows; the account and
    // list panes keep their sizes.
    _split->setStretchFactor(0, 0);
    _split->setStretchFactor(1, 0);
    _split->setStretchFactor(2, 1);
    // The right pane takes what is left once the window has its size.
    _split->setSizes({ 240, 320, 10000 });
    split_box->addWidget(_split);
    column->addLayout(split_box, 1);

    // Rows are built at once, while the first selection waits for the next event-loop pass, after
    // construction has finished.
    _refresh_account_list();
    QTimer::singleShot(0, this, [this] {
        if (!_accounts().empty())
            _select_account(0);
    });
}

// The run callbacks capture this and keep their own copy of the shared UiPost, so it is closed
// here before the tab goes away.
EmailTab::~EmailTab()
{
    _post->close();
}

QWidget* EmailTab::_build_toolbar()
{
    // Two lines: the run and account buttons, then a right-aligned note and status beneath them.
    QFrame* bar = base::bg_frame(this);
    bar->setObjectName(QStringLiteral("email_toolbar"));
    auto* lines = new QVBoxLayout(bar);
    lines->setContentsMargins(10, 8, 10, 4);
    lines->setSpacing(4);
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    lines->addLayout(row);

    // The backup button is the only filled one, in the accent colour, and darkens while pressed.
    base::ButtonStyle backup_style = toolbar_style(Colors::WHITE, Colors::ACCENT, 16);
    backup_style.active_bg = Colors::ACCENT_PRESSED;
    _backup_btn = base::button(
        bar, QStringLiteral("▶  ") + base::tr_key("email.backup_btn"), [this] { _start_backup(); }, backup_style);
    _backup_btn->setObjectName(QStringLiteral("email_backup"));
    _backup_btn->setFont(Fonts::BOLD());
    row->addWidget(_backup_btn);
    row->addSpacing(8);

    base::ButtonStyle send_style = toolbar_style(Colors::ACCENT2, Colors::CARD, 16);
    send_style.active_bg = QColor(0x1a, 0x3a, 0x6e);
    send_style.active_fg = Colors::ACCENT2;
    _send_receive_btn = base::button(
        bar, QStringLiteral("⇄  ") + base::tr_key("email.send_receive"), [this] { _send_receive(); }, send_style);
    _send_receive_btn->setObjectName(QStringLiteral("email_send_receive"));
    _send_receive_btn->setFont(Fonts::BOLD());
    row->addWidget(_send_receive_btn);

    row->addSpacing(12);
    QFrame* divider = base::panel_frame(bar);
    divider->setFixedWidth(1);
    auto* divider_box = new QVBoxLayout;
    divider_box->setContentsMargins(0, 4, 0, 4);
    divider_box->addWidget(divider);
    row->addLayout(divider_box);
    row->addSpacing(4);

    struct Flat
    {
        const char* prefix;
        const char* key;
        QColor fg;
        const char* name;
        std::function<void()> action;
    };
    // Each flat button has its icon prefix, translation key, text colour, object name and action.
    const Flat flats[] = {
        { "+  ", "email.add_account", Colors::GREEN, "email_add", [this] { _open_add_dialog(); } },
        { "✎  ", "email.settings", Colors::ACCENT2, "email_edit", [this] { _open_edit_dialog(); } },
        { "✕  ", "email.delete_account", Colors::ACCENT, "email_remove", [this] { _delete_selected(); } },
    };
    for (const Flat& flat : flats) {
        // A pointer comparison with the array start: every button but the first gets 6 pixels
        // before it.
        if (&flat != flats)
            row->addSpacing(6);
        QPushButton* btn = base::button(bar, QString::fromUtf8(flat.prefix) + base::tr_key(flat.key), flat.action,
            toolbar_style(flat.fg, Colors::CARD, 12));
        btn->setObjectName(QString::fromLatin1(flat.name));
        row->addWidget(btn);
    }

    // Keeps the buttons at the left edge.
    row->addStretch(1);

    // Note and status on a line of their own below the buttons, at its right edge: the buttons and a
    // run's whole status (with its error count) do not fit one line in the longer languages. The fixed
    // note gives way to the status.
    auto* status_line = new QHBoxLayout;
    status_line->setSpacing(0);
    QLabel* note
        = base::elided_label(bar, base::tr_key("email.readonly_note"), Fonts::SMALL(), Colors::GREEN, Colors::BG);
    note->setObjectName(QStringLiteral("email_readonly_note"));
    note->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    status_line->addWidget(note, 1);
    status_line->addSpacing(16);
    // Starts empty; _set_status fills it and recolours it.
    _status = base::label(bar, {}, Fonts::SMALL(), Colors::TEXT_DIM, Colors::BG);
    _status->setObjectName(QStringLiteral("email_status"));
    status_line->addWidget(_status);
    lines->addLayout(status_line);
    return bar;
}

QWidget* EmailTab::_build_account_pane(QWidget* parent)
{
    QFrame* pane = base::bg_frame(parent);
    pane->setObjectName(QStringLiteral("email_accounts_pane"));
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(4);

    auto* header = new QHBoxLayout;
    header->setSpacing(2);
    header->addWidget(base::section_title(pane, base::tr_key("email.accounts")));
    header->addStretch(1);
    base::ButtonStyle small;
    small.padx = 6;
    small.pady = 2;
    // The init-capture copies the binding, because before C++20 a structured binding cannot be
    // captured by a lambda directly.
    for (auto [key, name, on] :
        { std::tuple { "email.btn_all", "email_all", true }, std::tuple { "email.btn_none", "email_none", false } }) {
        QPushButton* btn = base::button(
            pane, base::tr_key(key), [this, on = on] { _set_all(on); }, small);
        btn->setObjectName(QString::fromLatin1(name));
        btn->setFont(Fonts::SMALL());
        header->addWidget(btn);
    }
    column->addLayout(header);
    // At least as wide as its heading and buttons in the longer languages.
    const QMargins margins = column->contentsMargins();
    // For example, a 230-pixel header plus margins of 8 and 8 gives 246, which beats the floor of
    // 200.
    pane->setMinimumWidth(std::max(200, header->minimumSize().width() + margins.left() + margins.right()));

    _list = new ScrollableFrame(pane, Colors::PANEL);
    _list->setObjectName(QStringLiteral("email_account_list"));
    _rows_layout = new QVBoxLayout(_list->inner());
    _rows_layout->setContentsMargins(2, 0, 2, 0);
    _rows_layout->setSpacing(1);
    // Rows are inserted before this trailing stretch, which keeps them packed at the top of the
    // list.
    _rows_layout->addStretch(1);
    // Wheel events over the list are handled in eventFilter.
    _list->viewport()->installEventFilter(this);
    column->addWidget(_list, 1);
    return pane;
}

// Any value under the key that is not an array is replaced with an empty one, so callers can
// always index, erase and push_back.
Settings& EmailTab::_accounts()
{
    Settings& list = _settings["email_accounts"];
    if (!list.is_array())
        list = Settings::array();
    return list;
}

// Unlike _accounts this never alters the settings; it gives null when nothing is selected, the key
// is missing or not an array, or the index is past the end. The pointer goes stale once the list
// changes.
const Settings* EmailTab::selected_account() const
{
    const auto list = _settings.find("email_accounts");
    if (!_selected || list == _settings.end() || !list->is_array() || *_selected >= list->size())
        return nullptr;
    return &(*list)[*_selected];
}

// Persists the whole settings object, not only the account list.
void EmailTab::_save()
{
    OptionsPanel::save_settings(_settings);
}

// Rows are rebuilt from scratch, so each change of selection, ticks or records comes through here.
void EmailTab::_refresh_account_list()
{
    // A pending click belongs to a row that is about to go.
    _click_timer.stop();
    base::clear_rows(_rows_layout);
    _rows.clear();

    const Settings& list = _accounts();
    if (list.empty()) {
        QLabel* empty = base::wrap_label(
            _list->inner(), base::tr_key("email.empty"), Fonts::SMALL(), Colors::TEXT_DIM, Colors::PANEL);
        empty->setObjectName(QStringLiteral("email_empty"));
        empty->setAlignment(Qt::AlignCenter);
        empty->setContentsMargins(8, 16, 8, 16);
        _rows_layout->insertWidget(0, empty);
        return;
    }
    // Non-object entries get no row but keep their place, so a row's index is always its position
    // in the list.
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].is_object())
            _add_account_row(i, list[i]);
}

// The selected row uses the card colour as background, the others the panel colour.
void EmailTab::_add_account_row(std::size_t index, const Settings& record)
{
    const bool selected = _selected == index;
    const QColor bg = selected ? Colors::CARD : Colors::PANEL;
    QFrame* frame = base::panel_frame(_list->inner());
    frame->setObjectName(QStringLiteral("email_account_row"));
    frame->setCursor(Qt::PointingHandCursor);
    auto* line = new QHBoxLayout(frame);
    line->setContentsMargins(6, 4, 6, 4);
    line->setSpacing(6);

    auto* tick = new QCheckBox(frame);
    tick->setObjectName(QStringLiteral("email_account_tick"));
    // Checked before the toggled connection exists, so building a row never writes or saves the
    // settings.
    tick->setChecked(mail_account::backup_enabled(record));
    tick->installEventFilter(this);
    // The index is checked again because the list may have shrunk since the row was built.
    connect(tick, &QCheckBox::toggled, this, [this, index](bool on) {
        Settings& list = _accounts();
        if (index >= list.size())
            return;
        list[index]["backup_enabled"] = on;
        _save();
    });
    line->addWidget(tick);

    // The protocol defaults to "imap"; IMAP is drawn in the second accent colour and any other
    // value in orange.
    QString protocol = QString::fromStdString(mail_account::text_field(record, "protocol", "imap")).toUpper();
    QLabel* badge = base::label(
        frame, protocol, Fonts::SMALL_B(), protocol == QLatin1String("IMAP") ? Colors::ACCENT2 : Colors::ORANGE, bg);
    badge->setObjectName(QStringLiteral("email_account_badge"));
    const QFontMetrics badge_metrics(Fonts::SMALL_B());
    // The badge is as wide as the wider of "IMAP" and "POP3" plus 6, so the names line up across
    // rows.
    badge->setFixedWidth(std::max(badge_metrics.horizontalAdvance(QStringLiteral("IMAP")),
                             badge_metrics.horizontalAdvance(QStringLiteral("POP3")))
        + 6);
    badge->setAlignment(Qt::AlignCenter);
    line->addWidget(badge);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    QLabel* name
        = base::elided_label(frame, QString::fromStdString(display_name(record)), Fonts::SMALL(), Colors::TEXT, bg);
    name->setObjectName(QStringLiteral("email_account_name"));
    QLabel* user = base::elided_label(
        frame, QString::fromStdString(mail_account::text_field(record, "user")), Fonts::SMALL(), Colors::TEXT_DIM, bg);
    user->setObjectName(QStringLiteral("email_account_user"));
    texts->addWidget(name);
    texts->addWidget(user);
    line->addLayout(texts, 1);

    frame->installEventFilter(this);
    // count() - 1 is the trailing stretch, so the new row goes just above it.
    _rows_layout->insertWidget(_rows_layout->count() - 1, frame);
    _rows.push_back({ index, frame });
    // Painting after all children exist gives each of them the row background.
    _paint_row(_rows.back(), bg);
}

// Labels keep their own text colour and only take the new background; checkboxes need a style
// sheet for theirs.
void EmailTab::_paint_row(const Row& row, const QColor& bg)
{
    base::set_colors(row.frame, Colors::TEXT, bg);
    for (QLabel* label : row.frame->findChildren<QLabel*>())
        base::set_colors(label, label->palette().color(QPalette::WindowText), bg);
    for (QCheckBox* tick : row.frame->findChildren<QCheckBox*>())
        tick->setStyleSheet(QStringLiteral("QCheckBox { background: %1; }").arg(bg.name()));
}

// A linear search for the row whose frame is the watched object or one of its ancestors; a watched
// object that is not a widget casts to null and only matches a frame itself.
const EmailTab::Row* EmailTab::_row_of(QObject* watched) const
{
    for (const Row& row : _rows)
        if (row.frame == watched || row.frame->isAncestorOf(qobject_cast<QWidget*>(watched)))
            return &row;
    return nullptr;
}

// Handles wheel events on the list viewport and hover and click events on row frames and their
// checkboxes; all others go to Page.
bool EmailTab::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type == QEvent::Wheel && watched == _list->viewport()) {
        // Rows pass the wheel on to the list. A notch of 120 is one unit, rounded down: a fraction of a
        // notch towards the user scrolls one unit down, away from the user not at all.
        const int delta = static_cast<QWheelEvent*>(event)->angleDelta().y();
        // For example, delta 120 gives floor(1) = 1, one unit up; -120 gives one unit down; 60
        // gives floor(0.5) = 0, nothing; -60 gives floor(-0.5) = -1, one unit down.
        const int units = -static_cast<int>(std::floor(delta / 120.0));
        QScrollBar* bar = _list->verticalScrollBar();
        // Each unit is a tenth of the viewport height, at least one pixel: a 300-pixel viewport
        // scrolls 30 per unit.
        bar->setValue(bar->value() + units * std::max(1, _list->viewport()->height() / 10));
        return true;
    }
    if (type != QEvent::Enter && type != QEvent::Leave && type != QEvent::MouseButtonPress
        && type != QEvent::MouseButtonRelease && type != QEvent::MouseButtonDblClick)
        return Page::eventFilter(watched, event);
    const Row* row = _row_of(watched);
    if (!row)
        return Page::eventFilter(watched, event);
    // Copied now because _select_account rebuilds _rows, which leaves row pointing at a cleared
    // entry.
    const std::size_t index = row->index;
    const bool on_tick = qobject_cast<QCheckBox*>(watched) != nullptr;
    switch (type) {
    case QEvent::Enter:
        // Hover highlights a row unless it is already selected and so already shows the card
        // colour.
        if (!on_tick && _selected != index)
            _paint_row(*row, Colors::CARD);
        break;
    case QEvent::Leave:
        if (!on_tick)
            _paint_row(*row, _selected == index ? Colors::CARD : Colors::PANEL);
        break;
    case QEvent::MouseButtonPress:
        // A press on the row body starts the delayed select, while on the checkbox the release
        // does it, so a tick click both toggles and selects.
        if (!on_tick)
            _click_later(index);
        break;
    case QEvent::MouseButtonRelease:
        if (on_tick)
            _click_later(index);
        break;
    case QEvent::MouseButtonDblClick:
        if (on_tick)
            break;
        // The pending single-click select is dropped; the double click selects at once, opens the
        // editor, and is consumed.
        _click_timer.stop();
        _select_account(index);
        _open_edit_dialog(index);
        return true;
    default:
        break;
    }
    return Page::eventFilter(watched, event);
}

// Restarting the timer means two quick clicks select only the second index, once.
void EmailTab::_click_later(std::size_t index)
{
    _click_index = index;
    _click_timer.start();
}

// Out-of-range indexes are ignored. The rows are rebuilt to move the highlight, then the mail list
// reloads for the new account.
void EmailTab::_select_account(std::size_t index)
{
    if (index >= _accounts().size())
        return;
    _selected = index;
    _refresh_account_list();
    _mail->_load_backed_emails();
}

void EmailTab::_open_add_dialog()
{
    // The dialog gives the finished record, or nothing when cancelled, in which case nothing
    // changes.
    std::optional<Settings> record = AccountDialog::open(window(), nullptr);
    if (!record)
        return;
    Settings& list = _accounts();
    list.push_back(std::move(*record));
    _save();
    // The new record is the last entry, so it becomes the selection.
    _selected = list.size() - 1;
    _refresh_account_list();
    _mail->_load_backed_emails();
    _set_status(base::tr_key("email.saved"), Colors::GREEN);
}

// With no index given, the current selection is edited; a warning is shown when neither exists.
void EmailTab::_open_edit_dialog(std::optional<std::size_t> index)
{
    if (!index)
        index = _selected;
    if (!index || *index >= _accounts().size()) {
        dialogs::show_warning(this, base::tr_key("email.no_account_title"), base::tr_key("email.no_account_text"));
        return;
    }
    // A copy: the dialog must not hold a reference into a list that a push_back may move.
    const Settings before = _accounts()[*index];
    std::optional<Settings> result = AccountDialog::open(window(), &before);
    if (!result)
        return;
    Settings& list = _accounts();
    // The index is checked again after the modal dialog, since the list may have changed while it
    // was open.
    if (*index >= list.size())
        return;
    // Keys are merged into the stored record, so any key the result lacks keeps its stored value.
    for (const auto& [key, value] : result->items())
        list[*index][key] = value;
    _save();
    _refresh_account_list();
    _set_status(base::tr_key("email.saved"), Colors::GREEN);
}

void EmailTab::_delete_selected()
{
    if (_selected)
        _delete_account(*_selected);
}

// Asks for confirmation by name before removing one record.
void EmailTab::_delete_account(std::size_t index)
{
    Settings& list = _accounts();
    if (index >= list.size())
        return;
    const std::string name = display_name(list[index]);
    if (!dialogs::ask_yes_no(
            this, base::tr_key("email.remove_title"), base::tr_key("email.remove_text", { { "name", name } })))
        return;
    // The list is fetched and checked again after the confirmation, since it may have changed
    // while the question was open.
    Settings& now = _accounts();
    if (index >= now.size())
        return;
    now.erase(now.begin() + static_cast<std::ptrdiff_t>(index));
    _save();
    // Deleting the selected account clears the selection and the reader; deleting one above it
    // shifts the selection down, so a selection of 3 becomes 2 when index 1 goes.
    if (_selected == index) {
        _selected.reset();
        _mail->_clear_mail_reader();
    } else if (_selected && *_selected > index)
        --*_selected;
    _refresh_account_list();
}

void EmailTab::_select_all()
{
    _set_all(true);
}

void EmailTab::_deselect_all()
{
    _set_all(false);
}

// Ticks or unticks every object entry, saves once, and rebuilds the rows so their checkboxes show
// the new state.
void EmailTab::_set_all(bool enabled)
{
    for (Settings& record : _accounts())
        if (record.is_object())
            record["backup_enabled"] = enabled;
    _save();
    _refresh_account_list();
}

// Any of the four may be empty; each is checked before it is called.
void EmailTab::set_footer_callbacks(ProgressCallback progress_start, ProgressCallback progress_stop,
    SetCancelCallback set_cancel_cb, StatusCallback status_callback)
{
    _progress_start = std::move(progress_start);
    _progress_stop = std::move(progress_stop);
    _set_cancel = std::move(set_cancel_cb);
    _footer_status = std::move(status_callback);
}

// The tab status always changes; the footer follows only the interactive run with this id.
void EmailTab::_run_status(std::uint64_t run_id, const QString& text, const QColor& colour)
{
    _set_status(text, colour);
    if (_interactive && _interactive_id == run_id && _footer_status)
        _footer_status(text, colour);
}

void EmailTab::_set_status(const QString& text, const QColor& colour)
{
    _status->setText(text);
    base::set_colors(_status, colour, Colors::BG);
}

// Both run buttons stay disabled while an interactive run is going.
void EmailTab::_set_running(bool running)
{
    _backup_btn->setEnabled(!running);
    _send_receive_btn->setEnabled(!running);
}

void EmailTab::_start_backup()
{
    _start_interactive(RunKind::backup);
}

void EmailTab::_send_receive()
{
    _start_interactive(RunKind::send_receive);
}

// Only one interactive run at a time; a second request while one runs does nothing.
void EmailTab::_start_interactive(RunKind kind)
{
    if (_interactive)
        return;
    // A backup takes the accounts chosen for backup; send/receive is asked with the selected
    // account.
    std::vector<Settings> accounts = kind == RunKind::backup
        ? mail_download::accounts_for_backup(_settings)
        : mail_download::accounts_for_send_receive(_settings, selected_account());
    if (accounts.empty()) {
        dialogs::show_warning(this, base::tr_key("email.no_account_title"), base::tr_key("email.no_account_text"));
        return;
    }
    if (!mail_download::target_exists(_settings)) {
        dialogs::show_error(this, base::tr_key("email.no_target_title"),
            base::tr_key("email.no_target_text", { { "target", config::setting_text(_settings, "target", "") } }));
        return;
    }
    // The id lets later callbacks be matched with this run rather than a scheduled one.
    const std::uint64_t id = _next_run_id++;
    if (_set_cancel) {
        // The footer may call the cancel handler after the tab is gone; the QPointer then turns it
        // into a no-op.
        const QPointer<EmailTab> guard(this);
        _set_cancel([guard] {
            if (guard)
                guard->_cancel();
        });
    }
    if (_progress_start)
        _progress_start();
    _set_running(true);
    _interactive_id = id;
    _interactive = mail_download::start(kind, _settings, std::move(accounts), _callbacks(kind, id));
    // Sent after _interactive is set, so the check in _run_status lets the footer show it too.
    _run_status(id, base::tr_key("email.connecting"), Colors::ACCENT2);
}

// A scheduled run gets its own id but never becomes _interactive, so its status stays in the tab.
void EmailTab::run_backup_scheduled()
{
    const std::uint64_t id = _next_run_id++;
    // When the run does not start and a skip reason exists, that reason is reported with zero
    // counts and the current time; with no reason nothing is reported.
    if (!mail_download::start_scheduled(_settings, _callbacks(RunKind::scheduled, id)))
        if (const std::optional<std::string> skip = mail_download::scheduled_skip(_settings))
            _report({ std::string(run_hooks::KIND_EMAIL), true, false, *skip, 0, 0, 0, std::time(nullptr) });
}

// Only an interactive run can be cancelled from here.
void EmailTab::_cancel()
{
    if (_interactive)
        _interactive->cancel();
}

// Every callback copies the shared UiPost and queues its work through it, not touching widgets
// where it is called; run_id is bound in so each result can be matched with its run.
mail_download::Callbacks EmailTab::_callbacks(RunKind kind, std::uint64_t run_id)
{
    mail_download::Callbacks callbacks;
    callbacks.progress = [post = _post, this, run_id](const Settings&, long handled, long total) {
        post->post([this, run_id, handled, total] {
            _run_status(run_id,
                base::tr_key("email.status_downloading",
                    { { "count", static_cast<std::int64_t>(handled) }, { "total", static_cast<std::int64_t>(total) } }),
                Colors::ACCENT2);
        });
    };
    callbacks.folder_error = [post = _post, this, run_id](const std::string& error) {
        post->post([this, run_id, error] {
            _run_status(run_id, base::tr_key("email.folder_err", { { "err", error } }), Colors::ACCENT);
        });
    };
    // The start time is taken as the callbacks are built, just before the run starts, and both
    // finish and refusal report it.
    const std::time_t began = std::time(nullptr);
    callbacks.finished = [post = _post, this, kind, run_id, began](const Counts& sums) {
        post->post([this, kind, run_id, began, sums] { _finish(kind, run_id, began, sums); });
    };
    callbacks.refused = [post = _post, this, kind, run_id, began](const std::string& reason) {
        post->post([this, kind, run_id, began, reason] { _refused(kind, run_id, began, reason); });
    };
    return callbacks;
}

// Returns true only when it ended the current interactive run: it clears it, re-enables the
// buttons and stops the footer progress.
bool EmailTab::_end_interactive(std::uint64_t run_id)
{
    // A scheduled run that ends while an interactive one goes on leaves that run's buttons and footer alone.
    if (!_interactive || _interactive_id != run_id)
        return false;
    _interactive.reset();
    _set_running(false);
    if (_progress_stop)
        _progress_stop();
    return true;
}

void EmailTab::_refused(RunKind kind, std::uint64_t run_id, std::time_t began, const std::string& reason)
{
    // The status comes before _end_interactive, because once _interactive is reset the footer
    // would no longer get it.
    _run_status(run_id, base::tr_key("tray.not_started_title"), Colors::ACCENT);
    const bool interactive = _end_interactive(run_id);
    // Reported as not finished, with the reason and zero counts.
    _report({ std::string(run_hooks::KIND_EMAIL), kind == RunKind::scheduled, false, reason, 0, 0, 0, began });
    // A run nobody started by hand shows no dialog: the ERR line, the tray and the alert tell.
    if (interactive)
        dialogs::show_error(
            this, base::tr_key("backup.err_run_title"), base::tr_key("backup.err_run_text", { { "err", reason } }));
}

void EmailTab::_finish(RunKind kind, std::uint64_t run_id, std::time_t began, const Counts& sums)
{
    // The counts go to the translations as ok, skip and err.
    const std::vector<i18n::Arg> values = { { "ok", static_cast<std::int64_t>(sums.stored) },
        { "skip", static_cast<std::int64_t>(sums.skipped) }, { "err", static_cast<std::int64_t>(sums.errors) } };
    std::vector<i18n::Arg> with_time = values;
    with_time.push_back({ "ts", text::format_local(std::time(nullptr), "%Y-%m-%d %H:%M") });
    // Green only when there were no errors and nothing stopped the run: for example 10 stored, 2
    // skipped, 0 errors gives the done text in green, and any error gives orange.
    _run_status(run_id, base::tr_key(sums.stopped ? "email.status_stopped" : "email.status_done", with_time),
        sums.errors == 0 && !sums.stopped ? Colors::GREEN : Colors::ORANGE);
    // As in _refused, this runs after the status so the footer still gets it.
    _end_interactive(run_id);
    // The counts are narrowed to int for the report, which also carries the start time.
    _report({ std::string(run_hooks::KIND_EMAIL), kind == RunKind::scheduled, true, {}, static_cast<int>(sums.stored),
        static_cast<int>(sums.skipped), static_cast<int>(sums.errors), began });
    // Only the runs started by hand have a cancel flag here, so only they can have been stopped.
    if (sums.stopped)
        dialogs::show_info(this, base::tr_key("email.stopped_title"), base::tr_key("email.stopped_text", values));
    else if (kind == RunKind::backup)
        dialogs::show_info(this, base::tr_key("email.done_title"), base::tr_key("email.done_text", values));
    else if (kind == RunKind::send_receive && sums.errors > 0 && sums.stored == 0)
        dialogs::show_error(this, base::tr_key("email.send_recv_err_title"),
            base::tr_key("email.send_recv_err_text",
                { { "err", static_cast<std::int64_t>(sums.errors) },
                    { "ok", static_cast<std::int64_t>(sums.stored) } }));
    // The mail list reloads so newly stored messages appear.
    _mail->_load_backed_emails();
}

} // namespace velloran
