/*
 * Runs the mail tab and the account dialog against a local IMAP server whose details a fixture
 * script writes to a key=value file. server() re-reads that file on every call, and account()
 * builds an IMAP account record aimed at the server's IMAPS port. make_tab() builds a fresh
 * EmailTab over a reset data directory and an emptied backup target, counts footer start and stop
 * calls, and keeps the cancel hook the tab hands over. Each test clicks real buttons, waits for
 * the run to end, then checks the reporting dialog caught by DialogPilot, the status label, the
 * stored files and the log.
 */
#include "widgets/mail/email_tab.h"

#include "core/log/logger.h"
#include "core/settings/config.h"
#include "support/test_support.h"
#include "widgets/gui_support.h"
#include "widgets/mail/account_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

using namespace velloran;
namespace fs = std::filesystem;

namespace {

// What tests/fixtures/dovecot.sh wrote about the server it started.
std::map<std::string, std::string> server()
{
    // Each line is split at its first '=', lines without one are skipped and a repeated key keeps
    // its last value; a file that cannot be opened gives an empty map, which initTestCase treats
    // as the fixture not having started.
    std::map<std::string, std::string> v;
    std::ifstream in(VELLORAN_DOVECOT_ENV);
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos)
            v[line.substr(0, eq)] = line.substr(eq + 1);
    return v;
}

Settings account(const std::string& user, const std::string& password)
{
    // at() throws if the fixture wrote no IMAPS_PORT, and stoi throws on a value that is not a
    // number.
    return { { "name", user }, { "protocol", "imap" }, { "host", "localhost" },
        { "port", std::stoi(server().at("IMAPS_PORT")) }, { "user", user }, { "password", password },
        { "folder", "INBOX" }, { "backup_enabled", true } };
}

std::size_t files_in(const fs::path& dir)
{
    std::size_t n = 0;
    // Counts only the direct entries of dir, not those in subfolders; the iterator throws if dir
    // does not exist, so callers rely on a run having created it.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
        ++n;
    return n;
}

