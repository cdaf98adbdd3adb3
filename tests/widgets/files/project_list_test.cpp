/*
 * Qt Test suite for ProjectList, a widget over the "projects" and "projects_selected" settings
 * keys that reports each change through a callback counted in _changes. The tests cover tick rules
 * (an empty selection means every project), removal through a question dialog, adding and dropping
 * folders with duplicates skipped, the status rule in _status_for, and row statuses filled in
 * later from the log file and folder timestamps. A rebuild replaces the rows and the old ones are
 * deleted later, so the reading helpers flush pending deletes first. Every test gets a fresh data
 * directory and temporary folder.
 */
#include "widgets/files/project_list.h"

#include "core/i18n/i18n.h"
#include "core/log/logger.h"
#include "support/test_support.h"
#include "widgets/base.h"
#include "widgets/gui_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <filesystem>
#include <memory>

using namespace velloran;

// Settings values printed when they differ.
#define JSON_EQ(actual, expected) QVERIFY2((actual) == Settings(expected), (actual).dump().c_str())
namespace fs = std::filesystem;

namespace {

// Seconds in a day, used to build the timestamps in the status cases.
constexpr std::time_t DAY = 86400;

// Builds settings with only the two keys the list reads and writes. Tests then inspect the same
// object to see what was written.
Settings with_projects(const std::vector<std::string>& projects, const std::vector<std::string>& selected)
{
    Settings s = Settings::object();
    s["projects"] = projects;
    s["projects_selected"] = selected;
    return s;
}

// Rows of earlier rebuilds go at the next turn of the event loop; let them go first.
void drop_old_rows()
{
    // Runs pending deleteLater calls; without this, findChildren would also count rows from a
    // replaced build.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Tick states in findChildren order, which the tests compare against the order of the projects.
std::vector<bool> ticks(const ProjectList& list)
{
    drop_old_rows();
    std::vector<bool> out;
    for (const QCheckBox* box : list.findChildren<QCheckBox*>("project_tick"))
        out.push_back(box->isChecked());
    return out;
}

QStringList statuses(const ProjectList& list)
{
    drop_old_rows();
    QStringList out;
    for (const QLabel* label : list.findChildren<QLabel*>("project_status"))
        out << label->text();
    return out;
}

// The file clock and time_t use different epochs, so the target is expressed as an offset from
// now. For example, when = now - 4 * DAY sets the time to the file clock's now minus 345600 s.
void set_mtime(const fs::path& path, std::time_t when)
{
    const auto now_file = fs::file_time_type::clock::now();
    const auto delta = std::chrono::seconds(when - std::time(nullptr));
    fs::last_write_time(path, now_file + delta);
}

QString text_of(const char* key, const std::vector<i18n::Arg>& values = {})
{
    return QString::fromStdString(i18n::t(key, values));
}

} // namespace

class ProjectListTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<test::TempDir> _dir;
    // Number of change callbacks; init sets it back to zero for each test.
    int _changes = 0;

    // The callback only counts calls. The list edits the caller's Settings, which stays alive in
    // the test.
    std::unique_ptr<ProjectList> make_list(Settings& settings)
    {
        auto list = std::make_unique<ProjectList>(nullptr, settings, [this](Settings&) { ++_changes; });
        list->resize(600, 400);
        list->show();
        return list;
    }

    // Creates a real directory, for code that checks the filesystem or accepts only folders.
    std::string folder(const char* name)
    {
        fs::create_directories(*_dir / name);
        return (*_dir / name).string();
    }

private Q_SLOTS:
    void initTestCase()
    {
        base::apply_theme(*qApp);
        i18n::load("en");
    }

    void init()
    {
        test::reset_data_dir();
        _dir = std::make_unique<test::TempDir>();
        _changes = 0;
    }

