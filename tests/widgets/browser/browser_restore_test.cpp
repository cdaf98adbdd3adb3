/*
 * Drives the browser tab's restore path from end to end against real backups. backup_engine::run
 * first writes zip archives or folder copies, and BrowserTab then lists them. A DialogPilot fills
 * in and confirms each RestoreDialog and closes any other dialog. Every test follows the same
 * order: prepare the target, refresh the tab, select one row, call _restore_selected, and wait
 * until restore_running turns false. The test then checks the dialogs the pilot saw, the footer's
 * statuses and counters, and what landed in the destination.
 */
#include "widgets/browser/browser_tab.h"

#include "core/files/backup_engine.h"
#include "core/i18n/i18n.h"
#include "widgets/gui_support.h"
#include "support/test_support.h"
#include "widgets/base.h"
#include "widgets/browser/restore_dialog.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <ctime>
#include <map>

using namespace velloran;
namespace fs = std::filesystem;
using test::DialogPilot;
using test::tx;

namespace {

using Tree = std::map<std::string, std::string>;

// Maps each file's path, relative to root, to its content, so two trees compare equal only when
// they have the same set of files with the same bytes.
Tree tree_of(const fs::path& root)
{
    Tree out;
    for (const std::string& rel : test::files_below(root))
        out[rel] = test::read_file(root / rel);
    return out;
}

// Writes the files and dates them. Changes are dated well ahead of the clock, so that they count as
// newer than the run before them however slowly the test runs.
void write_files(const fs::path& project, const Tree& files, std::time_t when)
{
    for (const auto& [rel, content] : files) {
        test::write_file(project / rel, content);
        test::set_mtime(project / rel, when);
    }
}

// Builds a time_t from local calendar fields; tm_isdst = -1 lets mktime decide daylight saving
// itself. For 2025-04-15 18:00, tm_year is 125 and tm_mon is 3.
std::time_t local_time(int year, int month, int day, int hour, int minute)
{
    std::tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Wires tab to footer; with stop_at_start the stop button is pressed as soon as a restore shows its progress.
void wire(BrowserTab& tab, test::FakeFooter& footer, bool stop_at_start)
{
    // Copies all of the footer's callbacks; only start_progress is swapped out, and only when
    // stop_at_start is set.
    const FooterCallbacks calls = footer.callbacks();
    ProgressCallback start = calls.start_progress;
    if (stop_at_start)
        start = [&footer] {
            ++footer.started;
            footer.cancel();
        };
    tab.set_footer_callbacks(calls.set_status, start, calls.stop_progress, calls.set_cancel_callback);
}

} // namespace

// Backs a project up three times and restores the middle item through the archive browser.
class BrowserRestoreTest : public QObject
{
    Q_OBJECT

private:
    // Parent widget for every tab the tests build; start_gui sets it up once in initTestCase.
    QWidget _window;

private Q_SLOTS:
    void initTestCase() { test::start_gui(_window); }

    // Runs the middle-backup test twice: once with zip archives and once with plain folder copies.
    void the_middle_backup_restores_the_project_as_it_was_then_data()
    {
        QTest::addColumn<bool>("use_zip");
        QTest::newRow("zip archives") << true;
        QTest::newRow("folder copies") << false;
    }

