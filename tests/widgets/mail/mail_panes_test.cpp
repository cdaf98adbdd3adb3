/*
 * Tests MailPanes, the mail list and reader for one backup folder. The folder comes from the
 * _folder getter, and the reading jobs are held in _jobs instead of running on the panes' own
 * worker. A test writes .eml files with chosen file times, starts a load, then runs the held jobs
 * itself with finish_loads(), which makes the order of reading and delivery exact. Checks go
 * through the list model's roles, the header labels, the reader text, the search field, dialogs
 * caught by DialogPilot, tagged log lines and file URLs captured by open_url. init() builds fresh
 * panes over a fresh folder for each test, and cleanup() destroys the host.
 */
#include "widgets/mail/mail_panes.h"

#include "core/log/logger.h"
#include "support/test_support.h"
#include "widgets/base.h"
#include "widgets/gui_support.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

using namespace velloran;
namespace fs = std::filesystem;
using test::DialogPilot;
using test::tx;

namespace {

// The first 60 characters end inside the run of x, so the word attachment lies wholly past the cut
// the list applies.
const std::string SUBJECT_70 = "Quarterly report " + std::string(43, 'x') + " attachment"; // 60 + 10 chars

std::string message(const std::string& headers, const std::string& body = "hello")
{
    // A blank line separates headers from body, with CRLF line ends.
    return headers + "\r\n" + body + "\r\n";
}

std::vector<std::string> log_lines_tagged(const std::string& tag)
{
    std::vector<std::string> out;
    for (const std::string& line : logger::read_last(1000))
        if (const auto at = line.find("] [" + tag + "] "); at != std::string::npos)
            out.push_back(line.substr(at + tag.size() + 5, line.size() - at - tag.size() - 6));
    return out;
}

} // namespace

class MailPanesTest : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    // Registered as the handler for file URLs, so opening a folder records the URL instead of
    // launching anything.
    void open_url(const QUrl& url) { _opened.push_back(url); }

private:
    // Writes a message whose file time lies age_minutes in the past.
    void put(const std::string& name, const std::string& content, int age_minutes = 0)
    {
        test::write_file(_dir->path() / name, content);
        // Ten minutes are subtracted in every case, so age 0 is already 10 minutes old, and a
        // negative age such as -5 gives a file 5 minutes old, newer than any put_three() file.
        fs::last_write_time(
            _dir->path() / name, fs::file_time_type::clock::now() - std::chrono::minutes(10 + age_minutes));
    }

    // Three messages without Date headers, ordered by file time: c (newest), b, a.
    void put_three()
    {
        // Ages 30, 20 and 10 give file times 40, 30 and 20 minutes back.
        put("a.eml", message("From: Alice Ames <alice@example.com>\r\nSubject: " + SUBJECT_70 + "\r\n"), 30);
        put("b.eml", message("From: Bob <bob@example.com>\r\nSubject: Lunch on Friday\r\n"), 20);
        put("c.eml", message("From: Carol <carol@example.com>\r\nSubject: Invoice 2024-117\r\n"), 10);
    }

    QListView* rows() const { return _host->findChild<QListView*>("mail_rows"); }
    QLineEdit* search() const { return _host->findChild<QLineEdit*>("mail_search"); }
    QString line(const char* name) const { return _host->findChild<QLabel*>(name)->text(); }
    QString body() const { return _host->findChild<QPlainTextEdit*>("mail_body")->toPlainText(); }
    QString title() const { return _host->findChild<QLabel*>("mail_list_title")->text(); }

    QStringList shown(int role = Qt::DisplayRole) const
    {
        QStringList out;
        const QAbstractItemModel* model = rows()->model();
        for (int r = 0; r < model->rowCount(); ++r)
            out << model->index(r, 0).data(role).toString();
        return out;
    }

    // Presses the mouse on the shown row that holds subject.
    void press_row(const QString& subject, Qt::MouseButton button = Qt::LeftButton)
    {
        const int r = static_cast<int>(shown().indexOf(subject));
        QVERIFY2(r >= 0, qPrintable(subject));
        const QRect box = rows()->visualRect(rows()->model()->index(r, 0));
        QTest::mousePress(rows()->viewport(), button, {}, box.center());
    }

    // A full load with its worker's part run on a thread of the test's own, result delivered.
    void load()
    {
        _panes->_load_backed_emails();
        finish_loads();
    }

    // Runs the held reading jobs in order, each on a thread of its own, and delivers each result before
    // the next job runs.
    void finish_loads()
    {
        // The loop re-checks _jobs, so jobs queued while a result is delivered run too.
        while (!_jobs.empty()) {
            std::function<void()> job = std::move(_jobs.front());
            _jobs.erase(_jobs.begin());
            // Joining before delivery means the reading is complete when its posted result is
            // handed to the panes.
            std::thread(std::move(job)).join();
            // The result reaches the panes only here, through events posted to the GUI thread.
            QCoreApplication::sendPostedEvents();
        }
    }

    QString loading_title() const { return tx("email.mail_list") + "  (" + tx("email.mail_list_loading") + ")"; }

    void type_search(const QString& text)
    {
        search()->setFocus();
        // FocusIn is sent by hand so the field's focus handling, which removes the placeholder,
        // runs before the text is set.
        QFocusEvent in(QEvent::FocusIn);
        QApplication::sendEvent(search(), &in);
        search()->setText(text);
    }

    QWidget _window;
    std::unique_ptr<test::TempDir> _dir;
    std::optional<fs::path> _folder;
    std::unique_ptr<QWidget> _host;
    MailPanes* _panes = nullptr;
    std::vector<QUrl> _opened;
    std::vector<std::function<void()>> _jobs; // reading jobs the panes handed to their worker

