/*
 * Tests the main window's layout, menus, status bar, page refreshes and language switching. The
 * shared window reads its clock from _now, so a status-bar age can be set to an exact number of
 * seconds. Each status test writes the log file, sets _now and calls _update_status_bar directly.
 * The minute-by-minute case instead builds a window whose Hooks record its timers, so the test
 * fires them by hand. The language cases save the setting and build fresh windows, then restore
 * English, because the loaded language affects every window in the process.
 */
#include "app/main_window.h"

#include "core/settings/config.h"
#include "core/i18n/i18n.h"
#include "core/log/logger.h"
#include "support/test_support.h"
#include "widgets/base.h"
#include "widgets/footer.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSet>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>

using namespace velloran;

namespace {

// The end time of the file run written by the age tests; every age is measured from it.
constexpr const char* END_STAMP = "2025-03-14 12:00:00";

// Counts how often the window refreshes it.
class CountingPage : public Page
{
public:
    using Page::Page;
    // Counts calls instead of refreshing anything.
    void refresh() override { ++refreshes; }
    int refreshes = 0;
};

QString text_of(const char* key, const std::vector<i18n::Arg>& values = {})
{
    return QString::fromStdString(i18n::t(key, values));
}

// "key" or "key name=number": the interface text it names.
QString spec_text(const QString& spec)
{
    const QStringList parts = spec.split(' ');
    std::vector<i18n::Arg> values;
    for (const QString& pair : parts.mid(1))
        values.emplace_back(pair.section('=', 0, 0).toStdString(), pair.section('=', 1).toInt());
    return text_of(parts[0].toUtf8().constData(), values);
}

} // namespace

class MainWindowTest : public QObject
{
    Q_OBJECT

private:
    std::time_t _now = 0;
    std::unique_ptr<VelloranApp> _window;

    QLabel* label(const char* name) { return _window->findChild<QLabel*>(name); }

private Q_SLOTS:
    void initTestCase()
    {
        base::apply_theme(*qApp);
        test::reset_data_dir();
        // The window reads the time through this closure, so a test moves time by assigning _now.
        _window = std::make_unique<VelloranApp>([this] { return _now; });
        _window->show();
    }

    void cleanupTestCase() { _window.reset(); }

    void window_layout_and_notebook_pages()
    {
        QCOMPARE(_window->size(), QSize(1050, 670));
        auto* notebook = _window->findChild<QTabWidget*>("notebook");
        const QStringList captions { text_of("tabs.file_backup"), text_of("tabs.mysql_backup"),
            text_of("tabs.sqlserver_backup"), text_of("tabs.email_backup"), text_of("tabs.archive_browser"),
            text_of("tabs.log") };
        QCOMPARE(notebook->count(), 6);
        for (int i = 0; i < 6; ++i)
            QCOMPARE(notebook->tabText(i), captions[i]);
        // Six pages, with the archive browser fifth.
        QCOMPARE(notebook->widget(4), _window->page(PageId::browser));

        const QList<QAction*> menus = _window->menuBar()->actions();
        QCOMPARE(menus.size(), 2);
        QCOMPARE(QString(menus[0]->text()).remove('&'), text_of("menu.program"));
        QCOMPARE(QString(menus[1]->text()).remove('&'), text_of("menu.schedule"));
        auto* languages = _window->findChild<QMenu*>("language_menu");
        QCOMPARE(languages->actions().size(), qsizetype(i18n::SUPPORTED.size()));
        // Exactly one language entry is checked, and it is the loaded language.
        int checked = 0;
        for (QAction* a : languages->actions())
            if (a->isChecked()) {
                ++checked;
                QCOMPARE(a->data().toString().toStdString(), i18n::get_lang());
            }
        QCOMPARE(checked, 1);
    }

