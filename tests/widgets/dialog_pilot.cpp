/*
 * Polls every 5 ms for the active modal dialog and answers each one once. It marks the dialog with
 * a "piloted" property, records its title and the text of its "dialog_message" label, then calls
 * the answer or closes the dialog. A QTimer also fires inside the nested event loop of a blocking
 * dialog, so dialogs opened by blocking calls are caught as well.
 */
#include "dialog_pilot.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace velloran::test {

DialogPilot::DialogPilot(Answer answer)
    : _answer(std::move(answer))
{
    connect(&_timer, &QTimer::timeout, this, &DialogPilot::_poll);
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
    // A dialog without a "Yes" button is closed instead.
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
    // A dialog without a "dialog_message" label is recorded with an empty message.
    _seen.push_back({ dialog->windowTitle(), message ? message->text() : QString() });
    if (_answer)
        _answer(dialog);
    else
        dialog->close();
}

} // namespace velloran::test
