/*
 * Exercises the MySQL backup tab against a test MariaDB server and a temporary target folder.
 * init() gives each test a fresh data directory, a temp dir holding the target folder, settings
 * loaded from config with that target, and a new tab. cleanup() waits for any run to end before
 * dropping the tab. Tests edit the shared Settings and call make_tab() again, so a change of
 * settings takes effect through a rebuilt tab, while the tab saves its own edits through config,
 * which the tests read back with config::load(). A FakeFooter stands in for the window footer, and
 * DialogPilot answers and records message boxes.
 */
#include "widgets/databases/mysql_tab.h"

#include "core/settings/config.h"
#include "core/log/logger.h"
#include "support/db_support.h"
#include "support/test_support.h"
#include "widgets/gui_support.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <memory>
#include <optional>

using namespace velloran;
namespace fs = std::filesystem;

namespace {

// The boxes of the list; rows of an earlier rebuild go first (they are deleted later).
QList<QCheckBox*> boxes(const QWidget& tab)
{
    // The short wait lets pending events run before the search.
    QTest::qWait(1);
    return tab.findChildren<QCheckBox*>(QStringLiteral("mysql_tick"));
}

// Tick states in the order boxes() returns them, so index i belongs to the i-th listed database.
std::vector<bool> ticks(const QWidget& tab)
{
    std::vector<bool> out;
    for (const QCheckBox* box : boxes(tab))
        out.push_back(box->isChecked());
    return out;
}

// Substring test used on log and config file text.
bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

class MySQLTabTest : public QObject
{
    Q_OBJECT

private:
    // Per-test temp dir, replaced in init(); target() is its target subfolder.
    std::unique_ptr<test::TempDir> _dir;
    // Settings the next make_tab() hands to the tab; tests change it before rebuilding.
    Settings _settings;
    // Counts progress starts and stops and holds the cancel callback the tab registered; reset in
    // init().
    test::FakeFooter _footer;
    std::unique_ptr<MySQLTab> _tab;
    QWidget _window;

    fs::path target() const { return *_dir / "target"; }

    // mysqldump: the one on PATH when with_tool, else none.
    void make_tab(bool with_tool = true)
    {
        // Drops the previous tab first, so two tabs never exist at once.
        _tab.reset();
        {
            const test::TempDir empty;
            // When with_tool is false, PATH points at an empty dir only while the tab is
            // constructed, and leaving the block restores it, so the tab is built without
            // mysqldump in reach.
            std::optional<test::ScopedEnv> no_tools;
            if (!with_tool)
                no_tools.emplace("PATH", empty.path().string());
            _tab = std::make_unique<MySQLTab>(&_window, _settings);
        }
        // Footer hooks are wired after construction and before the tab is shown.
        const FooterCallbacks footer = _footer.callbacks();
        _tab->set_footer_callbacks(footer.start_progress, footer.stop_progress, footer.set_cancel_callback);
        _tab->resize(1000, 520);
        _tab->show();
    }

    // Form widgets are found by object name: mysql_ plus the field name.
    QLineEdit* field(const char* name) const { return _tab->findChild<QLineEdit*>(QString("mysql_") + name); }
    QLabel* status() const { return _tab->findChild<QLabel*>("mysql_status"); }
    void click_start() const { _tab->findChild<QPushButton*>("mysql_start")->click(); }

    // The login of the test server.
    void use_server(const std::vector<std::string>& databases)
    {
        // Host, port, user and password come from the running test server; stoi throws if its PORT
        // is not a number.
        const auto facts = test::mariadb_facts();
        _settings["mysql_host"] = "127.0.0.1";
        _settings["mysql_port"] = std::stoi(facts.at("PORT"));
        _settings["mysql_user"] = facts.at("USER");
        _settings["mysql_password"] = facts.at("PASSWORD");
        _settings["mysql_databases"] = databases;
        // Rebuilds the tab so it picks up the server login and the given database list.
        make_tab();
    }

private Q_SLOTS:
    void initTestCase() { test::start_gui(_window); }

    void init()
    {
        // The data dir is reset before config::load(), so the loaded settings do not carry what an
        // earlier test saved.
        test::reset_data_dir();
        _dir = std::make_unique<test::TempDir>();
        fs::create_directories(target());
        _footer = {};
        _settings = config::load();
        _settings["target"] = target().string();
        make_tab();
    }

