// Database and mail runs in the window end on the same path as file backups: the command after the run,
// the tray and the alert; a start that the command before the run stops shows no dialog unless it was
// started by hand. Against the real MariaDB, Dovecot and the HTTPS receiver of the test fixtures.
#include "app/main_window.h"

#include "core/alerts/alert_send.h"
#include "core/log/logger.h"
#include "core/settings/config.h"
#include "support/db_support.h"
#include "support/test_support.h"
#include "widgets/base.h"
#include "widgets/databases/mysql_tab.h"
#include "widgets/gui_support.h"

#include <QPushButton>
#include <QTest>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

using namespace velloran;
namespace fs = std::filesystem;

namespace {

// A tray notification as the notify hook received it, kept so its title and text can be compared
// with the translated strings a case expects.
struct Note
{
    QString title;
    QString text;
};

// KEY=VALUE lines of a file.
std::map<std::string, std::string> facts_of(const fs::path& file)
{
    // Each line is split at its first '=', so a value may itself contain '='. Lines without '='
    // are dropped, and a repeated key keeps its last value. An unreadable file ends the getline
    // loop at once and gives an empty map, which initTestCase checks for the Dovecot file.
    std::map<std::string, std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
}

// The HTTPS receiver's directory: this file reads its "ports" file, its "ca.pem" and the JSON
// records it leaves in "posts".
const fs::path SERVER_DIR = VELLORAN_UPDATE_SERVER_DIR;

} // namespace

// Every case opens its own window over freshly saved settings. The hooks record tray notes and
// alerts in memory, while webhook posts really travel to the receiver and are read back through
// posted().
class RunDoneTest : public QObject
{
    Q_OBJECT

private:
    // Recreated in init for each case; it holds the backup target and after.env, so nothing one
    // case leaves behind is seen by the next.
    std::unique_ptr<test::TempDir> _dir;
    // Appended as the query of the webhook address, so posted() can pick out this case's posts
    // among everything the shared receiver has stored.
    std::string _tag;
    std::vector<Note> _notes;
    std::vector<alerts::Report> _alerts;
    // Reset in cleanup only after any MySQL run has stopped.
    std::unique_ptr<VelloranApp> _window;

    // Written only by the command after the run. Its presence proves that command ran, and its
    // absence proves it did not.
    fs::path after_env() const { return *_dir / "after.env"; }

    // The settings every case shares: a target, the webhook of the HTTPS receiver, a command after the
    // run that keeps its VELLORAN_ variables.
    Settings common() const
    {
        // Only the first number in the ports file is read, and it is taken as the receiver's HTTPS
        // port.
        std::ifstream ports(SERVER_DIR / "ports");
        int https_port = 0;
        ports >> https_port;
        // The command after the run dumps its VELLORAN_ variables as KEY=VALUE lines, the format
        // facts_of reads back.
        return {
            { "target", (*_dir / "target").string() },
            { "alert_webhook_enabled", true },
            { "alert_webhook_url", "https://127.0.0.1:" + std::to_string(https_port) + "/hook?" + _tag },
            { "run_command_after", "sh -c 'env | grep ^VELLORAN_ > " + after_env().string() + "'" },
        };
    }

    static Settings mysql_login(const char* database)
    {
        // The MariaDB facts supply host credentials. The single named database is the whole
        // database list, so the name alone decides whether the run can succeed.
        const auto facts = test::mariadb_facts();
        return { { "mysql_host", "127.0.0.1" }, { "mysql_port", std::stoi(facts.at("PORT")) },
            { "mysql_user", facts.at("USER") }, { "mysql_password", facts.at("PASSWORD") },
            { "mysql_databases", { database } } };
    }

    static Settings mail_account(const std::string& password)
    {
        // One IMAP account, alice, on the Dovecot server's IMAPS port. The rows pass one password
        // to make the login fail and another where only the command before should stop the run.
        const std::map<std::string, std::string> server = facts_of(VELLORAN_DOVECOT_ENV);
        return { { "email_accounts",
            { { { "name", "alice" }, { "protocol", "imap" }, { "host", "localhost" },
                { "port", std::stoi(server.at("IMAPS_PORT")) }, { "user", "alice" }, { "password", password },
                { "folder", "INBOX" }, { "backup_enabled", true } } } } };
    }

