/*
 * Builds the options side panel of the file backup page as a tab widget with three pages: backup
 * options, schedule options and an offsite page. Every control writes straight into the shared
 * Settings object and then calls save_settings, which logs a save failure instead of throwing.
 * Exclude patterns are the one debounced field. A single-shot timer saves them shortly after
 * typing stops, and they are also saved when the box loses focus and flushed when the panel is
 * hidden or destroyed. The schedule controls register themselves in _schedule_controls, so the
 * auto-backup box can enable or grey them all at once. StrategyCards stores its choice under a
 * settings key given by its creator.
 */
#include "widgets/files/options_panel.h"

#include "core/common/text_util.h"
#include "core/log/logger.h"
#include "platform/startup.h"
#include "widgets/base.h"
#include "widgets/files/alerts_dialog.h"
#include "widgets/offsite/offsite_page.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <optional>

namespace velloran {

namespace {

// Left and right margin, in pixels, that inset_row gives every row, so rows stay inset from both
// edges in either text direction.
constexpr int INSET = 10;
// Maximum widths of the wrapped labels. Hint text uses the narrower HINT_WRAP and status and field
// captions use FIELD_WRAP, so long translations wrap inside the fixed-width panel.
constexpr int HINT_WRAP = 230;
constexpr int FIELD_WRAP = 240;

// One strategy card: the value stored in settings, plus translation keys for its title and its
// hint.
struct StrategyText
{
    const char* value;
    const char* title;
    const char* hint;
};

// Card order on screen. The same index is used for _cards in the StrategyCards constructor.
constexpr std::array<StrategyText, 2> STRATEGIES { {
    { "full", "options.strategy_snapshot", "options.strategy_snapshot_hint" },
    { "incremental", "options.strategy_incremental", "options.strategy_incremental_hint" },
} };

// Pairs a value stored in settings with the translation key of its caption. It is used both for
// backup kinds and for drive plug actions.
struct Kind
{
    const char* value;
    const char* key;
};

// _save_schedule writes the values of ticked kinds to schedule_include in this order. _kinds[i] is
// the box for KINDS[i].
constexpr std::array<Kind, 4> KINDS { {
    { "file", "options.sched_include_file" },
    { "mysql", "options.sched_include_mysql" },
    { "sqlserver", "options.sched_include_sqlserver" },
    { "email", "options.sched_include_email" },
} };

// What plugging in the backup drive does.
constexpr std::array<Kind, 3> PLUG_ACTIONS { {
    { "off", "options.drive_plug_off" },
    { "offer", "options.drive_plug_offer" },
    { "start", "options.drive_plug_start" },
} };

// Monday comes first. The index, not the letter, is stored in schedule_days, so 0 is Monday and 6
// is Sunday. The repeated letters T and S are told apart only by position.
constexpr std::array<const char*, 7> WEEKDAYS { "M", "T", "W", "T", "F", "S", "S" };
// With seven days and four per row, indices 0 to 3 fill row 0 and indices 4 to 6 fill row 1. For
// example, i = 5 gives row 5 / 4 = 1 and column 5 % 4 = 1.
constexpr std::size_t DAYS_PER_ROW = 4;

// Greyed-out text of disabled controls, darker than the dim text they may already use.
QColor disabled_text()
{
    // QColor::darker(150) divides the brightness by 1.5.
    return Colors::TEXT_DIM.darker(150);
}

// Starts from the widget's current palette and changes only the Disabled group for window text,
// text and button text, so the normal colours stay as they were.
void grey_when_disabled(QWidget* widget)
{
    QPalette pal = widget->palette();
    for (QPalette::ColorRole role : { QPalette::WindowText, QPalette::Text, QPalette::ButtonText })
        pal.setColor(QPalette::Disabled, role, disabled_text());
    widget->setPalette(pal);
}

// Check box with a pointing-hand cursor, the given font and foreground on the page background,
// greyed when disabled. The parent owns it.
QCheckBox* check_box(QWidget* parent, const QString& text, const QFont& font, const QColor& fg)
{
    auto* box = new QCheckBox(text, parent);
    box->setFont(font);
    box->setCursor(Qt::PointingHandCursor);
    base::set_colors(box, fg, Colors::BG);
    // A button fills with its button colour; the page's own background should show instead.
    box->setAutoFillBackground(false);
    grey_when_disabled(box);
    return box;
}

// A row of widgets INSET pixels from the left edge, with the given space above and below.
QHBoxLayout* inset_row(QVBoxLayout* column, int above = 0)
{
    // The default of 0 adds no spacing at all.
    if (above > 0)
        column->addSpacing(above);
    auto* row = new QHBoxLayout;
    // The same inset on both sides, so the layout also looks right when mirrored for right-to-left
    // languages.
    row->setContentsMargins(INSET, 0, INSET, 0);
    row->setSpacing(0);
    column->addLayout(row);
    return row;
}

// Section divider: 8 px of space, a separator line, then another 8 px.
void add_rule(QWidget* parent, QVBoxLayout* column)
{
    column->addSpacing(8);
    column->addWidget(base::separator(parent));
    column->addSpacing(8);
}

// Small, dim, word-wrapped label whose width is capped at width, so it grows in height rather than
// widening the panel.
QLabel* wrapped(QWidget* parent, const QString& text, int width)
{
    QLabel* label = base::wrap_label(parent, text, Fonts::SMALL(), Colors::TEXT_DIM);
    label->setMaximumWidth(width);
    return label;
}

// True only when key exists, holds an array, and that array contains value. A missing key or a
// non-array value counts as not held. For example, schedule_days [0, 2] with value 2 gives true.
bool list_holds(const Settings& settings, const char* key, const Settings& value)
{
    const auto it = settings.find(key);
    return it != settings.end() && it->is_array() && std::find(it->begin(), it->end(), value) != it->end();
}

// Left-pads with zeros up to two characters: "7" becomes "07" and "" becomes "00". Longer text
// such as "123" is left unchanged.
QString pad_two(QString text)
{
    while (text.size() < 2)
        text.prepend(QLatin1Char('0'));
    return text;
}

// An hour or minute box: two digits, arrows save at once, typed text counts when the box is left. Text
// outside the range or not a number is kept as typed, so that it is stored as the user wrote it.
class TimeSpinBox : public QSpinBox
{
public:
    // The range is 0 to maximum (23 or 59). Keyboard tracking is off, so valueChanged fires on
    // arrows, Return or focus loss, not on every keystroke.
    TimeSpinBox(QWidget* parent, int maximum, std::function<void()> on_left)
        : QSpinBox(parent)
        , _on_left(std::move(on_left))
    {
        setRange(0, maximum);
        setKeyboardTracking(false);
    }

