/*
 * Drives EmailTab's account list without a mail server: each test saves an account list to a
 * freshly reset config, builds the tab on it, then clicks, hovers, scrolls and answers dialogs
 * through DialogPilot. The helpers find the visible account rows, their labels and the tab's
 * buttons by object name, and saved_accounts() re-reads the saved config so checks see what the
 * tab wrote. Selection arrives after construction, so most tests wait for it with QTRY before
 * acting. The last tests point the target at prepared backup folders to check that the mail panes
 * follow the selected account.
 */
#include "widgets/mail/email_tab.h"

#include "core/settings/config.h"
#include "support/test_support.h"
#include "widgets/gui_support.h"
#include "widgets/mail/account_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpontaneKeyEvent>
#include <QTest>
#include <QWheelEvent>

#include <filesystem>

#include <memory>

using namespace velloran;

namespace {

Settings record(const std::string& name, const std::string& user)
{
    // Host, port and password are the same for every record; only the display name and the user
    // vary.
    return { { "name", name }, { "protocol", "imap" }, { "host", "mail.example.org" }, { "port", 993 },
        { "user", user }, { "password", "pw" }, { "folder", "INBOX" }, { "backup_enabled", true } };
}

QList<QFrame*> rows(EmailTab& tab)
{
    QList<QFrame*> out;
    // Hidden frames are left out, so only the rows the user can see are counted.
    for (QFrame* f : tab.findChildren<QFrame*>(QStringLiteral("email_account_row")))
        if (f->isVisible())
            out.push_back(f);
    return out;
}

QLabel* row_label(QFrame* row, const char* name)
{
    return row->findChild<QLabel*>(QString::fromLatin1(name));
}

QPushButton* button(EmailTab& tab, const char* name)
{
    return tab.findChild<QPushButton*>(QString::fromLatin1(name));
}

Settings saved_accounts()
{
    // Re-reads the saved config on each call, so assertions see persisted values rather than the
    // tab's copy.
    return config::load()["email_accounts"];
}

} // namespace

class EmailTabTest : public QObject
{
    Q_OBJECT

private:
    QWidget _window;
    Settings _settings;
    std::unique_ptr<EmailTab> _tab;

    EmailTab& make_tab(Settings accounts)
    {
        // The previous tab goes first, before the data directory it uses is reset.
        _tab.reset();
        test::reset_data_dir();
        _settings = config::load();
        _settings["email_accounts"] = std::move(accounts);
        // Saved before the tab exists, so saved_accounts() starts from exactly these records.
        config::save(_settings);
        _tab = std::make_unique<EmailTab>(&_window, _settings);
        _tab->resize(1000, 600);
        _tab->show();
        return *_tab;
    }

private Q_SLOTS:
    void initTestCase() { test::start_gui(_window); }
    // Destroying the tab after each test means no tab outlives its test.
    void cleanup() { _tab.reset(); }

    void first_record_is_selected_after_start_up()
    {
        EmailTab& tab = make_tab({ record("A", "a@x"), record("", "b") });
        // Right after construction nothing is selected; index 0 is selected later.
        QVERIFY(!tab.selected_index());
        QTRY_COMPARE(tab.selected_index(), std::optional<std::size_t> { 0 });
        QTRY_COMPARE(rows(tab).size(), 2);
        // An account with an empty name is listed under its user.
        QCOMPARE(row_label(rows(tab)[1], "email_account_name")->text(), QStringLiteral("b"));
        QCOMPARE(row_label(rows(tab)[0], "email_account_badge")->text(), QStringLiteral("IMAP"));
        // The selected row is drawn in CARD, the others in PANEL.
        QCOMPARE(rows(tab)[0]->palette().color(QPalette::Window), Colors::CARD);
        QCOMPARE(rows(tab)[1]->palette().color(QPalette::Window), Colors::PANEL);
    }