    // The window over settings; its alerts are recorded and sent as the real hook sends them.
    void open_window(const Settings& changes)
    {
        // The order of the merge lets a case's changes override the shared keys, which in turn
        // override what is stored. The result is saved before the window exists, because the
        // window is given only hooks.
        Settings settings = config::load();
        settings.update(common());
        settings.update(changes);
        config::save(settings);
        VelloranApp::Hooks hooks;
        // Callbacks handed to delay are dropped, so only the run a case starts itself takes place.
        hooks.delay = [](int, std::function<void()>) {}; // no ticks, polls or update checks
        hooks.notify = [this](const QString& title, const QString& text) { _notes.push_back({ title, text }); };
        // The report is recorded at once so cases can poll _alerts. The send runs on a detached
        // thread that holds its own copies of the loaded settings and the report, so the GUI
        // thread does not wait on the HTTPS post, and posted() polls for the result instead.
        hooks.alert = [this](const alerts::Report& report) {
            _alerts.push_back(report);
            std::thread([settings = config::load(), report] { alerts::send(settings, report); }).detach();
        };
        // Any drive counts as connected, so no run is held back by a target-drive check.
        hooks.drive_connected = [](const std::string&) { return true; };
        _window = std::make_unique<VelloranApp>(hooks);
        _window->show();
    }

    // dynamic_cast gives null for a page that does not implement ScheduledBackup.
    ScheduledBackup* scheduled(PageId id) const { return dynamic_cast<ScheduledBackup*>(_window->page(id)); }

    // The webhook bodies of this test that have arrived (the address's query is the test's tag).
    std::vector<nlohmann::json> posted() const
    {
        std::vector<nlohmann::json> out;
        // Every .json record holds the request path, including its query, and the body as JSON
        // text, which is parsed a second time. Directory order is unspecified, so cases only ever
        // index a single match.
        for (const auto& entry : fs::directory_iterator(SERVER_DIR / "posts")) {
            if (entry.path().extension() != ".json")
                continue;
            const nlohmann::json record = nlohmann::json::parse(test::read_file(entry.path()));
            if (record.at("path").get<std::string>().ends_with("?" + _tag))
                out.push_back(nlohmann::json::parse(record.at("body").get<std::string>()));
        }
        return out;
    }

private Q_SLOTS:
    // Runs once for the process. The TempDir is static so that cas.pem outlives this function.
    // SSL_CERT_FILE, which OpenSSL reads as its default trust file, is set for the whole process,
    // so both the IMAPS login and the webhook post trust the test CAs.
    void initTestCase()
    {
        base::apply_theme(*qApp);
        // One trust file for both test CAs: the mail server's and the webhook receiver's.
        static test::TempDir certs;
        const std::map<std::string, std::string> dovecot = facts_of(VELLORAN_DOVECOT_ENV);
        // An empty map means the Dovecot environment file could not be read.
        QVERIFY2(!dovecot.empty(), "the Dovecot fixture did not start");
        test::write_file(
            certs / "cas.pem", test::read_file(dovecot.at("CA_FILE")) + test::read_file(SERVER_DIR / "ca.pem"));
        setenv("SSL_CERT_FILE", (certs / "cas.pem").c_str(), 1);
    }

    void init()
    {
        // Each case starts with an empty data directory, and English texts are loaded because the
        // log checks below compare literal English sentences.
        test::reset_data_dir();
        i18n::load("en");
        _dir = std::make_unique<test::TempDir>();
        fs::create_directories(*_dir / "target");
        // For example, pid 4242 with the row "mail by hand: the dialog" gives
        // "4242-a_failing_command_before_stops_the_run-mail_by_hand:_the_dialog". A case without
        // data gets an empty data tag, and only spaces are replaced, because the tag goes into a
        // URL.
        _tag = std::to_string(::getpid()) + "-" + QTest::currentTestFunction() + "-"
            + (QTest::currentDataTag() ? QTest::currentDataTag() : "");
        std::replace(_tag.begin(), _tag.end(), ' ', '_');
        _notes.clear();
        _alerts.clear();
    }

