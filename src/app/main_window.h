#pragma once

#include "app/scheduler.h"
#include "core/files/backup_engine.h"
#include "core/settings/config.h"
#include "core/update/updater.h"
#include "widgets/base.h"

#include <QMainWindow>

#include <array>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QDialog;
class QLabel;
class QTabWidget;
class QTranslator;

namespace velloran {

class BackupTab;
class Footer;
class OffsiteSender;
class Header;
class Page;
class TrayManager;

// Notebook pages in their order on screen.
enum class PageId {
    file_backup,
    mysql,
    sqlserver,
    email,
    browser,
    log,
};
inline constexpr std::size_t PAGE_COUNT = 6;

// The program's one top-level window: header, status bar, the notebook of six pages and the footer,
// the menu bar, the timers that keep the drive bar current, the daily schedule and the tray icon.
class VelloranApp : public QMainWindow
{
    Q_OBJECT

public:
    using Clock = std::function<std::time_t()>;

    // The outside world of the window's timed behaviour. Each hook left empty is the real one; tests
    // replace them to drive the schedule, the reminders and the tray without waiting.
    struct Hooks
    {
        Clock now; // the system clock (status bar age, schedule)
        Scheduler::Delay delay; // one-shot timers of this window
        Scheduler::Runner run; // the pages: the File Backup tab's run_backup, the others' run_backup_scheduled
        Scheduler::Notify notify; // the tray icon's notification, while there is one
        Scheduler::Alert alert; // e-mail and webhook alerts, sent on a worker
        std::function<bool(const std::string&)> drive_connected; // the target's drive is there
        // A tray notification whose click runs on_click (the offered backup).
        std::function<void(const QString& title, const QString& text, std::function<void()> on_click)> offer;
    };

    static constexpr int REMINDER_MS = 30 * 60 * 1000;
    static constexpr int TRAY_BACKUP_DELAY_MS = 150;
    // The status bar's age moves on while the window waits in the tray.
    static constexpr int STATUS_REFRESH_MS = 60'000;

    // now gives the current time for the status bar's age; the system clock when empty.
    explicit VelloranApp(Clock now = {});
    explicit VelloranApp(Hooks hooks);
    ~VelloranApp() override;

    // Brings the window back from hidden or minimised, raised and focused. Safe from any thread.
    void _show_window();
    // Removes the tray icon and ends the program at the next turn of the event loop.
    void _quit_app();
    // Hides the window; the program keeps running in the tray.
    void _hide_to_tray();
    // Schedule menu: minimise now and remind in 30 minutes (every postpone its own reminder).
    void _on_postpone();
    // Schedule menu: hide to the tray; today's schedule is untouched.
    void _on_skip();
    // Tray "back up now": shows the window, then starts the included kinds with the File Backup summary.
    void _on_tray_backup();
    // The computer woke from sleep: a scheduled run missed meanwhile is made up a minute later.
    void _on_wake();
    // Refreshes the drive bar; the target's drive appearing with the last file backup a day old or more
    // offers or starts a backup (drive_plug_action). Every 5 s.
    void _poll_drive();
    // Recomputes the age of the last file backup and the safety state from the activity log: a last run
    // that reported errors is not safe, whatever its age.
    void _update_status_bar();

    Settings& settings() { return _settings; }
    Header* header() const { return _header; }
    Footer* footer() const { return _footer; }
    Page* page(PageId id) const { return _pages[static_cast<std::size_t>(id)]; }
    // Puts page in place of the page at id, keeping caption and selection; the old page is deleted.
    void set_page(PageId id, Page* page);
    BackupTab* backup_tab() const;
    // The tray icon's manager; null when the desktop had no tray at start-up.
    TrayManager* tray() const { return _tray.get(); }

    // Runs on the interface thread after every finished file backup (started by hand, by the scheduler
    // or from the tray): refreshes the archive browser and the status bar.
    void _on_backup_done(const backup_engine::BackupResult& result);
    // Runs on the interface thread after every run of any kind, and for a start that a check or the
    // command before the run stopped: a run with errors gets a tray notification and an alert; an
    // unattended start that was stopped gets a tray notification and an alert, at most one such alert a day.
    void _on_run_done(const RunOutcome& run);

    // Lets pending layout finish and places dialog at w x h, centred over this window (rounded down).
    void _center_on_self(QWidget* dialog, int w, int h);
    // Asks the update server on a worker; a silent check shows a dialog only when a newer version exists.
    void _check_for_updates(bool silent);
    // Shows the dialog for a finished check (or nothing), without waiting for it.
    QDialog* _show_update_result(const updater::UpdateInfo& info, bool silent);
    QDialog* _show_about();
    QDialog* _show_guide();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _start_scheduler();
    void _setup_tray();
    void _bring_to_front();
    void _remind();
    void _run_kind(const std::string& kind, const std::string& strategy, bool silent);
    void _build_menu();
    QWidget* _build_status_bar(QWidget* parent);
    void _build_tabs();
    void _refresh_status_bar_every_minute();
    void _on_drive_plugged();
    void _on_page_changed(int index);
    void _change_language(const std::string& code);
    void _restart();

    Settings _settings;
    // Qt's texts in the program's language; removed from the application when the window goes.
    std::unique_ptr<QTranslator> _qt_translator;
    Hooks _hooks;
    Scheduler _scheduler;
    std::unique_ptr<TrayManager> _tray;
    Header* _header = nullptr;
    QLabel* _last_backup = nullptr;
    QLabel* _state = nullptr;
    Footer* _footer = nullptr;
    OffsiteSender* _offsite = nullptr;
    QTabWidget* _notebook = nullptr;
    std::array<Page*, PAGE_COUNT> _pages {};
    // The target's drive at the last poll; nothing before the first.
    std::optional<bool> _drive_present;
    // The day (YYYY-MM-DD) of the last alert for a stopped start.
    std::string _not_started_alert_day;
};

} // namespace velloran