    void the_middle_backup_restores_the_project_as_it_was_then()
    {
        QFETCH(bool, use_zip);
        test::reset_data_dir();
        test::TempDir root;
        const fs::path project = root / "webshop";
        const fs::path target = root / "backups";
        // A fixed stamp is passed to each backup so the item names are known in advance: stamp,
        // stamp + 60 and stamp + 120 give the names ending 18-00, 18-01 and 18-02.
        const std::time_t stamp = local_time(2025, 4, 15, 18, 0);
        // File times follow the real clock. The first files are dated an hour back, and later
        // changes are dated 600 and 1200 seconds ahead.
        const std::time_t now = std::time(nullptr);
        // Each call runs an incremental backup of the project at the given time and expects
        // exactly one item made with no errors.
        const auto backup = [&](std::time_t at) {
            backup_engine::BackupResult result;
            try {
                result = backup_engine::run(
                    { project.string() }, target.string(), "incremental", use_zip, 6, 0, {}, {}, {}, at);
            } catch (const std::exception& e) {
                QFAIL(e.what());
            }
            QCOMPARE(result.ok, 1);
            QCOMPARE(result.errors, 0);
        };

        write_files(project,
            { { "index.html", "<h1>shop</h1>" }, { "src/app.js", "v1" }, { "src/util.js", "util v1" },
                { "assets/logo.svg", "<svg/>" } },
            now - 3600);
        backup(stamp);
        write_files(project, { { "src/app.js", "v2" }, { "src/cart.js", "cart v2" } }, now + 600);
        backup(stamp + 60);
        // Snapshot between the second and third backups; restoring the middle item must reproduce
        // exactly this tree, including cart.js, but not the third run's NEWS or v3 content.
        const Tree at_middle = tree_of(project);
        write_files(
            project, { { "src/app.js", "v3" }, { "index.html", "<h1>shop 3</h1>" }, { "NEWS", "3" } }, now + 1200);
        backup(stamp + 120);

        // Folder copies carry no extension, so the same names serve both data rows.
        const std::string ext = use_zip ? ".zip" : "";
        const QString middle = QString::fromStdString("webshop_2025-04-15_18-01_inc" + ext);
        // The first backup has no _inc suffix; the two later ones do.
        QVERIFY(fs::exists(target / ("webshop_2025-04-15_18-00" + ext)));
        QVERIFY(fs::exists(target / middle.toStdString()));
        QVERIFY(fs::exists(target / ("webshop_2025-04-15_18-02_inc" + ext)));

        Settings cfg = Settings::object();
        cfg["target"] = target.string();
        BrowserTab tab(&_window, cfg);
        test::FakeFooter footer;
        wire(tab, footer, false);
        tab.refresh();
        // One row per backup, so there are three rows.
        QCOMPARE(tab.table()->topLevelItemCount(), 3);
        // Selects the middle row alone by comparing each row's name column.
        for (int i = 0; i < 3; ++i)
            tab.table()->topLevelItem(i)->setSelected(
                tab.table()->topLevelItem(i)->text(BrowserTab::col_name) == middle);

        QStringList chain;
        // Reads the chain labels, points the destination at root/restored and confirms. Any other
        // dialog, such as the summary, is simply closed.
        DialogPilot pilot([&](QDialog* dialog) {
            auto* restore = qobject_cast<RestoreDialog*>(dialog);
            if (!restore) {
                dialog->close();
                return;
            }
            for (QLabel* name : restore->findChildren<QLabel*>("chain_name"))
                chain << name->text().trimmed();
            restore->findChild<QLineEdit*>("restore_parent")->setText(QString::fromStdString(root.path().string()));
            restore->findChild<QLineEdit*>("restore_name")->setText("restored");
            QTest::mouseClick(restore->findChild<QPushButton*>("restore_confirm"), Qt::LeftButton);
        });
        // Starts the restore; it runs in the background, so the checks below wait for it with
        // QTRY.
        tab._restore_selected();
        QTRY_VERIFY(!tab.restore_running());
        // Two dialogs are expected: the restore dialog and the summary.
        QTRY_COMPARE(pilot.seen().size(), std::size_t(2));
        // "ok" is 2 because the chain has the first backup plus the selected middle one.
        QCOMPARE(pilot.seen()[1].message, tx("restore.done_text", { { "ok", 2 }, { "err", 0 } }));
        // The footer no longer says "Restoring …" once the restore has ended.
        QCOMPARE(footer.statuses.last(), tx("restore.status_done", { { "ok", 2 }, { "err", 0 } }));
        // Progress stops exactly once when the restore ends.
        QCOMPARE(footer.stopped, 1);
        // The chain lists the first backup, then the selected item marked with "  ◀". The third
        // backup is newer, so it is not part of the chain.
        QCOMPARE(chain, QStringList({ QString::fromStdString("webshop_2025-04-15_18-00" + ext), middle + "  ◀" }));

        // Both forms restore the project's content straight into the destination.
        QCOMPARE(tree_of(root / "restored"), at_middle);
    }

