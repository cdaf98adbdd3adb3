/*
 * Builds and runs the main window. It loads the settings and language, lays out the header, status
 * bar, tabbed pages and footer, and wires each page's progress and status to the footer. The
 * clock, timers, run starts, notifications, drive check, offers and alerts all go through _hooks;
 * the constructor fills any hook the caller left empty with a default, and the scheduler reaches
 * them through _hooks as well. Pages start as placeholders that set_page swaps for the real ones,
 * and every page that reports runs feeds _on_run_done. Self-re-arming delays drive the drive poll
 * and the status refresh, and the tray, when present, keeps the program running after the window
 * closes.
 */
#include "app/main_window.h"

#include "app/info_dialogs.h"
#include "app/single_instance.h"
#include "app/sleep_watch.h"
#include "app/tray_manager.h"
#include "core/alerts/alert_send.h"
#include "core/common/constants.h"
#include "core/common/text_util.h"
#include "core/i18n/i18n.h"
#include "core/log/log_dashboard.h"
#include "core/log/logger.h"
#include "core/schedule/drive_plug.h"
#include "platform/system.h"
#include "widgets/base.h"
#include "widgets/browser/browser_tab.h"
#include "widgets/databases/mysql_tab.h"
#include "widgets/databases/sqlserver_tab.h"
#include "widgets/dialogs.h"
#include "widgets/files/backup_tab.h"
#include "widgets/footer.h"
#include "widgets/header.h"
#include "widgets/log/log_tab.h"
#include "widgets/mail/email_tab.h"
#include "widgets/offsite/offsite_sender.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLibraryInfo>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>

#include <cstdint>
#include <limits>
#include <thread>

