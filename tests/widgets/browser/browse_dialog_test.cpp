/*
 * Qt Test checks on the backup browser window: opening an item as the file tree of its run,
 * listing and searching on workers, restoring a chosen file or version, asking before restoring
 * over a project folder, fetching parts only an offsite remote holds, and items without file
 * lists. Most slots build a three-item chain with write_chain in a temp folder, open it from a
 * BrowserTab set up by Browser, and drive the dialog through its named child widgets. A
 * DialogPilot collects the dialogs that appear while it exists and, given a callback, answers
 * them. _window, started once in initTestCase, is the parent of every tab and dialog.
 */
#include "widgets/browser/browse_dialog.h"

#include "core/files/file_list.h"
#include "core/offsite/offsite_queue.h"
#include "support/offsite_support.h"
#include "support/test_support.h"
#include "widgets/base.h"
#include "widgets/browser/browse_model.h"
#include "widgets/browser/browser_tab.h"
#include "widgets/gui_support.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeView>
#include <QTreeWidget>

#include <thread>

using namespace velloran;
namespace fs = std::filesystem;
using test::DialogPilot;
using test::tx;

namespace {

// Seconds per day; every mtime below is T0 minus whole days.
constexpr std::time_t DAY = 86400;
const std::time_t T0 = 1744732800; // 2025-04-15 16:00 UTC

// FULL is a ZIP file; INC1 and INC2 are plain folders, one day apart, named by their run times.
const char* const FULL = "proj_2025-04-13_18-00.zip";
const char* const INC1 = "proj_2025-04-14_18-00_inc";
const char* const INC2 = "proj_2025-04-15_18-00_inc";

// Only size, mtime and mode are set; other fields keep their defaults.
file_list::Entry entry(std::uint64_t size, std::time_t when)
{
    file_list::Entry e;
    e.size = size;
    e.mtime = when;
    e.mode = 0644;
    return e;
}

// A full ZIP item and two incremental folder items, each with the project's file list at its run:
// run 1 has a.txt, gone.txt and src/main.c; run 2 deletes gone.txt and changes src/main.c; run 3 adds NEWS.
void write_chain(const fs::path& target)
{
    // The ZIP's contents are staged beside the target, so only the finished archive lands in it.
    const fs::path staging = target.parent_path() / "staging";
    test::write_file(staging / "proj" / "a.txt", "alpha");
    test::write_file(staging / "proj" / "gone.txt", "gone");
    test::write_file(staging / "proj" / "src" / "main.c", "v1");
    // The full item's own file list goes inside the archive as .velloran-files.gz, next to proj/.
    test::write_file(staging / ".velloran-files.gz",
        file_list::encode({ { "a.txt", entry(5, T0 - 3 * DAY) }, { "gone.txt", entry(4, T0 - 3 * DAY) },
            { "src/main.c", entry(2, T0 - 3 * DAY) } }));
    // The real mtimes are set to match the list, so the files and their list agree.
    for (const char* rel : { "proj/a.txt", "proj/gone.txt", "proj/src/main.c" })
        test::set_mtime(staging / rel, T0 - 3 * DAY);
    fs::create_directories(target);
    // Python's zipfile is run from the staging folder with relative names, so members are stored
    // as proj/a.txt and so on.
    const std::string make = "cd '" + staging.string()
        + "' && /usr/bin/python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], 'w'); "
          "[z.write(n) for n in sys.argv[2:]]; z.close()\" '"
        + (target / FULL).string() + "' proj/a.txt proj/gone.txt proj/src/main.c .velloran-files.gz";
    // QCOMPARE inside this helper only returns from the helper; the failure is still recorded for
    // the running slot.
    QCOMPARE(std::system(make.c_str()), 0);

    // INC1 stores only the changed main.c (9 bytes, "v2 longer"); its list leaves out gone.txt,
    // and that absence is what marks it deleted.
    test::write_file(target / INC1 / "src" / "main.c", "v2 longer");
    test::set_mtime(target / INC1 / "src" / "main.c", T0 - 2 * DAY);
    file_list::write_to_folder(target / INC1,
        file_list::encode({ { "a.txt", entry(5, T0 - 3 * DAY) }, { "src/main.c", entry(9, T0 - 2 * DAY) } }));

    // INC2 stores only the new NEWS file, yet its list still names a.txt and main.c, which lie in
    // earlier items.
    test::write_file(target / INC2 / "NEWS", "news");
    file_list::write_to_folder(target / INC2,
        file_list::encode({ { "NEWS", entry(4, T0 - DAY) }, { "a.txt", entry(5, T0 - 3 * DAY) },
            { "src/main.c", entry(9, T0 - 2 * DAY) } }));
}

// Name column texts of a folder's rows in the tree.
QStringList names(const QAbstractItemModel* model, const QModelIndex& parent = {})
{
    QStringList out;
    // Reads only column 0 of the direct children of parent, in view order.
    for (int row = 0; row < model->rowCount(parent); ++row)
        out << model->index(row, 0, parent).data().toString();
    return out;
}

QModelIndex row_named(const QAbstractItemModel* model, const QString& name, const QModelIndex& parent = {})
{
    for (int row = 0; row < model->rowCount(parent); ++row)
        if (model->index(row, 0, parent).data().toString() == name)
            return model->index(row, 0, parent);
    // An invalid index means no row matched, which callers test with isValid.
    return {};
}

void click_row(QTreeView* view, const QModelIndex& index)
{
    // Scrolling first puts the row inside the viewport; otherwise its visualRect centre could miss
    // it.
    view->scrollTo(index);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
}

void set_destination(BrowseDialog* dialog, const fs::path& parent, const QString& folder)
{
    dialog->findChild<QLineEdit*>("browse_parent")->setText(QString::fromStdString(parent.string()));
    dialog->findChild<QLineEdit*>("browse_folder")->setText(folder);
}

void press_restore(BrowseDialog* dialog)
{
    QTest::mouseClick(dialog->findChild<QPushButton*>("browse_restore"), Qt::LeftButton);
}

// A browser tab on the target, wired to a footer, with the item's row selected.
struct Browser
{
    // Settings start as an empty object; only "target" is filled in.
    Settings cfg = Settings::object();
    std::unique_ptr<BrowserTab> tab;
    test::FakeFooter footer;

