/*
 * Tests the log tab: a row of seven day cells, a summary line, a read-only view with each line
 * coloured by its tag, an offsite state label, a hover tooltip and a clear button. Each test gets
 * a fresh data folder and a new LogTab whose clock always returns NOW, so the cells cover 04 to 10
 * March 2026. A test writes the log file at logger::get_log_path and then calls refresh. Nothing
 * shows before that refresh.
 */
#include "widgets/log/log_tab.h"

#include "core/i18n/i18n.h"
#include "core/log/logger.h"
#include "core/offsite/offsite_queue.h"
#include "support/test_support.h"
#include "widgets/base.h"

#include <QApplication>
#include <QDialog>
#include <QEnterEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <filesystem>
#include <memory>

using namespace velloran;

namespace {

// This is the fixed clock: cell 0 is six days before this day and cell 6 is this day.
constexpr const char* NOW = "2026-03-10 12:00:00";

// One week of mixed runs; the comment gives the day's expected state.
const std::string WEEK = "[2026-03-03 09:00:00] [ERR] before the week\n"
                         "[2026-03-04 18:00:00] [END] Backup finished - OK:3 SKIP:0 ERR:0\n" // clean
                         "[2026-03-05 18:00:00] [END] Backup finished - OK:3 SKIP:0 ERR:0\n"
                         "[2026-03-05 19:00:00] [ERR] MySQL shop: dump failed\n" // errors
                         "[2026-03-06 09:00:00] [START] MySQL backup started\n"
                         "[2026-03-06 09:00:02] [OK] MySQL shop -> shop_2026-03-06_09-00.sql.gz\n" // no run
                         "[2026-03-07 18:00:00] [START] Backup started\n"
                         "[2026-03-07 18:00:09] [SKIP] webshop unchanged\n"
                         "[2026-03-07 18:00:10] [END] Backup finished - OK:1 SKIP:1 ERR:2\n" // errors
                         "[2026-03-09 18:00:00] [DEL] webshop_2026-02-01_18-00.zip\n"
                         "[2026-03-09 18:00:01] [END] Backup finished - OK:2 SKIP:0 ERR:0\n" // clean
                         "[2026-03-10 09:00:00] [WARN] Target drive almost full\n"
                         "[2026-03-10 09:30:00] [END] Backup finished - OK:2 SKIP:0 ERR:0\n"
                         "[2026-03-10 10:15:00] [ERR] copy of [OK] marker failed\n" // errors
                         "[2026-03-10 10:16:00] [INFO] Scheduled backup triggered at 10:16.\n";

// Gives the English text of a key, for comparing with what the tab shows.
QString text_of(const char* key)
{
    return QString::fromStdString(i18n::t(key));
}

// Answers the confirmation that the next blocking call opens.
void answer_when_open(const QString& caption)
{
    // This runs in the confirmation's exec loop once the next call opens it, and clicks every
    // button whose caption matches.
    QTimer::singleShot(0, [caption] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        for (QPushButton* b : dialog->findChildren<QPushButton*>())
            if (b->text() == caption)
                QTest::mouseClick(b, Qt::LeftButton);
    });
}

} // namespace

class LogTabTest : public QObject
{
    Q_OBJECT

private:
    // Rebuilt by init and dropped by cleanup, so no test sees another test's tab.
    std::unique_ptr<LogTab> _tab;

    DayCell* cell(int i) { return _tab->findChild<DayCell*>(QStringLiteral("log_day_%1").arg(i)); }
    QLabel* summary() { return _tab->findChild<QLabel*>("log_summary"); }
    QPlainTextEdit* view() { return _tab->findChild<QPlainTextEdit*>("log_view"); }

private Q_SLOTS:
    void initTestCase()
    {
        base::apply_theme(*qApp);
        i18n::load("en");
    }

    void init()
    {
        test::reset_data_dir();
        // The clock dereferences the parsed NOW, which must therefore parse.
        _tab = std::make_unique<LogTab>(nullptr, [] { return *logger::parse_timestamp(NOW); });
        _tab->resize(1000, 500);
        _tab->show();
    }

    void cleanup() { _tab.reset(); }

    void empty_until_the_first_refresh()
    {
        test::write_file(logger::get_log_path(), WEEK);
        for (int i = 0; i < 7; ++i) {
            // The file exists but refresh was not called, so the cells stay blank on the card
            // colour.
            QVERIFY(cell(i)->text().isEmpty());
            QCOMPARE(cell(i)->palette().color(QPalette::Window), Colors::CARD);
        }
        QVERIFY(summary()->text().isEmpty());
        QVERIFY(view()->toPlainText().isEmpty());
    }