    void no_end_line_means_no_backup_yet()
    {
        // A start line with no end line counts as no backup yet: the state is unknown and dimmed.
        test::write_file(logger::get_log_path(), "[2025-03-14 11:00:00] [START] Backup started\n");
        _window->_update_status_bar();
        QCOMPARE(label("status_last_backup")->text(), text_of("status.no_backup_yet"));
        QCOMPARE(label("status_state")->text(), text_of("status.state_unknown"));
        QCOMPARE(label("status_state")->palette().color(QPalette::WindowText), Colors::TEXT_DIM);
    }

    void status_bar_age_data()
    {
        QTest::addColumn<int>("age_seconds");
        QTest::addColumn<QString>("age_key");
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("warning");
        QTest::newRow("59 min 59 s") << 59 * 60 + 59 << "status.age_minutes" << 59 << false;
        QTest::newRow("60 min") << 3600 << "status.age_hours" << 1 << false;
        QTest::newRow("23 h 59 min") << 23 * 3600 + 59 * 60 << "status.age_hours" << 23 << false;
        QTest::newRow("1 day 23 h") << 47 * 3600 << "status.age_days" << 1 << false;
        QTest::newRow("exactly 2 days") << 2 * 86400 << "status.age_days" << 2 << true;
        QTest::newRow("30 s in the future") << -30 << "status.age_minutes" << -1 << false;
    }

    void status_bar_age()
    {
        QFETCH(int, age_seconds);
        QFETCH(QString, age_key);
        QFETCH(int, value);
        QFETCH(bool, warning);
        test::write_file(logger::get_log_path(),
            std::string("[") + END_STAMP + "] [END] ===== Done — OK:1 SKIP:0 ERR:0 =====\n"
                + "[2025-03-14 12:05:00] [INFO] Scheduled backup triggered at 12:05.\n");
        _now = *logger::parse_timestamp(END_STAMP) + age_seconds;
        _window->_update_status_bar();

        const std::string key = age_key.toStdString();
        // Each age key takes its own argument name: m, h or d.
        const std::string name = key == "status.age_minutes" ? "m" : key == "status.age_hours" ? "h" : "d";
        const QString age = text_of(key.c_str(), { { name, value } });
        QCOMPARE(label("status_last_backup")->text(), text_of("status.last_backup", { { "age", age.toStdString() } }));
        QCOMPARE(label("status_state")->text(), text_of(warning ? "status.state_warning" : "status.state_safe"));
        QCOMPARE(
            label("status_state")->palette().color(QPalette::WindowText), warning ? Colors::ORANGE : Colors::GREEN);
    }

    void status_bar_judges_the_last_file_run_data()
    {
        QTest::addColumn<QString>("log");
        QTest::addColumn<QString>("age");
        QTest::addColumn<QString>("state");
        // Now is 2025-03-14 13:00:00.
        QTest::newRow("a run that counted an error is not safe, without any error line")
            << "[2025-03-14 12:00:00] [WARN] NOT FOUND: /home/u/gone\n"
               "[2025-03-14 12:00:00] [END] ===== Done — OK:1 SKIP:0 ERR:1 =====\n"
            << "status.age_hours h=1"
            << "status.state_failed";
        QTest::newRow("mail runs are not file backups")
            << "[2025-03-10 12:00:00] [END] ===== Done — OK:1 SKIP:0 ERR:0 =====\n"
               "[2025-03-14 12:30:00] [END] Email backup — OK:3 SKIP:0 ERR:0\n"
               "[2025-03-14 12:40:00] [END] Email send/receive — OK:0 SKIP:0 ERR:0\n"
            << "status.age_days d=4"
            << "status.state_warning";
        QTest::newRow("only mail runs") << "[2025-03-14 12:30:00] [END] Email backup — OK:3 SKIP:0 ERR:0\n"
                                        << ""
                                        << "status.state_unknown";
    }

