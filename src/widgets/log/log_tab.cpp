/*
 * Builds and refreshes the log page: a top row with clear and refresh buttons, a strip of seven
 * day cells, a summary line with an offsite-copy status beside it, and a read-only view of the
 * log's tail. refresh() recomputes every part from the log and the offsite queue state each time,
 * so nothing is kept between calls. Each day cell opens its own tooltip window when the pointer
 * enters and deletes it when the pointer leaves or the cell is destroyed. The clock passed to the
 * constructor decides which seven dates the cells stand for.
 */
#include "widgets/log/log_tab.h"

#include "core/log/log_dashboard.h"
#include "core/log/logger.h"
#include "core/offsite/offsite_queue.h"
#include "widgets/dialogs.h"

#include <QCursor>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include <limits>
#include <system_error>

namespace velloran {

namespace {

// The summary and the view both read the last 300 log lines, while the day cells read the whole
// log.
constexpr std::size_t SHOWN_LINES = 300;
// Day cells are square, this many pixels on each side.
constexpr int CELL_SIZE = 28;

struct StateLook
{
    QColor bg;
    QString symbol;
    QColor fg;
};

// A state not handled by the ok and err cases, including none, falls out of the switch into the
// neutral card look with a middle dot.
StateLook look_of(log_dashboard::DayState state)
{
    switch (state) {
    case log_dashboard::DayState::ok:
        return { Colors::GREEN, QStringLiteral("✓"), Colors::DARK_TEXT };
    case log_dashboard::DayState::err:
        return { Colors::ACCENT, QStringLiteral("✕"), Colors::WHITE };
    case log_dashboard::DayState::none:
        break;
    }
    return { Colors::CARD, QStringLiteral("·"), Colors::TEXT_DIM };
}

// Tags are matched exactly and case-sensitively; any other tag, including an empty one, is drawn
// dim.
QColor tag_colour(std::string_view tag)
{
    if (tag == "OK")
        return Colors::GREEN;
    if (tag == "ERR")
        return Colors::ACCENT;
    if (tag == "WARN")
        return Colors::ORANGE;
    if (tag == "START" || tag == "END")
        return Colors::ACCENT2;
    if (tag == "DEL")
        return Colors::YELLOW;
    return Colors::TEXT_DIM; // SKIP, INFO
}

} // namespace

DayCell::DayCell(QWidget* parent)
    : QLabel(parent)
{
    setFixedSize(CELL_SIZE, CELL_SIZE);
    setAlignment(Qt::AlignCenter);
    setFont(Fonts::sans(8));
    base::set_colors(this, Colors::TEXT_DIM, Colors::CARD);
}

DayCell::~DayCell()
{
    // Removes an open tooltip window so it does not stay on screen after the cell is gone.
    _close_tip();
}

// The text is always stored; an already open tooltip is updated in place and resized to fit the
// new text.
void DayCell::set_tooltip_text(const QString& text)
{
    _tip_text = text;
    if (_tip) {
        _tip->setText(text);
        _tip->adjustSize();
    }
}

void DayCell::enterEvent(QEnterEvent* event)
{
    QLabel::enterEvent(event);
    // No window for an empty text, and at most one window per cell: entering again while a tip is
    // open does nothing.
    if (_tip || _tip_text.isEmpty())
        return;
    _tip = base::tip_window(this, Fonts::SMALL(), Colors::ACCENT2, Colors::TOOLTIP_BG, { 8, 4, 8, 4 });
    base::show_tip(_tip, _tip_text, QCursor::pos());
}

void DayCell::leaveEvent(QEvent* event)
{
    QLabel::leaveEvent(event);
    _close_tip();
}

void DayCell::_close_tip()
{
    // Deleting a null pointer does nothing, so this may be called when no tip is open; resetting
    // to null lets the next enter open a fresh window.
    delete _tip;
    _tip = nullptr;
}

LogTab::LogTab(QWidget* parent, Clock now)
    : Page(parent)
    , _now(now ? std::move(now) : Clock([] { return std::time(nullptr); }))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(_build_top_row());
    column->addWidget(_build_dashboard());
    column->addWidget(_build_summary());
    // Only the view gets a stretch factor, so any extra height goes to the log text.
    column->addWidget(_build_view(), 1);
}

