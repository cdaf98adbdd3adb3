/*
 * Qt Test checks on the widget helpers in base: a scroll frame whose inner widget follows the
 * viewport width, language direction and Unicode isolation of inserted texts, eliding and wrapping
 * labels, and where a tip window is placed. initTestCase empties the data folder and applies the
 * theme once before the other slots. The direction test loads a language per data row and switches
 * back to English at its end, so later slots see left-to-right layout.
 */
#include "support/test_support.h"
#include "widgets/base.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

using namespace velloran;

namespace {

// Each row is a label of fixed 30 px height named row0, row1 and so on, so 2 rows fit easily in a
// 300 px window while 40 rows need at least 1200 px and must scroll.
ScrollableFrame* frame_with_rows(QWidget* parent, int rows)
{
    auto* frame = new ScrollableFrame(parent);
    // The column layout goes on inner(), the widget inside the scroll area, not on the frame
    // itself.
    auto* column = new QVBoxLayout(frame->inner());
    for (int i = 0; i < rows; ++i) {
        QLabel* row = base::label(frame->inner(), QString("row %1").arg(i));
        row->setObjectName(QString("row%1").arg(i));
        row->setFixedHeight(30);
        column->addWidget(row);
    }
    return frame;
}

} // namespace

class BaseTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        test::reset_data_dir();
        base::apply_theme(*qApp);
    }

    void inner_spans_the_width_and_keeps_its_content_height()
    {
        QWidget window;
        window.resize(400, 300);
        auto* box = new QHBoxLayout(&window);
        ScrollableFrame* shorter = frame_with_rows(&window, 2);
        ScrollableFrame* longer = frame_with_rows(&window, 40);
        box->addWidget(shorter);
        box->addWidget(longer);
        window.show();
        // Geometry only settles once the window is exposed, so the checks below wait for that
        // first.
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // QTRY_COMPARE retries while events run, since the inner width reaches the viewport width
        // through later layout events.
        QTRY_COMPARE(shorter->inner()->width(), shorter->viewport()->width());
        // The inner widget keeps its content height instead of stretching to the viewport, so a
        // short frame shows empty space below its rows.
        QCOMPARE(shorter->inner()->height(), shorter->inner()->sizeHint().height());
        QVERIFY(shorter->inner()->height() < shorter->viewport()->height());
        // A maximum of 0 means the short frame cannot scroll; the 40-row frame must.
        QCOMPARE(shorter->verticalScrollBar()->maximum(), 0);
        QVERIFY(longer->verticalScrollBar()->maximum() > 0);

        // The frame grows wider: rows follow.
        window.resize(600, 300);
        // After the window widens, the inner widget must follow the wider viewport again.
        QTRY_COMPARE(shorter->inner()->width(), shorter->viewport()->width());
    }

    void right_to_left_languages_mirror_and_isolate_outside_texts_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("rtl");
        // Arabic expects right-to-left layout and German left-to-right.
        QTest::newRow("Arabic") << "ar" << true;
        QTest::newRow("German") << "de" << false;
    }

    void right_to_left_languages_mirror_and_isolate_outside_texts()
    {
        QFETCH(QString, language);
        QFETCH(bool, rtl);
        QVERIFY(i18n::load(language.toStdString()));
        base::apply_language_direction(*qApp);
        QCOMPARE(qApp->layoutDirection(), rtl ? Qt::RightToLeft : Qt::LeftToRight);

        // Inside Arabic text a path keeps its own direction: "/tmp/x", not "tmp/x/". Numbers need nothing.
        const QString isolated = QStringLiteral("\u2068/tmp/x\u2069");
        // The substituted target path must come back wrapped in the isolate marks only under a
        // right-to-left language, yet the plain path is always present.
        const QString text = base::tr_key("header.drive_local", { { "target", "/tmp/x" } });
        QCOMPARE(text.contains(isolated), rtl);
        QVERIFY(text.contains(QStringLiteral("/tmp/x")));
        const QString pct
            = base::tr_key("header.disk_info", { { "free", "1.0" }, { "total", "2.0" }, { "pct", "50" } });
        // QChar(0x2068) is the opening isolate mark alone, so this only asks whether any part of
        // the disk text was isolated.
        QCOMPARE(pct.contains(QChar(0x2068)), rtl);
        QCOMPARE(base::isolate(QStringLiteral("/tmp/x")), rtl ? isolated : QStringLiteral("/tmp/x"));
        // An empty string stays empty in both directions rather than becoming a bare pair of
        // marks.
        QCOMPARE(base::isolate(QString()), QString());

        // Switching back to English keeps later slots from running mirrored.
        i18n::load("en");
        base::apply_language_direction(*qApp);
    }

    void eliding_label_keeps_its_text_and_gives_way()
    {
        QWidget window;
        auto* row = new QHBoxLayout(&window);
        // "/home/user/" plus 190 characters gives a 201-character path, far wider than the 300 px
        // window.
        const QString path = QStringLiteral("/home/user/") + QString(190, QLatin1Char('p'));
        QLabel* elided = base::elided_label(&window, path);
        QLabel* fixed = base::label(&window, QStringLiteral("Status text"));
        row->addWidget(elided, 1);
        row->addWidget(fixed);
        window.resize(300, 40);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // text() keeps the whole path, so eliding only changes what is drawn.
        QCOMPARE(elided->text(), path);
        QVERIFY(elided->property(base::ELIDES_PROPERTY).toBool());
        // The fixed label still gets its full hint width; the elided label, with stretch 1, takes
        // what remains and is narrower than its text.
        QVERIFY(fixed->width() >= fixed->sizeHint().width());
        QVERIFY(elided->width() < elided->fontMetrics().horizontalAdvance(path));
    }

    void wrapping_label_takes_the_height_of_its_text()
    {
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        // Six copies of 30 x's followed by " word" give 210 characters, which cannot fit on one
        // line within the 150 px cap and must wrap.
        QLabel* text
            = base::wrap_label(&window, QString(30, QLatin1Char('x')).append(QStringLiteral(" word")).repeated(6));
        text->setMaximumWidth(150);
        column->addWidget(text);
        column->addStretch(1);
        window.resize(400, 400);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Waits until the label is at least as tall as its text needs at its current width.
        QTRY_VERIFY(text->height() >= text->heightForWidth(text->width()));
        // More than three lines tall, so the text really wrapped.
        QVERIFY(text->height() > 3 * text->fontMetrics().height());
    }

    void tip_of_a_long_path_stays_on_the_screen()
    {
        QWidget owner;
        // Margins are left, top, right and bottom in pixels: 8, 4, 8, 4.
        QLabel* tip = base::tip_window(&owner, Fonts::MONO(), Colors::ACCENT2, Colors::TOOLTIP_BG, { 8, 4, 8, 4 });
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        QString path;
        // Adds "/folder" (7 characters) until the path has at least 201 characters: 29 times, 203
        // characters.
        while (path.size() < 201)
            path += QStringLiteral("/folder");
        // Anchored 5 px inside the bottom-right corner, the tip would run off the screen unless
        // show_tip moves it back inside.
        base::show_tip(tip, path, screen.bottomRight() - QPoint(5, 5));
        QVERIFY(tip->isVisible());
        QVERIFY2(screen.contains(tip->geometry()),
            qPrintable(QStringLiteral("%1,%2 %3x%4").arg(tip->x()).arg(tip->y()).arg(tip->width()).arg(tip->height())));
        QVERIFY(tip->height() > 2 * tip->fontMetrics().height()); // wrapped, not cut
        // A short text stays on one line beside the pointer.
        base::show_tip(tip, QStringLiteral("/tmp"), screen.topLeft() + QPoint(20, 20));
        // Near the top-left corner nothing is clamped, so the tip sits at the pointer plus (10,
        // 6): 20 + 10 = 30 and 20 + 6 = 26.
        QCOMPARE(tip->pos(), screen.topLeft() + QPoint(30, 26));
        QVERIFY(tip->height() < 2 * tip->fontMetrics().height());
    }
};

QTEST_MAIN(BaseTest)
#include "base_test.moc"