    void status_bar_judges_the_last_file_run()
    {
        QFETCH(QString, log);
        QFETCH(QString, age);
        QFETCH(QString, state);
        test::write_file(logger::get_log_path(), log.toStdString());
        _now = *logger::parse_timestamp("2025-03-14 13:00:00");
        _window->_update_status_bar();
        const QString left = age.isEmpty() ? text_of("status.no_backup_yet")
                                           : text_of("status.last_backup", { { "age", spec_text(age).toStdString() } });
        QCOMPARE(label("status_last_backup")->text(), left);
        QCOMPARE(label("status_state")->text(), text_of(state.toUtf8().constData()));
    }

    void status_bar_age_moves_every_minute_while_the_window_waits()
    {
        std::vector<std::pair<int, std::function<void()>>> delays;
        // 59 s after the end, so the first text shows 0 minutes.
        std::time_t now = *logger::parse_timestamp(END_STAMP) + 59;
        test::write_file(
            logger::get_log_path(), std::string("[") + END_STAMP + "] [END] ===== Done — OK:1 SKIP:0 ERR:0 =====\n");
        // The hooks are the clock, a delay hook that only records its time and callback, and empty
        // handlers for the rest.
        VelloranApp window(VelloranApp::Hooks { [&] { return now; },
            [&](int ms, std::function<void()> fn) { delays.emplace_back(ms, std::move(fn)); },
            [](const std::string&, const std::string&, bool) {}, [](const QString&, const QString&) {}, {}, {}, {} });
        auto* left = window.findChild<QLabel*>("status_last_backup");
        QCOMPARE(left->text(),
            text_of("status.last_backup", { { "age", spec_text("status.age_minutes m=0").toStdString() } }));
        // Hidden, so the refresh must not depend on the window being shown.
        window.hide();
        for (int minute = 1; minute <= 3; ++minute) {
            now += 60;
            // Takes out the recorded refresh timer and fires it. Each firing must schedule the
            // next one, or the following minute finds none.
            const auto due = std::find_if(
                delays.begin(), delays.end(), [](const auto& d) { return d.first == VelloranApp::STATUS_REFRESH_MS; });
            QVERIFY(due != delays.end());
            const std::function<void()> fn = std::move(due->second);
            delays.erase(due);
            fn();
            QCOMPARE(left->text(),
                text_of("status.last_backup",
                    { { "age", spec_text(QStringLiteral("status.age_minutes m=%1").arg(minute)).toStdString() } }));
        }
    }

    void menus_open_from_the_keyboard()
    {
        // Key presses reach only the active window, so the test waits for activation first.
        _window->activateWindow();
        QApplication::setActiveWindow(_window.get());
        QTRY_VERIFY(_window->isActiveWindow());
        auto* program = _window->findChild<QMenu*>("program_menu");
        auto* schedule = _window->findChild<QMenu*>("schedule_menu");
        QTest::keyClick(_window.get(), Qt::Key_P, Qt::AltModifier);
        QTRY_VERIFY(program->isVisible());
        program->close();
        QTest::keyClick(_window.get(), Qt::Key_S, Qt::AltModifier);
        QTRY_VERIFY(schedule->isVisible());
        schedule->close();
        // F10 opens the first menu, as Alt+P does.
        QTest::keyClick(_window.get(), Qt::Key_F10);
        QTRY_VERIFY(program->isVisible());
        program->close();
    }