    void week_of_mixed_runs()
    {
        test::write_file(logger::get_log_path(), WEEK);
        _tab->refresh();

        struct Expected
        {
            const char* symbol;
            QColor bg;
            QColor fg;
            const char* tooltip;
        };
        // Traced from WEEK: 03 Mar falls before the window and is not shown. 05 and 10 Mar are
        // errors because an ERR line follows a clean END on that day. 06 Mar has a start and an OK
        // but no END, so it counts as no run, like the empty 08 Mar. 07 Mar ends with ERR:2.
        const std::array<Expected, 7> cells { {
            { "✓", Colors::GREEN, Colors::DARK_TEXT, "04 Mar ✓ OK" },
            { "✕", Colors::ACCENT, Colors::WHITE, "05 Mar ✕ Error" },
            { "·", Colors::CARD, Colors::TEXT_DIM, "06 Mar —" },
            { "✕", Colors::ACCENT, Colors::WHITE, "07 Mar ✕ Error" },
            { "·", Colors::CARD, Colors::TEXT_DIM, "08 Mar —" },
            { "✓", Colors::GREEN, Colors::DARK_TEXT, "09 Mar ✓ OK" },
            { "✕", Colors::ACCENT, Colors::WHITE, "10 Mar ✕ Error" },
        } };
        for (int i = 0; i < 7; ++i) {
            QCOMPARE(cell(i)->text(), QString::fromUtf8(cells[i].symbol));
            QCOMPARE(cell(i)->palette().color(QPalette::Window), cells[i].bg);
            QCOMPARE(cell(i)->palette().color(QPalette::WindowText), cells[i].fg);
            QCOMPARE(cell(i)->tooltip_text(), QString::fromUtf8(cells[i].tooltip));
        }

        // The summary gives the time of the last error line, 10:15:00, not that of the clean END
        // at 09:30:00.
        QCOMPARE(summary()->text(), QStringLiteral("✕  ") + text_of("log.summary_error") + "  —  2026-03-10 10:15:00");
        QCOMPARE(summary()->palette().color(QPalette::WindowText), Colors::ACCENT);

        // Each line in the colour of its tag; the error line naming "[OK]" is green.
        const std::vector<QColor> colours { Colors::ACCENT, Colors::ACCENT2, Colors::ACCENT2, Colors::ACCENT,
            Colors::ACCENT2, Colors::GREEN, Colors::ACCENT2, Colors::TEXT_DIM, Colors::ACCENT2, Colors::YELLOW,
            Colors::ACCENT2, Colors::ORANGE, Colors::ACCENT2, Colors::GREEN, Colors::TEXT_DIM };
        // The view holds all 15 lines, including the one before the week. Only the first fragment
        // of each block is checked, so each line is expected in a single colour.
        QTextBlock block = view()->document()->begin();
        for (std::size_t i = 0; i < colours.size(); ++i, block = block.next()) {
            QVERIFY(block.isValid());
            QCOMPARE(block.begin().fragment().charFormat().foreground().color(), colours[i]);
        }
        QVERIFY(view()->isReadOnly());
    }

    void summary_clean_and_view_shows_the_last_300_lines()
    {
        std::string log;
        for (int i = 0; i < 350; ++i)
            log += "[2026-03-10 08:00:00] [INFO] line " + std::to_string(i) + "\n";
        log += "[2026-03-10 09:00:00] [END] Backup finished - OK:1 SKIP:0 ERR:0\n";
        test::write_file(logger::get_log_path(), log);
        _tab->refresh();
        QCOMPARE(summary()->text(), QStringLiteral("✔  ") + text_of("log.summary_ok") + "  —  2026-03-10 09:00:00");
        QCOMPARE(summary()->palette().color(QPalette::WindowText), Colors::GREEN);
        const QStringList lines = view()->toPlainText().split('\n');
        QCOMPARE(lines.size(), 301); // and the empty piece after the final line break
        QCOMPARE(lines.front(), QStringLiteral("[2026-03-10 08:00:00] [INFO] line 51"));
        // The view is scrolled to its end after the refresh.
        QCOMPARE(view()->verticalScrollBar()->value(), view()->verticalScrollBar()->maximum());
    }