    void cleanup()
    {
        // When there is no window, or its MySQL page is not a DatabaseTab, qobject_cast gives null
        // and nothing is waited for. Otherwise the case waits up to 30 s for the run to stop
        // before the window is destroyed.
        if (auto* mysql = qobject_cast<DatabaseTab*>(_window ? _window->page(PageId::mysql) : nullptr))
            QTRY_VERIFY_WITH_TIMEOUT(!mysql->running(), 30000);
        _window.reset();
    }

    void a_run_with_errors_runs_the_command_after_and_alerts_data()
    {
        // The page goes in as an int, and the settings go in as JSON text that the test parses
        // back into Settings.
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("settings"); // JSON: what makes the run fail
        QTest::addColumn<QString>("err_line"); // part of the alert's ERR line

        QTest::newRow("mysql, a database that is not there")
            << int(PageId::mysql) << "mysql" << QString::fromStdString(mysql_login("velloran_no_such_db").dump())
            << "MySQL ERR: velloran_no_such_db";
        QTest::newRow("email, a wrong password")
            << int(PageId::email) << "email" << QString::fromStdString(mail_account("not-her-password").dump())
            << "Email backup error [alice]";
    }

    // The run is started through the scheduled entry point, and the alert is awaited as the sign
    // that it has ended. after.env is checked right after that, so the command after must have
    // finished by the time the alert is raised.
    void a_run_with_errors_runs_the_command_after_and_alerts()
    {
        QFETCH(int, page);
        QFETCH(QString, kind);
        QFETCH(QString, settings);
        QFETCH(QString, err_line);

        open_window(Settings::parse(settings.toStdString()));
        test::DialogPilot pilot; // the database page's summary
        scheduled(PageId(page))->run_backup_scheduled();

        QTRY_COMPARE_WITH_TIMEOUT(int(_alerts.size()), 1, 60000);
        QVERIFY(fs::exists(after_env()));
        const std::map<std::string, std::string> env = facts_of(after_env());
        QCOMPARE(env.at("VELLORAN_KIND"), kind.toStdString());
        QCOMPARE(env.at("VELLORAN_OK"), std::string("0"));
        QCOMPARE(env.at("VELLORAN_ERRORS"), std::string("1"));
        // One failed item and nothing else gives the summary "OK:0 SKIP:0 ERR:1", with VELLORAN_OK
        // 0 and VELLORAN_ERRORS 1.
        QCOMPARE(env.at("VELLORAN_SUMMARY"), std::string("OK:0 SKIP:0 ERR:1"));

        QCOMPARE(int(_notes.size()), 1);
        QCOMPARE(_notes[0].title, test::tx("tray.backup_error_title"));
        // The tray text names the page by its translated tab caption, chosen by kind, together
        // with the error count of 1.
        const char* caption = kind == "mysql" ? "tabs.mysql_backup" : "tabs.email_backup";
        QCOMPARE(_notes[0].text, test::tx("tray.run_error_text", { { "page", i18n::t(caption) }, { "err", 1 } }));

        // The post comes from the detached send thread, so the receiver's records are polled for
        // up to 20 s.
        QTRY_COMPARE_WITH_TIMEOUT(int(posted().size()), 1, 20000);
        const nlohmann::json body = posted()[0];
        QCOMPARE(body.at("event").get<std::string>(), std::string("run_errors"));
        QCOMPARE(body.at("kind").get<std::string>(), kind.toStdString());
        QCOMPARE(body.at("summary").get<std::string>(), std::string("OK:0 SKIP:0 ERR:1"));
        const auto lines = body.at("err_lines").get<std::vector<std::string>>();
        QCOMPARE(int(lines.size()), 1);
        // Only a fragment of the ERR line is checked, so the rest of the wording may change
        // without breaking the case.
        QVERIFY2(lines[0].find(err_line.toStdString()) != std::string::npos, lines[0].c_str());
    }

    void a_failing_command_before_stops_the_run_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("settings");
        QTest::addColumn<QString>("start"); // the page's start button
        QTest::addColumn<QString>("folder"); // what the run would have made in the target
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<bool>("by_hand");