QWidget* LogTab::_build_top_row()
{
    QFrame* row = base::bg_frame(this);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(14, 10, 14, 4);
    line->setSpacing(6);
    line->addWidget(base::section_title(row, base::tr_key("log.title")));
    line->addStretch(1);
    base::ButtonStyle clear_style;
    clear_style.fg = Colors::ACCENT;
    QPushButton* clear = base::button(
        row, base::tr_key("log.clear"), [this] { _clear(); }, clear_style);
    clear->setObjectName(QStringLiteral("log_clear"));
    base::ButtonStyle refresh_style;
    refresh_style.fg = Colors::ACCENT2;
    QPushButton* refresh_btn = base::button(
        row, base::tr_key("log.refresh"), [this] { refresh(); }, refresh_style);
    refresh_btn->setObjectName(QStringLiteral("log_refresh"));
    line->addWidget(clear);
    line->addWidget(refresh_btn);
    return row;
}

QWidget* LogTab::_build_dashboard()
{
    QFrame* holder = base::bg_frame(this);
    auto* outer = new QHBoxLayout(holder);
    outer->setContentsMargins(14, 0, 14, 6);
    QFrame* strip = base::panel_frame(holder);
    outer->addWidget(strip);
    auto* line = new QHBoxLayout(strip);
    line->setContentsMargins(0, 6, 0, 6);
    line->setSpacing(2);
    QLabel* caption
        = base::label(strip, base::tr_key("log.last7days"), Fonts::SMALL(), Colors::TEXT_DIM, Colors::PANEL);
    caption->setContentsMargins(10, 0, 6, 0); // with the 2 between widgets, 8 before the first cell
    line->addWidget(caption);
    // Creates one cell per slot of _cells; _refresh_days fills slot i from the i-th day that
    // last_seven_days returns.
    for (std::size_t i = 0; i < _cells.size(); ++i) {
        _cells[i] = new DayCell(strip);
        _cells[i]->setObjectName(QStringLiteral("log_day_%1").arg(i));
        line->addWidget(_cells[i]);
    }
    line->addStretch(1);
    return holder;
}

QWidget* LogTab::_build_summary()
{
    QFrame* holder = base::bg_frame(this);
    auto* outer = new QHBoxLayout(holder);
    outer->setContentsMargins(14, 0, 14, 6);
    _summary = base::label(holder, {}, Fonts::SMALL(), Colors::TEXT_DIM, Colors::CARD);
    _summary->setObjectName(QStringLiteral("log_summary"));
    _summary->setContentsMargins(10, 6, 10, 6);
    outer->addWidget(_summary);
    outer->addStretch(1);
    _offsite = base::label(holder, {}, Fonts::SMALL(), Colors::TEXT_DIM, Colors::CARD);
    _offsite->setObjectName(QStringLiteral("log_offsite"));
    _offsite->setContentsMargins(10, 6, 10, 6);
    outer->addWidget(_offsite);
    return holder;
}

QWidget* LogTab::_build_view()
{
    QFrame* area = base::bg_frame(this);
    auto* box = new QVBoxLayout(area);
    // The view's own scrollbars: the vertical one ends up along the tab's right edge.
    box->setContentsMargins(14, 0, 4, 4);
    _view = new QPlainTextEdit(area);
    _view->setObjectName(QStringLiteral("log_view"));
    _view->setReadOnly(true);
    // No wrapping, so each log line stays on one row and long lines scroll sideways.
    _view->setLineWrapMode(QPlainTextEdit::NoWrap);
    _view->setFont(Fonts::MONO());
    _view->setFrameShape(QFrame::NoFrame);
    _view->setVerticalScrollBar(base::make_scrollbar(_view, Qt::Vertical));
    _view->setHorizontalScrollBar(base::make_scrollbar(_view, Qt::Horizontal));
    _view->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: none; padding: 8px 10px; }")
            .arg(Colors::PANEL.name(), Colors::TEXT.name()));
    box->addWidget(_view);
    return area;
}

void LogTab::refresh()
{
    _refresh_days();
    _refresh_summary();
    _refresh_offsite();
    _refresh_view();
}

