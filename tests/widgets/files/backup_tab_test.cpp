/*
 * Tests the file backup page. Each test gets two projects, each with an hour-old source file, and
 * a target folder that does not exist yet. make_tab builds the page with a fake footer and a
 * callback that collects each finished run's result. A DialogCatcher answers the confirmation with
 * a chosen caption and every other dialog with "OK", and records what each dialog said. Tests
 * start runs with the start button or run_backup, with or without the scheduled flag, and compare
 * dialogs, footer statuses, colours and counters, the files made in the target and the collected
 * results. Failed checks, a user stop and an engine failure are covered, and the last test runs
 * the page inside the main window.
 */
#include "widgets/files/backup_tab.h"

#include "app/main_window.h"
#include "core/settings/config.h"
#include "core/i18n/i18n.h"
#include "core/log/logger.h"
#include "support/test_support.h"
#include "widgets/base.h"
#include "widgets/footer.h"
#include "widgets/gui_support.h"
#include "widgets/files/options_panel.h"
#include "widgets/files/project_list.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <memory>

using namespace velloran;
namespace fs = std::filesystem;

namespace {

// Translated text as a QString, for comparison with dialog and status texts.
QString text_of(const char* key, const std::vector<i18n::Arg>& values = {})
{
    return QString::fromStdString(i18n::t(key, values));
}

struct SeenDialog
{
    QString title;
    QString message;
};

// Answers every modal dialog as it opens, pressing the button with the given caption, and keeps what
// each one said.
class DialogCatcher : public QObject
{
public:
    // Polls every 10 ms for the active modal dialog.
    explicit DialogCatcher(QString caption = "OK")
        : _caption(std::move(caption))
    {
        connect(&_timer, &QTimer::timeout, this, [this] { _answer(); });
        _timer.start(10);
    }

    std::vector<SeenDialog> seen;

private:
    void _answer()
    {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // A dialog stays active while its loop runs; the pointer check answers it only once.
        if (!dialog || dialog == _last)
            return;
        _last = dialog;
        auto* message = dialog->findChild<QLabel*>("dialog_message");
        seen.push_back({ dialog->windowTitle(), message ? message->text() : QString() });
        // The caption is used only for the confirmation; every other dialog gets "OK".
        // DialogCatcher("No") therefore refuses the run but would still close a summary.
        const QString wanted = seen.back().title == text_of("backup.confirm_title") ? _caption : QString("OK");
        for (QPushButton* button : dialog->findChildren<QPushButton*>())
            if (button->text() == wanted) {
                button->click();
                return;
            }
    }

