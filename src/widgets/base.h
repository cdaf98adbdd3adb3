#pragma once

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QRect>
#include <QScrollArea>
#include <QString>

#include "core/i18n/i18n.h"

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QApplication;
class QLabel;
class QPushButton;
class QScrollBar;
class QTabWidget;

// The one dark look of the program: palette, fonts and the widget factories every window uses.
namespace velloran {

struct Colors
{
    static inline const QColor BG { 0x1a, 0x1a, 0x2e };
    static inline const QColor PANEL { 0x16, 0x21, 0x3e };
    static inline const QColor CARD { 0x0f, 0x34, 0x60 };
    static inline const QColor ACCENT { 0xe9, 0x45, 0x60 };
    static inline const QColor ACCENT2 { 0x00, 0xb4, 0xd8 };
    static inline const QColor TEXT { 0xea, 0xea, 0xea };
    static inline const QColor TEXT_DIM { 0x88, 0x92, 0xa4 };
    static inline const QColor GREEN { 0x4e, 0xcc, 0xa3 };
    static inline const QColor ORANGE { 0xf4, 0xa2, 0x61 };
    static inline const QColor YELLOW { 0xff, 0xd1, 0x66 };
    static inline const QColor RED_DIM { 0xc0, 0x39, 0x2b };
    static inline const QColor WHITE { 0xff, 0xff, 0xff };

    // Pressed background of accent action buttons, pointer tooltips, dark text on green.
    static inline const QColor ACCENT_PRESSED { 0xc7, 0x36, 0x52 };
    static inline const QColor TOOLTIP_BG { 0x2a, 0x2a, 0x3e };
    static inline const QColor DARK_TEXT { 0x11, 0x11, 0x11 };
};

// Segoe UI falls back to the system sans-serif face and Consolas to the system fixed-width face, at the
// same point sizes. Functions rather than values: a QFont needs the running application.
struct Fonts
{
    static QFont NORMAL();
    static QFont BOLD();
    static QFont H1();
    static QFont H2();
    static QFont SMALL();
    static QFont SMALL_B();
    static QFont MONO();
    static QFont MONO_B();

    // One-off sizes that single widgets ask for.
    static QFont sans(int point_size, bool bold = false);
    static QFont mono(int point_size, bool bold = false);
};

} // namespace velloran