    Browser(QWidget* window, const fs::path& target, const QString& item)
    {
        cfg["target"] = target.string();
        tab = std::make_unique<BrowserTab>(window, cfg);
        // The tab's footer calls go to the fake footer, whose counters the restore tests read.
        const FooterCallbacks calls = footer.callbacks();
        tab->set_footer_callbacks(
            calls.set_status, calls.start_progress, calls.stop_progress, calls.set_cancel_callback);
        tab->resize(900, 500);
        tab->show();
        // refresh lists the target's items before any row can be selected.
        tab->refresh();
        // Selects each row whose first column equals item and clears all others.
        for (int i = 0; i < tab->table()->topLevelItemCount(); ++i)
            tab->table()->topLevelItem(i)->setSelected(tab->table()->topLevelItem(i)->text(0) == item);
    }

    BrowseDialog* open()
    {
        // The tab opens the dialog as its own child, which is how findChild finds it; nullptr
        // comes back when none opened or it never got exposed.
        tab->_open_selected();
        auto* dialog = tab->findChild<BrowseDialog*>();
        return dialog && QTest::qWaitForWindowExposed(dialog) ? dialog : nullptr;
    }
};

} // namespace

class BrowseDialogTest : public QObject
{
    Q_OBJECT

private:
    QWidget _window;

private Q_SLOTS:
    void initTestCase() { test::start_gui(_window); }