namespace velloran {

namespace {

constexpr int WINDOW_W = 1050;
constexpr int WINDOW_H = 670;
// Pixels between the top of the primary screen and the window; the window is centred only
// horizontally.
constexpr int WINDOW_TOP = 30;
// The drive is checked every 5 s, and each check schedules the next one.
constexpr int DRIVE_POLL_MS = 5000;

// Ties a page to the translation key of its tab caption. The order of PAGE_CAPTIONS is the tab
// order, and set_page and _on_page_changed use a PageId's value as the tab index, so the two
// orders must match.
struct PageCaption
{
    PageId id;
    const char* key;
};

constexpr std::array<PageCaption, PAGE_COUNT> PAGE_CAPTIONS { {
    { PageId::file_backup, "tabs.file_backup" },
    { PageId::mysql, "tabs.mysql_backup" },
    { PageId::sqlserver, "tabs.sqlserver_backup" },
    { PageId::email, "tabs.email_backup" },
    { PageId::browser, "tabs.archive_browser" },
    { PageId::log, "tabs.log" },
} };

// Division rounded towards minus infinity, where C++ `/` truncates towards zero. For example, -30
// / 60 gives 0, the remainder -30 is non-zero and the signs differ, so 1 is subtracted and the
// result is -1. 7 / 2 gives 3 with no adjustment because the signs agree.
std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

QString menu_style()
{
    // %2 (text) and %3/%4 (highlight) serve both the bar and its drop-down menus, and %1 is reused
    // as the separator colour.
    return QStringLiteral("QMenuBar { background: %1; color: %2; border: none; }"
                          "QMenuBar::item { background: transparent; padding: 4px 10px; }"
                          "QMenuBar::item:selected, QMenuBar::item:pressed { background: %3; color: %4; }"
                          "QMenu { background: %5; color: %2; border: none; }"
                          "QMenu::item { padding: 5px 24px 5px 24px; }"
                          "QMenu::item:selected { background: %3; color: %4; }"
                          "QMenu::separator { height: 1px; background: %1; margin: 3px 0; }")
        .arg(Colors::CARD.name(), Colors::TEXT.name(), Colors::ACCENT.name(), Colors::WHITE.name(),
            Colors::PANEL.name());
}

// The text of key with a keyboard mnemonic ("&") not yet in used: its first letter of an alphabet that
// the language's keyboard types. Texts without one (Chinese, Japanese, Korean, Arabic) get "(&X)"
// with the Latin letter given, as is usual there.
QString with_mnemonic(const char* key, char latin, QString& used)
{
    // Each menu level passes its own `used` string, so a letter only has to be unique among the
    // siblings of one menu. In English, "Program" with an empty `used` becomes "&Program" and
    // records "p".
    QString text = base::tr_key(key);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const QChar::Script script = c.script();
        if (!c.isLetter() || used.contains(c.toLower())
            || (script != QChar::Script_Latin && script != QChar::Script_Cyrillic && script != QChar::Script_Greek))
            continue;
        used += c.toLower();
        return text.insert(i, QLatin1Char('&'));
    }
    // No usable letter was found, so the given Latin letter is used. If it is already taken, the
    // first untaken letter from A onwards replaces it; for example, 'P' taken gives 'A' if free.
    QChar letter = QLatin1Char(latin);
    for (char c = 'A'; used.contains(letter.toLower()) && c <= 'Z'; ++c)
        letter = QLatin1Char(c);
    used += letter.toLower();
    return text + QStringLiteral("(&") + letter + QLatin1Char(')');
}

// Qt's own catalogue (qtbase_XX.qm) for a language of the program: the folder chooser and Qt's stock
// texts follow the program's language. Swedish has none and stays English.
QString qt_catalogue(const std::string& code)
{
    // "br" and "pt" both map to the Brazilian Portuguese catalogue, and "zh" to simplified
    // Chinese. Every other code is used as it stands, so a language Qt has no file for simply
    // fails to load later.
    if (code == "br" || code == "pt")
        return QStringLiteral("qtbase_pt_BR");
    if (code == "zh")
        return QStringLiteral("qtbase_zh_CN");
    return QStringLiteral("qtbase_") + QString::fromStdString(code);
}

std::string settings_language(const Settings& settings)
{
    const auto it = settings.find("language");
    // A missing or non-string "language" entry falls back to English.
    return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string("en");
}

// The page caption's key of a kind of run.
const char* caption_of(const std::string& kind)
{
    // Any kind not listed here, "file" included, gets the file backup caption.
    if (kind == "mysql")
        return "tabs.mysql_backup";
    if (kind == "sqlserver")
        return "tabs.sqlserver_backup";
    if (kind == "email")
        return "tabs.email_backup";
    return "tabs.file_backup";
}

// Pages the scheduler starts through ScheduledBackup, by kind.
constexpr std::array<std::pair<std::string_view, PageId>, 3> SCHEDULED_PAGES { {
    { "mysql", PageId::mysql },
    { "sqlserver", PageId::sqlserver },
    { "email", PageId::email },
} };

} // namespace

// Delegates with only the clock set; the constructor below fills every other hook with its
// default.
VelloranApp::VelloranApp(Clock now)
    : VelloranApp(Hooks { std::move(now), {}, {}, {}, {}, {}, {} })
{ }

