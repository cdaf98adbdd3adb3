/*
 * Drives the footer widget through its public calls and checks its children by object name: the
 * status label, the stop button and the progress bar. A run is start_progress, then an optional
 * click on stop that fires the registered cancel action once, then stop_progress, which hides the
 * run widgets and forgets the action. The tests also check that status text survives
 * stop_progress, that the last registered action wins, that the FooterCallbacks bundle reaches the
 * same footer, and that the footer keeps one height in a layout.
 */
#include "widgets/footer.h"

#include "core/i18n/i18n.h"
#include "support/test_support.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace velloran;

class FooterTest : public QObject
{
    Q_OBJECT

private:
    // Both lookups go by object name and return null if a name changes, so the checks below would
    // crash instead of failing.
    static QPushButton* stop_of(Footer& f) { return f.findChild<QPushButton*>("footer_stop"); }
    static SweepBar* bar_of(Footer& f) { return f.findChild<SweepBar*>("footer_progress"); }

private Q_SLOTS:
    void initTestCase()
    {
        test::reset_data_dir();
        // English texts are loaded once, so i18n::t here yields the same strings the footer puts
        // on its widgets.
        i18n::load("en");
    }

    void starts_idle_with_the_ready_text()
    {
        Footer footer(nullptr);
        // Shown first because isVisible is false for every child of a hidden widget, so the
        // hidden-state checks would pass whatever the footer did.
        footer.show();
        auto* status = footer.findChild<QLabel*>("footer_status");
        QCOMPARE(status->text(), QString::fromStdString(i18n::t("footer.ready")));
        QCOMPARE(status->palette().color(QPalette::WindowText), Colors::TEXT_DIM);
        QVERIFY(!stop_of(footer)->isVisible());
        QVERIFY(!bar_of(footer)->isVisible());
    }

    void running_then_stopping_then_idle()
    {
        Footer footer(nullptr);
        footer.show();
        int cancels = 0;
        footer.set_cancel_callback([&] { ++cancels; });
        footer.start_progress();
        QPushButton* stop = stop_of(footer);
        QVERIFY(stop->isVisible());
        QVERIFY(stop->isEnabled());
        // Only the end is compared because the caption carries a symbol prefix, as the stopping
        // text below shows.
        QVERIFY(stop->text().endsWith(QString::fromStdString(i18n::t("footer.stop_btn"))));
        QVERIFY(bar_of(footer)->isVisible());
        QVERIFY(bar_of(footer)->running());

        QTest::mouseClick(stop, Qt::LeftButton);
        // The second click lands on a button the first click disabled, so the action runs once.
        QTest::mouseClick(stop, Qt::LeftButton);
        QCOMPARE(cancels, 1);
        QVERIFY(stop->isVisible());
        QVERIFY(!stop->isEnabled());
        QCOMPARE(stop->text(), QStringLiteral("■  ") + QString::fromStdString(i18n::t("footer.stopping")));
        // The bar keeps running in the stopping state; it halts at stop_progress.
        QVERIFY(bar_of(footer)->running());

        footer.set_status("Done", Colors::GREEN);
        footer.stop_progress();
        QVERIFY(!stop->isVisible());
        QVERIFY(!bar_of(footer)->isVisible());
        QVERIFY(!bar_of(footer)->running());
        // The status text is left alone by stop_progress.
        QCOMPARE(footer.findChild<QLabel*>("footer_status")->text(), QStringLiteral("Done"));

        // A new run gets a fresh, enabled stop button.
        footer.start_progress();
        QVERIFY(stop->isEnabled());
        // The same button object is reused across runs, enabled again and given its stop caption
        // again.
        QCOMPARE(stop->text(), QStringLiteral("■  ") + QString::fromStdString(i18n::t("footer.stop_btn")));
    }

    void stop_progress_forgets_the_cancel_action()
    {
        Footer footer(nullptr);
        footer.show();
        int cancels = 0;
        footer.set_cancel_callback([&] { ++cancels; });
        footer.stop_progress(); // without a start: nothing shows, the action is gone
        QVERIFY(!stop_of(footer)->isVisible());
        footer.start_progress();
        QTest::mouseClick(stop_of(footer), Qt::LeftButton);
        // After a start with no action, a click still puts the button into its stopping state, but
        // nothing is called.
        QCOMPARE(cancels, 0);
        QVERIFY(!stop_of(footer)->isEnabled());
    }

    void the_action_registered_last_is_run()
    {
        Footer footer(nullptr);
        footer.show();
        QString ran;
        footer.set_cancel_callback([&] { ran = "first"; });
        footer.start_progress();
        footer.set_cancel_callback([&] { ran = "second"; });
        // A second start without a stop keeps the newer action; starting does not reset it.
        footer.start_progress();
        QTest::mouseClick(stop_of(footer), Qt::LeftButton);
        QCOMPARE(ran, QStringLiteral("second"));
    }

    void callbacks_drive_the_same_footer()
    {
        Footer footer(nullptr);
        footer.show();
        // The bundle is const and copied out, yet each of its functions acts on this footer.
        const FooterCallbacks cb = footer.callbacks();
        bool cancelled = false;
        cb.set_cancel_callback([&] { cancelled = true; });
        cb.start_progress();
        cb.set_status("Backing up", Colors::ACCENT2);
        auto* status = footer.findChild<QLabel*>("footer_status");
        QCOMPARE(status->text(), QStringLiteral("Backing up"));
        QCOMPARE(status->palette().color(QPalette::WindowText), Colors::ACCENT2);
        QTest::mouseClick(stop_of(footer), Qt::LeftButton);
        QVERIFY(cancelled);
        cb.stop_progress();
        QVERIFY(!stop_of(footer)->isVisible());
    }

    void keeps_its_height_while_progress_shows()
    {
        // The notebook above must not jump when a run starts or ends.
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        auto* above = new QWidget(&window);
        // Stretch 1 gives all spare height to the widget above, so only the footer's own sizing
        // decides its height.
        column->addWidget(above, 1);
        auto* footer = new Footer(&window);
        column->addWidget(footer);
        window.resize(600, 300);
        window.show();
        // Events are processed so the layout has applied the show or hide before the height is
        // read.
        QApplication::processEvents();
        const int idle = footer->height();
        footer->start_progress();
        QApplication::processEvents();
        QCOMPARE(footer->height(), idle);
        QVERIFY(bar_of(*footer)->isVisible());
        footer->stop_progress();
        QApplication::processEvents();
        QCOMPARE(footer->height(), idle);
    }
};

// QTEST_MAIN creates the application and runs each private slot as a test; the moc include is
// needed because the Q_OBJECT class lives in this source file.
QTEST_MAIN(FooterTest)
#include "footer_test.moc"