    void every_language_gives_every_menu_entry_its_own_mnemonic()
    {
        for (const i18n::Language& lang : i18n::SUPPORTED) {
            Settings settings = config::load();
            settings["language"] = std::string(lang.code);
            config::save(settings);
            VelloranApp window([this] { return _now; });
            if (lang.code == "de") // Qt's own dialogs (the folder chooser) speak the language too
                QCOMPARE(QCoreApplication::translate("QFileDialog", "Look in:"), QString("Suchen in:"));
            std::vector<QList<QAction*>> menus { window.menuBar()->actions(),
                window.findChild<QMenu*>("program_menu")->actions(),
                window.findChild<QMenu*>("schedule_menu")->actions() };
            for (const QList<QAction*>& entries : menus) {
                QSet<QChar> keys;
                for (QAction* entry : entries) {
                    if (entry->isSeparator())
                        continue;
                    const QString text = entry->text();
                    // The first '&' is taken; it must not be the last character.
                    const qsizetype amp = text.indexOf('&');
                    QVERIFY2(amp >= 0 && amp + 1 < text.size(), qPrintable(lang.code.data() + (": " + text)));
                    const QChar key = text.at(amp + 1).toLower();
                    QVERIFY2(key.unicode() < 0x0500, qPrintable(text)); // Latin, Greek or Cyrillic: typeable
                    QVERIFY2(!keys.contains(key), qPrintable(lang.code.data() + (": " + text)));
                    keys.insert(key);
                }
            }
        }
        // Puts English back in the saved settings and in the loaded texts, and checks that Qt's
        // own texts follow.
        Settings settings = config::load();
        settings["language"] = "en";
        config::save(settings);
        i18n::load("en");
        QCOMPARE(QCoreApplication::translate("QFileDialog", "Look in:"), QString("Look in:"));
    }

    void selecting_browser_or_log_refreshes_only_them()
    {
        auto* notebook = _window->findChild<QTabWidget*>("notebook");
        notebook->setCurrentIndex(0);
        // Six counting pages replace the real ones. The tab stays at 0 while they are set, so
        // setting a page alone refreshes nothing.
        std::array<CountingPage*, 6> pages {};
        for (int i = 0; i < 6; ++i) {
            pages[i] = new CountingPage(nullptr);
            _window->set_page(static_cast<PageId>(i), pages[i]);
        }
        QCOMPARE(notebook->currentIndex(), 0);
        QCOMPARE(notebook->tabText(4), text_of("tabs.archive_browser"));
        // This order selects the browser (index 4) twice and the log (5) once; the other four are
        // never refreshed.
        for (int i : { 1, 2, 3, 4, 5, 0, 4 })
            notebook->setCurrentIndex(i);
        QCOMPARE(pages[4]->refreshes, 2);
        QCOMPARE(pages[5]->refreshes, 1);
        for (int i : { 0, 1, 2, 3 })
            QCOMPARE(pages[i]->refreshes, 0);
    }

    void language_change_answered_later_keeps_the_new_language()
    {
        auto* languages = _window->findChild<QMenu*>("language_menu");
        QAction* german = nullptr;
        for (QAction* a : languages->actions())
            if (a->data().toString() == "de")
                german = a;
        QVERIFY(german);

        QString question;
        // trigger() blocks in the modal question's own event loop, so this zero-delay timer runs
        // inside it. It reads the message and clicks the rightmost button.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            question = dialog->findChild<QLabel*>("dialog_message")->text();
            // The restart-later button is the rightmost one.
            QPushButton* rightmost = nullptr;
            for (QPushButton* b : dialog->findChildren<QPushButton*>())
                if (!rightmost || b->x() > rightmost->x())
                    rightmost = b;
            QTest::mouseClick(rightmost, Qt::LeftButton);
        });
        german->trigger();

        // Restarting later still applies the change everywhere except the restart: the entry is
        // checked, the live language, the window's settings and the saved file all say "de", and
        // the window stays open.
        QVERIFY(german->isChecked());
        QCOMPARE(question, QStringLiteral("Language changed to Deutsch.\nRestart now to apply changes?"));
        QCOMPARE(i18n::get_lang(), std::string("de"));
        QCOMPARE(_window->settings()["language"].get<std::string>(), std::string("de"));
        QCOMPARE(config::load()["language"].get<std::string>(), std::string("de"));
        QVERIFY(_window->isVisible());
        // Restores the live language, since the saved setting and the live language were both
        // changed.
        i18n::set_lang("en");
    }
};

// QTEST_MAIN creates the application and runs every private slot as a test.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