VelloranApp::VelloranApp(Hooks hooks)
    : _settings(config::load())
    , _hooks(std::move(hooks))
    , _scheduler(Scheduler::Hooks {
          [this] { return _hooks.now(); },
          [this](int ms, std::function<void()> fn) { _hooks.delay(ms, std::move(fn)); },
          [this](const std::string& kind, const std::string& strategy, bool silent) {
              _hooks.run(kind, strategy, silent);
          },
          [this](const QString& text, const QColor& colour) { _footer->set_status(text, colour); },
          [this](const QString& title, const QString& text) { _hooks.notify(title, text); },
          [this](const alerts::Report& report) { _hooks.alert(report); },
      })
{
    if (!_hooks.now)
        _hooks.now = [] { return std::time(nullptr); };
    if (!_hooks.delay)
        _hooks.delay = [this](int ms, std::function<void()> fn) { QTimer::singleShot(ms, this, std::move(fn)); };
    if (!_hooks.run)
        _hooks.run = [this](const std::string& kind, const std::string& strategy, bool silent) {
            _run_kind(kind, strategy, silent);
        };
    if (!_hooks.notify)
        _hooks.notify = [this](const QString& title, const QString& text) {
            if (_tray)
                _tray->notify(title, text);
        };
    if (!_hooks.drive_connected)
        _hooks.drive_connected = system::usb_connected;
    if (!_hooks.offer)
        _hooks.offer = [this](const QString& title, const QString& text, std::function<void()> on_click) {
            if (_tray)
                _tray->notify(title, text, std::move(on_click));
        };
    if (!_hooks.alert)
        _hooks.alert = [this](const alerts::Report& report) {
            // The network waits on a worker; its outcome goes to the activity log only.
            std::thread([settings = _settings, report] { alerts::send(settings, report); }).detach();
        };

    i18n::load(settings_language(_settings));
    _qt_translator = std::make_unique<QTranslator>();
    // Qt's own catalogue is loaded only for languages other than English, and it is installed only
    // if loading succeeds.
    if (i18n::get_lang() != "en"
        && _qt_translator->load(qt_catalogue(i18n::get_lang()), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(_qt_translator.get());
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        base::apply_language_direction(*app);

    setWindowTitle(QString::fromUtf8(APP_NAME));
    base::set_colors(this, Colors::TEXT, Colors::BG);
    setFixedSize(WINDOW_W, WINDOW_H);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        // Centred horizontally on the primary screen, WINDOW_TOP pixels below its top edge.
        move(base::centered_in(area, WINDOW_W, WINDOW_H).left(), area.top() + WINDOW_TOP);
    }
    const QString icon_path = QString::fromStdString((resource_dir() / "velloran_icon.ico").string());
    if (QFileInfo::exists(icon_path))
        setWindowIcon(QIcon(icon_path));

    _build_menu();

    auto* central = new QWidget(this);
    base::set_colors(central, Colors::TEXT, Colors::BG);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _header = new Header(central, _settings);
    column->addWidget(_header);
    column->addWidget(_build_status_bar(central));
    _footer = new Footer(central);
    _notebook = new QTabWidget(central);
    _notebook->setObjectName(QStringLiteral("notebook"));
    base::apply_notebook_style(_notebook);
    column->addWidget(_notebook, 1);
    column->addWidget(_footer);
    setCentralWidget(central);
    // Fills the notebook with all six tabs before the real pages below replace their placeholders.
    _build_tabs();
    auto* browser = new BrowserTab(_notebook, _settings);
    const FooterCallbacks footer = _footer->callbacks();
    // Each tab type takes the footer callbacks in its own parameter order, so the arguments differ
    // from call to call.
    browser->set_footer_callbacks(
        footer.set_status, footer.start_progress, footer.stop_progress, footer.set_cancel_callback);
    set_page(PageId::browser, browser);
    auto* mysql = new MySQLTab(_notebook, _settings);
    mysql->set_footer_callbacks(
        footer.start_progress, footer.stop_progress, footer.set_cancel_callback, footer.set_status);
    set_page(PageId::mysql, mysql);
    auto* sqlserver = new SQLServerTab(_notebook, _settings);
    sqlserver->set_footer_callbacks(
        footer.start_progress, footer.stop_progress, footer.set_cancel_callback, footer.set_status);
    set_page(PageId::sqlserver, sqlserver);
    auto* email = new EmailTab(_notebook, _settings);
    email->set_footer_callbacks(
        footer.start_progress, footer.stop_progress, footer.set_cancel_callback, footer.set_status);
    set_page(PageId::email, email);
    set_page(PageId::log, new LogTab(_notebook));
    // Every page that runs backups reports the end of each run here.
    for (Page* p : _pages)
        if (auto* reporter = dynamic_cast<RunReporter*>(p))
            reporter->set_run_done([this](const RunOutcome& run) { _on_run_done(run); });
    // Connected after all set_page calls. set_page also blocks the notebook's signals while it
    // swaps tabs.
    connect(_notebook, &QTabWidget::currentChanged, this, &VelloranApp::_on_page_changed);

    // These calls run last because they may call back into the footer, the header or the pages
    // straight away or through timers.
    _poll_drive();
    _refresh_status_bar_every_minute();
    _start_scheduler();
    _check_for_updates(true);
    _setup_tray();
}

VelloranApp::~VelloranApp()
{
    // The pages keep references to _settings, which members outlive only until this body ends; the
    // pages go first, so nothing they do on their way out (a field losing focus saves) reaches freed memory.
    delete takeCentralWidget();
}

void VelloranApp::_build_menu()
{
    QMenuBar* bar = menuBar();
    bar->setStyleSheet(menu_style());
    bar->setFont(Fonts::NORMAL());

    // Holds the letters taken by top-level menus. Program and Schedule items each get their own
    // set.
    QString bar_keys;
    QMenu* program = bar->addMenu(with_mnemonic("menu.program", 'P', bar_keys));
    program->setObjectName(QStringLiteral("program_menu"));
    QString program_keys;
    program->addAction(with_mnemonic("menu.about", 'A', program_keys), this, [this] { _show_about(); });
    program->addSeparator();
    program->addAction(with_mnemonic("menu.user_guide", 'G', program_keys), this, [this] { _show_guide(); });
    program->addSeparator();
    program->addAction(
        with_mnemonic("menu.check_updates", 'U', program_keys), this, [this] { _check_for_updates(false); });
    program->addSeparator();
    QMenu* languages = program->addMenu(with_mnemonic("menu.language", 'L', program_keys));
    languages->setObjectName(QStringLiteral("language_menu"));
    auto* group = new QActionGroup(languages);
    group->setExclusive(true);
    const std::string current = i18n::get_lang();
    for (const i18n::Language& lang : i18n::SUPPORTED) {
        QAction* action = languages->addAction(QString::fromUtf8(lang.name.data(), qsizetype(lang.name.size())));
        action->setCheckable(true);
        // The action group keeps exactly one language checked. A click only calls
        // _change_language, which asks about restarting.
        action->setChecked(lang.code == current);
        action->setData(QString::fromUtf8(lang.code.data(), qsizetype(lang.code.size())));
        group->addAction(action);
        connect(action, &QAction::triggered, this, [this, code = std::string(lang.code)] { _change_language(code); });
    }

    QMenu* schedule = bar->addMenu(with_mnemonic("menu.schedule", 'S', bar_keys));
    schedule->setObjectName(QStringLiteral("schedule_menu"));
    QString schedule_keys;
    schedule->addAction(with_mnemonic("menu.postpone", 'P', schedule_keys), this, &VelloranApp::_on_postpone);
    schedule->addAction(with_mnemonic("menu.skip", 'K', schedule_keys), this, &VelloranApp::_on_skip);

    // F10 opens the menu bar, as in other desktop programs.
    auto* f10 = new QShortcut(QKeySequence(Qt::Key_F10), this);
    connect(f10, &QShortcut::activated, this, [bar] {
        // Guards against a menu bar that has no menus.
        if (!bar->actions().isEmpty())
            bar->setActiveAction(bar->actions().first());
    });
}

QWidget* VelloranApp::_build_status_bar(QWidget* parent)
{
    QFrame* bar = base::panel_frame(parent);
    bar->setFixedHeight(28);
    auto* line = new QHBoxLayout(bar);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(0);
    _last_backup = base::label(bar, {}, Fonts::SMALL(), Colors::TEXT_DIM, Colors::PANEL);
    _last_backup->setObjectName(QStringLiteral("status_last_backup"));
    _last_backup->setContentsMargins(12, 5, 12, 5);
    line->addWidget(_last_backup);
    QFrame* rule = base::separator(bar, Colors::CARD);
    // The rule is 28 - 2*4 = 20 px tall, which leaves 4 px above and below inside the 28 px bar.
    rule->setFixedSize(1, 28 - 2 * 4);
    line->addWidget(rule, 0, Qt::AlignVCenter);
    _state = base::label(bar, {}, Fonts::SMALL_B(), Colors::TEXT_DIM, Colors::PANEL);
    _state->setObjectName(QStringLiteral("status_state"));
    _state->setContentsMargins(12, 5, 12, 5);
    line->addWidget(_state);
    line->addStretch(1);
    // Fills both labels at once instead of waiting for the first minute's refresh.
    _update_status_bar();
    return bar;
}

void VelloranApp::_build_tabs()
{
    // Created in this order, each wired to the footer as it comes; shown in page order below.
    const FooterCallbacks footer = _footer->callbacks();
    // The offsite sender belongs to the window, not to a tab. _on_run_done calls it after each
    // started run.
    _offsite = new OffsiteSender(this, _settings, footer);
    auto* backup = new BackupTab(_notebook, _settings, [this](const backup_engine::BackupResult& result) {
        _on_backup_done(result);
    });
    backup->set_footer_callbacks(footer.set_status, footer.start_progress, footer.stop_progress,
        footer.set_cancel_callback);
    // The file backup page is real from the start. The other five get empty Page placeholders that
    // set_page later replaces.
    _pages[static_cast<std::size_t>(PageId::file_backup)] = backup;
    for (PageId id : { PageId::browser, PageId::mysql, PageId::sqlserver, PageId::email, PageId::log })
        _pages[static_cast<std::size_t>(id)] = new Page(_notebook);
    for (const PageCaption& page : PAGE_CAPTIONS)
        _notebook->addTab(_pages[static_cast<std::size_t>(page.id)], base::tr_key(page.key));
}

void VelloranApp::set_page(PageId id, Page* page)
{
    // The tab index is the PageId value, which relies on PAGE_CAPTIONS order.
    const int index = static_cast<int>(id);
    Page* old = _pages[static_cast<std::size_t>(id)];
    // Without the blocker, removing and inserting the tab would emit currentChanged and refresh a
    // page while it is half swapped.
    const QSignalBlocker quiet(_notebook);
    const bool selected = _notebook->currentIndex() == index;
    const QString caption = _notebook->tabText(index);
    _notebook->removeTab(index);
    // Keeps the caption and the selection, so the swap cannot be seen. The placeholder is deleted
    // only after the notebook no longer holds it.
    _notebook->insertTab(index, page, caption);
    if (selected)
        _notebook->setCurrentIndex(index);
    _pages[static_cast<std::size_t>(id)] = page;
    delete old;
}

BackupTab* VelloranApp::backup_tab() const { return qobject_cast<BackupTab*>(page(PageId::file_backup)); }

void VelloranApp::_on_backup_done(const backup_engine::BackupResult&)
{
    // The result is unused. The browser is refreshed so the new archive shows, and the status bar
    // so the age restarts.
    page(PageId::browser)->refresh();
    _update_status_bar();
}

void VelloranApp::_on_run_done(const RunOutcome& run)
{
    const std::time_t now = _hooks.now();
    const std::string page = i18n::t(caption_of(run.kind));
    // A started run always goes offsite. Tray notification and alert follow only when errors is
    // non-zero; file runs use their own text, and other kinds name their page.
    if (run.started) {
        // The new items go offsite once the page is idle, whatever the run's errors.
        _offsite->after_run(run.kind);
        if (run.errors == 0)
            return;
        _hooks.notify(base::tr_key("tray.backup_error_title"),
            run.kind == "file" ? base::tr_key("tray.backup_error_text", { { "err", run.errors } })
                               : base::tr_key("tray.run_error_text", { { "page", page }, { "err", run.errors } }));
        _hooks.alert(alerts::run_report(run.kind, run.began, run.ok, run.skipped, run.errors, now));
        return;
    }
    // A start by hand showed its reason in a dialog.
    if (!run.unattended)
        return;
    _hooks.notify(base::tr_key("tray.not_started_title"), base::tr_key("tray.not_started_text", { { "page", page } }));
    // A failing command before the run stops every kind of a plan, and a made-up run that cannot start is
    // followed by the day's scheduled one: one alert a day tells it.
    const std::string day = text::format_local(now, "%Y-%m-%d");
    // The day is the local calendar date. A second unstarted run on the same date notifies the
    // tray but sends no alert, and the first one on a new date alerts again.
    if (day == _not_started_alert_day)
        return;
    _not_started_alert_day = day;
    _hooks.alert(alerts::not_started_report(run.kind, run.reason, now));
}

void VelloranApp::_start_scheduler()
{
    _scheduler.start(_settings);
    // The watch is parented to the window, so Qt deletes it with the window. A wake from sleep
    // lets the scheduler catch up.
    new SleepWatch(this, [this] { _on_wake(); });
}

void VelloranApp::_on_wake()
{
    _scheduler.wake();
}

void VelloranApp::_run_kind(const std::string& kind, const std::string& strategy, bool silent)
{
    // File runs need a BackupTab and receive fresh footer callbacks. A missing or differently
    // typed page skips the run without notice.
    if (kind == "file") {
        if (BackupTab* tab = backup_tab())
            tab->run_backup(_footer->callbacks(), strategy, silent);
        return;
    }
    // Kinds found neither here nor as "file" start nothing.
    for (const auto& [name, id] : SCHEDULED_PAGES)
        if (name == kind)
            if (auto* scheduled = dynamic_cast<ScheduledBackup*>(page(id)))
                scheduled->run_backup_scheduled();
}

void VelloranApp::_setup_tray()
{
    // Without a system tray, _tray stays empty: closing the window ends the program and tray
    // notifications are dropped.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    _tray = std::make_unique<TrayManager>(
        QString::fromUtf8(APP_NAME), [this] { _show_window(); }, [this] { _on_tray_backup(); },
        [this] { _quit_app(); });
    _tray->start();
    // Hidden in the tray is the normal state now: closing the window or a dialog must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);
}