    // Double click on an item: its project as of that run, files of earlier items included, deleted ones not.
    void an_item_opens_as_the_tree_of_its_run()
    {
        test::TempDir root;
        write_chain(root / "backups");
        Browser page(&_window, root / "backups", INC1);
        QTreeWidget* table = page.tab->table();
        // value(0) gives null when nothing is selected, which the QVERIFY below catches.
        QTreeWidgetItem* row = table->selectedItems().value(0);
        QVERIFY(row);
        // A double click is a press followed by the double-click event, as the window system sends it.
        const QPoint at = table->visualItemRect(row).center();
        QTest::mousePress(table->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, at);
        auto* dialog = page.tab->findChild<BrowseDialog*>();
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        QVERIFY(!dialog->isModal());

        const BrowseTreeModel* model = dialog->tree_model();
        // Folders come first with a trailing "/"; gone.txt is absent because INC1's list drops it,
        // and NEWS because it only arrives in INC2. QTRY is needed because a worker builds the
        // tree.
        QTRY_COMPARE(names(model), QStringList({ "src/", "a.txt" }));
        // The count of 2 is the two files in INC1's list.
        QCOMPARE(dialog->note(), tx("browse.exact", { { "count", 2 }, { "item", INC1 } }));
        const QModelIndex src = row_named(model, "src/");
        QCOMPARE(names(model, src), QStringList({ "main.c" }));
        const QModelIndex main_c = row_named(model, "main.c", src);
        // main.c shows INC1's 9 bytes and mtime, not the 2 bytes it had in FULL.
        QCOMPARE(model->index(main_c.row(), BrowseTreeModel::col_size, src).data().toString(), size_text(9));
        QCOMPARE(
            model->index(main_c.row(), BrowseTreeModel::col_modified, src).data().toString(), time_text(T0 - 2 * DAY));
        // A folder adds up what lies below it.
        QCOMPARE(model->index(src.row(), BrowseTreeModel::col_size).data().toString(), size_text(9));
        delete dialog;
    }

    // The window asks a worker for the tree and for each search: until the worker has run there is nothing.
    void listings_are_read_by_workers_not_by_the_window()
    {
        test::TempDir root;
        const fs::path item = root / "backups" / "big_2025-04-15_18-00";
        file_list::FileList many;
        // 100 folders of 200 files each give 20000 list entries, enough that reading them on the
        // window's thread would be noticeable.
        for (int folder = 0; folder < 100; ++folder)
            for (int file = 0; file < 200; ++file)
                many["d" + std::to_string(folder) + "/f" + std::to_string(file) + ".c"] = entry(10, T0);
        // The item itself holds two of them, the versions a search finds.
        test::write_file(item / "d1" / "f19.c", "x");
        test::write_file(item / "d1" / "f190.c", "y");
        file_list::write_to_folder(item, file_list::encode(many));

        std::vector<std::function<void()>> held;
        // The last argument receives each worker job; this one holds jobs without running them, so
        // the test chooses when and in what order they run. The callback before it ignores the
        // restores it is told of.
        BrowseDialog dialog(
            &_window, root / "backups", { item }, {}, [](auto&&...) {},
            [&held](std::function<void()> job) { held.push_back(std::move(job)); });
        // The constructor queued exactly one job, the tree listing, and the tree stays empty until
        // that job runs.
        QCOMPARE(held.size(), std::size_t(1));
        QCOMPARE(dialog.tree_model()->rowCount(), 0);
        QCOMPARE(dialog.note(), tx("browse.loading"));
        // The job runs on a separate thread; its result reaches the dialog through the event loop,
        // hence QTRY below.
        std::thread(held[0]).join();
        // 100 top-level rows, d0/ to d99/, each holding 200 files.
        QTRY_COMPARE(dialog.tree_model()->rowCount(), 100);
        QCOMPARE(dialog.tree_model()->rowCount(row_named(dialog.tree_model(), "d7/")), 200);

        // A search queues its own job and switches to the versions view at once, before any result
        // exists.
        dialog._search("f19");
        QCOMPARE(held.size(), std::size_t(2));
        QVERIFY(dialog.showing_versions());
        QCOMPARE(dialog.note(), tx("browse.searching"));
        std::thread(held[1]).join();
        QTRY_COMPARE(dialog.versions_model()->rowCount(), 2);
        // A search that a newer one overtook shows nothing, whichever worker ends last.
        dialog._search("f190");
        dialog._search("f19");
        // held[2] is the "f190" search and held[3] the newer "f19" one.
        QCOMPARE(held.size(), std::size_t(4));
        // The newer job finishes first and the overtaken one last, the harder order for discarding
        // a stale result.
        std::thread(held[3]).join();
        std::thread(held[2]).join();
        QTRY_COMPARE(dialog.note(), tx("browse.versions", { { "count", 2 }, { "query", "f19" } }));
        // Lets the late "f190" result arrive; the row count must still be that of "f19".
        QCoreApplication::processEvents();
        QCOMPARE(dialog.versions_model()->rowCount(), 2);
        // An empty query leaves the versions view.
        dialog._search("");
        QVERIFY(!dialog.showing_versions());
    }