    void cleanup()
    {
        // Waits up to 30 s for a run started by the test to finish before the tab is destroyed.
        QTRY_VERIFY_WITH_TIMEOUT(!_tab->running(), 30000);
        _tab.reset();
    }

    void ticks_follow_the_saved_selection()
    {
        // No selection is saved yet, so both names show ticked.
        _settings["mysql_databases"] = { "shop", "crm" };
        make_tab();
        QCOMPARE(ticks(*_tab), (std::vector<bool> { true, true }));

        // Unticking crm saves the selection at once, leaving only shop.
        boxes(*_tab)[1]->click();
        QCOMPARE(
            config::setting_texts(config::load(), "mysql_databases_selected"), std::vector<std::string> { "shop" });

        // With a selection saved, a new name starts unticked; one that differs only in case is a new entry;
        // a padded copy of a listed name is the same name.
        test::DialogPilot pilot([](QDialog* dialog) {
            // The program's own prompt, like every other dialog of the page.
            dialog->findChild<QLineEdit*>("dialog_field")->setText(QStringLiteral("  Shop "));
            QTest::mouseClick(test::DialogPilot::button(dialog, "OK"), Qt::LeftButton);
        });
        // Answers the add prompt with "  Shop ", which is stored trimmed as Shop, an entry
        // separate from shop.
        _tab->_add_db();
        QCOMPARE(pilot.titles(), std::vector<QString> { test::tx("mysql.add_title") });
        QCOMPARE(pilot.seen()[0].message, test::tx("mysql.add_prompt"));
        // A padded shop matches the listed shop and a blank name is refused; neither changes the
        // list.
        QVERIFY(!_tab->add_database(QStringLiteral(" shop\t")));
        QVERIFY(!_tab->add_database(QStringLiteral("   ")));
        QCOMPARE(
            config::setting_texts(_settings, "mysql_databases"), (std::vector<std::string> { "shop", "crm", "Shop" }));
        // shop keeps its tick, crm stays unticked, and the new Shop starts unticked because a
        // selection exists.
        QCOMPARE(ticks(*_tab), (std::vector<bool> { true, false, false }));

        // Nothing ticked is saved as an empty selection, which the next rebuild shows as all ticked.
        _tab->_deselect_all();
        // After deselecting, checked() is empty; adding hr rebuilds the list, and all four names
        // come back ticked.
        QCOMPARE(_tab->checked(), std::vector<std::string> {});
        QVERIFY(_tab->add_database(QStringLiteral("hr")));
        QCOMPARE(_tab->checked(), (std::vector<std::string> { "shop", "crm", "Shop", "hr" }));

        // Unticks shop, then removes crm with Yes as the answer; the saved selection keeps only
        // names still listed and ticked, Shop and hr.
        boxes(*_tab)[0]->click();
        pilot.set_answer(&test::DialogPilot::yes_to_questions);
        _tab->_remove_db("crm");
        const Settings saved = config::load();
        QCOMPARE(config::setting_texts(saved, "mysql_databases"), (std::vector<std::string> { "shop", "Shop", "hr" }));
        QCOMPARE(config::setting_texts(saved, "mysql_databases_selected"), (std::vector<std::string> { "Shop", "hr" }));
        // The confirmation text names the database being removed.
        QCOMPARE(pilot.seen().back().message, test::tx("mysql.remove_text", { { "name", "crm" } }));
    }

    void form_is_saved_on_every_keystroke_data()
    {
        // Rows map text typed into the port field to the port then saved: a valid number is saved,
        // empty saves 3306, and text that is not a number, is out of range or is zero leaves the
        // stored 4406.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("stored");
        QTest::newRow("number") << "3310" << 3310;
        QTest::newRow("empty gives the default") << "" << 3306;
        QTest::newRow("not a number keeps the stored port") << "33x" << 4406;
        QTest::newRow("out of range keeps the stored port") << "70000" << 4406;
        QTest::newRow("zero keeps the stored port") << "0" << 4406;
    }