    QString _caption;
    QTimer _timer;
    QDialog* _last = nullptr;
};

using test::FakeFooter;

// Sorted file names, empty when the target does not exist; "api_..." sorts before "webshop_...".
std::vector<fs::path> items_in(const fs::path& target)
{
    std::vector<fs::path> out;
    if (fs::exists(target))
        for (const auto& entry : fs::directory_iterator(target))
            out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

class BackupTabTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<test::TempDir> _dir;
    Settings _settings;
    FakeFooter _footer;
    // One entry per finished run, filled by the page's completion callback.
    std::vector<backup_engine::BackupResult> _done;
    std::unique_ptr<BackupTab> _tab;

    fs::path target() const { return *_dir / "target"; }

    void make_tab()
    {
        _tab = std::make_unique<BackupTab>(
            nullptr, _settings, [this](const backup_engine::BackupResult& r) { _done.push_back(r); });
        _tab->set_footer_callbacks(_footer.callbacks().set_status, _footer.callbacks().start_progress,
            _footer.callbacks().stop_progress, _footer.callbacks().set_cancel_callback);
        _tab->resize(1000, 520);
        _tab->show();
    }

    // Waits up to 20 s for the run to end.
    void wait_idle() { QTRY_VERIFY_WITH_TIMEOUT(!_tab->running(), 20000); }

private Q_SLOTS:
    void initTestCase()
    {
        base::apply_theme(*qApp);
        i18n::load("en");
    }

    // Runs before each test, with a fresh data folder and two fresh projects.
    void init()
    {
        test::reset_data_dir();
        _dir = std::make_unique<test::TempDir>();
        _footer = {};
        _done.clear();
        for (const char* project : { "webshop", "api" }) {
            fs::create_directories(*_dir / project / "src");
            test::write_file(*_dir / project / "src" / "main.txt", std::string(project) + " source");
            // Older than any backup made here, so only later changes count for an incremental run.
            fs::last_write_time(
                *_dir / project / "src" / "main.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
        }
        _settings = config::load();
        _settings["target"] = target().string();
        // Both projects are listed, so the confirmation counts 2.
        _settings["projects"] = { (*_dir / "webshop").string(), (*_dir / "api").string() };
        make_tab();
    }

    void cleanup() { _tab.reset(); }

    // The catcher answers "Yes" inside the confirmation's loop, so the run is already going when
    // click returns.
    void start_button_asks_runs_and_shows_the_summary()
    {
        DialogCatcher catcher("Yes");
        _tab->findChild<QPushButton*>("backup_start")->click();
        QVERIFY(_tab->running());
        QVERIFY(!_tab->findChild<QPushButton*>("backup_start")->isEnabled());
        QCOMPARE(_footer.started, 1);
        QCOMPARE(_footer.statuses.value(0), text_of("backup.status_backing_up"));
        // The page hands the footer a cancel callback while it runs.
        QVERIFY(_footer.cancel);
        wait_idle();
        // Two dialogs: the confirmation and the summary.
        QTRY_COMPARE(catcher.seen.size(), std::size_t(2));

        // The default settings give a zip snapshot; count is the two projects.
        QCOMPARE(catcher.seen[0].message,
            text_of("backup.confirm_text",
                { { "fmt", i18n::t("backup.fmt_zip") }, { "strategy", i18n::t("backup.strategy_snapshot") },
                    { "count", 2 }, { "target", target().string() } }));
        QCOMPARE(catcher.seen[1].title, text_of("backup.done_title"));
        QCOMPARE(catcher.seen[1].message, text_of("backup.done_text", { { "ok", 2 }, { "skip", 0 }, { "err", 0 } }));

        const auto items = items_in(target());
        QCOMPARE(items.size(), std::size_t(2));
        // One zip per project, named after it.
        QVERIFY(items[0].string().starts_with("api_") && items[0].extension() == ".zip");
        QVERIFY(items[1].string().starts_with("webshop_") && items[1].extension() == ".zip");

        QVERIFY(_tab->findChild<QPushButton*>("backup_start")->isEnabled());
        QCOMPARE(_footer.stopped, 1);
        QVERIFY(_footer.statuses.last().startsWith("Backup finished — OK: 2, skipped: 0, errors: 0 ("));
        QCOMPARE(_footer.colours.last(), Colors::GREEN);
        // The timestamp is taken from between the last status's parentheses; it must equal the
        // tab's "last backup" label.
        const QString ts = _footer.statuses.last().section('(', 1).chopped(1);
        QCOMPARE(_tab->findChild<QLabel*>("options_last_backup")->text(), ts);
        QCOMPARE(_done.size(), std::size_t(1));
        QCOMPARE(_done[0].ok, 2);
    }

    void answering_no_starts_nothing()
    {
        DialogCatcher catcher("No");
        // Answering "No" makes run_backup return false after a single dialog, with nothing started
        // or written.
        QVERIFY(!_tab->run_backup(_footer.callbacks()));
        QCOMPARE(catcher.seen.size(), std::size_t(1));
        QVERIFY(!_tab->running());
        QCOMPARE(_footer.started, 0);
        QVERIFY(items_in(target()).empty());
    }

    void folder_copies_when_the_zip_box_is_unticked()
    {
        DialogCatcher catcher("Yes");
        // Unticking the zip box makes every item a plain folder copy, and the confirmation names
        // the folder format.
        _tab->findChild<QCheckBox*>("options_zip")->click();
        QVERIFY(_tab->run_backup(_footer.callbacks()));
        wait_idle();
        QVERIFY(catcher.seen[0].message.contains(text_of("backup.fmt_folder")));
        for (const fs::path& item : items_in(target()))
            QVERIFY(fs::is_directory(target() / item));
    }

    void incremental_summary_has_the_restore_hint_only_after_an_incremental_item()
    {
        DialogCatcher catcher;
        // First incremental run: no earlier backup, so every project gets a full item and no hint.
        QVERIFY(_tab->run_backup(_footer.callbacks(), std::string("incremental")));
        wait_idle();
        QTRY_COMPARE(catcher.seen.size(), std::size_t(1));
        QVERIFY(!catcher.seen[0].message.contains(text_of("backup.inc_restore_hint")));

        // A later change in each project makes incremental items. (Files written by the test changed
        // status just now, so selection by status-change time may take them whichever project is left
        // alone: both projects change, which keeps the counts certain.)
        for (const char* project : { "webshop", "api" }) {
            const fs::path changed = *_dir / project / "new.txt";
            test::write_file(changed, "new");
            // Two minutes in the future, so each new file is newer than the first run.
            fs::last_write_time(changed, fs::file_time_type::clock::now() + std::chrono::minutes(2));
        }
        QVERIFY(_tab->run_backup(_footer.callbacks(), std::string("incremental")));
        wait_idle();
        QTRY_COMPARE(catcher.seen.size(), std::size_t(2));
        QCOMPARE(catcher.seen[1].message,
            text_of("backup.done_text", { { "ok", 2 }, { "skip", 0 }, { "err", 0 } }) + "\n\nℹ️  "
                + text_of("backup.inc_restore_hint"));
    }

    void scheduled_run_asks_nothing_and_shows_no_summary_but_updates_the_tab()
    {
        DialogCatcher catcher;
        // The third argument marks the start as scheduled: no confirmation and no summary, but the
        // footer and the labels are updated.
        QVERIFY(_tab->run_backup(_footer.callbacks(), std::string("full"), true));
        wait_idle();
        // Gives a late dialog 50 ms to open, so the empty check below would catch it.
        QTest::qWait(50);
        QVERIFY(catcher.seen.empty());
        QCOMPARE(items_in(target()).size(), std::size_t(2));
        QCOMPARE(_done.size(), std::size_t(1));
        QVERIFY(_tab->findChild<QLabel*>("options_last_backup")->text() != text_of("options.never"));
        QVERIFY(_footer.statuses.last().startsWith("Backup finished"));
    }

    void a_second_start_while_running_is_refused_in_the_footer()
    {
        DialogCatcher catcher;
        QVERIFY(_tab->run_backup(_footer.callbacks(), std::string("full"), true));
        // A second scheduled start while one runs returns false, reports in the footer and starts
        // no second progress.
        QVERIFY(!_tab->run_backup(_footer.callbacks(), std::string("full"), true));
        QCOMPARE(_footer.statuses.last(), text_of("backup.already_running"));
        QCOMPARE(_footer.started, 1);
        wait_idle();
        // Only one run finished.
        QCOMPARE(_done.size(), std::size_t(1));
        QVERIFY(catcher.seen.empty());
    }

    void failed_checks_warn_in_order_and_start_nothing()
    {
        DialogCatcher catcher;
        // No ticked project comes before the free-space check, which would create the target folder.
        _settings["projects"] = Settings::array();
        // Rebuilt, so the project list reflects the emptied setting.
        _tab->project_list()->rebuild();
        QVERIFY(!_tab->run_backup(_footer.callbacks(), std::string("full"), true));
        // The empty selection alone reports, even for a scheduled start, and the target folder is
        // not created.
        QCOMPARE(catcher.seen.size(), std::size_t(1));
        QCOMPARE(catcher.seen[0].title, text_of("backup.err_no_project_title"));
        QVERIFY(!fs::exists(target()));

        // A drive that is not mounted, also for a scheduled start.
        _settings["target"] = "/media/velloran-test-nobody/USB/backups";
        QVERIFY(!_tab->run_backup(_footer.callbacks(), std::string("full"), true));
        // The missing drive reports next, with the path in its message.
        QTRY_COMPARE(catcher.seen.size(), std::size_t(2));
        QCOMPARE(catcher.seen[1].title, text_of("backup.err_usb_title"));
        QCOMPARE(catcher.seen[1].message,
            text_of("backup.err_usb_text", { { "target", "/media/velloran-test-nobody/USB/backups" } }));

        // The free-space check fails when the target folder cannot be made.
        test::write_file(*_dir / "file", "");
        _settings["target"] = (*_dir / "file" / "backups").string();
        // One ticked project again, so the check that fails is the one for the target folder.
        _settings["projects"] = { (*_dir / "api").string() };
        _tab->project_list()->rebuild();
        QVERIFY(!_tab->run_backup(_footer.callbacks(), std::string("full"), true));
        QTRY_COMPARE(catcher.seen.size(), std::size_t(3));
        QCOMPARE(catcher.seen[2].title, text_of("backup.err_disk_title"));
        QVERIFY(catcher.seen[2].message.startsWith("Disk check failed: "));
        // None of the failed checks started progress.
        QCOMPARE(_footer.started, 0);
        QVERIFY(!_tab->running());
    }

    void stop_writes_the_cancel_line_at_once_and_the_run_ends_as_stopped()
    {
        DialogCatcher catcher;
        QVERIFY(_tab->run_backup(_footer.callbacks(), std::string("full")));
        QVERIFY(_footer.cancel);
        // Stops straight after the start, while the run is still going.
        _footer.cancel();
        const auto lines = logger::read_last(5);
        QVERIFY(!lines.empty());
        // The cancel line is in the log before the run has ended.
        QVERIFY(lines.back().ends_with("[WARN] File backup cancel requested by user.\n"));
        wait_idle();
        QTRY_COMPARE(catcher.seen.size(), std::size_t(1));
        const backup_engine::BackupResult& r = _done.at(0);
        // Stopped early: at most one of the two projects finished.
        QVERIFY(r.ok < 2);
        QCOMPARE(catcher.seen[0].title, text_of("backup.stopped_title"));
        QCOMPARE(catcher.seen[0].message,
            text_of("backup.stopped_text", { { "ok", r.ok }, { "skip", r.skipped }, { "err", r.errors } }));
        // Only the text before '(' is compared, since the real status ends with a timestamp.
        QVERIFY(_footer.statuses.last().startsWith(text_of("backup.status_stopped",
            { { "ok", r.ok }, { "skip", r.skipped }, { "err", r.errors },
                { "ts", "" } }).section('(', 0, 0)));
    }

    void an_engine_failure_returns_to_idle_and_tells_the_user()
    {
        DialogCatcher catcher;
        // The log cannot be written: the engine gives up before the first project.
        fs::remove(logger::get_log_path());
        fs::create_directories(logger::get_log_path());
        QVERIFY(_tab->run_backup(_footer.callbacks(), std::string("full"), true));
        wait_idle();
        QTRY_COMPARE(catcher.seen.size(), std::size_t(1));
        QCOMPARE(catcher.seen[0].title, text_of("backup.err_run_title"));
        QVERIFY(catcher.seen[0].message.startsWith("The backup stopped before it could finish:\n"));
        QVERIFY(_tab->findChild<QPushButton*>("backup_start")->isEnabled());
        QCOMPARE(_footer.stopped, 1);
        // After the failure the footer holds no cancel callback.
        QVERIFY(!_footer.cancel);
        QCOMPARE(_footer.statuses.last(), text_of("backup.err_run_title"));
        QVERIFY(_done.empty());
        // Removes the directory, so the log path is free for later tests.
        fs::remove_all(logger::get_log_path());
    }

    void main_window_hosts_the_tab_and_refreshes_its_status_bar_after_a_run()
    {
        // The test's own page is released; only the window's page runs here.
        _tab.reset();
        // Saved, so the window loads these projects and this target.
        config::save(_settings);
        VelloranApp window;
        window.show();
        BackupTab* tab = window.backup_tab();
        QVERIFY(tab);
        QCOMPARE(window.page(PageId::file_backup), tab);
        auto* status = window.findChild<QLabel*>("status_last_backup");
        QCOMPARE(status->text(), text_of("status.no_backup_yet"));
        QVERIFY(tab->run_backup(window.footer()->callbacks(), std::string("full"), true));
        QTRY_VERIFY_WITH_TIMEOUT(!tab->running(), 20000);
        QCOMPARE(status->text(),
            text_of("status.last_backup", { { "age", i18n::t("status.age_minutes", { { "m", 0 } }) } }));
    }
};

QTEST_MAIN(BackupTabTest)
#include "backup_tab_test.moc"