bool log_has(const std::string& text)
{
    // Looks only at the last 200 log lines, so a message logged much earlier would not be found.
    for (const std::string& line : logger::read_last(200))
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace

class EmailRunTest : public QObject
{
    Q_OBJECT

private:
    QWidget _window;
    Settings _settings;
    test::TempDir _target;
    int _started = 0;
    int _stopped = 0;
    std::function<void()> _cancel;

    std::unique_ptr<EmailTab> make_tab(Settings accounts)
    {
        test::reset_data_dir();
        // Removing earlier backups makes the stored-file counts of each test start from zero,
        // whatever a previous test stored.
        fs::remove_all(_target / "email_backups");
        _settings = config::load();
        _settings["target"] = _target.path().string();
        _settings["email_accounts"] = std::move(accounts);
        _started = _stopped = 0;
        auto tab = std::make_unique<EmailTab>(&_window, _settings);
        // The three callbacks stand in for the footer: the first two count run starts and stops,
        // the third receives the function that stops the running job.
        tab->set_footer_callbacks(
            [this] { ++_started; }, [this] { ++_stopped; }, [this](std::function<void()> cb) { _cancel = cb; });
        tab->show();
        return tab;
    }

    static QString status(EmailTab& tab) { return tab.findChild<QLabel*>(QStringLiteral("email_status"))->text(); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(!server().empty(), "the Dovecot fixture did not start");
        // Sets SSL_CERT_FILE to the fixture's CA file before any tab connects; the last argument
        // overwrites a value already in the environment.
        setenv("SSL_CERT_FILE", server().at("CA_FILE").c_str(), 1);
        test::start_gui(_window);
    }

    void backup_button_stores_the_mailbox_and_reports()
    {
        auto tab = make_tab({ account("alice", "secret-alice") });
        auto* mail_title = tab->findChild<QLabel*>(QStringLiteral("mail_list_title"));
        // The first account is selected only after start-up, and the list title carries no count
        // until a backup folder holds mail.
        QTRY_VERIFY(tab->selected_account());
        QTRY_COMPARE(mail_title->text(), test::tx("email.mail_list")); // nothing stored yet
        test::DialogPilot pilot;
        QTest::mouseClick(tab->findChild<QPushButton*>(QStringLiteral("email_backup")), Qt::LeftButton);
        // The click itself disables the button, before any event loop turn.
        QVERIFY(!tab->findChild<QPushButton*>(QStringLiteral("email_backup"))->isEnabled());
        QCOMPARE(_started, 1);
        QVERIFY(_cancel);
        // 60000 ms bounds the whole backup of the fixture's 25 messages.
        QTRY_VERIFY_WITH_TIMEOUT(!tab->interactive_run_active(), 60000);
        QTRY_COMPARE(pilot.seen().size(), std::size_t { 1 });
        QCOMPARE(pilot.seen()[0].title, test::tx("email.done_title"));
        QCOMPARE(pilot.seen()[0].message, test::tx("email.done_text", { { "ok", 25 }, { "skip", 0 }, { "err", 0 } }));
        // The real timestamp cannot be known, so the text is rendered with an empty ts, its last
        // two characters are dropped and the label is only checked to start with the rest.
        QVERIFY(status(*tab).startsWith(
            test::tx("email.status_done", { { "ok", 25 }, { "skip", 0 }, { "err", 0 }, { "ts", "" } }).chopped(2)));
        QCOMPARE(files_in(_target / "email_backups" / "alice"), std::size_t { 25 });
        QTRY_COMPARE(mail_title->text(), test::tx("email.mail_list") + "  (25)"); // the run's end loads the list
        QVERIFY(tab->findChild<QPushButton*>(QStringLiteral("email_send_receive"))->isEnabled());
        QCOMPARE(_stopped, 1);
        QVERIFY(log_has("Email backup \u2014 OK:25 SKIP:0 ERR:0"));

        // A scheduled run afterwards is silent, skips everything and leaves the footer alone.
        tab->run_backup_scheduled();
        // All 25 messages are already stored, so this run logs 0 stored and 25 skipped.
        QTRY_VERIFY_WITH_TIMEOUT(log_has("Email backup \u2014 OK:0 SKIP:25 ERR:0"), 60000);
        QTRY_VERIFY(status(*tab).contains(QStringLiteral("25")));
        QCOMPARE(pilot.seen().size(), std::size_t { 1 });
        QCOMPARE(_started, 1);
    }

    void footer_stop_cancels_the_run_which_reports_it_stopped()
    {
        auto tab = make_tab({ account("alice", "secret-alice") });
        test::DialogPilot pilot;
        QTest::mouseClick(tab->findChild<QPushButton*>(QStringLiteral("email_backup")), Qt::LeftButton);
        QVERIFY(_cancel);
        // Calling the hook straight after the click stops the run before it stores all 25
        // messages, which is why the expected count is read from disk rather than fixed.
        _cancel();
        QTRY_VERIFY_WITH_TIMEOUT(!tab->interactive_run_active(), 60000);
        QVERIFY(log_has("Email backup cancel requested by user."));
        QVERIFY(log_has("IMAP backup cancelled by user."));
        const std::size_t saved = files_in(_target / "email_backups" / "alice");
        QVERIFY(saved < 25);
        const std::vector<i18n::Arg> sums = { { "ok", static_cast<std::int64_t>(saved) }, { "skip", 0 }, { "err", 0 } };
        QTRY_COMPARE(pilot.seen().size(), std::size_t { 1 });
        QCOMPARE(pilot.seen()[0].title, test::tx("email.stopped_title"));
        QCOMPARE(pilot.seen()[0].message, test::tx("email.stopped_text", sums));
        std::vector<i18n::Arg> with_time = sums;
        with_time.push_back({ "ts", "" });
        auto* label = tab->findChild<QLabel*>(QStringLiteral("email_status"));
        QVERIFY2(label->text().startsWith(test::tx("email.status_stopped", with_time).chopped(2)),
            qPrintable(label->text()));
        // A stopped run colours its status orange.
        QCOMPARE(label->palette().color(QPalette::WindowText), Colors::ORANGE);
        QCOMPARE(_stopped, 1);
    }

    void send_receive_that_stores_nothing_and_fails_shows_the_error()
    {
        // The wrong password makes the single account fail, so the dialog reports one error and
        // nothing stored.
        auto tab = make_tab({ account("alice", "wrong") });
        QTRY_VERIFY(tab->selected_account());
        test::DialogPilot pilot;
        QTest::mouseClick(tab->findChild<QPushButton*>(QStringLiteral("email_send_receive")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->interactive_run_active(), 60000);
        QTRY_COMPARE(pilot.seen().size(), std::size_t { 1 });
        QCOMPARE(pilot.seen()[0].title, test::tx("email.send_recv_err_title"));
        QCOMPARE(pilot.seen()[0].message, test::tx("email.send_recv_err_text", { { "err", 1 }, { "ok", 0 } }));
        QVERIFY(log_has("Send/Receive error [alice]"));
    }

    void dialog_fetches_the_folders_from_the_server()
    {
        const Settings record = account("alice", "secret-alice");
        AccountDialog dialog(&_window, &record);
        dialog.show();
        QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("account_fetch")), Qt::LeftButton);
        auto* folders = dialog.findChild<QListWidget*>(QStringLiteral("account_folders"));
        // The fetch button is disabled while folders are fetched and enabled again afterwards, so
        // its state marks the end of the fetch.
        QTRY_VERIFY_WITH_TIMEOUT(dialog.findChild<QPushButton*>(QStringLiteral("account_fetch"))->isEnabled(), 30000);
        QStringList names;
        for (int i = 0; i < folders->count(); ++i)
            names << folders->item(i)->text();
        QVERIFY2(names.contains("INBOX") && names.contains("Sent Items"), qPrintable(names.join(',')));

        // The test button uses the password typed into the dialog, not the one in record.
        dialog.findChild<QLineEdit*>(QStringLiteral("account_password"))->setText(QStringLiteral("wrong"));
        QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("account_test")), Qt::LeftButton);
        auto* status = dialog.findChild<QLabel*>(QStringLiteral("account_status"));
        // Rendered with an empty err, so the prefix check does not depend on the server's error
        // text.
        const QString failed = test::tx("email.conn_fail", { { "err", "" } });
        QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith(failed), 30000);
    }
};

QTEST_MAIN(EmailRunTest)
#include "email_run_test.moc"
