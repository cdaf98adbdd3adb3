/*
 * Tests AccountDialog, the form for one mail account. It covers the IMAP and POP3 radio buttons
 * and the port they change, where the IMAP folder section sits, the record Save builds, the host
 * and user every action needs, editing an existing record, the folder list, and the static open.
 * Widgets are reached by object name through child, and every dialog has as its parent the shared
 * window that start_gui shows once. Dialogs are shown so that visibility checks mean something,
 * and their result stays empty until Save succeeds.
 */
#include "widgets/mail/account_dialog.h"

#include "widgets/gui_support.h"
#include "widgets/base.h"

#include <QApplication>
#include <QTimer>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

using namespace velloran;

namespace {

// A missing name aborts the whole run with qFatal rather than failing one test.
template <typename T> T* child(QWidget* dialog, const char* name)
{
    T* w = dialog->findChild<T*>(QString::fromLatin1(name));
    if (!w)
        qFatal("no child %s", name);
    return w;
}

void choose(AccountDialog& dialog, const char* protocol)
{
    // Any protocol other than imap picks the POP3 button, and the click goes through the radio
    // button as a user's click would.
    QTest::mouseClick(child<QRadioButton>(&dialog, protocol == QLatin1String("imap") ? "account_imap" : "account_pop3"),
        Qt::LeftButton);
}

void fill(AccountDialog& dialog, const QString& name, const QString& host, const QString& port, const QString& user,
    const QString& password)
{
    // Texts are set directly, with no key presses, so only what the dialog's actions read from the
    // fields is tested.
    child<QLineEdit>(&dialog, "account_name")->setText(name);
    child<QLineEdit>(&dialog, "account_host")->setText(host);
    child<QLineEdit>(&dialog, "account_port")->setText(port);
    child<QLineEdit>(&dialog, "account_user")->setText(user);
    child<QLineEdit>(&dialog, "account_password")->setText(password);
}

} // namespace

class AccountDialogTest : public QObject
{
    Q_OBJECT

private:
    QWidget _window;

private Q_SLOTS:
    void initTestCase() { test::start_gui(_window); }

    void port_follows_the_protocol_switch_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("after_first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("after_second");
        QTest::newRow("993 to POP3 and back") << "993"
                                              << "pop3"
                                              << "995"
                                              << "imap"
                                              << "993";
        QTest::newRow("465 kept both ways") << "465"
                                            << "pop3"
                                            << "465"
                                            << "imap"
                                            << "465";
        QTest::newRow("143 with POP3") << "143"
                                       << "pop3"
                                       << "995"
                                       << "imap"
                                       << "993";
        QTest::newRow("110 with IMAP") << "110"
                                       << "pop3"
                                       << "110"
                                       << "imap"
                                       << "993";
        QTest::newRow("995 with IMAP") << "995"
                                       << "pop3"
                                       << "995"
                                       << "imap"
                                       << "993";
    }

    void port_follows_the_protocol_switch()
    {
        QFETCH(QString, start);
        QFETCH(QString, first);
        QFETCH(QString, after_first);
        QFETCH(QString, second);
        QFETCH(QString, after_second);
        AccountDialog dialog(&_window);
        dialog.show();
        auto* port = child<QLineEdit>(&dialog, "account_port");
        port->setText(start);
        // The Latin-1 buffer lives until the end of this full statement, which is long enough for
        // choose.
        choose(dialog, first.toLatin1().constData());
        QCOMPARE(port->text(), after_first);
        choose(dialog, second.toLatin1().constData());
        QCOMPARE(port->text(), after_second);
    }

    void folder_section_is_shown_for_imap_only_and_in_its_place()
    {
        AccountDialog dialog(&_window);
        dialog.show();
        // A new dialog starts with port 993 and its folder section shown.
        QCOMPARE(child<QLineEdit>(&dialog, "account_port")->text(), QStringLiteral("993"));
        auto* section = child<QWidget>(&dialog, "account_folder_section");
        QVERIFY(section->isVisible());
        // The section's position is taken before it is hidden, to compare after it comes back.
        const int y = section->mapTo(&dialog, QPoint()).y();
        choose(dialog, "pop3");
        QVERIFY(!section->isVisible());
        choose(dialog, "imap");
        QVERIFY(section->isVisible());
        // QTRY waits because the layout places the section again only after events are processed.
        QTRY_COMPARE(section->mapTo(&dialog, QPoint()).y(), y);
        const int password_y = child<QWidget>(&dialog, "account_password")->mapTo(&dialog, QPoint()).y();
        const int status_y = child<QWidget>(&dialog, "account_status")->mapTo(&dialog, QPoint()).y();
        // The section lies below the password field and above the status label.
        QVERIFY(password_y < y && y < status_y);
    }

