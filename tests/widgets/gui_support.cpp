#include "widgets/gui_support.h"

#include "support/test_support.h"
#include "widgets/base.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <sys/stat.h>

#include <fcntl.h>

namespace velloran::test {

void start_gui(QWidget& window)
{
    reset_data_dir();
    base::apply_theme(*qApp);
    i18n::load("en");
    window.setGeometry(100, 100, 1050, 670);
    window.show();
}

QString tx(const char* key, const std::vector<i18n::Arg>& values)
{
    return base::tr_key(key, values);
}

void set_mtime(const std::filesystem::path& path, std::time_t when)
{
    // The first entry sets the access time and the second the modification time, both to whole
    // seconds.
    const timespec times[2] = { { when, 0 }, { when, 0 } };
    // On failure QVERIFY only returns from this helper, and the calling test goes on.
    QVERIFY(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0);
}

FooterCallbacks FakeFooter::callbacks()
{
    return {
        [this](const QString& text, const QColor& colour) {
            statuses << text;
            colours << colour;
        },
        [this] { ++started; },
        [this] {
            // Stop also clears the cancel action, like the real footer forgetting it.
            ++stopped;
            cancel = {};
        },
        [this](CancelAction action) { cancel = std::move(action); },
    };
}

DialogPilot::DialogPilot(Answer answer)
    : _answer(std::move(answer))
{
    connect(&_timer, &QTimer::timeout, this, &DialogPilot::_poll);
    // A 5 ms interval; being a timer, it keeps firing while a dialog's exec loop runs.
    _timer.start(5);
}

std::vector<QString> DialogPilot::titles() const
{
    std::vector<QString> out;
    for (const Seen& s : _seen)
        out.push_back(s.title);
    return out;
}

QPushButton* DialogPilot::button(QDialog* dialog, const QString& caption)
{
    for (QPushButton* b : dialog->findChildren<QPushButton*>())
        if (b->text() == caption)
            return b;
    return nullptr;
}

void DialogPilot::yes_to_questions(QDialog* dialog)
{
    if (QPushButton* yes = button(dialog, QStringLiteral("Yes")))
        QTest::mouseClick(yes, Qt::LeftButton);
    else
        dialog->close();
}

void DialogPilot::_poll()
{
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    // A dialog is answered once; one that stays open under a dialog of its own is not answered again.
    if (!dialog || dialog->property("piloted").toBool())
        return;
    dialog->setProperty("piloted", true);
    const auto* message = dialog->findChild<QLabel*>(QStringLiteral("dialog_message"));
    // The message is empty for dialogs without a label named dialog_message.
    _seen.push_back({ dialog->windowTitle(), message ? message->text() : QString() });
    if (_answer)
        _answer(dialog);
    else
        dialog->close();
}

} // namespace velloran::test