    // A stored value that is no valid number stays on screen as stored.
    void show_stored(const QString& text)
    {
        // An in-range number goes through setValue and is shown padded, so "7" shows as "07".
        // Anything else, such as "25" in the hour box, is written into the line edit unchanged.
        if (const std::optional<int> number = in_range(text))
            setValue(*number);
        else
            lineEdit()->setText(text);
    }

protected:
    // Every keystroke is accepted, so text that is out of range or not a number can still be
    // typed.
    QValidator::State validate(QString&, int&) const override { return QValidator::Acceptable; }

    // Text that is not a valid in-range number maps to the current value, so typing "x" leaves the
    // value where it was.
    int valueFromText(const QString& text) const override
    {
        const std::optional<int> number = in_range(text);
        return number ? *number : value();
    }

    // Always shows two digits: 5 becomes "05".
    QString textFromValue(int value) const override { return pad_two(QString::number(value)); }

    // The typed text is read before the base handler, which rewrites the line edit from the value.
    // If the text was invalid it is put back, and only then does _on_left run. _save_schedule then
    // reads that text, so typing "25" into the hour stores "25" rather than the old hour.
    void focusOutEvent(QFocusEvent* event) override
    {
        const QString typed = lineEdit()->text();
        QSpinBox::focusOutEvent(event);
        if (!in_range(typed))
            lineEdit()->setText(typed);
        if (_on_left)
            _on_left();
    }

private:
    // Whitespace is trimmed first, so " 9 " gives 9. Non-numbers and values outside
    // minimum..maximum give nullopt; for example, 24 in the hour box.
    std::optional<int> in_range(const QString& text) const
    {
        bool ok = false;
        const int number = text.trimmed().toInt(&ok);
        if (!ok || number < minimum() || number > maximum())
            return std::nullopt;
        return number;
    }

    std::function<void()> _on_left;
};

} // namespace

// Builds one card per STRATEGIES entry: a frame holding a radio button and a hint label. The
// QButtonGroup makes the radios exclusive. Each radio's object name is the key and the value
// joined by "_", such as "strategy_full".
StrategyCards::StrategyCards(QWidget* parent, Settings& settings, std::string key)
    : QFrame(parent)
    , _settings(settings)
    , _key(std::move(key))
{
    base::set_colors(this, Colors::TEXT, Colors::BG);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(1);
    auto* group = new QButtonGroup(this);
    for (std::size_t i = 0; i < STRATEGIES.size(); ++i) {
        const StrategyText& text = STRATEGIES[i];
        Card& card = _cards[i];
        card.value = text.value;
        card.frame = new QFrame(this);
        card.frame->setCursor(Qt::PointingHandCursor);
        auto* inside = new QVBoxLayout(card.frame);
        inside->setContentsMargins(8, 0, 8, 5);
        inside->setSpacing(0);
        card.radio = new QRadioButton(base::tr_key(text.title), card.frame);
        card.radio->setObjectName(QString::fromStdString(_key + "_" + text.value));
        card.radio->setFont(Fonts::NORMAL());
        card.radio->setCursor(Qt::PointingHandCursor);
        group->addButton(card.radio);
        inside->addWidget(card.radio);
        card.hint = wrapped(card.frame, base::tr_key(text.hint), HINT_WRAP);
        card.hint->setCursor(Qt::PointingHandCursor);
        grey_when_disabled(card.hint);
        inside->addWidget(card.hint);
        column->addWidget(card.frame);

        // The value is captured by copy so the slot stays valid for the card's lifetime. The event
        // filters on the frame and the hint make a click anywhere on the card choose it.
        connect(card.radio, &QRadioButton::clicked, this, [this, value = card.value] { choose(value); });
        card.frame->installEventFilter(this);
        card.hint->installEventFilter(this);
    }
    // Paints the initial highlight from the stored setting.
    _recolour();
}

std::string StrategyCards::value() const
{
    // Returns the stored text under _key, or "full" when nothing is stored.
    return config::setting_text(_settings, _key.c_str(), "full");
}

// Shared path for radio clicks and card clicks: store the choice, repaint, save.
void StrategyCards::choose(const std::string& strategy)
{
    _settings[_key] = strategy;
    _recolour();
    OptionsPanel::save_settings(_settings);
}

void StrategyCards::_recolour()
{
    // Any stored value other than "incremental" highlights the full card. value() still returns
    // the stored text unchanged.
    const std::string current = value() == "incremental" ? "incremental" : "full";
    for (Card& card : _cards) {
        const bool chosen = card.value == current;
        const QColor bg = chosen ? Colors::CARD : Colors::BG;
        base::set_colors(card.frame, Colors::TEXT, bg);
        base::set_colors(card.hint, Colors::TEXT_DIM, bg);
        grey_when_disabled(card.hint);
        // The indicator is shrunk to zero size, so the chosen card shows only through its CARD
        // background. The disabled colour is given in the style sheet to match the greyed hint.
        card.radio->setStyleSheet(QStringLiteral("QRadioButton { background: %1; color: %2; padding: 5px 0px;"
                                                 " spacing: 0px; }"
                                                 "QRadioButton:disabled { color: %3; }"
                                                 "QRadioButton::indicator { width: 0px; height: 0px; }")
                                      .arg(bg.name(), Colors::TEXT.name(), disabled_text().name()));
        // Signals are blocked while the check state is synced to the setting, so this programmatic
        // change emits no toggled signals.
        const QSignalBlocker quiet(card.radio);
        card.radio->setChecked(chosen);
    }
}

// Only the radios and hints are disabled; the frames stay enabled. eventFilter checks the radio's
// enabled state, so clicks on a disabled card's frame do nothing.
void StrategyCards::set_choice_enabled(bool enabled)
{
    for (Card& card : _cards) {
        card.radio->setEnabled(enabled);
        card.hint->setEnabled(enabled);
    }
}

// A left-button release on a card's frame or hint chooses that card and consumes the event, but
// only while its radio is enabled. Everything else goes to QFrame.
bool StrategyCards::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        for (Card& card : _cards) {
            if ((watched == card.frame || watched == card.hint) && card.radio->isEnabled()) {
                choose(card.value);
                return true;
            }
        }
    }
    return QFrame::eventFilter(watched, event);
}