void VelloranApp::closeEvent(QCloseEvent* event)
{
    // With a tray, closing only hides. Quitting goes through the tray's quit action and _quit_app.
    if (_tray) {
        event->ignore();
        _hide_to_tray();
        return;
    }
    QMainWindow::closeEvent(event);
}

void VelloranApp::_hide_to_tray()
{
    hide();
}

void VelloranApp::_on_postpone()
{
    // Minimised rather than hidden, so the window stays on the taskbar until the reminder after
    // REMINDER_MS brings it back.
    logger::try_write("Backup postponed 30 minutes.", "SKIP");
    _footer->set_status(base::tr_key("footer.reminding"), Colors::ORANGE);
    showMinimized();
    _hooks.delay(REMINDER_MS, [this] { _remind(); });
}

void VelloranApp::_remind()
{
    _bring_to_front();
    _footer->set_status(base::tr_key("footer.reminder_status"), Colors::ORANGE);
    dialogs::show_info(this, base::tr_key("reminder.title"), base::tr_key("reminder.text"));
}

void VelloranApp::_on_skip()
{
    // Only logs and hides the window; nothing here changes the scheduler.
    logger::try_write("Backup skipped for today.", "SKIP");
    _hide_to_tray();
}

void VelloranApp::_on_tray_backup()
{
    // Queued, so the tray's callback returns before the window is raised.
    QMetaObject::invokeMethod(
        this,
        [this] {
            _bring_to_front();
            // The plan is taken when the delay starts, and after TRAY_BACKUP_DELAY_MS it runs with
            // false as the second argument, where the drive-plug start passes true.
            _hooks.delay(TRAY_BACKUP_DELAY_MS, [this, plan = _scheduler.plan()] { _scheduler.run(plan, false); });
        },
        Qt::QueuedConnection);
}

