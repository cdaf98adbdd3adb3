#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <vector>

class QDialog;
class QPushButton;

namespace velloran::test {

// Answers the modal dialogs that open while it lives, also those opened inside nested event loops:
// records each one's title and message, then hands it to the answer (by default it is closed).
class DialogPilot : public QObject
{
public:
    struct Seen
    {
        QString title;
        QString message;
    };
    using Answer = std::function<void(QDialog*)>;

    explicit DialogPilot(Answer answer = {});

    void set_answer(Answer answer) { _answer = std::move(answer); }
    const std::vector<Seen>& seen() const { return _seen; }
    std::vector<QString> titles() const;

    // The button of a message dialog with that caption ("OK", "Yes", "No").
    static QPushButton* button(QDialog* dialog, const QString& caption);
    // Presses "Yes" on a question, closes anything else.
    static void yes_to_questions(QDialog* dialog);

private:
    void _poll();

    QTimer _timer;
    Answer _answer;
    std::vector<Seen> _seen;
};

} // namespace velloran::test