    void form_is_saved_on_every_keystroke()
    {
        QFETCH(QString, typed);
        QFETCH(int, stored);
        // 4406 is stored first, so rows that keep the old port can be told apart from the default.
        _settings["mysql_port"] = 4406;
        make_tab();
        field("port")->setText(typed);
        QCOMPARE(config::load()["mysql_port"].get<int>(), stored);

        // keyClicks types after the existing host, and the saved host is not trimmed: localhost
        // plus " db1 " gives "localhost db1 ".
        QTest::keyClicks(field("host"), QStringLiteral(" db1 "));
        QCOMPARE(config::load()["mysql_host"].get<std::string>(), "localhost db1 ");
    }

    void password_is_masked_and_not_stored_in_clear()
    {
        QCOMPARE(field("password")->echoMode(), QLineEdit::Password);
        // The field shows nine asterisks for nine typed characters; config::load() returns the
        // clear password, yet the config file text never contains it.
        QTest::keyClicks(field("password"), QStringLiteral("s3cret-Pw"));
        QCOMPARE(field("password")->displayText(), QString(9, QLatin1Char('*')));
        QCOMPARE(config::load()["mysql_password"].get<std::string>(), "s3cret-Pw");
        QVERIFY(!has(test::read_file(config::config_path()), "s3cret-Pw"));
    }

    // A hand-edited port that is no port shows as it stands and is never saved back as another port.
    void a_stored_port_that_is_no_port_is_shown_and_kept()
    {
        // A value no port field would accept, written as an unsigned 64-bit number.
        _settings["mysql_port"] = 4294970602ULL;
        make_tab();
        QCOMPARE(field("port")->text(), QStringLiteral("4294970602"));
        // Typing into another field saves the form, and the stored port must still be the same
        // number.
        QTest::keyClicks(field("host"), QStringLiteral("x"));
        QCOMPARE(config::load()["mysql_port"].get<std::uint64_t>(), 4294970602ULL);
    }

    void connection_test_reports_in_the_status_line_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("expected"); // the start of the status text
        QTest::addColumn<QColor>("colour");
        // An empty user or password cell means the field keeps the server's login; the padded host
        // should still log in and turn the status green.
        QTest::newRow("login works, host trimmed") << " 127.0.0.1 "
                                                   << ""
                                                   << "" << test::tx("mysql.conn_ok") << Colors::GREEN;
        // The failure text with an empty err is the prefix expected before the server's message,
        // with the status in ACCENT.
        QTest::newRow("wrong password") << "127.0.0.1"
                                        << ""
                                        << "wrong" << test::tx("mysql.conn_fail", { { "err", "" } }) << Colors::ACCENT;
        // A blank user stops the test before any connection, with the orange missing-fields text.
        QTest::newRow("no user: no test") << "127.0.0.1"
                                          << " "
                                          << "" << test::tx("mysql.missing_fields_text") << Colors::ORANGE;
    }