void VelloranApp::_on_page_changed(int index)
{
    // Only the archive browser and the log are refreshed on selection, since their content may
    // have changed while they were hidden.
    if (index == static_cast<int>(PageId::browser) || index == static_cast<int>(PageId::log))
        _pages[static_cast<std::size_t>(index)]->refresh();
}

void VelloranApp::_poll_drive()
{
    _header->refresh_usb();
    // The hook is asked about the configured "target" setting; an absent setting passes an empty
    // text.
    const bool present = _hooks.drive_connected(config::setting_text(_settings, "target", ""));
    // _drive_present is empty before the first poll, so a drive already present at start-up never
    // counts as plugged in. Only a change from absent to present does.
    const bool plugged = _drive_present && !*_drive_present && present;
    _drive_present = present;
    if (plugged)
        _on_drive_plugged();
    _hooks.delay(DRIVE_POLL_MS, [this] { _poll_drive(); });
}

void VelloranApp::_on_drive_plugged()
{
    // The action is read from the scheduler's settings, not from _settings. Any value other than
    // "offer" or "start" does nothing, and so does a file backup that drive_plug does not find
    // due.
    const std::string action = config::setting_text(_scheduler.settings(), "drive_plug_action", "offer");
    if ((action != "offer" && action != "start")
        || !drive_plug::backup_due(drive_plug::last_file_backup(), _hooks.now()))
        return;
    if (action == "start") {
        logger::try_write("Backup drive connected; starting a backup.", "INFO");
        // "start" runs the current plan at once with true. "offer" shows a tray message whose
        // click goes through _on_tray_backup.
        _scheduler.run(_scheduler.plan(), true);
        return;
    }
    _hooks.offer(base::tr_key("tray.drive_offer_title"), base::tr_key("tray.drive_offer_text"),
        [this] { _on_tray_backup(); });
}