private Q_SLOTS:
    void initTestCase()
    {
        test::start_gui(_window);
        QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open_url");
    }

    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

    void init()
    {
        test::reset_data_dir();
        _dir = std::make_unique<test::TempDir>();
        _folder = _dir->path();
        _opened.clear();
        _host = std::make_unique<QWidget>(&_window);
        auto* split = new QHBoxLayout(_host.get());
        auto* middle = new QFrame(_host.get());
        auto* right = new QFrame(_host.get());
        split->addWidget(middle);
        split->addWidget(right, 1);
        _jobs.clear();
        // The folder getter returns _folder when called, so a test switches folders by assigning
        // it; the sink keeps each job instead of running it.
        _panes = new MailPanes(
            middle, right, [this] { return _folder; }, [this](std::function<void()> job) { _jobs.push_back(job); });
        _host->setGeometry(0, 0, 900, 500);
        _host->show();
    }

    void cleanup() { _host.reset(); }

    void full_load_lists_newest_first_with_count_and_cut_texts()
    {
        put_three();
        put("dated.eml",
            message("From: Dan <dan@example.com>\r\nSubject: Dated\r\nDate: Tue, 14 Mar 2023 09:15:00 +0100\r\n"));
        put("empty.eml", message("From: Eve <eve@example.com>\r\nSubject:\r\n"), 40);
        put("nosubject.eml", message("From: Fay <fay@example.com>\r\n"), 50);
        load();

        QCOMPARE(title(), tx("email.mail_list") + "  (6)");
        // Messages without a Date header sort by file time, newest first; dated.eml has the newest
        // file, but its 2023 Date puts it last. An empty Subject gives an empty row, a missing one
        // gives the no-subject text, and the long subject is cut to 60 characters.
        QCOMPARE(shown(),
            (QStringList { "Invoice 2024-117", "Lunch on Friday", QString::fromStdString(SUBJECT_70.substr(0, 60)), "",
                tx("email.no_subject"), "Dated" }));
        // The date role holds the weekday and date of the header, without the time.
        QCOMPARE(shown(MailPanes::DateRole).last(), QStringLiteral("Tue, 14 Mar 2023"));
        QCOMPARE(shown(MailPanes::SenderRole).first(), QStringLiteral("Carol <carol@example.com>"));
    }

    void full_load_returns_before_a_worker_has_read_the_rows()
    {
        put_three();
        auto* middle = new QFrame(_host.get());
        // Without a job sink the panes use a worker of their own, so the call returns while
        // reading is still pending.
        auto* panes = new MailPanes(middle, new QFrame(_host.get()), [this] { return _folder; });
        auto* title = middle->findChild<QLabel*>("mail_list_title");
        const QAbstractItemModel* model = middle->findChild<QListView*>("mail_rows")->model();
        panes->_load_backed_emails();
        QCOMPARE(title->text(), loading_title());
        QCOMPARE(model->rowCount(), 0);
        // QTRY spins the event loop until the worker's result is delivered.
        QTRY_COMPARE(title->text(), tx("email.mail_list") + "  (3)");
        QCOMPARE(model->rowCount(), 3);
    }

    void the_worker_reads_and_a_reload_keeps_the_rows_until_it_is_done()
    {
        put_three();
        load();
        press_row("Lunch on Friday");
        QTest::mouseClick(_host->findChild<QPushButton*>("mail_refresh"), Qt::LeftButton);
        // A reload shows the loading title but keeps the old three rows while it reads.
        QCOMPARE(title(), loading_title());
        QCOMPARE(shown().size(), 3);
        // Stored after the load began but before its worker ran: the worker does the reading.
        put("d.eml", message("Subject: Stored meanwhile\r\n"), -5);
        finish_loads();
        QCOMPARE(title(), tx("email.mail_list") + "  (4)");
        QCOMPARE(shown().first(), QStringLiteral("Stored meanwhile"));
        // The full load drops the selection and clears the reader.
        QCOMPARE(_panes->mail_list().selected(), std::nullopt);
        QCOMPARE(body(), QString());

        // The rows of another folder leave at once.
        _folder = _dir->path() / "missing";
        _panes->_load_backed_emails();
        // Switching folders empties the list at the call, before its worker runs.
        QVERIFY(shown().isEmpty());
        finish_loads();
        QCOMPARE(title(), tx("email.mail_list"));
    }

    void only_the_latest_load_shows_data()
    {
        // When the worker of account A's load reads, relative to the selection of B; A's result is
        // delivered only once B's load has begun.
        QTest::addColumn<int>("a_reads");
        QTest::newRow("A read before B is selected") << 0;
        QTest::newRow("A read after B is selected") << 1;
        QTest::newRow("A read after B's rows came") << 2;
    }

    void only_the_latest_load_shows()
    {
        QFETCH(int, a_reads);
        put_three();
        const test::TempDir other;
        test::write_file(other / "only.eml", message("Subject: Only B\r\n"));
        QStringList seen; // every subject the list showed
        const auto watch = connect(rows()->model(), &QAbstractItemModel::modelReset, this, [&] { seen << shown(); });

        _panes->_load_backed_emails(); // account A
        // std::exchange empties _jobs and A's job runs at once; its result stays queued until
        // finish_loads delivers events.
        if (a_reads == 0)
            std::thread(std::exchange(_jobs, {}).front()).join(); // its result waits in the event queue
        _folder = other.path();
        _panes->_load_backed_emails(); // account B
        if (a_reads == 2)
            std::swap(_jobs[0], _jobs[1]);
        finish_loads();
        disconnect(watch);
        QCOMPARE(shown(), QStringList { "Only B" });
        QCOMPARE(title(), tx("email.mail_list") + "  (1)");
        // No reset ever carried A's three rows, whichever order the reads took.
        QCOMPARE(seen, QStringList { "Only B" });
        QVERIFY(!_panes->is_loading());
    }

    void a_reload_reuses_what_was_read_of_unchanged_files()
    {
        put_three();
        load();
        // Same size and time, other bytes: only kept fields can still say Friday.
        const fs::path b = _dir->path() / "b.eml";
        const auto time = fs::last_write_time(b);
        // "Sunday" and "Friday" have the same length, so the file keeps its size; with its time
        // put back, the reload reuses the fields read before.
        test::write_file(b, message("From: Bob <bob@example.com>\r\nSubject: Lunch on Sunday\r\n"));
        fs::last_write_time(b, time);
        load();
        QVERIFY(shown().contains("Lunch on Friday"));
        // One second later on the file time is enough for the next load to read the file again.
        fs::last_write_time(b, time + std::chrono::seconds(1));
        load();
        QVERIFY(shown().contains("Lunch on Sunday"));
    }

    void account_without_folder_shows_bare_title_and_no_rows()
    {
        put_three();
        load();
        _folder = _dir->path() / "missing";
        load();
        QCOMPARE(title(), tx("email.mail_list"));
        QVERIFY(shown().isEmpty());
        // With no folder, typing a search term brings back no rows.
        type_search("lunch");
        QVERIFY(shown().isEmpty());
        // An empty optional folder also gives the bare title.
        _folder.reset();
        load();
        QCOMPARE(title(), tx("email.mail_list"));
    }

    void search_matches_shown_cut_subject_and_sender_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("expected");
        const QString cut = QString::fromStdString(SUBJECT_70.substr(0, 60));
        const QStringList all { "Invoice 2024-117", "Lunch on Friday", cut };
        // Terms are trimmed and compared without regard to case.
        QTest::newRow("case and spaces") << "  LUNCH " << QStringList { "Lunch on Friday" };
        QTest::newRow("sender") << "carol@" << QStringList { "Invoice 2024-117" };
        QTest::newRow("start of a long subject") << "quarterly" << QStringList { cut };
        // The word lies past the 60-character cut, so it matches nothing.
        QTest::newRow("word only in the cut tail") << "attachment" << QStringList {};
        QTest::newRow("only spaces") << "   " << all;
        // Exactly the placeholder text counts as no term and lists everything, while the same text
        // upper-cased is searched for and matches nothing.
        QTest::newRow("the placeholder typed") << tx("email.search_placeholder") << all;
        QTest::newRow("placeholder in other case") << tx("email.search_placeholder").toUpper() << QStringList {};
    }

    void search_matches_shown_cut_subject_and_sender()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, expected);
        put_three();
        load();
        type_search(typed);
        QCOMPARE(shown(), expected);
    }

    void placeholder_leaves_on_focus_and_returns_when_empty()
    {
        put_three();
        load();
        QCOMPARE(search()->text(), tx("email.search_placeholder"));
        type_search("lunch");
        QCOMPARE(shown().size(), 1);

        // Refresh lists everything despite the term; the next click applies it again.
        QTest::mouseClick(_host->findChild<QPushButton*>("mail_refresh"), Qt::LeftButton);
        finish_loads();
        QCOMPARE(shown().size(), 3);
        // Pressing any row applies the filter again, leaving only the Lunch row.
        press_row("Invoice 2024-117");
        QCOMPARE(shown(), QStringList { "Lunch on Friday" });

        search()->clear();
        // Focus leaving an empty field puts the placeholder back and lists all rows; focus
        // entering removes it again.
        QFocusEvent out(QEvent::FocusOut);
        QApplication::sendEvent(search(), &out);
        QCOMPARE(search()->text(), tx("email.search_placeholder"));
        QCOMPARE(shown().size(), 3);
        QFocusEvent in(QEvent::FocusIn);
        QApplication::sendEvent(search(), &in);
        QCOMPARE(search()->text(), QString());
    }

    void click_shows_message_plain_before_html()
    {
        // The HTML part comes first in the alternative, yet the reader shows the plain one; the
        // sender is an encoded word that the From line shows decoded.
        put("alt.eml",
            "From: =?UTF-8?Q?J=C3=BCrgen?= <j@example.com>\r\nSubject: Both\r\nDate: Tue, 14 Mar 2023 09:15:00 "
            "+0100\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
            "--b\r\nContent-Type: text/html\r\n\r\n<p>html version</p>\r\n"
            "--b\r\nContent-Type: text/plain\r\n\r\nplain version\r\n--b--\r\n");
        put("b.eml", message("From: Bob <bob@example.com>\r\nSubject: Lunch on Friday\r\n"), 20);
        load();
        press_row("Both");

        // The 2023 Date of alt.eml sorts it after b.eml, at index 1.
        QCOMPARE(_panes->mail_list().selected(), std::optional<std::size_t>(1));
        QCOMPARE(line("mail_subject"), tx("email.subject", { { "subject", "Both" } }));
        QCOMPARE(line("mail_from"), tx("email.from", { { "from_", "Jürgen <j@example.com>" } }));
        // The date line shows the whole Date header, time and zone included.
        QCOMPARE(line("mail_date"), tx("email.date", { { "date", "Tue, 14 Mar 2023 09:15:00 +0100" } }));
        QCOMPARE(body(), QStringLiteral("plain version"));

        // A rebuild keeps the reader; a full load clears selection and reader.
        type_search("both");
        QCOMPARE(body(), QStringLiteral("plain version"));
        load();
        QCOMPARE(_panes->mail_list().selected(), std::nullopt);
        QCOMPARE(line("mail_subject") + line("mail_from") + line("mail_date") + body(), QString());
    }

    void read_error_keeps_lines_not_reached()
    {
        put("good.eml", message("From: Bob <bob@example.com>\r\nSubject: Good\r\nDate: Mon, 1 Jan 2024\r\n"), 10);
        // An encoded word in an unknown charset makes reading this message fail.
        put("bad.eml", message("From: =?x-no-such-charset?Q?abc?=\r\nSubject: Bad\r\n"), 20);
        load();
        press_row("Good");
        press_row("bad.eml"); // the row falls back to the file name
        QVERIFY2(body().startsWith("Read error: "), qPrintable(body()));
        // The subject and sender lines keep the values from Good, because reading failed before
        // reaching them.
        QCOMPARE(line("mail_subject"), tx("email.subject", { { "subject", "Good" } }));
        QCOMPARE(line("mail_from"), tx("email.from", { { "from_", "Bob <bob@example.com>" } }));
    }

    void delete_asks_then_removes_logs_and_reloads()
    {
        put_three();
        load();
        press_row("Lunch on Friday");

        DialogPilot pilot; // closing the question answers no
        QTest::mouseClick(_host->findChild<QPushButton*>("mail_delete"), Qt::LeftButton);
        QCOMPARE(pilot.titles(), std::vector<QString> { tx("email.delete_mail_title") });
        QVERIFY(fs::exists(_dir->path() / "b.eml"));
        // A refused delete logs nothing at INFO.
        QVERIFY(log_lines_tagged("INFO").empty());

        pilot.set_answer(DialogPilot::yes_to_questions);
        QTest::mouseClick(_host->findChild<QPushButton*>("mail_delete"), Qt::LeftButton);
        QVERIFY(!fs::exists(_dir->path() / "b.eml"));
        QCOMPARE(log_lines_tagged("INFO"), std::vector<std::string> { "Mail deleted: b.eml" });
        // The delete starts a full load through a held job; after it two rows remain and nothing
        // is selected.
        finish_loads();
        QCOMPARE(title(), tx("email.mail_list") + "  (2)");
        QCOMPARE(shown().size(), 2);
        QCOMPARE(body(), QString());
        QCOMPARE(_panes->mail_list().selected(), std::nullopt);

        // Without a selection the button does nothing.
        QTest::mouseClick(_host->findChild<QPushButton*>("mail_delete"), Qt::LeftButton);
        // Two questions so far, the refused one and the accepted one; the third click asks
        // nothing.
        QCOMPARE(pilot.seen().size(), std::size_t(2));
    }

    void failed_delete_shows_error_and_keeps_list()
    {
        put_three();
        load();
        press_row("Lunch on Friday");
        fs::remove(_dir->path() / "b.eml"); // gone behind the list's back

        DialogPilot pilot(DialogPilot::yes_to_questions);
        // Called directly; the yes answer leads to a second dialog with the same title, carrying
        // the system's message for a missing file.
        _panes->_delete_selected_mail();
        const std::string error = std::make_error_code(std::errc::no_such_file_or_directory).message();
        QCOMPARE(
            pilot.titles(), (std::vector<QString> { tx("email.delete_mail_title"), tx("email.delete_mail_title") }));
        QCOMPARE(pilot.seen()[1].message, QString::fromStdString(error));
        QCOMPARE(log_lines_tagged("ERR"), std::vector<std::string> { "Mail delete failed [b.eml]: " + error });
        // The list and its selection stay as they were.
        QCOMPARE(shown().size(), 3);
        QCOMPARE(_panes->mail_list().selected(), std::optional<std::size_t>(1));
    }

    void right_click_menu_deletes_that_message()
    {
        put_three();
        load();
        DialogPilot pilot(DialogPilot::yes_to_questions);
        QStringList entries;
        // The menu runs its own event loop, so a 5 ms timer looks for the open popup, records its
        // entries and picks the first one with Return.
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu)
                return;
            poll.stop();
            for (const QAction* action : menu->actions())
                entries << action->text();
            menu->setActiveAction(menu->actions().first());
            QTest::keyClick(menu, Qt::Key_Return);
        });
        poll.start(5);
        press_row("Invoice 2024-117", Qt::RightButton);
        QCOMPARE(entries, QStringList { "🗑  " + tx("email.delete_mail") });
        QCOMPARE(pilot.titles(), std::vector<QString> { tx("email.delete_mail_title") });
        QVERIFY(!fs::exists(_dir->path() / "c.eml"));
        QCOMPARE(shown().size(), 2); // at once, before the full load that follows
        finish_loads();
        QCOMPARE(shown().size(), 2);
    }

    void answer_applies_to_the_file_asked_about()
    {
        put_three();
        load();
        press_row("Lunch on Friday"); // index 1
        // While the question waits, a newer message arrives and a full load moves b.eml to index 2.
        DialogPilot pilot([this](QDialog* dialog) {
            put("new.eml", message("Subject: New\r\n"), -5);
            load();
            DialogPilot::yes_to_questions(dialog);
        });
        // The delete is asked for by index 1; removing b.eml and keeping c.eml shows the file is
        // fixed when the question is asked, not looked up again by index afterwards.
        _panes->_delete_mail(1);
        QVERIFY(!fs::exists(_dir->path() / "b.eml"));
        QVERIFY(fs::exists(_dir->path() / "c.eml"));
    }

    void open_folder_opens_it_or_says_there_is_none()
    {
        // An existing folder is handed to QDesktopServices as a file URL, which open_url records.
        _panes->_open_backup_folder();
        QCOMPARE(_opened, std::vector<QUrl> { QUrl::fromLocalFile(QString::fromStdString(_dir->path().string())) });

        _folder = _dir->path() / "missing";
        DialogPilot pilot;
        QTest::mouseClick(_host->findChild<QPushButton*>("mail_open_folder"), Qt::LeftButton);
        QCOMPARE(pilot.seen().size(), std::size_t(1));
        QCOMPARE(pilot.seen()[0].title, tx("email.no_folder_title"));
        QCOMPARE(pilot.seen()[0].message, tx("email.no_folder_text"));
        // No URL was opened for the missing folder.
        QCOMPARE(_opened.size(), std::size_t(1));
    }

    void selected_and_hovered_rows_are_card_others_panel()
    {
        put_three();
        load();
        press_row("Lunch on Friday");
        const auto colour_of_row = [this](int r) {
            const QRect box = rows()->visualRect(rows()->model()->index(r, 0));
            // The colour is read from the rendered viewport near the row's top-right corner.
            return rows()->viewport()->grab().toImage().pixelColor(box.right() - 4, box.top() + 2);
        };
        // Row 0 is neither selected nor hovered.
        QCOMPARE(colour_of_row(0), Colors::PANEL);
        QCOMPARE(colour_of_row(1), Colors::CARD);
        QTest::mouseMove(rows()->viewport(), rows()->visualRect(rows()->model()->index(2, 0)).center());
        // Hovering row 2 draws it in CARD while row 0 stays PANEL.
        QTRY_COMPARE(colour_of_row(2), Colors::CARD);
        QCOMPARE(colour_of_row(0), Colors::PANEL);
    }

    void wheel_scrolls_rows_by_notches_rounded_down_data()
    {
        QTest::addColumn<int>("delta");
        QTest::addColumn<int>("moved");
        // Deltas are in eighths of a degree, 120 per notch; the scroll bar moves by the notch
        // count rounded down, then negated, so 60 moves it by 0 and -60 by 1.
        QTest::newRow("notch away") << 120 << -1;
        QTest::newRow("notch towards") << -120 << 1;
        QTest::newRow("half away") << 60 << 0;
        QTest::newRow("half towards") << -60 << 1;
        QTest::newRow("three towards") << -360 << 3;
    }

    void wheel_scrolls_rows_by_notches_rounded_down()
    {
        QFETCH(int, delta);
        QFETCH(int, moved);
        // Sixty messages make the list long enough to scroll, and distinct ages fix their order.
        for (int i = 0; i < 60; ++i)
            put("m" + std::to_string(i) + ".eml", message("Subject: m" + std::to_string(i) + "\r\n"), i);
        load();
        QScrollBar* bar = rows()->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 10);
        // Starting at 5 leaves room to move either way.
        bar->setValue(5);
        const QPoint at = rows()->viewport()->rect().center();
        QWheelEvent wheel(
            at, rows()->viewport()->mapToGlobal(at), {}, { 0, delta }, Qt::NoButton, {}, Qt::NoScrollPhase, false);
        // Sent straight to the viewport, so the list's own wheel handling decides the step.
        QApplication::sendEvent(rows()->viewport(), &wheel);
        QCOMPARE(bar->value(), 5 + moved);
    }
};

QTEST_MAIN(MailPanesTest)
#include "mail_panes_test.moc"