// The panel has a fixed width. Tabs are added in this order: backup, schedule, offsite.
// OffsitePage is created without a parent, and addTab reparents it into the tab widget.
OptionsPanel::OptionsPanel(QWidget* parent, Settings& settings)
    : QFrame(parent)
    , _settings(settings)
{
    setFixedWidth(WIDTH);
    base::set_colors(this, Colors::TEXT, Colors::BG);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    _notebook = new QTabWidget(this);
    _notebook->setObjectName(QStringLiteral("options_notebook"));
    _notebook->setDocumentMode(true);
    _notebook->setStyleSheet(QStringLiteral("QTabWidget::pane { border: none; background: %1; margin: 0px; }"
                                            "QTabWidget::tab-bar { left: 0px; }"
                                            "QTabBar { background: %1; }"
                                            "QTabBar::tab { background: %2; color: %3; border: none;"
                                            " padding: 5px 10px; margin: 0px; }"
                                            "QTabBar::tab:selected { background: %4; color: %5; }")
                                 .arg(Colors::BG.name(), Colors::CARD.name(), Colors::TEXT_DIM.name(),
                                     Colors::PANEL.name(), Colors::ACCENT2.name()));
    _notebook->tabBar()->setFont(Fonts::SMALL());
    _notebook->tabBar()->setDrawBase(false);
    _notebook->addTab(_build_backup_page(), base::tr_key("options.tab_backup"));
    _notebook->addTab(_build_schedule_page(), base::tr_key("options.tab_schedule"));
    _notebook->addTab(new OffsitePage(nullptr, _settings), base::tr_key("offsite.tab"));
    column->addWidget(_notebook);

    // The single-shot timer clears the "saved" note SAVED_NOTE_MS after the last keep-days change.
    // Each change restarts it.
    _saved_timer.setSingleShot(true);
    _saved_timer.setInterval(SAVED_NOTE_MS);
    connect(&_saved_timer, &QTimer::timeout, this, [this] { _saved_note->clear(); });
}

// Writes only when a debounced pattern save is still pending; see _flush_patterns.
OptionsPanel::~OptionsPanel()
{
    // Quitting (from the tray, too) must not lose what was typed a moment ago.
    _flush_patterns();
}

// Hiding the panel also writes any pattern edit that is still waiting for its timer.
void OptionsPanel::hideEvent(QHideEvent* event)
{
    _flush_patterns();
    QFrame::hideEvent(event);
}

// Static so that StrategyCards can use it too. Any std::exception from config::save is caught and
// logged as WARN. The in-memory settings keep the change, and the next save writes the whole
// object again.
void OptionsPanel::save_settings(const Settings& settings)
{
    try {
        config::save(settings);
    } catch (const std::exception& e) {
        logger::try_write(std::string("Settings could not be saved: ") + e.what(), "WARN");
    }
}