    void save_builds_the_record_data()
    {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("want_name");
        QTest::addColumn<int>("want_port");
        QTest::newRow("empty name takes the trimmed user") << "imap"
                                                           << ""
                                                           << "993"
                                                           << " u "
                                                           << "  pw "
                                                           << "u" << 993;
        QTest::newRow("name trimmed") << "imap"
                                      << "  Work  "
                                      << " 1993 "
                                      << "w"
                                      << ""
                                      << "Work" << 1993;
        QTest::newRow("empty port") << "imap"
                                    << "n"
                                    << ""
                                    << "u"
                                    << "p"
                                    << "n" << 993;
        QTest::newRow("bad port, POP3 too") << "pop3"
                                            << "n"
                                            << "99x"
                                            << "u"
                                            << "p"
                                            << "n" << 993;
        QTest::newRow("custom POP3 port") << "pop3"
                                          << "n"
                                          << "1995"
                                          << "u"
                                          << "p"
                                          << "n" << 1995;
    }

    void save_builds_the_record()
    {
        QFETCH(QString, protocol);
        QFETCH(QString, name);
        QFETCH(QString, port);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, want_name);
        QFETCH(int, want_port);
        AccountDialog dialog(&_window);
        dialog.show();
        choose(dialog, protocol.toLatin1().constData());
        // The host is given with spaces around it and is expected back trimmed.
        fill(dialog, name, QStringLiteral("  mail.example.org "), port, user, password);
        QTest::mouseClick(child<QPushButton>(&dialog, "account_save"), Qt::LeftButton);
        QVERIFY(dialog.result());
        const Settings& r = *dialog.result();
        // Exactly eight keys, so Save adds no others.
        QCOMPARE(r.size(), std::size_t { 8 });
        QCOMPARE(QString::fromStdString(r["name"].get<std::string>()), want_name);
        QCOMPARE(QString::fromStdString(r["protocol"].get<std::string>()), protocol);
        QCOMPARE(r["host"].get<std::string>(), std::string("mail.example.org"));
        QCOMPARE(r["port"].get<int>(), want_port);
        // The user is trimmed, but the password is compared as typed.
        QCOMPARE(QString::fromStdString(r["user"].get<std::string>()), user.trimmed());
        QCOMPARE(QString::fromStdString(r["password"].get<std::string>()), password);
        // A new record gets the INBOX folder and has backup switched on.
        QCOMPARE(r["folder"].get<std::string>(), std::string("INBOX"));
        QCOMPARE(r["backup_enabled"].get<bool>(), true);
    }

    void missing_host_or_user_stops_every_action_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("button");
        QTest::newRow("save, no host") << "  "
                                       << "u"
                                       << "account_save";
        QTest::newRow("save, no user") << "h"
                                       << " "
                                       << "account_save";
        QTest::newRow("test") << ""
                              << "u"
                              << "account_test";
        QTest::newRow("fetch") << "h"
                               << ""
                               << "account_fetch";
    }

    void missing_host_or_user_stops_every_action()
    {
        QFETCH(QString, host);
        QFETCH(QString, user);
        QFETCH(QString, button);
        AccountDialog dialog(&_window);
        dialog.show();
        fill(dialog, {}, host, QStringLiteral("993"), user, {});
        QTest::mouseClick(child<QPushButton>(&dialog, button.toLatin1().constData()), Qt::LeftButton);
        // The status label shows the message, Fetch stays usable, the dialog stays open and no
        // record is made.
        QCOMPARE(child<QLabel>(&dialog, "account_status")->text(), test::tx("email.missing_fields_text"));
        QVERIFY(child<QPushButton>(&dialog, "account_fetch")->isEnabled());
        QVERIFY(dialog.isVisible());
        QVERIFY(!dialog.result());
    }

    void edit_keeps_the_fields_the_dialog_does_not_show_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<bool>("want_enabled");
        QTest::addColumn<QString>("want_folder");
        QTest::addColumn<bool>("folder_shown");
        QTest::newRow("unticked stays unticked")
            << R"({"protocol":"imap","host":"h","user":"u","folder":"Archive","backup_enabled":false})" << false
            << "Archive" << true;
        QTest::newRow("without the field: ticked") << R"({"host":"h","user":"u"})" << true << "INBOX" << true;
        QTest::newRow("POP3 keeps its folder")
            << R"({"protocol":"pop3","host":"h","port":995,"user":"u","folder":"Old"})" << true << "Old" << false;
    }

    void edit_keeps_the_fields_the_dialog_does_not_show()
    {
        QFETCH(QString, record);
        QFETCH(bool, want_enabled);
        QFETCH(QString, want_folder);
        QFETCH(bool, folder_shown);
        const Settings before = Settings::parse(record.toStdString());
        // Given a record, the dialog opens as its editor, with the settings title.
        AccountDialog dialog(&_window, &before);
        dialog.show();
        QCOMPARE(dialog.windowTitle(), test::tx("email.settings"));
        QCOMPARE(child<QWidget>(&dialog, "account_folder_section")->isVisible(), folder_shown);
        auto* folders = child<QListWidget>(&dialog, "account_folders");
        // The folder list holds one entry, and nothing is selected before a fetch.
        QCOMPARE(folders->count(), 1);
        QVERIFY(folders->selectedItems().isEmpty());
        QTest::mouseClick(child<QPushButton>(&dialog, "account_save"), Qt::LeftButton);
        QVERIFY(dialog.result());
        QCOMPARE((*dialog.result())["backup_enabled"].get<bool>(), want_enabled);
        QCOMPARE(QString::fromStdString((*dialog.result())["folder"].get<std::string>()), want_folder);
    }

    void fetched_folders_replace_the_list_and_a_pick_sets_the_folder()
    {
        const Settings before = Settings::parse(R"({"host":"h","user":"u","folder":"Archive"})");
        AccountDialog dialog(&_window, &before);
        dialog.show();
        // Called directly, in place of a server fetch.
        dialog._populate_folders({ "INBOX", "Sent Items" });
        auto* folders = child<QListWidget>(&dialog, "account_folders");
        QCOMPARE(folders->count(), 2);
        QCOMPARE(child<QLabel>(&dialog, "account_status")->text(), test::tx("email.folders_found", { { "count", 2 } }));
        // Filling the list does not change the folder; only picking a row does.
        QCOMPARE(dialog.folder(), std::string("Archive"));
        folders->setCurrentRow(1);
        QCOMPARE(dialog.folder(), std::string("Sent Items"));
        dialog._populate_folders({});
        QCOMPARE(folders->count(), 0);
        // An empty fetch clears the list but keeps the folder last picked.
        QCOMPARE(dialog.folder(), std::string("Sent Items"));
    }

    void open_centres_the_modal_dialog_and_cancel_gives_nothing()
    {
        QRect where;
        bool modal = false;
        // The 50 ms timer fires inside the exec loop of open. It reads the dialog's geometry and
        // modality, then cancels it; a failed QVERIFY here only returns from the lambda.
        QTimer::singleShot(50, [&] {
            auto* dialog = qobject_cast<AccountDialog*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            where = dialog->geometry();
            modal = dialog->windowModality() == Qt::ApplicationModal;
            QTest::mouseClick(child<QPushButton>(dialog, "account_cancel"), Qt::LeftButton);
        });
        // open blocks until the dialog closes and gives an empty result on cancel.
        QVERIFY(!AccountDialog::open(&_window));
        QVERIFY(modal);
        // The dialog is centred: its top-left corner is where base::centered_in puts a box of the
        // dialog's size within the window.
        QCOMPARE(where.topLeft(), base::centered_in(_window.geometry(), where.width(), where.height()).topLeft());
    }
};

// The moc include is needed for the Q_OBJECT class in this source file.
QTEST_MAIN(AccountDialogTest)
#include "account_dialog_test.moc"