void VelloranApp::_refresh_status_bar_every_minute()
{
    // Re-arms itself after each refresh, so it keeps running for the life of the window.
    _hooks.delay(STATUS_REFRESH_MS, [this] {
        _update_status_bar();
        _refresh_status_bar_every_minute();
    });
}

void VelloranApp::_update_status_bar()
{
    std::optional<log_dashboard::Run> run;
    try {
        // Reads the whole log, since the last file run can lie anywhere in it.
        run = log_dashboard::last_file_run(logger::read_last(std::numeric_limits<std::size_t>::max()));
    } catch (const std::exception&) {
        // An unreadable log knows no backup, like a missing one.
    }
    const std::optional<std::time_t> when = run ? logger::parse_timestamp(run->stamp) : std::nullopt;
    // An unreadable log, no file run, or a time stamp that cannot be parsed all show "no backup
    // yet" and an unknown state.
    if (!when) {
        _last_backup->setText(base::tr_key("status.no_backup_yet"));
        base::set_colors(_last_backup, Colors::TEXT_DIM);
        _state->setText(base::tr_key("status.state_unknown"));
        base::set_colors(_state, Colors::TEXT_DIM);
        return;
    }

    // Rounded down also for a time stamp in the future (clock moved back): -30 s is -1 minute.
    const std::int64_t age = static_cast<std::int64_t>(_hooks.now()) - static_cast<std::int64_t>(*when);
    // Age 5400 s gives 1 hour, so the hours text shows 1. Age 90000 s gives 25 hours and 1 day, so
    // the days text shows 1.
    const std::int64_t hours = floor_div(age, 3600);
    const std::int64_t days = floor_div(age, 86400);
    QString age_text;
    if (hours < 1)
        age_text = base::tr_key("status.age_minutes", { { "m", floor_div(age, 60) } });
    else if (hours < 24)
        age_text = base::tr_key("status.age_hours", { { "h", hours } });
    else
        age_text = base::tr_key("status.age_days", { { "d", days } });
    _last_backup->setText(base::tr_key("status.last_backup", { { "age", age_text.toStdString() } }));
    base::set_colors(_last_backup, Colors::TEXT_DIM);

    // A failed last run shows as failed whatever its age.
    if (run->failed) {
        _state->setText(base::tr_key("status.state_failed"));
        base::set_colors(_state, Colors::ACCENT);
        return;
    }
    // Stale from two whole days on, that is an age of at least 172800 s, when the state turns
    // orange instead of green.
    const bool stale = days >= 2;
    _state->setText(base::tr_key(stale ? "status.state_warning" : "status.state_safe"));
    base::set_colors(_state, stale ? Colors::ORANGE : Colors::GREEN);
}