QWidget* OptionsPanel::_build_backup_page()
{
    // Scrolls like the second page: with long translations the sections would not fit the window.
    auto* scroller = new ScrollableFrame(nullptr, Colors::BG);
    scroller->setObjectName(QStringLiteral("options_backup_page"));
    QFrame* page = scroller->inner();
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 10);
    column->setSpacing(0);

    // Strategy.
    column->addSpacing(10);
    inset_row(column)->addWidget(base::section_title(page, base::tr_key("options.strategy")));
    column->addSpacing(4);
    _strategy = new StrategyCards(page, _settings, "strategy");
    column->addWidget(_strategy);
    add_rule(page, column);

    // Archive form: not a setting, ticked at every start.
    inset_row(column)->addWidget(base::section_title(page, base::tr_key("options.archive_format")));
    column->addSpacing(6);
    _zip = check_box(page, base::tr_key("options.create_zip"), Fonts::NORMAL(), Colors::TEXT);
    _zip->setObjectName(QStringLiteral("options_zip"));
    // Ticked on every construction. It is never read from or written to settings; use_zip reads it
    // when asked.
    _zip->setChecked(true);
    inset_row(column)->addWidget(_zip);
    add_rule(page, column);

    // Retention.
    QHBoxLayout* title_row = inset_row(column);
    title_row->addWidget(base::section_title(page, base::tr_key("options.keep_days")));
    title_row->addSpacing(4);
    // Hover and click on this mark are handled in eventFilter to show, hide or toggle the
    // retention tip.
    _info_mark = base::label(page, QStringLiteral("ℹ"), Fonts::sans(9), Colors::ACCENT2);
    _info_mark->setObjectName(QStringLiteral("options_keep_days_info"));
    _info_mark->setCursor(Qt::PointingHandCursor);
    _info_mark->installEventFilter(this);
    title_row->addWidget(_info_mark);
    title_row->addStretch(1);
    column->addSpacing(4);
    QHBoxLayout* value_row = inset_row(column);
    // Padding shared by the minus and plus buttons.
    base::ButtonStyle step;
    step.pady = 4;
    step.padx = 10;
    QPushButton* minus = base::button(
        page, QStringLiteral("−"), [this] { _change_keep_days(-KEEP_DAYS_STEP); }, step);
    minus->setObjectName(QStringLiteral("options_keep_days_minus"));
    value_row->addWidget(minus);
    _keep_days_value = base::label(page, {}, Fonts::BOLD());
    _keep_days_value->setObjectName(QStringLiteral("options_keep_days_value"));
    _keep_days_value->setAlignment(Qt::AlignCenter);
    // At least six digit-widths wide, so the row does not jump when the text changes length.
    _keep_days_value->setMinimumWidth(QFontMetrics(Fonts::BOLD()).horizontalAdvance(QLatin1Char('0')) * 6);
    _keep_days_value->setContentsMargins(6, 0, 6, 0);
    value_row->addWidget(_keep_days_value);
    QPushButton* plus = base::button(
        page, QStringLiteral("+"), [this] { _change_keep_days(KEEP_DAYS_STEP); }, step);
    plus->setObjectName(QStringLiteral("options_keep_days_plus"));
    value_row->addWidget(plus);
    value_row->addSpacing(6);
    _saved_note = base::label(page, {}, Fonts::sans(8), Colors::GREEN);
    _saved_note->setObjectName(QStringLiteral("options_saved_note"));
    value_row->addWidget(_saved_note);
    value_row->addStretch(1);
    // Shows the stored value before any change.
    _show_keep_days();
    add_rule(page, column);

    // Exclude patterns, stored a moment after typing stops and when the box is left.
    inset_row(column)->addWidget(base::section_title(page, base::tr_key("options.exclude_title")));
    column->addSpacing(4);
    inset_row(column)->addWidget(wrapped(page, base::tr_key("options.exclude_hint"), HINT_WRAP));
    column->addSpacing(4);
    _exclude = new QPlainTextEdit(page);
    _exclude->setObjectName(QStringLiteral("options_exclude"));
    _exclude->setFont(Fonts::mono(9));
    _exclude->setLineWrapMode(QPlainTextEdit::NoWrap);
    _exclude->setFrameShape(QFrame::NoFrame);
    _exclude->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 4px solid %1; }")
                                .arg(Colors::CARD.name(), Colors::TEXT.name()));
    // Height is four text lines plus the 4 px style border and the document margin, top and
    // bottom. For example, a line spacing of 14 and a margin of 4 give 56 + 2 × 8 = 72 px.
    _exclude->setFixedHeight(
        QFontMetrics(_exclude->font()).lineSpacing() * 4 + 2 * (4 + int(_exclude->document()->documentMargin())));
    // Stored patterns are shown one per line.
    QStringList patterns;
    for (const std::string& pattern : config::setting_texts(_settings, "exclude_patterns"))
        patterns << QString::fromStdString(pattern);
    _exclude->setPlainText(patterns.join(QLatin1Char('\n')));
    // Tab moves focus instead of inserting a tab character, so tabs never get into a pattern.
    _exclude->setTabChangesFocus(true);
    _exclude->installEventFilter(this);
    _patterns_timer.setSingleShot(true);
    _patterns_timer.setInterval(PATTERNS_SAVE_MS);
    connect(&_patterns_timer, &QTimer::timeout, this, &OptionsPanel::_store_patterns);
    // Every text change restarts the single-shot timer, so the store runs PATTERNS_SAVE_MS after
    // the last keystroke. Focus loss stores at once through eventFilter.
    connect(_exclude, &QPlainTextEdit::textChanged, &_patterns_timer, qOverload<>(&QTimer::start));
    inset_row(column)->addWidget(_exclude);
    column->addSpacing(2);
    inset_row(column)->addWidget(
        base::label(page, base::tr_key("options.exclude_example"), Fonts::mono(8), Colors::TEXT_DIM));
    column->addStretch(1);
    return scroller;
}