    void the_footer_stop_button_stops_a_restore()
    {
        test::reset_data_dir();
        test::TempDir root;
        const fs::path target = root / "backups";
        // A single file is enough here; the test only needs one full zip item to restore.
        write_files(root / "webshop", { { "index.html", "<h1>shop</h1>" } }, std::time(nullptr) - 3600);
        const auto result = backup_engine::run({ (root / "webshop").string() }, target.string(), "full", true, 6, 0, {},
            {}, {}, local_time(2025, 4, 15, 18, 0));
        QCOMPARE(result.ok, 1);

        Settings cfg = Settings::object();
        cfg["target"] = target.string();
        BrowserTab tab(&_window, cfg);
        test::FakeFooter footer;
        // Stop is pressed the moment progress starts.
        wire(tab, footer, true);
        tab.refresh();
        tab.table()->topLevelItem(0)->setSelected(true);
        DialogPilot pilot([&](QDialog* dialog) {
            if (auto* restore = qobject_cast<RestoreDialog*>(dialog)) {
                // restore_name is left as the dialog fills it; the final check looks under
                // webshop_restore.
                restore->findChild<QLineEdit*>("restore_parent")->setText(QString::fromStdString(root.path().string()));
                QTest::mouseClick(restore->findChild<QPushButton*>("restore_confirm"), Qt::LeftButton);
            } else {
                dialog->close();
            }
        });
        tab._restore_selected();
        QTRY_VERIFY(!tab.restore_running());
        QTRY_COMPARE(pilot.seen().size(), std::size_t(2));
        // Summary reports the stop with 0 items done and 0 errors, and the footer's last status
        // says the same.
        QCOMPARE(pilot.seen()[1].title, tx("restore.stopped_title"));
        QCOMPARE(pilot.seen()[1].message, tx("restore.stopped_text", { { "ok", 0 }, { "err", 0 } }));
        QCOMPARE(footer.statuses.last(), tx("restore.status_stopped", { { "ok", 0 }, { "err", 0 } }));
        // Nothing from the backup may reach the destination once stop was pressed at the start.
        QVERIFY(!fs::exists(root / "webshop_restore" / "index.html"));
    }

    // Members that a restore leaves out make its summary a warning that names them.
    void skipped_members_are_named_in_the_summary()
    {
        test::reset_data_dir();
        test::TempDir root;
        const fs::path target = root / "backups";
        const fs::path item = target / "webshop_2025-04-15_18-00.zip";
        fs::create_directories(target);
        // Uses Python's zipfile to build an archive with one normal member under webshop/ and one
        // member whose path climbs above the destination.
        const std::string make = "/usr/bin/python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], 'w'); "
                                 "z.writestr('webshop/a.txt', 'a'); z.writestr('../escape.txt', 'x'); z.close()\" '"
            + item.string() + "'";
        // std::system returns 0 only when the script succeeded, so a missing /usr/bin/python3
        // fails the test here.
        QCOMPARE(std::system(make.c_str()), 0);

        Settings cfg = Settings::object();
        cfg["target"] = target.string();
        BrowserTab tab(&_window, cfg);
        tab.refresh();
        // The hand-made archive is the target's only item.
        QCOMPARE(tab.table()->topLevelItemCount(), 1);
        tab.table()->topLevelItem(0)->setSelected(true);
        DialogPilot pilot([&](QDialog* dialog) {
            if (auto* restore = qobject_cast<RestoreDialog*>(dialog)) {
                restore->findChild<QLineEdit*>("restore_parent")->setText(QString::fromStdString(root.path().string()));
                restore->findChild<QLineEdit*>("restore_name")->setText("restored");
                QTest::mouseClick(restore->findChild<QPushButton*>("restore_confirm"), Qt::LeftButton);
                return;
            }
            dialog->close();
        });
        tab._restore_selected();
        QTRY_VERIFY(!tab.restore_running());
        QTRY_COMPARE(pilot.seen().size(), std::size_t(2));
        // Summary is the normal done text, a blank line, then the skipped text with the count and
        // each left-out name.
        QCOMPARE(pilot.seen()[1].message,
            tx("restore.done_text", { { "ok", 1 }, { "err", 0 } }) + "\n\n"
                + tx("restore.skipped_text", { { "count", 1 }, { "names", "../escape.txt" } }));
        // Only a.txt is restored, and it sits directly in the destination without the webshop/
        // folder from the archive.
        QCOMPARE(tree_of(root / "restored"), (Tree { { "a.txt", "a" } }));
        // The climbing member must not appear beside the destination either.
        QVERIFY(!fs::exists(root / "escape.txt"));
    }
};

// QTEST_MAIN provides main(); the .moc include is needed because the Q_OBJECT class is declared in
// this .cpp.
QTEST_MAIN(BrowserRestoreTest)
#include "browser_restore_test.moc"