    // With an empty selection every row is ticked; with a list, only the listed paths are ticked,
    // and get_selected returns just those.
    void empty_selection_ticks_every_row_and_a_list_ticks_only_its_paths()
    {
        Settings all = with_projects({ "/p/a", "/p/b", "/p/c" }, {});
        QCOMPARE(ticks(*make_list(all)), (std::vector<bool> { true, true, true }));

        Settings one = with_projects({ "/p/a", "/p/b", "/p/c" }, { "/p/b" });
        auto list = make_list(one);
        QCOMPARE(ticks(*list), (std::vector<bool> { false, true, false }));
        QCOMPARE(list->get_selected(), std::vector<std::string> { "/p/b" });
    }

    // "None" stores an empty selection and reports one change. Because empty means every project,
    // a rebuild shows all rows ticked again.
    void untick_all_then_rebuild_comes_back_all_ticked()
    {
        Settings s = with_projects({ "/p/a", "/p/b" }, { "/p/a" });
        auto list = make_list(s);
        list->findChild<QPushButton*>("projects_none")->click();
        QVERIFY(list->get_selected().empty());
        JSON_EQ(s["projects_selected"], Settings::array());
        QCOMPARE(_changes, 1);
        list->rebuild();
        QCOMPARE(ticks(*list), (std::vector<bool> { true, true }));
    }

    // Ticking /p/a gives { "/p/a", "/p/c" }: stored in display order, not in click order.
    void ticking_a_box_stores_the_ticked_paths_in_display_order()
    {
        Settings s = with_projects({ "/p/a", "/p/b", "/p/c" }, { "/p/c" });
        auto list = make_list(s);
        list->findChildren<QCheckBox*>("project_tick").at(0)->click();
        JSON_EQ(s["projects_selected"], Settings({ "/p/a", "/p/c" }));
        QCOMPARE(_changes, 1);
    }

    void removing_the_only_ticked_project_leaves_the_rest_ticked()
    {
        Settings s = with_projects({ "/p/a", "/p/b", "/p/c" }, { "/p/b" });
        auto list = make_list(s);
        // DialogPilot answers each question with yes and records the titles and messages it saw.
        test::DialogPilot yes(&test::DialogPilot::yes_to_questions);
        list->remove_project("/p/b");
        // The program's own question, in the program's look.
        QCOMPARE(yes.titles(), std::vector<QString> { text_of("projects.remove_title") });
        QCOMPARE(yes.seen().front().message, text_of("projects.remove_text", { { "path", "/p/b" } }));
        JSON_EQ(s["projects"], Settings({ "/p/a", "/p/c" }));
        // Removing the only selected path empties the selection, which means every remaining row
        // is ticked.
        JSON_EQ(s["projects_selected"], Settings::array());
        QCOMPARE(ticks(*list), (std::vector<bool> { true, true }));
        QCOMPARE(_changes, 1);

        // With an empty answer nothing is removed and no change is reported.
        yes.set_answer({}); // closed from its title bar: no
        list->remove_project("/p/a");
        JSON_EQ(s["projects"], Settings({ "/p/a", "/p/c" }));
        QCOMPARE(_changes, 1);
    }

    void adding_the_same_folder_twice_changes_nothing_but_letter_case_counts()
    {
        Settings s = with_projects({}, {});
        auto list = make_list(s);
        QVERIFY(list->findChild<QWidget*>("projects_empty"));
        const QString app = QString::fromStdString((*_dir / "App").string());
        QVERIFY(list->add_project(app));
        QVERIFY(!list->add_project(app));
        // A trailing slash names the same folder, but "App" and "app" count as two, so there are
        // two successful adds and two changes.
        QVERIFY(!list->add_project(app + "/"));
        QVERIFY(list->add_project(QString::fromStdString((*_dir / "app").string())));
        JSON_EQ(s["projects"], Settings({ (*_dir / "App").string(), (*_dir / "app").string() }));
        QCOMPARE(_changes, 2);
        QCOMPARE(ticks(*list).size(), std::size_t(2));
    }