// Schedule page sections: schedule, schedule strategy, alerts, commands, startup, last backup.
QWidget* OptionsPanel::_build_schedule_page()
{
    auto* page = new ScrollableFrame(nullptr, Colors::BG);
    page->setObjectName(QStringLiteral("options_schedule_page"));
    QFrame* content = page->inner();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 10);
    column->setSpacing(0);

    _build_schedule_section(content, column);
    add_rule(content, column);
    inset_row(column)->addWidget(base::section_title(content, base::tr_key("options.sched_strategy")));
    column->addSpacing(4);
    _schedule_strategy = new StrategyCards(content, _settings, "schedule_strategy");
    column->addWidget(_schedule_strategy);
    add_rule(content, column);
    _build_alerts_section(content, column);
    add_rule(content, column);
    _build_commands_section(content, column);
    add_rule(content, column);
    _build_startup_section(content, column);
    add_rule(content, column);

    inset_row(column)->addWidget(base::section_title(content, base::tr_key("options.last_backup")));
    column->addSpacing(4);
    // Shows "never" until update_last_backup gives a timestamp.
    _last_backup = wrapped(content, base::tr_key("options.never"), FIELD_WRAP);
    _last_backup->setObjectName(QStringLiteral("options_last_backup"));
    inset_row(column)->addWidget(_last_backup);
    column->addSpacing(8);
    column->addStretch(1);

    // Must run after _schedule_on and _schedule_strategy exist, because it dereferences both.
    _apply_schedule_enabled();
    return page;
}