    void one_selected_file_restores_alone_into_the_chosen_folder()
    {
        test::TempDir root;
        write_chain(root / "backups");
        Browser page(&_window, root / "backups", INC1);
        BrowseDialog* dialog = page.open();
        QVERIFY(dialog);
        // Clicking needs the row, so the test waits for the worker to build the tree.
        QTRY_VERIFY(row_named(dialog->tree_model(), "a.txt").isValid());
        click_row(dialog->tree_view(), row_named(dialog->tree_model(), "a.txt"));
        set_destination(dialog, root.path(), "picked");

        // The pilot is made before pressing Restore, so it sees the closing message.
        DialogPilot pilot;
        press_restore(dialog);
        // The restore ran through the tab: one footer start and one stop, and it is no longer
        // running.
        QTRY_COMPARE(page.footer.stopped, 1);
        QVERIFY(!page.tab->restore_running());
        QCOMPARE(page.footer.started, 1);
        QTRY_COMPARE(pilot.titles(), std::vector<QString>({ tx("restore.done_title") }));
        // a.txt comes from the full item, the only one that holds it.
        QCOMPARE(test::files_below(root / "picked"), std::vector<std::string>({ "a.txt" }));
        QCOMPARE(test::read_file(root / "picked" / "a.txt"), std::string("alpha"));
        delete dialog;
    }

    // "main.c as it was then": type its name, pick the version, press Restore.
    void a_search_lists_every_version_newest_first_and_restores_the_one_picked()
    {
        test::TempDir root;
        write_chain(root / "backups");
        Browser page(&_window, root / "backups", INC2);
        BrowseDialog* dialog = page.open();
        QVERIFY(dialog);
        // The query is typed in upper case and still finds src/main.c, so the search ignores case.
        QTest::keyClicks(dialog->findChild<QLineEdit*>("browse_search"), "MAIN.c");
        const VersionsModel* versions = dialog->versions_model();
        // Two versions of main.c: INC1's 9 bytes and FULL's 2 bytes; INC2 holds no copy of it, so
        // it adds no row.
        QTRY_COMPARE(versions->rowCount(), 2);
        QCOMPARE(dialog->note(), tx("browse.versions", { { "count", 2 }, { "query", "MAIN.c" } }));
        QStringList rows;
        for (int row = 0; row < versions->rowCount(); ++row)
            rows << versions->index(row, VersionsModel::col_item).data().toString() + " "
                    + versions->index(row, VersionsModel::col_path).data().toString() + " "
                    + versions->index(row, VersionsModel::col_size).data().toString();
        // Newest first: INC1 before FULL.
        QCOMPARE(rows,
            QStringList(
                { QString(INC1) + " src/main.c " + size_text(9), QString(FULL) + " src/main.c " + size_text(2) }));

        set_destination(dialog, root.path(), "then");
        DialogPilot pilot;
        // Row 1 is FULL's version, whose content is "v1".
        click_row(dialog->versions_view(), versions->index(1, 0));
        press_restore(dialog);
        QTRY_COMPARE(pilot.titles(), std::vector<QString>({ tx("restore.done_title") }));
        // Only the picked file is restored, keeping its path below the project.
        QCOMPARE(test::files_below(root / "then"), std::vector<std::string>({ "src/main.c" }));
        QCOMPARE(test::read_file(root / "then" / "src" / "main.c"), std::string("v1"));

        // keyClicks appends, so the query becomes "MAIN.c-nowhere"; with no match the note names
        // the query and the project "proj".
        QTest::keyClicks(dialog->findChild<QLineEdit*>("browse_search"), "-nowhere");
        QTRY_COMPARE(
            dialog->note(), tx("browse.no_versions", { { "query", "MAIN.c-nowhere" }, { "project", "proj" } }));
        QCOMPARE(versions->rowCount(), 0);
        delete dialog;
    }

    void the_destination_is_a_new_folder_beside_the_target()
    {
        test::TempDir root;
        write_chain(root / "backups");
        // proj_restore already exists beside the target, so the suggested folder name moves on to
        // proj_restore_2.
        fs::create_directories(root / "proj_restore");
        BrowseDialog dialog(&_window, root / "backups", { root / "backups" / FULL }, {}, [](auto&&...) {});
        QCOMPARE(dialog.findChild<QLineEdit*>("browse_parent")->text(), QString::fromStdString(root.path().string()));
        QCOMPARE(dialog.findChild<QLineEdit*>("browse_folder")->text(), QString("proj_restore_2"));
    }