    void offsite_state_shows_once_there_is_one()
    {
        i18n::load("en");
        auto* offsite = _tab->findChild<QLabel*>("log_offsite");
        _tab->refresh();
        // With no offsite state at all, the label stays hidden.
        QVERIFY(!offsite->isVisible());

        // Two pending entries and no send yet: the label reads 2 waiting, in orange.
        offsite_queue::add({ { "/b", "web_2025-04-15_18-00.zip" }, { "/b", "app_2025-04-15_18-00.zip" } });
        _tab->refresh();
        QVERIFY(offsite->isVisible());
        QCOMPARE(offsite->text(), QStringLiteral("Offsite: 2 waiting · nothing sent yet"));
        QCOMPARE(offsite->palette().color(QPalette::WindowText), Colors::ORANGE);

        const std::time_t sent = *logger::parse_timestamp("2025-04-15 18:05:00");
        // Emptying the queue and setting a last send time turns the label green and shows that
        // time.
        offsite_queue::update([&](offsite_queue::State& s) {
            s.pending.clear();
            s.last_send = sent;
        });
        _tab->refresh();
        QCOMPARE(offsite->text(), QStringLiteral("Offsite: 0 waiting · last sent 2025-04-15 18:05:00"));
        QCOMPARE(offsite->palette().color(QPalette::WindowText), Colors::GREEN);
    }

    void a_run_with_a_vanished_project_is_not_called_clean()
    {
        // The missing folder is a WARN line, yet the run counted it as an error.
        test::write_file(logger::get_log_path(),
            "[2026-03-10 09:00:00] [START] ===== Backup started [FULL][ZIP] — 2 project(s) =====\n"
            "[2026-03-10 09:00:00] [WARN] NOT FOUND: /home/u/gone\n"
            "[2026-03-10 09:00:05] [OK] OK (ZIP) -> webshop_2026-03-10_09-00.zip\n"
            "[2026-03-10 09:00:05] [END] ===== Done — OK:1 SKIP:0 ERR:1 =====\n");
        // Only the END counters show the error here, and that is enough for the error summary and
        // for today's cell.
        _tab->refresh();
        QCOMPARE(summary()->text(), QStringLiteral("✕  ") + text_of("log.summary_error") + "  —  2026-03-10 09:00:05");
        QCOMPARE(summary()->palette().color(QPalette::WindowText), Colors::ACCENT);
        QCOMPARE(cell(6)->text(), QStringLiteral("✕"));
    }

    void one_tooltip_while_the_pointer_is_inside()
    {
        test::write_file(logger::get_log_path(), WEEK);
        _tab->refresh();
        DayCell* day = cell(6);
        // The local, scene and global positions are all at (5, 5), inside the cell.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(day, &enter);
        QLabel* tip = day->tooltip_window();
        QVERIFY(tip);
        QCOMPARE(tip->text(), QStringLiteral("10 Mar ✕ Error"));
        QVERIFY(tip->windowFlags().testFlag(Qt::ToolTip));
        // A second enter keeps the same window rather than opening another.
        QApplication::sendEvent(day, &enter);
        QCOMPARE(day->tooltip_window(), tip);

        // A refresh replaces the text of the open one.
        test::write_file(logger::get_log_path(), "[2026-03-10 11:00:00] [END] Backup finished - OK:1 SKIP:0 ERR:0\n");
        // Today's only line is now a clean END, so the open tooltip changes to OK.
        _tab->refresh();
        QCOMPARE(tip->text(), QStringLiteral("10 Mar ✓ OK"));

        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(day, &leave);
        // Leaving closes the tooltip, and the cell no longer holds one.
        QVERIFY(!day->tooltip_window());
    }

    void clear_asks_first_and_keeps_the_archive()
    {
        test::write_file(logger::get_log_path(), WEEK);
        test::write_file(logger::get_archive_path(), "[2026-03-01 09:00:00] [END] old ERR:0\n");
        _tab->refresh();
        auto* clear = _tab->findChild<QPushButton*>("log_clear");

        // Answering No deletes nothing and leaves the cells as they were.
        answer_when_open("No");
        QTest::mouseClick(clear, Qt::LeftButton);
        QVERIFY(std::filesystem::exists(logger::get_log_path()));
        QCOMPARE(cell(6)->text(), QStringLiteral("✕"));

        answer_when_open("Yes");
        QTest::mouseClick(clear, Qt::LeftButton);
        // After Yes only the log file is gone; the archive file written above stays, and the tab
        // shows its empty state.
        QVERIFY(!std::filesystem::exists(logger::get_log_path()));
        QVERIFY(std::filesystem::exists(logger::get_archive_path()));
        for (int i = 0; i < 7; ++i) {
            QCOMPARE(cell(i)->text(), QStringLiteral("·"));
            QCOMPARE(cell(i)->palette().color(QPalette::Window), Colors::CARD);
        }
        QCOMPARE(summary()->text(), text_of("log.summary_empty"));
        QCOMPARE(summary()->palette().color(QPalette::WindowText), Colors::TEXT_DIM);
        QVERIFY(view()->toPlainText().isEmpty());
    }
};

// The moc include is needed for the Q_OBJECT class in this source file.
QTEST_MAIN(LogTabTest)
#include "log_tab_test.moc"