    void connection_test_reports_in_the_status_line()
    {
        QFETCH(QString, host);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, expected);
        QFETCH(QColor, colour);
        // Server login with an empty database list, since only the connection is tested.
        use_server({});
        field("host")->setText(host);
        if (!user.isEmpty())
            field("user")->setText(user);
        if (!password.isEmpty())
            field("password")->setText(password);
        _tab->findChild<QPushButton*>("mysql_test")->click();
        // The result arrives later, so the status colour is polled for up to 15 s.
        QTRY_VERIFY_WITH_TIMEOUT(status()->palette().color(QPalette::WindowText) == colour, 15000);
        // Only the start of the text is compared; the full text is printed on failure.
        QVERIFY2(status()->text().startsWith(expected), qPrintable(status()->text()));
        if (password == "wrong")
            QVERIFY(status()->text().contains("Access denied"));
    }

    void start_checks_come_in_order_data()
    {
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("tool");
        QTest::addColumn<bool>("target_exists");
        QTest::addColumn<QString>("title");
        QTest::newRow("no selection before missing host")
            << false << ""
            << "" << false << false << test::tx("mysql.no_selection_title");
        QTest::newRow("blank host") << true << "  "
                                    << "backup" << true << true << test::tx("mysql.missing_fields_title");
        QTest::newRow("no user before missing tool") << true << "db"
                                                     << " " << false << false << test::tx("mysql.missing_fields_title");
        QTest::newRow("no tool before missing target") << true << "db"
                                                       << "backup" << false << false << test::tx("mysql.no_dump_title");
        QTest::newRow("missing target") << true << "db"
                                        << "backup" << true << false << test::tx("mysql.no_target_title");
    }

    void start_checks_come_in_order()
    {
        QFETCH(bool, ticked);
        QFETCH(QString, host);
        QFETCH(QString, user);
        QFETCH(bool, tool);
        QFETCH(bool, target_exists);
        QFETCH(QString, title);
        _settings["mysql_databases"] = { "shop" };
        _settings["mysql_host"] = host.toStdString();
        _settings["mysql_user"] = user.toStdString();
        // A folder in the temp dir that is never created serves as the missing target.
        if (!target_exists)
            _settings["target"] = (*_dir / "unplugged").string();
        make_tab(tool);
        if (!ticked)
            _tab->_deselect_all();

        test::DialogPilot pilot;
        click_start();
        // Exactly one warning, because the first failing check stops the start.
        QCOMPARE(pilot.titles(), std::vector<QString> { title });
        if (title == test::tx("mysql.no_target_title"))
            QCOMPARE(pilot.seen()[0].message,
                test::tx("mysql.no_target_text", { { "target", (*_dir / "unplugged").string() } }));
        // A refused start leaves no run, no footer progress and the ready status.
        QVERIFY(!_tab->running());
        QCOMPARE(_footer.started, 0);
        QCOMPARE(status()->text(), test::tx("mysql.ready"));
    }

    void manual_run_dumps_the_ticked_databases()
    {
        // Four names, one missing on the server; unticking big leaves shop, -weird and no_such_db,
        // which the summary counts as 2 done and 1 failed.
        use_server({ "shop", "-weird", "no_such_db", "big" });
        boxes(*_tab)[3]->click();
        test::DialogPilot pilot;
        click_start();
        // Right after the click, the run is active, footer progress has started once and a cancel
        // callback is registered.
        QVERIFY(_tab->running());
        QCOMPARE(_footer.started, 1);
        QVERIFY(_footer.cancel);

        QTRY_VERIFY_WITH_TIMEOUT(!_tab->running(), 30000);
        QTRY_COMPARE(pilot.seen().size(), std::size_t(1));
        QCOMPARE(pilot.seen()[0].title, test::tx("mysql.done_title"));
        QCOMPARE(pilot.seen()[0].message, test::tx("mysql.done_text", { { "ok", 2 }, { "err", 1 } }));
        QVERIFY(status()->text().startsWith(
            test::tx("mysql.status_done", { { "ok", 2 }, { "err", 1 }, { "ts", "" } }).chopped(1)));
        // A run with a failure ends with an orange status, and the footer progress is stopped
        // once.
        QCOMPARE(status()->palette().color(QPalette::WindowText), Colors::ORANGE);
        QCOMPARE(_footer.stopped, 1);

        // Only the two successful dumps leave gzip files named after their database in
        // mysql_backups.
        const std::vector<std::string> files = test::files_in(target() / "mysql_backups");
        QCOMPARE(files.size(), std::size_t(2));
        QVERIFY(files[0].starts_with("-weird_") && files[0].ends_with(".sql.gz"));
        QVERIFY(files[1].starts_with("shop_") && files[1].ends_with(".sql.gz"));
        const std::string log = test::log_text();
        QVERIFY(has(log, "MySQL OK: shop"));
        QVERIFY(has(log, "MySQL ERR: no_such_db"));
        // The server password never appears in the log.
        QVERIFY(!has(log, test::mariadb_facts().at("PASSWORD")));
    }

    void a_second_start_while_running_is_refused()
    {
        use_server({ "shop" });
        test::DialogPilot pilot;
        click_start();
        QVERIFY(_tab->running());
        // The worker cannot report before this thread returns to its event loop: the run is surely active.
        click_start();
        // The second click only sets the already-running status.
        QCOMPARE(status()->text(), test::tx("mysql.already_running"));
        // A scheduled start during the run is skipped with a WARN line, and the footer's start
        // count stays at one.
        _tab->run_backup_scheduled();
        QVERIFY(has(test::log_text(), "[WARN] MySQL scheduled backup skipped: a MySQL backup is already running."));
        QCOMPARE(_footer.started, 1);

        QTRY_VERIFY_WITH_TIMEOUT(!_tab->running(), 30000);
        QTRY_COMPARE(pilot.titles(), std::vector<QString> { test::tx("mysql.done_title") });
        // Only the first run wrote a dump.
        QCOMPARE(test::files_in(target() / "mysql_backups").size(), std::size_t(1));
    }

    void cancel_through_the_footer_stops_before_the_next_database()
    {
        use_server({ "big", "shop" });
        test::DialogPilot pilot;
        click_start();
        // Calls the cancel callback the tab gave the footer, as the footer's stop button would;
        // the request is logged at once.
        _footer.cancel();
        QVERIFY(has(test::log_text(), "[WARN] MySQL backup cancel requested by user."));
        QTRY_VERIFY_WITH_TIMEOUT(!_tab->running(), 30000);
        QTRY_COMPARE(pilot.seen().size(), std::size_t(1));
        // The press lands before or during the first dump, never after the second one started.
        QVERIFY(has(test::log_text(), "[WARN] MySQL backup cancelled by user."));
        // Any dump left over belongs to big; shop, second in the list, is never dumped.
        for (const std::string& name : test::files_in(target() / "mysql_backups"))
            QVERIFY(name.starts_with("big_"));
        // Footer progress is still stopped exactly once.
        QCOMPARE(_footer.stopped, 1);
    }

    void scheduled_start_skips_with_a_warn_line_data()
    {
        QTest::addColumn<bool>("tool");
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<bool>("target_exists");
        QTest::addColumn<QString>("line");
        QTest::newRow("tool") << false << false << false << "MySQL scheduled backup skipped: mysqldump not found.";
        QTest::newRow("selection") << true << false << false
                                   << "MySQL scheduled backup skipped: no databases selected.";
        QTest::newRow("target") << true << true << false
                                << "MySQL scheduled backup skipped: target not found ({target}).";
    }

    void scheduled_start_skips_with_a_warn_line()
    {
        QFETCH(bool, tool);
        QFETCH(bool, ticked);
        QFETCH(bool, target_exists);
        QFETCH(QString, line);
        _settings["mysql_databases"] = { "shop" };
        const std::string missing = (*_dir / "unplugged").string();
        if (!target_exists)
            _settings["target"] = missing;
        make_tab(tool);
        if (!ticked)
            _tab->_deselect_all();

        test::DialogPilot pilot;
        // A scheduled start that fails a check returns with no run and only a WARN line in the
        // log.
        _tab->run_backup_scheduled();
        QVERIFY(!_tab->running());
        QVERIFY(
            has(test::log_text(), "[WARN] " + line.replace("{target}", QString::fromStdString(missing)).toStdString()));
        // The short wait gives any message box time to appear; none may.
        QTest::qWait(50);
        QVERIFY(pilot.seen().empty());
    }

    void scheduled_run_leaves_the_footer_alone()
    {
        // The wrong password fails every database, yet the run still ends with a summary.
        use_server({ "shop" });
        // The wrong password typed into the form replaces the server's password, so the single
        // database fails.
        field("password")->setText(QStringLiteral("wrong"));
        test::DialogPilot pilot;
        _tab->run_backup_scheduled();
        // The scheduled run starts but leaves the status at ready.
        QVERIFY(_tab->running());
        QCOMPARE(status()->text(), test::tx("mysql.ready"));
        QTRY_VERIFY_WITH_TIMEOUT(!_tab->running(), 30000);
        QTRY_COMPARE(pilot.seen().size(), std::size_t(1));
        // The summary still counts 0 done and 1 failed.
        QCOMPARE(pilot.seen()[0].message, test::tx("mysql.done_text", { { "ok", 0 }, { "err", 1 } }));
        // Another page's run may own the footer's progress and stop button.
        QCOMPARE(_footer.started, 0);
        QCOMPARE(_footer.stopped, 0);
        // No cancel callback is registered for a scheduled run.
        QVERIFY(!_footer.cancel);
    }
};

QTEST_MAIN(MySQLTabTest)
#include "mysql_tab_test.moc"