    void a_restore_into_the_project_folder_asks_first_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("restored");
        // Each row gives the button text the pilot clicks and whether a restore should then start.
        QTest::newRow("no") << "No" << false;
        QTest::newRow("yes") << "Yes" << true;
    }

    void a_restore_into_the_project_folder_asks_first()
    {
        QFETCH(QString, answer);
        QFETCH(bool, restored);
        test::TempDir root;
        write_chain(root / "backups");
        fs::create_directories(root / "work" / "proj");
        std::vector<fs::path> started;
        // The second list holds the project folders; one is written with a trailing slash, and the
        // destination below reaches it through "..", so the match must survive both spellings.
        BrowseDialog dialog(&_window, root / "backups", { root / "backups" / FULL, root / "backups" / INC1 },
            { root / "elsewhere" / "proj", root / "work" / "proj/" },
            [&started](const auto&, const fs::path& dest, const auto&) { started.push_back(dest); });
        dialog.show();
        QTRY_VERIFY(row_named(dialog.tree_model(), "a.txt").isValid());
        click_row(dialog.tree_view(), row_named(dialog.tree_model(), "a.txt"));
        // The same folder written another way.
        set_destination(&dialog, root / "work" / "..", "work/proj");

        // The pilot clicks the button labelled answer in each dialog it sees.
        DialogPilot pilot([&answer](QDialog* d) { QTest::mouseClick(DialogPilot::button(d, answer), Qt::LeftButton); });
        press_restore(&dialog);
        QTRY_COMPARE(pilot.titles(), std::vector<QString>({ tx("browse.over_project_title") }));
        // "No" starts nothing; "Yes" starts the restore into the project folder.
        QCOMPARE(started.size(), std::size_t(restored ? 1 : 0));

        // Any other folder goes ahead without a question.
        set_destination(&dialog, root.path(), "proj");
        // root/proj is not a project folder, so the restore starts at once, with no question and
        // no waiting.
        press_restore(&dialog);
        QCOMPARE(started.size(), std::size_t(restored ? 2 : 1));
        QCOMPARE(started.back(), root / "proj");
        // Over the whole slot only the one question appeared.
        QCOMPARE(pilot.seen().size(), std::size_t(1));
    }

    // Items made before file lists: the window says the tree and the restore hold files deleted in between.
    // An item only the remote has (a greyed ☁ row): the window fetches it, then shows its whole tree.
    void an_item_only_the_remote_has_opens_once_fetched()
    {
        test::TempDir root;
        const fs::path target = root / "backups";
        fs::create_directories(target);
        test::OffsiteRemotes remotes;
        // Gives a folder that stands for the sftp remote, named after this test's temp root so
        // each run has its own.
        const std::string folder = remotes.folder("sftp", "browse-" + root.path().filename().string());
        const std::string name = "proj_2025-04-13_18-00";
        const fs::path remote = fs::path(folder) / name;
        test::write_file(remote / "proj" / "a.txt", "alpha");
        test::write_file(remote / "proj" / "src" / "main.c", "v1");
        file_list::write_to_folder(remote,
            file_list::encode({ { "a.txt", entry(5, T0 - 3 * DAY) }, { "src/main.c", entry(2, T0 - 3 * DAY) } }));
        // Records the item as sent to sftp at the remote path, while the target holds no copy of
        // it.
        offsite_queue::update([&](offsite_queue::State& s) {
            s.sent.push_back({ { target.string(), name }, "sftp", remote.string(), true, 0 });
        });

        Browser page(&_window, target, QString::fromStdString(name));
        BrowseDialog* dialog = page.open();
        QVERIFY(dialog);
        // The note only turns exact once the fetch is done and the fetched list has been read.
        QTRY_COMPARE(dialog->note(), tx("browse.exact", { { "count", 2 }, { "item", name } }));
        QCOMPARE(names(dialog->tree_model()), QStringList({ "src/", "a.txt" }));
        QCOMPARE(names(dialog->tree_model(), row_named(dialog->tree_model(), "src/")), QStringList({ "main.c" }));
        // The fetched item lands in the target under its own name.
        QCOMPARE(test::read_file(target / name / "proj" / "a.txt"), std::string("alpha"));
        delete dialog;
    }

    // The opened item's own list gives the whole tree: an older part that only the remote has (here one
    // that could not even be fetched) is left there.
    void an_item_whose_list_gives_the_tree_fetches_nothing()
    {
        test::TempDir root;
        const fs::path target = root / "backups";
        test::write_file(target / INC1 / "src" / "main.c", "v2 longer");
        file_list::write_to_folder(target / INC1,
            file_list::encode({ { "a.txt", entry(5, T0 - 3 * DAY) }, { "src/main.c", entry(9, T0 - DAY) } }));
        offsite_queue::update([&](offsite_queue::State& s) {
            // FULL is recorded as sent to a path that does not exist, so fetching it would fail.
            s.sent.push_back({ { target.string(), FULL }, "sftp", (root / "nowhere" / FULL).string() });
        });

        Browser page(&_window, target, INC1);
        BrowseDialog* dialog = page.open();
        QVERIFY(dialog);
        QTRY_COMPARE(dialog->note(), tx("browse.exact", { { "count", 2 }, { "item", INC1 } }));
        QCOMPARE(names(dialog->tree_model()), QStringList({ "src/", "a.txt" }));
        // INC1's list names both files, so the tree needs no older part and FULL is never fetched
        // into the target.
        QVERIFY(!fs::exists(target / FULL));
        delete dialog;
    }

    // A part that cannot be fetched: the window says which and why, and shows no tree.
    void a_part_that_cannot_be_fetched_is_shown_as_the_error()
    {
        test::TempDir root;
        const fs::path target = root / "backups";
        test::OffsiteRemotes remotes;
        const std::string lost = remotes.folder("sftp", "browse-lost-" + root.path().filename().string());
        // INC1 here has no file list, so the dialog needs FULL, which the remote folder does not
        // hold.
        test::write_file(target / INC1 / "src" / "main.c", "v2 longer");
        offsite_queue::update([&](offsite_queue::State& s) {
            s.sent.push_back({ { target.string(), FULL }, "sftp", lost + "/" + FULL });
        });

        Browser page(&_window, target, INC1);
        BrowseDialog* dialog = page.open();
        QVERIFY(dialog);
        // Only the prefix is compared: the item name and the dash, since the reason after it can
        // vary.
        const QString failed = tx("browse.load_failed", { { "err", std::string(FULL) + " — " } });
        QTRY_VERIFY(dialog->note().startsWith(failed));
        QCOMPARE(dialog->tree_model()->rowCount(), 0);
        delete dialog;
    }

    void an_item_without_a_file_list_says_so_in_the_tree_and_the_result()
    {
        test::TempDir root;
        const fs::path target = root / "backups";
        fs::create_directories(target);
        // The legacy fixture items are copied file by file into the target.
        const fs::path fixtures = fs::path(std::getenv("VELLORAN_SOURCE_DIR")) / "tests" / "fixtures" / "legacy_items";
        for (const auto& item : fs::directory_iterator(fixtures))
            fs::copy_file(item.path(), target / item.path().filename());
        const QString inc = "legacy_2024-03-02_10-00_inc.zip";
        Browser page(&_window, target, inc);
        BrowseDialog* dialog = page.open();
        QVERIFY(dialog);
        // The note says the tree is not exact for this item.
        QTRY_COMPARE(dialog->note(), tx("browse.not_exact", { { "item", inc.toStdString() } }));
        QCOMPARE(names(dialog->tree_model()), QStringList({ "sub/", "a.txt" }));

        click_row(dialog->tree_view(), row_named(dialog->tree_model(), "a.txt"));
        set_destination(dialog, root.path(), "old");
        DialogPilot pilot;
        press_restore(dialog);
        QTRY_COMPARE(pilot.seen().size(), std::size_t(1));
        // The closing message joins the result counts and the not-exact warning with a blank line.
        QCOMPARE(pilot.seen()[0].message,
            tx("restore.done_text", { { "ok", 2 }, { "err", 0 } }) + "\n\n"
                + tx("restore.not_exact_text", { { "item", inc.toStdString() } }));
        // Only a.txt lands in the chosen folder.
        QCOMPARE(test::files_below(root / "old"), std::vector<std::string>({ "a.txt" }));
        delete dialog;
    }
};

QTEST_MAIN(BrowseDialogTest)
#include "browse_dialog_test.moc"
