/*
 * Exercises BrowserTab on its own. init gives each test a fresh temporary target, a Settings
 * object naming it, and a shown tab. The tab's footer callbacks record statuses with colours,
 * starts and stops. A QDesktopServices handler for file URLs sends them to open_url, so they are
 * recorded instead of opened. The tests cover the listing (order, type, size, date, disk line),
 * offsite marks, deletes through a replaceable remover, and restore chains, including items that
 * must first be fetched from a remote. cleanup drops the tab before its temporary directory.
 */
#include "widgets/browser/browser_tab.h"

#include "app/main_window.h"
#include "core/settings/config.h"
#include "core/i18n/i18n.h"
#include "core/log/logger.h"
#include "widgets/gui_support.h"
#include "support/offsite_support.h"
#include "support/test_support.h"
#include "platform/system.h"
#include "widgets/base.h"
#include "widgets/browser/restore_dialog.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <memory>
#include <thread>

using namespace velloran;
namespace fs = std::filesystem;
using test::DialogPilot;
using test::tx;

namespace {

// Read once when the program starts; make_listing dates entries relative to it, so minute_text(NOW
// - 50) matches the date column.
const std::time_t NOW = std::time(nullptr);

// Formats a time as local "YYYY-MM-DD HH:MM", the date column's format, for example "2025-04-15
// 18:00".
QString minute_text(std::time_t when)
{
    char buf[32];
    std::tm local {};
    localtime_r(&when, &local);
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
    return buf;
}

// Uses the same formatter the tab uses, so size comparisons do not depend on unit or rounding
// rules.
QString size_text(std::uint64_t n)
{
    return QString::fromStdString(system::fmt_size(n));
}

// Text of one column for every top-level row, top to bottom.
QStringList column(QTreeWidget* table, int col)
{
    QStringList out;
    for (int i = 0; i < table->topLevelItemCount(); ++i)
        out << table->topLevelItem(i)->text(col);
    return out;
}

// First row whose name column equals name, or nullptr when none does.
QTreeWidgetItem* row_named(QTreeWidget* table, const QString& name)
{
    for (int i = 0; i < table->topLevelItemCount(); ++i)
        if (table->topLevelItem(i)->text(BrowserTab::col_name) == name)
            return table->topLevelItem(i);
    return nullptr;
}

// Clears the selection, then selects each named row. A missing name fails through QVERIFY2 with
// that name as the message.
void select_only(QTreeWidget* table, const QStringList& names)
{
    table->clearSelection();
    for (const QString& name : names) {
        QTreeWidgetItem* item = row_named(table, name);
        QVERIFY2(item, qPrintable(name));
        item->setSelected(true);
    }
}

QColor text_colour(const QLabel* label)
{
    return label->palette().color(QPalette::WindowText);
}

// Keeps log lines containing "] [TAG] " and returns what follows it. The extra 5 covers "] [" (3)
// and "] " (2): for DEL the marker is 8 characters, 3 + 5.
std::vector<std::string> log_lines_tagged(const std::string& tag)
{
    std::vector<std::string> out;
    for (const std::string& line : logger::read_last(1000))
        if (line.find("] [" + tag + "] ") != std::string::npos)
            out.push_back(line.substr(line.find("] [" + tag + "] ") + tag.size() + 5));
    return out;
}

// Fills a restore dialog's destination and confirms it.
void confirm_restore_into(QDialog* dialog, const fs::path& parent, const QString& name)
{
    auto* restore = qobject_cast<RestoreDialog*>(dialog);
    QVERIFY(restore);
    restore->findChild<QLineEdit*>("restore_parent")->setText(QString::fromStdString(parent.string()));
    restore->findChild<QLineEdit*>("restore_name")->setText(name);
    QTest::mouseClick(restore->findChild<QPushButton*>("restore_confirm"), Qt::LeftButton);
}

// Answers the restore dialog with parent/proj_restore and closes every other dialog.
DialogPilot::Answer restore_into(const fs::path& parent)
{
    // parent is captured by value because the answer is called later, when dialogs open.
    return [parent](QDialog* d) {
        if (qobject_cast<RestoreDialog*>(d))
            confirm_restore_into(d, parent, "proj_restore");
        else
            d->close();
    };
}

} // namespace

class BrowserTabTest : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    // Registered as the file-URL handler in initTestCase, so "open folder" records the URL here
    // instead of launching anything.
    void open_url(const QUrl& url) { _opened.push_back(url); }