void OptionsPanel::_build_schedule_section(QWidget* content, QVBoxLayout* column)
{
    // Each dim label is registered in _schedule_controls, so it greys out with the schedule
    // switch.
    const auto dim_label = [&](const QString& text, const QFont& font = Fonts::SMALL()) {
        QLabel* lbl = base::label(content, text, font, Colors::TEXT_DIM);
        grey_when_disabled(lbl);
        _schedule_controls.push_back(lbl);
        return lbl;
    };

    column->addSpacing(10);
    inset_row(column)->addWidget(base::section_title(content, base::tr_key("options.schedule")));
    column->addSpacing(6);
    _schedule_on = check_box(content, base::tr_key("options.auto_backup"), Fonts::NORMAL(), Colors::TEXT);
    _schedule_on->setObjectName(QStringLiteral("schedule_enabled"));
    // The initial state defaults to off. The connect comes after setChecked, so loading does not
    // trigger a save.
    _schedule_on->setChecked(config::setting_bool(_settings, "schedule_enabled", false));
    connect(_schedule_on, &QCheckBox::toggled, this, [this] { _switch_schedule(); });
    inset_row(column)->addWidget(_schedule_on);

    // Time of day.
    const std::string time = config::setting_text(_settings, "schedule_time", "18:00");
    // Splits at the first colon: "7:30" gives "7" and "30". Without a colon the hour is "18" and
    // the minute "00". "18:" gives an empty minute, which show_stored writes as empty text.
    const auto colon = time.find(':');
    const QString hour
        = colon == std::string::npos ? QStringLiteral("18") : QString::fromStdString(time.substr(0, colon));
    const QString minute
        = colon == std::string::npos ? QStringLiteral("00") : QString::fromStdString(time.substr(colon + 1));
    QHBoxLayout* time_row = inset_row(column, 8);
    time_row->addWidget(dim_label(base::tr_key("options.time_label")));
    time_row->addSpacing(8);
    const auto make_spin = [&](int maximum, const QString& text, const char* name) {
        // Each box saves when focus leaves it and on every valueChanged.
        auto* spin = new TimeSpinBox(content, maximum, [this] { _save_schedule(); });
        spin->setObjectName(QString::fromUtf8(name));
        spin->setFont(Fonts::SMALL());
        spin->setFrame(false);
        spin->setMinimumWidth(QFontMetrics(Fonts::SMALL()).horizontalAdvance(QStringLiteral("000")) + 24);
        spin->setAlignment(Qt::AlignCenter);
        spin->show_stored(text);
        // Connected after show_stored, so showing the stored value does not save.
        connect(spin, &QSpinBox::valueChanged, this, [this] { _save_schedule(); });
        _schedule_controls.push_back(spin);
        return spin;
    };
    _hour = make_spin(23, hour, "schedule_hour");
    // A time of day reads hour first from the left in right-to-left languages too.
    auto* clock = new QWidget(content);
    clock->setLayoutDirection(Qt::LeftToRight);
    auto* clock_row = new QHBoxLayout(clock);
    clock_row->setContentsMargins(0, 0, 0, 0);
    clock_row->setSpacing(0);
    clock_row->addWidget(_hour);
    clock_row->addWidget(dim_label(QStringLiteral(":"), Fonts::BOLD()));
    _minute = make_spin(59, minute, "schedule_minute");
    clock_row->addWidget(_minute);
    time_row->addWidget(clock);
    time_row->addStretch(1);
    column->addSpacing(4);

    // Kinds of backup.
    inset_row(column, 6)->addWidget(dim_label(base::tr_key("options.sched_include_label")));
    // One box per KINDS entry, ticked when the stored schedule_include lists its value.
    for (std::size_t i = 0; i < KINDS.size(); ++i) {
        QCheckBox* box
            = check_box(content, QStringLiteral("  ") + base::tr_key(KINDS[i].key), Fonts::SMALL(), Colors::TEXT);
        box->setObjectName(QStringLiteral("schedule_include_") + QString::fromUtf8(KINDS[i].value));
        box->setChecked(list_holds(_settings, "schedule_include", KINDS[i].value));
        connect(box, &QCheckBox::toggled, this, [this] { _save_schedule(); });
        _kinds[i] = box;
        _schedule_controls.push_back(box);
        inset_row(column)->addWidget(box);
    }

    // Weekdays, Monday first, in two rows: seven boxes side by side are wider than the panel.
    // The fixed Latin text keeps its own width (else it sits at the left of a right-to-left page) and
    // its own direction (else the colon comes first).
    QHBoxLayout* days_title = inset_row(column, 4);
    QLabel* days = dim_label(QStringLiteral("Days:"));
    days->setLayoutDirection(Qt::LeftToRight);
    days_title->addWidget(days);
    days_title->addStretch(1);
    auto* day_grid = new QGridLayout;
    day_grid->setHorizontalSpacing(8);
    day_grid->setVerticalSpacing(0);
    inset_row(column)->addLayout(day_grid);
    for (std::size_t i = 0; i < WEEKDAYS.size(); ++i) {
        QCheckBox* box = check_box(content, QString::fromUtf8(WEEKDAYS[i]), Fonts::sans(8), Colors::TEXT_DIM);
        box->setObjectName(QStringLiteral("schedule_day_%1").arg(i));
        // Stored days are integers, and box i is ticked when schedule_days contains i.
        box->setChecked(list_holds(_settings, "schedule_days", static_cast<int>(i)));
        connect(box, &QCheckBox::toggled, this, [this] { _save_schedule(); });
        _days[i] = box;
        _schedule_controls.push_back(box);
        day_grid->addWidget(box, static_cast<int>(i / DAYS_PER_ROW), static_cast<int>(i % DAYS_PER_ROW));
    }
    // Column 4 lies right of the last used column (index 3). Stretching it keeps the day boxes
    // packed at the start of the row.
    day_grid->setColumnStretch(DAYS_PER_ROW, 1);

    // A run missed while the computer was off or asleep is made up at the next start or wake-up.
    _catch_up = check_box(
        content, QStringLiteral("  ") + base::tr_key("options.sched_catch_up"), Fonts::SMALL(), Colors::TEXT);
    _catch_up->setObjectName(QStringLiteral("schedule_catch_up"));
    // Catch-up defaults to on when not stored.
    _catch_up->setChecked(config::setting_bool(_settings, "schedule_catch_up", true));
    connect(_catch_up, &QCheckBox::toggled, this, [this] { _save_schedule(); });
    _schedule_controls.push_back(_catch_up);
    inset_row(column, 4)->addWidget(_catch_up);

    column->addSpacing(6);
    _schedule_status = wrapped(content, {}, FIELD_WRAP);
    _schedule_status->setObjectName(QStringLiteral("schedule_status"));
    inset_row(column)->addWidget(_schedule_status);
    // Shows the status from the stored settings before any edit.
    _show_schedule_status();

    // Offered or started whether the schedule is on or not; the runs follow the kinds above.
    inset_row(column, 8)->addWidget(wrapped(content, base::tr_key("options.drive_plug_label"), FIELD_WRAP));
    auto* plug = new QComboBox(content);
    plug->setObjectName(QStringLiteral("drive_plug_action"));
    plug->setFont(Fonts::SMALL());
    plug->setStyleSheet(QStringLiteral("QComboBox { background: %1; color: %2; border: none; padding: 2px 6px; }")
                            .arg(Colors::CARD.name(), Colors::TEXT.name()));
    // Each item's data is the stored value, and its text is the translation.
    for (const Kind& action : PLUG_ACTIONS)
        plug->addItem(base::tr_key(action.key), QString::fromUtf8(action.value));
    // findData returns -1 for an unknown stored value, and max clamps that to index 0 ("off"). A
    // missing setting selects "offer".
    plug->setCurrentIndex(std::max(
        0, plug->findData(QString::fromStdString(config::setting_text(_settings, "drive_plug_action", "offer")))));
    // Connected after the initial selection, so loading does not save. Stores the item data, not
    // the translated text.
    connect(plug, &QComboBox::currentIndexChanged, this, [this, plug] {
        _settings["drive_plug_action"] = plug->currentData().toString().toStdString();
        save_settings(_settings);
    });
    QHBoxLayout* plug_row = inset_row(column, 2);
    plug_row->addWidget(plug);
    plug_row->addStretch(1);
}

void OptionsPanel::_build_startup_section(QWidget* content, QVBoxLayout* column)
{
    inset_row(column)->addWidget(base::section_title(content, base::tr_key("options.startup_title")));
    column->addSpacing(4);
    _startup = check_box(
        content, QStringLiteral("  ") + base::tr_key("options.startup_check"), Fonts::NORMAL(), Colors::TEXT);
    _startup->setObjectName(QStringLiteral("options_startup"));
    // The box reflects startup::is_enabled, not a value in settings.
    _startup->setChecked(startup::is_enabled());
    connect(_startup, &QCheckBox::toggled, this, &OptionsPanel::_toggle_startup);
    inset_row(column)->addWidget(_startup);
    QHBoxLayout* hint_row = inset_row(column);
    hint_row->addSpacing(20);
    // The hint is indented 20 px to sit under the box text, and its wrap width shrinks by the same
    // 20 px.
    hint_row->addWidget(wrapped(content, base::tr_key("options.startup_hint"), HINT_WRAP - 20), 1);
}

