#pragma once

#include "core/i18n/i18n.h"
#include "widgets/footer.h"

#include <QColor>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <ctime>
#include <filesystem>
#include <functional>
#include <vector>

class QDialog;
class QPushButton;
class QWidget;

// Helpers of the widget tests.
namespace velloran::test {

// A fresh private data folder, the theme and English texts for the whole test, and window shown as a 1050 x 670 main
// window at (100, 100).
void start_gui(QWidget& window);

// The English interface text of a key.
QString tx(const char* key, const std::vector<i18n::Arg>& values = {});

// Sets access and modification time of path (not following a final link).
void set_mtime(const std::filesystem::path& path, std::time_t when);

// Stands in for the main window's footer and records what a page does with it.
struct FakeFooter
{
    QStringList statuses;
    QList<QColor> colours;
    int started = 0;
    int stopped = 0;
    CancelAction cancel;

    FooterCallbacks callbacks();
};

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