    void empty_list_then_adding_the_first_account_selects_it()
    {
        EmailTab& tab = make_tab(Settings::array());
        // With no accounts the empty-list label is shown.
        QVERIFY(tab.findChild<QLabel*>(QStringLiteral("email_empty"))->isVisible());
        // The pilot fills the new-account dialog while it is open, giving only a host and a user
        // padded with spaces, then saves.
        test::DialogPilot pilot([](QDialog* d) {
            auto* dialog = qobject_cast<AccountDialog*>(d);
            QVERIFY(dialog);
            dialog->findChild<QLineEdit*>(QStringLiteral("account_host"))->setText(QStringLiteral("h"));
            dialog->findChild<QLineEdit*>(QStringLiteral("account_user"))->setText(QStringLiteral(" u "));
            QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("account_save")), Qt::LeftButton);
        });
        QTest::mouseClick(button(tab, "email_add"), Qt::LeftButton);
        QCOMPARE(pilot.titles(), std::vector<QString> { test::tx("email.new_account_title") });
        QCOMPARE(tab.selected_index(), std::optional<std::size_t> { 0 });
        QCOMPARE(saved_accounts().size(), std::size_t { 1 });
        // With no name given, the saved name is the user with its spaces trimmed, so " u " becomes
        // "u".
        QCOMPARE(saved_accounts()[0]["name"].get<std::string>(), std::string("u"));
        QCOMPARE(tab.findChild<QLabel*>(QStringLiteral("email_status"))->text(), test::tx("email.saved"));
        QTRY_COMPARE(rows(tab).size(), 1);
    }

    void double_click_edits_once_without_a_second_selection()
    {
        EmailTab& tab = make_tab({ record("A", "a"), record("B", "b") });
        QTRY_COMPARE(tab.selected_index(), std::optional<std::size_t> { 0 });
        QTRY_COMPARE(rows(tab).size(), 2);
        int edits = 0;
        test::DialogPilot pilot([&](QDialog* d) {
            if (qobject_cast<AccountDialog*>(d))
                ++edits;
            d->reject();
        });
        // A double click on row 1's name label opens the settings dialog once and selects that
        // row.
        QTest::mouseDClick(row_label(rows(tab)[1], "email_account_name"), Qt::LeftButton);
        QCOMPARE(edits, 1);
        QCOMPARE(pilot.titles(), std::vector<QString> { test::tx("email.settings") });
        QCOMPARE(tab.selected_index(), std::optional<std::size_t> { 1 });
        QTRY_COMPARE(rows(tab).size(), 2);
        const QList<QFrame*> after = rows(tab);
        // A delayed single click would rebuild the rows once more.
        QTest::qWait(350);
        // The row frames are compared as pointers, so equal lists show that no rebuild happened
        // during the wait.
        QCOMPARE(rows(tab), after);
        QCOMPARE(edits, 1);
    }

    void edit_writes_the_eight_fields_and_keeps_the_others()
    {
        Settings first = record("A", "a");
        // A field the dialog does not know must survive the save.
        first["extra"] = "kept";
        EmailTab& tab = make_tab({ first });
        QTRY_COMPARE(tab.selected_index(), std::optional<std::size_t> { 0 });
        test::DialogPilot pilot([](QDialog* d) {
            d->findChild<QLineEdit*>(QStringLiteral("account_name"))->setText(QStringLiteral("Renamed"));
            QTest::mouseClick(d->findChild<QPushButton*>(QStringLiteral("account_save")), Qt::LeftButton);
        });
        QTest::mouseClick(button(tab, "email_edit"), Qt::LeftButton);
        const Settings saved = saved_accounts()[0];
        QCOMPARE(saved["name"].get<std::string>(), std::string("Renamed"));
        QCOMPARE(saved["extra"].get<std::string>(), std::string("kept"));
        // The password was not touched in the dialog and keeps its value.
        QCOMPARE(saved["password"].get<std::string>(), std::string("pw"));
    }

    void hover_lights_up_rows_that_are_not_selected()
    {
        EmailTab& tab = make_tab({ record("A", "a"), record("B", "b") });
        QTRY_COMPARE(tab.selected_index(), std::optional<std::size_t> { 0 });
        QTRY_COMPARE(rows(tab).size(), 2);
        const auto background = [](QWidget* w) { return w->palette().color(QPalette::Window); };
        // Each row, selected or not, turns CARD on enter; on leave it returns to the colour it had
        // before, which for the selected row is CARD already.
        for (QFrame* row : rows(tab)) {
            const QColor resting = background(row);
            QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
            QApplication::sendEvent(row, &enter);
            QCOMPARE(background(row), Colors::CARD);
            // The labels take the row's colour too, so the whole row lights up.
            QCOMPARE(background(row_label(row, "email_account_user")), Colors::CARD);
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(row, &leave);
            QCOMPARE(background(row), resting);
            QCOMPARE(background(row_label(row, "email_account_badge")), resting);
        }
    }

    void wheel_over_a_row_scrolls_whole_notches()
    {
        Settings many = Settings::array();
        // Forty rows make the list taller than its viewport, so the scroll bar gets a range.
        for (int i = 0; i < 40; ++i)
            many.push_back(record("A" + std::to_string(i), "a"));
        EmailTab& tab = make_tab(many);
        QTRY_COMPARE(rows(tab).size(), 40);
        auto* list = tab.findChild<QScrollArea*>(QStringLiteral("email_account_list"));
        QTRY_VERIFY(list->verticalScrollBar()->maximum() > 0);
        // The expected positions below are whole multiples of a tenth of the viewport's height.
        const int unit = list->viewport()->height() / 10;
        // Sent to a row label and marked as coming from the window system, so it travels up to the list as
        // a real wheel turn does.
        const auto turn = [&](int delta) {
            QLabel* target = row_label(rows(tab)[0], "email_account_name");
            QWheelEvent wheel(QPointF(2, 2), target->mapToGlobal(QPointF(2, 2)), QPoint(), QPoint(0, delta),
                Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QSpontaneKeyEvent::setSpontaneous(&wheel);
            qApp->notify(target, &wheel);
            return list->verticalScrollBar()->value();
        };
        // Deltas are in eighths of a degree, 120 per notch, and a turn is counted in notches
        // rounded down, then negated: -240 moves two steps down from 0 to 2*unit, 60 rounds to 0
        // and stays, -60 rounds to -1 and moves one step down to 3*unit, 120 moves one step up
        // back to 2*unit.
        QCOMPARE(turn(-240), 2 * unit);
        QCOMPARE(turn(60), 2 * unit);
        QCOMPARE(turn(-60), 3 * unit);
        QCOMPARE(turn(120), 2 * unit);
    }

    void check_box_saves_at_once_and_selects_later()
    {
        EmailTab& tab = make_tab({ record("A", "a"), record("B", "b") });
        QTRY_COMPARE(tab.selected_index(), std::optional<std::size_t> { 0 });
        QTRY_COMPARE(rows(tab).size(), 2);
        auto* tick = rows(tab)[1]->findChild<QCheckBox*>();
        // Clicked at the box's centre so the click lands on the box itself.
        QTest::mouseClick(tick, Qt::LeftButton, {}, QPoint(tick->width() / 2, tick->height() / 2));
        // The tick is saved before any event loop turn.
        QCOMPARE(saved_accounts()[1]["backup_enabled"].get<bool>(), false);
        // Selection stays on row 0 at first and moves to row 1 only later.
        QCOMPARE(tab.selected_index(), std::optional<std::size_t> { 0 });
        QTRY_COMPARE(tab.selected_index(), std::optional<std::size_t> { 1 });
    }

    void tick_all_and_none_save()
    {
        Settings b = record("B", "b");
        // Record B has no backup_enabled key at all; both buttons must still write it.
        b.erase("backup_enabled");
        EmailTab& tab = make_tab({ record("A", "a"), b });
        QTest::mouseClick(button(tab, "email_none"), Qt::LeftButton);
        for (const Settings& r : saved_accounts())
            QCOMPARE(r["backup_enabled"].get<bool>(), false);
        QTest::mouseClick(button(tab, "email_all"), Qt::LeftButton);
        for (const Settings& r : saved_accounts())
            QCOMPARE(r["backup_enabled"].get<bool>(), true);
    }

    void remove_asks_and_only_yes_removes()
    {
        EmailTab& tab = make_tab({ record("A", "a"), record("B", "b"), record("C", "c") });
        test::DialogPilot pilot;
        QTest::mouseClick(button(tab, "email_remove"), Qt::LeftButton);
        // Before the first selection arrives, remove asks nothing and removes nothing.
        QVERIFY(pilot.seen().empty()); // nothing selected yet

        QTRY_COMPARE(tab.selected_index(), std::optional<std::size_t> { 0 });
        tab._select_account(1);
        // Answering No keeps all three accounts.
        pilot.set_answer([](QDialog* d) { QTest::mouseClick(test::DialogPilot::button(d, "No"), Qt::LeftButton); });
        QTest::mouseClick(button(tab, "email_remove"), Qt::LeftButton);
        QCOMPARE(pilot.seen().size(), std::size_t { 1 });
        QCOMPARE(pilot.seen()[0].message, test::tx("email.remove_text", { { "name", "B" } }));
        QCOMPARE(saved_accounts().size(), std::size_t { 3 });

        pilot.set_answer(&test::DialogPilot::yes_to_questions);
        QTest::mouseClick(button(tab, "email_remove"), Qt::LeftButton);
        // Yes removes B, leaves A and C in order and clears the selection.
        QCOMPARE(saved_accounts().size(), std::size_t { 2 });
        QCOMPARE(saved_accounts()[1]["name"].get<std::string>(), std::string("C"));
        QVERIFY(!tab.selected_index());
        QTRY_COMPARE(rows(tab).size(), 2);
    }

    void mail_panes_follow_the_selected_account()
    {
        const test::TempDir target;
        // Backups of the user a@x are looked up in email_backups/a_at_x.
        const std::filesystem::path store = target / "email_backups" / "a_at_x";
        test::write_file(store / "one.eml", "Subject: One\r\nFrom: Ann <a@x>\r\n\r\nfirst\r\n");
        test::write_file(store / "two.eml", "Subject: Two\r\n\r\nsecond\r\n");
        EmailTab& tab = make_tab({ record("A", "a@x"), record("B", "b@x") });
        // The target is set after the tab is built, yet the listing of account A still finds the
        // two files.
        _settings["target"] = target.path().string();
        auto* title = tab.findChild<QLabel*>(QStringLiteral("mail_list_title"));
        auto* list = tab.findChild<QListView*>(QStringLiteral("mail_rows"));
        auto* body = tab.findChild<QPlainTextEdit*>(QStringLiteral("mail_body"));
        QVERIFY(list && list->parentWidget()->objectName() == QStringLiteral("mail_list_pane"));
        QTRY_COMPARE(title->text(), test::tx("email.mail_list") + "  (2)");

        tab._select_account(1); // no folder yet
        // With no folder the title shows no count and the list is empty.
        QTRY_COMPARE(title->text(), test::tx("email.mail_list"));
        QCOMPARE(list->model()->rowCount(), 0);

        // The refresh button notices a new file.
        tab._select_account(0);
        QTRY_COMPARE(list->model()->rowCount(), 2);
        test::write_file(store / "three.eml", "Subject: Three\r\n\r\nthird\r\n");
        QTest::mouseClick(tab.findChild<QPushButton*>(QStringLiteral("mail_refresh")), Qt::LeftButton);
        QTRY_COMPARE(list->model()->rowCount(), 3);

        // Removing the selected account empties the reader; the rows stay until the next full load.
        QTest::mousePress(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 0)).center());
        QVERIFY(!body->toPlainText().isEmpty());
        test::DialogPilot pilot(&test::DialogPilot::yes_to_questions);
        QTest::mouseClick(button(tab, "email_remove"), Qt::LeftButton);
        QVERIFY(!tab.selected_index());
        QCOMPARE(body->toPlainText(), QString());
        QCOMPARE(tab.findChild<QLabel*>(QStringLiteral("mail_subject"))->text(), QString());
        QCOMPARE(list->model()->rowCount(), 3);
        QCOMPARE(title->text(), test::tx("email.mail_list") + "  (3)");
    }

    void selecting_an_account_lists_it_from_a_worker_and_never_shows_the_previous_rows()
    {
        const test::TempDir target;
        const std::filesystem::path store = target / "email_backups";
        test::write_file(store / "a_at_x" / "one.eml", "Subject: One\r\n\r\nfirst\r\n");
        test::write_file(store / "a_at_x" / "two.eml", "Subject: Two\r\n\r\nsecond\r\n");
        test::write_file(store / "b_at_x" / "b.eml", "Subject: Only B\r\n\r\nb\r\n");
        EmailTab& tab = make_tab({ record("A", "a@x"), record("B", "b@x") });
        _settings["target"] = target.path().string();
        auto* title = tab.findChild<QLabel*>(QStringLiteral("mail_list_title"));
        auto* list = tab.findChild<QListView*>(QStringLiteral("mail_rows"));
        QTRY_COMPARE(title->text(), test::tx("email.mail_list") + "  (2)");

        QStringList seen; // the subjects of every list shown from here on
        // Every model reset appends the rows then shown, so seen collects each list that ever
        // reached the view.
        const auto watch = connect(list->model(), &QAbstractItemModel::modelReset, this, [&] {
            for (int r = 0; r < list->model()->rowCount(); ++r)
                seen << list->model()->index(r, 0).data().toString();
        });
        // A's load is started again and overtaken by B's before either is done.
        tab._select_account(0);
        tab._select_account(1);
        // Right after B is selected, the title shows the loading note and the list is already
        // empty, so A's rows are not kept on screen while B loads.
        QCOMPARE(title->text(), test::tx("email.mail_list") + "  (" + test::tx("email.mail_list_loading") + ")");
        QCOMPARE(list->model()->rowCount(), 0);
        QTRY_COMPARE(title->text(), test::tx("email.mail_list") + "  (1)");
        QCOMPARE(list->model()->index(0, 0).data().toString(), QStringLiteral("Only B"));
        // One reset showing only B's row proves that A's load never put its rows in the model.
        QCOMPARE(seen, QStringList { "Only B" });
        disconnect(watch);
    }

    void runs_without_accounts_or_target_say_why()
    {
        Settings unticked = record("A", "a");
        unticked["backup_enabled"] = false;
        EmailTab& tab = make_tab({ unticked });
        // A path that does not exist, so no run can find its target.
        _settings["target"] = "/nonexistent/velloran-target";
        test::DialogPilot pilot;
        QTest::mouseClick(button(tab, "email_backup"), Qt::LeftButton);
        // The only account is unticked, so backup stops at the no-account dialog.
        QCOMPARE(pilot.titles(), std::vector<QString> { test::tx("email.no_account_title") });
        // Send/receive takes the selected account even when it is not ticked.
        QTRY_COMPARE(tab.selected_index(), std::optional<std::size_t> { 0 });
        QTest::mouseClick(button(tab, "email_send_receive"), Qt::LeftButton);
        QCOMPARE(pilot.titles().back(), test::tx("email.no_target_title"));
        // Neither refusal leaves the backup button disabled or a run marked active.
        QVERIFY(button(tab, "email_backup")->isEnabled());
        QVERIFY(!tab.interactive_run_active());
    }
};

QTEST_MAIN(EmailTabTest)
#include "email_tab_test.moc"
