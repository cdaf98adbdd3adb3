#include "widgets/databases/sqlserver_tab.h"

#include "core/settings/config.h"
#include "support/db_support.h"
#include "support/stand_in_client.h"
#include "support/test_support.h"
#include "widgets/gui_support.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <memory>
#include <optional>

using namespace velloran;
namespace fs = std::filesystem;

class SQLServerTabTest : public QObject
{
    Q_OBJECT

private:
    // Temporary folder holding "target" and, in some tests, the "unplugged" path that is never
    // created.
    std::unique_ptr<test::TempDir> _dir;
    // Replaced on each make_tab and released after the page in cleanup.
    std::unique_ptr<test::StandInClient> _client;
    Settings _settings;
    test::FakeFooter _footer;
    std::unique_ptr<SQLServerTab> _tab;
    // Parent of every page built here; start_gui shows it once for the whole suite.
    QWidget _window;

    // init creates this folder, so tests that need a missing target point the settings at another
    // path instead.
    fs::path target() const { return *_dir / "target"; }

    // sqlcmd: the stand-in when with_client, else none.
    void make_tab(bool with_client = true)
    {
        // Releases any earlier page first, so a second make_tab in one test builds a fresh page
        // from the current _settings.
        _tab.reset();
        _client = std::make_unique<test::StandInClient>("ok");
        if (with_client)
            _client->install_on_path("sqlcmd");
        {
            // no_tools and the empty folder are held only for this block, around the page's
            // construction.
            const test::TempDir empty;
            std::optional<test::ScopedEnv> no_tools;
            if (!with_client)
                no_tools.emplace("PATH", empty.path().string());
            _tab = std::make_unique<SQLServerTab>(&_window, _settings);
        }
        // The fake footer's callbacks count progress starts and stops and keep every status text,
        // for the tests to compare.
        const FooterCallbacks footer = _footer.callbacks();
        _tab->set_footer_callbacks(
            footer.start_progress, footer.stop_progress, footer.set_cancel_callback, footer.set_status);
        // isVisible only reports true on a shown page, and the login test compares widget
        // positions inside it.
        _tab->resize(1000, 620);
        _tab->show();
    }

    // Adds the "sqlserver_" prefix to the object name: child<QLineEdit>("subdir") finds
    // "sqlserver_subdir".
    template <typename W> W* child(const char* name) const { return _tab->findChild<W*>(QString("sqlserver_") + name); }
    QCheckBox* win_auth() const { return child<QCheckBox>("win_auth"); }
    QLabel* status() const { return child<QLabel>("status"); }

private Q_SLOTS:
    void initTestCase() { test::start_gui(_window); }

    // Runs before each test function and each data row, so no test sees settings or files left by
    // another.
    void init()
    {
        test::reset_data_dir();
        _dir = std::make_unique<test::TempDir>();
        fs::create_directories(target());
        _footer = {};
        _settings = config::load();
        _settings["target"] = target().string();
        // One database: a successful run therefore reports ok 1 and err 0.
        _settings["sqlserver_databases"] = { "shop" };
        _settings["sqlserver_user"] = "sa";
        // The space in the password is kept, and the login test compares it after hiding and
        // showing the field.
        _settings["sqlserver_password"] = "Pw 1";
    }

    void cleanup()
    {
        // Waits up to 20 s for a run to end before the page is destroyed.
        QTRY_VERIFY_WITH_TIMEOUT(!_tab->running(), 20000);
        _tab.reset();
        _client.reset();
    }