    void a_new_project_joins_ticked_when_only_some_were_ticked()
    {
        const std::string dropped = folder("dropped");
        Settings s = with_projects({ "/p/a", "/p/b" }, { "/p/b" });
        auto list = make_list(s);
        // With only some projects ticked, each new one is added to the selection so it shows
        // ticked.
        QVERIFY(list->add_project("/p/c"));
        QMimeData mime;
        mime.setUrls({ QUrl::fromLocalFile(QString::fromStdString(dropped)) });
        // add_dropped returns how many folders it added.
        QCOMPARE(list->add_dropped(&mime), 1);
        QCOMPARE(ticks(*list), (std::vector<bool> { false, true, true, true }));
        JSON_EQ(s["projects_selected"], Settings({ "/p/b", "/p/c", dropped }));

        // An empty selection already means every project.
        Settings all = with_projects({ "/p/a" }, {});
        auto every = make_list(all);
        QVERIFY(every->add_project("/p/b"));
        JSON_EQ(all["projects_selected"], Settings::array());
        QCOMPARE(ticks(*every), (std::vector<bool> { true, true }));
    }

    void dropping_a_folder_and_a_file_adds_only_the_folder()
    {
        const std::string listed = folder("listed");
        const std::string dropped = folder("dropped");
        test::write_file(*_dir / "notes.txt", "x");
        Settings s = with_projects({ listed }, {});
        auto list = make_list(s);
        auto* viewport = list->findChild<QScrollArea*>("projects_scroll")->viewport();

        QMimeData mime;
        mime.setUrls({ QUrl::fromLocalFile(QString::fromStdString(dropped)),
            QUrl::fromLocalFile(QString::fromStdString((*_dir / "notes.txt").string())),
            QUrl::fromLocalFile(QString::fromStdString(listed)) });
        const QPoint at = viewport->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &enter);
        // The enter event is accepted and the drop frame turns ACCENT2 while the drag is over the
        // list.
        QVERIFY(enter.isAccepted());
        QCOMPARE(list->findChild<QFrame*>("projects_drop_frame")->palette().color(QPalette::Window), Colors::ACCENT2);
        QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &drop);

        // Of the three URLs, only the new folder is added: the file is ignored and the listed
        // folder is a duplicate. The frame goes back to PANEL afterwards.
        JSON_EQ(s["projects"], Settings({ listed, dropped }));
        QCOMPARE(_changes, 1);
        QCOMPARE(list->findChild<QFrame*>("projects_drop_frame")->palette().color(QPalette::Window), Colors::PANEL);

        // Nothing new: no rebuild, no change reported.
        QCOMPARE(list->add_dropped(&mime), 0);
        QCOMPARE(_changes, 1);
    }

    // A fixed now keeps the cases deterministic. For example, a backup 3 days and 1 hour ago with
    // the newest file older than it gives up to date, 3 days, and a newest file 4 days and 60 s
    // old, newer than the backup, gives changed 4 days ago.
    void status_table()
    {
        const std::time_t now = 1'700'000'000;
        struct Case
        {
            const char* name;
            std::optional<std::time_t> last;
            std::optional<std::time_t> newest;
            const char* key;
            std::optional<std::int64_t> days;
            QColor colour;
        };
        const Case cases[] = {
            { "folder missing or empty", now - DAY, std::nullopt, "projects.status_not_found", {}, Colors::RED_DIM },
            { "never backed up", std::nullopt, now - DAY, "projects.status_never", {}, Colors::ORANGE },
            { "backed up 2 hours ago", now - 7200, now - DAY, "projects.status_today", {}, Colors::GREEN },
            { "3 days, newest file older", now - 3 * DAY - 3600, now - 4 * DAY, "projects.status_uptodate", 3,
                Colors::GREEN },
            { "newest file exactly at the backup", now - 3 * DAY, now - 3 * DAY, "projects.status_uptodate", 3,
                Colors::GREEN },
            { "changed 2 hours ago", now - 5 * DAY, now - 7200, "projects.status_changed_today", {}, Colors::ACCENT },
            { "changed 30 hours ago", now - 3 * DAY, now - 30 * 3600, "projects.status_changed_yesterday", {},
                Colors::ORANGE },
            { "changed 47 hours ago", now - 3 * DAY, now - 47 * 3600, "projects.status_changed_yesterday", {},
                Colors::ORANGE },
            { "changed 4 days ago", now - 9 * DAY, now - 4 * DAY - 60, "projects.status_changed_days", 4,
                Colors::ORANGE },
        };
        for (const Case& c : cases) {
            // Without a newest file time the status is not found; without a backup time it is
            // never. A newest file at the same second as the backup still counts as up to date.
            const ProjectList::Status got = ProjectList::_status_for(c.last, c.newest, now);
            QVERIFY2(QString(got.key) == c.key, c.name);
            QVERIFY2(got.days == c.days, c.name);
            QVERIFY2(got.colour == c.colour, c.name);
        }
    }

    void rows_show_statuses_from_the_log_and_the_folders()
    {
        const std::time_t now = std::time(nullptr);
        const std::string webshop = folder("webshop");
        test::write_file(fs::path(webshop) / "index.php", "<?php");
        set_mtime(fs::path(webshop) / "index.php", now - 4 * DAY);
        const std::string site = folder("site_2");
        test::write_file(fs::path(site) / "a.txt", "a");
        set_mtime(fs::path(site) / "a.txt", now - 4 * DAY);
        const std::string changed = folder("Changed");
        test::write_file(fs::path(changed) / "b.txt", "b");
        set_mtime(fs::path(changed) / "b.txt", now - 30 * 3600);
        const std::string missing = (*_dir / "missing").string();

        // Each log line is stamped 3 days and 600 s ago. The folder files are 4 days old, except
        // the one in Changed, which is 30 hours old.
        const std::string three_days = logger::format_timestamp(now - 3 * DAY - 600);
        test::write_file(logger::get_log_path(),
            "[" + three_days + "] [OK] OK (ZIP) -> webshop_2020-01-01_10-00.zip\n" + "[" + three_days
                + "] [OK] OK (ZIP) -> site_2_2020-01-01_10-00.zip\n" + "[" + three_days
                + "] [OK] OK (COPY) -> changed_2020-01-01_10-00\n");

        Settings s = with_projects({ webshop, site, changed, missing }, {});
        auto list = make_list(s);
        // A name whose "_2" reads like the start of a stamp still finds its backups.
        const QStringList want { text_of("projects.status_uptodate", { { "days", 3 } }),
            text_of("projects.status_uptodate", { { "days", 3 } }), text_of("projects.status_changed_yesterday"),
            text_of("projects.status_not_found") };
        // QTRY_COMPARE polls because statuses are filled in after the rows appear.
        QTRY_COMPARE(statuses(*list), want);
        const auto labels = list->findChildren<QLabel*>("project_status");
        // The fourth folder does not exist, so its status is not found, drawn in RED_DIM.
        QCOMPARE(labels.at(3)->palette().color(QPalette::WindowText), Colors::RED_DIM);
    }

    void results_for_rows_of_an_earlier_rebuild_are_dropped()
    {
        Settings s = with_projects({ (*_dir / "gone").string() }, {});
        auto list = make_list(s);
        // Quick rebuilds overlap; every row ends with its own status and nothing touches removed rows.
        for (int i = 0; i < 5; ++i)
            list->rebuild();
        QTRY_COMPARE(statuses(*list), QStringList { text_of("projects.status_not_found") });
        s["projects"] = Settings::array();
        list->rebuild();
        // The short wait lets any late results arrive, and the list must still have no status
        // labels.
        QTest::qWait(50);
        QVERIFY(statuses(*list).isEmpty());
        QVERIFY(list->findChild<QWidget*>("projects_empty"));
    }
};

// QTEST_MAIN creates the QApplication and runs the slots; the moc include builds the Q_OBJECT
// class defined in this file.
QTEST_MAIN(ProjectListTest)
#include "project_list_test.moc"