        // MariaDB always has its "mysql" system database, and the mail rows use the other
        // password, so the command before is the only thing that stops these runs.
        const QString mysql = QString::fromStdString(mysql_login("mysql").dump());
        const QString mail = QString::fromStdString(mail_account("secret-alice").dump());
        // Each kind appears twice. A scheduled start must stay silent in the window and report
        // through the tray and an alert, while a start by hand shows only the dialog.
        QTest::newRow("mysql scheduled: no dialog, the tray and an alert")
            << int(PageId::mysql) << mysql << "mysql_start"
            << "mysql_backups"
            << "mysql"
            << "The MySQL backup run is not started." << false;
        QTest::newRow("mysql by hand: the dialog") << int(PageId::mysql) << mysql << "mysql_start"
                                                   << "mysql_backups"
                                                   << "mysql"
                                                   << "The MySQL backup run is not started." << true;
        QTest::newRow("mail scheduled: no dialog, the tray and an alert")
            << int(PageId::email) << mail << "email_backup"
            << "email_backups"
            << "email"
            << "The email backup run is not started." << false;
        QTest::newRow("mail by hand: the dialog") << int(PageId::email) << mail << "email_backup"
                                                  << "email_backups"
                                                  << "email"
                                                  << "The email backup run is not started." << true;
    }

    void a_failing_command_before_stops_the_run()
    {
        QFETCH(int, page);
        QFETCH(QString, settings);
        QFETCH(QString, start);
        QFETCH(QString, folder);
        QFETCH(QString, kind);
        QFETCH(QString, refusal);
        QFETCH(bool, by_hand);

        Settings changes = Settings::parse(settings.toStdString());
        // The command writes "not now" to stderr and exits with 4. Both the text and the code
        // appear in the logged ERR line.
        changes["run_command_before"] = "sh -c 'echo not now >&2; exit 4'";
        open_window(changes);
        test::DialogPilot pilot;
        // A start by hand goes through the page's start button, found by its object name. A
        // scheduled start calls the scheduled entry point.
        if (by_hand)
            _window->page(PageId(page))->findChild<QPushButton*>(start)->click();
        else
            scheduled(PageId(page))->run_backup_scheduled();
        // What is awaited depends on the kind of start: the dialog for a start by hand, the tray
        // note for a scheduled one.
        QTRY_VERIFY_WITH_TIMEOUT(by_hand ? !pilot.seen().empty() : !_notes.empty(), 30000);

        const std::string log = test::log_text();
        // The "\\n" in the literal is a backslash and an n, so the logged ERR line keeps the exit
        // code, the stderr text and the refusal on one line with those two characters between
        // them, e.g. "...exited with 4.\nnot now\nThe email backup run is not started."
        QVERIFY2(log.find("] [ERR] Command before the run (sh -c 'echo not now >&2; exit 4') exited with 4.\\nnot "
                          "now\\n"
                     + refusal.toStdString())
                != std::string::npos,
            log.c_str());
        // Neither the kind's backup folder nor after.env may exist, which shows that neither the
        // run nor the command after ever began.
        QVERIFY(!fs::exists(*_dir / "target" / folder.toStdString()));
        QVERIFY(!fs::exists(after_env()));

        // A start by hand reports only through the dialog, titled with the run-error title.
        if (by_hand) {
            QCOMPARE(int(pilot.seen().size()), 1);
            QCOMPARE(pilot.seen()[0].title, test::tx("backup.err_run_title"));
            QVERIFY(_notes.empty());
            QVERIFY(_alerts.empty());
            return;
        }
        // A scheduled start shows no dialog and gives exactly one not-started tray note, one
        // alert, and one post whose first ERR line ends with the refusal.
        QVERIFY(pilot.seen().empty());
        QCOMPARE(int(_notes.size()), 1);
        QCOMPARE(_notes[0].title, test::tx("tray.not_started_title"));
        QCOMPARE(int(_alerts.size()), 1);
        QTRY_COMPARE_WITH_TIMEOUT(int(posted().size()), 1, 20000);
        const nlohmann::json body = posted()[0];
        QCOMPARE(body.at("event").get<std::string>(), std::string("not_started"));
        QCOMPARE(body.at("kind").get<std::string>(), kind.toStdString());
        QVERIFY(body.at("err_lines")[0].get<std::string>().ends_with(refusal.toStdString()));
    }
};

// RunDoneTest is a Q_OBJECT declared in this .cpp, so the moc output for it is included at the end
// of the file.
QTEST_MAIN(RunDoneTest)
#include "run_done_test.moc"