void OptionsPanel::_build_alerts_section(QWidget* content, QVBoxLayout* column)
{
    inset_row(column)->addWidget(base::section_title(content, base::tr_key("options.alerts_title")));
    column->addSpacing(4);
    _alerts_status = wrapped(content, {}, FIELD_WRAP);
    _alerts_status->setObjectName(QStringLiteral("options_alerts_status"));
    inset_row(column)->addWidget(_alerts_status);
    column->addSpacing(4);
    base::ButtonStyle style;
    style.fg = Colors::ACCENT2;
    style.pady = 4;
    QPushButton* open = base::button(
        content, base::tr_key("options.alerts_btn"), [this] { _open_alerts(); }, style);
    open->setObjectName(QStringLiteral("options_alerts"));
    open->setFont(Fonts::SMALL());
    QHBoxLayout* row = inset_row(column);
    row->addWidget(open);
    row->addStretch(1);
    _show_alerts_status();
}

void OptionsPanel::_build_commands_section(QWidget* content, QVBoxLayout* column)
{
    inset_row(column)->addWidget(base::section_title(content, base::tr_key("options.commands_title")));
    // key serves as both the object name and the settings key. The slot captures the pointer to
    // the literal, which lives for the whole program.
    const auto command_field = [&](const char* caption, const char* key) {
        column->addSpacing(4);
        inset_row(column)->addWidget(base::label(content, base::tr_key(caption), Fonts::SMALL(), Colors::TEXT_DIM));
        auto* edit = new QLineEdit(QString::fromStdString(config::setting_text(_settings, key, "")), content);
        edit->setObjectName(QString::fromUtf8(key));
        edit->setFont(Fonts::mono(8));
        edit->setFrame(false);
        edit->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: none; padding: 3px; }")
                                .arg(Colors::CARD.name(), Colors::TEXT.name()));
        // Stored when the field is left or Return is pressed, as typed (trimmed).
        connect(edit, &QLineEdit::editingFinished, this, [this, edit, key] {
            _settings[key] = std::string(text::trim(edit->text().toStdString()));
            save_settings(_settings);
        });
        inset_row(column)->addWidget(edit);
        return edit;
    };
    _command_before = command_field("options.command_before", "run_command_before");
    _command_after = command_field("options.command_after", "run_command_after");
    column->addSpacing(4);
    inset_row(column)->addWidget(wrapped(content, base::tr_key("options.commands_hint"), FIELD_WRAP));
}

// A nullopt result stores nothing. Otherwise the returned entries are merged into the settings,
// saved, and the status line is refreshed.
void OptionsPanel::_open_alerts()
{
    const std::optional<Settings> chosen = AlertsDialog::open(this, _settings);
    if (!chosen)
        return;
    _settings.update(*chosen);
    save_settings(_settings);
    _show_alerts_status();
}

// Picks one of four texts from the two alert flags, both defaulting to off. Green when either
// channel is on, dim otherwise.
void OptionsPanel::_show_alerts_status()
{
    const bool email = config::setting_bool(_settings, "alert_email_enabled", false);
    const bool webhook = config::setting_bool(_settings, "alert_webhook_enabled", false);
    const char* key = email && webhook ? "options.alerts_both"
        : email                        ? "options.alerts_email"
        : webhook                      ? "options.alerts_webhook"
                                       : "options.alerts_off";
    _alerts_status->setText(base::tr_key(key));
    base::set_colors(_alerts_status, email || webhook ? Colors::GREEN : Colors::TEXT_DIM);
}

// Reads the box when called, so each start uses the current tick.
bool OptionsPanel::use_zip() const
{
    return _zip->isChecked();
}

void OptionsPanel::update_last_backup(const QString& ts)
{
    _last_backup->setText(ts);
}

// The result never goes below 0: stored 0 minus a step stays 0. Zero is displayed as unlimited.
void OptionsPanel::_change_keep_days(int delta)
{
    _settings["keep_days"] = std::max(0, config::setting_int(_settings, "keep_days", 0) + delta);
    save_settings(_settings);
    _show_keep_days();
    // The "saved" note stays until the single-shot timer clears it.
    _saved_note->setText(base::tr_key("options.saved"));
    _saved_timer.start();
}

void OptionsPanel::_show_keep_days()
{
    const int days = config::setting_int(_settings, "keep_days", 0);
    // Zero or a negative stored value shows the unlimited text in the accent colour.
    if (days <= 0) {
        _keep_days_value->setText(base::tr_key("options.keep_days_unlimited"));
        base::set_colors(_keep_days_value, Colors::ACCENT2);
    } else {
        _keep_days_value->setText(base::tr_key("options.keep_days_display", { { "days", days } }));
        base::set_colors(_keep_days_value, Colors::TEXT);
    }
}

// Trims the whole text, splits it into lines, trims each line and drops blanks. Order and
// duplicates are kept. For example, "  *.tmp \n\n cache/ " gives "*.tmp" and "cache/".
std::vector<std::string> OptionsPanel::_parse_patterns(const QString& text)
{
    std::vector<std::string> patterns;
    const std::string whole = text.toStdString();
    for (const std::string& line : text::split_lines(text::trim(whole))) {
        const std::string_view pattern = text::trim(line);
        if (!pattern.empty())
            patterns.emplace_back(pattern);
    }
    return patterns;
}