private:
    QWidget _window;
    // Held by pointer so init and cleanup can make and drop a fresh directory for each test.
    std::unique_ptr<test::TempDir> _root;
    fs::path _target;
    Settings _cfg;
    std::unique_ptr<BrowserTab> _tab;
    // Every footer status in order, with its text and colour.
    std::vector<std::pair<QString, QColor>> _statuses;
    int _starts = 0;
    int _stops = 0;
    std::vector<QUrl> _opened;

    QTreeWidget* table() const { return _tab->table(); }

    // The target of the edge cases: archives of both letter cases, a folder item and the dump folders.
    // A modification time in the past becomes the creation time the table shows, except for backup items:
    // they are dated by the stamp in their names, whatever times their content brought along.
    void make_listing()
    {
        test::write_file(_target / "proj_2025-04-15_18-00.zip", std::string(1000, 'z'));
        test::write_file(_target / "PROJ_2025-04-16_09-00.ZIP", std::string(10, 'z'));
        test::write_file(_target / "proj_2025-04-17_10-00_inc" / "proj" / "a.txt", std::string(100, 'a'));
        test::write_file(_target / "proj_2025-04-17_10-00_inc" / "proj" / "sub" / "b.txt", std::string(2000, 'b'));
        test::write_file(_target / "mysql_backups" / "shop_2025-04-17_10-00.sql.gz", std::string(50, 'm'));
        test::write_file(_target / "sqlserver_backups" / "erp_2025-04-17_10-00.bak", std::string(70, 's'));
        test::write_file(_target / "email_backups" / "work" / "1.eml", std::string(30, 'e'));
        test::set_mtime(_target / "sqlserver_backups", NOW - 500);
        test::set_mtime(_target / "proj_2025-04-15_18-00.zip", NOW - 400);
        test::set_mtime(_target / "PROJ_2025-04-16_09-00.ZIP", NOW - 300);
        // Backdated by 400 days, but the row still shows 2025-04-17 10:00 because backup items
        // take their date from their names.
        test::set_mtime(_target / "proj_2025-04-17_10-00_inc", NOW - 400 * 86400);
        test::set_mtime(_target / "mysql_backups", NOW - 100);
        test::set_mtime(_target / "email_backups", NOW - 50);
    }

    // Restores the row named name into parent/proj_restore through the dialog and waits for the restore to
    // end; summary is the dialog that said how it went.
    void restore_and_wait(const QString& name, const fs::path& parent, DialogPilot::Seen& summary)
    {
        // Allows up to 30000 ms for the restore to end, then keeps the second dialog the pilot saw
        // (the first is the restore dialog).
        select_only(table(), { name });
        DialogPilot pilot(restore_into(parent));
        _tab->_restore_selected();
        QTRY_VERIFY_WITH_TIMEOUT(!_tab->restore_running(), 30000);
        QTRY_COMPARE(pilot.seen().size(), std::size_t(2));
        summary = pilot.seen()[1];
    }