void VelloranApp::_center_on_self(QWidget* dialog, int w, int h)
{
    // Flushes pending layout requests so the window's geometry and the dialog's size are settled
    // before the dialog is placed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QRect box = base::centered_in(geometry(), w, h);
    dialog->setGeometry(box);
}

void VelloranApp::_check_for_updates(bool silent)
{
    // Posted through the application object, which outlives this window; the pointer drops a result
    // that arrives after the window has gone.
    updater::check_async([self = QPointer<VelloranApp>(this), silent](updater::UpdateInfo info) mutable {
        // The checker's callback may run off the GUI thread. Posting to qApp runs the result on
        // the GUI thread, and the QPointer turns into null once the window is gone.
        QMetaObject::invokeMethod(
            qApp,
            [self = std::move(self), info = std::move(info), silent] {
                if (self)
                    self->_show_update_result(info, silent);
            },
            Qt::QueuedConnection);
    });
}

QDialog* VelloranApp::_show_update_result(const updater::UpdateInfo& info, bool silent)
{
    // No form means nothing to show, such as a silent check that found no newer version, and the
    // caller receives nullptr.
    const std::optional<UpdateForm> form = update_form(info, silent);
    if (!form)
        return nullptr;
    auto* dialog = new UpdateDialog(this, info, *form);
    _center_on_self(dialog, UpdateDialog::WIDTH, UpdateDialog::HEIGHT);
    dialog->show();
    return dialog;
}

