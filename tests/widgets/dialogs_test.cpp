/*
 * Tests the blocking dialog helpers: ask_yes_no, ask_text and show_warning. Each test first queues
 * a step with when_open, then makes the blocking call. The step runs inside the dialog's own event
 * loop, where it inspects the open dialog and then answers or closes it. The values it captured
 * are checked after the call returns. The theme, the English texts and a shown parent window of
 * fixed size are set up once for all tests.
 */
#include "widgets/dialogs.h"

#include "core/i18n/i18n.h"
#include "support/test_support.h"
#include "widgets/base.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace velloran;

namespace {

// Runs step on the dialog once it is open; the call under test is blocking in its own event loop then.
void when_open(std::function<void(QDialog*)> step)
{
    // A zero-delay timer fires from the event loop the blocking call starts, when the dialog is
    // already the active modal widget.
    QTimer::singleShot(0, [step = std::move(step)] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // A failed QVERIFY here returns only from this lambda, but the test is still marked as
        // failed.
        QVERIFY(dialog);
        step(dialog);
    });
}

// Exact caption match; returns null when no button has that text.
QPushButton* button_named(QDialog* dialog, const QString& caption)
{
    for (QPushButton* b : dialog->findChildren<QPushButton*>())
        if (b->text() == caption)
            return b;
    return nullptr;
}

} // namespace

class DialogsTest : public QObject
{
    Q_OBJECT

private:
    QWidget _window;

private Q_SLOTS:
    void initTestCase()
    {
        test::reset_data_dir();
        base::apply_theme(*qApp);
        i18n::load("en");
        // Fixed geometry, so the centring test can compute the expected position: 100 + (1050 -
        // 420) / 2 = 415 for the left edge.
        _window.setGeometry(100, 100, 1050, 670);
        _window.show();
    }

    void ask_yes_no_answers_false_when_closed_from_the_title_bar()
    {
        // Closing the window counts as "no".
        when_open([](QDialog* d) { d->close(); });
        QCOMPARE(dialogs::ask_yes_no(&_window, "Remove?", "Remove the project?"), false);
    }

    void ask_yes_no_ignores_return_and_escape_and_answers_yes()
    {
        bool open_after_keys = false;
        when_open([&](QDialog* d) {
            // Return and Escape sent to the dialog, and Return on "Yes" itself, must all leave the
            // dialog open.
            QTest::keyClick(d, Qt::Key_Return);
            QTest::keyClick(d, Qt::Key_Escape);
            QTest::keyClick(button_named(d, "Yes"), Qt::Key_Return);
            // Lets any close triggered by those keys take effect before the dialog is checked.
            QCoreApplication::processEvents();
            open_after_keys = QApplication::activeModalWidget() == d && d->isVisible();
            // "Yes" stands left of "No", which is at the right edge.
            QVERIFY(button_named(d, "Yes")->x() < button_named(d, "No")->x());
            QTest::mouseClick(button_named(d, "Yes"), Qt::LeftButton);
        });
        QCOMPARE(dialogs::ask_yes_no(&_window, "Remove?", "Remove the project?"), true);
        QVERIFY(open_after_keys);
    }

    void a_question_opens_with_the_focus_on_no()
    {
        QString focused;
        when_open([&](QDialog* d) {
            // Makes the dialog the active window, so focusWidget reports the focus inside it.
            QApplication::setActiveWindow(d);
            QWidget* widget = QApplication::focusWidget();
            if (auto* button = qobject_cast<QPushButton*>(widget))
                focused = button->text();
            // One Space press on whatever has the focus.
            QTest::keyClick(widget ? widget : static_cast<QWidget*>(d), Qt::Key_Space);
            QTimer::singleShot(0, d, &QDialog::close); // still open: nothing had the focus
        });
        QCOMPARE(dialogs::ask_yes_no(&_window, "Delete?", "Delete 3 backups?"), false);
        QCOMPARE(focused, QStringLiteral("No"));
    }

    void ask_text_gives_the_typed_text_on_return_and_nothing_on_cancel()
    {
        bool below = false;
        when_open([&](QDialog* d) {
            auto* field = d->findChild<QLineEdit*>("dialog_field");
            auto* message = d->findChild<QLabel*>("dialog_message");
            // The field sits below the whole prompt, inside the dialog.
            below = field->isVisible()
                && field->mapTo(d, QPoint()).y() >= message->mapTo(d, QPoint()).y() + message->height()
                && field->mapTo(d, QPoint()).y() + field->height() <= d->height();
            QTest::keyClicks(field, "shop");
            QTest::keyClick(field, Qt::Key_Return);
        });
        QCOMPARE(dialogs::ask_text(&_window, "Add database", "Name of the MySQL database:"), QString("shop"));
        QVERIFY(below);

        when_open([](QDialog* d) {
            QTest::keyClicks(d->findChild<QLineEdit*>("dialog_field"), "crm");
            // Cancel gives no value even though text was typed.
            QTest::mouseClick(button_named(d, "Cancel"), Qt::LeftButton);
        });
        QCOMPARE(dialogs::ask_text(&_window, "Add database", "Name of the MySQL database:"), std::nullopt);
    }

    void timers_keep_running_while_a_dialog_waits()
    {
        int ticks = 0;
        QTimer timer;
        connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start(5);
        when_open([&](QDialog* d) {
            // At least three ticks of the 5 ms timer must arrive while the dialog is still
            // waiting.
            QTRY_VERIFY(ticks >= 3);
            QTest::mouseClick(button_named(d, "No"), Qt::LeftButton);
        });
        QCOMPARE(dialogs::ask_yes_no(&_window, "Wait", "Still there?"), false);
    }

    void long_message_wraps_and_the_dialog_is_centred_at_420()
    {
        QRect geometry;
        int line_width = 0, line_height = 0, needed_height = 0;
        when_open([&](QDialog* d) {
            geometry = d->geometry();
            auto* message = d->findChild<QLabel*>("dialog_message");
            line_width = message->width();
            line_height = message->height();
            needed_height = message->heightForWidth(line_width);
            // A warning offers exactly one button, which is pressed to close it.
            QVERIFY(d->findChildren<QPushButton*>().size() == 1);
            QTest::mouseClick(d->findChildren<QPushButton*>().front(), Qt::LeftButton);
        });
        // Twelve copies of the sentence, long enough to need more than four lines at the wrapped
        // width.
        const QString words = QString("The backup target could not be reached. ").repeated(12);
        dialogs::show_warning(&_window, "Target", words);
        QCOMPARE(geometry.width(), 420);
        // Wrapped at 340 and shown whole: the dialog grew to fit every line.
        QCOMPARE(line_width, 340);
        QVERIFY(line_height >= needed_height);
        QVERIFY(needed_height > 4 * QFontMetrics(Fonts::NORMAL()).height());
        const QRect outer = _window.geometry();
        QCOMPARE(geometry.left(), outer.left() + (outer.width() - 420) / 2);
        // Centred vertically on the parent: top = 100 + (670 - dialog height) / 2.
        QCOMPARE(geometry.top(), outer.top() + (outer.height() - geometry.height()) / 2);
    }
};

QTEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