    void switch_hides_and_shows_the_login_in_place()
    {
        make_tab();
        auto* user_group = child<QWidget>("user_group");
        auto* password_group = child<QWidget>("password_group");
        auto* subdir = child<QLineEdit>("subdir");
        QTRY_VERIFY(user_group->isVisible());
        // Baseline position of the field below the login, taken before the switch is touched.
        const int subdir_y = subdir->mapTo(_tab.get(), QPoint()).y();
        const auto top = [this](QWidget* w) { return w->mapTo(_tab.get(), QPoint()).y(); };
        // The order must be switch, user, password, then subdir; otherwise the height check below
        // would not hold.
        QVERIFY(top(win_auth()) < top(user_group) && top(user_group) < top(password_group));
        QVERIFY(top(password_group) < subdir_y);

        win_auth()->click();
        QVERIFY(!user_group->isVisible() && !password_group->isVisible());
        // The default passed here is false, so this passes only if the click stored true at once.
        QVERIFY(config::setting_bool(config::load(), "sqlserver_win_auth", false));
        // The groups leave the form: what follows moves up by their height.
        QTRY_COMPARE(top(subdir), subdir_y - user_group->height() - password_group->height());

        win_auth()->click();
        QVERIFY(user_group->isVisible() && password_group->isVisible());
        // Showing the groups again keeps their earlier text; the values are not cleared while
        // hidden.
        QCOMPARE(child<QLineEdit>("user")->text(), QStringLiteral("sa"));
        QCOMPARE(child<QLineEdit>("password")->text(), QStringLiteral("Pw 1"));
        QTRY_COMPARE(top(subdir), subdir_y);
        // The default passed here is true, so this passes only if an explicit false was stored.
        QVERIFY(!config::setting_bool(config::load(), "sqlserver_win_auth", true));

        // The stored switch is applied when the page is built.
        _settings["sqlserver_win_auth"] = true;
        make_tab();
        // isVisibleTo checks that the page itself hid the group, whether or not the window is on
        // screen.
        QVERIFY(win_auth()->isChecked() && !child<QWidget>("user_group")->isVisibleTo(_tab.get()));
    }

    // Each row lets the checks before the tested one pass, so the single dialog title shows which
    // check reports first. For example, "no selection before missing host" also lacks a host, a
    // client and the target, yet the selection title wins. "no user is fine with Windows
    // authentication" passes the field check with an empty user and then fails on the missing
    // sqlcmd.
    void start_checks_come_in_order_data()
    {
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("win_auth");
        QTest::addColumn<bool>("client");
        QTest::addColumn<bool>("target_exists");
        QTest::addColumn<QString>("title");
        QTest::newRow("no selection before missing host")
            << false << ""
            << "" << false << false << false << test::tx("sqlserver.no_selection_title");
        QTest::newRow("blank host") << true << " "
                                    << "sa" << true << true << true << test::tx("sqlserver.missing_fields_title");
        QTest::newRow("no user under a SQL login")
            << true << "db1"
            << " " << false << false << false << test::tx("sqlserver.missing_fields_title");
        QTest::newRow("no user is fine with Windows authentication")
            << true << "db1"
            << "" << true << false << false << test::tx("sqlserver.no_sqlcmd_title");
        QTest::newRow("missing target") << true << "db1"
                                        << "" << true << true << false << test::tx("sqlserver.no_target_title");
        QTest::newRow("all passed: the run's summary")
            << true << "db1"
            << "" << true << true << true << test::tx("sqlserver.done_title");
    }