QDialog* VelloranApp::_show_about()
{
    auto* dialog = new AboutDialog(this);
    // The dialog's own height is used here instead of a fixed HEIGHT, since About sizes itself to
    // its content.
    _center_on_self(dialog, AboutDialog::WIDTH, dialog->height());
    dialog->show();
    return dialog;
}

QDialog* VelloranApp::_show_guide()
{
    auto* dialog = new GuideDialog(this);
    _center_on_self(dialog, GuideDialog::WIDTH, GuideDialog::HEIGHT);
    dialog->show();
    return dialog;
}

void VelloranApp::_show_window()
{
    QMetaObject::invokeMethod(
        this, [this] { _bring_to_front(); }, Qt::QueuedConnection);
}

void VelloranApp::_bring_to_front()
{
    // Clears only the minimised bit and keeps the others, so a maximised window comes back
    // maximised.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

void VelloranApp::_quit_app()
{
    if (_tray)
        _tray->stop();
    // Queued so quit happens once control is back in the event loop, after the tray has stopped.
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

void VelloranApp::_change_language(const std::string& code)
{
    // The language and the in-memory setting change before the question is asked, so "later" keeps
    // the choice too.
    i18n::set_lang(code);
    _settings["language"] = code;

    QString name = QString::fromStdString(code);
    for (const i18n::Language& lang : i18n::SUPPORTED)
        if (lang.code == code)
            name = QString::fromUtf8(lang.name.data(), qsizetype(lang.name.size()));

    bool restart = false;
    // `restart` is captured by reference; this is safe because wait_closed returns only after the
    // dialog has closed.
    QDialog* dialog = dialogs::_make_dialog(this, QString::fromUtf8(APP_NAME),
        QStringLiteral("Language changed to %1.\nRestart now to apply changes?").arg(name), dialogs::Kind::info,
        {
            { base::tr_key("lang.restart_later"), Colors::CARD, [](QDialog* d) { d->close(); } },
            { base::tr_key("lang.restart_now"), Colors::ACCENT2,
                [&restart](QDialog* d) {
                    restart = true;
                    d->close();
                } },
        });
    dialog->setObjectName(QStringLiteral("language_dialog"));
    dialogs::_center(dialog, 420, this);
    dialogs::wait_closed(dialog);
    if (restart)
        _restart();
}

void VelloranApp::_restart()
{
    // The new process waits for this one's single-instance lock instead of handing over to it, so
    // there is never more than one instance; if it cannot be started this one stays.
    const QString program = QCoreApplication::applicationFilePath();
    const QStringList args = QCoreApplication::arguments();
    const QString argv0 = args.isEmpty() ? program : args.first();
    // Quits only when start_restarted reports a value above zero. Otherwise this instance keeps
    // running.
    if (single_instance::start_restarted(program.toStdString(), argv0.toStdString()) > 0)
        _quit_app();
}

} // namespace velloran