// Stores only when a save is pending, so hiding or destroying the panel without edits writes
// nothing.
void OptionsPanel::_flush_patterns()
{
    if (_patterns_timer.isActive())
        _store_patterns();
}

// Stops the timer first, so a pending timeout cannot store the same text again. The whole list is
// replaced, and an empty box stores an empty array.
void OptionsPanel::_store_patterns()
{
    _patterns_timer.stop();
    Settings list = Settings::array();
    for (const std::string& pattern : _parse_patterns(_exclude->toPlainText()))
        list.push_back(pattern);
    _settings["exclude_patterns"] = std::move(list);
    save_settings(_settings);
}

// Created on first use as a parentless tool-tip window. Because it has no parent, it is deleted
// when the panel is destroyed through the destroyed connection. It appears 20 px right and below
// the mark's top-left corner, in screen coordinates.
void OptionsPanel::_show_info_tip()
{
    if (!_info_tip) {
        _info_tip
            = base::label(nullptr, base::tr_key("options.keep_days_info"), Fonts::sans(9), Colors::TEXT, Colors::CARD);
        _info_tip->setObjectName(QStringLiteral("options_keep_days_tip"));
        _info_tip->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint);
        _info_tip->setContentsMargins(12, 8, 12, 8);
        _info_tip->setWordWrap(true);
        _info_tip->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        _info_tip->setFixedWidth(240 + 24);
        connect(this, &QObject::destroyed, _info_tip, &QObject::deleteLater);
    }
    _info_tip->adjustSize();
    _info_tip->move(_info_mark->mapToGlobal(QPoint(20, 20)));
    _info_tip->show();
}

void OptionsPanel::_hide_info_tip()
{
    if (_info_tip)
        _info_tip->hide();
}

// A click hides the tip when it is visible and shows it otherwise.
void OptionsPanel::_toggle_info_tip()
{
    if (_info_tip && _info_tip->isVisible())
        _hide_info_tip();
    else
        _show_info_tip();
}

// When enabling or disabling startup fails, the box reverts. The signal blocker stops that revert
// from calling this slot again. Nothing is stored in settings.
void OptionsPanel::_toggle_startup(bool on)
{
    const bool done = on ? startup::enable() : startup::disable();
    if (!done) {
        const QSignalBlocker quiet(_startup);
        _startup->setChecked(!on);
    }
}

// Rewrites every schedule key from the current controls on each call. The time comes from the
// displayed text, so "7" and "5" give "07:05", and typed text kept as invalid is stored as it is.
// Days are stored as indices with Monday as 0.
void OptionsPanel::_save_schedule()
{
    const QString time = pad_two(_hour->text()) + QLatin1Char(':') + pad_two(_minute->text());
    Settings days = Settings::array();
    for (std::size_t i = 0; i < _days.size(); ++i)
        if (_days[i]->isChecked())
            days.push_back(static_cast<int>(i));
    Settings include = Settings::array();
    for (std::size_t i = 0; i < KINDS.size(); ++i)
        if (_kinds[i]->isChecked())
            include.push_back(KINDS[i].value);
    _settings["schedule_enabled"] = _schedule_on->isChecked();
    _settings["schedule_time"] = time.toStdString();
    _settings["schedule_days"] = std::move(days);
    _settings["schedule_include"] = std::move(include);
    _settings["schedule_catch_up"] = _catch_up->isChecked();
    save_settings(_settings);
    _show_schedule_status();
}

// Saves before changing the enabled state, so the stored schedule_enabled matches the box.
void OptionsPanel::_switch_schedule()
{
    _save_schedule();
    _apply_schedule_enabled();
}

// The status shows the stored time text, which may be text that was stored as typed.
void OptionsPanel::_show_schedule_status()
{
    if (config::setting_bool(_settings, "schedule_enabled", false)) {
        _schedule_status->setText(
            base::tr_key("options.sched_daily", { { "time", config::setting_text(_settings, "schedule_time", "") } }));
        base::set_colors(_schedule_status, Colors::GREEN);
    } else {
        _schedule_status->setText(base::tr_key("options.sched_disabled"));
        base::set_colors(_schedule_status, Colors::TEXT_DIM);
    }
}

// _schedule_on is not in _schedule_controls, so the switch itself always stays usable.
void OptionsPanel::_apply_schedule_enabled()
{
    const bool on = _schedule_on->isChecked();
    for (QWidget* control : _schedule_controls)
        control->setEnabled(on);
    _schedule_strategy->set_choice_enabled(on);
}

// Focus loss on the pattern box stores at once, whether or not the timer is pending. Hovering the
// info mark shows or hides the tip, and a click toggles it and is consumed. All other events pass
// on to QFrame.
bool OptionsPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _exclude && event->type() == QEvent::FocusOut) {
        _store_patterns();
    } else if (watched == _info_mark) {
        switch (event->type()) {
        case QEvent::Enter:
            _show_info_tip();
            break;
        case QEvent::Leave:
            _hide_info_tip();
            break;
        case QEvent::MouseButtonRelease:
            _toggle_info_tip();
            return true;
        default:
            break;
        }
    }
    return QFrame::eventFilter(watched, event);
}

} // namespace velloran