void LogTab::_refresh_offsite()
{
    // Shown once offsite copies have queued or sent anything.
    const offsite_queue::State state = offsite_queue::load();
    _offsite->setVisible(state.last_send || !state.pending.empty());
    const std::int64_t pending = static_cast<std::int64_t>(state.pending.size());
    // After a send the text carries the pending count and the last send's timestamp; before any
    // send the never-sent text carries only the pending count.
    _offsite->setText(state.last_send ? base::tr_key("offsite.dashboard",
                          { { "pending", pending }, { "ts", logger::format_timestamp(*state.last_send) } })
                                      : base::tr_key("offsite.dashboard_never", { { "pending", pending } }));
    // Orange while anything is pending, green once the queue is empty.
    base::set_colors(_offsite, pending > 0 ? Colors::ORANGE : Colors::GREEN);
}

void LogTab::_refresh_days()
{
    // Reads the whole log, passing the largest size_t as the line count, so days older than the
    // 300-line tail still get their state.
    const auto states = log_dashboard::day_states(logger::read_last(std::numeric_limits<std::size_t>::max()));
    const auto days = log_dashboard::last_seven_days(_now());
    for (std::size_t i = 0; i < days.size(); ++i) {
        const auto found = states.find(days[i].date);
        // A date with no entry in the computed states is shown as none.
        const log_dashboard::DayState state = found == states.end() ? log_dashboard::DayState::none : found->second;
        const StateLook look = look_of(state);
        _cells[i]->setText(look.symbol);
        base::set_colors(_cells[i], look.fg, look.bg);
        // The tooltip text is set on every refresh, so an open tooltip follows the new state at
        // once.
        _cells[i]->set_tooltip_text(QString::fromStdString(log_dashboard::tooltip(days[i], state)));
    }
}

void LogTab::_refresh_summary()
{
    // Summarises only the last SHOWN_LINES lines, the same tail the view shows.
    const log_dashboard::Summary summary = log_dashboard::summarize(logger::read_last(SHOWN_LINES));
    const QString stamp = QString::fromStdString(summary.stamp);
    // The error and ok cases set text and colour and return; empty leaves the switch and reaches
    // the fallback text below.
    switch (summary.kind) {
    case log_dashboard::Summary::Kind::error:
        _summary->setText(QStringLiteral("✕  %1  —  %2").arg(base::tr_key("log.summary_error"), stamp));
        base::set_colors(_summary, Colors::ACCENT);
        return;
    case log_dashboard::Summary::Kind::ok:
        _summary->setText(QStringLiteral("✔  %1  —  %2").arg(base::tr_key("log.summary_ok"), stamp));
        base::set_colors(_summary, Colors::GREEN);
        return;
    case log_dashboard::Summary::Kind::empty:
        break;
    }
    _summary->setText(base::tr_key("log.summary_empty"));
    base::set_colors(_summary, Colors::TEXT_DIM);
}

void LogTab::_refresh_view()
{
    _view->clear();
    QTextCursor cursor(_view->document());
    // All inserts form one edit block, so the document takes the whole tail as a single change.
    cursor.beginEditBlock();
    QTextCharFormat format;
    for (const std::string& line : logger::read_last(SHOWN_LINES)) {
        // Each line gets its tag's colour, so lines with different tags show in different colours.
        format.setForeground(tag_colour(log_dashboard::line_tag(line)));
        cursor.insertText(QString::fromUtf8(line.data(), qsizetype(line.size())), format);
    }
    cursor.endEditBlock();
    _view->moveCursor(QTextCursor::End);
    // Scrolls to the bottom so the newest entries are in view.
    _view->verticalScrollBar()->setValue(_view->verticalScrollBar()->maximum());
}

void LogTab::_clear()
{
    // Nothing is cleared unless the user answers yes.
    if (!dialogs::ask_yes_no(window(), base::tr_key("log.clear_title"), base::tr_key("log.clear_text")))
        return;
    try {
        logger::clear();
    } catch (const std::system_error& e) {
        dialogs::show_error(window(), base::tr_key("log.clear_title"), QString::fromLocal8Bit(e.what()));
    }
    // Runs after a failed clear as well, so the page shows whatever the log holds now.
    refresh();
}

} // namespace velloran