    void start_checks_come_in_order()
    {
        QFETCH(bool, ticked);
        QFETCH(QString, host);
        QFETCH(QString, user);
        QFETCH(bool, win_auth);
        QFETCH(bool, client);
        QFETCH(bool, target_exists);
        QFETCH(QString, title);
        _settings["sqlserver_host"] = host.toStdString();
        _settings["sqlserver_user"] = user.toStdString();
        _settings["sqlserver_win_auth"] = win_auth;
        // The target is pointed at a folder that was never created.
        if (!target_exists)
            _settings["target"] = (*_dir / "unplugged").string();
        make_tab(client);
        // Unticks every database for the rows that test an empty selection.
        if (!ticked)
            _tab->_deselect_all();

        // Created before the click, so it also records dialogs opened inside the run's nested
        // event loop.
        test::DialogPilot pilot;
        child<QPushButton>("start")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!_tab->running(), 20000);
        // Exactly one dialog must open, with the expected title.
        QTRY_COMPARE(pilot.titles(), std::vector<QString> { title });
        if (title == test::tx("sqlserver.done_title")) {
            QCOMPARE(pilot.seen()[0].message, test::tx("sqlserver.done_text", { { "ok", 1 }, { "err", 0 } }));
            // That row uses Windows authentication, so the recorded sqlcmd call carries -E at
            // position 2 of its arguments.
            QCOMPARE(_client->args(1).at(2), "-E");
            QCOMPARE(_footer.started, 1);
            QCOMPARE(_footer.stopped, 1);
            QCOMPARE(status()->palette().color(QPalette::WindowText), Colors::GREEN);
        } else {
            // A failed check never calls sqlcmd and never starts the footer's progress.
            QCOMPARE(_client->calls(), 0);
            QCOMPARE(_footer.started, 0);
        }
    }

    void a_run_by_hand_reports_in_the_footer_and_a_stopped_one_says_so()
    {
        _settings["sqlserver_host"] = "db1";
        _settings["sqlserver_win_auth"] = true;
        // Two databases, yet the summary below counts ok 0 and err 0: the stop comes before the
        // first one is backed up.
        _settings["sqlserver_databases"] = { "shop", "crm" };
        make_tab();
        // Stop is pressed as soon as the run shows its progress.
        const FooterCallbacks footer = _footer.callbacks();
        // _footer.cancel must already hold the page's callback when progress starts, so the page
        // has to register it before it calls start_progress.
        _tab->set_footer_callbacks(
            [this] {
                ++_footer.started;
                _footer.cancel();
            },
            footer.stop_progress, footer.set_cancel_callback, footer.set_status);
        test::DialogPilot pilot;
        child<QPushButton>("start")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!_tab->running(), 20000);
        QTRY_COMPARE(pilot.titles(), std::vector<QString> { test::tx("sqlserver.stopped_title") });
        QCOMPARE(pilot.seen()[0].message, test::tx("sqlserver.stopped_text", { { "ok", 0 }, { "err", 0 } }));
        // Stopped before any database, so sqlcmd was never called.
        QCOMPARE(_client->calls(), 0);
        // The footer never said "Ready" beside its moving bar, and ends with the run's last word.
        QCOMPARE(_footer.statuses.first(), test::tx("sqlserver.status_backing_up"));
        QCOMPARE(_footer.statuses.last(), status()->text());
        // Only the text before '(' is compared, because the real status ends with a timestamp in
        // parentheses.
        QVERIFY(status()->text().startsWith(
            test::tx("sqlserver.status_stopped", { { "ok", 0 }, { "err", 0 }, { "ts", "" } }).section('(', 0, 0)));
    }

    void connection_test_with_windows_authentication_needs_no_user()
    {
        // A local listener gives the connection test a port that accepts.
        const test::Listener server;
        _settings["sqlserver_host"] = "127.0.0.1";
        _settings["sqlserver_port"] = server.port();
        _settings["sqlserver_user"] = "";
        make_tab();
        child<QPushButton>("test")->click();
        // Checked without waiting: with a SQL login and an empty user, the status reports missing
        // fields at once.
        QCOMPARE(status()->text(), test::tx("sqlserver.missing_fields_text"));

        win_auth()->click();
        child<QPushButton>("test")->click();
        QTRY_COMPARE_WITH_TIMEOUT(status()->text(), test::tx("sqlserver.conn_ok"), 10000);
        QCOMPARE(_client->args(1).at(2), "-E");
        // With Windows authentication, no password reaches the client's environment.
        QVERIFY(!_client->env(1).contains("SQLCMDPASSWORD"));
    }

    // Every row leaves the target missing. The "client" row also has no selection, yet the client
    // line wins, so sqlcmd is checked first, then the selection, then the target.
    void scheduled_start_skips_with_a_warn_line_data()
    {
        QTest::addColumn<bool>("client");
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<QString>("line");
        QTest::newRow("client") << false << false << "SQL Server scheduled backup skipped: sqlcmd not found.";
        QTest::newRow("selection") << true << false << "SQL Server scheduled backup skipped: no databases selected.";
        // "{target}" is replaced below by the missing path.
        QTest::newRow("target") << true << true << "SQL Server scheduled backup skipped: target not found ({target}).";
    }

    void scheduled_start_skips_with_a_warn_line()
    {
        QFETCH(bool, client);
        QFETCH(bool, ticked);
        QFETCH(QString, line);
        const std::string missing = (*_dir / "unplugged").string();
        _settings["target"] = missing;
        make_tab(client);
        if (!ticked)
            _tab->_deselect_all();
        test::DialogPilot pilot;
        // A scheduled start that fails a check returns without running and writes a WARN line to
        // the log instead of opening a dialog.
        _tab->run_backup_scheduled();
        QVERIFY(!_tab->running());
        const std::string expected
            = "[WARN] " + line.replace("{target}", QString::fromStdString(missing)).toStdString();
        QVERIFY(test::log_text().find(expected) != std::string::npos);
        // Gives a late dialog 50 ms to open, so the empty check below would catch it.
        QTest::qWait(50);
        QVERIFY(pilot.seen().empty());
    }
};

QTEST_MAIN(SQLServerTabTest)
#include "sqlserver_tab_test.moc"