namespace velloran::base {

// The interface text for a dotted key, with its named values filled in (texts isolated, see isolate).
QString tr_key(std::string_view key, const std::vector<i18n::Arg>& values = {});

// Fusion with the dark palette, so that widgets no factory made (inputs, check boxes, the folder
// chooser) match the rest. Called once, right after the application object exists.
void apply_theme(QApplication& app);

// Text and background colours of a label or frame; a null background keeps the current one.
void set_colors(QWidget* widget, const QColor& fg, const QColor& bg = {});

QLabel* label(QWidget* parent, const QString& text = {}, const QFont& font = Fonts::NORMAL(),
    const QColor& fg = Colors::TEXT, const QColor& bg = Colors::BG);

// A label that wraps its text at word boundaries and asks its layout for the height the text needs at
// the width it was given, so that a longer translation grows the layout instead of being cut.
QLabel* wrap_label(QWidget* parent, const QString& text = {}, const QFont& font = Fonts::NORMAL(),
    const QColor& fg = Colors::TEXT, const QColor& bg = Colors::BG);

// Set to true on widgets that shorten their text on purpose and show it whole in a tooltip.
inline constexpr const char* ELIDES_PROPERTY = "velloran_elides";

// A one-line label for a space it cannot grow: a text longer than the space ends in "…" (or loses its
// middle, for paths) and shows whole in the tooltip, unless the caller shows it whole another way.
// text() stays the whole text.
QLabel* elided_label(QWidget* parent, const QString& text = {}, const QFont& font = Fonts::NORMAL(),
    const QColor& fg = Colors::TEXT, const QColor& bg = Colors::BG, Qt::TextElideMode mode = Qt::ElideRight,
    bool tooltip = true);

// A borderless pointer tooltip window (deleted with owner) and showing it near a screen point: a text
// wider than half the screen wraps (paths also after each separator), and the window is moved so that
// it stays on the screen of that point.
QLabel* tip_window(QWidget* owner, const QFont& font, const QColor& fg, const QColor& bg, const QMargins& margins);
void show_tip(QLabel* tip, const QString& text, const QPoint& global_pos);

// Right-to-left layout for the languages written that way; everything made afterwards mirrors.
void apply_language_direction(QApplication& app);

// A text from outside the catalogue (a path, an address, a subject) kept in one piece with its own
// direction inside right-to-left text: wrapped in a first-strong isolate when the interface runs right to
// left, else unchanged. tr_key does the same for the texts it fills in.
QString isolate(const QString& text);

struct ButtonStyle
{
    QColor bg = Colors::CARD;
    QColor fg = Colors::TEXT;
    int padx = 12;
    int pady = 6;
    QColor active_bg = Colors::ACCENT;
    QColor active_fg = Colors::WHITE;
};

// White on the accent colour, darker while pressed: the buttons that start and stop runs.
ButtonStyle accent_button_style(int padx, int pady);

// A flat push button with a hand pointer; the active colours show while hovered or pressed.
QPushButton* button(
    QWidget* parent, const QString& text, std::function<void()> action = {}, const ButtonStyle& style = {});
void restyle_button(QPushButton* button, const ButtonStyle& style);

QFrame* separator(QWidget* parent, const QColor& colour = Colors::CARD);
QLabel* section_title(QWidget* parent, const QString& text);
QFrame* card_frame(QWidget* parent);
QFrame* panel_frame(QWidget* parent);
QFrame* bg_frame(QWidget* parent);

// Takes every item but the trailing stretch out of a list of rows. The row widgets are hidden now and
// deleted at the next turn of the event loop: a rebuild may come from a click inside one of them.
void clear_rows(QLayout* rows);
QScrollBar* make_scrollbar(QWidget* parent, Qt::Orientation orientation = Qt::Vertical);

// Notebook tabs: CARD tabs in dim bold text, the selected one PANEL with ACCENT2 text.
void apply_notebook_style(QTabWidget* notebook);

// The w x h rectangle centred over outer, rounded down (it may stick out of a small outer).
QRect centered_in(const QRect& outer, int w, int h);

} // namespace velloran::base

namespace velloran {

// A page of the main window's notebook. The window calls refresh() when the page is selected, for the
// pages that need fresh data then; a page that needs none keeps the empty default.
class Page : public QFrame
{
    Q_OBJECT

public:
    explicit Page(QWidget* parent);

    virtual void refresh() { }
};

// How a run of any kind ended, as its page reports it: the one path by which the main window follows
// every run (tray notification, alerts).
struct RunOutcome
{
    std::string kind; // run_hooks::KIND_*
    // Started by the schedule, a catch-up, the tray or the drive rather than by the page's own button.
    bool unattended = false;
    // False when a start check or the command before the run stopped it; reason says why.
    bool started = true;
    std::string reason;
    int ok = 0;
    int skipped = 0;
    int errors = 0;
    std::time_t began = 0; // the run's ERR lines are those logged since
};
using RunDone = std::function<void(const RunOutcome&)>;

// A page that runs backups and reports each run's outcome (on the interface thread) to one receiver.
class RunReporter
{
public:
    virtual ~RunReporter() = default;
    void set_run_done(RunDone done) { _run_done = std::move(done); }

protected:
    void _report(const RunOutcome& outcome) const
    {
        if (_run_done)
            _run_done(outcome);
    }

private:
    RunDone _run_done;
};

// A page whose kind of backup the scheduler and the tray's back-up-now entry start. The call starts the
// work on a worker and returns; a precondition that fails is reported by the page in the activity log
// and as an outcome that did not start.
class ScheduledBackup : public RunReporter
{
public:
    virtual ~ScheduledBackup() = default;
    virtual void run_backup_scheduled() = 0;
};

// A vertically scrolling container. Rows go into inner(), which always spans the visible width and
// keeps the height its content asks for; the wheel scrolls the container under the pointer.
class ScrollableFrame : public QScrollArea
{
    Q_OBJECT

public:
    explicit ScrollableFrame(QWidget* parent, const QColor& bg = Colors::PANEL);

    QFrame* inner() const { return _inner; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _fit_inner();

    QFrame* _inner;
};

} // namespace velloran