private Q_SLOTS:
    void initTestCase()
    {
        test::start_gui(_window);
        QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open_url");
    }

    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

    // Each test starts from a reset data directory with an empty target at root/Backups/target.
    // The tab is shown at 1000x500.
    void init()
    {
        test::reset_data_dir();
        _root = std::make_unique<test::TempDir>();
        _target = _root->path() / "Backups" / "target";
        fs::create_directories(_target);
        _cfg = Settings::object();
        _cfg["target"] = _target.string();
        _tab = std::make_unique<BrowserTab>(&_window, _cfg);
        _statuses.clear();
        _starts = _stops = 0;
        _opened.clear();
        _tab->set_footer_callbacks(
            [this](const QString& text, const QColor& colour) { _statuses.emplace_back(text, colour); },
            [this] { ++_starts; }, [this] { ++_stops; });
        _tab->resize(1000, 500);
        _tab->show();
    }

    void cleanup()
    {
        // Drops the tab first so it is gone before its target directory is deleted.
        _tab.reset();
        _root.reset();
    }

    void marks_items_that_are_offsite_or_waiting()
    {
        make_listing();
        const std::string t = _target.string();
        // One sent entry, with remote "b2" and a remote path, and one pending entry. Expected
        // marks: ✔ for sent, ⧗ for pending, and empty for any item in neither list.
        offsite_queue::update([&](offsite_queue::State& s) {
            s.sent.push_back({ { t, "proj_2025-04-15_18-00.zip" }, "b2", "velloran/proj_2025-04-15_18-00.zip" });
            s.pending.push_back({ t, "proj_2025-04-17_10-00_inc" });
        });
        _tab->refresh();
        QTreeWidgetItem* sent = row_named(table(), "proj_2025-04-15_18-00.zip");
        QCOMPARE(sent->text(BrowserTab::col_offsite), QStringLiteral("✔"));
        QCOMPARE(sent->toolTip(BrowserTab::col_offsite),
            QString::fromStdString(i18n::t(
                "browser.offsite_sent", { { "remote", "b2" }, { "path", "velloran/proj_2025-04-15_18-00.zip" } })));
        QCOMPARE(row_named(table(), "proj_2025-04-17_10-00_inc")->text(BrowserTab::col_offsite), QStringLiteral("⧗"));
        QCOMPARE(row_named(table(), "PROJ_2025-04-16_09-00.ZIP")->text(BrowserTab::col_offsite), QString());
    }

    // A restore whose chain begins with an item only the remote has: the row is listed and marked, the
    // restore fetches the item first (the footer says so), then applies the whole chain.
    void an_item_only_the_remote_has_is_fetched_before_the_restore()
    {
        // The full item exists only in the remote folder; the target holds just the incremental
        // that depends on it.
        test::OffsiteRemotes remotes;
        const std::string folder = remotes.folder("sftp", "browser-" + _root->path().filename().string());
        test::write_file(folder + "/proj_2025-04-15_18-00/proj/a.txt", "a1");
        test::write_file(_target / "proj_2025-04-16_18-00_inc" / "proj" / "b.txt", "b2");
        const std::string t = _target.string();
        offsite_queue::update([&](offsite_queue::State& s) {
            s.sent.push_back({ { t, "proj_2025-04-15_18-00" }, "sftp", folder + "/proj_2025-04-15_18-00", true, 0 });
        });
        _tab->refresh();
        QTreeWidgetItem* remote_row = row_named(table(), "proj_2025-04-15_18-00");
        QVERIFY(remote_row);
        // A row that only the remote has is listed with ☁, and its tooltip names the remote and
        // the path.
        QCOMPARE(remote_row->text(BrowserTab::col_offsite), QStringLiteral("☁"));
        QCOMPARE(remote_row->toolTip(BrowserTab::col_offsite),
            tx("browser.offsite_only", { { "remote", "sftp" }, { "path", folder + "/proj_2025-04-15_18-00" } }));

        const fs::path parent = _root->path() / "restored";
        DialogPilot::Seen summary;
        // Restoring the incremental needs the full item as its base, so ok is 2: one fetched item
        // and one local.
        restore_and_wait("proj_2025-04-16_18-00_inc", parent, summary);
        QCOMPARE(summary.title, tx("restore.done_title"));
        // Items made by hand here have no file list.
        QCOMPARE(summary.message,
            tx("restore.done_text", { { "ok", 2 }, { "err", 0 } }) + "\n\n"
                + tx("restore.not_exact_text", { { "item", "proj_2025-04-16_18-00_inc" } }));
        QCOMPARE(test::read_file(parent / "proj_restore" / "proj" / "a.txt"), std::string("a1"));
        QCOMPARE(test::read_file(parent / "proj_restore" / "proj" / "b.txt"), std::string("b2"));
        // The fetched item stays in the target after the restore.
        QCOMPARE(test::read_file(_target / "proj_2025-04-15_18-00" / "proj" / "a.txt"), std::string("a1"));
        QVERIFY(std::any_of(_statuses.begin(), _statuses.end(), [](const auto& s) {
            return s.first == tx("restore.fetching", { { "name", "proj_2025-04-15_18-00" } });
        }));
    }

    // No restore from half a chain: a part that cannot be fetched is an error, and nothing is restored.
    void a_part_that_cannot_be_fetched_fails_the_restore()
    {
        // No file is written under lost, so the fetch of the chain's base has nothing to find.
        test::OffsiteRemotes remotes;
        const std::string lost = remotes.folder("sftp", "browser-lost-" + _root->path().filename().string());
        test::write_file(_target / "proj_2025-04-16_18-00_inc" / "proj" / "b.txt", "b2");
        const std::string t = _target.string();
        offsite_queue::update([&](offsite_queue::State& s) {
            s.sent.push_back({ { t, "proj_2025-04-15_18-00.zip" }, "sftp", lost + "/proj_2025-04-15_18-00.zip" });
        });
        _tab->refresh();
        const fs::path parent = _root->path() / "restored";
        DialogPilot::Seen summary;
        restore_and_wait("proj_2025-04-16_18-00_inc", parent, summary);
        QCOMPARE(summary.title, tx("restore.failed_title"));
        // The failure message names the missing item, followed by " — " and the reason.
        QVERIFY(summary.message.contains(QStringLiteral("proj_2025-04-15_18-00.zip — ")));
        QVERIFY(!fs::exists(parent / "proj_restore"));
        // The footer's last word is the failure title in ACCENT.
        QCOMPARE(_statuses.back(), std::make_pair(tx("restore.failed_title"), Colors::ACCENT));
    }

    void lists_every_entry_newest_first_with_type_size_and_date()
    {
        make_listing();
        // Nothing is read until the first refresh.
        QCOMPARE(table()->topLevelItemCount(), 0);
        QCOMPARE(_tab->findChild<QLabel*>("browser_disk_line")->text(), tx("browser.disk_empty"));

        _tab->refresh();
        QCOMPARE(column(table(), BrowserTab::col_name),
            QStringList({ "email_backups", "mysql_backups", "sqlserver_backups", "proj_2025-04-17_10-00_inc",
                "PROJ_2025-04-16_09-00.ZIP", "proj_2025-04-15_18-00.zip" }));
        const QString zip = tx("browser.type_zip"), folder = tx("browser.type_folder");
        QCOMPARE(column(table(), BrowserTab::col_type), QStringList({ folder, folder, folder, folder, folder, zip }));
        QCOMPARE(column(table(), BrowserTab::col_date),
            QStringList({ minute_text(NOW - 50), minute_text(NOW - 100), minute_text(NOW - 500), "2025-04-17 10:00",
                "2025-04-16 09:00", "2025-04-15 18:00" }));
        // File sizes at once; folder totals arrive from the workers.
        QCOMPARE(row_named(table(), "proj_2025-04-15_18-00.zip")->text(BrowserTab::col_size), size_text(1000));
        QTRY_COMPARE(column(table(), BrowserTab::col_size),
            QStringList(
                { size_text(30), size_text(50), size_text(70), size_text(2100), size_text(10), size_text(1000) }));

        // The disk row shows the target's volume (others may write to it meanwhile, so a share within
        // a point of a fresh reading), all of it in one colour.
        const auto info = system::disk_info(_target.string());
        QVERIFY(info);
        auto* bar = _tab->findChild<QProgressBar*>("browser_disk_bar");
        // Allows 1.5 points of difference, since other writers may change the volume between the
        // two readings.
        QVERIFY(std::abs(bar->value() - info->used_percent) <= 1.5);
        auto* disk_line = _tab->findChild<QLabel*>("browser_disk_line");
        QCOMPARE(disk_line->text(), tx("browser.disk_used", { { "pct", std::to_string(bar->value()) } }));
        const QColor colour = text_colour(disk_line);
        // Disk line, space line and bar must all share one colour, whichever of the three it is.
        QVERIFY(colour == Colors::GREEN || colour == Colors::ORANGE || colour == Colors::ACCENT);
        QCOMPARE(text_colour(_tab->findChild<QLabel*>("browser_space_line")), colour);
        QCOMPARE(bar->property("bar_colour").value<QColor>(), colour);
        QVERIFY(!_tab->findChild<QLabel*>("browser_space_line")->text().isEmpty());
    }

    // Colour follows the raw value while the text is rounded: 69.7 reads "70" yet stays GREEN;
    // ORANGE starts at 70 and ACCENT at 90.
    void disk_colour_and_share_follow_the_used_percentage_data()
    {
        QTest::addColumn<double>("used");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<QString>("pct");
        QTest::newRow("69.7") << 69.7 << Colors::GREEN << "70";
        QTest::newRow("70") << 70.0 << Colors::ORANGE << "70";
        QTest::newRow("89.9") << 89.9 << Colors::ORANGE << "90";
        QTest::newRow("90") << 90.0 << Colors::ACCENT << "90";
        QTest::newRow("0") << 0.0 << Colors::GREEN << "0";
    }

    void disk_colour_and_share_follow_the_used_percentage()
    {
        QFETCH(double, used);
        QFETCH(QColor, colour);
        QFETCH(QString, pct);
        // The first two values are formatted to one decimal, so 12.345 becomes "12.3" and 100.0
        // becomes "100.0".
        const DiskLook look = disk_look({ 12.345, 100.0, used });
        QCOMPARE(look.colour, colour);
        QCOMPARE(look.used_text, tx("browser.disk_used", { { "pct", pct.toStdString() } }));
        QCOMPARE(look.space_text, tx("browser.disk_space", { { "free", "12.3" }, { "total", "100.0" } }));
    }

    void a_missing_target_is_said_on_the_disk_line_and_when_opening()
    {
        make_listing();
        _tab->refresh();
        QVERIFY(table()->topLevelItemCount() > 0);
        const QString shown_space = _tab->findChild<QLabel*>("browser_space_line")->text();

        // The test relies on the tab seeing this change in _cfg on its next refresh.
        _cfg["target"] = (_root->path() / "gone").string();
        _tab->refresh();
        QCOMPARE(table()->topLevelItemCount(), 0);
        auto* disk_line = _tab->findChild<QLabel*>("browser_disk_line");
        QCOMPARE(disk_line->text(), tx("browser.no_target"));
        QCOMPARE(text_colour(disk_line), Colors::ORANGE);
        // The space line keeps its previous text when the target is gone.
        QCOMPARE(_tab->findChild<QLabel*>("browser_space_line")->text(), shown_space);

        DialogPilot pilot;
        _tab->_open_explorer();
        QCOMPARE(pilot.seen().size(), std::size_t(1));
        QCOMPARE(pilot.seen()[0].title, tx("browser.not_found_title"));
        QCOMPARE(
            pilot.seen()[0].message, tx("browser.not_found_text", { { "path", (_root->path() / "gone").string() } }));
        // The URL handler must never be reached for a missing folder.
        QVERIFY(_opened.empty());
    }

    void open_hands_the_target_folder_to_the_desktop()
    {
        _tab->_open_explorer();
        QCOMPARE(_opened.size(), std::size_t(1));
        QCOMPARE(_opened[0], QUrl::fromLocalFile(QString::fromStdString(_target.string())));
    }

    void open_without_a_file_manager_shows_the_path_to_copy()
    {
        // Removes the URL handler and empties PATH so no program can open the folder.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        const test::TempDir no_programs;
        const test::ScopedEnv path("PATH", no_programs.path().string());
        DialogPilot pilot;
        _tab->_open_explorer();
        // The handler is restored before any check, because a failing QCOMPARE returns at once and
        // would otherwise leave it unset for later tests.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open_url");
        QCOMPARE(pilot.titles(), std::vector<QString> { tx("dialogs.open_failed_title") });
        QCOMPARE(pilot.seen()[0].message, tx("dialogs.open_failed_text", { { "address", _target.string() } }));
    }

    void a_size_result_for_a_replaced_row_changes_nothing()
    {
        make_listing();
        _tab->refresh();
        QTreeWidgetItem* old_row = row_named(table(), "email_backups");
        // Each row carries an id under Qt::UserRole; a second refresh replaces the rows with new
        // ids.
        const auto old_iid = old_row->data(BrowserTab::col_name, Qt::UserRole).toULongLong();
        _tab->refresh();
        QTRY_COMPARE(row_named(table(), "email_backups")->text(BrowserTab::col_size), size_text(30));
        const auto new_iid
            = row_named(table(), "email_backups")->data(BrowserTab::col_name, Qt::UserRole).toULongLong();
        QVERIFY(new_iid != old_iid);

        // A late size result for the old id must change no row.
        _tab->_update_size(old_iid, 987654);
        QVERIFY(!column(table(), BrowserTab::col_size).contains(size_text(987654)));
        QCOMPARE(row_named(table(), "email_backups")->text(BrowserTab::col_size), size_text(30));
    }

    // Each case gives a selection, an action and the one dialog title expected. The SQL Server
    // folder gets no_chain rather than unsupported.
    void actions_without_a_fitting_selection_explain_themselves_data()
    {
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("title");
        QTest::newRow("delete nothing") << QStringList() << "delete" << tx("browser.select_to_delete_title");
        QTest::newRow("restore nothing") << QStringList() << "restore" << tx("restore.none_title");
        QTest::newRow("restore two") << QStringList({ "proj_2025-04-15_18-00.zip", "proj_2025-04-17_10-00_inc" })
                                     << "restore" << tx("restore.one_title");
        QTest::newRow("mysql folder") << QStringList({ "mysql_backups" }) << "restore"
                                      << tx("restore.unsupported_title");
        QTest::newRow("mail folder") << QStringList({ "email_backups" }) << "restore"
                                     << tx("restore.unsupported_title");
        QTest::newRow("sql server folder")
            << QStringList({ "sqlserver_backups" }) << "restore" << tx("restore.no_chain_title");
    }

    void actions_without_a_fitting_selection_explain_themselves()
    {
        QFETCH(QStringList, selected);
        QFETCH(QString, action);
        QFETCH(QString, title);
        make_listing();
        _tab->refresh();
        select_only(table(), selected);
        DialogPilot pilot;
        if (action == "delete")
            _tab->_delete_selected();
        else
            _tab->_restore_selected();
        // Exactly one explanatory dialog, no progress started, and all 6 rows still listed.
        QCOMPARE(pilot.titles(), std::vector<QString>({ title }));
        QCOMPARE(_starts, 0);
        QCOMPARE(table()->topLevelItemCount(), 6);
    }

    void a_dump_file_is_refused_by_its_name()
    {
        test::write_file(_target / "shop_2025-04-17_10-00.sql.gz", "x");
        _tab->refresh();
        select_only(table(), { "shop_2025-04-17_10-00.sql.gz" });
        DialogPilot pilot;
        _tab->_restore_selected();
        QCOMPARE(pilot.titles(), std::vector<QString>({ tx("restore.unsupported_title") }));
    }

    void deleting_three_entries_of_which_one_fails()
    {
        make_listing();
        _tab->refresh();
        // The remover runs in place of the tab's own deletion: it fails with "device busy" for
        // mysql_backups and deletes everything else normally.
        _tab->set_remover([](const fs::path& path) {
            if (path.filename() == "mysql_backups")
                throw fs::filesystem_error(
                    "cannot delete", path, std::make_error_code(std::errc::device_or_resource_busy));
            BrowserTab::remove_entry(path);
        });
        select_only(table(), { "proj_2025-04-15_18-00.zip", "mysql_backups", "proj_2025-04-17_10-00_inc" });

        DialogPilot pilot(&DialogPilot::yes_to_questions);
        _tab->_delete_selected();
        QTRY_COMPARE(pilot.seen().size(), std::size_t(2));
        // Six rows minus the two entries that were deleted leaves 4.
        QTRY_COMPARE(table()->topLevelItemCount(), 4);

        // Confirmation lists the names in table order; one error names the entry and the system's reason.
        QCOMPARE(pilot.seen()[0].title, tx("browser.delete_confirm_title"));
        // Names appear in table order, not in the order they were selected.
        QCOMPARE(pilot.seen()[0].message,
            tx("browser.delete_confirm_text",
                { { "count", 3 },
                    { "names", "mysql_backups\nproj_2025-04-17_10-00_inc\nproj_2025-04-15_18-00.zip" } }));
        QCOMPARE(pilot.seen()[1].title, tx("browser.delete_err_title"));
        QCOMPARE(pilot.seen()[1].message,
            tx("browser.delete_err_text",
                { { "name", "mysql_backups" },
                    { "err", std::make_error_code(std::errc::device_or_resource_busy).message() } }));

        QVERIFY(!fs::exists(_target / "proj_2025-04-15_18-00.zip"));
        QVERIFY(!fs::exists(_target / "proj_2025-04-17_10-00_inc"));
        QVERIFY(fs::exists(_target / "mysql_backups" / "shop_2025-04-17_10-00.sql.gz"));
        QCOMPARE(column(table(), BrowserTab::col_name),
            QStringList({ "email_backups", "mysql_backups", "sqlserver_backups", "PROJ_2025-04-16_09-00.ZIP" }));
        // Only successful deletes are logged, one line each, in table order.
        QCOMPARE(log_lines_tagged("DEL"),
            std::vector<std::string>(
                { "Manually deleted: proj_2025-04-17_10-00_inc\n", "Manually deleted: proj_2025-04-15_18-00.zip\n" }));
    }

    void rows_being_deleted_stay_greyed_out_until_the_worker_is_done()
    {
        make_listing();
        _tab->refresh();
        // The flag is shared so it stays alive for the worker-thread remover; the remover spins
        // until the test releases it.
        auto release = std::make_shared<std::atomic<bool>>(false);
        _tab->set_remover([release](const fs::path& path) {
            while (!release->load())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            BrowserTab::remove_entry(path);
        });
        select_only(table(), { "email_backups" });
        DialogPilot pilot(&DialogPilot::yes_to_questions);
        _tab->_delete_selected();

        // The window answers at once; a refresh meanwhile keeps the row, not selectable.
        for (int round = 0; round < 2; ++round) {
            QTreeWidgetItem* busy = row_named(table(), "email_backups");
            QVERIFY(busy);
            QCOMPARE(busy->flags(), Qt::ItemFlags(Qt::NoItemFlags));
            QVERIFY(!busy->isSelected());
            QVERIFY(row_named(table(), "mysql_backups")->flags() & Qt::ItemIsSelectable);
            _tab->refresh();
        }
        release->store(true);
        // Once released, the row disappears and 5 rows remain; no error dialog follows the
        // confirmation.
        QTRY_VERIFY(!row_named(table(), "email_backups"));
        QCOMPARE(table()->topLevelItemCount(), 5);
        QCOMPARE(pilot.titles(), std::vector<QString>({ tx("browser.delete_confirm_title") }));
    }

    void deleting_a_link_to_a_folder_leaves_what_it_points_to()
    {
        test::write_file(_root->path() / "precious" / "keep.txt", "keep");
        fs::create_directory_symlink(_root->path() / "precious", _target / "linked");
        _tab->refresh();
        select_only(table(), { "linked" });
        DialogPilot pilot(&DialogPilot::yes_to_questions);
        _tab->_delete_selected();
        QTRY_COMPARE(table()->topLevelItemCount(), 0);
        // symlink_status checks the link itself, so even a dangling link left behind would count
        // as existing.
        QVERIFY(!fs::exists(fs::symlink_status(_target / "linked")));
        QCOMPARE(test::read_file(_root->path() / "precious" / "keep.txt"), std::string("keep"));
    }

    void deleting_is_cancelled_by_no()
    {
        make_listing();
        _tab->refresh();
        select_only(table(), { "email_backups" });
        // Answers the confirmation with No, so nothing is deleted and the row stays selectable.
        DialogPilot pilot([](QDialog* d) { QTest::mouseClick(DialogPilot::button(d, "No"), Qt::LeftButton); });
        _tab->_delete_selected();
        QVERIFY(fs::exists(_target / "email_backups"));
        QVERIFY(row_named(table(), "email_backups")->flags() & Qt::ItemIsSelectable);
    }

    void restoring_a_folder_item_applies_its_chain_with_footer_progress()
    {
        // The chain is full 18-00, then inc 19-00, then inc 20-00. Restoring 19-00 applies only
        // the first two, so the result is a from 19-00 ("a2") and b from 18-00 ("b1"), not "b3".
        test::write_file(_target / "proj_2025-04-15_18-00" / "proj" / "a.txt", "a1");
        test::write_file(_target / "proj_2025-04-15_18-00" / "proj" / "b.txt", "b1");
        test::write_file(_target / "proj_2025-04-15_19-00_inc" / "proj" / "a.txt", "a2");
        test::write_file(_target / "proj_2025-04-15_20-00_inc" / "proj" / "b.txt", "b3");
        _tab->refresh();
        select_only(table(), { "proj_2025-04-15_19-00_inc" });

        const fs::path parent = _root->path() / "restored";
        DialogPilot pilot(restore_into(parent));
        _tab->_restore_selected();
        // The call returns while the restore still runs, with progress already started once.
        QVERIFY(_tab->restore_running());
        QCOMPARE(_starts, 1);

        // A second request while the first runs is refused; nothing else opens.
        _tab->_restore_selected();
        QTRY_VERIFY(!_tab->restore_running());
        QTRY_COMPARE(pilot.seen().size(), std::size_t(3));
        // The refusal and the summary may open in either order, one over the other.
        std::vector<QString> titles = pilot.titles();
        std::vector<QString> expected
            = { tx("restore.title", { { "project", "proj" } }), tx("restore.busy_title"), tx("restore.done_title") };
        // Only the restore dialog is sure to come first; the busy refusal and the summary are
        // sorted so their order does not matter.
        std::sort(titles.begin() + 1, titles.end());
        std::sort(expected.begin() + 1, expected.end());
        QCOMPARE(titles, expected);
        const auto summary = std::find_if(pilot.seen().begin(), pilot.seen().end(),
            [](const DialogPilot::Seen& s) { return s.title == tx("restore.done_title"); });
        // Items without a file list: the summary says the chain was overlaid as it stands.
        QCOMPARE(summary->message,
            tx("restore.done_text", { { "ok", 2 }, { "err", 0 } }) + "\n\n"
                + tx("restore.not_exact_text", { { "item", "proj_2025-04-15_19-00_inc" } }));
        QCOMPARE(_stops, 1);

        const fs::path dest = parent / "proj_restore";
        QCOMPARE(test::read_file(dest / "proj" / "a.txt"), std::string("a2"));
        QCOMPARE(test::read_file(dest / "proj" / "b.txt"), std::string("b1"));
        // The footer named the first item, then each item as it was applied, and at the end how it went:
        // no "Restoring …" stays once the restore is over.
        QVERIFY(_statuses.size() >= 3);
        QCOMPARE(_statuses.front().first, tx("restore.status", { { "name", "proj_2025-04-15_18-00" } }));
        QCOMPARE(_statuses[_statuses.size() - 2].first, tx("restore.status", { { "name", "proj_2025-04-15_19-00_inc" } }));
        QCOMPARE(_statuses.back().first, tx("restore.status_done", { { "ok", 2 }, { "err", 0 } }));
        QCOMPARE(_statuses.back().second, Colors::GREEN);
        for (std::size_t i = 0; i + 1 < _statuses.size(); ++i)
            QCOMPARE(_statuses[i].second, Colors::ACCENT2);
    }

    void a_cancelled_restore_dialog_starts_nothing()
    {
        test::write_file(_target / "proj_2025-04-15_18-00" / "proj" / "a.txt", "a1");
        _tab->refresh();
        select_only(table(), { "proj_2025-04-15_18-00" });
        // Closing the dialog cancels it: no progress, no status.
        DialogPilot pilot([](QDialog* d) { d->close(); });
        _tab->_restore_selected();
        QVERIFY(!_tab->restore_running());
        QCOMPARE(_starts, 0);
        QVERIFY(_statuses.empty());
    }

    void a_destination_that_cannot_be_made_ends_in_an_error()
    {
        test::write_file(_target / "proj_2025-04-15_18-00" / "proj" / "a.txt", "a1");
        // A file sits where the destination's parent folder should be, so the folder cannot be
        // made and the failure message names that path.
        test::write_file(_root->path() / "blocker", "a file where a folder should go");
        _tab->refresh();
        select_only(table(), { "proj_2025-04-15_18-00" });
        DialogPilot pilot(restore_into(_root->path() / "blocker"));
        _tab->_restore_selected();
        QTRY_VERIFY(!_tab->restore_running());
        QTRY_COMPARE(pilot.seen().size(), std::size_t(2));
        QCOMPARE(pilot.seen()[1].title, tx("restore.failed_title"));
        QVERIFY(pilot.seen()[1].message.contains(QString::fromStdString((_root->path() / "blocker").string())));
        QCOMPARE(_starts, 1);
        QCOMPARE(_stops, 1);
        QCOMPARE(_statuses.back(), std::make_pair(tx("restore.failed_title"), Colors::ACCENT));
    }

    void the_window_refreshes_the_page_when_it_is_selected()
    {
        // Writes the target into the saved config, because VelloranApp builds its tabs from
        // config::load.
        Settings saved = config::load();
        saved["target"] = _target.string();
        config::save(saved);
        make_listing();
        VelloranApp app;
        auto* browser = qobject_cast<BrowserTab*>(app.page(PageId::browser));
        QVERIFY(browser);
        // The browser page stays empty until its tab is selected; selecting it refreshes the page,
        // which then shows all 6 entries.
        QCOMPARE(browser->table()->topLevelItemCount(), 0);
        app.findChild<QTabWidget*>()->setCurrentIndex(static_cast<int>(PageId::browser));
        QCOMPARE(browser->table()->topLevelItemCount(), 6);
    }
};

QTEST_MAIN(BrowserTabTest)
#include "browser_tab_test.moc"
