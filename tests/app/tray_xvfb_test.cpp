/*
 * Integration tests of the main window's tray behaviour. initTestCase waits for a system tray,
 * saves settings with a target folder and "file" in schedule_include, then builds and shows one
 * VelloranApp that every case shares. The cases depend on running in declaration order: closing
 * hides the window, the back-up entry shows it again and starts a file backup, and quit finally
 * removes the icon. entry() finds menu actions by their translated text.
 */
#include "app/main_window.h"
#include "app/tray_manager.h"

#include "core/settings/config.h"
#include "core/i18n/i18n.h"
#include "support/test_support.h"
#include "widgets/base.h"
#include "widgets/gui_support.h"

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

#include <memory>

using namespace velloran;

// Runs on a real X display with a tray host (tray_session.sh), where the window has a tray icon.
class TrayXvfbTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<test::TempDir> _dir;
    std::unique_ptr<VelloranApp> _window;

    // Matches the exact translated label, so callers build the text with i18n::t from the same key
    // the menu uses; returns null when nothing matches.
    QAction* entry(const QString& text)
    {
        for (QAction* action : _window->tray()->menu()->actions())
            if (action->text() == text)
                return action;
        return nullptr;
    }

private Q_SLOTS:
    void initTestCase()
    {
        test::reset_data_dir();
        base::apply_theme(*qApp);
        // Polls for up to 3000 ms, because the tray host may register only after the test starts.
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 3000);
        _dir = std::make_unique<test::TempDir>();
        Settings settings = config::load();
        settings["target"] = (*_dir / "target").string();
        settings["schedule_include"] = { "file" };
        config::save(settings);
        _window = std::make_unique<VelloranApp>();
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
    }

    void cleanupTestCase() { _window.reset(); }

    void close_hides_to_the_tray()
    {
        QVERIFY(_window->tray() && _window->tray()->active());
        // With quitOnLastWindowClosed off, hiding the last window leaves the application running
        // in the tray.
        QVERIFY(!QApplication::quitOnLastWindowClosed());
        // close() returns false because the window ignores its close event and hides instead.
        QVERIFY(!_window->close());
        QVERIFY(!_window->isVisible());
    }

    void back_up_now_brings_the_window_back_and_starts_the_file_backup()
    {
        // Hidden first, so the visibility check below proves that the entry brings the window
        // back.
        _window->hide();
        // No project in the list: the File Backup tab's first check answers with a warning.
        test::DialogPilot pilot;
        entry(QString::fromStdString(i18n::t("tray.backup_now")))->trigger();
        QTRY_VERIFY(_window->isVisible());
        // The pilot records the dialogs that open; exactly one is expected, the warning about a
        // missing project.
        QTRY_COMPARE(pilot.seen().size(), std::size_t(1));
        QCOMPARE(pilot.seen()[0].title, QString::fromStdString(i18n::t("backup.err_no_project_title")));
    }

    void quit_removes_the_icon()
    {
        entry(QString::fromStdString(i18n::t("tray.quit")))->trigger();
        // After quit the tray reports itself inactive, so the icon is gone.
        QVERIFY(!_window->tray()->active());
    }
};

QTEST_MAIN(TrayXvfbTest)
#include "tray_xvfb_test.moc"
